// Inserting 100,000 random keys into an index (integer keys of 9 bytes with a row suffix, and
// 40-byte string keys with both compressions), then point lookups of present keys. The file
// is on disk in the temporary directory; pages are flushed after the inserts, as the end of
// a write operation does. Counters: ns per key and pages written.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "engine/index/index_tree.h"

using namespace korvel::index;

namespace {


// Counts pages on their way to the base class, which still does the writing. The count is never
// reset, so anything written through this call while the index is being created is included.
class TCountingFile final : public TIndexFile {
public:
  std::size_t PagesWritten = 0;

protected:
  void WritePages(std::int64_t offset, const std::uint8_t* data, std::size_t length) override {
    // One call may carry several adjacent pages, so the length is counted and not the call: three
    // pages in one write add 3.
    PagesWritten += length / PageSize;
    TIndexFile::WritePages(offset, data, length);
  }
};

std::vector<std::vector<std::uint8_t>> MakeKeys(bool strings, int KeyCount) {
  // The fixed seed gives every run the same keys, so that results can be compared between runs.
  std::mt19937 random(42);
  std::vector<std::vector<std::uint8_t>> keys;
  keys.reserve(KeyCount);
  for (int i = 0; i < KeyCount; ++i) {
    if (strings) {
      std::vector<std::uint8_t> key(40, 0);
      key[0] = 1;
      // 8 to 37 letters after the first byte, so the longest text ends at byte 37 and at least two
      // zero bytes remain of the 40.
      const int length = 8 + int(random() % 30);
      for (int j = 0; j < length; ++j) key[1 + j] = std::uint8_t('A' + random() % 26);
      keys.push_back(std::move(key));
    } else {
      const std::uint32_t value = std::uint32_t(random());
      // Two equal random values still make different keys, because the last four bytes hold i,
      // high byte first with the top bit set: 70,000 becomes 80 01 11 70 in hexadecimal.
      keys.push_back({1, std::uint8_t(value >> 24), std::uint8_t(value >> 16), std::uint8_t(value >> 8),
                      std::uint8_t(value), std::uint8_t(0x80 | (i >> 24)), std::uint8_t(i >> 16), std::uint8_t(i >> 8),
                      std::uint8_t(i)});
    }
  }
  return keys;
}

struct TBenchIndex {
  explicit TBenchIndex(bool strings) {
    // The process id in the name keeps two benchmarks running at the same time from sharing a
    // file.
    Path = (std::filesystem::temp_directory_path() / ("korvel_tree_bench_" + std::to_string(::getpid()) + ".IDX")).string();
    File.FileName = Path;
    File.CreateIndexFile();
    TIndexDescriptor d;
    d.SetKeySize(strings ? 40 : 9);
    d.SetUnique(strings);
    d.SetCompression(strings ? cmBoth : cmNone);
    File.PutIndexDescriptor(PrimarySlot, d);
    TKeyLayout layout;
    // Size and uniqueness are read back from the descriptor stored in the file, so that the
    // comparing side and the stored index cannot disagree.
    layout.KeySize = d.KeySize();
    layout.Unique = d.Unique();
    Keys = std::make_unique<TKeys>(layout, 0, 0);
    Tree = std::make_unique<TIndexTree>(File, *Keys);
  }
  ~TBenchIndex() {
    File.CloseIndexFile();
    std::filesystem::remove(Path);
  }
  // Members are destroyed in reverse, so the tree goes before the keys and the file it was built
  // from. Moving Tree up would break that.
  std::string Path;
  TCountingFile File;
  std::unique_ptr<TKeys> Keys;
  std::unique_ptr<TIndexTree> Tree;
};

void InsertRandom(benchmark::State& state) {
  const bool strings = state.range(0) != 0;
  const int KeyCount = int(state.range(1));
  const auto keys = MakeKeys(strings, KeyCount);
  std::size_t pages = 0;
  for (auto _ : state) {
    // Creating the index, and removing it at the end of the iteration, stay outside the measured
    // time.
    state.PauseTiming();
    auto index = std::make_unique<TBenchIndex>(strings);
    state.ResumeTiming();
    for (int i = 0; i < KeyCount; ++i) {
      // Duplicate random strings are skipped as a unique index would refuse them.
      if (strings && index->Tree->KeyExists(keys[std::size_t(i)].data())) continue;
      // Record numbers start at 1, and a refused duplicate leaves a gap. For strings the KeyExists
      // lookup is part of the measured time.
      index->Tree->InsertKey(keys[std::size_t(i)].data(), std::uint32_t(i + 1));
    }
    // Flushed while the clock runs, so pages still held in memory are paid for and counted.
    index->File.FlushPages();
    pages = index->File.PagesWritten;
    state.PauseTiming();
    index.reset();
    state.ResumeTiming();
  }
  // An inverted rate is time per key: 100,000 keys in 0.2 seconds give 2 microseconds. Skipped
  // duplicates count as keys too.
  state.counters["ns_per_key"] =
      benchmark::Counter(double(KeyCount) * double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["pages_written"] = double(pages);
  state.SetLabel(strings ? "40-byte strings, unique, compressed" : "integers, non-unique");
}
BENCHMARK(InsertRandom)
    ->Args({0, 100'000})
    ->Args({1, 100'000})
    ->Args({0, 1'000'000})
    ->Args({1, 1'000'000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void PointLookup(benchmark::State& state) {
  const bool strings = state.range(0) != 0;
  const int KeyCount = 100'000;
  const auto keys = MakeKeys(strings, KeyCount);
  // Built once before the loop, so only the lookups are measured.
  TBenchIndex index(strings);
  for (int i = 0; i < KeyCount; ++i)
    if (!strings || !index.Tree->KeyExists(keys[std::size_t(i)].data()))
      index.Tree->InsertKey(keys[std::size_t(i)].data(), std::uint32_t(i + 1));
  index.File.FlushPages();
  std::mt19937 random(7);
  std::uint32_t pointer = 0;
  for (auto _ : state) {
    // Every key drawn is present: a string skipped as a duplicate is found through its first copy,
    // and an integer key carries its own suffix. The random draw is a small part of the measured
    // time.
    const bool found = index.Tree->FindExactKey(keys[random() % KeyCount].data(), &pointer);
    benchmark::DoNotOptimize(found);
  }
  state.SetLabel(strings ? "40-byte strings" : "integers");
}
BENCHMARK(PointLookup)->Arg(0)->Arg(1);

}  // namespace
