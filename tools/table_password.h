#pragma once
// The password of an encrypted table, for the verbs that need one: from the environment
// variable KORVEL_PASSWORD, else asked on the terminal without echo. Never taken from the
// command line or a file, and never printed.

#include <string>

namespace korvel::tools {

inline constexpr const char* PasswordVariable = "KORVEL_PASSWORD";

//! The password as the table keeps it: typed in UTF-8, returned in the table's code page
//! (`codePage`, a name of CodePageOfTable). KORVEL_NOTSUFFTABLERIGHTS when there is neither the
//! variable nor a terminal to ask on; KORVEL_INVALIDPASSWORD when the code page cannot hold it.
std::string ReadTablePassword(const std::string& tableName, const std::string& codePage);
//! The two steps of ReadTablePassword: the text as typed (UTF-8), and that text in a code page.
std::string ReadTablePasswordText(const std::string& tableName);
std::string PasswordInCodePage(const std::string& text, const std::string& tableName, const std::string& codePage);

}  // namespace korvel::tools
