// korvel verify FILE | DIR TABLE: the checks a table gets when it is opened, on all its files.
#include <iostream>

#include "tools/commands.h"
#include "tools/table_inspection.h"

namespace korvel::tools {

TCommand AddVerifyCommand(CLI::App& app) {
  auto where = std::make_shared<std::vector<std::string>>();
  CLI::App* command = app.add_subcommand(
      "verify", "Run the open checks of a table's data, index and blob file; exit 1 when they fail");
  command->add_option("FILE_OR_DIR_TABLE", *where, "The data file (.DAT), or the directory and the table name")
      ->required()
      ->expected(1, 2);
  return {command, [where] {
            TInspection table(DataFileOf(*where));
            table.Verify();
            std::cout << table.Data.FileName << ": header and " << table.Data.FieldCount()
                      << " field descriptors are consistent";
            if (table.Index) std::cout << "; index file header is consistent";
            if (table.Blob) std::cout << "; blob file header is consistent";
            std::cout << '\n';
            return 0;
          }};
}

}  // namespace korvel::tools
