#pragma once
// Texts of table files are 8-bit, in the code page of the table's locale; the terminal
// speaks UTF-8. The conversion happens here, for the tool's output and input only.

#include <cstdint>
#include <string>

namespace korvel::tools {

//! The code page of a table's locale (windows-1251 for a table without one, windows-1252 for
//! a locale the engine does not know, so that its texts still show).
std::string CodePageOfTable(std::uint16_t localeLanguage, std::uint16_t localeSort);
//! 8-bit text of the code page as UTF-8; bytes the code page lacks become U+FFFD.
std::string ToUtf8(const std::string& text, const std::string& codePage);
//! UTF-8 as text of the code page; throws std::runtime_error for a character it cannot hold.
std::string FromUtf8(const std::string& text, const std::string& codePage);

}  // namespace korvel::tools
