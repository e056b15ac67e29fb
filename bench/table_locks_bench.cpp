// What the sharing protocol costs: a read operation's and a write operation's locks on a
// shared table with a blob file (no data written, so this is the lock and header-check cost).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/api/field_types.h"
#include "engine/api/session.h"
#include "engine/api/table_definition.h"

namespace korvel::storage {
namespace {

// Each instance makes its own directory and table and keeps the table open until it is destroyed,
// so opening and closing stay outside the timed loops.
struct TBenchTable {
  TBenchTable() {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvel-locks-XXXXXX").string();
    Dir = ::mkdtemp(pattern.data());
    Directory = &Session.OpenDirectory("Bench", Dir);
    TTableDefinition definition;
    auto field = [](std::uint16_t no, const char* name, std::uint8_t type, std::uint8_t sub, std::uint8_t size) {
      TFieldDescriptor f;
      f.FieldNo = no;
      f.FieldName = name;
      f.FieldType = type;
      f.SubType = sub;
      f.DeclaredSize = size;
      return f;
    };
    definition.Data.Fields = {field(1, "ID", fldInteger, fldstAutoInc, 0), field(2, "Memo", fldBlob, fldstMemo, 0)};
    ValidateFieldDefinitions(definition.Data.Fields, {});
    definition.PrimaryIndex.SetUnique(true);
    definition.PrimaryIndex.SetFieldCount(1);
    definition.PrimaryIndex.SetFieldNumber(0, 1);
    definition.PrimaryIndex.SetKeySize(5);
    TDataTable* created = nullptr;
    Directory->CreateTable("LOCKS", false, false, definition, created);
    // The handle from creation is given back and the table is opened again by name; the benchmarks
    // work on that second handle.
    Directory->CloseTable(created, false, false, false);
    Directory->OpenTable("LOCKS", {}, Table);
  }
  // The order matters: the table belongs to the directory and the directory to the session, and
  // the files can go only after both are closed.
  ~TBenchTable() {
    Directory->CloseTable(Table, false, false, false);
    Session.CloseDirectory(*Directory);
    std::filesystem::remove_all(Dir);
  }
  TDataSession Session;
  TDataDirectory* Directory = nullptr;
  TDataTable* Table = nullptr;
  std::string Dir;
};

// The table is built before the loop starts, so its cost is not timed. BeginRead and EndRead are
// paired inside one iteration, which leaves nothing held for the next one.
void BM_ReadOperationLocks(benchmark::State& state) {
  TBenchTable bench;
  for (auto _ : state) {
    benchmark::DoNotOptimize(bench.Table->BeginRead());
    bench.Table->EndRead();
  }
}
BENCHMARK(BM_ReadOperationLocks);

// As with reading, each iteration ends the operation it began, so iterations do not build on each
// other.
void BM_WriteOperationLocks(benchmark::State& state) {
  TBenchTable bench;
  for (auto _ : state) {
    benchmark::DoNotOptimize(bench.Table->BeginWrite());
    bench.Table->EndWrite();
  }
}
BENCHMARK(BM_WriteOperationLocks);

// No record is inserted into this table, so 42 is just a number to lock. The same number must be
// unlocked in the same iteration.
void BM_RecordLock(benchmark::State& state) {
  TBenchTable bench;
  for (auto _ : state) {
    bench.Table->LockRecord(42);
    bench.Table->EndRead();
    bench.Table->UnlockRecord(42);
  }
}
BENCHMARK(BM_RecordLock);

}  // namespace
}  // namespace korvel::storage
