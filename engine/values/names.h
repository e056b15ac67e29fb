#pragma once
// Rules for the names of tables, fields and indexes.

#include <string>
#include <string_view>

namespace korvel::storage {

inline constexpr std::size_t MaxNameLength = 30;

//! Blanks (and control characters) removed at both ends.
std::string TrimBlanks(std::string_view text);
//! Equal without regard to the letter case of A to Z.
bool SameText(std::string_view a, std::string_view b);
//! A to Z, a to z, "_" or a character code from 128 to 254.
bool IsNameStartChar(unsigned char c);
//! Not empty, at most 30 characters, beginning with a name-start character.
bool IsValidName(std::string_view name);

}  // namespace korvel::storage
