#include "engine/sql/table_condition.h"

#include "engine/expressions/expression_evaluator.h"

namespace korvel::sql {

bool TTableCondition::Accepts() const {
  return EvaluateCondition(Compiled.get(), nullptr, &Columns, SortId, LanguageId);
}

}  // namespace korvel::sql
