// The deep table check over 100,000 and 1,000,000 records with a primary and two secondary
// indexes (items = records checked).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <memory>
#include <random>

#include "engine/api/field_types.h"
#include "engine/api/session.h"
#include "engine/api/table_check.h"
#include "tests/engine/index/cursor_fixture.h"

namespace {

using namespace korvel;

// One table per size, built on first use and removed at exit.
struct TBenchTable {
  // Fills the table through the open handle and then closes it, because CheckTable is given the
  // directory and a table name, not a handle.
  explicit TBenchTable(int records) {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvel-check-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    Dir = pattern;
    Directory = &Session.OpenDirectory("DB", Dir);
    storage::TDataTable* table = nullptr;
    Directory->CreateTable("ITEMS", false, false, index::testing::ItemsDefinition(), table);
    // The fixed seed gives the same records on each run, so timings can be compared between
    // builds.
    std::mt19937 random(1);
    for (int i = 0; i < records; ++i) {
      // Names repeat on purpose: 1,000,000 records over 50,000 possible names put about 20 records
      // under one name.
      const std::string name = "N" + std::to_string(random() % 50'000);
      index::testing::InsertTestRecord(*table, [&](std::span<std::uint8_t> image, const auto& fields) {
        storage::PutString(image, fields[1], name);
        storage::PutInteger(image, fields[2], std::int64_t(random() % 1000));
      });
    }
    Directory->CloseTable(table, false, false, false);
  }
  // The body runs before the members are destroyed, so Session is still alive when the directory
  // is closed. The files go last.
  ~TBenchTable() {
    Session.CloseDirectory(*Directory);
    std::error_code ignored;
    std::filesystem::remove_all(Dir, ignored);
  }
  std::string Dir;
  storage::TDataSession Session;
  storage::TDataDirectory* Directory = nullptr;
};

// The library may call a benchmark function several times while it settles the iteration count.
// The static map keeps one table per size, so the slow fill is not repeated.
TBenchTable& Table(int records) {
  static std::map<int, std::unique_ptr<TBenchTable>> tables;
  auto& table = tables[records];
  if (!table) table = std::make_unique<TBenchTable>(records);
  return *table;
}

void BM_CheckTable(benchmark::State& state) {
  TBenchTable& table = Table(int(state.range(0)));
  for (auto _ : state) {
    const index::TTableCheckReport report = index::CheckTable(*table.Directory, "ITEMS");
    if (!report.Passed()) state.SkipWithError("the table did not pass");
    benchmark::DoNotOptimize(report.IndexEntries);
  }
  // Ten iterations over 100,000 records count as 1,000,000 items.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CheckTable)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace
