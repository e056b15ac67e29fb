#pragma once
// Field values as text, the same for every verb that prints or reads records: texts in UTF-8
// (converted from and to the table's 8-bit code page), NULL as no text, dates, times and
// timestamps in the engine's literal forms with milliseconds to the digit, booleans TRUE and
// FALSE, numbers with ".", memos as text and other blobs in base64, bytes in hexadecimal.

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/api/field_types.h"

namespace korvel::index {
class TDataCursor;
}  // namespace korvel::index

namespace korvel::tools {

//! A text that is not a value of its field, or a value that has no text; the message says why.
class EFieldText : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

//! Conversion between UTF-8 and one single-byte code page, refusing what it cannot map.
class TCodePage {
public:
  //! Throws std::runtime_error when ICU has no single-byte code page of that name.
  explicit TCodePage(const std::string& name);

  const std::string& Name() const { return Table->Name(); }
  //! Throws EFieldText for a byte without a character, unless `lenient` (then U+FFFD).
  std::string ToUtf8(std::string_view text, bool lenient = false) const;
  //! Throws EFieldText for invalid UTF-8 or a character the code page cannot hold.
  std::string FromUtf8(std::string_view utf8) const;

private:
  const index::TCodePageTable* Table;
};

//! `text` cut to `limit` characters (UTF-8), with "..." when cut: for messages.
std::string Shortened(std::string_view text, std::size_t limit = 40);

std::string EncodeBase64(std::span<const std::uint8_t> bytes);
//! False for anything but padded base64 (blanks and line breaks are skipped).
bool DecodeBase64(std::string_view text, std::vector<std::uint8_t>& bytes);

class TFieldText {
public:
  //! `lenient`: bytes of texts without a character in the code page print as U+FFFD instead of
  //! failing (for looking at a table, never for an export meant to be read back).
  TFieldText(index::TDataCursor& cursor, const std::string& codePage, bool lenient = false);

  const TCodePage& CodePage() const { return CodePage_; }
  //! The names of the table's fields in UTF-8, a byte without a character as U+FFFD.
  std::vector<std::string> FieldNames() const;

  //! The value of field `fieldNo` (1-based) of the record; nullopt for NULL. Throws EFieldText.
  std::optional<std::string> Format(const std::uint8_t* record, std::uint16_t fieldNo);
  //! Puts the text's value into field `fieldNo` of the record through the cursor; memos and
  //! blobs are opened on the record and written, for the insert to store. Throws EFieldText.
  void Parse(std::string_view text, std::uint8_t* record, std::uint16_t fieldNo);

private:
  std::vector<std::uint8_t> ReadBlob(const std::uint8_t* record, const storage::TFieldDescriptor& field);
  void WriteBlob(std::span<const std::uint8_t> data, std::uint8_t* record, std::uint16_t fieldNo);

  index::TDataCursor& Cursor;
  TCodePage CodePage_;
  bool Lenient;
  std::vector<std::uint8_t> Scratch;  // a record image to encode one value in
};

}  // namespace korvel::tools
