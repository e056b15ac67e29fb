// Preparing a SELECT: source tables, result columns, the result container, the join graph.

#include <algorithm>
#include <set>

#include "engine/errors/engine_error.h"
#include "engine/expressions/expression_checker.h"
#include "engine/expressions/expression_tree.h"
#include "engine/expressions/keyword.h"
#include "engine/sql/data_query.h"
#include "engine/sql/query_columns.h"
#include "engine/sql/query_statement.h"
#include "engine/sql/table_condition.h"
#include "engine/tables/data_cursor.h"
#include "engine/tables/data_directory.h"
#include "engine/tables/data_session.h"
#include "engine/tables/table_definition.h"

namespace korvel::sql {

namespace {

constexpr std::size_t MaxColumns = 1024;
constexpr std::size_t MaxNameLength = 30;

[[noreturn]] void Fail(const std::string& message) {
  RaiseEngineError(KORVEL_SQLPARSE, {}, {}, {}, {}, {}, {}, message);
}

std::string Cut(std::string text, std::size_t length = MaxNameLength) {
  if (text.size() > length) text.resize(length);
  return text;
}

bool IsWholeNumber(std::uint8_t type) {
  return type == ftSmallInt || type == ftWord || type == ftInteger || type == ftLargeInt;
}

TExpToken* NewAnd(TExpToken* left, TExpToken* right, std::uint8_t op = eoAnd) {
  TExpToken* node = NewToken();
  node->Kind = ekBinary;
  node->Operator = op;
  node->Text = op == eoOr ? "OR" : "AND";
  node->DataType = ftBoolean;
  node->SetValueSize(2);
  node->Left = left;
  node->Right = right;
  left->Parent = node;
  right->Parent = node;
  return node;
}

}  // namespace

TSourceTable::TSourceTable() = default;
TSourceTable::~TSourceTable() = default;
TTableJoin::TTableJoin() = default;
TTableJoin::~TTableJoin() = default;

TDataQuery::TDataQuery(TQueryStatement& statement) : Statement(statement) {}

TDataQuery::~TDataQuery() {
  // Cursors first, then the directories they lie in.
  ResultValues.clear();
  Columns.reset();
  for (auto& table : SourceTables) {
    table->Conditions.clear();
    table->Joins.clear();
    table->Cursor.reset();
  }
  FunctionTables.clear();
  if (ResultTable) {
    try {
      ResultTable->Close(true);
    } catch (...) {
      // A result going away cannot report; a temporary table's files are gone with it.
    }
    ResultTable.reset();
  }
  for (storage::TDataDirectory* directory : OpenedDirectories) directory->Session().CloseDirectory(*directory);
}

void TDataQuery::AppendTo(TExpTree& tree, TExpTree part) {
  if (!part) return;
  if (!tree) {
    part->Parent = nullptr;
    tree = std::move(part);
    return;
  }
  tree.reset(NewAnd(tree.release(), part.release()));
}

// --- Column resolution ------------------------------------------------------------------------

TSourceTable* TDataQuery::ResolveSourceColumn(std::string_view tableName, std::string_view columnName,
                                              storage::TFieldDescriptor* field) const {
  storage::TFieldDescriptor found;
  auto has = [&](TSourceTable& table) {
    if (!table.Cursor) return false;
    if (!table.Cursor->FindFieldByName(std::string(columnName), found)) return false;
    if (field != nullptr) *field = found;
    return true;
  };
  if (!tableName.empty()) {
    TSourceTable* table = FindSourceTable(tableName);
    if (table == nullptr) return nullptr;
    if (columnName == "*") return table;
    return has(*table) ? table : nullptr;
  }
  if (SourceTables.empty()) return nullptr;
  if (columnName == "*") return SourceTables.front().get();
  for (const auto& table : SourceTables)
    if (has(*table)) return table.get();
  return nullptr;
}

TResultField* TDataQuery::ResolveResultColumn(bool includeAggregates, std::string_view columnName,
                                              std::string_view tableName) const {
  for (const auto& field : ResultFields) {
    if (!tableName.empty()) {
      if (field->Aggregate != akNone && !includeAggregates) continue;
      if (field->SourceTable != nullptr && SameKeyword(field->SourceTable->CorrelationName, tableName) &&
          SameKeyword(field->ColumnName, columnName))
        return field.get();
      continue;
    }
    if ((field->Aggregate == akNone || includeAggregates) && !field->IsExpression &&
        SameKeyword(field->ColumnName, columnName))
      return field.get();
    if (SameKeyword(field->DisplayName, columnName)) return field.get();
  }
  return nullptr;
}

// --- Preparation ------------------------------------------------------------------------------

void TDataQuery::Prepare() {
  if (Prepared) return;
  if (StatementKind != skSelect) return;
  Columns = std::make_unique<TQueryColumns>(*this);
  if (!GroupBy.empty()) Distinct = false;
  OpenSourceTables();
  PrepareResultColumns();
  if (GroupBy.empty()) {
    if (Having) Fail("A GROUP BY clause must exist in order to use the HAVING clause");
    SingleGroup = std::all_of(ResultFields.begin(), ResultFields.end(), [](const auto& field) {
      return field->Aggregate != akNone || !ReferencesColumn(field->Expression.get());
    });
    Grouped = SingleGroup;
    FastCount = SourceTables.size() == 1 && ResultFields.size() == 1 && ResultFields.front()->CountStar;
  } else {
    Grouped = true;
  }
  if (Condition) {
    Columns->SetScope(TQueryColumns::csSource);
    CheckExpression(KORVEL_SQLPARSE, Statement.Directory ? Statement.Directory->DisplayName() : std::string(), {},
                    true, true, Columns.get(), nullptr, Condition.get(), "WHERE or JOIN clause");
    if (Condition->DataType != ftBoolean) Fail("WHERE or JOIN clause must be a boolean expression");
  }
  if (LiveRequested) FindOrderIndex();
  if (DecideLive()) SetUpLive();
  else SetUpCanned();
  Prepared = true;
}

void TDataQuery::OpenSourceTables() {
  storage::TDataDirectory* home = Statement.Directory;
  if (home == nullptr) RaiseEngineError(KORVEL_OSENOENT);
  std::int16_t ordinal = 0;
  for (auto& table : SourceTables) {
    table->Ordinal = ++ordinal;
    storage::TDataDirectory* directory = home;
    if (table->IsMemory) {
      directory = &home->Session().OpenDirectory("Memory", "");
      OpenedDirectories.push_back(directory);
    } else if (!table->DatabaseName.empty()) {
      directory = &home->Session().OpenDirectory(table->DatabaseName, table->DatabaseName);
      OpenedDirectories.push_back(directory);
    }
    table->Cursor = std::make_unique<index::TDataCursor>(*directory);
    index::TDataCursor& cursor = *table->Cursor;
    cursor.SetTableName(table->TableName);
    cursor.SetReadOnly(!LiveRequested);
    cursor.SetExclusive(false);
    cursor.SetInMemory(table->IsMemory);
    cursor.SetSqlSource(true);
    if (Statement.ProgressCallback != nullptr) {
      cursor.SetProgressCallback([this](int percent) {
        bool abort = false;
        Statement.ProgressCallback(Statement.ProgressOwner, percent, abort);
      });
    }
    if (Statement.PasswordRequest) cursor.SetPasswordCallback([this, &cursor] { return Statement.PasswordRequest(cursor); });
    cursor.Open();
    cursor.SetProgressCallback(nullptr);
    cursor.SetPasswordCallback(nullptr);
    table->RecordBuffer.assign(cursor.GetRecordSize(), 0);
    if (table.get() == SourceTables.front().get()) {
      if (!LanguageGiven) LanguageId = cursor.GetLanguageId();
      if (!SortGiven) SortId = cursor.GetSortId();
    }
  }
}

TSourceTable& TDataQuery::OpenFunctionTable(const std::string& tableName) {
  for (auto& table : FunctionTables)
    if (SameKeyword(table->TableName, tableName)) return *table;
  auto table = std::make_unique<TSourceTable>();
  table->TableName = tableName;
  table->CorrelationName = tableName;
  table->Cursor = std::make_unique<index::TDataCursor>(*Statement.Directory);
  table->Cursor->SetTableName(tableName);
  table->Cursor->SetReadOnly(true);
  table->Cursor->SetSqlSource(true);
  table->Cursor->Open();
  FunctionTables.push_back(std::move(table));
  return *FunctionTables.back();
}

void TDataQuery::PrepareResultColumns() {
  // Expansion of *.
  std::vector<std::unique_ptr<TResultField>> expanded;
  for (auto& field : ResultFields) {
    if (field->ColumnName != "*" || field->Aggregate != akNone || field->IsExpression) {
      expanded.push_back(std::move(field));
      continue;
    }
    if (!field->DisplayName.empty())
      Fail("Invalid use of column correlation name '" + field->DisplayName + "' for '*' specified in source columns");
    std::vector<TSourceTable*> tables;
    if (!field->TableName.empty()) {
      TSourceTable* table = FindSourceTable(field->TableName);
      if (table == nullptr)
        Fail("Invalid column name '*' or table correlation name '" + field->TableName +
             "' specified in source columns");
      tables.push_back(table);
    } else {
      for (auto& table : SourceTables) tables.push_back(table.get());
      std::stable_sort(tables.begin(), tables.end(),
                       [](const TSourceTable* a, const TSourceTable* b) { return a->NamedOrder < b->NamedOrder; });
    }
    for (TSourceTable* table : tables) {
      for (const storage::TFieldDescriptor& source : table->Cursor->GetFieldDescriptors()) {
        auto item = std::make_unique<TResultField>();
        item->ColumnName = source.FieldName;
        item->TableName = table->CorrelationName;
        item->DisplayName = source.FieldName;
        item->ExpressionText = source.FieldName;
        TExpToken* node = NewToken();
        node->Kind = ekColumn;
        node->Text = source.FieldName;
        node->ColumnName = source.FieldName;
        node->TableName = table->CorrelationName;
        item->Expression.reset(node);
        expanded.push_back(std::move(item));
      }
    }
  }
  ResultFields = std::move(expanded);
  if (ResultFields.size() > MaxColumns) Fail("Maximum number of columns (1024) in result set exceeded");

  const std::string database = Statement.Directory ? Statement.Directory->DisplayName() : std::string();
  Columns->SetScope(TQueryColumns::csSource);
  for (auto& fieldPtr : ResultFields) {
    TResultField& field = *fieldPtr;
    field.NoAlias = field.DisplayName.empty() || (!field.IsExpression && field.Aggregate == akNone &&
                                                  field.DisplayName == field.ColumnName);
    CheckExpression(KORVEL_SQLPARSE, database, {}, true, false, Columns.get(), nullptr, field.Expression.get(),
                    "source columns");
    TExpToken& node = *field.Expression;
    TExpToken* argument = field.Aggregate != akNone ? node.Argument(0) : nullptr;
    // A bracketed or quoted column name, or a parenthesised one, is a plain column after all.
    if (field.Aggregate == akNone && field.IsExpression && node.Kind == ekColumn) {
      field.IsExpression = false;
      field.ColumnName = node.ColumnName;
      field.TableName = node.TableName;
      if (field.DisplayName.empty()) {
        field.DisplayName = node.ColumnName;
        field.NoAlias = true;
      }
    } else if (argument != nullptr && field.IsExpression && argument->Kind == ekColumn) {
      field.IsExpression = false;
      field.ColumnName = argument->ColumnName;
      field.TableName = argument->TableName;
    }
    field.CountStar = field.Aggregate == akCount && argument != nullptr && argument->Kind == ekColumn &&
                      argument->ColumnName == "*";

    const TExpToken& valued = (argument != nullptr && field.Aggregate != akCount) ? *argument : node;
    field.ValueType = valued.DataType;
    field.ValueSubType = valued.SubType;
    field.ValueSize = std::min<std::int32_t>(valued.ValueSize, 251);
    field.ValueScale = valued.Scale;
    if (field.Aggregate == akCount) {
      field.ValueType = ftInteger;
      field.ValueSubType = fstNone;
      field.ValueSize = 4;
      field.ValueScale = 0;
    }
    field.ResultType = field.ValueType;
    field.ResultSubType = field.ValueSubType == fstAutoInc ? std::uint8_t{fstNone} : field.ValueSubType;
    field.ResultSize = field.ValueSize;
    field.ResultScale = field.ValueScale;
    const std::uint8_t t = field.ValueType;
    if (field.Aggregate == akSum || field.Aggregate == akRunSum) {
      if (t == ftSmallInt || t == ftWord) field.ResultType = ftInteger, field.ResultSize = 4;
      else if (t == ftInteger) field.ResultType = ftLargeInt, field.ResultSize = 8;
    } else if (field.Aggregate == akAvg) {
      if (IsWholeNumber(t)) field.ResultType = ftFloat, field.ResultSize = 8, field.ResultScale = 0;
    }
    if (IsWholeNumber(field.ResultType) || field.ResultType == ftFloat) field.ResultSubType = fstNone;
    if (field.ResultType == ftBlob) {
      HasBlobColumns = true;
      if (field.IsExpression) HasBlobExpression = true;
    }
    if ((field.ResultType == ftBytes || field.ResultType == ftVarBytes) && valued.ValueSize > 250)
      Fail("Column expression '" + field.ExpressionText + "' exceeds the maximum allowable field size");
    if (field.Aggregate != akNone) HasAggregates = true;
    if (field.Aggregate == akAvg) HasAverage = true;
    if (field.IsExpression) HasExpressionColumns = true;
  }

  // Binding.
  std::uint16_t position = 0;
  for (auto& fieldPtr : ResultFields) {
    TResultField& field = *fieldPtr;
    field.ResultFieldNo = ++position;
    storage::TFieldDescriptor source;
    if (field.CountStar) {
      field.SourceTable = field.TableName.empty() ? SourceTables.front().get() : FindSourceTable(field.TableName);
      if (field.SourceTable == nullptr)
        Fail("Invalid column name '*' or table correlation name '" + field.TableName + "' specified in source columns");
      field.SourceFieldNo = 1;
    } else if (!field.IsExpression) {
      field.SourceTable = ResolveSourceColumn(field.TableName, field.ColumnName, &source);
      if (field.SourceTable == nullptr)
        Fail("Invalid column name '" + field.ColumnName + "' or table correlation name '" + field.TableName +
             "' specified in source columns");
      field.SourceFieldNo = source.Ordinal;
    } else {
      field.SourceTable = SourceTables.front().get();
    }
    field.TableName = field.SourceTable->CorrelationName;
  }

  // Names.
  for (auto& fieldPtr : ResultFields) {
    TResultField& field = *fieldPtr;
    std::string name;
    if (!field.NoAlias) {
      name = Cut(field.DisplayName);
    } else {
      static const char* const prefixes[] = {"", "Sum Of ", "Running Sum Of ", "Min Of ", "Max Of ", "Average Of ",
                                             "Count Of "};
      if (field.IsExpression) {
        name = field.Aggregate == akNone ? std::string("Expression") : prefixes[field.Aggregate] + std::string("Expr");
      } else {
        name = prefixes[field.Aggregate] + (field.CountStar ? std::string("*") : field.ColumnName);
      }
    }
    auto collides = [&](const std::string& candidate) {
      for (const auto& other : ResultFields)
        if (other.get() != &field && SameKeyword(other->DisplayName, candidate)) return true;
      return false;
    };
    std::string candidate = name;
    for (int n = 1; collides(candidate); ++n) {
      const std::string suffix = "_" + std::to_string(n);
      candidate = name.substr(0, MaxNameLength > suffix.size() ? MaxNameLength - suffix.size() : 0) + suffix;
    }
    field.DisplayName = candidate;
  }

  // Aggregates beside plain columns need GROUP BY.
  if (HasAggregates && GroupBy.empty()) {
    const bool mixed = std::any_of(ResultFields.begin(), ResultFields.end(), [](const auto& field) {
      return field->Aggregate == akNone && ReferencesColumn(field->Expression.get());
    });
    const TDataQuery* master = Statement.MasterQuery;
    if (mixed && (this == master || (!IsSubQuery && master != nullptr && master->GroupBy.empty())))
      Fail("Invalid use of aggregate function(s), the necessary GROUP BY clause is missing");
  }
  if (UnionNext != nullptr) CheckUnionPart();
}

void TDataQuery::CheckUnionPart() {
  const TDataQuery& part = *UnionNext;
  const std::string w = UnionAll ? "UNION ALL" : "UNION";
  if (part.ResultFields.size() != ResultFields.size())
    Fail("The number of columns  in the " + w + " query must match the " + " number of columns in the master query");
  for (std::size_t i = 0; i < ResultFields.size(); ++i) {
    if (part.ResultFields[i]->ResultType != ResultFields[i]->ResultType)
      Fail("Type mismatch between column expression '" + part.ResultFields[i]->ExpressionText + "' in the " + w +
           " query and column expression '" + ResultFields[i]->ExpressionText + "' in the master query");
  }
}

void TDataQuery::FindOrderIndex() {
  if (OrderBy.empty()) return;
  std::vector<std::pair<std::uint16_t, bool>> wanted;
  bool anyString = false;
  for (const TOrderByField& item : OrderBy) {
    const TResultField* field = nullptr;
    if (item.ColumnNumber != 0) {
      if (item.ColumnNumber < 1 || item.ColumnNumber > static_cast<std::int32_t>(ResultFields.size()))
        Fail("Invalid column number '" + std::to_string(item.ColumnNumber) + "' specified in ORDER BY clause");
      field = ResultFields[item.ColumnNumber - 1].get();
    } else {
      field = ResolveResultColumn(true, item.ColumnName, item.TableName);
      if (field == nullptr)
        Fail("Invalid column name '" + item.ColumnName + "' or table correlation name '" + item.TableName +
             "' specified in ORDER BY clause");
    }
    if (field->IsExpression || field->Aggregate != akNone) {
      OrderByExpression = true;
      return;
    }
    if (field->ResultType == ftString) anyString = true;
    wanted.emplace_back(field->SourceFieldNo, item.Descending);
  }
  if (Distinct || MultipleTables || Grouped || Having || IntoGiven) return;
  const bool allDescending =
      std::all_of(wanted.begin(), wanted.end(), [](const auto& item) { return item.second; });
  index::TDataCursor& cursor = *SourceTables.front()->Cursor;
  const std::uint8_t count = cursor.GetIndexCount();
  for (std::uint8_t slot = 0; slot <= count; ++slot) {
    const index::TIndexDescriptor descriptor = cursor.GetIndexDescriptor(slot);
    if (descriptor.FieldCount() < wanted.size()) continue;
    bool match = descriptor.Descending() == allDescending;
    for (std::size_t i = 0; match && i < wanted.size(); ++i)
      match = descriptor.FieldNumber(i) == wanted[i].first && descriptor.FieldDescending(i) == wanted[i].second;
    if (match && anyString) match = descriptor.CaseInsensitive() == OrderNoCase;
    if (match) {
      OrderByIndex = true;
      OrderIndex = slot;
      return;
    }
  }
}

bool TDataQuery::DecideLive() const {
  if (!LiveRequested || IntoGiven || Distinct || MultipleTables || Grouped || Having) return false;
  if (!OrderBy.empty() && !OrderByIndex) return false;
  if (HasBlobExpression) return false;
  const bool master = this == Statement.MasterQuery;
  if (master ? Statement.Queries.size() != 1 : UnionNext != nullptr) return false;
  if (IsSubQuery && HasExpressionColumns) return false;
  // Computed columns need a result table.
  if (HasExpressionColumns) return false;
  if (Condition) {
    // The condition becomes filters of the source cursor, which judge the table's own fields:
    // the result columns must be those fields as they stand.
    if (!FilterCanJudge(Condition.get())) return false;
    const auto& source = SourceTables.front()->Cursor->GetFieldDescriptors();
    if (source.size() != ResultFields.size()) return false;
    for (const auto& field : ResultFields)
      if (field->SourceFieldNo != field->ResultFieldNo || source[field->SourceFieldNo - 1].FieldName != field->DisplayName)
        return false;
  }
  return true;
}

void TDataQuery::SetUpLive() {
  LiveResult = true;
  DrivingTable = SourceTables.front().get();
  index::TDataCursor& cursor = *DrivingTable->Cursor;
  std::vector<storage::TFieldDescriptor> fields;
  const auto& source = cursor.GetFieldDescriptors();
  bool same = source.size() == ResultFields.size();
  for (const auto& field : ResultFields) {
    storage::TFieldDescriptor descriptor = source[field->SourceFieldNo - 1];
    same = same && field->SourceFieldNo == field->ResultFieldNo && descriptor.FieldName == field->DisplayName;
    descriptor.FieldNo = field->ResultFieldNo;
    descriptor.FieldName = Cut(field->DisplayName);
    fields.push_back(descriptor);
  }
  if (!same) cursor.SetFieldDescriptors(fields);
  cursor.SwitchToIndexNumber(OrderByIndex ? OrderIndex : index::NaturalOrder);
  ResultCursor = &cursor;
}

void TDataQuery::SetUpCanned() {
  for (std::size_t i = 0; i + 1 < SourceTables.size(); ++i) {
    auto step = std::make_unique<TTableJoin>();
    step->Source = SourceTables[i].get();
    step->Target = SourceTables[i + 1].get();
    step->Kind = TTableJoin::jkCross;
    SourceTables[i]->Joins.push_back(std::move(step));
  }
  ExtractJoins();
  if (Having) PrepareHaving();
  std::stable_sort(SourceTables.begin(), SourceTables.end(),
                   [](const auto& a, const auto& b) { return a->Ordinal < b->Ordinal; });
  std::int16_t ordinal = 0;
  for (auto& table : SourceTables) table->Ordinal = ++ordinal;
  DrivingTable = SourceTables.front().get();
  CheckSteps();
  ResolveOrderBy();
  if (!GroupBy.empty()) ResolveGroupBy();
  else if (Distinct) CheckDistinct();
  if (UnionNext == nullptr) ComputeOrderSatisfied();
  CreateResultTable();
}

// --- Join extraction --------------------------------------------------------------------------

void TDataQuery::ExtractJoins() {
  if (!Condition) return;
  TExpToken* root = Condition.release();
  bool consumed = false;
  try {
    ExtractJoinPart(root, nullptr, consumed);
  } catch (...) {
    if (!consumed) Condition.reset(root);
    throw;
  }
  if (!consumed) {
    root->Parent = nullptr;
    Condition.reset(root);
  }
}

void TDataQuery::ExtractJoinPart(TExpToken*& node, TExpToken* parent, bool& consumed) {
  consumed = false;
  const bool spans = TablesOf(node).size() > 1;
  if (node->Kind == ekBinary && node->Operator == eoAnd) {
    bool leftGone = false, rightGone = false;
    ExtractJoinPart(node->Left, node, leftGone);
    if (leftGone) node->Left = nullptr;
    ExtractJoinPart(node->Right, node, rightGone);
    if (rightGone) node->Right = nullptr;
    consumed = CollapseAnd(node, parent, leftGone, rightGone);
    return;
  }
  const bool logical = (node->Kind == ekBinary && node->Operator == eoOr) ||
                       (node->Kind == ekUnary && node->Operator == eoNot);
  if (spans && (logical || node->Kind == ekFunction || node->Kind == ekPredicate)) {
    AppendTo(ResidualCondition, TExpTree(node));
    consumed = true;
    return;
  }
  if (IsComparison(*node) && ReferencesColumn(node->Left) && ReferencesColumn(node->Right) && MultipleTables) {
    const auto left = TablesOf(node->Left), right = TablesOf(node->Right);
    if (left.size() > 1 || right.size() > 1)
      Fail("The join condition cannot contain multiple table correlation names in either the left or right "
           "operand in WHERE or JOIN clause");
    if (left.empty() || right.empty())
      Fail("Internal join error attempting to validate table correlation names involved in join");
    if (*left.begin() == *right.begin()) return;
    AddJoinComparison(node, parent);
    consumed = true;
    return;
  }
  if (IsComparison(*node) && !ReferencesColumn(node->Left) && ReferencesColumn(node->Right)) {
    std::swap(node->Left, node->Right);
    node->Operator = MirrorOperator(node->Operator);
  }
}

void TDataQuery::AddJoinComparison(TExpToken* comparison, TExpToken* parent) {
  TSourceTable* a = *TablesOf(comparison->Left).begin();
  TSourceTable* b = *TablesOf(comparison->Right).begin();
  const std::uint8_t kind = comparison->JoinSide >= 2 ? TTableJoin::jkLeftOuter : TTableJoin::jkInner;
  auto stepBetween = [](TSourceTable* from, TSourceTable* to) {
    for (auto& step : from->Joins)
      if (step->Target == to && step->Kind != TTableJoin::jkCross) return true;
    return false;
  };
  auto isTarget = [this](TSourceTable* table) {
    for (auto& source : SourceTables)
      for (auto& step : source->Joins)
        if (step->Target == table && step->Kind != TTableJoin::jkCross) return true;
    return false;
  };
  // Raising a table's level raises the tables below it.
  std::function<void(TSourceTable*, std::int16_t, int)> raise = [&](TSourceTable* table, std::int16_t level,
                                                                    int depth) {
    table->Ordinal = level;
    if (depth > static_cast<int>(SourceTables.size())) return;
    for (auto& step : table->Joins)
      if (step->Kind != TTableJoin::jkCross && step->Target->Ordinal <= level)
        raise(step->Target, static_cast<std::int16_t>(level + 1), depth + 1);
  };
  bool reversed = false;
  if (stepBetween(a, b)) {
    if (b->Ordinal < a->Ordinal) raise(b, static_cast<std::int16_t>(a->Ordinal + 1), 0);
  } else if (stepBetween(b, a)) {
    reversed = true;
    if (a->Ordinal < b->Ordinal) raise(a, static_cast<std::int16_t>(b->Ordinal + 1), 0);
  } else if (b->Ordinal < a->Ordinal) {
    if (kind == TTableJoin::jkInner && isTarget(a)) {
      raise(b, static_cast<std::int16_t>(a->Ordinal + 1), 0);
    } else {
      reversed = true;
    }
  } else if (isTarget(b) && kind == TTableJoin::jkInner && !isTarget(a)) {
    reversed = true;
    raise(a, static_cast<std::int16_t>(b->Ordinal + 1), 0);
  }
  if (reversed) {
    std::swap(comparison->Left, comparison->Right);
    comparison->Operator = MirrorOperator(comparison->Operator);
    std::swap(a, b);
  }
  comparison->Parent = nullptr;
  for (auto& step : a->Joins) {
    if (step->Target != b || (step->Kind != kind && step->Kind != TTableJoin::jkCross)) continue;
    step->Kind = kind;
    if (!step->JoinCondition) {
      step->JoinCondition.reset(comparison);
    } else {
      const std::uint8_t op = parent != nullptr ? parent->Operator : std::uint8_t{eoAnd};
      step->JoinCondition.reset(NewAnd(step->JoinCondition.release(), comparison, op == eoOr ? eoOr : eoAnd));
    }
    return;
  }
  auto step = std::make_unique<TTableJoin>();
  step->Source = a;
  step->Target = b;
  step->Kind = kind;
  step->JoinCondition.reset(comparison);
  a->Joins.push_back(std::move(step));
}

void TDataQuery::CheckSteps() {
  auto otherTargets = [this](const TTableJoin* self) {
    for (auto& source : SourceTables)
      for (auto& step : source->Joins)
        if (step.get() != self && step->Target == self->Target && step->Kind != TTableJoin::jkCross) return true;
    return false;
  };
  const TSourceTable* first = SourceTables.front().get();
  for (auto& table : SourceTables) {
    for (std::size_t i = table->Joins.size(); i-- > 0;) {
      TTableJoin* step = table->Joins[i].get();
      if (otherTargets(step)) {
        if (step->Kind == TTableJoin::jkCross) {
          table->Joins.erase(table->Joins.begin() + static_cast<std::ptrdiff_t>(i));
          continue;
        }
        Fail("Internal join error - table correlation name \"" + step->Target->CorrelationName +
             "\" is target of multiple join conditions in WHERE or JOIN clause");
      }
      if (step->Kind == TTableJoin::jkCross && step->Target == first)
        table->Joins.erase(table->Joins.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
}

// --- HAVING, ORDER BY, GROUP BY, DISTINCT -----------------------------------------------------

namespace {

// Replaces every aggregate of the HAVING tree by the result column that computes it.
void ReplaceAggregates(TExpToken*& node, const std::vector<std::unique_ptr<TResultField>>& fields) {
  if (node == nullptr) return;
  if (node->Kind == ekFunction && node->Operator >= efSum && node->Operator <= efAvg) {
    for (const auto& field : fields) {
      if (field->Aggregate == akNone || !field->Expression || field->Expression->Operator != node->Operator) continue;
      if (!SameExpression(field->Expression->Argument(0), node->Argument(0))) continue;
      TExpToken* column = NewToken();
      column->Kind = ekColumn;
      column->Text = field->DisplayName;
      column->ColumnName = field->DisplayName;
      column->FieldNo = field->ResultFieldNo;
      column->DataType = field->ResultType;
      column->SubType = field->ResultSubType;
      column->Scale = field->ResultScale;
      const std::int32_t fixed = FixedValueSize(column->DataType);
      column->SetValueSize(fixed > 0 ? fixed : field->ResultSize);
      column->SourceField = field.get();
      column->Parent = node->Parent;
      ReleaseTree(node);
      node = column;
      return;
    }
    Fail("Expression in HAVING clause not found in source columns");
  }
  ReplaceAggregates(node->Left, fields);
  ReplaceAggregates(node->Right, fields);
  for (TExpToken*& argument : node->Arguments) ReplaceAggregates(argument, fields);
}

}  // namespace

void TDataQuery::PrepareHaving() {
  // The aggregates of HAVING are compared by their arguments, typed as the select items were.
  Columns->SetScope(TQueryColumns::csSource);
  std::function<void(TExpToken*)> typeArguments = [&](TExpToken* node) {
    if (node == nullptr) return;
    if (node->Kind == ekFunction && node->Operator >= efSum && node->Operator <= efAvg) {
      CheckExpression(KORVEL_SQLPARSE, {}, {}, true, false, Columns.get(), node->Parent, node, "HAVING clause");
      return;
    }
    typeArguments(node->Left);
    typeArguments(node->Right);
    for (TExpToken* argument : node->Arguments) typeArguments(argument);
  };
  typeArguments(Having.get());
  TExpToken* root = Having.release();
  try {
    ReplaceAggregates(root, ResultFields);
  } catch (...) {
    Having.reset(root);
    throw;
  }
  Having.reset(root);
  Columns->SetScope(TQueryColumns::csResult);
  CheckExpression(KORVEL_SQLPARSE, {}, {}, true, true, Columns.get(), nullptr, Having.get(), "HAVING clause");
  Columns->SetScope(TQueryColumns::csSource);
  if (Having->DataType != ftBoolean) Fail("HAVING clause must be a boolean expression");
}

void TDataQuery::ResolveOrderBy() {
  if (OrderBy.size() > MaxColumns) Fail("Maximum number of columns (1024) in ORDER BY clause exceeded");
  for (TOrderByField& item : OrderBy) {
    if (item.ColumnNumber != 0) {
      if (item.ColumnNumber < 1 || item.ColumnNumber > static_cast<std::int32_t>(ResultFields.size()) ||
          ResultFields[item.ColumnNumber - 1]->ResultType == ftBlob)
        Fail("Invalid column number '" + std::to_string(item.ColumnNumber) + "' specified in ORDER BY clause");
      continue;
    }
    const TResultField* field = ResolveResultColumn(false, item.ColumnName, item.TableName);
    if (field == nullptr)
      Fail("Invalid column name '" + item.ColumnName + "' or table correlation name '" + item.TableName +
           "' specified in ORDER BY clause");
    item.ColumnNumber = field->ResultFieldNo;
  }
}

void TDataQuery::ResolveGroupBy() {
  if (GroupBy.size() > MaxColumns) Fail("Maximum number of columns (1024) in GROUP BY clause exceeded");
  for (TGroupByField& item : GroupBy) {
    const TResultField* field = nullptr;
    if (item.ColumnNumber != 0) {
      if (item.ColumnNumber < 1 || item.ColumnNumber > static_cast<std::int32_t>(ResultFields.size()))
        Fail("Invalid column number '" + std::to_string(item.ColumnNumber) + "' specified in GROUP BY clause");
      field = ResultFields[item.ColumnNumber - 1].get();
    } else {
      field = ResolveResultColumn(false, item.ColumnName, item.TableName);
      if (field == nullptr)
        Fail("Invalid column name '" + item.ColumnName + "' or table correlation name '" + item.TableName +
             "' specified in GROUP BY clause");
      item.ColumnNumber = field->ResultFieldNo;
    }
    if (field->ResultType == ftBlob)
      Fail("Invalid BLOB column '" + field->ColumnName + "' specified in GROUP BY clause");
  }
}

void TDataQuery::CheckDistinct() {
  if (ResultFields.size() > MaxColumns) Fail("Maximum number of columns (1024) in DISTINCT clause exceeded");
  for (const auto& field : ResultFields)
    if (field->ResultType == ftBlob)
      Fail("Invalid BLOB column '" + field->ColumnName + "' specified in DISTINCT clause");
}

void TDataQuery::ComputeOrderSatisfied() {
  OrderSatisfied = false;
  if (OrderBy.empty() || OrderNoCase) return;
  if (!GroupBy.empty()) {
    if (OrderBy.size() != GroupBy.size()) return;
    for (std::size_t i = 0; i < OrderBy.size(); ++i)
      if (OrderBy[i].Descending || OrderBy[i].ColumnNumber != GroupBy[i].ColumnNumber) return;
    OrderSatisfied = true;
  } else if (Distinct) {
    if (OrderBy.size() != ResultFields.size()) return;
    for (std::size_t i = 0; i < OrderBy.size(); ++i)
      if (OrderBy[i].Descending || OrderBy[i].ColumnNumber != static_cast<std::int32_t>(i + 1)) return;
    OrderSatisfied = true;
  }
}

// --- The result table -------------------------------------------------------------------------

void TDataQuery::CreateResultTable() {
  storage::TDataDirectory& home = *Statement.Directory;
  storage::TDataSession& session = home.Session();
  bool inMemory = IntoMemory;
  std::string name;
  storage::TDataDirectory* directory = &home;
  if (IntoGiven && !IntoTable.empty()) {
    std::string path = IntoTable;
    std::replace(path.begin(), path.end(), '/', '\\');
    const std::size_t cut = path.find_last_of("\\:");
    if (inMemory) {
      directory = &session.OpenDirectory("Memory", "");
      OpenedDirectories.push_back(directory);
      name = IntoTable;
    } else if (cut != std::string::npos) {
      directory = &session.OpenDirectory(path.substr(0, cut + 1), path.substr(0, cut + 1));
      OpenedDirectories.push_back(directory);
      name = path.substr(cut + 1);
    } else {
      name = IntoTable;
    }
  } else if (inMemory) {
    directory = &session.OpenDirectory("Memory", "");
    OpenedDirectories.push_back(directory);
    name = storage::TableBaseName(directory->UniqueTableName(true));
  } else {
    directory = &session.OpenDirectory(session.WorkDirectory(), session.WorkDirectory());
    OpenedDirectories.push_back(directory);
    name = storage::TableBaseName(directory->UniqueTableName(false));
  }
  ResultDirectory = directory;
  const bool temporary = !(IntoGiven && !IntoTable.empty());

  storage::TTableDefinition definition;
  auto& fields = definition.Data.Fields;
  std::uint16_t number = 0;
  for (const auto& fieldPtr : ResultFields) {
    const TResultField& field = *fieldPtr;
    storage::TFieldDescriptor descriptor;
    if (!field.IsExpression && field.Aggregate == akNone) {
      descriptor = field.SourceTable->Cursor->GetFieldDescriptors()[field.SourceFieldNo - 1];
    } else {
      descriptor.FieldType = field.ResultType == ftUnknown ? std::uint8_t{storage::fldString} : field.ResultType;
      descriptor.SubType = field.ResultSubType;
      if (descriptor.FieldType == storage::fldString)
        descriptor.DeclaredSize = static_cast<std::uint8_t>(std::clamp<std::int32_t>(field.ResultSize - 1, 1, 250));
      else if (descriptor.FieldType == storage::fldBytes || descriptor.FieldType == storage::fldVarBytes)
        descriptor.DeclaredSize = static_cast<std::uint8_t>(std::clamp<std::int32_t>(field.ResultSize, 1, 250));
      if (descriptor.FieldType == storage::fldBCD) descriptor.DeclaredDecimals = field.ResultScale;
    }
    descriptor.FieldNo = ++number;
    descriptor.FieldName = Cut(field.DisplayName);
    if (descriptor.SubType == storage::fldstAutoInc) descriptor.SubType = storage::fldstNone;
    // The rules of the source field are not the result's: an outer join brings NULLs.
    descriptor.Required = false;
    descriptor.MinValue.clear();
    descriptor.MaxValue.clear();
    descriptor.DefaultValue.clear();
    descriptor.Calculated = false;
    descriptor.RecordOffset = 0;
    descriptor.Reserved.fill(0);
    fields.push_back(descriptor);
  }
  for (const auto& fieldPtr : ResultFields) {
    if (fieldPtr->Aggregate != akAvg) continue;
    storage::TFieldDescriptor count;
    count.FieldNo = ++number;
    count.FieldName = "Sys__Avg__Count" + std::to_string(fieldPtr->ResultFieldNo);
    count.FieldType = storage::fldInteger;
    fieldPtr->AverageCountFieldNo = count.FieldNo;
    fields.push_back(count);
  }
  storage::TFieldValidationOptions options;
  storage::ValidateFieldDefinitions(fields, options);
  definition.NoPrimaryKey = true;
  definition.Data.LocaleLanguage = LanguageId;
  definition.Data.LocaleSort = SortId;
  if (EncryptResult) {
    definition.Data.Encrypted = true;
    definition.Data.Password = ResultPassword;
  }
  storage::TDataTable* created = nullptr;
  RaiseIfFailed(directory->CreateTable(name, inMemory, false, definition, created), name, directory->DisplayName());
  RaiseIfFailed(directory->CloseTable(created, false, false, false), name, directory->DisplayName());

  ResultTable = std::make_unique<index::TDataCursor>(*directory);
  index::TDataCursor& cursor = *ResultTable;
  cursor.SetTableName(name);
  cursor.SetExclusive(true);
  cursor.SetInMemory(inMemory);
  cursor.SetTemporary(temporary);
  cursor.SetQueryResult(true);
  const bool addPassword = EncryptResult && !session.HasPassword(ResultPassword);
  if (addPassword) session.AddPassword(ResultPassword);
  try {
    cursor.Open();
  } catch (...) {
    if (addPassword) session.RemovePassword(ResultPassword);
    throw;
  }
  if (addPassword) session.RemovePassword(ResultPassword);
  ResultCursor = &cursor;
}

}  // namespace korvel::sql
