#pragma once
// Preparing and running INSERT, UPDATE and DELETE. UPDATE and DELETE find their rows with the
// join walk of a SELECT (the changed table drives it, narrowed by the filters its conditions
// become); INSERT ... SELECT puts in the rows of its SELECT as that SELECT's walk makes them,
// unless the SELECT reads the table being filled or must see all its rows before the first
// (grouping, DISTINCT, ORDER BY, UNION): then it reads the result the SELECT made before.
//
// Every row goes through the changed table's cursor, so its validation, key checks, record
// locks and auto-increment rules apply row by row. INSERT ... SELECT, UPDATE and DELETE run
// in portions: outside a transaction they start one of their own on the table's database and
// commit it every CommitEvery changed rows (COMMIT INTERVAL, else as many rows as twice the
// session's record buffer bytes hold, at most its record buffer count and 65536; on a table
// that takes locks a portion also ends at 1024 runs of neighbouring records changed, since
// every row keeps its record lock until the commit and a long lock list slows each further
// lock); a failure rolls back the portion it happened in, the portions committed before it
// stay, and ResultCount counts them. Inside the caller's transaction nothing is committed unless COMMIT INTERVAL asks.
// COMMIT INTERVAL 0 asks for no intermediate commit; records too large for two record buffers
// are committed one by one.

#include <cstdint>
#include <span>
#include <vector>

#include "engine/sql/data_query.h"

namespace korvel::sql {

//! INSERT, UPDATE or DELETE.
bool IsDataChangeStatement(std::uint8_t kind);

class TDataChange {
public:
  //! Opens the tables, resolves the target columns and types the values; for UPDATE and
  //! DELETE also the join steps. Raises KORVEL_SQLPARSE. REQUIRES: a parsed changing query of
  //! a statement bound to a directory, whose INSERT ... SELECT query is prepared.
  static void Prepare(TDataQuery& query);
  //! Changes the rows; query.ResultCount is the rows changed (also after a failure: the rows
  //! of the portions committed). REQUIRES: Prepare, and an INSERT ... SELECT query executed.
  static void Execute(TDataQuery& query);

private:
  static void ResolveTargets(TDataQuery& query);
  static void TypeValues(TDataQuery& query);
  static void CompileValues(TDataQuery& query, TQueryColumns& owner);
  class TTextRecoding;
  //! `recodings`: per target column the recoding of its text into the table's code page, or
  //! null; empty when no column needs one.
  static void WriteValues(TDataQuery& query, std::uint8_t* record, const std::uint8_t* row, TQueryColumns& owner,
                          bool update, std::span<const TTextRecoding* const> recodings = {});
  //! The recodings of the values of INSERT ... SELECT and UPDATE: from the code page of the
  //! table each comes from (of the statement's locale for an expression) into the changed
  //! table's; empty when none is needed.
  static std::vector<const TTextRecoding*> PlanRecodings(const TDataQuery& query);
  static void InsertValues(TDataQuery& query);
  static void InsertSelect(TDataQuery& query);
  //! Whether the SELECT's rows may go in as its walk makes them (see FeedsInsert).
  static bool MayFeedInsert(const TDataQuery& query);
  static void InsertWalkedRows(TDataQuery& query);
  //! A value of INSERT ... SELECT that is a source table's field of the target column's type,
  //! copied from the source row into the new record without building a result row.
  struct TFieldCopy {
    const TSourceTable* Table;
    const storage::TFieldDescriptor* In;
    const storage::TFieldDescriptor* Out;
    //! An auto-increment value into an integer column.
    bool Counter;
    //! Text from a table of another code page.
    const TTextRecoding* Recoding;
  };
  //! One copy per target column, or none when any value needs building.
  static std::vector<TFieldCopy> PlanFieldCopies(const TDataQuery& query);
  static void CopyFields(const std::vector<TFieldCopy>& copies, index::TDataCursor& cursor, std::uint8_t* record);
  static void Update(TDataQuery& query);
  static void Delete(TDataQuery& query);
  static void StartWalk(TDataQuery& query);
  //! Goes on with the walk after `record` of the changed table left its cursor's view.
  static bool WalkOnAfter(TDataQuery& query, std::uint32_t record);
  //! The changed table's qualifying rows, each given to `change` with its record number;
  //! `change` answers whether the record left the view.
  template <class TChange>
  static void WalkRows(TDataQuery& query, TChange&& change);
};

}  // namespace korvel::sql
