// AlterTable over 20,000 records of name (40 characters), code (integer) and a memo of about
// 100 bytes, with a unique primary index and a secondary index on the name. FullRewrite turns
// the code's type back and forth between integer and large integer; IndexRebuild replaces the
// secondary index by one on the code and back. No backups are kept. items_per_second is
// records per second.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/api/session.h"
#include "engine/api/table_definition.h"
#include "engine/api/table_maintenance.h"

namespace korvel::index {
namespace {

// Used for the fill, for the spread of the names and for the items count, so the three stay in
// step when it is changed.
constexpr int RecordCount = 20'000;

storage::TFieldDescriptor Field(std::uint16_t number, const char* name, std::uint8_t type, std::uint8_t subType = 0,
                                std::uint8_t size = 0) {
  storage::TFieldDescriptor field;
  field.FieldNo = number;
  field.FieldName = name;
  field.FieldType = type;
  field.SubType = subType;
  field.DeclaredSize = size;
  return field;
}

// Builds a descriptor over a single field; the key position is counted from 0, the field number
// from 1.
TIndexDescriptor IndexOn(const char* name, std::uint16_t field, bool unique) {
  TIndexDescriptor index;
  index.SetName(name);
  index.SetUnique(unique);
  index.SetFieldCount(1);
  index.SetFieldNumber(0, field);
  return index;
}

// Gives the complete definition that AlterTable should arrive at. The two arguments are the only
// differences between calls: the type of field 3, and which secondary index exists. ByCode can be
// unique because the fill gives each record its own code.
storage::TTableDefinition Definition(std::uint8_t codeType, bool indexOnCode) {
  storage::TTableDefinition definition;
  auto& fields = definition.Data.Fields;
  fields.push_back(Field(1, "ID", storage::fldInteger, storage::fldstAutoInc));
  fields.push_back(Field(2, "Name", storage::fldString, 0, 40));
  fields.push_back(Field(3, "Code", codeType));
  fields.push_back(Field(4, "Memo", storage::fldBlob, storage::fldstMemo));
  definition.PrimaryIndex = IndexOn("", 1, true);
  definition.SecondaryIndexes.push_back(indexOnCode ? IndexOn("ByCode", 3, true) : IndexOn("ByName", 2, false));
  definition.NoBackup = true;
  return definition;
}

class TBenchTable {
public:
  // Creates the table, then fills it through an exclusive cursor. The cursor is local, so its life
  // ends with the constructor, before a benchmark calls AlterTable on the same table.
  TBenchTable() {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvel-alter-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    Dir = pattern;
    Session = std::make_unique<storage::TDataSession>();
    Session->SetPrivateDir(Dir);
    Directory = &Session->OpenDirectory("DB", Dir);
    storage::TMaintenanceCursor create;
    create.TableName = "ITEMS";
    create.Exclusive = true;
    storage::CreateTable(*Directory, create, Definition(storage::fldInteger, false), false);
    TDataCursor cursor(*Directory);
    cursor.SetTableName("ITEMS");
    cursor.SetExclusive(true);
    cursor.Open();
    // One buffer serves the whole fill; InitRecord resets it at the start of each round so that
    // nothing carries over from the previous record.
    std::vector<std::uint8_t> record(cursor.GetRecordSize());
    const std::string memo(100, 'm');
    for (int i = 0; i < RecordCount; ++i) {
      cursor.InitRecord(record.data());
      // 7919 shares no factor with 20,000, so the products modulo 20,000 hit each number once: i =
      // 1, 2, 3 give 7919, 15838, 3757. Names are therefore distinct but arrive out of order. The
      // largest product, 19,999 * 7919, still fits an int.
      std::string name = "Item " + std::to_string((i * 7919) % RecordCount);
      // PutField receives a pointer without a length, so the text is padded with zeros well past
      // the 40 characters of the field.
      name.resize(256, '\0');
      cursor.PutField(2, record.data(), reinterpret_cast<const std::uint8_t*>(name.data()));
      const std::int32_t code = i;
      cursor.PutField(3, record.data(), reinterpret_cast<const std::uint8_t*>(&code));
      std::uint32_t size = 0;
      // The blob has to be opened for writing in this record buffer before WriteBlob, and both
      // come before InsertRecord, which stores the record.
      cursor.OpenBlob(4, record.data(), TDataCursor::bomReadWrite, size);
      cursor.WriteBlob(4, record.data(), 0, std::uint32_t(memo.size()), memo.data());
      cursor.InsertRecord(record.data(), false);
    }
  }
  // The session is destroyed explicitly before the files are removed; left to the member
  // destructors, it would go only after remove_all. Directory must not be used after the reset.
  ~TBenchTable() {
    Session->CloseDirectory(*Directory);
    Session.reset();
    std::error_code ignored;
    std::filesystem::remove_all(Dir, ignored);
  }

  std::string Dir;
  std::unique_ptr<storage::TDataSession> Session;
  storage::TDataDirectory* Directory = nullptr;
};

void FullRewrite(benchmark::State& state) {
  TBenchTable table;
  bool large = false;
  for (auto _ : state) {
    // Flipping first makes each iteration a real change: the first goes to large integer, the
    // second back to integer. Asking twice for the same definition would not measure a conversion.
    large = !large;
    AlterTable(*table.Directory, "ITEMS", Definition(large ? storage::fldLargeInt : storage::fldInteger, false));
  }
  state.SetItemsProcessed(state.iterations() * RecordCount);
}
BENCHMARK(FullRewrite)->Unit(benchmark::kMillisecond);

// The field types stay as they were created and only the secondary index alternates: ByCode after
// the first iteration, ByName after the second.
void IndexRebuild(benchmark::State& state) {
  TBenchTable table;
  bool onCode = false;
  for (auto _ : state) {
    onCode = !onCode;
    AlterTable(*table.Directory, "ITEMS", Definition(storage::fldInteger, onCode));
  }
  state.SetItemsProcessed(state.iterations() * RecordCount);
}
BENCHMARK(IndexRebuild)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvel::index
