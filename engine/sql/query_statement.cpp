/*
 * Carries SQL text from parsing through preparation to execution, one statement at a time. Parsing
 * registers a master query first and any nested queries behind it in Queries; both preparing and
 * running walk that list backwards, so inner queries are ready before the outer ones that use
 * them. The parser keeps its place in the text between statements, which lets execution go on to
 * the next statement until the text ends. Moving on destroys the previous statement's queries, so
 * row counts and times are gathered in locals as the loop runs.
 */
#include "engine/sql/query_statement.h"

#include <chrono>
#include <cstring>

#include "engine/errors/engine_error.h"
#include "engine/sql/data_change.h"
#include "engine/sql/definition_executor.h"
#include "engine/sql/sql_parser.h"
#include "engine/tables/data_cursor.h"
#include "engine/tables/data_directory.h"

namespace korvel::sql {
namespace {

//! Joins the parts of the union that `query` starts to its result, then orders the whole union
//! by its ORDER BY (limited by its TOP) or, without one, keeps the first TOP rows as produced.
void JoinUnion(TDataQuery& query) {
  query.JoinUnionParts();
  query.ApplyOrderBy();
  // A negative TopCount means no limit. With an ORDER BY the limit was already applied while
  // ordering, so there is nothing left to cut.
  if (!query.OrderBy.empty() || query.TopCount < 0) return;
  index::TDataCursor& result = *query.ResultCursor;
  std::vector<std::uint8_t> record(result.GetRecordSize());
  result.First();
  // The rows past the limit are found first and deleted afterwards: a delete moves the
  // cursor, and a walk that deletes as it goes skips rows.
  const std::size_t bookmarkSize = result.GetBookmarkSize();
  std::vector<std::uint8_t> surplus;
  std::int32_t kept = 0;
  while (result.GetNextRecord(record.data()) == 0)
    if (++kept > query.TopCount) {
      // The buffer grows by one bookmark and the new one is written into its tail. With TOP 2 over
      // five rows, rows 3, 4 and 5 are collected.
      surplus.resize(surplus.size() + bookmarkSize);
      result.GetBookmark(surplus.data() + surplus.size() - bookmarkSize);
    }
  for (std::size_t at = 0; at < surplus.size(); at += bookmarkSize)
    if (result.GotoBookmark(surplus.data() + at, false) && result.GetCurrentRecord(record.data()) == 0)
      result.DeleteRecord(record.data(), false);
  if (!surplus.empty()) {
    result.Refresh();
    result.First();
    query.ResultCount = static_cast<std::int32_t>(result.GetRecordCount());
  }
}

}  // namespace

TQueryStatement::TQueryStatement(storage::TDataDirectory* directory)
    : Directory(directory), Parser(this) {
  Parser.ErrorCode = KORVEL_SQLPARSE;
  Parser.Context = "SQL statement";
}

TQueryStatement::~TQueryStatement() { ClearQueries(); }

void TQueryStatement::SetMaxRowCount(std::int32_t count) {
  MaxRowCount = count;
  if (MasterQuery != nullptr) MasterQuery->MaxRowCount = count;
}

void TQueryStatement::SetProgressCallback(void* owner, TProgressCallback callback) {
  ProgressOwner = owner;
  ProgressCallback = callback;
}

void TQueryStatement::Parse(std::string_view text) {
  // Cleared before anything can throw; only a completed PrepareQueries sets it again, so after a
  // failed parse here RunCurrent refuses to run.
  Ready = false;
  Parser.ErrorCode = KORVEL_SQLPARSE;
  Parser.ErrorTable.clear();
  Parser.Context = "SQL statement";
  ClearQueries();
  Parser.SetText(text);
  // Loads the first token, which ParseCurrent expects to be there already. Later statements need
  // no such call, as the parser is then already standing on their first token.
  Parser.NextToken();
  ParseCurrent();
}

void TQueryStatement::Prepare(std::string_view text) {
  ResultCursor = nullptr;
  Parse(text);
  PrepareQueries();
}

void TQueryStatement::PrepareQueries() {
  Ready = false;
  // INSERT ... SELECT reads a result made whole before the first row goes in: a live result
  // over the table being filled would never end.
  if (MasterQuery != nullptr && MasterQuery->InsertQuery != nullptr) MasterQuery->InsertQuery->LiveRequested = false;
  // Nested queries are registered while their outer query is being parsed and so stand behind it.
  // Going backwards prepares them first, and the outer query can then take a sub-select's column
  // type.
  for (auto query = Queries.rbegin(); query != Queries.rend(); ++query) {
    switch ((*query)->StatementKind) {
      case skSelect: (*query)->Prepare(); break;
      case skInsert:
      case skUpdate:
      case skDelete: TDataChange::Prepare(**query); break;
      default: break;  // the definition statements check their definitions as they run
    }
  }
  Ready = true;
}

void TQueryStatement::BindParameters(std::uint16_t count, const storage::TFieldDescriptor* descriptors,
                                     const std::uint8_t* buffer) {
  if (descriptors == nullptr || buffer == nullptr) return;
  // Surplus values are ignored, and parameters beyond the given count keep what they held.
  for (std::uint16_t i = 0; i < count && i < Parameters.size(); ++i) {
    const storage::TFieldDescriptor& descriptor = descriptors[i];
    TExpToken& node = *Parameters[i];
    const std::uint8_t* at = buffer + descriptor.RecordOffset;
    node.DataType = descriptor.FieldType;
    node.SubType = descriptor.SubType;
    node.IsNull = at[0] == 0 ? 1 : 0;
    if (descriptor.FieldType == storage::fldBlob) {
      TBlobParameter blob{};
      // Copied out rather than read through a cast pointer, because the offset after the indicator
      // byte need not be aligned for the structure.
      std::memcpy(&blob, at + 1, sizeof blob);
      const bool memo = descriptor.SubType == storage::fldstMemo;
      // A memo gets one byte more than its text, left zero by the fill below: a memo of 5 bytes
      // takes 6, the last being the terminator.
      node.SetValueSize(static_cast<std::int32_t>(blob.Length + (memo ? 1 : 0)));
      std::fill(node.Value.begin(), node.Value.end(), 0);
      if (blob.Data != nullptr && blob.Length > 0) std::memcpy(node.Value.data(), blob.Data, blob.Length);
      node.Scale = 0;
    } else {
      node.SetValueSize(descriptor.StoredSize);
      std::fill(node.Value.begin(), node.Value.end(), 0);
      std::memcpy(node.Value.data(), at + 1, descriptor.StoredSize);
      node.Scale = descriptor.Decimals;
    }
  }
}

// Returns the number of rows produced or changed; transaction and definition statements give 0.
// The time is reset here, so callers that run several statements must add it up themselves.
std::int32_t TQueryStatement::RunCurrent(double& seconds) {
  seconds = 0;
  ChangedBeforeFailure = 0;
  // A statement whose parse or preparation failed has half-made queries: nothing of it runs.
  if (!Ready) RaiseEngineError(KORVEL_SQLPARSE, {}, {}, {}, {}, {}, {}, "The SQL statement has not been prepared");
  if (StatementKind == skStartTransaction || StatementKind == skRollback || StatementKind == skCommit ||
      IsDefinitionStatement(StatementKind)) {
    const auto started = std::chrono::steady_clock::now();
    if (IsDefinitionStatement(StatementKind)) ExecuteDefinition(*this, *MasterQuery);
    else RunTransactionStatement();
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return 0;
  }
  if (StatementKind != skSelect && !IsDataChangeStatement(StatementKind)) return 0;
  // Sub-selects and union parts run before the queries that use them.
  for (std::size_t i = Queries.size(); i-- > 1;) {
    TDataQuery& query = *Queries[i];
    // The SELECT that feeds an INSERT is not run in this loop, nor are nested queries of other
    // kinds.
    if (query.StatementKind != skSelect || query.FeedsInsert) continue;
    query.Execute();
    seconds += query.ExecutionTime;
    // Only the query that starts a union joins it; the parts themselves are passed over.
    if (query.UnionNext != nullptr && !query.IsUnionPart) JoinUnion(query);
  }
  TDataQuery& master = *MasterQuery;
  if (IsDataChangeStatement(StatementKind)) {
    try {
      TDataChange::Execute(master);
    } catch (...) {
      // The portions committed before the failure stay changed, and are counted.
      ChangedBeforeFailure = master.ResultCount;
      throw;
    }
    seconds += master.ExecutionTime;
    return master.ResultCount;
  }
  master.Execute();
  const double before = master.ExecutionTime;
  if (master.UnionNext != nullptr) {
    JoinUnion(master);
    master.ResultCursor->Refresh();
    master.ResultCursor->First();
    // Execute counted the master's own rows only, before the other parts were joined, so the count
    // is taken again from the joined result.
    master.ResultCount = static_cast<std::int32_t>(master.ResultCursor->GetRecordCount());
  }
  seconds += master.ExecutionTime;
  (void)before;
  ResultCursor = master.ResultCursor;
  return master.ResultCount;
}

// Checks the transaction state before each change, so a statement that does not fit raises an
// error naming the database and leaves the transaction as it was. The statement must have been
// given a directory.
void TQueryStatement::RunTransactionStatement() {
  storage::TDataDirectory& database = *Directory;
  const std::string name = database.DisplayName();
  auto refuse = [&](const std::string& message) {
    RaiseEngineError(KORVEL_SQLPARSE, {}, {}, {}, name, {}, {}, message);
  };
  switch (StatementKind) {
    case skStartTransaction:
      if (database.InTransaction) refuse("Transaction already in progress for database '" + name + "'");
      database.StartTransaction();
      break;
    case skRollback:
      if (!database.InTransaction) refuse("Transaction not in progress for database '" + name + "'");
      database.Rollback();
      break;
    case skCommit:
      if (!database.InTransaction) refuse("Transaction not in progress for database '" + name + "'");
      database.Commit(true, MasterQuery->CommitFlush);
      break;
    default: break;
  }
}

index::TDataCursor* TQueryStatement::ExecuteCurrent() {
  if (MasterQuery == nullptr) return nullptr;
  ResultCursor = nullptr;
  double seconds = 0;
  try {
    RowsAffected = RunCurrent(seconds);
  } catch (...) {
    // On failure the caller still learns how many rows a data change had altered; for other
    // statements this is 0.
    RowsAffected = ChangedBeforeFailure;
    throw;
  }
  ExecutionTime = seconds;
  if (StatementKind != skSelect) ResultCursor = nullptr;
  return ResultCursor;
}

void TQueryStatement::PrepareNextStatement() {
  ResultCursor = nullptr;
  ParseNextStatement();
  PrepareQueries();
}

index::TDataCursor* TQueryStatement::Execute(std::uint16_t count, const storage::TFieldDescriptor* descriptors,
                                            const std::uint8_t* buffer) {
  if (MasterQuery == nullptr) return nullptr;
  if (count > 0) BindParameters(count, descriptors, buffer);
  ResultCursor = nullptr;
  double total = 0, seconds = 0;
  std::int32_t rows = 0;
  index::TDataCursor* result = nullptr;
  try {
    rows = RunCurrent(seconds);
    std::int32_t remembered = 0;
    // Remembers the count at the start of a transaction so that a later ROLLBACK can return to it.
    if (StatementKind == skStartTransaction) remembered = rows;
    total += seconds;
    result = StatementKind == skSelect ? ResultCursor : nullptr;
    while (HasNextStatement()) {
      ParseNextStatement();
      PrepareQueries();
      ResultCursor = nullptr;
      const std::int32_t these = RunCurrent(seconds);
      total += seconds;
      if (StatementKind == skStartTransaction) remembered = rows;
      else if (StatementKind == skRollback) rows = remembered;
      else rows += these;
      // Reassigned after every statement, because the queries behind an earlier cursor are gone by
      // now. A text ending in an UPDATE therefore returns nullptr even if a SELECT came before it.
      result = StatementKind == skSelect ? ResultCursor : nullptr;
    }
  } catch (...) {
    // Adds the rows of the statements that finished to those the failing one had already changed.
    RowsAffected = rows + ChangedBeforeFailure;
    ChangedBeforeFailure = 0;
    throw;
  }
  RowsAffected = rows;
  ExecutionTime = total;
  ResultCursor = result;
  return result;
}

bool TQueryStatement::HasNextStatement() const { return !Parser.IsToken(tcEnd); }

void TQueryStatement::ParseNextStatement() {
  // The parser's text and position are left alone; only the queries and parameters of the finished
  // statement go.
  ClearQueries();
  Parser.Context = "SQL statement";
  ParseCurrent();
}

void TQueryStatement::ParseCurrent() {
  // Stays unknown while parsing, so a parse error does not leave the previous statement's kind in
  // place.
  StatementKind = skUnknown;
  MasterQuery = &NewQuery();
  TSqlParser(*this).ParseStatement(*MasterQuery);
  StatementKind = MasterQuery->StatementKind;
  if (StatementKind == skSelect) {
    // SELECT ... INTO never asks for a live result, whatever the caller requested.
    MasterQuery->LiveRequested = RequestLive && !MasterQuery->IntoGiven;
    MasterQuery->MaxRowCount = MaxRowCount;
  } else {
    MasterQuery->LiveRequested = true;
    // The caller's row limit is meant for SELECT results; -1 keeps it from being applied to other
    // statements.
    MasterQuery->MaxRowCount = -1;
  }
}

// Queries are held by pointer, so a reference returned here stays valid while nested sub-selects
// add more to the list. It ends with ClearQueries.
TDataQuery& TQueryStatement::NewQuery() {
  Queries.push_back(std::make_unique<TDataQuery>(*this));
  return *Queries.back();
}

void TQueryStatement::ClearQueries() {
  // The parameters point into trees owned by the queries, so the list is emptied before the
  // queries are destroyed.
  Parameters.clear();
  MasterQuery = nullptr;
  Queries.clear();
}

void TQueryStatement::AddParameter(TExpToken* node) { Parameters.push_back(node); }

// Reads on from the same scanner position as the outer query. The statement owns the new query;
// the returned pointer is only a reference to it.
TDataQuery* TQueryStatement::ParseSubSelect(TExpressionParser& parser) {
  (void)parser;  // the statement's own parser
  TDataQuery& query = NewQuery();
  TSqlParser(*this).ParseSubSelect(query);
  return &query;
}

}  // namespace korvel::sql
