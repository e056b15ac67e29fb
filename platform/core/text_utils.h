#pragma once
// Text helpers of the framework. All text here is UTF-8: the framework's text API carries
// Unicode; conversion to and from the engine's 8-bit code pages happens in the components.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::platform {

//! True when a and b are equal without regard to letter case (Unicode case folding).
bool SameText(std::string_view a, std::string_view b);
//! <0, 0 or >0 as a sorts before, with or after b without regard to letter case.
int CompareText(std::string_view a, std::string_view b);
//! True when text begins with prefix, optionally without regard to letter case.
bool StartsWithText(std::string_view text, std::string_view prefix, bool caseInsensitive);

//! Number of code points in UTF-8 text (a malformed byte counts as one).
std::size_t Utf8Length(std::string_view text);
//! text cut after `count` code points, never inside a character.
std::string Utf8Truncate(std::string_view text, std::size_t count);

//! Splits a ";"-separated name list ("A;B; C"), trimming blanks and dropping empty names.
std::vector<std::string> SplitNames(std::string_view list);
//! text without leading and trailing blanks (spaces, tabs, line breaks).
std::string Trim(std::string_view text);

}  // namespace korvel::platform
