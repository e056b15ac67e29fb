#pragma once
// One SELECT block of an SQL statement (the statement's master query, a UNION part, a
// sub-select, the SELECT of INSERT ... SELECT), or the single query of any other statement:
// what the parser read from the text, for preparation and execution to act on.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sql/query_items.h"
#include "engine/tables/record_sort.h"
#include "engine/values/field_definition.h"

namespace korvel::sql {

class TQueryStatement;
class TQueryColumns;

//! Statement kinds; the name of each is used in the end-of-statement message.
enum TStatementKind : std::uint8_t {
  skUnknown = 0,
  skSelect = 1,
  skInsert = 2,
  skUpdate = 3,
  skDelete = 4,
  skCreateTable = 5,
  skAlterTable = 6,
  skDropTable = 7,
  skCreateIndex = 8,
  skDropIndex = 9,
  skStartTransaction = 10,
  skRollback = 11,
  skCommit = 12,
};

//! "SELECT", "INSERT", ..., "COMMIT"; "UNKNOWN" for any other code.
std::string_view StatementKindName(std::uint8_t kind);

//! A comparison of two operands (=, <>, >, >=, <, <=).
bool IsComparison(const TExpToken& node);
//! The source tables whose columns the tree references.
std::set<TSourceTable*> TablesOf(const TExpToken* node);

class TDataQuery {
public:
  explicit TDataQuery(TQueryStatement& statement);
  //! Closes the source cursors and the result table (a temporary one disappears).
  ~TDataQuery();
  TDataQuery(const TDataQuery&) = delete;
  TDataQuery& operator=(const TDataQuery&) = delete;

  // Preparation of a SELECT: the source tables opened, the result columns typed, bound and
  // named, the result container made and the condition split into join steps and the parts
  // that are placed on single tables at each execution. Raises KORVEL_SQLPARSE.
  void Prepare();
  //! The source table and field of a column of the source tables; nullptr when none has it.
  //! Without a table name the first table that has the column; "*" names the table itself.
  TSourceTable* ResolveSourceColumn(std::string_view tableName, std::string_view columnName,
                                    storage::TFieldDescriptor* field = nullptr) const;
  //! The result column an ORDER BY, GROUP BY or HAVING reference names, or nullptr.
  TResultField* ResolveResultColumn(bool includeAggregates, std::string_view columnName,
                                    std::string_view tableName) const;
  //! Puts the single-table parts of the condition on their tables, or into RowCondition; the
  //! first pass only what an index may answer.
  void PlaceConditions(bool secondPass);
  //! Re-roots the join graph at the smallest inner-joined table when it is smaller than the
  //! driving table.
  void OptimizeJoinOrder();

  // Execution.
  //! Runs the query; its result cursor afterwards, before its first record.
  index::TDataCursor* Execute();
  //! The join walk: true while a combined row is in the source tables' buffers.
  bool FirstRow();
  bool NextRow();
  //! Folds a row into an accumulator; `start` begins a group (see SortRecords).
  void AccumulateRow(bool start, const std::uint8_t* row, std::uint8_t* accumulator);
  //! Completes the AVG columns of an output row.
  void FinishRow(std::uint8_t* row);
  //! The HAVING test of an output row.
  bool KeepRow(const std::uint8_t* row);
  //! Appends the rows of the union parts after this query to its result.
  void JoinUnionParts();
  //! Sorts the result by ORDER BY (when the order is not already given), limited by TOP.
  void ApplyOrderBy();
  //! IN (sub-select) for a sub-query: whether its result holds the value.
  bool ResultContains(const TExpToken& value);

  //! The source table of the correlation name (ignoring case), or nullptr.
  TSourceTable* FindSourceTable(std::string_view correlationName) const;
  //! ORDER BY was given (for the whole union when the query begins one).
  bool HasOrderBy() const { return !OrderBy.empty(); }

  TQueryStatement& Statement;
  std::uint8_t StatementKind = skUnknown;
  //! The text was parsed into this query (a query parses at most once).
  bool Parsed = false;

  bool IsSubQuery = false;
  //! The SELECT began with "(" and ended with ")".
  bool InParentheses = false;
  bool IsUnionPart = false;
  //! For a union part: the query before it.
  TDataQuery* UnionMaster = nullptr;
  //! The next part after UNION, and whether it was UNION ALL.
  TDataQuery* UnionNext = nullptr;
  bool UnionAll = false;

  bool Distinct = false;
  //! The select list is exactly "*".
  bool SelectStar = false;
  std::vector<std::unique_ptr<TResultField>> ResultFields;
  //! In join order: a RIGHT JOIN puts its table in front.
  std::vector<std::unique_ptr<TSourceTable>> SourceTables;
  //! More than one source table, or any join.
  bool MultipleTables = false;
  //! The JOIN ... ON conditions and then the WHERE condition, joined by AND.
  TExpTree Condition;
  std::vector<TGroupByField> GroupBy;
  TExpTree Having;
  std::vector<TOrderByField> OrderBy;
  bool OrderNoCase = false;
  std::int32_t TopCount = -1;
  bool WithLocks = false;
  std::uint16_t LanguageId = 0;
  std::uint16_t SortId = 0;
  bool LanguageGiven = false;
  bool SortGiven = false;
  //! ENCRYPTED WITH was given with a non-empty password.
  bool EncryptResult = false;
  //! ENCRYPTED WITH was given at all (an empty password asks for no encryption).
  bool EncryptionGiven = false;
  std::string ResultPassword;
  bool NoJoinOptimize = false;
  bool NoAutoInc = false;
  std::int32_t CommitInterval = 0;
  bool CommitIntervalGiven = false;
  bool CommitFlush = false;
  //! SELECT: the result table of INTO. Definition statements: the table worked on.
  std::string IntoTable;
  bool IntoMemory = false;
  //! INTO was given (a result table is made, so the result cannot be live).
  bool IntoGiven = false;
  bool LiveRequested = false;
  //! The caller's limit on result rows, -1 for none.
  std::int32_t MaxRowCount = -1;
  //! The SELECT of INSERT ... SELECT.
  TDataQuery* InsertQuery = nullptr;
  //! This SELECT of an INSERT ... SELECT reads no table the INSERT fills: the INSERT walks its
  //! rows itself and puts each in as it is made, without a result table in between.
  bool FeedsInsert = false;
  std::vector<TUpdateField> UpdateFields;
  std::vector<TUpdateValue> UpdateValues;

  // Preparation and execution.
  bool Prepared = false;
  //! The source cursor for a live result, the result table's cursor otherwise.
  index::TDataCursor* ResultCursor = nullptr;
  //! The cursor of a canned result table.
  std::unique_ptr<index::TDataCursor> ResultTable;
  storage::TDataDirectory* ResultDirectory = nullptr;
  TSourceTable* DrivingTable = nullptr;
  bool LiveResult = false;
  bool Grouped = false;
  bool SingleGroup = false;
  bool FastCount = false;
  bool HasAggregates = false;
  bool HasAverage = false;
  bool HasExpressionColumns = false;
  bool HasBlobColumns = false;
  bool HasBlobExpression = false;
  std::uint8_t OrderIndex = 255;
  bool OrderByIndex = false;
  bool OrderByExpression = false;
  bool OrderSatisfied = false;
  //! Parts of the condition spanning several tables that are no join step.
  TExpTree ResidualCondition;
  //! Single-table parts checked on each combined row rather than on their table.
  TExpTree RowCondition;
  double ExecutionTime = 0;
  //! Records of the result after execution; for INSERT, UPDATE and DELETE the rows changed.
  std::int32_t ResultCount = 0;
  //! INSERT ... SELECT, UPDATE, DELETE: rows between intermediate commits, 0 for none.
  std::int32_t CommitEvery = 0;
  //! The directories the query opened for its tables (closed with it).
  std::vector<storage::TDataDirectory*> OpenedDirectories;
  std::unique_ptr<TQueryColumns> Columns;
  //! Tables opened for LASTAUTOINC and IDENT_CURRENT, read-only.
  std::vector<std::unique_ptr<TSourceTable>> FunctionTables;
  //! The function table of that name, opened at its first use.
  TSourceTable& OpenFunctionTable(const std::string& tableName);

  // Definition statements.
  bool IfNotExists = false;
  bool IfExists = false;
  std::vector<TCreateField> CreateFields;
  std::vector<TCreateIndex> CreateIndexes;
  std::unique_ptr<TCreateIndex> TextIndex;
  std::vector<std::string> StopWords;
  bool StopWordsGiven = false;
  TCharSet SpaceChars;
  TCharSet IncludeChars;
  bool SpaceCharsGiven = false;
  bool IncludeCharsGiven = false;
  std::string Description;
  bool DescriptionGiven = false;
  std::int32_t BlobBlockSize = 512;
  bool BlobBlockSizeGiven = false;
  std::int32_t UserMajorVersion = 1;
  std::int32_t UserMinorVersion = 0;
  bool UserMajorVersionGiven = false;
  bool UserMinorVersionGiven = false;
  //! -1: the table's counter stays as it is.
  std::int32_t LastAutoInc = -1;
  bool LastAutoIncGiven = false;
  bool NoBackup = false;
  std::string DropIndexName;

private:
  friend class TQueryColumns;
  friend class TDataChange;
  void OpenSourceTables();
  void PrepareResultColumns();
  void CheckUnionPart();
  void FindOrderIndex();
  bool DecideLive() const;
  void SetUpLive();
  void SetUpCanned();
  void ExtractJoins();
  void ExtractJoinPart(TExpToken*& node, TExpToken* parent, bool& consumed);
  void AddJoinComparison(TExpToken* comparison, TExpToken* parent);
  void CheckSteps();
  void ResolveOrderBy();
  void ResolveGroupBy();
  void CheckDistinct();
  void ComputeOrderSatisfied();
  void CreateResultTable();
  void PrepareHaving();
  void PlacePart(TExpToken*& node, TExpToken* parent, bool secondPass, bool& consumed);
  void PlaceOn(TSourceTable& table, TExpTree part, bool secondPass, bool& consumed);
  void StartExecution();
  //! The read lock of every source table for one execution; `locked` gets the cursors that took it.
  void LockSourceTables(std::vector<index::TDataCursor*>& locked);
  //! No sort or merge follows production: the rows stay in the order and form written.
  bool RowsStayAsWritten() const;
  //! The rows of the last execution leave the result table.
  void EmptyResult();
  //! A produced row into the result table: over the row EmptyResult kept, else inserted.
  void WriteRow(std::uint8_t* row);
  //! The kept row goes when this execution wrote none.
  void DropKeptRow();
  //! The query's own result table, which no other cursor, program or transaction sees.
  bool ResultIsPrivate() const;
  //! Writes `row` over the private result's one row straight in its record cache; false (nothing
  //! changed) where that cannot be done.
  bool OverwriteKeptRow(const std::uint8_t* row);
  void ProduceRows();
  //! Result rows reach the table through a record sorter rather than one insert each.
  bool WritesThroughSorter() const;
  //! The row limit of the grouping or DISTINCT sort.
  std::int32_t FinalLimit() const;
  //! The ORDER BY sort is the only one and is made while the rows are produced.
  bool OrdersWhileProducing() const;
  //! A UNION removes this query's duplicates later: the produced rows may lose them at once,
  //! which keeps the first row of each, as the union does.
  bool DedupesEarly() const;
  //! The sort the produced rows go through: grouping, DISTINCT, ORDER BY or none.
  storage::TSortRequest ProductionRequest();
  storage::TSortRequest OrderByRequest() const;
  void ProduceSingleGroup();
  bool BuildRow(std::uint8_t* record);
  bool RowQualifies();
  bool ReadNext(TSourceTable& table);
  //! The table's current row meets its conditions and the condition of the step positioning it.
  bool Accepted(TSourceTable& table);
  bool First(TSourceTable& table, std::uint8_t kind);
  bool Next(TSourceTable& table);
  bool PositionStep(TTableJoin& step);
  bool PositionSteps(TSourceTable& table);
  //! The step's condition turned towards its target, and whether a filter can hold it.
  void PrepareStepFilter(TTableJoin& step);
  //! A copy of a step's turned condition with each comparison's right side (the source's)
  //! replaced by its value on the combined row; `impossible` when a NULL value among the ANDed
  //! comparisons leaves no row to find.
  TExpToken* BindStepCondition(const TExpToken& node, bool underAnd, bool& impossible);
  bool Progress();
  void FinalProgress();
  //! The table's rows meeting its conditions: its cursor's view when filters can judge them.
  std::uint32_t ConditionedCount(TSourceTable& table);
  //! Whether the table's cursor rates the part answerable by its indexes (wholly or partly).
  bool IndexAnswers(TSourceTable& table, const TExpToken* part) const;
  //! The conditions a cursor filter can judge become active filters of their tables' cursors.
  void FilterConditions();
  TExpToken* CompileForRows(const TExpToken* tree) const;
  void AppendTo(TExpTree& tree, TExpTree part);

  //! The copy of the condition that placement works on during one execution.
  TExpTree PlacementCopy;
  TExpTree CompiledResidual;
  TExpTree CompiledRow;
  TExpTree CompiledHaving;
  //! The sorted values of the first result column, for IN (sub-select).
  std::vector<TExpTree> ResultValues;
  bool ResultValuesTaken = false;
  // Progress of one execution.
  std::uint32_t ProgressTotal = 0;
  std::uint32_t ProgressDone = 0;
  int ProgressLast = 0;
  std::uint32_t ProgressRecord = 0;
  bool AbortRequested = false;
  //! EmptyResult left the last execution's one row for WriteRow to write over.
  bool RowKept = false;
  //! A write over the kept row failed: the slot on disk may be torn, the next execution
  //! starts the result table afresh.
  bool KeptRowTorn = false;
  //! RUNSUM: the running sums of the previous group, carried into the next.
  bool FirstGroup = true;
  //! BuildRow's buffers for one field's value.
  std::vector<std::uint8_t> FieldBytes;
  std::string BlobBytes;
};

}  // namespace korvel::sql
