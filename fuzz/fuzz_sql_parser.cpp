// libFuzzer over the SQL statement parser: any text must parse, statement after statement, or
// raise a KORVEL_SQLPARSE engine error; every registered parameter must be a node of one of the
// statement's trees, and every node must go back to the pool with the statement.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>

#include "engine/errors/engine_error.h"
#include "engine/sql/query_statement.h"

namespace {

using namespace korvel;
using namespace korvel::sql;

void CollectParameters(const TExpToken* node, std::set<const TExpToken*>& found) {
  if (node == nullptr) return;
  if (node->IsParameter) found.insert(node);
  CollectParameters(node->Left, found);
  CollectParameters(node->Right, found);
  for (const TExpToken* argument : node->Arguments) CollectParameters(argument, found);
}

void CheckParameters(const TQueryStatement& statement) {
  std::set<const TExpToken*> found;
  for (const auto& query : statement.Queries) {
    CollectParameters(query->Condition.get(), found);
    CollectParameters(query->Having.get(), found);
    for (const auto& field : query->ResultFields) CollectParameters(field->Expression.get(), found);
    for (const auto& value : query->UpdateValues) CollectParameters(value.ValueExpression.get(), found);
    for (const auto& field : query->UpdateFields) CollectParameters(field.ColumnExpression.get(), found);
  }
  std::set<const TExpToken*> registered(statement.Parameters.begin(), statement.Parameters.end());
  if (registered != found || registered.size() != statement.Parameters.size()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  TQueryStatement statement(nullptr);
  try {
    statement.Parse(text);
    CheckParameters(statement);
    while (statement.HasNextStatement()) {
      statement.ParseNextStatement();
      CheckParameters(statement);
    }
  } catch (const EKORVELEngineError& error) {
    if (error.ErrorCode() != KORVEL_SQLPARSE || error.ErrorDetail().empty()) __builtin_trap();
  }
  return 0;
}
