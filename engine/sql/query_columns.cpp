/*
 * Links column nodes in expression trees to the place their values come from, and reads those
 * values during evaluation. Resolving stores a source table or a result column in the node's
 * SourceField, and fetching later picks its path from the dynamic type of that pointer, so a node
 * must be resolved before it is fetched. Each table's rows are wrapped once in an adapter over its
 * cursor and reused, while the adapter for the result follows the query's current result cursor.
 * Two helpers copy expression trees and turn comparisons around.
 */
#include "engine/sql/query_columns.h"

#include <cstring>

#include "engine/errors/engine_error.h"
#include "engine/expressions/exp_token_stack.h"
#include "engine/sql/data_query.h"
#include "engine/tables/data_cursor.h"
#include "engine/tables/data_table.h"
#include "engine/values/field_values.h"

namespace korvel::sql {

// One table's rows as a record source: its cursor's fields, the row in its buffer, memos
// through the cursor's blobs. The result table reads the row it is given.
class TQueryColumns::TTableRows final : public TRecordSource {
public:
  // Columns is handed a reference to this object, so an instance must stay at one address; the
  // owner therefore holds it through unique_ptr.
  TTableRows(index::TDataCursor& cursor, TSourceTable* table) : Cursor(cursor), Table(table), Columns(*this) {}

  const std::vector<storage::TFieldDescriptor>& FieldDescriptors() const override {
    return Cursor.GetFieldDescriptors();
  }
  std::size_t RecordSize() const override { return Cursor.GetRecordSize(); }
  std::span<const std::uint8_t> RecordImage() const override {
    // The result adapter has no table and so no current row of its own; its record comes with each
    // fetch.
    if (Table == nullptr) return {};
    return {Table->RecordBuffer.data(), Table->RecordBuffer.size()};
  }
  bool ReadBlob(const storage::TFieldDescriptor& field, std::span<const std::uint8_t> image,
                std::string& value) override {
    value.clear();
    // The blob calls take a writable record buffer while the image is const, so a copy is used.
    // Open, read and close must all get this same copy.
    Scratch.assign(image.begin(), image.end());
    std::uint32_t size = 0;
    if (Cursor.OpenBlob(field.FieldNo, Scratch.data(), index::bomReadOnly, size) != 0) return false;
    value.resize(size);
    std::uint32_t read = 0;
    // An empty blob counts as a successful read of nothing, but it still goes through the close
    // below.
    const TEngineErrorCode code =
        size == 0 ? TEngineErrorCode(0) : Cursor.ReadBlob(field.FieldNo, Scratch.data(), 0, size, value.data(), read);
    // Closed before the code is looked at, so a failed read does not leave the blob open.
    Cursor.CloseBlob(field.FieldNo, Scratch.data());
    if (code != 0) return false;
    value.resize(read);
    return true;
  }

  index::TDataCursor& Cursor;
  TSourceTable* Table;
  TRecordColumns Columns;
  std::vector<std::uint8_t> Scratch;
};

TQueryColumns::TQueryColumns(TDataQuery& query) : Query(query) {}
TQueryColumns::~TQueryColumns() = default;

// Finds the adapter by the table's address or makes it on first use. The table must have a cursor
// by then, and the adapter keeps referring to that cursor afterwards. Growth of the vector moves
// only the pointers, so returned references stay valid.
TQueryColumns::TTableRows& TQueryColumns::RowsOf(TSourceTable& table) {
  for (auto& rows : Tables)
    if (rows->Table == &table) return *rows;
  Tables.push_back(std::make_unique<TTableRows>(*table.Cursor, &table));
  return *Tables.back();
}

bool TQueryColumns::ResolveColumn(TExpToken& node) {
  if (Scope == csResult) {
    TResultField* field = Query.ResolveResultColumn(true, node.ColumnName, node.TableName);
    if (field == nullptr) return false;
    node.FieldNo = field->ResultFieldNo;
    node.DataType = field->ResultType;
    node.SubType = field->ResultSubType;
    node.Scale = field->ResultScale;
    // Types with a fixed size take it from FixedValueSize; for the others, where that is not
    // positive, the size recorded for the result column is used.
    std::int32_t fixed = FixedValueSize(node.DataType);
    node.SetValueSize(fixed > 0 ? fixed : field->ResultSize);
    node.SourceField = field;
    return true;
  }
  TSourceTable* table = Query.ResolveSourceColumn(node.TableName, node.ColumnName);
  if (table == nullptr || node.ColumnName == "*") return false;
  if (!RowsOf(*table).Columns.ResolveColumn(node)) return false;
  node.SourceField = table;
  // The name is replaced by the correlation name, so an unqualified reference becomes qualified
  // once it is resolved.
  node.TableName = table->CorrelationName;
  return true;
}

// Returns -1 when the sub-select is absent or not yet prepared, otherwise its column count. The
// node is typed only when that count is 1, so a caller must not use the node's type after another
// answer. Statements prepare their queries last to first, which lets an inner query be ready
// before the outer one asks.
int TQueryColumns::TypeSubSelect(TExpToken& node) {
  TDataQuery* sub = node.SubQuery;
  if (sub == nullptr || !sub->Prepared) return -1;
  const int count = static_cast<int>(sub->ResultFields.size());
  if (count != 1) return count;
  const TResultField& column = *sub->ResultFields.front();
  node.FieldNo = column.ResultFieldNo;
  node.DataType = column.ResultType;
  node.SubType = column.ResultSubType;
  node.Scale = column.ResultScale;
  std::int32_t fixed = FixedValueSize(node.DataType);
  node.SetValueSize(fixed > 0 ? fixed : column.ResultSize);
  return 1;
}

void TQueryColumns::FetchColumn(const TExpToken& column, const std::uint8_t* record, TExpToken& result) {
  // Set first, so that every early way out below leaves the result NULL.
  result.IsNull = 1;
  if (auto* table = dynamic_cast<TSourceTable*>(column.SourceField)) {
    if (table->AtEnd || table->Cursor == nullptr) return;
    RowsOf(*table).Columns.FetchColumn(column, nullptr, result);
    return;
  }
  if (dynamic_cast<TResultField*>(column.SourceField) != nullptr && Query.ResultCursor != nullptr) {
    // The adapter holds a reference to its cursor, so it is rebuilt when the query has moved to
    // another result cursor.
    if (!Result || &Result->Cursor != Query.ResultCursor)
      Result = std::make_unique<TTableRows>(*Query.ResultCursor, nullptr);
    Result->Columns.FetchColumn(column, record, result);
  }
}

bool TQueryColumns::SubSelectContains(const TExpToken& subSelect, const TExpToken& value) {
  return subSelect.SubQuery != nullptr && subSelect.SubQuery->ResultContains(value);
}

void TQueryColumns::OpenAutoIncTable(TExpToken& node, const std::string& tableName) {
  node.SourceField = &Query.OpenFunctionTable(tableName);
}

std::int32_t TQueryColumns::LastAutoInc(const TExpToken& function) {
  auto* table = dynamic_cast<TSourceTable*>(function.SourceField);
  if (table == nullptr || !table->Cursor)
    RaiseEngineError(KORVEL_SQLPARSE, {}, {}, {}, {}, {}, {}, "Illegal use of LASTAUTOINC() or IDENT_CURRENT() functions");
  return table->Cursor->GetTable()->DataFile.Header().LastAutoInc;
}

bool TQueryColumns::ReadSourceBlob(TSourceTable& table, std::uint16_t fieldNo, std::string& value) {
  TTableRows& rows = RowsOf(table);
  // Field numbers start at 1: field 3 is descriptor 2. Passing 0 would index before the first
  // descriptor.
  const storage::TFieldDescriptor& field = table.Cursor->GetFieldDescriptors()[fieldNo - 1];
  if (storage::IsFieldNull(table.RecordBuffer, field)) return false;
  return rows.ReadBlob(field, table.RecordBuffer, value);
}

TExpToken* CopyTree(const TExpToken* node, TExpToken* parent) {
  if (node == nullptr) return nullptr;
  std::unique_ptr<TExpToken, TTreeReleaser> copy(NewToken());
  copy->Assign(*node);
  // Links brought over by Assign are dropped before any child is copied. If a nested copy throws,
  // the releaser then frees only nodes of the copy and does not touch the original tree.
  copy->Left = nullptr;
  copy->Right = nullptr;
  copy->Arguments.clear();
  copy->Parent = parent;
  copy->Left = CopyTree(node->Left, copy.get());
  copy->Right = CopyTree(node->Right, copy.get());
  for (std::size_t i = 0; i < node->Arguments.size(); ++i)
    copy->SetArgument(i, CopyTree(node->Arguments[i], copy.get()));
  return copy.release();
}

// Used when the operands change sides: 5 > x becomes x < 5. Operators outside these four, equality
// among them, come back unchanged.
std::uint8_t MirrorOperator(std::uint8_t op) {
  switch (op) {
    case eoGreater: return eoLess;
    case eoLess: return eoGreater;
    case eoGreaterOrEqual: return eoLessOrEqual;
    case eoLessOrEqual: return eoGreaterOrEqual;
    default: return op;
  }
}

}  // namespace korvel::sql
