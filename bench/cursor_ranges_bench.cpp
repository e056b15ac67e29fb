// Ranges and key search over 100,000 records: scans of ranges holding 1% of them (a unique
// integer index, and one value of a non-unique descending index), setting a range, counting a
// range (from subtree counts, no leaf walk) and key searches. Items = operations (or records
// read, for the scans).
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
constexpr int RangeSize = RecordCount / 100;
constexpr int NumValues = 100;  // each Num value: 1% of the records

struct TBenchTable {
  TBenchTable() {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvel-ranges-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    Dir = pattern;
    Directory = &Session.OpenDirectory("DB", Dir);
    storage::TDataTable* table = nullptr;
    Directory->CreateTable("ITEMS", false, false, index::testing::ItemsDefinition(), table);
    Directory->CloseTable(table, false, false, false);
    Primary = Open("");
    std::mt19937 random(1);
    storage::TDataTable& open = *Primary->GetTable();
    for (int i = 0; i < RecordCount; ++i) {
      const std::string name = "N" + std::to_string(random() % 50'000);
      index::testing::InsertTestRecord(open, [&](std::span<std::uint8_t> image, const auto& fields) {
        storage::PutString(image, fields[1], name);
        storage::PutInteger(image, fields[2], std::int64_t(random() % NumValues));
      });
    }
    ByNum = Open("ByNumDesc");
  }
  ~TBenchTable() {
    Primary.reset();
    ByNum.reset();
    Session.CloseDirectory(*Directory);
    std::error_code ignored;
    std::filesystem::remove_all(Dir, ignored);
  }
  std::unique_ptr<index::TDataCursor> Open(const std::string& index) {
    auto cursor = std::make_unique<index::TDataCursor>(*Directory);
    cursor->SetTableName("ITEMS");
    cursor->Open();
    cursor->SwitchToIndex(index);
    return cursor;
  }
  //! A record image with ID and Num set: what a range bound or search key is built from.
  std::vector<std::uint8_t> Bound(const index::TDataCursor& cursor, std::int32_t id, std::int32_t num) const {
    std::vector<std::uint8_t> image(cursor.GetRecordSize());
    const auto& fields = cursor.GetFieldDescriptors();
    storage::PutInteger(image, fields[0], id);
    storage::PutInteger(image, fields[2], num);
    return image;
  }

  std::string Dir;
  storage::TDataSession Session;
  storage::TDataDirectory* Directory = nullptr;
  std::unique_ptr<index::TDataCursor> Primary;
  std::unique_ptr<index::TDataCursor> ByNum;
};

TBenchTable& Table() {
  static TBenchTable table;
  return table;
}

// Sets a range of 1,000 consecutive IDs and reads it through.
void BM_RangeScanUnique(benchmark::State& state) {
  TBenchTable& table = Table();
  index::TDataCursor& cursor = *table.Primary;
  std::vector<std::uint8_t> buffer(cursor.GetRecordSize());
  std::mt19937 random(2);
  std::int64_t records = 0;
  for (auto _ : state) {
    const std::int32_t first = 1 + std::int32_t(random() % (RecordCount - RangeSize));
    const auto start = table.Bound(cursor, first, 0), end = table.Bound(cursor, first + RangeSize - 1, 0);
    cursor.SetRange(false, start.data(), 0, end.data(), 0);
    cursor.First();
    while (cursor.GetNextRecord(buffer.data()) == 0) ++records;
  }
  state.SetItemsProcessed(records);
  state.counters["records/range"] = double(records) / double(state.iterations());
}
BENCHMARK(BM_RangeScanUnique)->Unit(benchmark::kMicrosecond);

// The records of one Num value (1%, scattered over the data file) in a descending index.
void BM_RangeScanNonUnique(benchmark::State& state) {
  TBenchTable& table = Table();
  index::TDataCursor& cursor = *table.ByNum;
  std::vector<std::uint8_t> buffer(cursor.GetRecordSize());
  std::mt19937 random(3);
  std::int64_t records = 0;
  for (auto _ : state) {
    const auto bound = table.Bound(cursor, 0, std::int32_t(random() % NumValues));
    cursor.SetRange(false, bound.data(), 1, bound.data(), 1);
    cursor.First();
    while (cursor.GetNextRecord(buffer.data()) == 0) ++records;
  }
  state.SetItemsProcessed(records);
  state.counters["records/range"] = double(records) / double(state.iterations());
}
BENCHMARK(BM_RangeScanNonUnique)->Unit(benchmark::kMicrosecond);

// SetRange (two descents for the ordinals, one to re-position) and GetRecordCount.
void BM_SetRangeAndCount(benchmark::State& state) {
  TBenchTable& table = Table();
  index::TDataCursor& cursor = *table.ByNum;
  std::mt19937 random(4);
  std::vector<std::vector<std::uint8_t>> bounds;
  for (int v = 0; v < NumValues; ++v) bounds.push_back(table.Bound(cursor, 0, v));
  for (auto _ : state) {
    const auto& bound = bounds[random() % NumValues];
    cursor.SetRange(false, bound.data(), 1, bound.data(), 1);
    benchmark::DoNotOptimize(cursor.GetRecordCount());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SetRangeAndCount);

// GetRecordCount with a range in place.
void BM_GetRecordCountWithRange(benchmark::State& state) {
  TBenchTable& table = Table();
  index::TDataCursor& cursor = *table.ByNum;
  const auto bound = table.Bound(cursor, 0, NumValues / 2);
  cursor.SetRange(false, bound.data(), 1, bound.data(), 1);
  for (auto _ : state) benchmark::DoNotOptimize(cursor.GetRecordCount());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetRecordCountWithRange);

// Exact searches of random IDs in the unique primary index.
void BM_FindKeyUnique(benchmark::State& state) {
  TBenchTable& table = Table();
  index::TDataCursor& cursor = *table.Primary;
  cursor.CancelRange();
  std::mt19937 random(5);
  std::vector<std::uint8_t> buffer(cursor.GetRecordSize());
  for (auto _ : state) {
    const auto key = table.Bound(cursor, 1 + std::int32_t(random() % RecordCount), 0);
    benchmark::DoNotOptimize(cursor.FindKey(false, key.data(), buffer.data(), 0, false, 0));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindKeyUnique);

}  // namespace
