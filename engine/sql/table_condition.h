#pragma once
// A condition placed on one source table of a query: the part of WHERE (or of an ON clause)
// that only that table's columns decide. Every row read from the table must meet it before
// the join walk goes on with the row.
//
// For now the condition is evaluated on each row read. This is the one place where a cursor
// filter takes over: Place becomes an AddFilter (with the compiled tree, evaluate-last when
// the filter analysis cannot answer it from an index) plus ActivateFilter, Accepts is no
// longer asked, and the cursor's record count then reflects the condition by itself.

#include <cstdint>

#include "engine/sql/query_items.h"

namespace korvel::sql {

class TColumnFetcher;

class TTableCondition {
public:
  //! `compiled` is the condition compiled for the query's columns; the condition owns it.
  TTableCondition(TExpTree compiled, TColumnFetcher& columns, std::uint16_t sortId, std::uint16_t languageId)
      : Compiled(std::move(compiled)), Columns(columns), SortId(sortId), LanguageId(languageId) {}

  //! Whether the table's current row (in its RecordBuffer) meets the condition.
  bool Accepts() const;

private:
  TExpTree Compiled;
  TColumnFetcher& Columns;
  std::uint16_t SortId;
  std::uint16_t LanguageId;
};

}  // namespace korvel::sql
