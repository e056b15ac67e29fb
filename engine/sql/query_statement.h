#pragma once
// One SQL statement text and what was parsed from it: the parser that scans the text, the
// query objects of the current statement (master query, UNION parts, sub-selects, the SELECT
// of INSERT ... SELECT) and its `?` parameters. A text may hold several statements separated
// by ";"; one is parsed at a time.

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/sql/data_query.h"
#include "engine/expressions/expression_parser.h"
#include "engine/values/field_definition.h"

namespace korvel::storage {
class TDataDirectory;
}
namespace korvel::index {
class TDataCursor;
}

namespace korvel::sql {

class TQueryStatement : public TParserOwner {
public:
  //! Asked during long operations; setting `abort` ends the operation early.
  using TProgressCallback = void (*)(void* owner, int percent, bool& abort);

  //! A statement bound to a database directory (which may be absent while only parsing).
  explicit TQueryStatement(storage::TDataDirectory* directory);
  ~TQueryStatement() override;
  TQueryStatement(const TQueryStatement&) = delete;
  TQueryStatement& operator=(const TQueryStatement&) = delete;

  //! Stores the row limit and passes it to the master query.
  void SetMaxRowCount(std::int32_t count);
  void SetProgressCallback(void* owner, TProgressCallback callback);

  //! Parses the first statement of the text into a new master query: the parse-time part of
  //! preparing a statement. Raises KORVEL_SQLPARSE; the queries made so far stay registered.
  void Parse(std::string_view text);
  //! Parses the first statement of the text and prepares its queries, last created first.
  void Prepare(std::string_view text);
  //! Binds the parameter values (`count` descriptors describing `buffer`, see BindParameters),
  //! runs the prepared statement and every further statement of the text. The result cursor
  //! of the last statement when it is a SELECT, else nullptr; sets RowsAffected and
  //! ExecutionTime.
  index::TDataCursor* Execute(std::uint16_t count = 0, const storage::TFieldDescriptor* descriptors = nullptr,
                              const std::uint8_t* buffer = nullptr);
  //! Runs the current statement alone (for a caller that shows every statement's result): its
  //! result cursor when it is a SELECT; RowsAffected and ExecutionTime are this statement's.
  index::TDataCursor* ExecuteCurrent();
  //! Frees the current statement and parses and prepares the next one of the text.
  void PrepareNextStatement();
  //! Asked when a source table is encrypted with a password the session lacks; true once the
  //! session was given passwords to try.
  std::function<bool(index::TDataCursor& cursor)> PasswordRequest;

  //! Puts the values into the `?` nodes by position. At each descriptor's RecordOffset the
  //! buffer holds an indicator byte (1 = value, 0 = NULL), then StoredSize bytes of the value
  //! in record form, or for a blob a TBlobParameter (its length and the address of its bytes;
  //! the address is as wide as the platform's pointers).
  void BindParameters(std::uint16_t count, const storage::TFieldDescriptor* descriptors, const std::uint8_t* buffer);
  //! Text after a ";" remains, holding the next statement.
  bool HasNextStatement() const;
  //! Frees the current statement's queries and parameters and parses the next statement.
  void ParseNextStatement();

  //! A new query object registered with the statement.
  TDataQuery& NewQuery();
  //! The queries and parameters of the current statement go.
  void ClearQueries();

  void AddParameter(TExpToken* node) override;
  TDataQuery* ParseSubSelect(TExpressionParser& parser) override;

  storage::TDataDirectory* Directory;
  TExpressionParser Parser;
  TDataQuery* MasterQuery = nullptr;
  std::vector<std::unique_ptr<TDataQuery>> Queries;
  //! The `?` nodes of the current statement in text order; they belong to the trees.
  std::vector<TExpToken*> Parameters;
  TProgressCallback ProgressCallback = nullptr;
  void* ProgressOwner = nullptr;
  std::uint8_t StatementKind = skUnknown;
  double ExecutionTime = 0;
  bool RequestLive = false;
  std::int32_t MaxRowCount = -1;
  std::int32_t RowsAffected = 0;
  index::TDataCursor* ResultCursor = nullptr;

  //! What a blob parameter's bytes in the buffer hold after its indicator byte.
  struct TBlobParameter {
    std::uint32_t Length;
    const void* Data;
  };

private:
  //! The current statement was parsed and its queries prepared without an error.
  bool Ready = false;
  void ParseCurrent();
  void PrepareQueries();
  //! Runs the current statement's queries; its row count and time.
  std::int32_t RunCurrent(double& seconds);
  void RunTransactionStatement();
};

}  // namespace korvel::sql
