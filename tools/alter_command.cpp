// korvel alter DIR TABLE DEFINITION.json: restructures a table to a new JSON definition,
// keeping its records. Each data loss is one line on standard error.
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>

#include "engine/api/session.h"
#include "engine/api/table_check.h"
#include "engine/api/table_maintenance.h"
#include "tools/commands.h"
#include "tools/table_name.h"
#include "tools/table_definition_json.h"
#include "tools/table_password.h"
#include "tools/table_text.h"

namespace korvel::tools {
namespace {

// The exit status of a restructure that a data loss stopped.
inline constexpr int StoppedStatus = 3;

// The phrases for rules, conversions and key violations end in "field" or "index" because the
// caller appends the quoted name after them, as in "no new field for field 'City'". With no
// default label, compilers can warn when an enumerator is not handled; a value outside the list
// falls through to the last return.
const char* ReasonText(storage::TDataLossReason reason) {
  switch (reason) {
    case storage::dlWriteError: return "a record could not be written";
    case storage::dlKeyViolation: return "key violation in index";
    case storage::dlValidation: return "required, minimum or maximum rule failed for field";
    case storage::dlNoCounterpart: return "no new field for field";
    case storage::dlConversion: return "value cannot be converted for field";
  }
  return "unknown loss";
}

// Names the kind of work the engine reports having done, for the summary line; an unlisted value
// gives an empty phrase there.
const char* ChangeText(storage::TTableChange change) {
  switch (change) {
    case storage::tcFullRewrite: return "records rewritten";
    case storage::tcIndexRebuild: return "indexes rebuilt";
    case storage::tcPropertiesOnly: return "properties changed";
  }
  return "";
}

// Throws std::runtime_error both for a file that cannot be opened and for bad syntax. The parser's
// message tells the position but not the file, so the path is put in front.
nlohmann::json ReadJson(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  try {
    return nlohmann::json::parse(in);
  } catch (const nlohmann::json::parse_error& error) {
    throw std::runtime_error(path + ": " + error.what());
  }
}

}  // namespace

// Registers the subcommand and returns it with the action to run once the command line is parsed.
// The action checks the arguments, reads the new definition, prepares the passwords of both
// tables, lets the engine restructure the table and turns the result into messages and an exit
// status.
TCommand AddAlterCommand(CLI::App& app) {
  struct TOptions {
    std::string Directory;
    std::string Table;
    std::string Definition;
    bool StopOnLoss = false;
    bool Progress = false;
    bool NoBackup = false;
  };
  // The parser writes into these fields after this function has returned, and the action reads
  // them later still; the action's copy of the shared pointer keeps them alive.
  auto options = std::make_shared<TOptions>();
  CLI::App* command = app.add_subcommand("alter", "Restructure a table to a new JSON definition, keeping its records");
  command->footer(std::string("In the new definition FieldNo names the old field whose values a field takes; a number "
                              "no old field has gives an empty field.\nData losses are reported on standard error, "
                              "one line each. An encrypted table (old or new) needs its password: KORVEL_PASSWORD, "
                              "else it is asked on the terminal.\n\n") +
                  TableDefinitionFormat);
  command->add_option("DIR", options->Directory, "The database directory")->required();
  command->add_option("TABLE", options->Table, "The table name")->required();
  command->add_option("DEFINITION", options->Definition, "The new definition (.json)")->required();
  command->add_flag("--stop-on-loss", options->StopOnLoss, "Stop at the first data loss, leaving the table untouched");
  command->add_flag("--progress", options->Progress, "Print the progress in percent on standard error");
  command->add_flag("--no-backup", options->NoBackup, "Keep no .DBK/.IBK/.BBK backups of the old files");
  return {command, [options] {
            CheckTableArguments(options->Directory, options->Table);
            storage::TTableDefinition definition = TableDefinitionFromJson(ReadJson(options->Definition));
            // The command line decides here, overwriting any value the definition already carries.
            definition.NoBackup = options->NoBackup;

            storage::TDataSession session;
            // The new table is built beside the old one, so its files move in without a copy.
            session.SetPrivateDir(options->Directory);
            // Asked once; the old table and the new one may keep it in different code pages.
            std::optional<std::string> password;
            // The password is read at first need, so nothing is asked when neither table wants
            // one. It is kept as text, and each use converts it: for a German table that becomes
            // one without a locale, the old password is encoded in windows-1252 and the new one in
            // windows-1251.
            auto passwordOnce = [&]() -> const std::string& {
              if (!password) password = ReadTablePasswordText(options->Table);
              return *password;
            };
            if (definition.Data.Encrypted)
              definition.Data.Password =
                  PasswordInCodePage(passwordOnce(), options->Table,
                                     CodePageOfTable(definition.Data.LocaleLanguage, definition.Data.LocaleSort));

            storage::TDataDirectory& directory = session.OpenDirectory(options->Directory, options->Directory);
            // Read while the table is closed: the alter holds it exclusively when it asks.
            const storage::TDataFileHeader oldHeader =
                storage::ReadTableHeaderInfo(directory.Path() + storage::TableBaseName(options->Table) + ".DAT");
            const std::string oldCodePage = CodePageOfTable(oldHeader.LocaleLanguage, oldHeader.LocaleSort);
            index::TAlterTableOptions alter;
            bool asked = false;
            // Returning true means a password was added to the session, false that there is none
            // to offer. `asked` is separate from `password` because an encrypted new definition
            // has already filled the latter before the old table's password is tried.
            alter.Password = [&] {
              if (asked) return false;  // a wrong password is not asked for again
              asked = true;
              session.AddPassword(PasswordInCodePage(passwordOnce(), options->Table, oldCodePage));
              return true;
            };
            std::size_t losses = 0;
            // The unnamed flag is left as the engine set it. `continueOperation` is only ever
            // cleared, so without --stop-on-loss the engine's own choice stands. The loss that
            // stops the work is counted and printed too.
            alter.DataLoss = [&](storage::TDataLossReason reason, const std::string& text, bool&, bool& continueOperation) {
              ++losses;
              std::cerr << "data loss " << int(reason) << ": " << ReasonText(reason);
              if (!text.empty()) std::cerr << " '" << text << "'";
              std::cerr << '\n';
              if (options->StopOnLoss) continueOperation = false;
            };
            if (options->Progress) alter.Progress = [](int percent) { std::cerr << "progress " << percent << "%\n"; };

            // The definition is moved from and must not be used after this call. The callbacks
            // refer to local variables, which outlive the call.
            const index::TAlterTableResult result =
                index::AlterTable(directory, options->Table, std::move(definition), alter);
            session.CloseDirectory(directory);
            // Only a stopped restructure ends with StoppedStatus; one that went through in spite
            // of losses returns 0 and gives their number in the summary.
            if (!result.Completed) {
              std::cerr << "Stopped at a data loss: table " << options->Table << " left unchanged\n";
              return StoppedStatus;
            }
            std::cout << "Altered table " << options->Table << ": " << ChangeText(result.Change) << ", " << losses
                      << (losses == 1 ? " data loss" : " data losses") << '\n';
            return 0;
          }};
}

}  // namespace korvel::tools
