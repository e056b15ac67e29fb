// TCursorFilters: adding, activating and dropping filters, and their bitmaps in the view.
#include "engine/tables/cursor_filters.h"

#include <algorithm>
#include <cstring>

#include "engine/errors/engine_error.h"
#include "engine/expressions/exp_token_stack.h"
#include "engine/expressions/expression_checker.h"
#include "engine/expressions/expression_evaluator.h"
#include "engine/expressions/expression_parser.h"
#include "engine/expressions/record_source.h"
#include "engine/tables/data_cursor.h"
#include "engine/tables/data_cursor_inline.h"
#include "engine/tables/data_directory.h"
#include "engine/tables/data_table.h"

namespace korvel::index {

using sql::TExpToken;
using storage::TRecordsBitmap;

// One filter with the bitmap of the records it lets through. It is either a callback with its
// dataset or a compiled expression with its plan. The bitmap can be trusted while Due is false,
// and changes to records are carried into it while the filter is active.
struct TCursorFilters::TFilter {
  TFilterHandle Handle = 0;
  bool Active = false;
  bool IsCallback = false;
  TRecordFilterCallback Callback;
  // Handed back to the callback as it came; nothing here looks into it.
  void* Dataset = nullptr;
  //! The text it was made from, when it was made from one (a clone makes it again).
  std::string Text;
  TExpToken* Expression = nullptr;
  // False when the caller lends the tree, which must then outlive the filter.
  bool OwnsExpression = false;
  TFilterOptions Options;
  // Made by the optimizer for the present Expression, so a new expression needs a new plan.
  TFilterPlan Plan;
  //! From the process's pool, and back to it: filters come and go once per row of a join.
  std::unique_ptr<TRecordsBitmap> Bitmap = storage::TRecordsBitmapStack::Take(0);
  //! The bitmap no longer stands for the records (activated, replaced, or an earlier one changed).
  bool Due = true;

  ~TFilter() {
    if (OwnsExpression) sql::ReleaseTree(Expression);
    storage::TRecordsBitmapStack::Give(std::move(Bitmap));
  }
  // A callback has no expression to analyse and rates 0. Level 2 is treated below as answered
  // without reading records, which exempts an evaluate-last filter from waiting for the others.
  std::uint8_t Level() const { return IsCallback || !Expression ? 0 : Expression->OptimizeLevel; }
};

namespace {

// The columns a filter's text names: the cursor's fields.
class TFieldColumns final : public sql::TRecordSource {
public:
  // Gives names and types for checking and compiling a filter text. There is no record at that
  // point, so the image is empty and blob reads report failure.
  explicit TFieldColumns(const TDataCursor& cursor) : Cursor(cursor), Columns(*this) {}
  const std::vector<storage::TFieldDescriptor>& FieldDescriptors() const override {
    return Cursor.GetFieldDescriptors();
  }
  std::size_t RecordSize() const override { return Cursor.GetRecordSize(); }
  std::span<const std::uint8_t> RecordImage() const override { return {}; }
  bool ReadBlob(const storage::TFieldDescriptor&, std::span<const std::uint8_t>, std::string&) override {
    return false;
  }

  const TDataCursor& Cursor;
  sql::TRecordColumns Columns;
};

// Copies a tree node by node, setting each parent link to the new parent. The partial copy is held
// by a releaser, so an exception further down frees what was built.
TExpToken* CopyTree(const TExpToken* node, TExpToken* parent) {
  if (!node) return nullptr;
  std::unique_ptr<TExpToken, sql::TTreeReleaser> copy(sql::NewToken());
  copy->Assign(*node);
  copy->Parent = parent;
  // Child links are cleared before the recursion: if Assign carried them over, an exception would
  // make the releaser free children of the source tree.
  copy->Left = nullptr;
  copy->Right = nullptr;
  copy->Arguments.clear();
  copy->Left = CopyTree(node->Left, copy.get());
  copy->Right = CopyTree(node->Right, copy.get());
  for (std::size_t i = 0; i < node->Arguments.size(); ++i) copy->SetArgument(i, CopyTree(node->Arguments[i], copy.get()));
  return copy.release();
}

// A text of blanks alone gives an empty string, which AddFilter refuses.
std::string Trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

TCursorFilters::TCursorFilters(TDataCursor& cursor) : Cursor(cursor), Optimizer(cursor) {}

// Placed here because TFilter is complete only in this source, and destroying the filters needs
// the complete type.
TCursorFilters::~TCursorFilters() = default;

// Raises KORVEL_NOSUCHFILTER for an unknown handle. Some callers ignore the result and use the
// call purely as that check.
TCursorFilters::TFilter& TCursorFilters::Find(TFilterHandle handle) const {
  for (const auto& filter : Filters)
    if (filter->Handle == handle) return *filter;
  Cursor.Raise(KORVEL_NOSUCHFILTER);
}

std::uint32_t TCursorFilters::ActiveCount() const {
  return std::uint32_t(std::count_if(Filters.begin(), Filters.end(), [](const auto& f) { return f->Active; }));
}

bool TCursorFilters::IsActive(TFilterHandle handle) const { return Find(handle).Active; }

std::uint8_t TCursorFilters::OptimizeLevel(TFilterHandle handle) const { return Find(handle).Level(); }

std::vector<TFilterCondition> TCursorFilters::Explain(TFilterHandle handle) const {
  const TFilter& filter = Find(handle);
  if (filter.IsCallback || !filter.Expression) {
    TFilterCondition condition;
    condition.Text = "record-filter callback";
    return {condition};
  }
  return Optimizer.Explain(*filter.Expression, filter.Plan);
}

// Rates a tree without adding it as a filter. The plan is thrown away; the analysis leaves its
// level in the tree itself.
std::uint8_t TCursorFilters::Rate(TExpToken& compiled, bool useEstimates, bool costBased) {
  Cursor.RequireOpen();
  TFilterPlan plan;
  Cursor.Run([&] { Optimizer.Analyse(compiled, plan, useEstimates, costBased); });
  return compiled.OptimizeLevel;
}

// --- Adding -----------------------------------------------------------------------------------

TFilterHandle TCursorFilters::Insert(std::unique_ptr<TFilter> filter) {
  // A new filter starts inactive; ActivateFilter brings it into the view.
  filter->Handle = NextHandle++;
  const TFilterHandle handle = filter->Handle;
  auto at = Filters.end();
  // Ordinary filters go in front of the first evaluate-last one, which go to the end. With A
  // ordinary and B evaluate-last, adding an ordinary C gives A, C, B. BuildBitmaps, UpdateRecord
  // and the marking of later filters as due depend on this order.
  if (!filter->Options.EvaluateLast)
    at = std::find_if(Filters.begin(), Filters.end(), [](const auto& f) { return f->Options.EvaluateLast; });
  Filters.insert(at, std::move(filter));
  return handle;
}

void TCursorFilters::Analyse(TFilter& filter, bool estimates, bool costBased) {
  if (!filter.Expression) return;
  Cursor.Run([&] { Optimizer.Analyse(*filter.Expression, filter.Plan, estimates, costBased); });
}

// Parses, checks and compiles the text, then analyses it for the indexes. The filter is put in the
// list last, so a failure at an earlier step leaves the list unchanged and the smart pointers free
// the trees.
TFilterHandle TCursorFilters::AddFilter(const std::string& text, const TFilterOptions& options) {
  Cursor.RequireOpen();
  if (Filters.size() >= MaxFilters) Cursor.Raise(KORVEL_INTERNALLIMIT);
  const std::string trimmed = Trimmed(text);
  if (trimmed.empty()) Cursor.RaiseErrorWithText(KORVEL_INVALIDFILTER, "filter expression is empty");
  sql::TExpressionParser parser;
  parser.ErrorCode = KORVEL_INVALIDFILTER;
  parser.ErrorDatabase = Cursor.GetDirectory().DisplayName();
  parser.ErrorTable = Cursor.GetTableName();
  parser.Context = "filter expression";
  parser.SetText(trimmed);
  parser.NextToken();
  std::unique_ptr<TExpToken, sql::TTreeReleaser> tree(parser.ParseExpression(sql::FilterParseFlags));
  // The expression must use up the whole text; a symbol left over after a complete expression is
  // an error, not ignored.
  if (!parser.IsToken(sql::tcEnd))
    parser.RaiseError("Unknown or unexpected symbol '" + parser.TokenText() + "' found in filter expression");
  TFieldColumns columns(Cursor);
  sql::CheckFilterExpression(parser.ErrorDatabase, parser.ErrorTable, &columns.Columns, tree.get());
  auto filter = std::make_unique<TFilter>();
  // Kept so that a clone can build the filter again from the text against its own fields.
  filter->Text = trimmed;
  filter->Options = options;
  filter->Expression = sql::CompileExpression(tree.get(), &columns.Columns, options.NoPartialCompare,
                                              options.CaseInsensitive, Cursor.SortId, Cursor.LanguageId);
  filter->OwnsExpression = true;
  Analyse(*filter, options.UseEstimates, options.CostBased);
  return Insert(std::move(filter));
}

TFilterHandle TCursorFilters::AddFilter(TExpToken* compiled, bool ownsTree, const TFilterOptions& options) {
  Cursor.RequireOpen();
  // Takes hold of an owned tree before the first check, so that a refused filter does not leave
  // the caller with a tree it has already given away.
  std::unique_ptr<TExpToken, sql::TTreeReleaser> owned(ownsTree ? compiled : nullptr);
  if (Filters.size() >= MaxFilters) Cursor.Raise(KORVEL_INTERNALLIMIT);
  if (!compiled) Cursor.RaiseErrorWithText(KORVEL_INVALIDFILTER, "filter expression is empty");
  if (compiled->DataType != sql::ftBoolean)
    Cursor.RaiseErrorWithText(KORVEL_INVALIDFILTER, "filter expression must be a boolean expression");
  auto filter = std::make_unique<TFilter>();
  filter->Options = options;
  filter->Expression = compiled;
  filter->OwnsExpression = ownsTree;
  // From here the filter frees the tree, and keeping the guard would free it twice. For a lent
  // tree the guard holds null and this does nothing.
  owned.release();
  Analyse(*filter, options.UseEstimates, options.CostBased);
  return Insert(std::move(filter));
}

TFilterHandle TCursorFilters::AddFilter(TRecordFilterCallback callback, void* dataset, const TFilterOptions& options) {
  Cursor.RequireOpen();
  if (Filters.size() >= MaxFilters) Cursor.Raise(KORVEL_INTERNALLIMIT);
  if (!callback) Cursor.RaiseErrorWithText(KORVEL_INVALIDFILTER, "filter expression is invalid");
  auto filter = std::make_unique<TFilter>();
  filter->IsCallback = true;
  filter->Callback = std::move(callback);
  filter->Dataset = dataset;
  filter->Options = options;
  return Insert(std::move(filter));
}

// --- Activating, deactivating, dropping -----------------------------------------------------------

void TCursorFilters::Recombine() {
  TCursorNavigation& navigation = Cursor.Navigation;
  Cursor.Run([&] {
    TCursorSavedPosition saved;
    // The position is saved before the view changes, then sought again in the new view. The filter
    // count and the bitmap switch are set before CombineView.
    Cursor.SavePosition(saved);
    navigation.SetActiveFilterCount(ActiveCount());
    // Natural order uses the bitmap even without filters; an index order needs it while at least
    // one filter is active.
    navigation.SetViewBitmapActive(Cursor.IsNaturalOrder() || ActiveCount() > 0);
    navigation.CombineView();
    navigation.Reposition(saved);
    Cursor.LoadCurrentRecord(storage::rdForward);
  });
}

void TCursorFilters::ActivateFilter(TFilterHandle handle) {
  Cursor.RequireOpen();
  std::vector<TFilter*> changed;
  // Gathers just the filters that are inactive now, so that a failure switches off these and not
  // ones that were active before.
  for (const auto& filter : Filters)
    if ((handle == AllFilters || filter->Handle == handle) && !filter->Active) changed.push_back(filter.get());
  // An unknown handle is refused here, before a filter has been changed.
  if (handle != AllFilters) Find(handle);
  if (changed.empty()) return;
  // Due because UpdateRecord passes over inactive filters, so the bitmap may have missed changes
  // to records.
  for (TFilter* filter : changed) filter->Active = filter->Due = true;
  try {
    Recombine();
  } catch (...) {
    // The view stays as it was, without them.
    for (TFilter* filter : changed) filter->Active = false;
    // Recombine may have set both values before it threw, so they are computed again from the
    // filters that remain active.
    Cursor.Navigation.SetActiveFilterCount(ActiveCount());
    Cursor.Navigation.SetViewBitmapActive(Cursor.IsNaturalOrder() || ActiveCount() > 0);
    throw;
  }
}

void TCursorFilters::DeactivateFilter(TFilterHandle handle) {
  Cursor.RequireOpen();
  if (handle != AllFilters) Find(handle);
  bool any = false;
  bool after = false;
  // Relies on the list order to find the filters affected. With A ordinary and B and C
  // evaluate-last, deactivating B marks C as due and leaves A alone, since A does not depend on B.
  for (const auto& filter : Filters) {
    if ((handle == AllFilters || filter->Handle == handle) && filter->Active) {
      filter->Active = false;
      any = after = true;
    } else if (after && filter->Options.EvaluateLast) {
      // It saw only what the dropped one let through.
      filter->Due = true;
    }
  }
  if (any) Recombine();
}

void TCursorFilters::DropFilter(TFilterHandle handle) {
  Cursor.RequireOpen();
  if (handle != AllFilters) Find(handle);
  bool active = false, after = false;
  for (auto it = Filters.begin(); it != Filters.end();) {
    if (handle == AllFilters || (*it)->Handle == handle) {
      // Noted before the erase destroys the filter. Dropping an inactive filter changes neither
      // the view nor the bitmaps of the others, so it needs no Recombine.
      active = active || (*it)->Active;
      after = after || (*it)->Active;
      it = Filters.erase(it);
    } else {
      if (after && (*it)->Options.EvaluateLast) (*it)->Due = true;
      ++it;
    }
  }
  if (active) Recombine();
}

void TCursorFilters::SetFilterExpression(TFilterHandle handle, TExpToken* compiled) {
  Cursor.RequireOpen();
  TFilter* filter = nullptr;
  // The expression can be replaced in an active expression filter; an inactive or callback filter
  // is reported as not found.
  for (const auto& f : Filters)
    if (f->Handle == handle && f->Active && !f->IsCallback) filter = f.get();
  if (!filter) Cursor.Raise(KORVEL_NOSUCHFILTER);
  if (!compiled) return;
  // Analysed before it is put in: an operation that finds the table changed rebuilds the view
  // on the way in, and must not build a tree it cannot yet answer from the indexes.
  TFilterPlan plan;
  try {
    Cursor.Run([&] { Optimizer.Analyse(*compiled, plan, false, false); });
  } catch (...) {
    // An owning filter takes over the new tree even when the analysis fails, so it is freed here.
    // A lent tree stays with the caller, and the filter keeps its old expression.
    if (filter->OwnsExpression) sql::ReleaseTree(compiled);
    throw;
  }
  if (filter->OwnsExpression) sql::ReleaseTree(filter->Expression);
  filter->Expression = compiled;
  filter->Plan = std::move(plan);
  // The old text no longer describes the filter. With it cleared, CopyTo copies the new tree
  // instead of compiling the former text.
  filter->Text.clear();
  filter->Due = true;
  bool after = false;
  for (const auto& f : Filters) {
    if (f.get() == filter) after = true;
    else if (after && f->Options.EvaluateLast) f->Due = true;
  }
  Recombine();
}

// --- Bitmaps ----------------------------------------------------------------------------------

bool TCursorFilters::AnyDue() const {
  return std::any_of(Filters.begin(), Filters.end(), [](const auto& f) { return f->Active && f->Due; });
}

// Leaves in `view` the records of `base` that pass the active filters, rebuilding due bitmaps, or
// each active one when `all` is set. With base 1 to 8 and ordinary filters passing 2, 3, 5 and 3,
// 5, 7, the view is 3, 5, and an evaluate-last filter that needs records is built on those two.
void TCursorFilters::BuildBitmaps(const TRecordsBitmap& base, TRecordsBitmap& view, bool all) {
  const std::uint32_t size = base.Size();
  // An evaluate-last filter that reads records sees only the survivors of the others; every
  // other filter is built on the records in question alone.
  auto onSurvivors = [](const TFilter& filter) { return filter.Options.EvaluateLast && filter.Level() != 2; };
  auto build = [&](TFilter& filter, const TRecordsBitmap& candidates) {
    if (filter.IsCallback) {
      Optimizer.EvaluateRecords(candidates, *filter.Bitmap, [&](const std::uint8_t* image, std::uint32_t record) {
        return filter.Callback(filter.Dataset, Cursor, image, record);
      });
    } else {
      Optimizer.BuildBitmap(*filter.Expression, filter.Plan, candidates, *filter.Bitmap);
    }
    filter.Due = false;
  };
  bool rebuilt = false;
  TFilter* narrowest = nullptr;
  for (const auto& filter : Filters) {
    if (!filter->Active || onSurvivors(*filter)) continue;
    if (all || filter->Due) {
      build(*filter, base);
      rebuilt = true;
    }
    // A bitmap that was not rebuilt may still have an earlier size, so it is brought to the base's
    // size before it is combined.
    filter->Bitmap->SetSize(size);
    if (!narrowest || filter->Bitmap->SpanWords() < narrowest->Bitmap->SpanWords()) narrowest = filter.get();
  }
  // Combined from the narrowest bitmap on, so that a filter of a few records makes the view
  // cost its few words however large the table is.
  if (narrowest) {
    // Intersected with the base as well, because a bitmap kept from before may contain records
    // outside the present base.
    view.AssignIntersection(*narrowest->Bitmap, base);
    for (const auto& filter : Filters)
      if (filter->Active && !onSurvivors(*filter) && filter.get() != narrowest) view.IntersectWith(*filter->Bitmap);
  } else {
    view.Assign(base);
  }
  for (const auto& filter : Filters) {
    if (!filter->Active || !onSurvivors(*filter)) continue;
    // A rebuilt earlier filter may let through other records than before, so this bitmap, made
    // from the former survivors, no longer fits. Rebuilding one evaluate-last filter makes the
    // next active one of the kind due in the same way.
    if (rebuilt) filter->Due = true;
    if (all || filter->Due) {
      build(*filter, view);
      rebuilt = true;
    }
    filter->Bitmap->SetSize(size);
    view.IntersectWith(*filter->Bitmap);
  }
}

// Brings the active filters' bitmaps up to date for one record and returns whether it belongs in
// the view: it must be in the base and pass each active filter.
bool TCursorFilters::UpdateRecord(std::uint32_t record, const std::uint8_t* image, std::uint32_t slots, bool inBase) {
  // The incoming image is copied up to the stored record size, and the calculated fields behind it
  // start as null and are then computed, so that filters can test them.
  std::vector<std::uint8_t> calculated(Cursor.GetRecordSize(), 0);
  std::memcpy(calculated.data(), image, std::min<std::size_t>(calculated.size(), Cursor.Table->DataFile.RecordSize()));
  Cursor.Fields.CalculateFields(calculated.data());
  bool passing = inBase;
  for (const auto& filter : Filters) {
    if (!filter->Active) continue;
    if (filter->Bitmap->Size() < slots) filter->Bitmap->SetSize(slots);
    bool passes = false;
    // Follows BuildBitmaps: an evaluate-last filter that reads records is not asked about a record
    // that has already failed, and its bit is cleared. Other filters are still asked, since their
    // bitmaps must be right without regard to the rest.
    if (!(filter->Options.EvaluateLast && !passing && filter->Level() != 2)) {
      passes = filter->IsCallback ? filter->Callback(filter->Dataset, Cursor, calculated.data(), record)
                                  : Optimizer.Passes(*filter->Expression, calculated.data());
    }
    if (passes)
      filter->Bitmap->Include(record);
    else
      filter->Bitmap->Exclude(record);
    passing = passing && passes;
  }
  return passing;
}

void TCursorFilters::RemoveRecord(std::uint32_t record) {
  // Inactive filters are included, so no bitmap keeps the record.
  for (const auto& filter : Filters) filter->Bitmap->Exclude(record);
}

// Discards what the optimizer remembers and makes each plan again with the filter's own options.
// The bitmaps, callbacks' included, become due, but the view is not combined here.
void TCursorFilters::Reanalyse() {
  Optimizer.Forget();
  for (const auto& filter : Filters) {
    filter->Due = true;
    if (filter->Expression) Optimizer.Analyse(*filter->Expression, filter->Plan, filter->Options.UseEstimates,
                                              filter->Options.CostBased);
  }
}

// Adds the filters in list order, so the clone evaluates them in the same order, under handles of
// its own. A filter without text gets a copied tree owned by the clone, which therefore does not
// depend on this cursor's tree.
void TCursorFilters::CopyTo(TDataCursor& clone) const {
  for (const auto& filter : Filters) {
    TFilterHandle handle;
    if (filter->IsCallback)
      handle = clone.Filters.AddFilter(filter->Callback, filter->Dataset, filter->Options);
    else if (!filter->Text.empty())
      handle = clone.Filters.AddFilter(filter->Text, filter->Options);
    else
      handle = clone.Filters.AddFilter(CopyTree(filter->Expression, nullptr), true, filter->Options);
    if (filter->Active) clone.Filters.ActivateFilter(handle);
  }
}

void TCursorFilters::Clear() {
  // Destroying the filters frees owned trees and returns the bitmaps to the pool. Unlike
  // DropFilter, this does not combine the view again.
  Filters.clear();
  Optimizer.Forget();
}

}  // namespace korvel::index
