// korvel empty DIR TABLE: removes every record, keeping the table's definition.
#include <iostream>

#include "engine/api/errors.h"
#include "engine/api/session.h"
#include "engine/api/table_maintenance.h"
#include "tools/commands.h"
#include "tools/table_name.h"
#include "tools/table_password.h"
#include "tools/table_text.h"

namespace korvel::tools {

TCommand AddEmptyCommand(CLI::App& app) {
  struct TOptions {
    std::string Directory;
    std::string Table;
  };
  auto options = std::make_shared<TOptions>();
  CLI::App* command = app.add_subcommand("empty", "Remove every record of a table, keeping its definition");
  command->footer("An encrypted table needs its password: KORVEL_PASSWORD, else it is asked on the terminal.");
  command->add_option("DIR", options->Directory, "The database directory")->required();
  command->add_option("TABLE", options->Table, "The table name")->required();
  // The table is opened here, before the password is read, because the encryption flag, the locale
  // and the password to compare with all come from the open table.
  return {command, [options] {
            CheckTableArguments(options->Directory, options->Table);
            storage::TDataSession session;
            storage::TDataDirectory& directory = session.OpenDirectory(options->Directory, options->Directory);
            storage::TOpenTableRequest request;
            request.Exclusive = true;
            storage::TMaintenanceCursor cursor;
            cursor.TableName = options->Table;
            cursor.Exclusive = true;
            // The open table is placed in cursor.Table, which EmptyTable then works on. A failure
            // code becomes an exception before the try block, when there is nothing to close yet.
            RaiseIfFailed(directory.OpenTable(options->Table, request, cursor.Table), options->Table,
                          directory.DisplayName());
            try {
              // The && keeps an unencrypted table from prompting. For an encrypted one the entered
              // password must equal the data file's own before any record is removed.
              if (cursor.Table->IsEncrypted() &&
                  ReadTablePassword(options->Table,
                                    CodePageOfTable(cursor.Table->DataFile.Header().LocaleLanguage,
                                                    cursor.Table->DataFile.Header().LocaleSort)) !=
                      cursor.Table->DataFile.GetPassword())
                RaiseTableError(KORVEL_INVALIDPASSWORD, options->Table, directory.DisplayName());
              storage::EmptyTable(cursor);
            } catch (...) {
              // The result of this close is ignored so that the first error, not a later one from
              // closing, reaches the user.
              directory.CloseTable(cursor.Table, false, false, false);
              throw;
            }
            // On the normal path a failing close counts as a failure of the command, so it is
            // checked before success is reported.
            RaiseIfFailed(directory.CloseTable(cursor.Table, false, false, false), options->Table,
                          directory.DisplayName());
            session.CloseDirectory(directory);
            std::cout << "Emptied table " << options->Table << '\n';
            return 0;
          }};
}

}  // namespace korvel::tools
