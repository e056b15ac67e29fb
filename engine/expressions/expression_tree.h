#pragma once
// Questions asked of whole expression trees by the filter optimizer and the SQL planner.

#include "engine/expressions/exp_token.h"

namespace korvel::sql {

//! True when both trees are empty, or both are present and agree node by node: kind,
//! operator, column and table names (ignoring case), parameter mark, partial comparison,
//! type, size and scale, and for constants the null mark and the first ValueSize value bytes.
bool SameExpression(const TExpToken* a, const TExpToken* b);
//! True when the tree holds a column reference; sub-selects and constants do not count.
bool ReferencesColumn(const TExpToken* node);
//! True when the tree holds an aggregate function (SUM, RUNSUM, COUNT, MIN, MAX, AVG).
bool ContainsAggregate(const TExpToken* node);
//! The first column reference of a left-to-right, operands-first walk, or nullptr.
TExpToken* FirstColumn(TExpToken* node);

}  // namespace korvel::sql
