// korvel import DIR TABLE FILE.csv: adds the rows of a CSV file (RFC 4180, a header line of
// field names) to a table. Columns map to fields by name, letter case ignored; fields without
// a column get their defaults, an empty cell is NULL, and an auto-increment column's values
// are kept as given (an empty one gets the next number). Every row is inserted through the
// cursor, so validation, indexes and blobs apply; the first bad row stops the import with
// its line and field, and nothing of it is stored (the rows before it stay).
#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <thread>

#include "engine/api/cursor.h"
#include "engine/api/errors.h"
#include "engine/api/field_types.h"
#include "engine/api/session.h"
#include "engine/api/table_check.h"
#include "tools/commands.h"
#include "tools/table_name.h"
#include "tools/csv.h"
#include "tools/field_text.h"
#include "tools/table_access.h"
#include "tools/table_text.h"

namespace korvel::tools {
namespace {

using namespace storage;

class TImport {
public:
  static constexpr std::uint64_t RowsPerWriteLock = 1000;
  static constexpr std::chrono::milliseconds PauseBetweenBatches{10};

  TImport(TDataDirectory& directory, index::TDataCursor& cursor, std::string table)
      : Directory(directory), Cursor(cursor), Table(std::move(table)),
        Text(cursor, CodePageOfTable(cursor.GetLanguageId(), cursor.GetSortId())),
        Record(cursor.GetRecordSize()) {}

  std::uint64_t Run(std::istream& in) {
    TCsvReader reader(in);
    std::vector<std::string> cells;
    if (!ReadRow(reader, cells)) Fail(1, {}, "the file has no header line");
    MapColumns(cells, reader.RowLine());

    std::uint64_t count = 0;
    // The write lock is held across a batch of rows and given up between batches, so that other
    // programs are not shut out of a long import; every insert still stores its row on its own.
    // It is taken again only once the next row is in hand (a slow input never keeps it), and
    // after a pause longer than the file layer's retry pause, so that a program waiting for
    // the table gets it before this import does.
    struct TWriteLock {
      index::TDataCursor& Cursor;
      bool Held = false;
      void Take() {
        Cursor.BeginWriteOperation();
        Held = true;
      }
      void Give() {
        Held = false;
        Cursor.EndWriteOperation();
      }
      ~TWriteLock() {
        if (!Held) return;
        try {
          Cursor.EndWriteOperation();
        } catch (...) {
          // Leaving on an error already: that error is the one to report.
        }
      }
    } lock{Cursor};
    while (ReadRow(reader, cells)) {
      if (!lock.Held) {
        if (PauseBeforeTake) std::this_thread::sleep_for(PauseBetweenBatches);
        try {
          lock.Take();
        } catch (const EKORVELEngineError& error) {
          Fail(reader.RowLine(), {}, "before this row: " + MessageText(error));
        }
      }
      InsertRow(cells, reader.RowLine());
      const bool batchDone = ++count % RowsPerWriteLock == 0;
      // Input not at hand yet may keep the import waiting for long: not with the table locked.
      if (batchDone || in.rdbuf()->in_avail() <= 0) {
        try {
          lock.Give();
        } catch (const EKORVELEngineError& error) {
          Fail(reader.RowLine(), {}, "after this row: " + MessageText(error));
        }
        PauseBeforeTake = batchDone;
      }
    }
    if (lock.Held) lock.Give();
    return count;
  }

private:
  //! The reader's next row; a malformed one fails the import with its line.
  bool ReadRow(TCsvReader& reader, std::vector<std::string>& cells) {
    try {
      return reader.ReadRow(cells);
    } catch (const ECsvError& error) {
      Fail(error.Line, {}, error.what());
    }
  }

  [[noreturn]] void Fail(std::uint64_t line, const std::vector<TFieldDescriptor>& fields, const std::string& what) {
    Cursor.FreeBlobs(true);
    std::string where = fmt::format("line {}", line);
    for (std::size_t i = 0; i < fields.size(); ++i)
      where += (i ? ", " : fields.size() > 1 ? ", fields " : ", field ") +
               Text.CodePage().ToUtf8(fields[i].FieldName, true);
    RaiseEngineError(KORVEL_IMPORTERROR, {}, {}, Directory.DisplayName(), Table,
                     fields.size() == 1 ? fields[0].FieldName : std::string(), {}, where + ": " + what);
  }

  //! The fields of the index that refused a key, named by the error.
  std::vector<TFieldDescriptor> IndexFieldsOf(const std::string& indexName) const {
    for (std::uint8_t slot = 0; slot <= index::MaxSecondaryIndexes; ++slot) {
      const index::TIndexDescriptor descriptor = Cursor.GetIndexDescriptor(slot);
      // The primary index has no name of its own; errors call it "Primary".
      const bool named = slot == 0 ? SameText("Primary", indexName) : SameText(descriptor.Name(), indexName);
      if (descriptor.FieldCount() == 0 || !named) continue;
      std::vector<TFieldDescriptor> fields;
      for (std::size_t i = 0; i < descriptor.FieldCount(); ++i)
        fields.push_back(Cursor.GetFieldDescriptor(descriptor.FieldNumber(i)));
      return fields;
    }
    return {};
  }

  void MapColumns(const std::vector<std::string>& header, std::uint64_t line) {
    std::vector<bool> taken(Cursor.GetFieldCount() + 1u, false);
    for (const std::string& name : header) {
      TFieldDescriptor field;
      std::string converted;
      bool known = false;
      try {
        converted = Text.CodePage().FromUtf8(name);
        known = Cursor.FindFieldByName(converted, field);
      } catch (const EFieldText&) {
        known = false;
      }
      if (!known) Fail(line, {}, fmt::format("the table has no field '{}'", Shortened(name)));
      if (taken[field.Ordinal]) Fail(line, {}, fmt::format("the field '{}' has two columns", Shortened(name)));
      taken[field.Ordinal] = true;
      Columns.push_back(field);
      if (field.IsAutoInc()) AutoIncColumn = Columns.size() - 1;
    }
  }

  void InsertRow(const std::vector<std::string>& cells, std::uint64_t line) {
    if (cells.size() != Columns.size())
      Fail(line, {},
           fmt::format("the row has {} {} where the header has {}", cells.size(), cells.size() == 1 ? "cell" : "cells",
                       Columns.size()));
    Cursor.InitRecord(Record.data());
    for (std::size_t i = 0; i < cells.size(); ++i) {
      const TFieldDescriptor& field = Columns[i];
      try {
        if (cells[i].empty())
          Cursor.PutField(field.Ordinal, Record.data(), nullptr);
        else
          Text.Parse(cells[i], Record.data(), field.Ordinal);
      } catch (const EFieldText& error) {
        Fail(line, {field}, error.what());
      } catch (const EKORVELEngineError& error) {
        Fail(line, {field}, MessageText(error));
      }
    }
    // An empty auto-increment cell takes the table's next number.
    Cursor.SetAutoIncSupplied(AutoIncColumn && !cells[*AutoIncColumn].empty());
    try {
      Cursor.InsertRecord(Record.data(), false);
    } catch (const EKORVELEngineError& error) {
      std::vector<TFieldDescriptor> fields;
      TFieldDescriptor named;
      if (!error.ErrorFieldName().empty() && Cursor.FindFieldByName(error.ErrorFieldName(), named))
        fields.push_back(named);
      else if (error.ErrorCode() == KORVEL_KEYVIOL)
        fields = IndexFieldsOf(error.ErrorIndexName());
      Fail(line, fields, MessageText(error));
    }
  }

  TDataDirectory& Directory;
  index::TDataCursor& Cursor;
  std::string Table;
  TFieldText Text;
  std::vector<std::uint8_t> Record;
  std::vector<TFieldDescriptor> Columns;
  std::optional<std::size_t> AutoIncColumn;
  bool PauseBeforeTake = false;  // a whole batch was given up: let a waiting program in first
};

}  // namespace

TCommand AddImportCommand(CLI::App& app) {
  struct TOptions {
    std::string Directory;
    std::string Table;
    std::string File;
  };
  auto options = std::make_shared<TOptions>();
  CLI::App* command = app.add_subcommand("import", "Add the rows of a CSV file to a table");
  command->footer(
      "The first line names the fields (letter case ignored); an empty cell is NULL; fields without a "
      "column get their defaults. FILE '-' is the standard input. An encrypted table needs its password: "
      "KORVEL_PASSWORD, else it is asked on the terminal.");
  command->add_option("DIR", options->Directory, "The database directory")->required();
  command->add_option("TABLE", options->Table, "The table name")->required();
  command->add_option("FILE", options->File, "The CSV file (UTF-8)")->required();
  return {command, [options] {
            CheckTableArguments(options->Directory, options->Table);
            TDataSession session;
            TDataDirectory& directory = session.OpenDirectory(options->Directory, options->Directory);
            TCloseDirectory closeDirectory{session, directory};

            std::ifstream file;
            if (options->File != "-") {
              auto refuse = [&](const std::string& why) {
                RaiseEngineError(KORVEL_IMPORTERROR, {}, {}, directory.DisplayName(), options->Table, {}, {},
                                 "cannot read '" + options->File + "': " + why);
              };
              // A directory opens as a stream and fails only at the first read, in the library's words.
              if (std::error_code ignored; std::filesystem::is_directory(options->File, ignored))
                refuse("it is a directory");
              file.open(options->File, std::ios::binary);
              if (!file) refuse(std::strerror(errno));
            }
            index::TDataCursor cursor(directory);
            cursor.SetTableName(options->Table);
            AskPasswordOnOpen(cursor, session, options->Table);
            cursor.Open();
            TImport import(directory, cursor, options->Table);
            const std::uint64_t count = import.Run(options->File == "-" ? std::cin : file);
            cursor.Close();
            std::cout << "Imported " << count << (count == 1 ? " record" : " records") << " into " << options->Table
                      << '\n';
            return 0;
          }};
}

}  // namespace korvel::tools
