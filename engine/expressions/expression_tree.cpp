/*
 * Walks expression trees recursively to compare two of them or to look for columns and aggregates.
 * An absent subtree ends each walk, and operands are visited before arguments. Nothing is changed
 * or allocated; FirstColumn hands back a node still owned by its tree.
 */
#include "engine/expressions/expression_tree.h"

#include <algorithm>
#include <cstring>

#include "engine/expressions/keyword.h"

namespace korvel::sql {

// Children are compared before the node's own fields, so recursion goes as deep as the tree.
// Operand order counts: a + b does not match b + a.
bool SameExpression(const TExpToken* a, const TExpToken* b) {
  if (a == nullptr || b == nullptr) return a == b;
  if (!SameExpression(a->Left, b->Left) || !SameExpression(a->Right, b->Right)) return false;
  if (a->Arguments.size() != b->Arguments.size()) return false;
  for (std::size_t i = 0; i < a->Arguments.size(); ++i) {
    if (!SameExpression(a->Arguments[i], b->Arguments[i])) return false;
  }
  if (a->Kind != b->Kind || a->Operator != b->Operator ||
      !SameKeyword(a->ColumnName, b->ColumnName) || !SameKeyword(a->TableName, b->TableName) ||
      a->IsParameter != b->IsParameter || a->PartialLength != b->PartialLength ||
      a->CaseInsensitive != b->CaseInsensitive || a->DataType != b->DataType ||
      a->SubType != b->SubType || a->ValueSize != b->ValueSize || a->Scale != b->Scale) {
    return false;
  }
  if (a->Kind == ekConstant) {
    if (a->IsNull != b->IsNull) return false;
    // A negative ValueSize counts as 0, and a size beyond either buffer makes the trees differ
    // instead of letting memcmp read past the end.
    std::size_t size = static_cast<std::size_t>(std::max(a->ValueSize, 0));
    if (size > a->Value.size() || size > b->Value.size()) return false;
    if (std::memcmp(a->Value.data(), b->Value.data(), size) != 0) return false;
  }
  return true;
}

bool ReferencesColumn(const TExpToken* node) {
  if (node == nullptr) return false;
  if (node->Kind == ekColumn) return true;
  if (node->Kind == ekSubSelect || node->Kind == ekConstant) return false;
  if (ReferencesColumn(node->Left) || ReferencesColumn(node->Right)) return true;
  return std::any_of(node->Arguments.begin(), node->Arguments.end(),
                     [](const TExpToken* argument) { return ReferencesColumn(argument); });
}

bool ContainsAggregate(const TExpToken* node) {
  if (node == nullptr) return false;
  // This range test relies on the aggregate operators being numbered without a gap from efSum to
  // efAvg; an aggregate numbered outside it would be missed.
  if (node->Kind == ekFunction && node->Operator >= efSum && node->Operator <= efAvg) return true;
  if (ContainsAggregate(node->Left) || ContainsAggregate(node->Right)) return true;
  return std::any_of(node->Arguments.begin(), node->Arguments.end(),
                     [](const TExpToken* argument) { return ContainsAggregate(argument); });
}

// For (x + y) * z the walk goes down Left first and returns x.
TExpToken* FirstColumn(TExpToken* node) {
  if (node == nullptr) return nullptr;
  if (node->Kind == ekColumn) return node;
  if (TExpToken* found = FirstColumn(node->Left)) return found;
  if (TExpToken* found = FirstColumn(node->Right)) return found;
  for (TExpToken* argument : node->Arguments) {
    if (TExpToken* found = FirstColumn(argument)) return found;
  }
  return nullptr;
}

}  // namespace korvel::sql
