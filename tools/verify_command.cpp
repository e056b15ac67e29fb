// korvel verify FILE | DIR TABLE: the checks a table gets when it is opened, on all its files.
// korvel verify --deep DIR TABLE: also whether every index agrees with the records and every
// chain of the files is sound; one line per fault found.
#include <fmt/format.h>

#include <filesystem>
#include <iostream>

#include "engine/api/session.h"
#include "engine/api/table_check.h"
#include "tools/commands.h"
#include "tools/table_name.h"
#include "tools/table_access.h"
#include "tools/table_inspection.h"
#include "tools/table_password.h"
#include "tools/table_text.h"

namespace korvel::tools {
namespace {

// The only return value is 0, so a failure in opening, locking or checking can reach the caller
// only as an exception.
int VerifyHeaders(const std::vector<std::string>& where) {
  TInspection table(DataFileOf(where));
  // Read unlocked, a table another program is writing looks corrupt.
  table.LockForReading();
  table.Verify();
  std::cout << table.Data.FileName << ": header and " << table.Data.FieldCount()
            << " field descriptors are consistent";
  // The index and blob files are optional, so each is mentioned only when the table has one.
  if (table.Index) std::cout << "; index file header is consistent";
  if (table.Blob) std::cout << "; blob file header is consistent";
  std::cout << '\n';
  return 0;
}

// Recovers the files, reads the header for the password, then runs the full check and prints its
// report. Returns 0 only if the check passed and the output was written.
int VerifyDeep(const std::string& directoryPath, const std::string& tableName) {
  storage::TDataSession session;
  storage::TDataDirectory& directory = session.OpenDirectory("verify", directoryPath);
  // Declared after the session, so it is destroyed first, also when a later step throws.
  TCloseDirectory closeDirectory{session, directory};

  const std::string dataName = directory.Path() + storage::TableBaseName(tableName) + ".DAT";
  // Before its header is read: a dead writer may have left it half written.
  storage::RecoverTableFiles(directory.Path(), tableName, directory.DisplayName(), false);
  const storage::TDataFileHeader header = storage::ReadTableHeaderInfo(dataName);
  // The password has to be in the session before CheckTable works on the table. The header
  // supplies the locale, and so the code page for the password.
  if (header.Encrypted)
    session.AddPassword(ReadTablePassword(tableName, CodePageOfTable(header.LocaleLanguage, header.LocaleSort)));

  const index::TTableCheckReport report = index::CheckTable(directory, tableName);
  for (const auto& finding : report.Findings) std::cout << report.TableName << ": " << index::DescribeFinding(finding) << '\n';
  if (report.UnlistedFindings > 0)
    std::cout << report.TableName << ": " << report.UnlistedFindings << " more faults not listed\n";
  for (const auto& note : report.Notes) std::cout << report.TableName << ": note: " << note << '\n';
  // The plural follows the count: 1 gives "1 fault found", 2 gives "2 faults found".
  std::cout << fmt::format(
      "{}: {} record slots, {} live records; {} indexes, {} entries on {} pages; {} blobs in {} blocks: {}\n",
      report.TableName, report.RecordSlots, report.LiveRecords, report.IndexesChecked, report.IndexEntries,
      report.IndexPages, report.BlobChains, report.BlobBlocks,
      report.Passed() ? std::string("no faults found")
                      : fmt::format("{} fault{} found", report.FindingCount(), report.FindingCount() == 1 ? "" : "s"));
  // Flushing first lets a failed write show in the stream state tested next, so a report lost to a
  // full disk gives 1 even for a sound table.
  std::cout.flush();
  return report.Passed() && std::cout ? 0 : 1;
}

}  // namespace

TCommand AddVerifyCommand(CLI::App& app) {
  struct TOptions {
    std::vector<std::string> Where;
    bool Deep = false;
  };
  // The parser fills these fields through references after this function has returned. The
  // callback's copy of the shared pointer keeps them alive until then.
  auto options = std::make_shared<TOptions>();
  CLI::App* command = app.add_subcommand(
      "verify", "Run the open checks of a table's data, index and blob file; exit 1 when they fail");
  command->footer(
      "--deep DIR TABLE reads the whole table under its read lock, writing nothing, and prints one line per "
      "fault. An encrypted table needs its password: KORVEL_PASSWORD, else it is asked on the terminal.");
  command->add_flag("--deep", options->Deep,
                    "Also check every index against the records and the free lists and blob chains");
  command->add_option("FILE_OR_DIR_TABLE", options->Where, "The data file (.DAT), or the directory and the table name")
      ->required()
      ->expected(1, 2);
  return {command, [options] {
            if (!options->Deep) return VerifyHeaders(options->Where);
            // The parser accepts one or two values because the header check takes either form. The
            // deep check needs both, and this test keeps the Where[1] below within range.
            if (options->Where.size() != 2) throw CLI::ValidationError("--deep", "needs DIR and TABLE");
            CheckTableArguments(options->Where[0], options->Where[1]);
            return VerifyDeep(options->Where[0], options->Where[1]);
          }};
}

}  // namespace korvel::tools
