// Evaluating compiled filters against 1,000,000 in-memory record images of a 50-character
// string and a 64-bit integer field: the per-record hot path of filtering. Reports time and
// allocations per record.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "engine/expressions/exp_token_stack.h"
#include "engine/expressions/expression_checker.h"
#include "engine/expressions/expression_evaluator.h"
#include "engine/expressions/expression_parser.h"
#include "engine/expressions/record_source.h"
#include "engine/values/field_values.h"

namespace {
// Counts every call of the replaced operator new in the whole program, so only differences between
// two readings mean anything. It is atomic because operator new may be called from any thread.
std::atomic<std::size_t> Allocations{0};
}  // namespace

// The replaced operator new is malloc, so free is its match; GCC cannot see that once inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  ++Allocations;
  // malloc may return null for a size of 0, which would be mistaken for exhausted memory here,
  // while operator new must return a pointer. So at least one byte is requested.
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

using namespace korvel;
using namespace korvel::sql;

constexpr std::size_t RecordCount = 1'000'000;

// Keeps all images back to back in one block, record i starting at i * Size. The benchmark loop
// passes the evaluator a pointer into that block, while RecordImage returns just the first image.
class TBenchTable : public TRecordSource {
public:
  TBenchTable() {
    storage::TFieldDescriptor name;
    name.FieldNo = 1;
    name.FieldName = "NamePredm";
    name.FieldType = storage::fldString;
    name.DeclaredSize = 50;
    storage::TFieldDescriptor code;
    code.FieldNo = 2;
    code.FieldName = "KodPredm";
    code.FieldType = storage::fldLargeInt;
    Fields = {name, code};
    // The descriptors are validated first; the record size and the writes into the images below
    // are then based on them.
    storage::ValidateFieldDefinitions(Fields, {});
    Size = storage::ComputeRecordSize(Fields);
    Images.assign(Size * RecordCount, 0);
    const char* names[] = {"X", "abcdef", "ABC", "Абв", "zzz catalog item", "abc"};
    for (std::size_t i = 0; i < RecordCount; ++i) {
      std::span<std::uint8_t> image(Images.data() + i * Size, Size);
      // Names repeat every 6 records and codes every 200, so filters meet both outcomes. For
      // NamePredm = 'X' AND KodPredm > 100, record 0 has the name but code 0 and fails, while
      // record 102 has "X" and 102 and passes.
      storage::PutString(image, Fields[0], names[i % 6]);
      storage::PutInteger(image, Fields[1], static_cast<std::int64_t>(i % 200));
    }
  }
  const std::vector<storage::TFieldDescriptor>& FieldDescriptors() const override { return Fields; }
  std::size_t RecordSize() const override { return Size; }
  std::span<const std::uint8_t> RecordImage() const override { return {Images.data(), Size}; }
  // The table has no blob fields, so there is nothing to read.
  bool ReadBlob(const storage::TFieldDescriptor&, std::span<const std::uint8_t>, std::string&) override {
    return false;
  }

  std::vector<storage::TFieldDescriptor> Fields;
  std::size_t Size = 0;
  std::vector<std::uint8_t> Images;
};

TBenchTable& Table() {
  static TBenchTable table;
  return table;
}

// Prepares the filter once, then times only its evaluation over all images. NextToken must load
// the first token before ParseExpression, and the tree is checked against the columns before it is
// compiled. The columns are declared before both trees and so outlive them.
void EvaluateFilter(benchmark::State& state, const char* text, TLanguageId language, bool condition) {
  TBenchTable& table = Table();
  TRecordColumns columns(table);
  TExpressionParser parser;
  parser.SetText(text);
  parser.NextToken();
  std::unique_ptr<TExpToken, TTreeReleaser> tree(parser.ParseExpression(FilterParseFlags));
  CheckFilterExpression("", "Predmety", &columns, tree.get());
  std::unique_ptr<TExpToken, TTreeReleaser> compiled(CompileExpression(tree.get(), &columns, false, false, 0, language));
  std::size_t matches = 0;
  std::size_t allocations = 0;
  for (auto _ : state) {
    // Read inside the loop, so parsing, checking and compiling are left out of the count.
    std::size_t before = Allocations;
    for (std::size_t i = 0; i < RecordCount; ++i) {
      const std::uint8_t* record = table.Images.data() + i * table.Size;
      if (condition) {
        matches += EvaluateCondition(compiled.get(), record, &columns, 0, language);
      } else {
        // This path returns a result node that the caller owns. Its value must be read before
        // ReleaseTree, and without the release each record would cost another node.
        TExpToken* result = EvaluateExpression(compiled.get(), record, &columns, 0, language);
        matches += result->LoadValue<std::uint16_t>();
        ReleaseTree(result);
      }
    }
    allocations += Allocations - before;
  }
  benchmark::DoNotOptimize(matches);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * RecordCount));
  // The rate is records per second, and inverting it gives seconds per record. A million records
  // in 0.1 s make 10,000,000 per second, inverted 0.0000001, which is printed as 100n.
  state.counters["ns_per_record"] = benchmark::Counter(
      static_cast<double>(state.iterations() * RecordCount), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocs_per_record"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations() * RecordCount);
}

void BM_EqualAndGreater(benchmark::State& state) {
  EvaluateFilter(state, "NamePredm = 'X' AND KodPredm > 100", 0, state.range(0) != 0);
}
// "abcdef" and "abc" start with the prefix; "ABC" differs from it in case only.
void BM_LikePrefix(benchmark::State& state) {
  EvaluateFilter(state, "NamePredm LIKE 'abc%'", 0, state.range(0) != 0);
}
// UPPER turns "abc" into "ABC", so records 2 and 5 of each six match.
void BM_UpperEqual(benchmark::State& state) {
  EvaluateFilter(state, "UPPER(NamePredm) = 'ABC'", 0, state.range(0) != 0);
}
// Same filter as BM_EqualAndGreater with another language, so comparing the two at argument 1
// shows what the language costs.
void BM_EqualAndGreaterRussian(benchmark::State& state) {
  EvaluateFilter(state, "NamePredm = 'X' AND KodPredm > 100", 0x0419, state.range(0) != 0);
}
void BM_UpperEqualRussian(benchmark::State& state) {
  EvaluateFilter(state, "UPPER(NamePredm) = 'ABC'", 0x0419, state.range(0) != 0);
}

// Argument 0: EvaluateExpression with a result node from the pool; 1: EvaluateCondition.
BENCHMARK(BM_EqualAndGreater)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LikePrefix)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpperEqual)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EqualAndGreaterRussian)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UpperEqualRussian)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
