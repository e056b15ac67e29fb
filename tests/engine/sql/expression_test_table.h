#pragma once
// A small in-memory table for expression tests: field descriptors, record images built with
// the field layer, memos kept beside the records, and the parse-check-compile-evaluate path.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/errors/engine_error.h"
#include "engine/expressions/exp_token_stack.h"
#include "engine/expressions/expression_checker.h"
#include "engine/expressions/expression_evaluator.h"
#include "engine/expressions/expression_parser.h"
#include "engine/expressions/record_source.h"
#include "engine/values/value_conversion.h"
#include "engine/values/field_values.h"

namespace korvel::sql::testing {

using TTree = std::unique_ptr<TExpToken, TTreeReleaser>;

inline storage::TFieldDescriptor MakeField(const char* name, std::uint8_t type, std::uint8_t size = 0,
                                           std::uint8_t subType = 0, std::uint8_t decimals = 0) {
  storage::TFieldDescriptor field;
  field.FieldName = name;
  field.FieldType = type;
  field.DeclaredSize = size;
  field.SubType = subType;
  field.DeclaredDecimals = decimals;
  return field;
}

// Memos are held here by first block number; the record refers to them.
class TTestTable : public TRecordSource {
public:
  explicit TTestTable(std::vector<storage::TFieldDescriptor> fields) : Fields(std::move(fields)) {
    for (std::size_t i = 0; i < Fields.size(); ++i) Fields[i].FieldNo = static_cast<std::uint16_t>(i + 1);
    storage::ValidateFieldDefinitions(Fields, {});
    Size = storage::ComputeRecordSize(Fields);
    Image.assign(Size, 0);
  }

  const std::vector<storage::TFieldDescriptor>& FieldDescriptors() const override { return Fields; }
  std::size_t RecordSize() const override { return Size; }
  std::span<const std::uint8_t> RecordImage() const override { return Image; }
  bool ReadBlob(const storage::TFieldDescriptor& field, std::span<const std::uint8_t> image,
                std::string& value) override {
    auto reference = storage::GetBlobReference(image, field);
    if (!reference) return false;
    auto found = Memos.find(reference->FirstBlock);
    if (found == Memos.end()) return false;
    value = found->second;
    return true;
  }

  const storage::TFieldDescriptor& FieldNamed(const std::string& name) const {
    for (const auto& field : Fields)
      if (field.FieldName == name) return field;
    throw std::invalid_argument(name);
  }
  void PutMemo(const std::string& name, const std::string& text) {
    std::uint32_t block = static_cast<std::uint32_t>(Memos.size() + 1);
    Memos[block] = text;
    storage::PutBlobReference(Image, FieldNamed(name), {block, 1});
  }

  std::vector<storage::TFieldDescriptor> Fields;
  std::size_t Size = 0;
  std::vector<std::uint8_t> Image;
  std::map<std::uint32_t, std::string> Memos;
};

struct TParsed {
  TTree Tree;
};

//! Parses as a filter (predicates allowed) or as SQL, raising with the given code.
inline TTree ParseText(const std::string& text, bool sql = false) {
  TExpressionParser parser;
  parser.ErrorCode = sql ? KORVEL_SQLPARSE : KORVEL_INVALIDFILTER;
  parser.Context = sql ? "SQL statement" : "filter expression";
  parser.SetText(text);
  parser.NextToken();
  TTree tree(parser.ParseExpression(sql ? pfAggregates | pfPredicates | pfParameters : FilterParseFlags));
  if (!parser.IsToken(tcEnd)) parser.RaiseExpected("End of expression expected");
  return tree;
}

//! The value in a printed form: "NULL", or the type code, ':' and the value's text form.
inline std::string PrintValue(const TExpToken& value) {
  if (value.IsNull) return "NULL";
  TTree copy(NewToken());
  copy->Assign(value);
  copy->Left = copy->Right = nullptr;
  copy->Arguments.clear();
  std::uint8_t type = value.DataType;
  if (type == ftBlob) return "m:" + std::string(value.StringValue());
  ConvertNode(*copy, ftString, 0, ConvertBufferSize, 0);
  const char* prefix = type == ftString ? "s" : type == ftBoolean ? "b" : type == ftInteger ? "i"
                     : type == ftLargeInt ? "L" : type == ftFloat ? "f" : type == ftBCD ? "n"
                     : type == ftDate ? "d" : type == ftTime ? "t" : type == ftTimestamp ? "ts"
                     : type == ftSmallInt ? "si" : type == ftWord ? "w" : "?";
  return std::string(prefix) + ":" + std::string(copy->StringValue());
}

struct TOptions {
  bool Sql = false;  // SQL check: no strings as columns, no boolean rewriting
  bool NoPartialCompare = false;
  bool CaseInsensitive = false;
  TLanguageId Language = 0;
  TSortId Sort = 0;
};

//! Parse, check, compile and evaluate against the table's current record.
inline std::string Evaluate(TTestTable& table, const std::string& text, TOptions options = {}) {
  TTree tree = ParseText(text, options.Sql);
  TRecordColumns columns(table);
  if (options.Sql)
    CheckExpression(KORVEL_SQLPARSE, "", "", false, false, &columns, nullptr, tree.get(), "source columns");
  else
    CheckFilterExpression("", "T", &columns, tree.get());
  TTree compiled(CompileExpression(tree.get(), &columns, options.NoPartialCompare, options.CaseInsensitive,
                                   options.Sort, options.Language));
  TTree result(EvaluateExpression(compiled.get(), table.Image.data(), &columns, options.Sort, options.Language));
  return PrintValue(*result);
}

//! The detail text of the engine error raised by parse, check, compile or evaluation.
inline std::string ErrorOf(TTestTable& table, const std::string& text, TOptions options = {}) {
  try {
    Evaluate(table, text, options);
  } catch (const EKORVELEngineError& error) {
    return error.ErrorDetail();
  }
  return "(no error)";
}

}  // namespace korvel::sql::testing
