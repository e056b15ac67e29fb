/*
 * Evaluates a compiled condition on a table's current row, and walks an expression tree to decide
 * whether a cursor filter could judge it instead.
 */
#include "engine/sql/table_condition.h"

#include <algorithm>

#include "engine/expressions/expression_evaluator.h"

namespace korvel::sql {

bool FilterCanJudge(const TExpToken* tree) {
  // An absent child asks nothing of the query, so it rules no filter out.
  if (tree == nullptr) return true;
  if (tree->Kind == ekSubSelect) return false;
  if (tree->Kind == ekFunction && (tree->Operator == efLastAutoInc || tree->Operator == efIdentCurrent)) return false;
  if (!FilterCanJudge(tree->Left) || !FilterCanJudge(tree->Right)) return false;
  return std::all_of(tree->Arguments.begin(), tree->Arguments.end(),
                     [](const TExpToken* argument) { return FilterCanJudge(argument); });
}

bool TTableCondition::Accepts() const {
  return EvaluateCondition(Compiled.get(), nullptr, &Columns, SortId, LanguageId);
}

}  // namespace korvel::sql
