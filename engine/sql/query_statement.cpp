#include "engine/sql/query_statement.h"

#include "engine/sql/sql_parser.h"

namespace korvel::sql {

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
  Parser.ErrorCode = KORVEL_SQLPARSE;
  Parser.ErrorTable.clear();
  Parser.Context = "SQL statement";
  ClearQueries();
  Parser.SetText(text);
  Parser.NextToken();
  ParseCurrent();
}

bool TQueryStatement::HasNextStatement() const { return !Parser.IsToken(tcEnd); }

void TQueryStatement::ParseNextStatement() {
  ClearQueries();
  Parser.Context = "SQL statement";
  ParseCurrent();
}

void TQueryStatement::ParseCurrent() {
  StatementKind = skUnknown;
  MasterQuery = &NewQuery();
  TSqlParser(*this).ParseStatement(*MasterQuery);
  StatementKind = MasterQuery->StatementKind;
  if (StatementKind == skSelect) {
    MasterQuery->LiveRequested = RequestLive && !MasterQuery->IntoGiven;
    MasterQuery->MaxRowCount = MaxRowCount;
  } else {
    MasterQuery->LiveRequested = true;
    MasterQuery->MaxRowCount = -1;
  }
}

TDataQuery& TQueryStatement::NewQuery() {
  Queries.push_back(std::make_unique<TDataQuery>(*this));
  return *Queries.back();
}

void TQueryStatement::ClearQueries() {
  Parameters.clear();
  MasterQuery = nullptr;
  Queries.clear();
}

void TQueryStatement::AddParameter(TExpToken* node) { Parameters.push_back(node); }

TDataQuery* TQueryStatement::ParseSubSelect(TExpressionParser& parser) {
  (void)parser;  // the statement's own parser
  TDataQuery& query = NewQuery();
  TSqlParser(*this).ParseSubSelect(query);
  return &query;
}

}  // namespace korvel::sql
