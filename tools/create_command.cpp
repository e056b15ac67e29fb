// korvel create DIR DEFINITION.json: creates a table from a JSON definition.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>

#include "engine/api/session.h"
#include "engine/api/table_maintenance.h"
#include "tools/commands.h"
#include "tools/table_name.h"
#include "tools/table_definition_json.h"
#include "tools/table_password.h"
#include "tools/table_text.h"

namespace korvel::tools {

// Option values live in a shared struct because CLI11 keeps references to its fields and fills
// them while parsing, after this function has returned. The action holds the same pointer, so it
// sees the parsed values when it runs.
TCommand AddCreateCommand(CLI::App& app) {
  struct TOptions {
    std::string Directory;
    std::string Definition;
    std::string Table;
    bool Overwrite = false;
  };
  auto options = std::make_shared<TOptions>();
  CLI::App* command = app.add_subcommand("create", "Create a table from a JSON definition");
  command->footer(TableDefinitionFormat);
  command->add_option("DIR", options->Directory, "The database directory")->required();
  command->add_option("DEFINITION", options->Definition, "The definition (.json)")->required();
  command->add_option("--table", options->Table, "The table name (default: the definition file's name)");
  command->add_flag("--overwrite", options->Overwrite, "Replace a table of that name");
  return {command, [options] {
            std::ifstream in(options->Definition);
            if (!in) throw std::runtime_error("cannot read " + options->Definition);
            nlohmann::json json;
            try {
              json = nlohmann::json::parse(in);
            } catch (const nlohmann::json::parse_error& error) {
              // The parser's message tells where the JSON broke but not in which file, so the path
              // is put in front.
              throw std::runtime_error(options->Definition + ": " + error.what());
            }
            storage::TTableDefinition definition = TableDefinitionFromJson(json);
            // Without --table the name is the file name less its last extension:
            // "defs/orders.json" creates "orders".
            const std::string table =
                options->Table.empty() ? std::filesystem::path(options->Definition).stem().string() : options->Table;
            // The arguments are checked before the password is read, so a refused name costs the
            // user no prompt.
            CheckTableArguments(options->Directory, table);
            // The table does not exist yet, so the code page for the password comes from the
            // locale in the definition.
            if (definition.Data.Encrypted)
              definition.Data.Password = ReadTablePassword(
                  table, CodePageOfTable(definition.Data.LocaleLanguage, definition.Data.LocaleSort));

            storage::TDataSession session;
            storage::TDataDirectory& directory = session.OpenDirectory(options->Directory, options->Directory);
            storage::TMaintenanceCursor cursor;
            cursor.TableName = table;
            cursor.Exclusive = true;
            // The definition is moved from here and must not be read afterwards.
            storage::CreateTable(directory, cursor, std::move(definition), options->Overwrite);
            session.CloseDirectory(directory);
            std::cout << "Created table " << table << " in " << options->Directory << '\n';
            return 0;
          }};
}

}  // namespace korvel::tools
