// Record reads through a data file's cache: 100,000 slots of 100 bytes on disk, read in
// order (with read-ahead) and at random (one slot per miss), at the session's default cache
// limits and at a limit that holds the whole table. Time per iteration is one record; the
// reads_per_1000 counter is read system calls per 1,000 records.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/values/byte_order.h"
#include "engine/storage/data_file.h"
#include "tests/engine/test_support/table_stand_in.h"

namespace korvel::storage {
namespace {

constexpr std::int32_t RecordCount = 100'000;

using TBenchTable = test_support::TTableStandIn;

class TCountingDataFile final : public TDataFile {
public:
  using TDataFile::TDataFile;
  std::int64_t ReadBuffer(void* buffer, std::int64_t length, bool allowShort) override {
    ++Reads;
    return TDataFile::ReadBuffer(buffer, length, allowShort);
  }
  std::int64_t Reads = 0;
};

//! The table file, made once per run and removed at exit.
const std::string& BenchFile() {
  static const std::string path = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvel-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    static std::string directory = pattern;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(directory, ignored);
    });
    std::vector<TFieldDescriptor> fields(2);
    fields[0].FieldName = "Num";
    fields[0].FieldType = fldInteger;
    fields[0].FieldNo = 1;
    fields[1].FieldName = "Name";
    fields[1].FieldType = fldString;
    fields[1].DeclaredSize = 84;  // 9 + 5 + 86: a 100-byte slot
    fields[1].FieldNo = 2;
    ValidateFieldDefinitions(fields, {});
    TDataFileCreateRequest request;
    request.Fields = fields;
    TBenchTable table;
    TDataFile file(&table);
    file.FileName = pattern + "/BENCH.DAT";
    file.CreateDataFile(request);
    for (std::int32_t i = 0; i < RecordCount; ++i) {
      TRecord* record = nullptr;
      file.AllocateRecord(nullptr, record);
      record->Image()[RecFirstField] = 1;
      StoreLE<std::int32_t>(record->Image() + RecFirstField + 1, record->RecordNo);
      file.ReleaseRecord(record);
    }
    file.FlushRecords();
    file.FlushHeaders();
    file.CloseFile();
    return file.FileName;
  }();
  return path;
}

void ConfigureLimits(TBenchTable& table, std::int64_t large) {
  if (large) {
    table.SessionSettings.MaxRecordBufferBytes = 64u << 20;
    table.SessionSettings.MaxRecordBufferCount = 1u << 20;
  }
}

void RecordCache_Sequential(benchmark::State& state) {
  TBenchTable table;
  ConfigureLimits(table, state.range(0));
  TCountingDataFile file(&table);
  file.FileName = BenchFile();
  file.OpenFile();
  file.Reads = 0;
  std::int32_t next = 1;
  std::int64_t sum = 0;
  for (auto _ : state) {
    TRecord* record = nullptr;
    file.GetRecord(nullptr, next, record, 0, rdForward, false, true);
    sum += record->Image()[RecFirstField + 1];
    file.ReleaseRecord(record);
    next = next == RecordCount ? 1 : next + 1;
  }
  benchmark::DoNotOptimize(sum);
  state.counters["reads_per_1000"] = static_cast<double>(file.Reads) * 1000.0 / static_cast<double>(state.iterations());
  state.counters["cached"] = static_cast<double>(file.CachedRecordCount());
}

void RecordCache_Random(benchmark::State& state) {
  TBenchTable table;
  ConfigureLimits(table, state.range(0));
  TCountingDataFile file(&table);
  file.FileName = BenchFile();
  file.OpenFile();
  file.Reads = 0;
  std::vector<std::int32_t> order(1 << 20);
  std::mt19937 random(12005);
  std::uniform_int_distribution<std::int32_t> pick(1, RecordCount);
  for (std::int32_t& r : order) r = pick(random);
  std::size_t at = 0;
  std::int64_t sum = 0;
  for (auto _ : state) {
    TRecord* record = nullptr;
    file.GetRecord(nullptr, order[at], record, 0, rdForward, false, false);
    sum += record->Image()[RecFirstField + 1];
    file.ReleaseRecord(record);
    at = (at + 1) & (order.size() - 1);
  }
  benchmark::DoNotOptimize(sum);
  state.counters["reads_per_1000"] = static_cast<double>(file.Reads) * 1000.0 / static_cast<double>(state.iterations());
  state.counters["cached"] = static_cast<double>(file.CachedRecordCount());
}

// Argument: 0 = the session's default limits (163 slots of 100 bytes), 1 = a limit that holds all.
BENCHMARK(RecordCache_Sequential)->ArgName("large_limit")->Arg(0)->Arg(1);
BENCHMARK(RecordCache_Random)->ArgName("large_limit")->Arg(0)->Arg(1);

}  // namespace
}  // namespace korvel::storage
