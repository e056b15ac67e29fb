// korvel verify FILE: the checks a table gets when it is opened.
#include <iostream>

#include "engine/storage/data_file.h"
#include "tools/commands.h"

namespace korvel::tools {

TCommand AddVerifyCommand(CLI::App& app) {
  auto file = std::make_shared<std::string>();
  CLI::App* command = app.add_subcommand("verify", "Run the open checks of a data file; exit 1 when they fail");
  command->add_option("FILE", *file, "The data file (.DAT)")->required();
  return {command, [file] {
            storage::TDataFile data;
            data.FileName = *file;
            data.OpenFile();
            data.VerifyHeader();
            std::cout << *file << ": header and " << data.FieldCount() << " field descriptors are consistent\n";
            return 0;
          }};
}

}  // namespace korvel::tools
