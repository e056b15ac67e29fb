// libFuzzer over the expression parser: any text must parse or raise the parser's engine
// error, in filter mode and in SQL mode, and every node must go back to the pool.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "engine/errors/engine_error.h"
#include "engine/expressions/expression_parser.h"

namespace {

using namespace korvel;
using namespace korvel::sql;

class TFuzzOwner : public TParserOwner {
public:
  // Reads a sub-select as "SELECT expression )" with the parser's own rules.
  TDataQuery* ParseSubSelect(TExpressionParser& parser) override {
    parser.NextToken();
    TExpToken* column = parser.ParseExpression(pfPredicates | pfParameters | pfSubSelects);
    ReleaseTree(column);
    if (!parser.IsToken(')')) parser.RaiseExpected("Right parentheses expected");
    parser.NextToken();
    return reinterpret_cast<TDataQuery*>(this);
  }
};

void ParseOnce(std::string_view text, bool sql) {
  TFuzzOwner owner;
  TExpressionParser parser(&owner);
  parser.ErrorCode = sql ? KORVEL_SQLPARSE : KORVEL_INVALIDFILTER;
  parser.Context = sql ? "SQL statement" : "filter expression";
  std::uint32_t flags = sql ? pfAggregates | pfAllColumns | pfPredicates | pfParameters | pfSubSelects
                            : FilterParseFlags;
  try {
    parser.SetText(text);
    parser.NextToken();
    TExpToken* tree = parser.ParseExpression(flags);
    // What a statement parser does next: read on to the end of the text.
    while (!parser.IsToken(tcEnd)) {
      ReleaseTree(tree);
      parser.NextToken();
      if (sql) {
        std::unique_ptr<TExpToken, TTreeReleaser> type(NewToken());
        parser.ParseDataType(type.get(), flags, true);
      }
      tree = parser.ParseAdditive(flags);
    }
    ReleaseTree(tree);
    (void)parser.MarkedText();
  } catch (const EKORVELEngineError& error) {
    if (error.ErrorCode() != parser.ErrorCode || error.ErrorDetail().empty()) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ParseOnce(text, false);
  ParseOnce(text, true);
  return 0;
}
