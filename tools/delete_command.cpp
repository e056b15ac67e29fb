// korvel delete DIR TABLE: deletes a table's data, index and blob files.
#include <iostream>

#include "engine/api/session.h"
#include "engine/api/table_maintenance.h"
#include "tools/commands.h"
#include "tools/table_name.h"

namespace korvel::tools {

TCommand AddDeleteCommand(CLI::App& app) {
  struct TOptions {
    std::string Directory;
    std::string Table;
  };
  auto options = std::make_shared<TOptions>();
  CLI::App* command = app.add_subcommand("delete", "Delete a table (its .DAT, .IDX and .BLB files)");
  command->add_option("DIR", options->Directory, "The database directory")->required();
  command->add_option("TABLE", options->Table, "The table name")->required();
  // Unlike empty, this action neither opens the table itself nor reads a password; the maintenance
  // cursor carries just the name.
  return {command, [options] {
            CheckTableArguments(options->Directory, options->Table);
            storage::TDataSession session;
            storage::TDataDirectory& directory = session.OpenDirectory(options->Directory, options->Directory);
            storage::TMaintenanceCursor cursor;
            cursor.TableName = options->Table;
            storage::DeleteTable(directory, cursor);
            session.CloseDirectory(directory);
            // Printed only once the files are deleted and the directory is closed. An exception
            // from either step leaves the action before this line and propagates to main, so the
            // message and exit status 0 both mean that the deletion went through.
            std::cout << "Deleted table " << options->Table << '\n';
            return 0;
          }};
}

}  // namespace korvel::tools
