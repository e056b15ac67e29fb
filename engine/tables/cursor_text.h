#pragma once
// TCursorText: a cursor's side of the text index (slot 32). It gives the table's word rules,
// builds the text keys of the cursor's record changes (a memo written in the edit is read from
// the cursor's open blob, any other from the blob file), and answers which records hold the
// words of a search from the index alone.

#include <cstdint>
#include <memory>
#include <string_view>

#include "engine/index/index_descriptor.h"
#include "engine/index/text_key_builder.h"
#include "engine/storage/records_bitmap.h"
#include "engine/values/text_settings.h"

namespace korvel::index {

class TDataCursor;

class TCursorText {
public:
  explicit TCursorText(TDataCursor& cursor) : Cursor(cursor) {}
  TCursorText(const TCursorText&) = delete;
  TCursorText& operator=(const TCursorText&) = delete;

  //! The table's stop words, space and include characters (read on first use).
  const TTextSettings& GetTextSettings();
  void SplitWords(std::string_view text, bool allowWildcard, bool counting, TTextWords& words) {
    GetTextSettings().SplitWords(text, allowWildcard, counting, words);
  }
  bool TextSearch(std::string_view search, std::string_view text) { return GetTextSettings().TextSearch(search, text); }
  std::int32_t TextOccurs(std::string_view search, std::string_view text) {
    return GetTextSettings().TextOccurs(search, text);
  }
  //! Whether field `fieldNo` (1-based) is one of the text index's fields.
  bool IsTextIndexed(std::uint16_t fieldNo) const;
  //! See TDataCursor::TextSearchRecords.
  bool TextSearchRecords(std::string_view search, std::uint16_t fieldNo, storage::TRecordsBitmap& result);

  //! The text keys of records as this cursor changes them; rebuilt when the text index changed.
  TTextKeyBuilder& KeyBuilder();
  //! Forgets what it kept of the table (the cursor closes).
  void Close() { Builder.reset(); }

private:
  //! Sets the records of the keys from `low` to `high` of the text index in `result`. A key
  //! whose first `same` bytes are low's lies in the range.
  void ScanWords(const TKeys& keys, const std::uint8_t* low, const std::uint8_t* high, std::size_t same,
                 storage::TRecordsBitmap& result);

  TDataCursor& Cursor;
  std::unique_ptr<TTextKeyBuilder> Builder;
  TIndexDescriptor BuiltFor;
};

}  // namespace korvel::index
