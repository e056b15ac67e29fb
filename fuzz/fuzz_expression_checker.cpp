// libFuzzer over the expression passes: any filter or SQL text that parses is type-checked,
// compiled and evaluated against a fixed small record and one of NULLs. Ill-typed texts must
// raise the pass's engine error with a detail text; nothing may crash, hang or leak a node.
// A compiled tree is evaluated record after record, as a filter is: each value must be the
// one a fresh tree on a fresh thread (whose scratch nodes hold nothing yet) gives for that
// record, whatever the records before left in the nodes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "engine/errors/engine_error.h"
#include "engine/expressions/exp_token_stack.h"
#include "engine/expressions/expression_checker.h"
#include "engine/expressions/expression_evaluator.h"
#include "engine/expressions/expression_parser.h"
#include "engine/expressions/record_source.h"
#include "engine/values/field_values.h"

namespace {

using namespace korvel;
using namespace korvel::sql;
using TTree = std::unique_ptr<TExpToken, TTreeReleaser>;

class TFuzzTable : public TRecordSource {
public:
  TFuzzTable() {
    auto field = [](const char* name, std::uint8_t type, std::uint8_t size = 0, std::uint8_t subType = 0) {
      storage::TFieldDescriptor f;
      f.FieldName = name;
      f.FieldType = type;
      f.DeclaredSize = size;
      f.SubType = subType;
      f.DeclaredDecimals = type == storage::fldBCD ? 2 : 0;
      return f;
    };
    Fields = {field("Name", storage::fldString, 20), field("Amount", storage::fldInteger),
              field("Big", storage::fldLargeInt), field("Ratio", storage::fldFloat),
              field("Price", storage::fldBCD), field("Born", storage::fldDate),
              field("At", storage::fldTime), field("Stamp", storage::fldTimeStamp),
              field("Active", storage::fldBoolean), field("Notes", storage::fldBlob, 0, storage::fldstMemo),
              field("Small", storage::fldSmallInt), field("Code", storage::fldBytes, 4),
              field("Empty", storage::fldString, 5)};
    for (std::size_t i = 0; i < Fields.size(); ++i) Fields[i].FieldNo = static_cast<std::uint16_t>(i + 1);
    storage::ValidateFieldDefinitions(Fields, {});
    Image.assign(storage::ComputeRecordSize(Fields), 0);
    Nulls = Image;
    storage::PutString(Image, Fields[0], "Abc");
    storage::PutInteger(Image, Fields[1], 7);
    storage::PutInteger(Image, Fields[2], -1);
    storage::PutFloat(Image, Fields[3], 2.5);
    storage::PutCurrency(Image, Fields[4], -123456);
    storage::PutDate(Image, Fields[5], 37773);
    storage::PutTime(Image, Fields[6], 0.25);
    storage::PutTimeStamp(Image, Fields[7], 37773.5);
    storage::PutBoolean(Image, Fields[8], true);
    storage::PutBlobReference(Image, Fields[9], {1, 1});
    storage::PutInteger(Image, Fields[10], -3);
    std::uint8_t code[4] = {1, 2, 3, 4};
    storage::PutFieldBytes(Image, Fields[11], code);
  }
  const std::vector<storage::TFieldDescriptor>& FieldDescriptors() const override { return Fields; }
  std::size_t RecordSize() const override { return Image.size(); }
  std::span<const std::uint8_t> RecordImage() const override { return Image; }
  bool ReadBlob(const storage::TFieldDescriptor&, std::span<const std::uint8_t>, std::string& value) override {
    value = "a memo of some words, longer than the rest";
    return true;
  }

  std::vector<storage::TFieldDescriptor> Fields;
  std::vector<std::uint8_t> Image;
  std::vector<std::uint8_t> Nulls;  // every field NULL
};

bool SameValue(const TExpToken& a, const TExpToken& b) {
  if (a.IsNull != b.IsNull) return false;
  if (a.IsNull) return true;
  return a.DataType == b.DataType && a.ValueSize == b.ValueSize &&
         std::equal(a.Value.begin(), a.Value.begin() + a.ValueSize, b.Value.begin());
}

void RunOnce(std::string_view text, bool sql, bool options) {
  static TFuzzTable table;
  TRecordColumns columns(table);
  const TEngineErrorCode code = sql ? KORVEL_SQLPARSE : KORVEL_INVALIDFILTER;
  TExpressionParser parser;
  parser.ErrorCode = code;
  parser.Context = sql ? "SQL statement" : "filter expression";
  try {
    parser.SetText(text);
    parser.NextToken();
    TTree tree(parser.ParseExpression(sql ? pfAggregates | pfPredicates : FilterParseFlags));
    if (sql) CheckExpression(code, "", "T", false, false, &columns, nullptr, tree.get(), "WHERE or JOIN clause");
    else CheckFilterExpression("", "T", &columns, tree.get());
    for (TLanguageId language : {TLanguageId{0}, TLanguageId{0x0419}}) {
      auto evaluate = [&](const TTree& compiled, const std::vector<std::uint8_t>& record) {
        TTree value(EvaluateExpression(compiled.get(), record.data(), &columns, 0, language));
        if (value->ValueSize < 0 || value->ValueSize > value->ValueCapacity()) __builtin_trap();
        return std::pair(std::move(value), EvaluateCondition(compiled.get(), record.data(), &columns, 0, language));
      };
      auto compile = [&] { return TTree(CompileExpression(tree.get(), &columns, !options, options, 0, language)); };
      TTree compiled = compile();
      const auto first = evaluate(compiled, table.Image);
      const auto nulls = evaluate(compiled, table.Nulls);
      const auto again = evaluate(compiled, table.Image);
      // The reference: a thread of its own evaluates with scratch nodes no record used before.
      // The main thread evaluated both records without an error, so an error here is a
      // difference too.
      std::pair<TTree, bool> cleanNulls, cleanImage;
      std::thread([&] {
        try {
          TTree fresh = compile();
          cleanNulls = evaluate(fresh, table.Nulls);
          cleanImage = evaluate(fresh, table.Image);
        } catch (const EKORVELEngineError&) {
          __builtin_trap();
        }
      }).join();
      if (!SameValue(*nulls.first, *cleanNulls.first) || nulls.second != cleanNulls.second) __builtin_trap();
      if (!SameValue(*first.first, *cleanImage.first) || first.second != cleanImage.second) __builtin_trap();
      if (!SameValue(*again.first, *cleanImage.first) || again.second != cleanImage.second) __builtin_trap();
    }
  } catch (const EKORVELEngineError& error) {
    if (error.ErrorCode() != code || error.ErrorDetail().empty()) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  RunOnce(text, false, size % 2 == 0);
  RunOnce(text, true, size % 2 == 1);
  return 0;
}
