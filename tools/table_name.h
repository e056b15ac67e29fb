#pragma once
// What every verb asks of its DIR and TABLE arguments before it touches a file: the directory
// exists, and the name is a table in it. A name with a directory part would reach a table
// elsewhere, and differently in each verb, so it is refused rather than interpreted.

#include <string>

namespace korvel::tools {

//! The longest table name: its files (NAME.DAT and the others) must fit a file name.
inline constexpr std::size_t MaxTableNameLength = 251;

//! Throws std::runtime_error naming what is wrong with `table` as a table name in a database
//! directory: empty, blanks only, ".", "..", a directory part, a control character or too long.
void CheckTableName(const std::string& table);
//! Throws std::runtime_error when `directory` does not exist or is no directory.
void CheckDatabaseDirectory(const std::string& directory);
//! Both checks, for the verbs that name a table in a directory.
inline void CheckTableArguments(const std::string& directory, const std::string& table) {
  CheckDatabaseDirectory(directory);
  CheckTableName(table);
}

}  // namespace korvel::tools
