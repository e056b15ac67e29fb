// libFuzzer over SQL statements run against a fixed set of small tables: any text must run,
// statement after statement, or raise an engine error; no statement may leave a transaction,
// a result file or a node of its trees behind. A lone SELECT is run twice, as a reopened query
// runs it again: the second run must give the rows of the first (a node or a result table
// that keeps what the first run left in it shows here).
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/errors/engine_error.h"
#include "engine/index/index_maintenance.h"
#include "engine/sql/query_statement.h"
#include "engine/tables/data_cursor.h"
#include "engine/tables/data_directory.h"
#include "engine/tables/data_session.h"
#include "engine/tables/table_definition.h"
#include "engine/values/field_values.h"

namespace {

using namespace korvel;

struct TTables {
  std::string Path;
  storage::TDataSession Session;
  storage::TDataDirectory* Directory = nullptr;

  TTables() {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvel-fuzz-sql-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    Path = pattern;
    std::filesystem::create_directories(Path + "/work");
    Session.SetPrivateDir(Path + "/work");
    Directory = &Session.OpenDirectory("DB", Path);
    // T (A integer key, B string, C float, D memo) and U (A integer, E small integer, F date).
    Make("T", {{"A", storage::fldInteger, 0, 0}, {"B", storage::fldString, 10, 0}, {"C", storage::fldFloat, 0, 0},
               {"D", storage::fldBlob, 0, storage::fldstMemo}});
    Make("U", {{"A", storage::fldInteger, 0, 0}, {"E", storage::fldSmallInt, 0, 0}, {"F", storage::fldDate, 0, 0}});
  }
  ~TTables() {
    Session.CloseDirectory(*Directory);
    std::error_code ignored;
    std::filesystem::remove_all(Path, ignored);
  }

  struct TField {
    const char* Name;
    std::uint8_t Type, Size, SubType;
  };
  void Make(const std::string& name, std::initializer_list<TField> fields) {
    storage::TTableDefinition definition;
    std::uint16_t number = 0;
    for (const TField& wanted : fields) {
      storage::TFieldDescriptor field;
      field.FieldNo = ++number;
      field.FieldName = wanted.Name;
      field.FieldType = wanted.Type;
      field.DeclaredSize = wanted.Size;
      field.SubType = wanted.SubType;
      definition.Data.Fields.push_back(field);
    }
    storage::ValidateFieldDefinitions(definition.Data.Fields, {});
    index::TIndexDescriptor primary;
    primary.SetUnique(true);
    primary.SetFieldCount(1);
    primary.SetFieldNumber(0, 1);
    primary.SetKeySize(std::uint16_t(index::ComputeKeySize(index::MakeKeyLayout(0, primary, definition.Data.Fields))));
    definition.PrimaryIndex = primary;
    storage::TDataTable* table = nullptr;
    if (Directory->CreateTable(name, false, false, definition, table) != 0) std::abort();
    Directory->CloseTable(table, false, false, false);
    index::TDataCursor cursor(*Directory);
    cursor.SetTableName(name);
    cursor.Open();
    std::vector<std::uint8_t> record(cursor.GetRecordSize());
    const auto& descriptors = cursor.GetFieldDescriptors();
    for (int row = 1; row <= 6; ++row) {
      cursor.InitRecord(record.data());
      std::span<std::uint8_t> image(record);
      storage::PutInteger(image, descriptors[0], row);
      if (name == "T") {
        if (row % 3 != 0) storage::PutString(image, descriptors[1], std::string(1, char('a' + row % 4)));
        storage::PutFloat(image, descriptors[2], row / 2.0);
      } else {
        storage::PutInteger(image, descriptors[1], row % 3 - 1);
        storage::PutDate(image, descriptors[2], 40000 + row);
      }
      cursor.InsertRecord(record.data(), false);
    }
  }
};

// Every row of the result, each value as its record bytes, a memo as its text. A failing read
// gives an empty row set, which differs from any read that worked.
std::vector<std::string> RowsOf(index::TDataCursor& cursor) {
  std::vector<std::string> rows;
  const auto& fields = cursor.GetFieldDescriptors();
  std::vector<std::uint8_t> record(cursor.GetRecordSize());
  cursor.First();
  while (cursor.GetNextRecord(record.data()) == 0) {
    std::string row;
    for (const auto& field : fields) {
      if (field.FieldType != storage::fldBlob) {
        row.append(reinterpret_cast<const char*>(record.data()) + field.RecordOffset, field.StoredSize);
        continue;
      }
      std::uint32_t size = 0, read = 0;
      if (cursor.OpenBlob(field.FieldNo, record.data(), index::bomReadOnly, size) != 0) continue;
      std::string text(size, '\0');
      if (size > 0) cursor.ReadBlob(field.FieldNo, record.data(), 0, size, text.data(), read);
      cursor.CloseBlob(field.FieldNo, record.data());
      row += text;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static TTables tables;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // INTO makes tables of its own in the database, which later inputs would then meet: the set
  // of tables stays fixed.
  std::string upper(text);
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  if (upper.find("INTO") != std::string::npos) return 0;
  {
    sql::TQueryStatement statement(tables.Directory);
    statement.SetMaxRowCount(50);
    try {
      statement.Prepare(text);
      const bool lone = !statement.HasNextStatement();
      index::TDataCursor* result = statement.Execute();
      if (lone && result != nullptr) {
        const std::vector<std::string> first = RowsOf(*result);
        result = statement.Execute();
        if (result == nullptr || RowsOf(*result) != first) __builtin_trap();
      }
    } catch (const EKORVELEngineError& error) {
      if (error.ErrorCode() == 0) __builtin_trap();
    }
  }
  if (tables.Directory->InTransaction) tables.Directory->Rollback();
  if (!std::filesystem::is_empty(tables.Path + "/work")) __builtin_trap();
  return 0;
}
