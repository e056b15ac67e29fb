/*
 * Turns a list of field conditions into one boolean expression tree and hands it to the cursor as
 * a filter. Each condition becomes an equality node over a column node and a constant node, and
 * these comparisons are chained by AND. The column node is made first because the constant copies
 * its type, scale and size from it. One record source and one column reader, set up over the
 * caller's record image, serve all conditions. Until the cursor takes the tree, smart pointers own
 * its parts.
 */
#include "engine/tables/locate_filter.h"

#include <cstring>
#include <memory>

#include "engine/errors/engine_error.h"
#include "engine/expressions/exp_token_stack.h"
#include "engine/expressions/record_source.h"
#include "engine/tables/data_cursor.h"

namespace korvel::index {
namespace {

using sql::TExpToken;
using TNode = std::unique_ptr<TExpToken, sql::TTreeReleaser>;

// The record the values are read from, in the cursor's layout; blobs are not read through it.
class TLocateRecord final : public sql::TRecordSource {
public:
  TLocateRecord(const TDataCursor& cursor, const std::uint8_t* record) : Cursor(cursor), Record(record) {}
  const std::vector<storage::TFieldDescriptor>& FieldDescriptors() const override {
    return Cursor.GetFieldDescriptors();
  }
  std::size_t RecordSize() const override { return Cursor.GetRecordSize(); }
  // The caller's record must span the cursor's whole record size, since the image is viewed at
  // that length.
  std::span<const std::uint8_t> RecordImage() const override { return {Record, Cursor.GetRecordSize()}; }
  // Constant copies blob bytes from the condition and returns before it would fetch from the
  // record.
  bool ReadBlob(const storage::TFieldDescriptor&, std::span<const std::uint8_t>, std::string&) override {
    return false;
  }

private:
  const TDataCursor& Cursor;
  const std::uint8_t* Record;
};

TNode Column(const storage::TFieldDescriptor& field) {
  TNode node(sql::NewToken());
  node->Kind = sql::ekColumn;
  node->ColumnName = field.FieldName;
  node->Text = field.FieldName;
  node->FieldNo = field.FieldNo;
  node->DataType = sql::ExpressionTypeOf(field);
  // An auto-increment field is typed as a plain one, and the constant inherits that subtype.
  node->SubType = field.SubType == storage::fldstAutoInc ? std::uint8_t{sql::fstNone} : field.SubType;
  node->Scale = node->DataType == sql::ftBCD ? field.Decimals : 0;
  const std::int32_t fixed = sql::FixedValueSize(node->DataType);
  // Types without a fixed size take the field's stored size, except blobs, which take 8 whatever
  // their content.
  node->SetValueSize(fixed > 0 ? fixed : (field.FieldType == storage::fldBlob ? 8 : field.StoredSize));
  return node;
}

TNode Constant(const TExpToken& column, const TLocateCondition& condition, const storage::TFieldDescriptor& field,
               sql::TRecordColumns& values, const std::uint8_t* record) {
  TNode node(sql::NewToken());
  node->Kind = sql::ekConstant;
  node->DataType = column.DataType;
  node->SubType = column.SubType;
  node->Scale = column.Scale;
  node->SetValueSize(column.ValueSize);
  if (condition.IsNull) {
    node->Text = "NULL";
    node->IsNull = 1;
    return node;
  }
  if (field.FieldType == storage::fldBlob) {
    const std::string& bytes = condition.BlobValue;
    const bool memo = sql::IsMemo(column.DataType, column.SubType);
    // A memo reserves one byte beyond its text: 5 bytes of text give size 6, while another blob of
    // 5 bytes stays at 5.
    node->SetValueSize(static_cast<std::int32_t>(bytes.size() + (memo ? 1 : 0)));
    if (!bytes.empty()) std::memcpy(node->Value.data(), bytes.data(), bytes.size());
    // An empty blob value becomes a NULL constant even when the condition's IsNull is false.
    node->IsNull = bytes.empty() ? 1 : 0;
    return node;
  }
  values.FetchColumn(column, record, *node);
  return node;
}

TNode Boolean(std::uint8_t kind, std::uint8_t op, TNode left, TNode right) {
  TNode node(sql::NewToken());
  node->Kind = kind;
  node->Operator = op;
  node->DataType = sql::ftBoolean;
  node->SetValueSize(2);
  // Parent links are set while both pointers still own their nodes; the releases below pass that
  // ownership to the new node.
  left->Parent = right->Parent = node.get();
  node->Left = left.release();
  node->Right = right.release();
  return node;
}

}  // namespace

TFilterHandle AddLocateFilter(TDataCursor& cursor, const std::uint8_t* record,
                              std::span<const TLocateCondition> conditions, bool caseInsensitive) {
  TLocateRecord source(cursor, record);
  sql::TRecordColumns values(source);
  TNode root;
  for (const TLocateCondition& condition : conditions) {
    const auto& fields = cursor.GetFieldDescriptors();
    // Field numbers start at 1, so field 1 is fields[0]; the check must precede the subtraction.
    if (condition.FieldNo < 1 || condition.FieldNo > fields.size())
      cursor.RaiseErrorWithText(KORVEL_OUTOFRANGE, std::to_string(condition.FieldNo));
    const storage::TFieldDescriptor& field = fields[condition.FieldNo - 1];
    TNode column = Column(field);
    TNode constant = Constant(*column, condition, field, values, record);
    // Only text knows letter case and prefixes; a prefix of a NULL is the NULL itself.
    const bool text = sql::IsStringOrMemo(column->DataType, column->SubType) && !constant->IsNull;
    const bool partial = text && condition.PartialLength > 0;
    // With case-sensitive search, a PartialLength of 3 on a string gives a partial compare, but on
    // an integer or a NULL it is ignored and a plain binary compare results.
    const std::uint8_t kind = text && (caseInsensitive || partial) ? sql::ekPartialCompare : sql::ekBinary;
    TNode compare = Boolean(kind, sql::eoEqual, std::move(column), std::move(constant));
    if (kind == sql::ekPartialCompare) {
      compare->CaseInsensitive = caseInsensitive ? 1 : 0;
      compare->PartialLength = partial ? condition.PartialLength : 0;
    }
    // Three conditions yield ((c1 AND c2) AND c3); the first comparison is itself the root until a
    // second arrives.
    root = root ? Boolean(sql::ekBinary, sql::eoAnd, std::move(root), std::move(compare)) : std::move(compare);
  }
  TFilterOptions options;
  options.CostBased = true;
  options.UseEstimates = true;
  return cursor.AddFilter(root.release(), true, options);
}

}  // namespace korvel::index
