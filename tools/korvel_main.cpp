// korvel: a command-line tool over table files.
#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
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
                                         AddImportCommand(app), AddExportCommand(app), AddSqlCommand(app)};
  CLI11_PARSE(app, argc, argv);

  // What a verb printed is its result: output that did not reach standard output (a full disk,
  // a closed pipe) is a failure, whatever the verb decided.
  auto delivered = [](int status) {
    std::cout.flush();
    errno = 0;
    if (std::cout && std::fflush(stdout) == 0) return status;
    const int error = errno;
    std::cerr << "korvel: cannot write to the standard output" << (error ? ": " : "") << (error ? std::strerror(error) : "")
              << '\n';
    return status == 0 ? 1 : status;
  };
  try {
    for (const auto& command : commands)
      if (command.Subcommand->parsed()) return delivered(command.Run());
  } catch (const korvel::EKORVELEngineError& error) {
    std::cerr << error.what() << '\n';
    return 1;
  } catch (const std::exception& error) {
    std::cerr << "korvel: " << error.what() << '\n';
    return 2;
  }
  return 0;
}
