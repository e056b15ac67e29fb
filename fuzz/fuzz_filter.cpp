// libFuzzer over filter texts against a fixed table: every text either is refused with
// KORVEL_INVALIDFILTER and a detail text, or becomes a filter whose view is the same whether
// the table's indexes answer it or the records are read one by one (a twin table without
// secondary indexes). Nothing may crash, hang or leak.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "engine/errors/engine_error.h"
#include "engine/index/index_maintenance.h"
#include "engine/tables/data_cursor.h"
#include "engine/tables/data_directory.h"
#include "engine/tables/data_session.h"
#include "engine/tables/table_definition.h"
#include "engine/values/field_definition.h"
#include "engine/values/field_values.h"

namespace {

using namespace korvel;
using namespace korvel::storage;

TFieldDescriptor MakeField(std::uint16_t number, const char* name, std::uint8_t type, std::uint8_t subType = 0,
                           std::uint8_t size = 0) {
  TFieldDescriptor field;
  field.FieldNo = number;
  field.FieldName = name;
  field.FieldType = type;
  field.SubType = subType;
  field.DeclaredSize = size;
  return field;
}

// The key size is set last because ComputeKeySize works on a layout made from this same
// descriptor, so flags, field count and field number must already be in place. Only field 1 gets a
// unique index: Fill draws the other columns from a few values over 300 rows, so they repeat.
index::TIndexDescriptor IndexOver(const char* name, std::uint16_t field, bool descending, bool caseInsensitive,
                                  const std::vector<TFieldDescriptor>& fields) {
  index::TIndexDescriptor descriptor;
  descriptor.SetName(name);
  descriptor.SetUnique(field == 1);
  descriptor.SetDescending(descending);
  descriptor.SetCaseInsensitive(caseInsensitive);
  descriptor.SetFieldCount(1);
  descriptor.SetFieldNumber(0, field);
  descriptor.SetFieldDescending(0, descending);
  descriptor.SetKeySize(std::uint16_t(index::ComputeKeySize(index::MakeKeyLayout(1, descriptor, fields))));
  return descriptor;
}

// Cursors holds INDEXED first and PLAIN second, with the same fields and rows in both. The cursors
// stay open as long as the object lives, so each input has to take its filter off again.
class TFixedTables {
public:
  TFixedTables() {
    // mkdtemp replaces the X's inside the string itself, so pattern has to be writable and holds
    // the real directory name afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "korvel-fuzz-filter-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    Dir = pattern;
    Session = std::make_unique<TDataSession>();
    Directory = &Session->OpenDirectory("DB", Dir);
    for (const char* name : {"INDEXED", "PLAIN"}) {
      TTableDefinition definition;
      auto& fields = definition.Data.Fields;
      fields.push_back(MakeField(1, "ID", fldInteger, fldstAutoInc));
      fields.push_back(MakeField(2, "Name", fldString, 0, 8));
      fields.push_back(MakeField(3, "Num", fldInteger));
      fields.push_back(MakeField(4, "Ratio", fldFloat));
      fields.push_back(MakeField(5, "Born", fldDate));
      fields.push_back(MakeField(6, "Flag", fldBoolean));
      fields.push_back(MakeField(7, "Small", fldSmallInt));
      ValidateFieldDefinitions(fields, {});
      definition.PrimaryIndex = IndexOver("", 1, false, false, fields);
      // The first letter tells the two names apart: PLAIN keeps only its primary index.
      if (name[0] == 'I') {
        definition.SecondaryIndexes.push_back(IndexOver("ByName", 2, false, false, fields));
        definition.SecondaryIndexes.push_back(IndexOver("ByNameCI", 2, false, true, fields));
        definition.SecondaryIndexes.push_back(IndexOver("ByNum", 3, true, false, fields));
        definition.SecondaryIndexes.push_back(IndexOver("ByRatio", 4, false, false, fields));
        definition.SecondaryIndexes.push_back(IndexOver("ByBorn", 5, false, false, fields));
        definition.SecondaryIndexes.push_back(IndexOver("ByFlag", 6, false, false, fields));
        definition.SecondaryIndexes.push_back(IndexOver("BySmall", 7, true, false, fields));
      }
      TDataTable* table = nullptr;
      if (Directory->CreateTable(name, false, false, definition, table) != 0) std::abort();
      Directory->CloseTable(table, false, false, false);
      auto cursor = std::make_unique<index::TDataCursor>(*Directory);
      cursor->SetTableName(name);
      cursor->Open();
      Fill(*cursor);
      Cursors.push_back(std::move(cursor));
    }
  }

  // The tables go with the process: every run of the target (and every job of a forking
  // one) would otherwise leave its directory behind.
  ~TFixedTables() {
    // Teardown runs from the inside out: the cursors were made on Directory, which the session
    // opened, so they go first and the files last. Passing an error_code keeps a failed removal
    // from throwing out of the destructor.
    Cursors.clear();
    Session->CloseDirectory(*Directory);
    Session.reset();
    std::error_code ignored;
    std::filesystem::remove_all(Dir, ignored);
  }

  // The seed restarts at 12345 on each call, so both tables receive the same rows in the same
  // order. Comparing views by physical record number depends on that.
  static void Fill(index::TDataCursor& cursor) {
    const char* names[] = {"A", "ab", "Ab", "B", "ba", "zz", "Abc", "b*", "a b", "'"};
    std::vector<std::uint8_t> record(cursor.GetRecordSize());
    std::uint32_t seed = 12345;
    // Unsigned arithmetic wraps modulo 2^32, and bits 16 to 30 give a draw from 0 to 32767. The
    // first draw is 21468; 21468 % 7 is 6, so the first row gets a Name.
    auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
    for (int i = 0; i < 300; ++i) {
      cursor.InitRecord(record.data());
      const std::span<std::uint8_t> image(record.data(), record.size());
      const auto& fields = cursor.GetFieldDescriptors();
      // A draw divisible by 7 leaves the column as InitRecord made it.
      if (next() % 7) PutString(image, fields[1], names[next() % 10]);
      // The cast must come before the subtraction: a remainder of 3 gives -7, while unsigned
      // arithmetic would wrap to 4294967289.
      if (next() % 7) PutInteger(image, fields[2], std::int64_t(next() % 21) - 10);
      if (next() % 7) PutFloat(image, fields[3], (double(next() % 9) - 4) / 4);
      if (next() % 7) PutDate(image, fields[4], 43830 + double(next() % 10));
      if (next() % 7) PutBoolean(image, fields[5], next() % 2 == 0);
      if (next() % 7) PutInteger(image, fields[6], std::int64_t(next() % 7) - 3);
      cursor.InsertRecord(record.data());
    }
  }

  std::string Dir;
  std::unique_ptr<TDataSession> Session;
  TDataDirectory* Directory = nullptr;
  std::vector<std::unique_ptr<index::TDataCursor>> Cursors;
};

// Record numbers are kept in the order the cursor delivers them, so comparing two views compares
// order as well as content.
std::vector<std::uint32_t> View(index::TDataCursor& cursor) {
  std::vector<std::uint32_t> records;
  cursor.First();
  while (cursor.GetNextRecord() == 0) records.push_back(cursor.GetPhysicalRecordNumber());
  return records;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static TFixedTables tables;
  if (size > 4096) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  index::TFilterOptions options;
  // The text length picks the options, so the whole input stays filter text: length 4 sets only
  // CaseInsensitive, 3 only UseEstimates, 7 both and 6 neither.
  options.CaseInsensitive = size % 3 == 1;
  options.UseEstimates = size % 2 == 1;
  std::vector<std::vector<std::uint32_t>> views;
  for (const auto& cursor : tables.Cursors) {
    index::TFilterHandle handle = 0;
    try {
      handle = cursor->AddFilter(text, options);
    } catch (const EKORVELEngineError& error) {
      if (error.ErrorCode() != KORVEL_INVALIDFILTER || error.ErrorDetail().empty()) __builtin_trap();
      // Nothing is left to drop here: handle was not assigned, and an earlier cursor's filter went
      // at the end of its own pass.
      return 0;
    }
    try {
      cursor->ActivateFilter(handle);
      views.push_back(View(*cursor));
      // The count is taken while the filter is still active, so it must match the walk just made.
      if (cursor->GetRecordCount() != views.back().size()) __builtin_trap();
    } catch (const EKORVELEngineError&) {
      // A value the expression cannot compute for some record; the two ways may meet it
      // differently, as they read different records.
    }
    // This is reached after a caught evaluation error too; otherwise the filter would stay on a
    // cursor that the next input reuses.
    cursor->DropFilter(handle);
  }
  // A walk that threw pushed no view, so fewer than two views means there is no pair to compare.
  if (views.size() == 2 && views[0] != views[1]) __builtin_trap();
  return 0;
}
