// korvel export DIR TABLE [--index NAME] [--filter EXPRESSION] [--output FILE]: the records (or
// those that pass the filter) as CSV (RFC 4180, a header line of field names) in natural or
// index order, to standard output or to FILE.
// Values as field_text.h writes them, so that import reads them back unchanged; a text the
// code page cannot show in Unicode stops the export rather than being replaced.
#include <fmt/format.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <streambuf>
#include <utility>
#include <vector>

#include "engine/api/cursor.h"
#include "engine/api/errors.h"
#include "engine/api/session.h"
#include "tools/commands.h"
#include "tools/table_name.h"
#include "tools/csv.h"
#include "tools/field_text.h"
#include "tools/table_access.h"
#include "tools/table_text.h"

namespace korvel::tools {
namespace {

using namespace storage;

// The output is written into the file the user names, as a shell's redirection would: a
// device, FIFO or link stays what it is, and an existing file keeps its mode and owner. A
// regular file gets the rows only when the export is complete (they are gathered in an unnamed
// private file first), so a failed export leaves it unharmed; a file the export created is
// removed again. A new file for an encrypted table is private to the user (0600): it holds
// the decrypted rows.
class TOutputFile final : public std::streambuf {
public:
  explicit TOutputFile(std::string path) : Path(std::move(path)), Buffer(64 * 1024) {
    setp(Buffer.data(), Buffer.data() + Buffer.size());
  }
  ~TOutputFile() override {
    if (Gathered >= 0) ::close(Gathered);
    if (Target >= 0) ::close(Target);
    if (Created && !Committed) ::unlink(Path.c_str());
  }

  //! Empty on success, else why not.
  std::string Open(bool encrypted) {
    Target = ::open(Path.c_str(), O_WRONLY | O_CLOEXEC);
    if (Target < 0 && errno == ENOENT) {
      Target = ::open(Path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, encrypted ? 0600 : 0666);
      Created = Target >= 0;
    }
    if (Target < 0) return std::strerror(errno);
    struct stat info;
    if (::fstat(Target, &info) != 0) return std::strerror(errno);
    if (S_ISREG(info.st_mode)) {
      const std::string folder = std::filesystem::path(Path).parent_path().string();
      Gathered = ::open(folder.empty() ? "." : folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
      if (Gathered < 0) {
        std::FILE* spare = std::tmpfile();
        if (!spare) return std::strerror(errno);
        Gathered = ::dup(::fileno(spare));
        std::fclose(spare);
        if (Gathered < 0) return std::strerror(errno);
      }
    }
    Descriptor = Gathered >= 0 ? Gathered : Target;
    return {};
  }
  std::string Commit() {
    if (sync() != 0) return std::strerror(Error);
    if (Gathered >= 0) {
      if (::lseek(Gathered, 0, SEEK_SET) != 0 || ::ftruncate(Target, 0) != 0) return std::strerror(errno);
      for (;;) {
        const ssize_t read = ::read(Gathered, Buffer.data(), Buffer.size());
        if (read < 0 && errno == EINTR) continue;
        if (read < 0) return std::strerror(errno);
        if (read == 0) break;
        if (!WriteAll(Target, Buffer.data(), std::size_t(read))) return std::strerror(Error);
      }
    }
    if (::close(std::exchange(Target, -1)) != 0) return std::strerror(errno);
    Committed = true;
    return {};
  }

protected:
  int_type overflow(int_type c) override {
    if (sync() != 0) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override {
    if (!WriteAll(Descriptor, pbase(), std::size_t(pptr() - pbase()))) return -1;
    setp(Buffer.data(), Buffer.data() + Buffer.size());
    return 0;
  }

private:
  bool WriteAll(int descriptor, const char* at, std::size_t size) {
    for (const char* end = at + size; at < end;) {
      const ssize_t written = ::write(descriptor, at, std::size_t(end - at));
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        Error = written < 0 ? errno : EIO;
        return false;
      }
      at += written;
    }
    return true;
  }

  std::string Path;
  std::vector<char> Buffer;
  int Target = -1;
  int Gathered = -1;
  int Descriptor = -1;
  int Error = 0;
  bool Created = false;
  bool Committed = false;
};

}  // namespace

TCommand AddExportCommand(CLI::App& app) {
  struct TOptions {
    std::string Directory;
    std::string Table;
    std::optional<std::string> Index;
    std::optional<std::string> Filter;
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
  command->add_option("--filter", options->Filter, "Only the records that pass this filter expression");
  command->add_option("--output,-o", options->Output, "Write to this file (default: standard output)");
  return {command, [options] {
            CheckTableArguments(options->Directory, options->Table);
            std::ios::sync_with_stdio(false);
            TDataSession session;
            TDataDirectory& directory = session.OpenDirectory(options->Directory, options->Directory);
            TCloseDirectory closeDirectory{session, directory};
            auto fail = [&](const std::string& field, const std::string& detail) {
              RaiseEngineError(KORVEL_EXPORTERROR, {}, {}, directory.DisplayName(), options->Table, field, {}, detail);
            };

            index::TDataCursor cursor(directory);
            OpenForReading(cursor, session, options->Table, options->Index);
            if (options->Filter) ApplyFilter(cursor, *options->Filter);
            TFieldText text(cursor, CodePageOfTable(cursor.GetLanguageId(), cursor.GetSortId()));
            const std::vector<TFieldDescriptor>& fields = cursor.GetFieldDescriptors();

            std::optional<TOutputFile> file;
            std::optional<std::ostream> fileStream;
            if (!options->Output.empty()) {
              file.emplace(options->Output);
              if (const std::string problem = file->Open(cursor.GetTable()->IsEncrypted()); !problem.empty())
                fail({}, "cannot write into '" + options->Output + "': " + problem);
              fileStream.emplace(&*file);
            }
            std::ostream& out = file ? *fileStream : std::cout;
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
