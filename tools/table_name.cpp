/*
 * Checks the table name and the database directory given to a verb: the first test that fails
 * throws a std::runtime_error quoting the argument, and a plain return means that it passed.
 */
#include "tools/table_name.h"

#include <cctype>
#include <filesystem>
#include <stdexcept>
#include <strings.h>
#include <system_error>

namespace korvel::tools {

void CheckTableName(const std::string& table) {
  auto refuse = [&](const std::string& why) {
    throw std::runtime_error("invalid table name '" + table + "': " + why);
  };
  if (table.find_first_not_of(" \t") == std::string::npos) refuse("it is empty or blanks only");
  // Without the cast, bytes of UTF-8 from 0x80 up would be negative where char is signed and count
  // as control characters.
  for (const char c : table)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) refuse("it has a control character");
  if (table == "." || table == "..") refuse("it names a directory, not a table");
  if (table.find('/') != std::string::npos)
    refuse("it has a directory part; a table is named by its name in DIR only");
  // "NAME.DAT" names the same table as "NAME".
  std::size_t length = table.size();
  // The extension is not counted, in either case of letters: 255 bytes ending in ".dat" count as
  // 251 and pass.
  if (length > 4 && ::strcasecmp(table.c_str() + length - 4, ".DAT") == 0) length -= 4;
  if (length > MaxTableNameLength)
    refuse("it is longer than " + std::to_string(MaxTableNameLength) + " bytes");
}

void CheckDatabaseDirectory(const std::string& directory) {
  std::error_code error;
  const auto status = std::filesystem::status(directory, error);
  // Tested before `error`, which may be set for a missing path too.
  if (status.type() == std::filesystem::file_type::not_found)
    throw std::runtime_error("the database directory '" + directory + "' does not exist");
  if (error) throw std::runtime_error("cannot reach the database directory '" + directory + "': " + error.message());
  if (!std::filesystem::is_directory(status))
    throw std::runtime_error("'" + directory + "' is not a directory");
}

}  // namespace korvel::tools
