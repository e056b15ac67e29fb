#pragma once
// The one seam between the engine's 8-bit text and the UTF-8 of the platform layer. A table's
// text is in the code page of its locale (the program's default code page without one); what
// goes in and comes out of the engine is converted here. A character the code page cannot
// hold, or a byte it gives no character, is refused with an error that names the field:
// nothing is ever replaced by a look-alike or a question mark.

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/api/field_types.h"
#include "platform/core/database_error.h"

namespace korvel::components {

//! A text the code page cannot carry. The message names the field (when one was given), the
//! character or byte and the code page.
class ETextConversionError : public platform::EDatabaseError {
public:
  ETextConversionError(const std::string& message, std::string fieldName, std::string codePage)
      : EDatabaseError(message), FieldName_(std::move(fieldName)), CodePage_(std::move(codePage)) {}

  const std::string& FieldName() const { return FieldName_; }
  const std::string& CodePage() const { return CodePage_; }

private:
  std::string FieldName_;
  std::string CodePage_;
};

//! Conversion between UTF-8 and one single-byte code page. Built once per code page and kept
//! for the life of the process; the conversions only read it, so any thread may use it.
class TTextCodec {
public:
  //! The codec of an ICU converter name; EDatabaseError when ICU has no such single-byte code page.
  static const TTextCodec& ForCodePage(const std::string& codePage);
  //! The codec of a table's locale (language id 0: the program's default code page).
  static const TTextCodec& ForLocale(std::uint16_t languageId, std::uint16_t sortId);

  const std::string& CodePage() const { return Table_.Name(); }

  //! The 8-bit text as UTF-8; ETextConversionError for a byte without a character.
  std::string ToUtf8(std::string_view text, std::string_view fieldName = {}) const;
  //! ToUtf8 into `out` (`room` bytes, no terminator); a character that does not fit whole is
  //! left out with the rest. Returns the bytes written.
  std::size_t ToUtf8(std::string_view text, char* out, std::size_t room, std::string_view fieldName = {}) const;
  //! The UTF-8 text in the code page; ETextConversionError for invalid UTF-8 or a character
  //! the code page cannot hold.
  std::string FromUtf8(std::string_view utf8, std::string_view fieldName = {}) const;
  //! Whether every character of the UTF-8 text has a byte in the code page.
  bool CanEncode(std::string_view utf8) const;

  explicit TTextCodec(const index::TCodePageTable& table);

private:
  [[noreturn]] void NoCharacter(unsigned char byte, std::string_view fieldName) const;

  const index::TCodePageTable& Table_;
};

}  // namespace korvel::components
