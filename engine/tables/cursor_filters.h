#pragma once
// TCursorFilters: the cursor's filters (at most 64). A filter is a compiled boolean expression
// over the cursor's fields, or a callback of the component layer; an active filter keeps the
// bitmap of the records that pass it, and the view is the live records in the range that pass
// every active filter. Filters never change the order.
//
// Evaluate-last filters (callbacks, typically) stay at the end of the list and see only the
// records that passed the filters before them. A filter's bitmap is rebuilt when it is
// activated or its expression replaced, when the range or the index changes, and when another
// program changed the table; after the cursor's own changes only the changed record is
// evaluated again.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/storage/records_bitmap.h"
#include "engine/tables/filter_optimizer.h"

namespace korvel::sql {
class TExpToken;
}  // namespace korvel::sql

namespace korvel::index {

class TDataCursor;

//! Names a filter of one cursor; 0 names none, or all of them where an operation allows it.
using TFilterHandle = std::uint32_t;
inline constexpr TFilterHandle AllFilters = 0;
inline constexpr std::size_t MaxFilters = 64;

//! A record filter of the component layer: true keeps the record. `dataset` is what the filter
//! was added with; `record` is the stored image of record number `recordNo`.
using TRecordFilterCallback =
    std::function<bool(void* dataset, TDataCursor& cursor, const std::uint8_t* record, std::uint32_t recordNo)>;

struct TFilterOptions {
  //! `= 'Ab*'` compares the whole text, star included.
  bool NoPartialCompare = false;
  //! String equality ignores letter case.
  bool CaseInsensitive = false;
  //! An SQL source cursor may refuse an index whose keys cover most of the table.
  bool CostBased = false;
  //! Counts the keys of each condition during the analysis and reads records instead where
  //! that is cheaper than the keys.
  bool UseEstimates = false;
  //! Sees only the records that passed the filters before it; kept at the end of the list.
  bool EvaluateLast = false;
};

class TCursorFilters {
public:
  explicit TCursorFilters(TDataCursor& cursor);
  ~TCursorFilters();
  TCursorFilters(const TCursorFilters&) = delete;
  TCursorFilters& operator=(const TCursorFilters&) = delete;

  // The cursor's filter operations (see TDataCursor).
  TFilterHandle AddFilter(const std::string& text, const TFilterOptions& options);
  TFilterHandle AddFilter(sql::TExpToken* compiled, bool ownsTree, const TFilterOptions& options);
  TFilterHandle AddFilter(TRecordFilterCallback callback, void* dataset, const TFilterOptions& options);
  void DropFilter(TFilterHandle handle);
  void ActivateFilter(TFilterHandle handle);
  void DeactivateFilter(TFilterHandle handle);
  void SetFilterExpression(TFilterHandle handle, sql::TExpToken* compiled);
  std::size_t FilterCount() const { return Filters.size(); }
  std::uint32_t ActiveCount() const;
  bool IsActive(TFilterHandle handle) const;
  //! 0, 1 or 2; KORVEL_NOSUCHFILTER for an unknown handle.
  std::uint8_t OptimizeLevel(TFilterHandle handle) const;
  std::vector<TFilterCondition> Explain(TFilterHandle handle) const;
  //! Rates a compiled tree as a filter of this cursor would be rated, without adding one.
  std::uint8_t Rate(sql::TExpToken& compiled, bool useEstimates, bool costBased);
  std::uint64_t RecordsRead() const { return Optimizer.RecordsRead(); }

  // What the view is built with (TCursorNavigation).
  //! `view` := the records of `base` (those in question: range ∩ live) that pass every active
  //! filter. `all`: every active filter anew, else only those whose bitmap is due.
  void BuildBitmaps(const storage::TRecordsBitmap& base, storage::TRecordsBitmap& view, bool all);
  //! Whether any active filter's bitmap is due for a rebuild.
  bool AnyDue() const;
  //! After the cursor's own insert or modify: each active filter judges the record alone; true
  //! when it passes them all. `inBase`: it lies in the range.
  bool UpdateRecord(std::uint32_t record, const std::uint8_t* image, std::uint32_t slots, bool inBase);
  //! After the cursor's own delete.
  void RemoveRecord(std::uint32_t record);
  //! The scanning and per-record evaluation the view shares with the filters.
  TFilterOptimizer& GetOptimizer() { return Optimizer; }

  //! After the table's indexes changed: every expression filter analysed anew, bitmaps due.
  void Reanalyse();
  //! Gives an open clone the same filters, active where these are.
  void CopyTo(TDataCursor& clone) const;
  //! Drops every filter (at close).
  void Clear();

private:
  struct TFilter;

  TFilter& Find(TFilterHandle handle) const;
  TFilterHandle Insert(std::unique_ptr<TFilter> filter);
  void Analyse(TFilter& filter, bool estimates, bool costBased);
  //! The view combined again with the filters as they now stand, and the cursor back on its
  //! record, under the cursor's operation bracket.
  void Recombine();

  TDataCursor& Cursor;
  TFilterOptimizer Optimizer;
  std::vector<std::unique_ptr<TFilter>> Filters;
  TFilterHandle NextHandle = 1;
};

}  // namespace korvel::index
