// Record changes through the engine cursor on the item table's shape: auto-increment key,
// integer type, 50-character name, 64-bit code, boolean, date, a memo of about 200 bytes,
// secondary indexes on type and name. One iteration inserts, updates (found by key in the
// primary index) or deletes 100,000 records; items_per_second is operations per second. The
// argument selects the session's default buffer limits (0) or large ones (1).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/api/cursor.h"
#include "engine/api/field_types.h"
#include "engine/api/session.h"
#include "engine/api/table_definition.h"

namespace korvel::index {
namespace {

constexpr int RecordCount = 100'000;
// Numbers run from 1 (fId) to 7 (fMemo), in the order the constructor adds the fields. A new field
// has to be added in both places.
enum : std::uint16_t { fId = 1, fType, fName, fCode, fLent, fSince, fMemo };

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

// Describes an index on a single field. The key size is computed from the descriptor being built,
// so it is set last, once the field number is in place.
TIndexDescriptor IndexOn(const char* name, std::uint16_t field, bool unique,
                         const std::vector<storage::TFieldDescriptor>& fields) {
  TIndexDescriptor index;
  index.SetName(name);
  index.SetUnique(unique);
  index.SetFieldCount(1);
  index.SetFieldNumber(0, field);
  index.SetKeySize(std::uint16_t(ComputeKeySize(MakeKeyLayout(0, index, fields))));
  return index;
}

class TBenchTable {
public:
  explicit TBenchTable(bool large) {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvel-changes-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    Dir = pattern;
    Session = std::make_unique<storage::TDataSession>();
    // Raises the limits to 67,108,864 bytes and 1,048,576 entries, well above the 100,000 records.
    // They are set before the directory is opened, so all table work runs under them.
    if (large) {
      Session->Settings.MaxRecordBufferBytes = 64u << 20;
      Session->Settings.MaxRecordBufferCount = 1u << 20;
      Session->Settings.MaxIndexBufferBytes = 64u << 20;
      Session->Settings.MaxBlobBufferBytes = 64u << 20;
      Session->Settings.MaxBlobBufferCount = 1u << 20;
    }
    Directory = &Session->OpenDirectory("DB", Dir);
    using namespace storage;
    TTableDefinition definition;
    auto& fields = definition.Data.Fields;
    fields.push_back(Field(fId, "KodPredm", fldInteger, fldstAutoInc));
    fields.push_back(Field(fType, "KodTip", fldInteger));
    fields.push_back(Field(fName, "NamePredm", fldString, 0, 50));
    fields.push_back(Field(fCode, "Shifr", fldLargeInt));
    fields.push_back(Field(fLent, "Vydan", fldBoolean));
    fields.push_back(Field(fSince, "DataVyd", fldDate));
    fields.push_back(Field(fMemo, "Primech", fldBlob, fldstMemo));
    // Runs before the indexes are described, because IndexOn derives its key sizes from these
    // field descriptors.
    ValidateFieldDefinitions(fields, {});
    definition.PrimaryIndex = IndexOn("", fId, true, fields);
    definition.SecondaryIndexes.push_back(IndexOn("ByType", fType, false, fields));
    definition.SecondaryIndexes.push_back(IndexOn("ByName", fName, false, fields));
    TDataTable* table = nullptr;
    if (Directory->CreateTable("PREDMETY", false, false, definition, table) != 0) std::abort();
    // CreateTable hands back an open table. It is closed here and the cursor opens its own by
    // name.
    Directory->CloseTable(table, false, false, false);
    Cursor = std::make_unique<TDataCursor>(*Directory);
    Cursor->SetTableName("PREDMETY");
    Cursor->Open();
    // The record size can be asked for once the cursor is open. This one buffer is then reused for
    // every record, by Fill as well as by the benchmarks.
    Record.resize(Cursor->GetRecordSize());
  }
  // Teardown runs from the inside out: cursor, directory, session, then files. The session is
  // reset explicitly because members would otherwise be destroyed only after this body, when the
  // files are already gone.
  ~TBenchTable() {
    Cursor.reset();
    Session->CloseDirectory(*Directory);
    Session.reset();
    std::error_code ignored;
    std::filesystem::remove_all(Dir, ignored);
  }

  // Builds record i in the shared buffer, with values that depend only on i, so each run writes
  // the same data. The key is not set here: fId is auto-increment, and BM_UpdateByKey counts on
  // the keys being 1 to 100,000 in insertion order.
  void Fill(int i) {
    Cursor->InitRecord(Record.data());
    Put(fType, std::int32_t(i % 40));
    char name[51] = {};
    // 7919 shares no factor with 100,000, so the products modulo RecordCount give every number
    // once, in scattered order: i = 13 gives 102,947 and the name "Item 00002947 of the
    // collection". The ByName index thus gets unique names out of order. The largest product,
    // 791,892,081, still fits an int.
    std::snprintf(name, sizeof name, "Item %08d of the collection", (i * 7919) % RecordCount);
    Cursor->PutField(fName, Record.data(), reinterpret_cast<const std::uint8_t*>(name));
    // Widened before multiplying: for the last record the product is about 100 billion, beyond 32
    // bits.
    Put(fCode, std::int64_t(i) * 1000003);
    // The boolean is handed over as a 16-bit value, and is true for every third record.
    const std::uint16_t lent = i % 3 == 0;
    Cursor->PutField(fLent, Record.data(), reinterpret_cast<const std::uint8_t*>(&lent));
    Put(fSince, std::int32_t(730000 + i % 3000));
    std::uint32_t size = 0;
    // The memo is opened on the record buffer before it is written, and both happen before
    // InsertRecord stores the record.
    Cursor->OpenBlob(fMemo, Record.data(), TDataCursor::bomReadWrite, size);
    Cursor->WriteBlob(fMemo, Record.data(), 0, std::uint32_t(Memo.size()), Memo.data());
  }
  // PutField receives a bare pointer without a length, so T must have exactly the width the engine
  // expects for the field. Hence the explicit casts at the calls.
  template <typename T>
  void Put(std::uint16_t field, T value) {
    Cursor->PutField(field, Record.data(), reinterpret_cast<const std::uint8_t*>(&value));
  }
  void InsertAll() {
    for (int i = 0; i < RecordCount; ++i) {
      Fill(i);
      Cursor->InsertRecord(Record.data(), false);
    }
  }

  std::string Dir;
  std::unique_ptr<storage::TDataSession> Session;
  storage::TDataDirectory* Directory = nullptr;
  std::unique_ptr<TDataCursor> Cursor;
  std::vector<std::uint8_t> Record;
  std::string Memo = std::string(200, 'm');
};

void BM_Insert(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    // Each iteration needs an empty table, so building and removing it happens with the clock
    // stopped.
    auto table = std::make_unique<TBenchTable>(state.range(0) != 0);
    state.ResumeTiming();
    table->InsertAll();
    state.PauseTiming();
    table.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * RecordCount);
}

void BM_UpdateByKey(benchmark::State& state) {
  TBenchTable table(state.range(0) != 0);
  table.InsertAll();
  TDataCursor& cursor = *table.Cursor;
  std::uint8_t key[kMaxKeySize] = {};
  std::int32_t round = 0;
  std::vector<std::uint8_t> image(cursor.GetRecordSize());
  for (auto _ : state) {
    // The round shifts the new types, so that a further round would again write a different type
    // to each record.
    ++round;
    for (int i = 0; i < RecordCount; ++i) {
      // In the primary index a record's bookmark is its key.
      storage::StoreLE<std::int32_t>(image.data() + 5, (i * 7919) % RecordCount + 1);
      // The image carries only the key value. That is enough, since fId is the one field of the
      // primary index.
      cursor.GetKeys()->BuildKey(image.data(), key);
      if (!cursor.GotoBookmark(key, false)) state.SkipWithError("not found");
      cursor.GetCurrentRecord(table.Record.data());
      cursor.GetCurrentRecord(table.Record.data(), true);
      // The new type always differs from the stored one, so each update also changes a ByType key.
      // In round 1, i = 1 finds key 7920, inserted as record 7919 with type 39, and writes type 2.
      table.Put(fType, std::int32_t((i + round) % 40));
      cursor.ModifyRecord(table.Record.data(), true, false);
    }
  }
  state.SetItemsProcessed(state.iterations() * RecordCount);
}

void BM_Delete(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto table = std::make_unique<TBenchTable>(state.range(0) != 0);
    table->InsertAll();
    TDataCursor& cursor = *table->Cursor;
    cursor.First();
    // First only goes to the start; this read puts the cursor on the first record, which the loop
    // below expects as its current one.
    cursor.GetNextRecord(table->Record.data());
    state.ResumeTiming();
    while (cursor.GetCurrentRecord(table->Record.data()) == 0) cursor.DeleteRecord(table->Record.data());
    // The loop never advances by itself: it relies on a delete leaving the cursor on a remaining
    // record, and ends when GetCurrentRecord returns nonzero.
    state.PauseTiming();
    table.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * RecordCount);
}

// One iteration is already 100,000 operations on a table built for it, so the count is fixed and
// not left to the library to raise.
BENCHMARK(BM_Insert)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_UpdateByKey)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_Delete)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace korvel::index
