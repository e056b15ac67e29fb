// korvel: a command-line tool over table files.
#include <CLI/CLI.hpp>

#include <iostream>

int main(int argc, char** argv) {
  CLI::App app{"korvel: inspect and maintain KORVEL tables"};
  app.require_subcommand(1);
  CLI11_PARSE(app, argc, argv);
  return 0;
}
