#pragma once
// The verbs of the korvel tool. Each verb adds its subcommand to the app and returns the
// action that runs it; the action's result is the process's exit status. Engine errors
// propagate to main, which prints their full message.

#include <CLI/CLI.hpp>

#include <functional>

namespace korvel::tools {

struct TCommand {
  CLI::App* Subcommand = nullptr;
  std::function<int()> Run;
};

TCommand AddInfoCommand(CLI::App& app);
TCommand AddVerifyCommand(CLI::App& app);
TCommand AddSampleCommand(CLI::App& app);
TCommand AddDumpCommand(CLI::App& app);
TCommand AddCreateCommand(CLI::App& app);
TCommand AddEmptyCommand(CLI::App& app);
TCommand AddDeleteCommand(CLI::App& app);
TCommand AddRenameCommand(CLI::App& app);
TCommand AddAlterCommand(CLI::App& app);
TCommand AddImportCommand(CLI::App& app);
TCommand AddExportCommand(CLI::App& app);
TCommand AddSqlCommand(CLI::App& app);

}  // namespace korvel::tools
