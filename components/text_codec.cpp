#include "components/text_codec.h"

#include <fmt/format.h>

#include <cstring>
#include <unicode/ucnv.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <map>
#include <memory>
#include <mutex>

#include "engine/api/field_types.h"

namespace korvel::components {
namespace {

struct TConverterCloser {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};

// "Field Name: " before a message about a field's text, nothing for a text of no field.
std::string FieldPrefix(std::string_view fieldName) {
  return fieldName.empty() ? std::string() : fmt::format("Field {}: ", fieldName);
}

}  // namespace

TTextCodec::TTextCodec(std::string codePage) : CodePage_(std::move(codePage)) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, TConverterCloser> converter(ucnv_open(CodePage_.c_str(), &status));
  if (U_FAILURE(status) || ucnv_getMaxCharSize(converter.get()) != 1)
    platform::RaiseDatabaseError("The code page %s is not available.", CodePage_);
  ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  for (int byte = 0; byte < 256; ++byte) {
    const char in = char(byte);
    UChar units[4];
    status = U_ZERO_ERROR;
    ucnv_reset(converter.get());
    const std::int32_t count = ucnv_toUChars(converter.get(), units, 4, &in, 1, &status);
    if (U_FAILURE(status) || count <= 0) continue;
    UChar32 c = 0;
    std::int32_t at = 0;
    U16_NEXT(units, at, count, c);
    // A converter may hand back U+FFFD or a C1 control for a byte its code page leaves
    // undefined; neither is a character of the text.
    if (at != count || c == 0xFFFD || (c >= 0x80 && c <= 0x9F)) continue;
    char utf8[4];
    std::int32_t length = 0;
    UBool error = false;
    U8_APPEND(utf8, length, 4, c, error);
    if (error) continue;
    Characters_[std::size_t(byte)].assign(utf8, std::size_t(length));
    TPacked& packed = Packed_[std::size_t(byte)];
    std::memcpy(packed.Bytes, utf8, std::size_t(length));
    packed.Length = std::uint8_t(length);
    Bytes_.emplace(char32_t(c), std::uint8_t(byte));
  }
}

const TTextCodec& TTextCodec::ForCodePage(const std::string& codePage) {
  static std::mutex guard;
  static std::map<std::string, std::unique_ptr<TTextCodec>> codecs;
  std::lock_guard lock(guard);
  auto& codec = codecs[codePage];
  if (!codec) {
    try {
      codec = std::make_unique<TTextCodec>(codePage);
    } catch (...) {
      codecs.erase(codePage);
      throw;
    }
  }
  return *codec;
}

const TTextCodec& TTextCodec::ForLocale(std::uint16_t languageId, std::uint16_t sortId) {
  const char* codePage = index::CodePageOfLocale(index::MakeLocaleId(languageId, sortId));
  if (!codePage)
    platform::RaiseDatabaseError("The locale %s has no code page.",
                                 std::to_string(index::MakeLocaleId(languageId, sortId)));
  return ForCodePage(codePage);
}

void TTextCodec::NoCharacter(unsigned char byte, std::string_view fieldName) const {
  throw ETextConversionError(
      fmt::format("{}the byte 0x{:02X} is no character of the code page {}", FieldPrefix(fieldName), byte, CodePage_),
      std::string(fieldName), CodePage_);
}

std::string TTextCodec::ToUtf8(std::string_view text, std::string_view fieldName) const {
  std::string out(text.size() * 4, '\0');
  out.resize(ToUtf8(text, out.data(), out.size(), fieldName));
  return out;
}

std::size_t TTextCodec::ToUtf8(std::string_view text, char* out, std::size_t room, std::string_view fieldName) const {
  std::size_t written = 0;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const TPacked& packed = Packed_[byte];
    if (packed.Length == 0) NoCharacter(byte, fieldName);
    if (written + sizeof packed.Bytes <= room) {
      std::memcpy(out + written, packed.Bytes, sizeof packed.Bytes);  // whole, then counted
    } else if (written + packed.Length <= room) {
      std::memcpy(out + written, packed.Bytes, packed.Length);
    } else {
      break;
    }
    written += packed.Length;
  }
  return written;
}

std::string TTextCodec::FromUtf8(std::string_view utf8, std::string_view fieldName) const {
  std::string out;
  out.reserve(utf8.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(utf8.data());
  const auto length = static_cast<std::int32_t>(utf8.size());
  for (std::int32_t at = 0; at < length;) {
    const std::int32_t start = at;
    UChar32 c = 0;
    U8_NEXT(bytes, at, length, c);
    if (c < 0)
      throw ETextConversionError(fmt::format("{}the text is not valid UTF-8 (byte {} of it)", FieldPrefix(fieldName),
                                             start + 1),
                                 std::string(fieldName), CodePage_);
    const auto found = Bytes_.find(char32_t(c));
    if (found == Bytes_.end())
      throw ETextConversionError(
          fmt::format("{}the character '{}' (U+{:04X}) cannot be stored in the code page {}", FieldPrefix(fieldName),
                      utf8.substr(std::size_t(start), std::size_t(at - start)), std::uint32_t(c), CodePage_),
          std::string(fieldName), CodePage_);
    out += char(found->second);
  }
  return out;
}

bool TTextCodec::CanEncode(std::string_view utf8) const {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(utf8.data());
  const auto length = static_cast<std::int32_t>(utf8.size());
  for (std::int32_t at = 0; at < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, at, length, c);
    if (c < 0 || !Bytes_.contains(char32_t(c))) return false;
  }
  return true;
}

}  // namespace korvel::components
