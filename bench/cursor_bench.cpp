// Cursor over 100,000 records: a full scan in index order, SetRecordNumber to random places,
// and GetRecordCount. Reported per operation (items = operations).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>

#include "engine/api/cursor.h"
#include "engine/api/field_types.h"
#include "engine/api/session.h"
#include "tests/engine/index/cursor_fixture.h"

namespace {

using namespace korvel;

constexpr int RecordCount = 100'000;

// One table for all benchmarks, built on first use and removed at exit.
struct TBenchTable {
  // The table is created and closed first, then opened again by name through the cursor. The rows
  // go into the table that the cursor itself holds open, so there is a single open table during
  // the fill.
  TBenchTable() {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvel-cursor-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    Dir = pattern;
    Directory = &Session.OpenDirectory("DB", Dir);
    storage::TDataTable* table = nullptr;
    Directory->CreateTable("ITEMS", false, false, index::testing::ItemsDefinition(), table);
    Directory->CloseTable(table, false, false, false);
    Cursor = std::make_unique<index::TDataCursor>(*Directory);
    Cursor->SetTableName("ITEMS");
    Cursor->Open();
    // A fixed seed gives the same names and numbers on each run, so timings stay comparable. Names
    // are drawn from 50,000 values for 100,000 records, so the ByName index must hold duplicate
    // keys.
    std::mt19937 random(1);
    storage::TDataTable& open = *Cursor->GetTable();
    for (int i = 0; i < RecordCount; ++i) {
      const std::string name = "N" + std::to_string(random() % 50'000);
      index::testing::InsertTestRecord(open, [&](std::span<std::uint8_t> image, const auto& fields) {
        storage::PutString(image, fields[1], name);
        storage::PutInteger(image, fields[2], std::int64_t(random() % 1000));
      });
    }
    // Switched only after the fill, so the scan benchmark walks the name order and not the
    // insertion order.
    Cursor->SwitchToIndex("ByName");
  }
  ~TBenchTable() {
    // The cursor was built on the directory, so it goes before the directory is closed, and the
    // files are removed last.
    Cursor.reset();
    Session.CloseDirectory(*Directory);
    std::error_code ignored;
    std::filesystem::remove_all(Dir, ignored);
  }
  std::string Dir;
  storage::TDataSession Session;
  storage::TDataDirectory* Directory = nullptr;
  std::unique_ptr<index::TDataCursor> Cursor;
};

TBenchTable& Table() {
  static TBenchTable table;
  return table;
}

void BM_IndexOrderScan(benchmark::State& state) {
  index::TDataCursor& cursor = *Table().Cursor;
  std::vector<std::uint8_t> buffer(cursor.GetRecordSize());
  std::int64_t records = 0;
  for (auto _ : state) {
    // Each iteration starts again at the beginning, because the previous one left the shared
    // cursor at the end.
    cursor.First();
    while (cursor.GetNextRecord(buffer.data()) == 0) ++records;
  }
  state.SetItemsProcessed(records);
}
BENCHMARK(BM_IndexOrderScan)->Unit(benchmark::kMillisecond);

void BM_SetRecordNumberRandom(benchmark::State& state) {
  index::TDataCursor& cursor = *Table().Cursor;
  std::mt19937 random(2);
  // Record numbers start at 1: the remainder 0 gives 1 and 99,999 gives 100,000, so every number
  // asked for lies within the filled table.
  for (auto _ : state) benchmark::DoNotOptimize(cursor.SetRecordNumber(1 + random() % RecordCount));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SetRecordNumberRandom);

void BM_GetRecordCount(benchmark::State& state) {
  index::TDataCursor& cursor = *Table().Cursor;
  for (auto _ : state) benchmark::DoNotOptimize(cursor.GetRecordCount());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetRecordCount);

}  // namespace
