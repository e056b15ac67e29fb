// korvel: a command-line tool over table files.
#include <CLI/CLI.hpp>

#include <iostream>
#include <vector>

#include "engine/api/errors.h"
#include "tools/commands.h"

int main(int argc, char** argv) {
  using namespace korvel::tools;
  CLI::App app{"korvel: inspect and maintain KORVEL tables"};
  app.require_subcommand(1);
  const std::vector<TCommand> commands = {AddInfoCommand(app),   AddVerifyCommand(app), AddSampleCommand(app),
                                         AddDumpCommand(app),   AddCreateCommand(app), AddEmptyCommand(app),
                                         AddDeleteCommand(app), AddRenameCommand(app), AddAlterCommand(app),
                                         AddImportCommand(app), AddExportCommand(app)};
  CLI11_PARSE(app, argc, argv);

  try {
    for (const auto& command : commands)
      if (command.Subcommand->parsed()) return command.Run();
  } catch (const korvel::EKORVELEngineError& error) {
    std::cerr << error.what() << '\n';
    return 1;
  } catch (const std::exception& error) {
    std::cerr << "korvel: " << error.what() << '\n';
    return 2;
  }
  return 0;
}
