/*
 * Trims, compares and checks names byte by byte without a locale: case folding changes a to z
 * alone, so a byte from 128 up equals only itself.
 */
#include "engine/values/names.h"

namespace korvel::storage {
namespace {
unsigned char FoldCase(unsigned char c) { return c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c; }
}  // namespace

// A text of blanks alone gives an empty string, because begin then reaches end.
std::string TrimBlanks(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= ' ') ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= ' ') --end;
  return std::string(text.substr(begin, end - begin));
}

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (FoldCase(static_cast<unsigned char>(a[i])) != FoldCase(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool IsNameStartChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (c >= 128 && c <= 254);
}

// Past the first character only the length in bytes counts: "A 1" passes, "1A" does not.
bool IsValidName(std::string_view name) {
  return !name.empty() && name.size() <= MaxNameLength && IsNameStartChar(static_cast<unsigned char>(name[0]));
}

}  // namespace korvel::storage
