// korvel export DIR TABLE [--index NAME] [--output FILE]: the records as CSV (RFC 4180, a
// header line of field names) in natural or index order, to standard output or to FILE.
// Values as field_text.h writes them, so that import reads them back unchanged; a text the
// code page cannot show in Unicode stops the export rather than being replaced.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>

#include "engine/api/cursor.h"
#include "engine/api/errors.h"
#include "engine/api/session.h"
#include "tools/commands.h"
#include "tools/csv.h"
#include "tools/field_text.h"
#include "tools/table_access.h"
#include "tools/table_text.h"

namespace korvel::tools {
namespace {

using namespace storage;

// The output file is written under a temporary name beside it and renamed when complete, so a
// failed export leaves no partial file and an existing one unharmed.
class TOutputFile {
public:
  explicit TOutputFile(std::string path) : Path(std::move(path)) {}
  ~TOutputFile() {
    if (!Temporary.empty()) std::remove(Temporary.c_str());
  }

  //! Empty on success, else why not.
  std::string Open() {
    std::string pattern = Path + ".korvel-XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) return std::strerror(errno);
    ::close(fd);
    Temporary = pattern;
    Stream.open(Temporary, std::ios::binary | std::ios::trunc);
    return Stream ? std::string() : std::strerror(errno);
  }
  std::ostream& Out() { return Stream; }
  std::string Commit() {
    Stream.close();
    if (!Stream) return "cannot write the file";
    // mkstemp made it private to the user; give it the usual permissions.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::chmod(Temporary.c_str(), 0666 & ~mask);
    if (std::rename(Temporary.c_str(), Path.c_str()) != 0) return std::strerror(errno);
    Temporary.clear();
    return {};
  }

private:
  std::string Path;
  std::string Temporary;
  std::ofstream Stream;
};

}  // namespace

TCommand AddExportCommand(CLI::App& app) {
  struct TOptions {
    std::string Directory;
    std::string Table;
    std::optional<std::string> Index;
    std::string Output;
  };
  auto options = std::make_shared<TOptions>();
  CLI::App* command = app.add_subcommand("export", "Write the records of a table as CSV");
  command->footer(
      "The first line names the fields; NULL is an empty cell. An encrypted table needs its password: "
      "KORVEL_PASSWORD, else it is asked on the terminal.");
  command->add_option("DIR", options->Directory, "The database directory")->required();
  command->add_option("TABLE", options->Table, "The table name")->required();
  command->add_option("--index", options->Index, "Write in this index's order (default: natural order)");
  command->add_option("--output,-o", options->Output, "Write to this file (default: standard output)");
  return {command, [options] {
            std::ios::sync_with_stdio(false);
            TDataSession session;
            TDataDirectory& directory = session.OpenDirectory(options->Directory, options->Directory);
            TCloseDirectory closeDirectory{session, directory};
            auto fail = [&](const std::string& field, const std::string& detail) {
              RaiseEngineError(KORVEL_EXPORTERROR, {}, {}, directory.DisplayName(), options->Table, field, {}, detail);
            };

            index::TDataCursor cursor(directory);
            OpenForReading(cursor, session, options->Table, options->Index);
            TFieldText text(cursor, CodePageOfTable(cursor.GetLanguageId(), cursor.GetSortId()));
            const std::vector<TFieldDescriptor>& fields = cursor.GetFieldDescriptors();

            std::optional<TOutputFile> file;
            if (!options->Output.empty()) {
              file.emplace(options->Output);
              if (const std::string problem = file->Open(); !problem.empty())
                fail({}, "cannot create '" + options->Output + "': " + problem);
            }
            std::ostream& out = file ? file->Out() : std::cout;
            const std::string target = file ? "'" + options->Output + "'" : "the standard output";

            TCsvWriter csv(out);
            const std::vector<std::string> names = text.FieldNames();
            csv.WriteRow(names);
            std::vector<std::uint8_t> image(cursor.GetRecordSize());
            std::vector<std::optional<std::string>> cells(fields.size());
            std::uint64_t count = 0;
            cursor.First();
            for (;;) {
              try {
                if (cursor.GetNextRecord(image.data()) != 0) break;
              } catch (const std::exception& error) {
                fail({}, fmt::format("record {}: {}", count + 1, MessageText(error)));
              }
              ++count;
              for (std::size_t i = 0; i < fields.size(); ++i) {
                try {
                  cells[i] = text.Format(image.data(), std::uint16_t(i + 1));
                } catch (const std::exception& error) {
                  fail(fields[i].FieldName, fmt::format("record {}, field {}: {}", count, names[i], MessageText(error)));
                }
              }
              csv.WriteRow(cells);
              if (!out) fail({}, "cannot write to " + target + ": " + std::strerror(errno));
            }
            out.flush();
            if (!out) fail({}, "cannot write to " + target + ": " + std::strerror(errno));
            if (file)
              if (const std::string problem = file->Commit(); !problem.empty())
                fail({}, "cannot write '" + options->Output + "': " + problem);
            return 0;
          }};
}

}  // namespace korvel::tools
