// Sorting a table of 100-byte records (a random integer "Num" and a random text "Name" of 8
// to 20 letters, windows-1251) by the integer and by the text field, 100,000 and 1,000,000
// records: in memory (every slot cached) and external (cache empty, 8192-record runs in the
// system's temporary directory). Every iteration sorts a fresh unsorted copy written while the
// timer is paused. records_per_second counts sorted records; the Russian rows sort the text
// by the locale's collation instead of by bytes.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/values/byte_order.h"
#include "engine/storage/data_file.h"
#include "engine/values/field_values.h"
#include "engine/tables/record_sort.h"
#include "tests/engine/test_support/table_stand_in.h"

namespace korvel::storage {
namespace {

using TBenchTable = test_support::TTableStandIn;

class TBenchDataFile final : public TDataFile {
public:
  using TDataFile::TDataFile;
  // The slots are written straight into the file and not allocated one by one, so the header's
  // next number has to be set by hand.
  void SetNextRecordNo(std::int32_t value) { Header_.NextRecordNo = value; }
};

// The values of both enums travel as benchmark arguments and appear under by_string and external,
// where 0 and 1 read as no and yes. Changing their order would turn the columns' meaning round.
enum TSortBy { sbInteger, sbString };
enum TSortPath { spMemory, spExternal };

const std::string& BenchDirectory() {
  static const std::string directory = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvel-sort-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    // The exit handler captures nothing, so the path must be static. It is constructed before the
    // handler is registered, and is therefore still alive when the handler runs.
    static std::string made = pattern;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(made, ignored);
    });
    return pattern;
  }();
  return directory;
}

std::vector<TFieldDescriptor> BenchFields() {
  std::vector<TFieldDescriptor> fields(2);
  fields[0].FieldName = "Num";
  fields[0].FieldType = fldInteger;
  fields[0].FieldNo = 1;
  fields[1].FieldName = "Name";
  fields[1].FieldType = fldString;
  fields[1].DeclaredSize = 84;  // 9 + 5 + 86: a 100-byte slot
  fields[1].FieldNo = 2;
  ValidateFieldDefinitions(fields, {});
  return fields;
}

//! The unsorted slots of `count` records, made once per count.
const std::vector<std::uint8_t>& Slots(std::int32_t count) {
  // References to a map's elements stay valid when others are added, so a caller may keep one
  // while another count is made. Each set stays in memory to the end: a million slots of 100 bytes
  // take 100 MB.
  static std::map<std::int32_t, std::vector<std::uint8_t>> made;
  std::vector<std::uint8_t>& slots = made[count];
  if (!slots.empty()) return slots;
  const std::vector<TFieldDescriptor> fields = BenchFields();
  const std::size_t size = ComputeRecordSize(fields);
  slots.resize(size * static_cast<std::size_t>(count));
  // Seeded anew for each count, so every sort of that count starts from the same unsorted data.
  std::mt19937 random(42);
  const char* letters = "abcdefghijklmnopqrstuvwxyz\xE0\xE1\xE2\xE5\xE6\xE7\xEB\xEE\xF0\xF1";
  for (std::int32_t i = 0; i < count; ++i) {
    std::span<std::uint8_t> image(slots.data() + size * static_cast<std::size_t>(i), size);
    StoreLE<std::int32_t>(image.data() + RecLink, i + 1);
    StoreLE<std::int32_t>(image.data() + RecAutoInc, i + 1);
    // The cast keeps all 32 bits, so about half of the numbers are negative.
    PutInteger(image, fields[0], static_cast<std::int32_t>(random()));
    std::string name(8 + random() % 13, ' ');
    // 36 is the length of letters, 26 Latin and 10 Cyrillic ones, and has to change with it.
    for (char& c : name) c = letters[random() % 36];
    PutString(image, fields[1], name);
  }
  return slots;
}

void BM_SortRecords(benchmark::State& state) {
  const auto count = static_cast<std::int32_t>(state.range(0));
  const auto by = static_cast<TSortBy>(state.range(1));
  const auto path = static_cast<TSortPath>(state.range(2));
  const auto language = static_cast<std::uint16_t>(state.range(3));
  const std::vector<std::uint8_t>& slots = Slots(count);

  TBenchTable table;
  table.Work = BenchDirectory();
  table.Written = true;
  table.PrimaryIndex = false;
  if (path == spMemory) {
    // Both limits are raised, as either one alone could push slots out of the cache: 1 GiB holds
    // the 100 MB of the largest table.
    table.SessionSettings.MaxRecordBufferBytes = table.SessionSettings.MaxRecordBufferCount = 1u << 30;
  }
  TDataFileCreateRequest create;
  create.Fields = BenchFields();
  create.LocaleLanguage = language;
  TSortRequest request;
  std::int32_t runs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      // The file lives in an inner block that closes while the timer is paused, so its destruction
      // is not measured either.
      TBenchDataFile file(&table);
      file.FileName = BenchDirectory() + "/SORT.DAT";
      file.CreateDataFile(create);
      file.FlushHeaders();
      // One write puts all the slots in place from record 1 on, bypassing the cache, so the
      // external case starts with none of them cached.
      file.WriteAt(file.SlotOffset(1), slots.data(), static_cast<std::int64_t>(slots.size()));
      // Numbers start at 1, so 100,000 records make 100,001 the next.
      file.SetNextRecordNo(count + 1);
      if (path == spMemory) {
        // Reading and releasing each record leaves its slot in the cache, so the measured sort
        // does not have to fetch it from disk.
        for (std::int32_t recordNo = 1; recordNo <= count; ++recordNo) {
          TRecord* record = nullptr;
          file.GetRecord(nullptr, recordNo, record);
          file.ReleaseRecord(record);
        }
      }
      request.Fields = {*file.FindFieldByName(by == sbInteger ? "Num" : "Name")};
      state.ResumeTiming();
      runs = file.SortRecords(request).RunCount;
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  // The library multiplies count by the number of iterations before dividing by the time: 100,000
  // records at 50 ms an iteration give 2,000,000 a second.
  state.counters["records_per_second"] =
      benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["runs"] = runs;
}

// Two counts, two fields and two paths give eight rows without a locale; the Russian text at
// 100,000 records adds two more.
void SortArguments(benchmark::internal::Benchmark* bench) {
  bench->ArgNames({"records", "by_string", "external", "language"});
  for (const std::int64_t count : {100'000, 1'000'000})
    for (const std::int64_t by : {sbInteger, sbString})
      for (const std::int64_t path : {spMemory, spExternal}) bench->Args({count, by, path, 0});
  for (const std::int64_t path : {spMemory, spExternal}) bench->Args({100'000, sbString, path, 1049});
}

// Real time is used so that waiting for the disk counts in the external sort; processor time would
// leave it out.
BENCHMARK(BM_SortRecords)->Apply(SortArguments)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace korvel::storage
