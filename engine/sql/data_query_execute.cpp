// Running a prepared SELECT: condition placement, the join order, the join walk, row building,
// aggregates and grouping, DISTINCT, ORDER BY, UNION and IN (sub-select).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <set>

#include "engine/errors/engine_error.h"
#include "engine/expressions/expression_checker.h"
#include "engine/expressions/expression_tree.h"
#include "engine/sql/data_query.h"
#include "engine/sql/query_columns.h"
#include "engine/sql/query_statement.h"
#include "engine/sql/table_condition.h"
#include "engine/tables/data_cursor.h"
#include "engine/tables/data_directory.h"
#include "engine/tables/data_session.h"
#include "engine/tables/data_table.h"
#include "engine/values/byte_order.h"
#include "engine/values/field_values.h"

namespace korvel::sql {

namespace {

using storage::TFieldDescriptor;

// The message goes in as the last argument and the other details stay empty. Being noreturn, it
// lets a lambda such as `position` in OptimizeJoinOrder end with it instead of a return value.
[[noreturn]] void Fail(const std::string& message) {
  RaiseEngineError(KORVEL_SQLPARSE, {}, {}, {}, {}, {}, {}, message);
}

//! A comparison between columns of two different tables somewhere in the tree.
bool HoldsCrossComparison(const TExpToken* node) {
  if (node == nullptr) return false;
  // The tables are counted per comparison, not per tree: "a.x = 1 AND b.y = 2" reads two tables
  // but holds no cross comparison, while "a.x = b.y" does.
  if (IsComparison(*node) && TablesOf(node).size() > 1) return true;
  if (HoldsCrossComparison(node->Left) || HoldsCrossComparison(node->Right)) return true;
  return std::any_of(node->Arguments.begin(), node->Arguments.end(), HoldsCrossComparison);
}

// Swaps the sides of each comparison reached through AND, OR and NOT and mirrors its operator, so
// the truth of the tree stays the same: a.x < b.y becomes b.y > a.x. Operands of a comparison are
// not entered, and other nodes are left as they are.
void TurnAround(TExpToken* node) {
  if (node == nullptr) return;
  if (IsComparison(*node)) {
    std::swap(node->Left, node->Right);
    node->Operator = MirrorOperator(node->Operator);
    return;
  }
  if (node->Kind == ekBinary && (node->Operator == eoAnd || node->Operator == eoOr)) {
    TurnAround(node->Left);
    TurnAround(node->Right);
  } else if (node->Kind == ekUnary && node->Operator == eoNot) {
    TurnAround(node->Left);
  }
}

// A value of `in` written into `out` is then exactly its stored bytes (a boolean only as 0 or 1).
bool CopiesStoredBytes(const TFieldDescriptor& in, const TFieldDescriptor& out) {
  // An auto-increment field has no indicator byte in front of its value, so its layout differs
  // from that of a plain field of the same type.
  if (in.IsAutoInc() || out.IsAutoInc() || in.Calculated || out.Calculated) return false;
  if (in.FieldType != out.FieldType || in.SubType != out.SubType || in.StoredSize != out.StoredSize ||
      in.Decimals != out.Decimals)
    return false;
  // Texts go through GetField and PutField in BuildRow, and a blob has a branch of its own there.
  return in.FieldType != storage::fldString && in.FieldType != storage::fldBlob;
}

// The types LoadWhole and StoreWhole can handle. Both treat whatever is not named in their switch
// as eight bytes wide, so a type added here needs a case there unless it is that wide.
bool IsIntegerField(std::uint8_t type) {
  return type == storage::fldSmallInt || type == storage::fldInteger || type == storage::fldWord ||
         type == storage::fldLongWord || type == storage::fldLargeInt;
}

// A whole-number result column whose bytes lie inside a record of `size` bytes.
bool HoldsWhole(const TFieldDescriptor& out, std::size_t size) {
  // The 1 stands for the indicator byte before the value: at offset 10 with a stored size of 4 the
  // value lies in bytes 11 to 14, so the record must have at least 15 bytes.
  return IsIntegerField(out.FieldType) && !out.IsAutoInc() && out.RecordOffset + 1u + out.StoredSize <= size;
}

// The type decides how the value is widened: the bytes FF FF give -1 as fldSmallInt and 65535 as
// fldWord.
std::int64_t LoadWhole(const std::uint8_t* at, std::uint8_t type) {
  switch (type) {
    case storage::fldSmallInt: return storage::LoadLE<std::int16_t>(at);
    case storage::fldWord: return storage::LoadLE<std::uint16_t>(at);
    case storage::fldInteger: return storage::LoadLE<std::int32_t>(at);
    case storage::fldLongWord: return storage::LoadLE<std::uint32_t>(at);
    default: return storage::LoadLE<std::int64_t>(at);
  }
}

// The value of a whole-number source column that is not NULL, read where GetInteger reads it
// (an auto-increment field has no indicator byte).
std::int64_t SourceWhole(std::span<const std::uint8_t> source, const TFieldDescriptor& in) {
  const std::size_t offset = in.IsAutoInc() ? in.RecordOffset : in.RecordOffset + 1u;
  const std::size_t size = in.IsAutoInc() ? 4u : in.StoredSize;
  // A field reaching past the buffer is left to the accessor, and a value it cannot give counts as
  // 0.
  if (offset + size <= source.size()) return LoadWhole(source.data() + offset, in.FieldType);
  return storage::GetInteger(source, in).value_or(0);
}

// Keeps only the low bits that fit the field: 70000 stored as fldSmallInt becomes 4464. The
// indicator byte is not touched, so the caller must set it to 1 itself.
void StoreWhole(std::uint8_t* at, std::uint8_t type, std::int64_t value) {
  switch (type) {
    case storage::fldSmallInt: storage::StoreLE(at, static_cast<std::int16_t>(value)); break;
    case storage::fldWord: storage::StoreLE(at, static_cast<std::uint16_t>(value)); break;
    case storage::fldInteger: storage::StoreLE(at, static_cast<std::int32_t>(value)); break;
    case storage::fldLongWord: storage::StoreLE(at, static_cast<std::uint32_t>(value)); break;
    default: storage::StoreLE(at, value); break;
  }
}

// Counts whole milliseconds, cut off rather than rounded: 1534.9 ms gives 1.534, and anything
// under one millisecond gives 0.
double Seconds(std::chrono::steady_clock::time_point start) {
  const auto end = std::chrono::steady_clock::now();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
  return ms > 0 ? static_cast<double>(ms) / 1000.0 : 0.0;
}

// Rows with blob columns are inserted (their blobs go with the insert), in batches, each a
// transaction of that table alone: the table is the query's own, and writing its buffers out
// after every row would cost a write per row. A batch that fails to be written is lost with
// the failure it reports. Other rows go through a record sorter.
class TResultWrites {
public:
  // With 2500 rows the commits come after row 1024 and row 2048, and Finish writes the last 452.
  static constexpr std::uint32_t Batch = 1024;
  explicit TResultWrites(index::TDataCursor& cursor) : Cursor(cursor), Table(*cursor.GetTable()) {
    // When the table is already in a transaction, that transaction's holder commits the rows, and
    // the other methods of this class do nothing.
    Own = !Table.InTransaction;
    if (Own) Table.StartTableTransaction();
  }
  // Reached with Own still set only when Finish was not called, that is while an exception
  // unwinds. Letting a second exception out of a destructor would end the program.
  ~TResultWrites() {
    if (!Own) return;
    try {
      Commit();
    } catch (...) {
      // Only on the way out of a failure, which is the one to report.
    }
  }
  TResultWrites(const TResultWrites&) = delete;
  TResultWrites& operator=(const TResultWrites&) = delete;
  // To be called once after each inserted row. The next batch's transaction is opened at once, so
  // the following insert finds one running.
  void Inserted() {
    if (!Own || ++Count % Batch != 0) return;
    Commit();
    Table.StartTableTransaction();
  }
  //! Writes what is pending; a failure here is the query's.
  void Finish() {
    if (!Own) return;
    // Cleared before the commit, so that the destructor does not commit a second time when this
    // one throws.
    Own = false;
    Commit();
  }

private:
  // EndCommit follows only a table commit that succeeded; a failed one is rolled back and reported
  // to the caller. The cursor's counters are refreshed last, after the table has taken the batch.
  void Commit() {
    Table.PrepareCommit();
    try {
      Table.CommitTable(true, false);
    } catch (...) {
      Table.RollbackTable();
      throw;
    }
    Table.EndCommit(true);
    Cursor.RefreshCounters();
  }

  index::TDataCursor& Cursor;
  storage::TDataTable& Table;
  // True while this object has a transaction open that it must end itself.
  bool Own = false;
  std::uint32_t Count = 0;
};

}  // namespace

// Binds a tree to the query's columns with its sort and language, so every condition and
// expression of the query compares alike. The caller owns the tree returned.
TExpToken* TDataQuery::CompileForRows(const TExpToken* tree) const {
  return CompileExpression(tree, Columns.get(), true, false, SortId, LanguageId);
}

// --- Start of an execution --------------------------------------------------------------------

void TDataQuery::StartExecution() {
  // Clears what the last execution left, then checks the conditions, compiles them and copies the
  // one to be placed. Execute calls this before anything else, as placement and the join walk
  // build on the state made here.
  for (auto& table : SourceTables) {
    table->Conditions.clear();
    // The filters of the last execution go with its conditions.
    if (table->Cursor) table->Cursor->DropFilter();
    table->AtEnd = false;
    table->ActiveJoin = nullptr;
    // With a live result the source cursor is itself the result, so its index has to stay
    // selected.
    if (table->Cursor && !LiveResult) table->Cursor->SwitchToIndexNumber(index::NaturalOrder);
    for (auto& step : table->Joins) {
      // The cursor's filters were dropped above, so a kept JoinFilter handle would name a filter
      // that is gone. With the handle at 0 and no TargetCondition, PositionStep prepares the step
      // and adds its filter afresh.
      step->Compiled.reset();
      step->TargetCondition.reset();
      step->Filtered = false;
      step->JoinFilter = 0;
    }
  }
  for (auto& table : FunctionTables) table->Cursor->Refresh();
  RowCondition.reset();
  CompiledRow.reset();
  CompiledResidual.reset();
  CompiledHaving.reset();
  ResultValues.clear();
  ResultValuesTaken = false;
  AbortRequested = false;
  FirstGroup = true;

  const std::string database = Statement.Directory ? Statement.Directory->DisplayName() : std::string();
  Columns->SetScope(TQueryColumns::csSource);
  // An absent condition passes. The type can be tested only after CheckExpression has gone through
  // the tree, and anything but a boolean is refused.
  auto check = [&](TExpTree& tree) {
    if (!tree) return;
    CheckExpression(KORVEL_SQLPARSE, database, {}, true, true, Columns.get(), nullptr, tree.get(),
                    "WHERE or JOIN clause");
    if (tree->DataType != ftBoolean) Fail("WHERE or JOIN clause must be a boolean expression");
  };
  // All checks come before the compiling and copying below, so those work only on conditions that
  // passed.
  check(Condition);
  check(ResidualCondition);
  if (MultipleTables)
    for (auto& table : SourceTables)
      for (auto& step : table->Joins) check(step->JoinCondition);

  for (auto& field : ResultFields) {
    field->Compiled.reset();
    if (field->IsExpression) {
      // For an aggregate only its argument is compiled: for SUM(a * b) BuildRow stores a * b of
      // each row, and AccumulateRow does the summing.
      const TExpToken* evaluated = field->Aggregate != akNone ? field->Expression->Argument(0) : field->Expression.get();
      field->Compiled.reset(CompileForRows(evaluated));
    }
  }
  if (ResidualCondition) CompiledResidual.reset(CompileForRows(ResidualCondition.get()));
  for (auto& table : SourceTables)
    for (auto& step : table->Joins)
      if (step->JoinCondition) step->Compiled.reset(CompileForRows(step->JoinCondition.get()));
  if (Having) CompiledHaving.reset(CompileForRows(Having.get()));
  // Placement takes the tree apart, so it works on a copy. Condition stays whole for the next
  // execution.
  PlacementCopy.reset(CopyTree(Condition.get()));
}

// --- Condition placement ----------------------------------------------------------------------

void TDataQuery::PlaceConditions(bool secondPass) {
  // Empty when the query has no condition or when an earlier pass placed all of it.
  if (!PlacementCopy) return;
  // Placement hands nodes of this tree to other owners, so it goes as a raw pointer and returns to
  // PlacementCopy only when something of it is left for a later pass.
  TExpToken* root = PlacementCopy.release();
  bool consumed = false;
  try {
    PlacePart(root, nullptr, secondPass, consumed);
  } catch (...) {
    if (!consumed) PlacementCopy.reset(root);
    throw;
  }
  if (!consumed) {
    // PlacePart takes the root by reference, so another node may come back than went in; as the
    // root it must not point to a parent.
    root->Parent = nullptr;
    PlacementCopy.reset(root);
  }
}

// Cuts the condition into the largest parts that read at most one table and gives each to PlaceOn.
// In "a.x = 1 AND (b.y = 2 OR b.z = 3)" the AND spans two tables, so its sides are visited
// separately: the first goes to a, the whole OR to b. When `consumed` comes back true the node no
// longer belongs to the caller, who must drop its pointer.
void TDataQuery::PlacePart(TExpToken*& node, TExpToken* parent, bool secondPass, bool& consumed) {
  consumed = false;
  auto singleTable = [](const TExpToken* part) {
    return TablesOf(part).size() <= 1 && !HoldsCrossComparison(part);
  };
  // A part that reads no table, such as 1 = 0, goes to the first source table. The first table is
  // looked up at the time of the call, so it follows the join order in force.
  auto tableOf = [this](const TExpToken* part) -> TSourceTable& {
    const auto tables = TablesOf(part);
    return tables.empty() ? *SourceTables.front() : **tables.begin();
  };
  // The tree is owned by PlaceOn during the call. An unconsumed part is released there without
  // being freed, which keeps the raw pointer valid here.
  auto placeWhole = [&](TSourceTable& table) {
    TExpToken* whole = node;
    PlaceOn(table, TExpTree(whole), secondPass, consumed);
    if (!consumed) {
      // PlaceOn hands an unconsumed part back untouched.
      node = whole;
    }
  };
  const bool isAnd = node->Kind == ekBinary && node->Operator == eoAnd;
  const bool isOr = node->Kind == ekBinary && node->Operator == eoOr;
  const bool isNot = node->Kind == ekUnary && node->Operator == eoNot;
  if (isNot && singleTable(node)) return placeWhole(tableOf(node));
  if (isAnd || isOr) {
    // Two sides stay together when both read the same table or when one reads none: "a.x = 1 OR 1
    // = 0" is placed on a as one part.
    const auto left = TablesOf(node->Left), right = TablesOf(node->Right);
    if (singleTable(node->Left) && singleTable(node->Right) &&
        (left.empty() || right.empty() || *left.begin() == *right.begin()))
      return placeWhole(tableOf(node));
  }
  if (isAnd || isOr || isNot) {
    bool leftGone = false, rightGone = false;
    PlacePart(node->Left, node, secondPass, leftGone);
    if (leftGone) node->Left = nullptr;
    if (!isNot) {
      PlacePart(node->Right, node, secondPass, rightGone);
      if (rightGone) node->Right = nullptr;
    } else {
      // NOT has only a left operand, so its right side is reported as gone and the operand alone
      // decides what becomes of the node.
      rightGone = true;
    }
    consumed = CollapseAnd(node, parent, leftGone, rightGone);
    return;
  }
  if (IsComparison(*node)) {
    // Comparisons between tables were taken out as join steps or residual parts at preparation, so
    // one met here is an internal error.
    if (TablesOf(node).size() > 1) Fail("Internal table filter error");
    return placeWhole(tableOf(node));
  }
  if (node->Kind == ekPredicate) {
    // The first argument alone decides which table the predicate is placed on.
    if (TablesOf(node->Argument(0)).size() > 1) Fail("Internal table filter error");
    return placeWhole(tableOf(node->Argument(0)));
  }
  placeWhole(*SourceTables.front());
}

// A part ends in one of three ways: as a condition of its table, tested by Accepted when a record
// is read; as part of RowCondition, tested by RowQualifies on the combined row; or unconsumed,
// waiting for the second pass.
void TDataQuery::PlaceOn(TSourceTable& table, TExpTree part, bool secondPass, bool& consumed) {
  consumed = false;
  // The lookup by name must lead back to this very table; a name that finds none or another table
  // is refused.
  if (FindSourceTable(table.CorrelationName) != &table)
    Fail("Table correlation name '" + table.CorrelationName + "' referenced in WHERE clause is not defined in the FROM clause");
  auto isTargetOf = [this, &table](std::uint8_t kind) {
    for (auto& source : SourceTables)
      for (auto& step : source->Joins)
        if (step->Target == &table && step->Kind == kind) return true;
    return false;
  };
  auto asCondition = [&] {
    // The table's condition holds a compiled tree of its own. The part itself is not released and
    // is freed when PlaceOn returns.
    TExpTree compiled(CompileForRows(part.get()));
    table.Conditions.push_back(std::make_unique<TTableCondition>(std::move(compiled), *Columns, SortId, LanguageId));
    consumed = true;
  };
  auto asRowCondition = [&] {
    AppendTo(RowCondition, std::move(part));
    consumed = true;
  };
  // These parts go on the table in whichever pass meets them. A live result and a fast count make
  // no combined rows through the join walk, so a RowCondition would not be tested for them;
  // ConditionedCount looks only at the table's conditions.
  if (LiveResult || FastCount || part->JoinAnalysed) {
    asCondition();
  } else {
    const bool answerable = IndexAnswers(table, part.get());
    // The first pass runs before the join order is chosen and places only what an index can
    // answer, so that the row counts compared there already reflect these conditions. The rest
    // stays unconsumed.
    if (!secondPass) {
      if (answerable) {
        // On the target of a left join the test must wait for the combined row. Take b.y = 2 when
        // the only match has y = 3: tested on b, the match would vanish and the row would come out
        // with NULLs for b; tested on the combined row, the row is dropped.
        if (isTargetOf(TTableJoin::jkLeftOuter)) asRowCondition();
        else asCondition();
      }
    } else if (SourceTables.size() == 1 || isTargetOf(TTableJoin::jkInner) || isTargetOf(TTableJoin::jkLeftOuter)) {
      // What remains for the table itself is the driving table of a join or the target of a cross
      // step; there a failing record is dropped before the tables joined below it are walked.
      asRowCondition();
    } else {
      asCondition();
    }
  }
  // Gives up ownership without freeing, since the node still hangs in the placement tree.
  if (!consumed) (void)part.release();
}

bool TDataQuery::IndexAnswers(TSourceTable& table, const TExpToken* part) const {
  if (part == nullptr || !table.Cursor || !FilterCanJudge(part)) return false;
  TExpTree compiled(CompileForRows(part));
  // A rating above 0 is enough, so a part that indexes answer only in part counts as answerable
  // too.
  return table.Cursor->RateFilterExpression(*compiled, true, true) > 0;
}

// Moves the conditions a filter can judge out of the table's list into its cursor, which then
// skips failing records; Accepted tests those that stay. It has to follow the join optimization,
// because ConditionedCount reads the same lists.
void TDataQuery::FilterConditions() {
  for (auto& table : SourceTables) {
    // A joined table's too: its step's filter then combines with these, built once.
    if (!table->Cursor || table->Conditions.empty()) continue;
    bool added = false;
    for (auto it = table->Conditions.begin(); it != table->Conditions.end();) {
      if (!(*it)->Filterable()) {
        ++it;
        continue;
      }
      // The cursor takes over the condition's tree, so the emptied condition is erased from the
      // list afterwards.
      table->Cursor->AddFilter((*it)->Release().release(), true);
      added = true;
      it = table->Conditions.erase(it);
    }
    // One build of the view for all of them.
    if (added) table->Cursor->ActivateFilter();
  }
}

// With one condition that no filter can judge, the records are read and tested one by one. Either
// way the cursor may be moved and ActiveJoin cleared, so a join walk must begin with FirstRow
// after a count.
std::uint32_t TDataQuery::ConditionedCount(TSourceTable& table) {
  if (table.Conditions.empty()) return table.Cursor->GetRecordCount();
  index::TDataCursor& cursor = *table.Cursor;
  const bool filterable = std::all_of(table.Conditions.begin(), table.Conditions.end(),
                                      [](const auto& condition) { return condition->Filterable(); });
  if (filterable) {
    // Counted through filters made for the count alone, so that indexes answer what they can.
    std::vector<index::TFilterHandle> handles;
    struct TDrop {
      index::TDataCursor& Cursor;
      std::vector<index::TFilterHandle>& Handles;
      ~TDrop() {
        for (index::TFilterHandle handle : Handles) {
          try {
            Cursor.DropFilter(handle);
          } catch (...) {
            // The count's own failure is the one to report.
          }
        }
      }
    } drop{cursor, handles};
    // Copies are filtered here, as the conditions themselves are still needed by FilterConditions
    // or for a later count.
    for (const auto& condition : table.Conditions)
      handles.push_back(cursor.AddFilter(CopyTree(condition->Tree()), true));
    for (index::TFilterHandle handle : handles) cursor.ActivateFilter(handle);
    // The count is taken before `drop` removes the filters on the way out.
    return cursor.GetRecordCount();
  }
  std::uint32_t count = 0;
  // Without this, Accepted would also apply a join step's condition, which needs a current row of
  // the other table.
  table.ActiveJoin = nullptr;
  cursor.First();
  while (ReadNext(table)) ++count;
  return count;
}

// --- Join order -------------------------------------------------------------------------------

void TDataQuery::OptimizeJoinOrder() {
  // Takes the inner-joined table with the fewest conditioned rows as the new start and turns the
  // steps on the way to it. With A joined to B and B to C, counting 1000, 500 and 10 rows, C is
  // chosen and the walk runs from C to B to A.
  if (NoJoinOptimize || SourceTables.size() < 2) return;
  // The step that leads to a table, or nullptr when no step of that kind does. Following Source
  // from step to step climbs towards the driving table.
  auto stepTo = [this](const TSourceTable* target, std::uint8_t kind) -> TTableJoin* {
    for (auto& source : SourceTables)
      for (auto& step : source->Joins)
        if (step->Target == target && step->Kind == kind) return step.get();
    return nullptr;
  };
  TSourceTable* driving = SourceTables.front().get();
  // The driving table sets the mark, and only a strictly smaller count beats it, so a tie keeps
  // the order as written.
  std::uint32_t best = ConditionedCount(*driving);
  TSourceTable* chosen = nullptr;
  for (auto& table : SourceTables) {
    TTableJoin* inner = stepTo(table.get(), TTableJoin::jkInner);
    // An inner step can be walked from either side. A left outer step cannot: from the other side,
    // rows without a match would be lost. So a table whose source is reached by a left outer step
    // is passed over.
    if (inner == nullptr || stepTo(inner->Source, TTableJoin::jkLeftOuter) != nullptr) continue;
    // Outside SELECT a table that inner steps connect to the driving table is not considered,
    // which keeps the driving table in front.
    if (StatementKind != skSelect) {
      bool below = false;
      for (TTableJoin* up = inner; up != nullptr; up = stepTo(up->Source, TTableJoin::jkInner))
        if (up->Source == driving) below = true;
      if (below) continue;
    }
    const std::uint32_t count = ConditionedCount(*table);
    if (count < best) {
      best = count;
      chosen = table.get();
    }
  }
  if (chosen == nullptr) return;
  std::vector<TTableJoin*> chain;
  for (TTableJoin* step = stepTo(chosen, TTableJoin::jkInner); step != nullptr;
       step = stepTo(step->Source, TTableJoin::jkInner)) {
    chain.push_back(step);
    // More steps than tables can only mean that the steps lead in a circle.
    if (chain.size() > SourceTables.size()) Fail("Internal join optimization error");
  }
  // Turning begins at the step nearest the old start, so that each turn makes the next table on
  // the way the new root.
  std::reverse(chain.begin(), chain.end());
  auto position = [this](const TSourceTable* table) {
    for (std::size_t i = 0; i < SourceTables.size(); ++i)
      if (SourceTables[i].get() == table) return i;
    Fail("Internal join optimization error");
  };
  for (TTableJoin* step : chain) {
    TSourceTable* source = step->Source;
    TSourceTable* target = step->Target;
    const bool manySteps = source->Joins.size() > 1;
    auto owned = std::find_if(source->Joins.begin(), source->Joins.end(),
                              [step](const auto& entry) { return entry.get() == step; });
    if (owned == source->Joins.end()) Fail("Internal join optimization error");
    std::unique_ptr<TTableJoin> moved = std::move(*owned);
    source->Joins.erase(owned);
    // A step is kept in the Joins of its Source, so swapping the two ends goes together with
    // moving it to the other table's list.
    std::swap(moved->Source, moved->Target);
    TExpToken* condition = moved->JoinCondition.get();
    TurnAround(condition);
    // StartExecution compiled the step's condition before this point, so the compiled tree has to
    // be turned along with the original.
    if (moved->Compiled) TurnAround(moved->Compiled.get());
    target->Joins.push_back(std::move(moved));
    const std::size_t from = position(target), to = position(source);
    // In the example of A, B and C the first turn swaps A and B, giving B, A, C. B then has two
    // steps, so C is taken out and put in front: C, B, A. A swap would give C, A, B, with A ahead
    // of the table it is reached from.
    if (manySteps) {
      std::unique_ptr<TSourceTable> entry = std::move(SourceTables[from]);
      SourceTables.erase(SourceTables.begin() + static_cast<std::ptrdiff_t>(from));
      SourceTables.insert(SourceTables.begin() + static_cast<std::ptrdiff_t>(to), std::move(entry));
    } else {
      std::swap(SourceTables[from], SourceTables[to]);
    }
  }
  // Ordinals count from 1 in the new order.
  std::int16_t ordinal = 0;
  for (auto& table : SourceTables) table->Ordinal = ++ordinal;
  DrivingTable = SourceTables.front().get();
}

// --- The join walk ----------------------------------------------------------------------------

namespace {

// Also marks the tables joined below, so BuildRow gives NULL for all their columns. The depth
// limit ends the recursion even if steps should lead in a circle.
void MarkAtEnd(TSourceTable& table, int depth = 0) {
  table.AtEnd = true;
  if (depth > 300) return;
  for (auto& step : table.Joins) MarkAtEnd(*step->Target, depth + 1);
}

}  // namespace

// ActiveJoin is set only for a step whose condition no filter holds. The step's condition reads
// the other tables' buffers too, so the source row must already be in place.
bool TDataQuery::Accepted(TSourceTable& table) {
  for (const auto& condition : table.Conditions)
    if (!condition->Accepts()) return false;
  if (table.ActiveJoin != nullptr && table.ActiveJoin->Compiled)
    return EvaluateCondition(table.ActiveJoin->Compiled.get(), nullptr, Columns.get(), SortId, LanguageId);
  return true;
}

// Leaves the next record that passes Accepted in the table's buffer. Any result of the cursor
// other than 0 ends the reading, and AtEnd is cleared as soon as the buffer holds a record.
bool TDataQuery::ReadNext(TSourceTable& table) {
  index::TDataCursor& cursor = *table.Cursor;
  for (;;) {
    if (cursor.GetNextRecord(table.RecordBuffer.data()) != 0) {
      table.AtEnd = true;
      return false;
    }
    table.AtEnd = false;
    if (Accepted(table)) return true;
  }
}

// Stops at the first step that finds nothing. Left outer steps report success even without a
// match, so only inner and cross steps can reject the row.
bool TDataQuery::PositionSteps(TSourceTable& table) {
  for (auto& step : table.Joins)
    if (!PositionStep(*step)) return false;
  return true;
}

// Puts the table on its first row for which the steps below it succeed, moving on past rows
// without partners. On failure the whole subtree is marked at its end, which a left outer step
// turns into NULL columns.
bool TDataQuery::First(TSourceTable& table, std::uint8_t kind) {
  table.Cursor->First();
  if (!ReadNext(table)) {
    MarkAtEnd(table);
    (void)kind;
    return false;
  }
  if (table.Joins.empty()) return true;
  do {
    if (PositionSteps(table)) return true;
  } while (ReadNext(table));
  MarkAtEnd(table);
  return false;
}

namespace {

bool IsAndOrNot(const TExpToken& node) {
  return (node.Kind == ekBinary && (node.Operator == eoAnd || node.Operator == eoOr)) ||
         (node.Kind == ekUnary && node.Operator == eoNot);
}

}  // namespace

void TDataQuery::PrepareStepFilter(TTableJoin& step) {
  step.TargetCondition.reset(CopyTree(step.Compiled.get()));
  TurnAround(step.TargetCondition.get());
  // Each comparison now reads the target on its left; the filter judges what is left of the
  // row values, so the left sides must be the target's own and nothing a filter cannot read.
  std::function<bool(const TExpToken*)> judgeable = [&](const TExpToken* node) {
    if (node == nullptr) return false;
    if (IsAndOrNot(*node)) return judgeable(node->Left) && (node->Kind == ekUnary || judgeable(node->Right));
    if (!IsComparison(*node) || !FilterCanJudge(node->Left)) return false;
    // A left side that reads no table or more than the target cannot be judged by the target's
    // cursor alone; the step then falls back to testing each row in Accepted.
    const auto tables = TablesOf(node->Left);
    return tables.size() == 1 && *tables.begin() == step.Target;
  };
  step.Filtered = step.Target->Cursor && judgeable(step.TargetCondition.get());
}

// Builds the filter for the current source row: with a.id = 7 in the buffers, b.id = a.id becomes
// b.id = 7. The caller owns the tree returned.
TExpToken* TDataQuery::BindStepCondition(const TExpToken& node, bool underAnd, bool& impossible) {
  TExpTree copy(NewToken());
  copy->Assign(node);
  // The links are cleared so that the copy does not own children of the template, which is used
  // again for the next source row.
  copy->Left = copy->Right = nullptr;
  copy->Arguments.clear();
  if (IsAndOrNot(node)) {
    const bool and_ = node.Kind == ekBinary && node.Operator == eoAnd;
    // `underAnd` stays true only while every node above is an AND. In "b.x = NULL OR b.y = 3" the
    // second comparison can still match, so a NULL under OR or NOT does not settle the whole
    // condition.
    copy->Left = BindStepCondition(*node.Left, underAnd && and_, impossible);
    copy->Left->Parent = copy.get();
    if (node.Right != nullptr) {
      copy->Right = BindStepCondition(*node.Right, underAnd && and_, impossible);
      copy->Right->Parent = copy.get();
    }
    return copy.release();
  }
  copy->Left = CopyTree(node.Left, copy.get());
  // Evaluated against the tables' current buffers, so the source row must be read before the step
  // is bound.
  TExpTree value(EvaluateExpression(node.Right, nullptr, Columns.get(), SortId, LanguageId));
  const TExpToken& column = *node.Left;
  if (value->IsNull) {
    // A comparison with NULL holds for no row; said here, so that no filter is asked.
    if (underAnd) impossible = true;
  } else if (value->DataType != column.DataType && column.Kind == ekColumn && value->DataType != ftString &&
             column.DataType != ftString) {
    // Taken over in the column's own type when that keeps the value, so that the column's index
    // can answer the comparison; otherwise it is judged record by record.
    TExpTree converted(CopyTree(value.get()));
    const std::int32_t size = FixedValueSize(column.DataType);
    // The converted value is kept only when it still equals the original: 5.0 against an integer
    // column becomes 5, while 5.5 would change and stays as it was.
    if (size > 0 && ConvertNode(*converted, column.DataType, column.SubType, size, column.Scale) &&
        CompareValues(*converted, *value, SortId, LanguageId) == 0)
      value = std::move(converted);
  }
  value->Parent = copy.get();
  copy->Right = value.release();
  return copy.release();
}

// Puts the step's target on its first row matching the current source row, by a plain walk for a
// cross step, by testing each row, or through a filter. The result says whether the combined row
// can stand.
bool TDataQuery::PositionStep(TTableJoin& step) {
  TSourceTable& target = *step.Target;
  if (step.Kind == TTableJoin::jkCross) {
    target.ActiveJoin = nullptr;
    return First(target, step.Kind);
  }
  if (!step.TargetCondition) PrepareStepFilter(step);
  if (!step.Filtered) {
    // Every row of the target is tested against the combined row.
    target.ActiveJoin = &step;
    // A left outer step succeeds without a match too: First has then marked the target at its end,
    // and its columns come out NULL.
    return First(target, step.Kind) || step.Kind == TTableJoin::jkLeftOuter;
  }
  // The cursor's filter applies the step's condition, so Accepted need not test it again.
  target.ActiveJoin = nullptr;
  bool impossible = false;
  TExpTree bound(BindStepCondition(*step.TargetCondition, true, impossible));
  // A NULL on the source side leaves nothing to find, so the target is not read at all: an inner
  // step fails and a left outer one gives NULL columns.
  if (impossible) {
    MarkAtEnd(target);
    return step.Kind == TTableJoin::jkLeftOuter;
  }
  index::TDataCursor& cursor = *target.Cursor;
  // The filter is added for the first source row; for later rows only its expression is replaced,
  // and the handle stays valid until StartExecution clears it.
  if (step.JoinFilter == 0) {
    index::TFilterOptions options;
    options.EvaluateLast = true;
    step.JoinFilter = cursor.AddFilter(bound.release(), true, options);
    cursor.ActivateFilter(step.JoinFilter);
  } else {
    cursor.SetFilterExpression(step.JoinFilter, bound.release());
  }
  return First(target, step.Kind) || step.Kind == TTableJoin::jkLeftOuter;
}

// Works like a counter whose last step turns fastest: for a row with the partners b1, b2 and c1,
// c2 the order is b1 c1, b1 c2, b2 c1, b2 c2. The table's own next record is read only when no
// step has a further partner.
bool TDataQuery::Next(TSourceTable& table) {
  // A left outer target without a match is at its end already, and must not be read further for
  // the same source row.
  if (table.AtEnd) return false;
  if (table.Joins.empty()) return ReadNext(table);
  const std::size_t count = table.Joins.size();
  for (std::size_t i = count; i-- > 0;) {
    if (!Next(*table.Joins[i]->Target)) continue;
    bool restarted = true;
    // The steps after the one that moved start again at their first partner, which pairs b2 with
    // c1 in the order above.
    for (std::size_t j = i + 1; j < count && restarted; ++j) restarted = PositionStep(*table.Joins[j]);
    if (restarted) return true;
    break;
  }
  while (ReadNext(table))
    if (PositionSteps(table)) return true;
  MarkAtEnd(table);
  return false;
}

bool TDataQuery::FirstRow() {
  // No step leads to the driving table, so a step left over from before the join order changed
  // must not be tested on it.
  DrivingTable->ActiveJoin = nullptr;
  return First(*DrivingTable, TTableJoin::jkCross);
}

// Only valid after FirstRow gave true, as it moves on from the rows now in the buffers.
bool TDataQuery::NextRow() { return Next(*DrivingTable); }

// --- Progress ---------------------------------------------------------------------------------

bool TDataQuery::Progress() {
  if (Statement.ProgressCallback == nullptr) return true;
  const std::uint32_t record = DrivingTable->Cursor->GetPhysicalRecordNumber();
  // Several combined rows can come from one driving record, which is counted once.
  if (record != ProgressRecord) {
    ProgressRecord = record;
    const int percent = ProgressTotal == 0 ? 100 : static_cast<int>(std::min<double>(
                                                       100.0, static_cast<double>(ProgressDone) / ProgressTotal * 100.0));
    const int step = Statement.Directory ? Statement.Directory->Session().ProgressStepPercent() : 100;
    // The callback is asked only after a full step of progress: with 50 of 200 done, a last report
    // of 10 and a step of 10, the 25 percent are reported since 25 is at least 20.
    if (percent >= ProgressLast + step) {
      bool abort = false;
      Statement.ProgressCallback(Statement.ProgressOwner, percent, abort);
      ProgressLast = percent;
      // Once set, the request holds for the rest of the execution, whatever later calls answer.
      if (abort) AbortRequested = true;
    }
    ++ProgressDone;
  }
  return !AbortRequested;
}

// Reports 100 percent unless that was done already. The rows are all made by now, so the answer
// about aborting is not used.
void TDataQuery::FinalProgress() {
  if (Statement.ProgressCallback == nullptr || ProgressLast == 100) return;
  bool abort = false;
  Statement.ProgressCallback(Statement.ProgressOwner, 100, abort);
  ProgressLast = 100;
}

// --- Row building -----------------------------------------------------------------------------

bool TDataQuery::RowQualifies() {
  // Tests what no single table or join step has tested: first the residual parts over several
  // tables, then the single-table parts held back as RowCondition.
  if (CompiledResidual && !EvaluateCondition(CompiledResidual.get(), nullptr, Columns.get(), SortId, LanguageId))
    return false;
  if (CompiledRow && !EvaluateCondition(CompiledRow.get(), nullptr, Columns.get(), SortId, LanguageId)) return false;
  return true;
}

// Turns the combined row in the source buffers into a result record, which must have gone through
// InitRecord. Aggregate columns get only this row's contribution, such as 1 for a COUNT;
// AccumulateRow folds these together.
bool TDataQuery::BuildRow(std::uint8_t* record) {
  index::TDataCursor& result = *ResultCursor;
  const auto& resultFields = result.GetFieldDescriptors();
  const std::span<std::uint8_t> image(record, result.GetRecordSize());
  // Kept between rows: a row is built per source row, and an allocation each was measurable.
  std::vector<std::uint8_t>& bytes = FieldBytes;
  if (bytes.size() < 512) bytes.resize(512);
  std::string& blob = BlobBytes;
  for (const auto& fieldPtr : ResultFields) {
    const TResultField& field = *fieldPtr;
    // Result field numbers count from 1, the descriptors from 0.
    const TFieldDescriptor& out = resultFields[field.ResultFieldNo - 1];
    // COUNT(*) counts the row itself, so it is 1 even where every column is NULL.
    if (field.CountStar) {
      if (HoldsWhole(out, image.size())) {
        StoreWhole(image.data() + out.RecordOffset + 1, out.FieldType, 1);
        image[out.RecordOffset] = 1;
      } else {
        storage::PutInteger(image, out, 1);
      }
      continue;
    }
    if (!field.IsExpression) {
      TSourceTable& table = *field.SourceTable;
      const TFieldDescriptor& in = table.Cursor->GetFieldDescriptors()[field.SourceFieldNo - 1];
      const std::span<const std::uint8_t> source(table.RecordBuffer.data(), table.RecordBuffer.size());
      // A table at its end belongs to an outer join without a match. An auto-increment field has
      // no indicator byte to ask, so only the end of the table makes it NULL.
      if (table.AtEnd || (!in.IsAutoInc() && storage::IsFieldNull(source, in))) {
        storage::SetFieldNull(image, out);
        continue;
      }
      if (field.Aggregate == akNone && CopiesStoredBytes(in, out) &&
          in.RecordOffset + 1u + in.StoredSize <= source.size() && out.RecordOffset + 1u + out.StoredSize <= image.size()) {
        // The value of a fixed-size column of the result column's own type is its stored bytes.
        const std::uint8_t* from = source.data() + in.RecordOffset + 1;
        std::uint8_t* to = image.data() + out.RecordOffset + 1;
        // Any stored word other than 0 becomes 1, so that equal booleans have equal bytes in the
        // result.
        if (in.FieldType == storage::fldBoolean)
          storage::StoreLE<std::uint16_t>(to, storage::LoadLE<std::uint16_t>(from) != 0 ? 1 : 0);
        else
          std::memcpy(to, from, in.StoredSize);
        image[out.RecordOffset] = 1;
      } else if (field.Aggregate == akCount) {
        // NULL values were left as NULL above, so only real values reach this and are counted.
        storage::PutInteger(image, out, 1);
      } else if (in.FieldType == storage::fldBlob) {
        // An empty blob is stored as NULL, just like a missing one.
        if (!Columns->ReadSourceBlob(table, field.SourceFieldNo, blob) || blob.empty()) {
          storage::SetFieldNull(image, out);
          continue;
        }
        std::uint32_t size = 0;
        storage::SetFieldNull(image, out);
        if (result.OpenBlob(out.FieldNo, record, index::bomReadWrite, size) == 0) {
          result.WriteBlob(out.FieldNo, record, 0, static_cast<std::uint32_t>(blob.size()), blob.data());
        }
      } else if (field.Aggregate != akNone && IsIntegerField(in.FieldType) && HoldsWhole(out, image.size())) {
        // A whole number widened for its aggregate, as the field accessors would, without their checks.
        StoreWhole(image.data() + out.RecordOffset + 1, out.FieldType, SourceWhole(source, in));
        image[out.RecordOffset] = 1;
      } else if (field.Aggregate != akNone && IsIntegerField(out.FieldType)) {
        // SetFieldNull and the NULL test have been dealt with above, so the 0 stands in only for a
        // value the accessor cannot give.
        storage::PutInteger(image, out, storage::GetInteger(source, in).value_or(0));
      } else if (field.Aggregate != akNone && out.FieldType == storage::fldFloat && in.FieldType != storage::fldFloat) {
        storage::PutFloat(image, out, static_cast<double>(storage::GetInteger(source, in).value_or(0)));
      } else {
        bool isNull = false;
        // Zeros behind the value end a text shorter than the result column holds.
        const std::size_t span = std::max<std::size_t>(in.StoredSize, out.StoredSize) + 1u;
        if (bytes.size() < span) bytes.resize(span);
        std::fill_n(bytes.begin(), span, 0);
        // The general way, through a buffer in the field's external form. PutField reads it by the
        // result field's type, so source and result must agree in form.
        table.Cursor->GetField(field.SourceFieldNo, table.RecordBuffer.data(), isNull, bytes.data());
        if (isNull) storage::SetFieldNull(image, out);
        else result.PutField(out.FieldNo, record, bytes.data());
      }
      continue;
    }
    // Expressions read the source buffers. For an aggregate this is its argument, and a NULL
    // argument leaves the column NULL so that AccumulateRow skips it.
    TExpTree value(EvaluateExpression(field.Compiled.get(), nullptr, Columns.get(), SortId, LanguageId));
    if (value->IsNull) {
      storage::SetFieldNull(image, out);
      continue;
    }
    if (field.Aggregate == akCount) {
      storage::PutInteger(image, out, 1);
      continue;
    }
    if (out.FieldType == storage::fldBlob) {
      std::size_t length = static_cast<std::size_t>(std::max(0, value->ValueSize));
      // Text ends at its first zero byte, so the padding behind it does not get into the blob.
      if (value->DataType == ftString || value->SubType == fstMemo)
        length = strnlen(reinterpret_cast<const char*>(value->Value.data()), length);
      storage::SetFieldNull(image, out);
      std::uint32_t size = 0;
      if (length > 0 && result.OpenBlob(out.FieldNo, record, index::bomReadWrite, size) == 0)
        result.WriteBlob(out.FieldNo, record, 0, static_cast<std::uint32_t>(length), value->Value.data());
      continue;
    }
    // An unsigned 32-bit column takes its value by way of a 64-bit integer, which holds its whole
    // range, and is written with PutInteger below.
    const std::uint8_t type = out.FieldType == storage::fldLongWord ? std::uint8_t{ftLargeInt} : out.FieldType;
    if (type != value->DataType || type == ftString) {
      const std::int32_t size = type == ftString ? out.StoredSize : FixedValueSize(type);
      // A value that cannot be converted to the column's type becomes NULL instead of failing the
      // query.
      if (!ConvertNode(*value, type, out.SubType == fstMoney ? std::uint8_t{fstMoney} : std::uint8_t{fstNone},
                       size > 0 ? size : value->ValueSize, out.Decimals)) {
        storage::SetFieldNull(image, out);
        continue;
      }
    }
    const std::size_t need = std::max<std::size_t>(out.StoredSize + 1u, static_cast<std::size_t>(value->ValueSize));
    if (bytes.size() < need + 1) bytes.resize(need + 1);
    // The buffer is shared by all fields and rows, so what an earlier value left must be wiped
    // before a shorter one goes in.
    std::fill(bytes.begin(), bytes.end(), 0);
    std::memcpy(bytes.data(), value->Value.data(), std::min<std::size_t>(value->Value.size(), need));
    if (type == ftString) bytes[std::min<std::size_t>(out.StoredSize, 250)] = 0;
    if (out.FieldType == storage::fldLongWord) storage::PutInteger(image, out, value->LoadValue<std::int64_t>());
    else result.PutField(out.FieldNo, record, bytes.data());
  }
  return true;
}

// --- Aggregates -------------------------------------------------------------------------------

namespace {

// Adds the row's value of `f` into the accumulator's; a NULL accumulator takes the row's value.
void AddValue(std::span<std::uint8_t> a, std::span<const std::uint8_t> r, const TFieldDescriptor& f,
              bool accumulatorNull) {
  const std::uint8_t t = f.FieldType;
  // Copies the indicator byte along with the value, hence StoredSize + 1 bytes. The row's value
  // must not be NULL here, nor in the sums below, which read both sides without a test.
  if (accumulatorNull) {
    std::memcpy(a.data() + f.RecordOffset, r.data() + f.RecordOffset, f.StoredSize + 1u);
  } else if (IsIntegerField(t)) {
    storage::PutInteger(a, f, *storage::GetInteger(a, f) + *storage::GetInteger(r, f));
  } else if (t == storage::fldFloat || t == storage::fldTimeStamp) {
    storage::PutFloat(a, f, *storage::GetFloat(a, f) + *storage::GetFloat(r, f));
  } else if (t == storage::fldBCD) {
    storage::PutCurrency(a, f, *storage::GetCurrency(a, f) + *storage::GetCurrency(r, f));
  } else if (t == storage::fldDate || t == storage::fldTime) {
    // Dates and times are added as raw 32-bit numbers, so that FinishRow can divide the sum for
    // AVG. They are copied out because a record offset need not be aligned.
    std::int32_t x, y;
    std::memcpy(&x, a.data() + f.RecordOffset + 1, 4);
    std::memcpy(&y, r.data() + f.RecordOffset + 1, 4);
    x += y;
    std::memcpy(a.data() + f.RecordOffset + 1, &x, 4);
  }
}

}  // namespace

// With `start` the accumulator already holds the group's first row and is only completed;
// otherwise the row is folded in. For the values 5, NULL and 7 the sum goes from 5 to 12 and the
// hidden count of AVG from 1 to 2, from which FinishRow makes 6.
void TDataQuery::AccumulateRow(bool start, const std::uint8_t* row, std::uint8_t* accumulator) {
  index::TDataCursor& result = *ResultCursor;
  const auto& fields = result.GetFieldDescriptors();
  const std::size_t size = result.GetRecordSize();
  const std::span<const std::uint8_t> r(row, size);
  const std::span<std::uint8_t> a(accumulator, size);
  // Passing one buffer as both arguments marks the very first row, which has no earlier group to
  // take a running sum from.
  const bool firstOfAll = row == accumulator;
  for (const auto& fieldPtr : ResultFields) {
    const TResultField& field = *fieldPtr;
    if (field.Aggregate == akNone) continue;
    const TFieldDescriptor& f = fields[field.ResultFieldNo - 1];
    const TFieldDescriptor* countField =
        field.AverageCountFieldNo != 0 ? &fields[field.AverageCountFieldNo - 1] : nullptr;
    const std::uint8_t t = f.FieldType;
    if (start) {
      const bool isNull = storage::IsFieldNull(a, f);
      // A group starting with a NULL begins its COUNT at 0; otherwise the 1 from BuildRow is
      // already there.
      if (field.Aggregate == akCount && isNull) storage::PutInteger(a, f, 0);
      if (countField != nullptr) storage::PutInteger(a, *countField, isNull ? 0 : 1);
      // Running sums go on from group to group: 10 in `row` and 5 in the accumulator start the new
      // group at 15.
      if (field.Aggregate == akRunSum && !firstOfAll && !storage::IsFieldNull(r, f)) {
        AddValue(a, r, f, isNull);
      }
      continue;
    }
    // A NULL changes no aggregate and is not counted for AVG either.
    if (storage::IsFieldNull(r, f)) continue;
    if (countField == nullptr && accumulator[f.RecordOffset] != 0 && f.RecordOffset + 1u + f.StoredSize <= size &&
        (field.Aggregate == akCount || field.Aggregate == akSum)) {
      // Whole-number counts and sums, nearly every grouped row: on the record bytes, as the
      // accessors below would store them (wrapping at the field's width).
      std::uint8_t* at = accumulator + f.RecordOffset + 1;
      const std::uint8_t* value = row + f.RecordOffset + 1;
      if (t == storage::fldInteger) {
        // Added unsigned, as signed overflow is undefined in C++ while the unsigned sum wraps with
        // the same bits.
        const std::uint32_t add = field.Aggregate == akCount ? 1u : storage::LoadLE<std::uint32_t>(value);
        storage::StoreLE<std::uint32_t>(at, storage::LoadLE<std::uint32_t>(at) + add);
        continue;
      }
      if (t == storage::fldLargeInt) {
        const std::uint64_t add = field.Aggregate == akCount ? 1u : storage::LoadLE<std::uint64_t>(value);
        storage::StoreLE<std::uint64_t>(at, storage::LoadLE<std::uint64_t>(at) + add);
        continue;
      }
    }
    if (countField != nullptr) storage::PutInteger(a, *countField, storage::GetInteger(a, *countField).value_or(0) + 1);
    const bool aNull = storage::IsFieldNull(a, f);
    switch (field.Aggregate) {
      case akCount: storage::PutInteger(a, f, storage::GetInteger(a, f).value_or(0) + 1); break;
      case akSum:
      case akRunSum:
      case akAvg:
        AddValue(a, r, f, aNull);
        break;
      case akMin:
      case akMax: {
        int order = 0;
        // While the group has seen only NULLs, the order is forced so that the row's value is
        // taken for MIN and MAX alike.
        if (aNull) {
          order = field.Aggregate == akMin ? -1 : 1;
        } else if (IsIntegerField(t)) {
          const std::int64_t x = *storage::GetInteger(r, f), y = *storage::GetInteger(a, f);
          order = x < y ? -1 : (y < x ? 1 : 0);
        } else if (t == storage::fldFloat || t == storage::fldTimeStamp) {
          const double x = *storage::GetFloat(r, f), y = *storage::GetFloat(a, f);
          order = x < y ? -1 : (y < x ? 1 : 0);
        } else if (t == storage::fldBCD) {
          const std::int64_t x = *storage::GetCurrency(r, f), y = *storage::GetCurrency(a, f);
          order = x < y ? -1 : (y < x ? 1 : 0);
        } else if (t == storage::fldDate || t == storage::fldTime) {
          std::int32_t x, y;
          std::memcpy(&x, row + f.RecordOffset + 1, 4);
          std::memcpy(&y, accumulator + f.RecordOffset + 1, 4);
          order = x < y ? -1 : (y < x ? 1 : 0);
        }
        if ((field.Aggregate == akMin && order < 0) || (field.Aggregate == akMax && order > 0))
          std::memcpy(accumulator + f.RecordOffset, row + f.RecordOffset, f.StoredSize + 1u);
        break;
      }
      default: break;
    }
  }
}

// Divides the sums in place, so it may run only once on each group's row.
void TDataQuery::FinishRow(std::uint8_t* row) {
  index::TDataCursor& result = *ResultCursor;
  const auto& fields = result.GetFieldDescriptors();
  const std::span<std::uint8_t> image(row, result.GetRecordSize());
  for (const auto& fieldPtr : ResultFields) {
    if (fieldPtr->Aggregate != akAvg || fieldPtr->AverageCountFieldNo == 0) continue;
    const TFieldDescriptor& f = fields[fieldPtr->ResultFieldNo - 1];
    const std::int64_t c = storage::GetInteger(image, fields[fieldPtr->AverageCountFieldNo - 1]).value_or(0);
    const std::uint8_t t = f.FieldType;
    // An average over no values comes out as 0, not NULL; this also avoids the division by zero.
    if (c == 0) {
      if (t == storage::fldBCD) storage::PutCurrency(image, f, 0);
      else if (IsIntegerField(t)) storage::PutInteger(image, f, 0);
      else if (t == storage::fldFloat || t == storage::fldTimeStamp) storage::PutFloat(image, f, 0);
      else {
        std::int32_t zero = 0;
        image[f.RecordOffset] = 1;
        std::memcpy(row + f.RecordOffset + 1, &zero, 4);
      }
      continue;
    }
    if (t == storage::fldDate || t == storage::fldTime) {
      std::int32_t sum;
      std::memcpy(&sum, row + f.RecordOffset + 1, 4);
      sum = static_cast<std::int32_t>(sum / c);
      std::memcpy(row + f.RecordOffset + 1, &sum, 4);
    } else if (t == storage::fldBCD) {
      const double amount = static_cast<double>(*storage::GetCurrency(image, f)) / static_cast<double>(c);
      // Rounded to the nearest unit of the stored amount: a sum of 2000 over 3 gives 667.
      storage::PutCurrency(image, f, static_cast<std::int64_t>(std::llround(amount)));
    } else if (IsIntegerField(t)) {
      // Whole-number averages are cut towards zero: 7 over 2 gives 3.
      storage::PutInteger(image, f, *storage::GetInteger(image, f) / c);
    } else {
      storage::PutFloat(image, f, *storage::GetFloat(image, f) / static_cast<double>(c));
    }
  }
}

bool TDataQuery::KeepRow(const std::uint8_t* row) {
  if (!CompiledHaving) return true;
  // The output row is handed in, so HAVING reads result columns, unlike the WHERE and JOIN
  // conditions, which read the source buffers.
  return EvaluateCondition(CompiledHaving.get(), row, Columns.get(), SortId, LanguageId);
}

// --- Production -------------------------------------------------------------------------------

index::TDataCursor* TDataQuery::Execute() {
  // A live result only gets its conditions as filters on the source cursor. Any other result is
  // made row by row under read locks, after the conditions are placed and the join order is
  // chosen.
  const auto started = std::chrono::steady_clock::now();
  StartExecution();
  if (LiveResult) {
    // One pass is enough, since PlaceOn takes every part as a table condition for a live result
    // and no join order depends on it.
    PlaceConditions(true);
    FilterConditions();
  } else {
    struct TTableLocks {
      std::vector<index::TDataCursor*> Locked;
      ~TTableLocks() {
        for (index::TDataCursor* cursor : Locked) {
          try {
            cursor->UnlockTable();
          } catch (...) {
            // The query's own failure, if any, is the one to report.
          }
        }
      }
    } locks;
    // The list is filled entry by entry through the reference, so when a lock fails, those already
    // taken are released.
    LockSourceTables(locks.Locked);
    // The rows of the last execution go; a sorter replaces them when it writes the new ones.
    if (!WritesThroughSorter()) EmptyResult();
    // A failed execution leaves the rows it made, never the last execution's kept row.
    struct TKeptRow {
      // Declared after `locks` and therefore destroyed first: the kept row goes while the source
      // tables are still locked.
      TDataQuery& Query;
      ~TKeptRow() {
        try {
          Query.DropKeptRow();
        } catch (...) {
          // The query's own failure, if any, is the one to report.
        }
      }
    } kept{*this};
    PlaceConditions(false);
    if (MultipleTables) OptimizeJoinOrder();
    // Has to follow the optimization, because PlaceOn decides by which tables are targets of a
    // join step.
    PlaceConditions(true);
    FilterConditions();
    if (RowCondition) CompiledRow.reset(CompileForRows(RowCondition.get()));
    // Taken after the filters are active and the driving table is settled, so the percentages
    // refer to the records the walk will read.
    ProgressTotal = DrivingTable->Cursor->GetRecordCount();
    ProgressDone = 1;
    ProgressLast = 0;
    ProgressRecord = 0;
    if (SingleGroup) ProduceSingleGroup();
    else ProduceRows();
    // Called here as well so that a failure reaches the caller, which the destructor above would
    // swallow.
    DropKeptRow();
  }
  ResultCursor->Refresh();
  ResultCursor->First();
  ResultCount = static_cast<std::int32_t>(ResultCursor->GetRecordCount());
  ExecutionTime = Seconds(started);
  return ResultCursor;
}

void TDataQuery::LockSourceTables(std::vector<index::TDataCursor*>& locked) {
  // Each source table is read under its read lock for the whole execution, whether or not WITH
  // LOCKS asked for it: a cache miss then costs its read alone, not the lock and the change
  // check of three files, the rows come from one state of the table, and what another program
  // committed before the execution began is seen. Other programs see a reader holding the
  // table, as they see a cursor's LockTable. A lock held already (a cursor's LockTable, another
  // source of the same table) stays its holder's: released here, it would end theirs.
  const storage::TDataTable* result = ResultCursor ? ResultCursor->GetTable() : nullptr;
  for (auto& table : SourceTables) {
    index::TDataCursor* cursor = table->Cursor.get();
    if (cursor == nullptr) continue;
    const storage::TDataTable* shared = cursor->GetTable();
    // A table the result is written into needs its write range, which covers the read slot.
    if (shared == nullptr || shared->QueryReadLocked || shared == result) continue;
    cursor->LockTable();
    // Entered only after the lock succeeded, so no lock is released that was not taken here.
    locked.push_back(cursor);
  }
}

bool TDataQuery::WritesThroughSorter() const { return !SingleGroup && !HasBlobColumns; }

std::int32_t TDataQuery::FinalLimit() const {
  // A limit may be applied only when no ORDER BY sort follows, or it would cut rows that belong in
  // the result. The smaller limit wins: TOP 10 with a caller's limit of 5 gives 5, and -1 means
  // none.
  std::int32_t limit = (OrderBy.empty() || OrderSatisfied) ? TopCount : -1;
  if (this == Statement.MasterQuery && UnionNext == nullptr && (OrderBy.empty() || OrderSatisfied) && MaxRowCount >= 0)
    limit = limit < 0 ? MaxRowCount : std::min(limit, MaxRowCount);
  // The rows of a union are still to be merged, and duplicates may go, so no part is cut short.
  if (UnionNext != nullptr || IsUnionPart) limit = -1;
  return limit;
}

bool TDataQuery::OrdersWhileProducing() const {
  return !Distinct && !Grouped && UnionNext == nullptr && !IsUnionPart && !OrderBy.empty() && !OrderSatisfied;
}

bool TDataQuery::DedupesEarly() const {
  if (Grouped || Distinct || HasBlobColumns) return false;
  if (UnionNext != nullptr && !UnionAll) return true;
  if (!IsUnionPart || UnionMaster == nullptr || UnionMaster->UnionAll || UnionMaster->ResultCursor == nullptr) return false;
  // The master then compares this query's rows as they are here.
  const auto& here = ResultCursor->GetFieldDescriptors();
  const auto& there = UnionMaster->ResultCursor->GetFieldDescriptors();
  // Under another language or sort, texts equal here could differ for the master, and a row would
  // be lost too early.
  if (LanguageId != UnionMaster->LanguageId || SortId != UnionMaster->SortId) return false;
  // The fields must match in type and size too, so that equality here means equality there.
  for (std::size_t i = 0; i < ResultFields.size(); ++i) {
    if (i >= here.size() || i >= there.size()) return false;
    if (here[i].FieldType != there[i].FieldType || here[i].SubType != there[i].SubType ||
        here[i].StoredSize != there[i].StoredSize || here[i].Decimals != there[i].Decimals)
      return false;
  }
  return true;
}

storage::TSortRequest TDataQuery::ProductionRequest() {
  storage::TSortRequest request;
  const auto& fields = ResultCursor->GetFieldDescriptors();
  if (Distinct || DedupesEarly()) {
    for (const auto& field : ResultFields) {
      TFieldDescriptor descriptor = fields[field->ResultFieldNo - 1];
      // The descriptors are copies of the result's, and each is set to ascending so that all
      // columns sort alike.
      storage::SetSortDescending(descriptor, false);
      request.Fields.push_back(descriptor);
    }
    request.Distinct = true;
    request.FoldEarly = true;
    // Early removal of union duplicates carries no limit, as the union still needs all distinct
    // rows.
    request.Limit = Distinct ? FinalLimit() : -1;
  } else if (Grouped) {
    for (const TGroupByField& item : GroupBy) {
      TFieldDescriptor descriptor = fields[item.ColumnNumber - 1];
      storage::SetSortDescending(descriptor, false);
      request.Fields.push_back(descriptor);
    }
    request.Limit = FinalLimit();
    request.AccumulateRow = [this](bool starting, const storage::TRecord& row, storage::TRecord& accumulator) {
      AccumulateRow(starting, row.Image(), accumulator.Image());
    };
    if (HasAverage) request.FinishRow = [this](storage::TRecord& row) { FinishRow(row.Image()); };
    if (Having) request.KeepRow = [this](storage::TRecord& row) { return KeepRow(row.Image()); };
    // A running sum carries the sums of the groups before it, so it folds in group order.
    request.FoldEarly = std::none_of(ResultFields.begin(), ResultFields.end(),
                                     [](const auto& field) { return field->Aggregate == akRunSum; });
  } else if (OrdersWhileProducing()) {
    request = OrderByRequest();
  }
  // A request without fields asks for no sort: the rows stay in the order they were produced.
  return request;
}

storage::TSortRequest TDataQuery::OrderByRequest() const {
  const auto& fields = ResultCursor->GetFieldDescriptors();
  storage::TSortRequest request;
  for (const TOrderByField& item : OrderBy) {
    TFieldDescriptor descriptor = fields[item.ColumnNumber - 1];
    storage::SetSortDescending(descriptor, item.Descending);
    request.Fields.push_back(descriptor);
  }
  request.CaseInsensitive = OrderNoCase;
  // Here TOP is applied as part of the sort, so it keeps the first rows in ORDER BY order, not the
  // first produced.
  request.Limit = TopCount;
  if (this == Statement.MasterQuery && MaxRowCount >= 0)
    request.Limit = request.Limit < 0 ? MaxRowCount : std::min(request.Limit, MaxRowCount);
  return request;
}

void TDataQuery::ProduceRows() {
  index::TDataCursor& result = *ResultCursor;
  std::vector<std::uint8_t> record(result.GetRecordSize());
  const bool master = this == Statement.MasterQuery;
  const bool unordered = OrderBy.empty() && !Grouped && !Distinct && UnionNext == nullptr && !IsUnionPart;
  // Only where no later step reorders or merges rows may production stop at a row count.
  const std::int32_t rowLimit = master && unordered ? MaxRowCount : -1;
  const std::int32_t topLimit = unordered ? TopCount : -1;
  std::int32_t produced = 0;
  // Also asked before the first row, so that TOP 0 or a caller's limit of 0 reads nothing.
  auto full = [&] {
    return (rowLimit >= 0 && produced >= rowLimit) || (topLimit >= 0 && produced >= topLimit);
  };
  // Rows go to the sorter, which writes them once, grouped, without duplicates or in order as
  // asked; with blob columns each row is inserted, its blobs with it, and sorted afterwards.
  std::unique_ptr<storage::TRecordSorter> sorter;
  if (WritesThroughSorter()) sorter = result.NewRecordSorter(ProductionRequest());
  auto produce = [&](auto&& keep) {
    if (full() || !FirstRow()) return;
    ProgressRecord = DrivingTable->Cursor->GetPhysicalRecordNumber();
    for (;;) {
      // An abort takes effect only after the current row is handled; the rows made so far stay as
      // the result.
      const bool goOn = Progress();
      if (RowQualifies()) {
        result.InitRecord(record.data());
        BuildRow(record.data());
        keep();
        ++produced;
        if (full()) break;
      }
      if (!goOn || !NextRow()) break;
    }
  };
  if (sorter) {
    // The first row is held back where nothing sorts the rows: when it stays the only one (a
    // point query), it is written over the last execution's one row, since finishing a sorter
    // rewrites the result table's files.
    const bool holdFirst = RowsStayAsWritten();
    std::vector<std::uint8_t> held;
    bool holding = false;
    bool passed = false;
    auto add = [&] {
      if (holdFirst && !passed && !holding) {
        held = record;
        holding = true;
        return;
      }
      // A second row has arrived: the held one goes to the sorter first, which keeps the order of
      // production.
      if (holding) {
        sorter->Add(held.data());
        holding = false;
      }
      passed = true;
      sorter->Add(record.data());
    };
    auto finish = [&] {
      // Also the way for no rows at all, where the sorter replaces the last execution's rows with
      // none. Only a single held row bypasses it, and then the old rows must be emptied here, as
      // Execute leaves that out for sorters.
      if (!holding) return result.FinishRecordSorter(*sorter);
      holding = false;
      EmptyResult();
      WriteRow(held.data());
    };
    try {
      produce(add);
    } catch (...) {
      // What was produced stays, as inserted rows would.
      try {
        finish();
      } catch (...) {
        // The production's failure is the one to report.
      }
      throw;
    }
    finish();
  } else {
    {
      // In a block of its own, so that the batches are written and closed before SortRecords works
      // on the table.
      TResultWrites writes(result);
      produce([&] {
        WriteRow(record.data());
        writes.Inserted();
        if (HasBlobColumns) result.FreeBlobs(true);
      });
      writes.Finish();
    }
    const storage::TSortRequest request = ProductionRequest();
    if (!request.Fields.empty()) result.SortRecords(request);
  }
  // A query in a union waits until JoinUnionParts has merged the rows, and a sorter that already
  // ordered them needs no second sort.
  if (UnionNext == nullptr && !IsUnionPart && !(sorter && OrdersWhileProducing())) ApplyOrderBy();
  FinalProgress();
}

void TDataQuery::ApplyOrderBy() {
  if (OrderBy.empty() || OrderSatisfied || LiveResult) return;
  ResultCursor->SortRecords(OrderByRequest());
}

// Folds all qualifying rows into one accumulator and writes one row, even when nothing qualified.
void TDataQuery::ProduceSingleGroup() {
  index::TDataCursor& result = *ResultCursor;
  const std::size_t size = result.GetRecordSize();
  std::vector<std::uint8_t> accumulator(size), row(size);
  result.InitRecord(accumulator.data());
  const auto& fields = result.GetFieldDescriptors();
  if (FastCount) {
    // The count comes from the driving table's conditions alone, without a join walk, and goes
    // into the first result field.
    storage::PutInteger(accumulator, fields[0], ConditionedCount(*DrivingTable));
  } else {
    bool first = true;
    if (FirstRow()) {
      ProgressRecord = DrivingTable->Cursor->GetPhysicalRecordNumber();
      for (;;) {
        const bool goOn = Progress();
        if (RowQualifies()) {
          result.InitRecord(row.data());
          BuildRow(row.data());
          if (first) {
            // The same buffer twice tells AccumulateRow that no group came before, so a running
            // sum is not added to itself.
            AccumulateRow(true, row.data(), row.data());
            accumulator = row;
            first = false;
          } else {
            AccumulateRow(false, row.data(), accumulator.data());
          }
        }
        if (!goOn || !NextRow()) break;
      }
    }
    // Without rows COUNT is 0. The hidden counts are set to 0 too, which makes FinishRow store 0
    // for AVG; other aggregates stay as InitRecord left them.
    if (first) {
      for (const auto& field : ResultFields) {
        const TFieldDescriptor& f = fields[field->ResultFieldNo - 1];
        if (field->Aggregate == akCount) storage::PutInteger(accumulator, f, 0);
      }
      for (const auto& field : ResultFields)
        if (field->Aggregate == akAvg) storage::PutInteger(accumulator, fields[field->AverageCountFieldNo - 1], 0);
    }
    if (HasAverage) FinishRow(accumulator.data());
  }
  WriteRow(accumulator.data());
  if (HasBlobColumns) result.FreeBlobs(true);
  FinalProgress();
}

// --- UNION ------------------------------------------------------------------------------------

void TDataQuery::JoinUnionParts() {
  if (UnionNext == nullptr) return;
  const auto started = std::chrono::steady_clock::now();
  TDataQuery& part = *UnionNext;
  // The later parts are joined first: in A UNION B UNION ALL C, B takes in the rows of C, and A
  // then merges with that result and removes duplicates. Every part must have been executed
  // before.
  part.JoinUnionParts();
  index::TDataCursor& from = *part.ResultCursor;
  index::TDataCursor& to = *ResultCursor;
  std::vector<std::uint8_t> source(from.GetRecordSize()), record(to.GetRecordSize());
  std::vector<std::uint8_t> bytes(1024);
  std::string blob;
  // Columns are matched by position, not by name, and each value is brought into the form of this
  // query's column.
  auto convert = [&] {
    to.InitRecord(record.data());
    for (std::size_t i = 0; i < ResultFields.size(); ++i) {
      const auto fieldNo = static_cast<std::uint16_t>(i + 1);
      const TFieldDescriptor& in = from.GetFieldDescriptors()[i];
      const TFieldDescriptor& out = to.GetFieldDescriptors()[i];
      bool isNull = false;
      std::fill(bytes.begin(), bytes.end(), 0);
      from.GetField(fieldNo, source.data(), isNull, bytes.data());
      if (isNull) {
        to.PutField(fieldNo, record.data(), nullptr);
        continue;
      }
      if (in.FieldType == storage::fldBlob) {
        std::uint32_t size = 0, read = 0;
        // The blob is opened on a copy, so that the record read from the part stays unchanged.
        std::vector<std::uint8_t> copy = source;
        if (from.OpenBlob(fieldNo, copy.data(), index::bomReadOnly, size) != 0) continue;
        blob.assign(size, '\0');
        if (size > 0) from.ReadBlob(fieldNo, copy.data(), 0, size, blob.data(), read);
        from.CloseBlob(fieldNo, copy.data());
        if (size > 0 && to.OpenBlob(fieldNo, record.data(), index::bomReadWrite, size) == 0)
          to.WriteBlob(fieldNo, record.data(), 0, static_cast<std::uint32_t>(blob.size()), blob.data());
        continue;
      }
      // The buffer holds the integer in the part's own width, which PutField would read in this
      // column's width, so it is carried over by value.
      if (IsIntegerField(in.FieldType) && in.FieldType != out.FieldType) {
        storage::PutInteger(std::span<std::uint8_t>(record), out,
                            storage::GetInteger(std::span<const std::uint8_t>(source), in).value_or(0));
        continue;
      }
      to.PutField(fieldNo, record.data(), bytes.data());
    }
  };
  storage::TSortRequest distinct;
  if (!UnionAll) {
    for (std::size_t i = 0; i < ResultFields.size(); ++i) {
      TFieldDescriptor descriptor = to.GetFieldDescriptors()[i];
      storage::SetSortDescending(descriptor, false);
      distinct.Fields.push_back(descriptor);
    }
    distinct.Distinct = true;
  }
  from.First();
  if (!HasBlobColumns && !part.HasBlobColumns) {
    // The rows are written once: for UNION this query's and the part's together without
    // duplicates, for UNION ALL the part's after this query's.
    std::unique_ptr<storage::TRecordSorter> sorter;
    if (UnionAll) {
      sorter = to.NewRecordSorter({}, to.GetTable()->DataFile.PhysicalRecordCount());
    } else {
      distinct.FoldEarly = true;
      sorter = to.NewRecordSorter(distinct);
      // This query's rows go in ahead of the part's. They are read from the same table the sorter
      // will rewrite, which happens only in FinishRecordSorter.
      to.First();
      while (to.GetNextRecord(record.data()) == 0) sorter->Add(record.data());
    }
    while (from.GetNextRecord(source.data()) == 0) {
      convert();
      sorter->Add(record.data());
    }
    to.FinishRecordSorter(*sorter);
  } else {
    {
      TResultWrites writes(to);
      while (from.GetNextRecord(source.data()) == 0) {
        convert();
        to.InsertRecord(record.data(), false);
        writes.Inserted();
        if (HasBlobColumns) to.FreeBlobs(true);
      }
      writes.Finish();
    }
    if (!UnionAll) to.SortRecords(distinct);
  }
  to.Refresh();
  to.First();
  ResultCount = static_cast<std::int32_t>(to.GetRecordCount());
  ExecutionTime += Seconds(started);
}

// --- IN (sub-select) --------------------------------------------------------------------------

bool TDataQuery::ResultContains(const TExpToken& value) {
  if (value.IsNull || ResultCursor == nullptr || ResultFields.empty()) return false;
  // Taken once per execution, at the first question; StartExecution clears the flag so that a new
  // run reads its own values.
  if (!ResultValuesTaken) {
    ResultValuesTaken = true;
    ResultValues.clear();
    index::TDataCursor& cursor = *ResultCursor;
    const TResultField& column = *ResultFields.front();
    const TFieldDescriptor& field = cursor.GetFieldDescriptors()[column.ResultFieldNo - 1];
    TExpToken probe;
    probe.Kind = ekColumn;
    probe.FieldNo = field.FieldNo;
    probe.SourceField = ResultFields.front().get();
    std::vector<std::uint8_t> record(cursor.GetRecordSize());
    cursor.First();
    TQueryColumns& columns = *Columns;
    while (cursor.GetNextRecord(record.data()) == 0) {
      TExpTree node(NewToken());
      node->Kind = ekConstant;
      node->DataType = column.ResultType;
      node->SubType = column.ResultSubType;
      node->Scale = column.ResultScale;
      const std::int32_t fixed = FixedValueSize(column.ResultType);
      // A type without a fixed size gets room for the stored value and one byte more, or the
      // declared size if that is larger.
      node->SetValueSize(fixed > 0 ? fixed : std::max<std::int32_t>(column.ResultSize, field.StoredSize + 1));
      columns.FetchColumn(probe, record.data(), *node);
      // NULLs are left out, as a value equals none of them; a NULL value to look for was answered
      // with false above.
      if (!node->IsNull) ResultValues.push_back(std::move(node));
    }
    cursor.First();
    // The search below needs the order it was sorted by, so both must compare with the same sort
    // and language.
    std::sort(ResultValues.begin(), ResultValues.end(), [this](const TExpTree& a, const TExpTree& b) {
      return CompareValues(*a, *b, SortId, LanguageId) < 0;
    });
  }
  auto found = std::lower_bound(ResultValues.begin(), ResultValues.end(), value, [this](const TExpTree& a, const TExpToken& v) {
    return CompareValues(*a, v, SortId, LanguageId) < 0;
  });
  // The search stops at the first value not below the one sought: among 3, 7 and 9 it finds 7 for
  // 7, which is equal, but 9 for 8, which is not.
  return found != ResultValues.end() && CompareValues(**found, value, SortId, LanguageId) == 0;
}

}  // namespace korvel::sql
