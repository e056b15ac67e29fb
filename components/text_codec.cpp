/*
 * Converts text between a single-byte code page and UTF-8 by table lookup. A caller gets its codec
 * by code page name, or by locale, which is first mapped to such a name; codecs are made on first
 * use and shared from one locked map. Both directions stop at the first character without a
 * counterpart and throw, so a caller never gets a partly converted string.
 */
#include "components/text_codec.h"

#include <fmt/format.h>

#include <cstring>

#include <map>
#include <memory>
#include <mutex>

#include "engine/api/field_types.h"

namespace korvel::components {
namespace {

// "Field Name: " before a message about a field's text, nothing for a text of no field.
std::string FieldPrefix(std::string_view fieldName) {
  return fieldName.empty() ? std::string() : fmt::format("Field {}: ", fieldName);
}

}  // namespace

// Only a reference is kept, so the table must outlive the codec.
TTextCodec::TTextCodec(const index::TCodePageTable& table) : Table_(table) {}

const TTextCodec& TTextCodec::ForCodePage(const std::string& codePage) {
  static std::mutex guard;
  static std::map<std::string, std::unique_ptr<TTextCodec>> codecs;
  std::lock_guard lock(guard);
  // The lookup inserts an empty slot for a new name, and the lock covers the filling too, so two
  // threads cannot build the same codec twice.
  auto& codec = codecs[codePage];
  if (!codec) {
    const index::TCodePageTable* table = index::TCodePageTable::Find(codePage);
    if (!table) {
      // Drops the empty slot again, so names that were not found do not pile up in the map. The
      // reference codec dangles from here on and must not be used.
      codecs.erase(codePage);
      platform::RaiseDatabaseError("The code page %s is not available.", codePage);
    }
    codec = std::make_unique<TTextCodec>(*table);
  }
  // The map owns codecs through pointers and never removes a finished one, so this reference stays
  // valid after the lock is released and while other names are added.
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
      fmt::format("{}the byte 0x{:02X} is no character of the code page {}", FieldPrefix(fieldName), byte, CodePage()),
      std::string(fieldName), CodePage());
}

std::string TTextCodec::ToUtf8(std::string_view text, std::string_view fieldName) const {
  // A UTF-8 character takes at most 4 bytes, so this room never cuts the text. For example, "a"
  // and "é" as two code page bytes get 8 bytes of room, and the resize keeps the 3 written.
  std::string out(text.size() * 4, '\0');
  out.resize(ToUtf8(text, out.data(), out.size(), fieldName));
  return out;
}

std::size_t TTextCodec::ToUtf8(std::string_view text, char* out, std::size_t room, std::string_view fieldName) const {
  std::size_t written = 0;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const index::TUtf8Character& packed = Table_.CharacterOf(byte);
    if (packed.Length == 0) NoCharacter(byte, fieldName);
    // With enough room the whole array is copied at a fixed size. Bytes beyond the character's
    // length are overwritten by the next one, and after the last they may remain in out past the
    // returned count.
    if (written + sizeof packed.Bytes <= room) {
      std::memcpy(out + written, packed.Bytes, sizeof packed.Bytes);  // whole, then counted
    } else if (written + packed.Length <= room) {
      std::memcpy(out + written, packed.Bytes, packed.Length);
    } else {
      // Stops instead of trying later, shorter characters, so the output is always an unbroken
      // beginning of the text. Bytes after this point are not checked for having a character.
      break;
    }
    written += packed.Length;
  }
  return written;
}

std::string TTextCodec::FromUtf8(std::string_view utf8, std::string_view fieldName) const {
  std::string out;
  // Each character takes one byte in the code page and at least one in UTF-8, so the result cannot
  // outgrow this.
  out.reserve(utf8.size());
  const std::optional<index::TEncodeStop> stop = Table_.Encode(utf8, out);
  if (!stop) return out;
  // A stop of length 0 marks malformed input, which has no character to show; the message gives
  // its position counted from 1.
  if (stop->Length == 0)
    throw ETextConversionError(
        fmt::format("{}the text is not valid UTF-8 (byte {} of it)", FieldPrefix(fieldName), stop->At + 1),
        std::string(fieldName), CodePage());
  throw ETextConversionError(fmt::format("{}the character '{}' (U+{:04X}) cannot be stored in the code page {}",
                                         FieldPrefix(fieldName), utf8.substr(stop->At, stop->Length),
                                         std::uint32_t(stop->Character), CodePage()),
                             std::string(fieldName), CodePage());
}

bool TTextCodec::CanEncode(std::string_view utf8) const {
  std::string out;
  // Malformed UTF-8 also yields a stop, so it gives false here rather than an exception.
  return !Table_.Encode(utf8, out);
}

}  // namespace korvel::components
