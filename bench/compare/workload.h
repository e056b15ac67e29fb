#pragma once
// The side-by-side comparison: the workloads, the generated item rows they run over and the
// interface each backend (the engine's cursor, SQLite's C API) implements. Rows are made from
// their id alone, so no process keeps the data set in memory and both backends see the same
// rows in the same order.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::compare {

enum class TWorkload {
  Insert,
  PointLookup,
  NameLookup,
  IndexScan,
  RangeScan,
  FilterCountEqual,
  FilterCountRange,
  FilterCountUnindexed,
  FilterCountAnd,
  FilterScanEqual,
  FilterScanRange,
  FilterScanUnindexed,
  FilterScanAnd,
  ReadMemos,
  SqlPoint,
  SqlCount,
  SqlJoin,
  SqlGroup,
  SqlOrder,
  SqlDistinct,
  SqlUnion,
  SqlInsertSelect,
  SqlUpdate,
  SqlDelete,
  ColdOpen,
  ReaderWriter,
  Update,
  Delete,
  WordSearch,
};

struct TWorkloadInfo {
  TWorkload Id;
  const char* Key;    // for --workload and JSON
  const char* Title;  // for the table
  const char* Unit;   // what one operation is
};

//! In the order they run: each later workload finds the table the earlier ones left.
inline constexpr TWorkloadInfo Workloads[] = {
    {TWorkload::Insert, "insert", "bulk insert", "row"},
    {TWorkload::PointLookup, "point", "lookup by primary key, random", "lookup"},
    {TWorkload::NameLookup, "secondary", "lookup by name (secondary), random", "lookup"},
    {TWorkload::IndexScan, "scan", "full scan in name order", "row"},
    {TWorkload::RangeScan, "range", "range scans of 1% (one type)", "row"},
    {TWorkload::FilterCountEqual, "filter-count-eq", "count where indexed = (1%)", "count"},
    {TWorkload::FilterCountRange, "filter-count-range", "count where indexed BETWEEN (5%)", "count"},
    {TWorkload::FilterCountUnindexed, "filter-count-plain", "count where unindexed < (1%)", "count"},
    {TWorkload::FilterCountAnd, "filter-count-and", "count where indexed = AND unindexed", "count"},
    {TWorkload::FilterScanEqual, "filter-scan-eq", "rows where indexed = (1%)", "row"},
    {TWorkload::FilterScanRange, "filter-scan-range", "rows where indexed BETWEEN (5%)", "row"},
    {TWorkload::FilterScanUnindexed, "filter-scan-plain", "rows where unindexed < (1%)", "row"},
    {TWorkload::FilterScanAnd, "filter-scan-and", "rows where indexed = AND unindexed", "row"},
    {TWorkload::ReadMemos, "memo", "read every memo", "memo"},
    {TWorkload::SqlPoint, "sql-point", "SQL: row by primary key", "query"},
    {TWorkload::SqlCount, "sql-count", "SQL: COUNT(*) of one type", "query"},
    {TWorkload::SqlJoin, "sql-join", "SQL: borrowers joined to items", "row"},
    {TWorkload::SqlGroup, "sql-group", "SQL: GROUP BY type, COUNT, SUM", "row"},
    {TWorkload::SqlOrder, "sql-order", "SQL: ORDER BY name, whole table", "row"},
    {TWorkload::SqlDistinct, "sql-distinct", "SQL: DISTINCT type, lent", "row"},
    {TWorkload::SqlUnion, "sql-union", "SQL: UNION of two halves", "row"},
    {TWorkload::SqlInsertSelect, "sql-insert", "SQL: INSERT ... SELECT whole table", "row"},
    {TWorkload::SqlUpdate, "sql-update", "SQL: UPDATE 10% by a condition", "row"},
    {TWorkload::SqlDelete, "sql-delete", "SQL: DELETE 10% by a condition", "row"},
    {TWorkload::ColdOpen, "open", "open table + first record, new process", "open"},
    {TWorkload::ReaderWriter, "concurrent", "reader scanning / writer updating", "row / update"},
    {TWorkload::Update, "update", "update 10% by key (type, code)", "row"},
    {TWorkload::Delete, "delete", "delete 10% by key", "row"},
    {TWorkload::WordSearch, "words", "word search in memos (ids of the rows)", "search"},
};

//! Item types 1..TypeCount: each type holds about 1% of the rows.
inline constexpr std::int32_t TypeCount = 100;

//! One generated row of the item table.
struct TItem {
  std::int32_t Id = 0;  // the auto-increment number the row gets when inserted in order
  std::int32_t Type = 0;
  char Name[51] = {};
  std::uint8_t NameLength = 0;
  std::int64_t Code = 0;
  bool Lent = false;
  std::int32_t Date = 0;  // whole days since 1899-12-30
  char Memo[256] = {};
  std::uint16_t MemoLength = 0;
};

//! A 64-bit mix of the seed, a stream number and an index (splitmix64).
inline std::uint64_t Mix(std::uint64_t seed, std::uint64_t stream, std::uint64_t index) {
  std::uint64_t z = seed * 0x9E3779B97F4A7C15ull + stream * 0xBF58476D1CE4E5B9ull + index + 0x632BE59BD9B4E5Bull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

//! Row `id` (1-based) of the data set of `seed`.
void MakeItem(std::uint64_t seed, std::int32_t id, TItem& item);

//! The i-th of `count` distinct ids in 1..rows, in a scrambled order (i < rows).
std::int32_t PermutedId(std::uint64_t seed, std::uint64_t stream, std::uint32_t rows, std::uint32_t i);

using TClock = std::chrono::steady_clock;

struct TResult {
  std::uint64_t Operations = 0;
  //! A sum over what was read; equal for both backends when they found the same rows.
  std::uint64_t Check = 0;
};

//! The conditions of the filter workloads, on the item table.
enum class TFilterKind {
  Equal,      // NumTipPredm = k: about 1% of the rows, through NumTipPredm_Index
  Range,      // NumTipPredm BETWEEN k AND k + 4: about 5%, through the same index
  Unindexed,  // KodPredm < c: about 1%, no index
  And,        // NumTipPredm = k AND VziatPredm = TRUE: the index, then half of its rows
};

//! The constants of the i-th filter of a workload (k, c), the same for every backend.
inline std::int32_t FilterType(std::uint64_t seed, TFilterKind kind, std::uint32_t i) {
  const std::uint64_t h = Mix(seed, 70, i);
  return std::int32_t(1 + h % std::uint64_t(kind == TFilterKind::Range ? TypeCount - 4 : TypeCount));
}
inline std::int64_t FilterCode(std::uint32_t i) {
  // Codes are uniform over 0..2^63 - 1: a hundredth of that, moved a little for each filter.
  return std::int64_t((std::uint64_t(1) << 63) / 100) + std::int64_t(i) * 1'000'000'007LL;
}

struct TPlan {
  std::uint64_t Seed = 20240601;
  std::uint32_t Rows = 0;
  std::uint32_t Lookups = 0;
  std::uint32_t RangeScans = 0;
  //! Filters each filter workload counts or scans (stopping at the deadline).
  std::uint32_t Filters = 0;
  std::uint32_t Batch = 1000;
  double ConcurrentSeconds = 2;
  std::uint32_t ColdOpens = 10;
  std::uint32_t WordSearches = 100;
  //! Inserts, lookups, full scans, updates and deletes stop here; the rate is that of what was done.
  TClock::time_point Deadline = TClock::time_point::max();

  //! Looks at the clock every 64 operations.
  bool Expired(std::uint64_t i) const { return (i & 63) == 0 && TClock::now() >= Deadline; }
  //! How many operations the workload has when nothing stops it early (0: not counted ahead).
  std::uint64_t Expected(TWorkload workload) const {
    switch (workload) {
      case TWorkload::Insert:
      case TWorkload::IndexScan:
      case TWorkload::ReadMemos: return Rows;
      case TWorkload::PointLookup:
      case TWorkload::NameLookup: return Lookups;
      case TWorkload::Update:
      case TWorkload::Delete: return Rows / 10;
      default: return 0;
    }
  }
};

//! What each backend does; the caller times the calls and runs each in its own process.
class TBackend {
public:
  virtual ~TBackend() = default;
  virtual std::string Name() const = 0;
  //! The empty table with its indexes, open.
  virtual void Create() = 0;
  //! The table the earlier workloads left, open.
  virtual void Open() = 0;
  virtual void Close() = 0;

  virtual TResult Insert(const TPlan& plan) = 0;
  virtual TResult PointLookups(const TPlan& plan) = 0;
  virtual TResult NameLookups(const TPlan& plan) = 0;
  virtual TResult IndexScan(const TPlan& plan) = 0;
  virtual TResult RangeScans(const TPlan& plan) = 0;
  //! `plan.Filters` filters of the kind, one after another: with `count` one count each (an
  //! operation), else every passing row read (an operation each).
  virtual TResult Filter(const TPlan& plan, TFilterKind kind, bool count) = 0;
  virtual TResult ReadMemos(const TPlan& plan) = 0;
  virtual TResult ReadFirst() = 0;
  //! Full scans in primary order, one after another, until the deadline.
  virtual TResult ScanUntil(TClock::time_point deadline) = 0;
  //! Updates of random rows by key until the deadline.
  virtual TResult UpdateUntil(const TPlan& plan, TClock::time_point deadline) = 0;
  virtual TResult Updates(const TPlan& plan) = 0;
  //! The borrower table of the SQL join (one borrower per 10 items, of item 10i - 3), made
  //! once; not timed.
  virtual void PrepareSql(const TPlan& plan) = 0;
  //! The copy table of the changing SQL workloads (the item table's columns but the memo, its
  //! indexes): emptied for INSERT ... SELECT, else filled when it is not there; not timed.
  virtual void PrepareCopy(const TPlan& plan, bool empty) = 0;
  //! One of the SQL workloads; the check sums every integer value of every result row and
  //! counts its non-NULL texts; for a changing statement it is the rows changed.
  virtual TResult Sql(const TPlan& plan, TWorkload workload) = 0;
  virtual TResult Deletes(const TPlan& plan) = 0;
  //! What a workload needs before its clock starts: the word searches' table of the rows'
  //! memos with a word index over them, built once.
  virtual void Prepare(TWorkload workload, const TPlan& plan) = 0;
  //! Word searches over that table: each gives the ids of the rows whose memo holds its words
  //! (`WordQuery`), as the count and the sum of the ids.
  virtual TResult WordSearches(const TPlan& plan) = 0;
};

//! Search `i` of the word searches, in the syntax both backends read alike: one memo word, two
//! words (both must occur), or the first two letters of one with `*` (a word with that prefix).
std::string WordQuery(std::uint64_t seed, std::uint32_t i);

//! Fills the copy table from the item table.
inline constexpr const char* CopyInsertText =
    "INSERT INTO Kopiia (NumPredm, NumTipPredm, NamePredm, KodPredm, VziatPredm, DataPredm) "
    "SELECT NumPredm, NumTipPredm, NamePredm, KodPredm, VziatPredm, DataPredm FROM Predmety";

//! The SQL text of a workload, the same for both backends; `?` are bound by SqlParameters.
inline const char* SqlText(TWorkload workload) {
  switch (workload) {
    case TWorkload::SqlPoint: return "SELECT NumPredm, NumTipPredm, NamePredm, KodPredm FROM Predmety WHERE NumPredm = ?";
    case TWorkload::SqlCount: return "SELECT COUNT(*) FROM Predmety WHERE NumTipPredm = ?";
    case TWorkload::SqlJoin:
      return "SELECT M.NameMan, P.NumPredm, P.NumTipPredm FROM Man M JOIN Predmety P ON M.NumPredm = P.NumPredm";
    case TWorkload::SqlGroup: return "SELECT NumTipPredm, COUNT(*), SUM(NumPredm) FROM Predmety GROUP BY NumTipPredm";
    case TWorkload::SqlOrder: return "SELECT NumPredm, NamePredm FROM Predmety ORDER BY NamePredm, NumPredm";
    case TWorkload::SqlDistinct: return "SELECT DISTINCT NumTipPredm, VziatPredm FROM Predmety";
    case TWorkload::SqlUnion:
      return "SELECT NumTipPredm, VziatPredm FROM Predmety WHERE NumPredm <= ? UNION "
             "SELECT NumTipPredm, VziatPredm FROM Predmety WHERE NumPredm > ?";
    case TWorkload::SqlInsertSelect: return CopyInsertText;
    case TWorkload::SqlUpdate: return "UPDATE Kopiia SET KodPredm = KodPredm + 1, VziatPredm = TRUE WHERE NumTipPredm <= 10";
    case TWorkload::SqlDelete: return "DELETE FROM Kopiia WHERE NumTipPredm > 90";
    default: return "";
  }
}

inline bool IsSqlWorkload(TWorkload workload) {
  return workload >= TWorkload::SqlPoint && workload <= TWorkload::SqlDelete;
}

//! INSERT, UPDATE, DELETE: one operation is a row changed.
inline bool IsSqlChange(TWorkload workload) {
  return workload >= TWorkload::SqlInsertSelect && workload <= TWorkload::SqlDelete;
}

//! How many times a SQL workload runs its statement, and what one operation counts.
inline std::uint32_t SqlRuns(const TPlan& plan, TWorkload workload) {
  switch (workload) {
    case TWorkload::SqlPoint: return plan.Lookups;
    // As many counts as points: twenty counts are over in a few milliseconds, too short a time
    // to measure; both stop at the budget.
    case TWorkload::SqlCount: return plan.Lookups;
    default: return 1;
  }
}

//! The parameter values of run i of a SQL workload.
inline std::vector<std::int64_t> SqlParameters(const TPlan& plan, TWorkload workload, std::uint32_t i) {
  switch (workload) {
    case TWorkload::SqlPoint: return {PermutedId(plan.Seed, 3, plan.Rows, i % plan.Rows)};
    case TWorkload::SqlCount: return {std::int64_t(1 + i % TypeCount)};
    case TWorkload::SqlUnion: return {plan.Rows / 2, plan.Rows / 2};
    default: return {};
  }
}

//! The new values an update gives row `id`.
inline void UpdatedValues(std::uint64_t seed, std::int32_t id, std::uint64_t round, std::int32_t& type,
                          std::int64_t& code) {
  const std::uint64_t h = Mix(seed, 100 + round, std::uint64_t(id));
  type = std::int32_t(1 + h % TypeCount);
  code = std::int64_t(h >> 1);
}

}  // namespace korvel::compare
