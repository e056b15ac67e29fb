// Writing and reading whole blobs through the block cache of a blob file on disk.
// Counters: transfers per blob (each is one pread or pwrite of the file layer).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/storage/blob_buffer.h"
#include "engine/storage/blob_file.h"
#include "tests/engine/test_support/table_stand_in.h"

namespace {

using namespace korvel::storage;

using TBenchTable = korvel::test_support::TTableStandIn;

//! A blob file in a fresh temporary directory, removed afterwards.
struct TBenchFile {
  TBenchFile() : File(&Table) {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvel-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    Dir = pattern;
    File.FileName = Dir + "/BENCH.BLB";
    File.CreateFile();
  }
  ~TBenchFile() {
    File.CloseFile();
    std::filesystem::remove_all(Dir);
  }
  TBenchTable Table;
  TBlobFile File;
  std::string Dir;
};

std::vector<std::uint8_t> Contents(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
  return bytes;
}

void Report(benchmark::State& state, const TBlobFileStats& stats, std::size_t size) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["reads/blob"] = benchmark::Counter(static_cast<double>(stats.Reads), benchmark::Counter::kAvgIterations);
  state.counters["writes/blob"] = benchmark::Counter(static_cast<double>(stats.Writes), benchmark::Counter::kAvgIterations);
}

// Posting a changed blob: rewritten over its own blocks, then written back and the header updated.
void BM_WriteBlob(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  TBenchFile bench;
  TBlobBuffer blob;
  blob.Data = Contents(size);
  std::int32_t stamp = 1;
  blob.WriteTo(bench.File, stamp++);
  bench.File.FlushBlocks();
  bench.File.Stats = {};
  for (auto _ : state) {
    blob.Data[0] = static_cast<std::uint8_t>(stamp);
    blob.WriteTo(bench.File, stamp++);
    bench.File.FlushBlocks();
    bench.File.WriteHeader();
  }
  Report(state, bench.File.Stats, size);
}

// Opening a blob that is not cached: the chain is read from the file with read-ahead.
void BM_ReadBlob(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  TBenchFile bench;
  TBlobBuffer stored;
  stored.Data = Contents(size);
  stored.WriteTo(bench.File, 1);
  bench.File.FlushBlocks();
  bench.File.WriteHeader();
  bench.File.Stats = {};
  for (auto _ : state) {
    bench.File.DropCachedBlocks();
    TBlobBuffer blob;
    blob.FirstBlock = stored.FirstBlock;
    blob.BlobStamp = stored.BlobStamp;
    blob.ReadFrom(bench.File);
    benchmark::DoNotOptimize(blob.Data.data());
  }
  Report(state, bench.File.Stats, size);
}

// Reading a blob whose blocks are all cached.
void BM_ReadCachedBlob(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  TBenchFile bench;
  bench.Table.SessionSettings.MaxBlobBufferBytes = 8u << 20;
  bench.File.TrimCache();  // takes the new limit
  TBlobBuffer stored;
  stored.Data = Contents(size);
  stored.WriteTo(bench.File, 1);
  bench.File.FlushBlocks();
  bench.File.Stats = {};
  for (auto _ : state) {
    TBlobBuffer blob;
    blob.FirstBlock = stored.FirstBlock;
    blob.BlobStamp = stored.BlobStamp;
    blob.ReadFrom(bench.File);
    benchmark::DoNotOptimize(blob.Data.data());
  }
  Report(state, bench.File.Stats, size);
}

// Reading 200-byte memos of consecutive records for a cursor that stands on each record in
// turn (argument 1) or jumps at random (argument 0; 2: the same without the cursor's read-ahead
// as the baseline), through a cache of 64 blocks: a reader going on reads the next memos
// ahead, a random one reads one block per memo.
void BM_ReadMemosForCursor(benchmark::State& state) {
  const bool inOrder = state.range(0) == 1;
  const bool ofCursorRecord = state.range(0) != 2;
  constexpr std::int32_t Memos = 4096;
  TBenchFile bench;
  std::vector<std::int32_t> firstBlocks;
  TBlobBuffer stored;
  for (std::int32_t stamp = 1; stamp <= Memos; ++stamp) {
    stored = {};
    stored.Data = Contents(200);
    stored.WriteTo(bench.File, stamp);
    firstBlocks.push_back(stored.FirstBlock);
  }
  bench.File.FlushBlocks();
  bench.File.WriteHeader();
  bench.File.DropCachedBlocks();
  bench.File.Stats = {};
  korvel::test_support::TCursorStandIn cursor;
  cursor.Estimate = 32;
  std::uint32_t random = 12345;
  std::int32_t next = 0;
  for (auto _ : state) {
    if (inOrder) {
      next = (next + 1) % Memos;
    } else {
      random = random * 1103515245u + 12345u;
      next = static_cast<std::int32_t>((random >> 8) % Memos);
    }
    TBlobBuffer blob;
    blob.Cursor = &cursor;
    blob.OfCursorRecord = ofCursorRecord;
    blob.FirstBlock = firstBlocks[static_cast<std::size_t>(next)];
    blob.BlobStamp = next + 1;
    blob.ReadFrom(bench.File);
    benchmark::DoNotOptimize(blob.Data.data());
  }
  Report(state, bench.File.Stats, 200);
}

}  // namespace

BENCHMARK(BM_ReadMemosForCursor)->Arg(0)->Arg(2)->Arg(1);
BENCHMARK(BM_WriteBlob)->Arg(200)->Arg(64 << 10)->Arg(4 << 20);
BENCHMARK(BM_ReadBlob)->Arg(200)->Arg(64 << 10)->Arg(4 << 20);
BENCHMARK(BM_ReadCachedBlob)->Arg(200)->Arg(64 << 10)->Arg(4 << 20);
