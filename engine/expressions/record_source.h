#pragma once
// The column callbacks of an expression over one table's records: filters, calculated fields
// and defaults resolve their column names against the table's field descriptors and read
// values from record images, memos through the blob file. The engine cursor implements
// TRecordSource; TRecordColumns turns it into the resolver and fetcher the passes expect.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/expressions/expression_checker.h"
#include "engine/expressions/expression_evaluator.h"
#include "engine/values/field_definition.h"

namespace korvel::sql {

class TRecordSource {
public:
  virtual ~TRecordSource() = default;
  //! The table's fields, in FieldNo order (FieldNo 1 first).
  virtual const std::vector<storage::TFieldDescriptor>& FieldDescriptors() const = 0;
  //! Bytes of a record image.
  virtual std::size_t RecordSize() const = 0;
  //! The current record's image; used when an evaluation is given no record.
  virtual std::span<const std::uint8_t> RecordImage() const = 0;
  //! Reads the whole blob the field of `image` refers to into `value` (reusing its capacity);
  //! false when it cannot be read (the value then counts as NULL).
  virtual bool ReadBlob(const storage::TFieldDescriptor& field, std::span<const std::uint8_t> image,
                        std::string& value) = 0;
  //! The word rules of the field's text index; a source without a table of its own follows
  //! the default rules of a table without a locale.
  virtual bool TextSearch(const storage::TFieldDescriptor& field, std::string_view search,
                          std::string_view text);
  virtual std::int32_t TextOccurs(const storage::TFieldDescriptor& field, std::string_view search,
                                  std::string_view text);
};

//! Resolves columns against a record source's fields (case-insensitive names, TableName
//! cleared) and fetches their values from record images.
class TRecordColumns : public TColumnResolver, public TColumnFetcher {
public:
  explicit TRecordColumns(TRecordSource& source) : Source_(source) {}

  bool ResolveColumn(TExpToken& node) override;
  void FetchColumn(const TExpToken& column, const std::uint8_t* record, TExpToken& result) override;
  bool TextSearch(const TExpToken& column, std::string_view search, std::string_view value) override;
  std::int32_t TextOccurs(const TExpToken& column, std::string_view search, std::string_view value) override;

private:
  const storage::TFieldDescriptor* Field(const TExpToken& column) const;

  TRecordSource& Source_;
  std::string Blob_;  // reused for every memo read
};

//! The expression type of a field (a long word computes as a largeint, variable bytes as bytes).
std::uint8_t ExpressionTypeOf(const storage::TFieldDescriptor& field);

}  // namespace korvel::sql
