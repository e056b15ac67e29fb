/*
 * Compares, measures, cuts and splits UTF-8 text. Comparisons that ignore case fold both sides
 * with ICU first, while length and truncation walk the bytes by the length each lead byte
 * announces.
 */
#include "platform/core/text_utils.h"

#include <unicode/unistr.h>
#include <unicode/uchar.h>

namespace korvel::platform {
namespace {

icu::UnicodeString Folded(std::string_view text) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.foldCase(U_FOLD_CASE_DEFAULT);
  return u;
}

// Bytes of multi-byte UTF-8 characters are 0x80 or above, so none of them can match here.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A stray continuation byte falls through to 1, so the callers' loops move forward on malformed
// text too.
std::size_t CharLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

}  // namespace

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() == b.size() && a == b) return true;
  return Folded(a) == Folded(b);
}

// Code point order differs from plain UTF-16 order above U+FFFF: U+1F600 sorts after U+FF5E here,
// though its first surrogate is smaller.
int CompareText(std::string_view a, std::string_view b) {
  return Folded(a).compareCodePointOrder(Folded(b));
}

bool StartsWithText(std::string_view text, std::string_view prefix, bool caseInsensitive) {
  if (!caseInsensitive) return text.substr(0, prefix.size()) == prefix;
  return Folded(text).startsWith(Folded(prefix));
}

std::size_t Utf8Length(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count)
    i += CharLength(static_cast<unsigned char>(text[i]));
  return count;
}

std::string Utf8Truncate(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; i < text.size() && n < count; ++n)
    i += CharLength(static_cast<unsigned char>(text[i]));
  // A character cut off at the end can push i past the text, hence the min.
  return std::string(text.substr(0, std::min(i, text.size())));
}

std::vector<std::string> SplitNames(std::string_view list) {
  std::vector<std::string> names;
  std::size_t start = 0;
  // The last piece sets start to size + 1, which ends the loop.
  while (start <= list.size()) {
    std::size_t end = list.find(';', start);
    if (end == std::string_view::npos) end = list.size();
    std::string name = Trim(list.substr(start, end - start));
    if (!name.empty()) names.push_back(std::move(name));
    start = end + 1;
  }
  return names;
}

std::string Trim(std::string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e && IsBlank(text[b])) ++b;
  while (e > b && IsBlank(text[e - 1])) --e;
  return std::string(text.substr(b, e - b));
}

}  // namespace korvel::platform
