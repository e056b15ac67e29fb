/*
 * Asks ICU once about each of the 256 bytes of a single-byte code page and keeps the answers as
 * two lookups: byte to UTF-8 for Decode, character to byte for ByteOf and Encode. Find builds a
 * table under a lock at the first request for a name and returns the same pointer afterwards. The
 * conversions only read a finished table, so they need neither a lock nor an ICU converter.
 */
#include "engine/values/code_page_table.h"

#include <unicode/ucnv.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace korvel::index {
namespace {

struct TConverterCloser {
  void operator()(UConverter* converter) const { ucnv_close(converter); }
};

}  // namespace

TCodePageTable::TCodePageTable(std::string name) : Name_(std::move(name)) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, TConverterCloser> converter(ucnv_open(Name_.c_str(), &status));
  if (U_FAILURE(status) || ucnv_getMaxCharSize(converter.get()) != 1)
    throw std::invalid_argument("no single-byte code page " + Name_);
  // With the stop callback an undefined byte fails the call instead of yielding a substitute, so
  // the loop leaves its entry at Length 0.
  ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  for (int byte = 0; byte < 256; ++byte) {
    const char in = char(byte);
    UChar units[4];
    // ICU calls return at once on a failed status, so without this one undefined byte would blank
    // all later ones.
    status = U_ZERO_ERROR;
    ucnv_reset(converter.get());
    const std::int32_t count = ucnv_toUChars(converter.get(), units, 4, &in, 1, &status);
    if (U_FAILURE(status) || count <= 0) continue;
    UChar32 c = 0;
    std::int32_t at = 0;
    U16_NEXT(units, at, count, c);
    if (at != count || c == 0xFFFD || (c >= 0x80 && c <= 0x9F)) continue;
    TUtf8Character& character = Characters_[byte];
    std::int32_t length = 0;
    UBool error = false;
    U8_APPEND(character.Bytes, length, 4, c, error);
    if (error) {
      character = {};
      continue;
    }
    character.Length = std::uint8_t(length);
    // emplace keeps an existing entry: when two bytes decode to one character, encoding gives the
    // lower byte.
    Bytes_.emplace(char32_t(c), std::uint8_t(byte));
  }
}

const TCodePageTable* TCodePageTable::Find(const std::string& name) {
  static std::mutex guard;
  static std::map<std::string, std::unique_ptr<TCodePageTable>> tables;
  std::lock_guard lock(guard);
  // A new entry starts as a null pointer and stays so when the constructor throws.
  auto [entry, inserted] = tables.try_emplace(name);
  if (inserted) {
    try {
      entry->second = std::make_unique<TCodePageTable>(name);
    } catch (const std::invalid_argument&) {
      // remembered as absent: ICU is not asked again
    }
  }
  return entry->second.get();
}

std::optional<std::uint8_t> TCodePageTable::ByteOf(char32_t character) const {
  const auto found = Bytes_.find(character);
  if (found == Bytes_.end()) return std::nullopt;
  return found->second;
}

std::optional<TEncodeStop> TCodePageTable::Encode(std::string_view utf8, std::string& out) const {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(utf8.data());
  const auto length = static_cast<std::int32_t>(utf8.size());
  for (std::int32_t at = 0; at < length;) {
    const std::int32_t start = at;
    UChar32 c = 0;
    U8_NEXT(bytes, at, length, c);
    if (c < 0) return TEncodeStop{std::size_t(start), 0, 0};
    const auto found = Bytes_.find(char32_t(c));
    // U8_NEXT has already moved past the character: for "aé" with é missing from the code page, At
    // is 1 and Length is 3 - 1 = 2.
    if (found == Bytes_.end()) return TEncodeStop{std::size_t(start), std::size_t(at - start), char32_t(c)};
    out += char(found->second);
  }
  return std::nullopt;
}

std::optional<std::size_t> TCodePageTable::Decode(std::string_view text, std::string& out,
                                                  std::optional<std::string_view> replacement) const {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const TUtf8Character& character = Characters_[static_cast<unsigned char>(text[i])];
    if (character.Length != 0) {
      out.append(character.Bytes, character.Length);
    } else if (replacement) {
      out += *replacement;
    } else {
      return i;
    }
  }
  return std::nullopt;
}

}  // namespace korvel::index
