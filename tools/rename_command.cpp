// korvel rename DIR TABLE NEWNAME: renames a table's files; an existing table is never replaced.
#include <iostream>

#include "engine/api/session.h"
#include "engine/api/table_maintenance.h"
#include "tools/commands.h"
#include "tools/table_name.h"

namespace korvel::tools {

// Registers the verb and returns its subcommand paired with the callback that main runs once
// parsing has marked it as parsed. The rename happens only inside that callback.
TCommand AddRenameCommand(CLI::App& app) {
  struct TOptions {
    std::string Directory;
    std::string Table;
    std::string NewName;
  };
  // Shared ownership keeps the options alive: CLI11 fills them while parsing, after this function
  // has returned, and the callback reads them later still.
  auto options = std::make_shared<TOptions>();
  CLI::App* command = app.add_subcommand("rename", "Rename a table (its .DAT, .IDX and .BLB files)");
  command->add_option("DIR", options->Directory, "The database directory")->required();
  command->add_option("TABLE", options->Table, "The table name")->required();
  command->add_option("NEWNAME", options->NewName, "The new name")->required();
  return {command, [options] {
            // Both names are checked before the session opens, so a bad argument stops the verb
            // before the directory is touched.
            CheckTableArguments(options->Directory, options->Table);
            CheckTableName(options->NewName);
            storage::TDataSession session;
            storage::TDataDirectory& directory = session.OpenDirectory(options->Directory, options->Directory);
            // The cursor is not opened here; it only carries the old table name into RenameTable.
            storage::TMaintenanceCursor cursor;
            cursor.TableName = options->Table;
            storage::RenameTable(directory, cursor, options->NewName);
            session.CloseDirectory(directory);
            std::cout << "Renamed table " << options->Table << " to " << options->NewName << '\n';
            return 0;
          }};
}

}  // namespace korvel::tools
