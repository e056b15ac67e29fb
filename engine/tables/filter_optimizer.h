#pragma once
// TFilterOptimizer: how one cursor answers a filter's compiled expression. The analysis rates
// every node (0 evaluated per record, 1 partly, 2 wholly answered by indexes) and turns each
// condition an index can answer into key ranges of that index; building a bitmap then scans
// those ranges for the rated nodes and reads records only for the rest, and for those only the
// records still in question.
//
// Conditions an index answers: a comparison (=, <>, <, <=, >, >=) of a column, or of UPPER of a
// column, with a constant of the column's type; a prefix or case-insensitive comparison; IN with
// constants; BETWEEN with constant bounds; IS [NOT] NULL; and their negations. The index is
// the first one (primary, then the secondary ones in order) whose first field is the column
// and, for a string, whose case-insensitivity is the comparison's.
//
// NULLs. Whichever path answers it, a condition gives one result: a NULL value fails every
// comparison with a value (=, <, <=, >, >=, IN, BETWEEN) and passes <> and NOT IN, the
// negation of a failing comparison. Key ranges of value comparisons therefore start and end
// among the keys that have a value; IS NULL scans the keys without one.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/index/keys.h"
#include "engine/storage/records_bitmap.h"

namespace korvel::sql {
class TExpToken;
}  // namespace korvel::sql

namespace korvel::index {

class TDataCursor;

//! A run of keys of one index, in index order.
struct TKeyRange {
  std::array<std::uint8_t, kMaxKeySize> Low{};
  std::array<std::uint8_t, kMaxKeySize> High{};
  bool LowExclusive = false;
  bool HighExclusive = false;
  //! Above 0: only the keys equal to Low over this many bytes. A prefix is not one run of a
  //! collated order (letters that differ in case only sort side by side), so its run holds
  //! other keys between the ones that start with it.
  std::size_t MatchLength = 0;
};

//! What the analysis found for one condition an index can answer.
struct TConditionPlan {
  std::uint8_t Slot = 0;
  std::string IndexName;
  //! The records of the union of the ranges pass (of their intersection with IntersectRanges;
  //! inverted: those outside).
  std::vector<TKeyRange> Ranges;
  //! Every range must hold the record: the words of a text search.
  bool IntersectRanges = false;
  bool Invert = false;
  //! Whether the last build took it from the index (false: evaluated per record).
  bool AnsweredByIndex = false;
  //! Above 0: a text search of this field, answered by the cursor's word index (no ranges).
  std::uint16_t TextField = 0;
  std::string SearchText;
};

//! The analysis of one filter's tree: a plan per condition that an index can answer.
struct TFilterPlan {
  std::unordered_map<const sql::TExpToken*, TConditionPlan> Conditions;
  bool UseEstimates = false;
};

//! One condition of a filter as explained to a user.
struct TFilterCondition {
  std::string Text;
  std::uint8_t OptimizeLevel = 0;
  //! The index whose keys answer it; empty when it is evaluated per record.
  std::string IndexName;
  //! Keys in its ranges, from the subtree counts; -1 without estimates.
  std::int32_t EstimatedCount = -1;
  //! The last build took it from the index.
  bool AnsweredByIndex = false;
};

class TFilterOptimizer {
public:
  explicit TFilterOptimizer(TDataCursor& cursor);
  ~TFilterOptimizer();
  TFilterOptimizer(const TFilterOptimizer&) = delete;
  TFilterOptimizer& operator=(const TFilterOptimizer&) = delete;

  //! Rates every node of the compiled tree (OptimizeLevel; with estimates EstimatedCount and
  //! EstimatedCost) and fills `plan`. Cost-based refusal applies to a cursor reading an SQL
  //! source table only.
  void Analyse(sql::TExpToken& root, TFilterPlan& plan, bool useEstimates, bool costBased);
  //! `result` := the records of `candidates` that pass the tree (all other bits clear).
  void BuildBitmap(const sql::TExpToken& root, TFilterPlan& plan, const storage::TRecordsBitmap& candidates,
                   storage::TRecordsBitmap& result);
  //! `result` := the records of `candidates` for which `passes` holds; deleted slots are left
  //! set (the live records' bitmap takes them out). A table changed by another program
  //! restarts the cursor's operation.
  void EvaluateRecords(const storage::TRecordsBitmap& candidates, storage::TRecordsBitmap& result,
                       const std::function<bool(const std::uint8_t* image, std::uint32_t record)>& passes);
  //! After the table's indexes changed: no tree of the old ones is kept.
  void Forget();
  //! Whether the record image passes the tree (a NULL result fails).
  bool Passes(const sql::TExpToken& root, const std::uint8_t* image);

  //! Sets the bit of every entry of index `slot` within the range (the bitmap keeps its size).
  void ScanKeyRange(std::uint8_t slot, const TKeyRange& range, storage::TRecordsBitmap& bitmap);
  //! Entries of index `slot` within the range, from the subtree counts.
  std::uint32_t CountKeyRange(std::uint8_t slot, const TKeyRange& range);

  //! The leaf conditions of the tree in order, with their rating and how they were answered.
  std::vector<TFilterCondition> Explain(const sql::TExpToken& root, const TFilterPlan& plan) const;
  //! Records read to evaluate conditions since the cursor opened.
  std::uint64_t RecordsRead() const { return RecordsRead_; }

private:
  class TColumns;
  struct TTreeEntry;
  struct TTrees;

  //! The keys and tree of index `slot`, made at first use; null when it has no usable key.
  TTreeEntry* TreeOf(std::uint8_t slot);
  std::uint8_t AnalyseNode(sql::TExpToken& node, TFilterPlan& plan, bool useEstimates, bool costBased);
  bool PlanCondition(const sql::TExpToken& node, TConditionPlan& plan);
  //! TEXTSEARCH('words' IN column), alone or compared with TRUE, on a field of the text index:
  //! the records holding every word that is not a stop word, from the word index.
  bool PlanTextSearch(const sql::TExpToken& node, TConditionPlan& plan);
  void BuildNode(const sql::TExpToken& node, TFilterPlan& plan, const storage::TRecordsBitmap& candidates,
                 storage::TRecordsBitmap& result);
  void EvaluatePerRecord(const sql::TExpToken& node, const storage::TRecordsBitmap& candidates,
                         storage::TRecordsBitmap& result);
  void ScanPlan(const TConditionPlan& plan, storage::TRecordsBitmap& result);

  TDataCursor& Cursor;
  std::unique_ptr<TColumns> Columns;
  std::unique_ptr<TTrees> Trees;
  std::uint64_t RecordsRead_ = 0;
  std::vector<std::uint8_t> Scratch;  // the record being evaluated
};

}  // namespace korvel::index
