#pragma once
// A condition placed on one source table of a query: the part of WHERE (or of an ON clause)
// that only that table's columns decide. Where the table's cursor can judge it, it becomes a
// filter of that cursor, so that the walk and the record count see only the rows meeting it;
// otherwise (a sub-select, an auto-increment function, a table a join step positions per
// source row) every row read from the table is asked.

#include <cstdint>

#include "engine/sql/query_items.h"

namespace korvel::sql {

class TColumnFetcher;

//! Whether a cursor filter over the table's own fields can evaluate the tree: it holds no
//! sub-select and no function that needs the query (LASTAUTOINC, IDENT_CURRENT).
bool FilterCanJudge(const TExpToken* tree);

class TTableCondition {
public:
  //! `compiled` is the condition compiled for the query's columns; the condition owns it.
  TTableCondition(TExpTree compiled, TColumnFetcher& columns, std::uint16_t sortId, std::uint16_t languageId)
      : Compiled(std::move(compiled)), Columns(columns), SortId(sortId), LanguageId(languageId) {}

  //! Whether the table's current row (in its RecordBuffer) meets the condition.
  bool Accepts() const;
  bool Filterable() const { return FilterCanJudge(Compiled.get()); }
  const TExpToken* Tree() const { return Compiled.get(); }
  //! The tree, for a filter of the table's cursor to own.
  TExpTree Release() { return std::move(Compiled); }

private:
  TExpTree Compiled;
  TColumnFetcher& Columns;
  std::uint16_t SortId;
  std::uint16_t LanguageId;
};

}  // namespace korvel::sql
