// Parsing a filter text into a tree and giving the tree back, with a warm node pool.
#include <benchmark/benchmark.h>

#include <string>

#include "engine/expressions/expression_parser.h"

namespace {

using namespace korvel::sql;

// The parser is reused, so every pass must set the text again and load the first token before
// parsing. Releasing the tree within the loop lets the next pass take its nodes from the pool.
void ParseAndRelease(benchmark::State& state, const std::string& text) {
  TExpressionParser parser;
  for (auto _ : state) {
    parser.SetText(text);
    parser.NextToken();
    TExpToken* tree = parser.ParseExpression(FilterParseFlags);
    benchmark::DoNotOptimize(tree);
    ReleaseTree(tree);
  }
}

void BM_ParseTypicalFilter(benchmark::State& state) {
  ParseAndRelease(state, "NamePredm = 'X' AND KodPredm > 100");
}
BENCHMARK(BM_ParseTypicalFilter);

void BM_ParseTwentyTermFilter(benchmark::State& state) {
  // Built before the timed loop. The four kinds of term take turns, five of each, and every third
  // joint is an OR: NamePredm = 'Item 0' AND KodPredm > 100 AND UPPER(NameMan) LIKE 'A%' OR DataVz
  // BETWEEN 10 AND 3, and so on.
  std::string text;
  for (int i = 0; i < 20; ++i) {
    if (i > 0) text += i % 3 == 0 ? " OR " : " AND ";
    switch (i % 4) {
      case 0: text += "NamePredm = 'Item " + std::to_string(i) + "'"; break;
      case 1: text += "KodPredm > " + std::to_string(i * 100); break;
      case 2: text += "UPPER(NameMan) LIKE 'A%'"; break;
      default: text += "DataVz BETWEEN 10 AND " + std::to_string(i); break;
    }
  }
  ParseAndRelease(state, text);
}
BENCHMARK(BM_ParseTwentyTermFilter);

}  // namespace
