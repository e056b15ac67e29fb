#pragma once
// The password of an encrypted table, for the verbs that need one: from the environment
// variable KORVEL_PASSWORD, else asked on the terminal without echo. Never taken from the
// command line or a file, and never printed.

#include <string>

namespace korvel::tools {

inline constexpr const char* PasswordVariable = "KORVEL_PASSWORD";

//! Throws std::runtime_error when there is neither the variable nor a terminal to ask on.
std::string ReadTablePassword(const std::string& tableName);

}  // namespace korvel::tools
