#pragma once
// The type check of a parsed expression: resolves column names and settles the data type,
// subtype, size and scale of every node, rewriting the nodes the language says it rewrites
// (string literals that name columns, boolean columns standing alone, strings beside dates).

#include <string>

#include "engine/errors/error_codes.h"
#include "engine/expressions/exp_token.h"

namespace korvel::sql {

//! What the type check asks of the filter or SQL statement it works for.
class TColumnResolver {
public:
  virtual ~TColumnResolver() = default;
  //! Looks up ColumnName (and TableName); when found fills FieldNo, DataType, SubType,
  //! ValueSize and Scale (for SQL also SourceField and TableName) and answers true.
  virtual bool ResolveColumn(TExpToken& node) = 0;
  //! The number of result columns of a sub-select; when 1, types the node from its column.
  //! -1 when the column cannot be typed.
  virtual int TypeSubSelect(TExpToken& node) {
    (void)node;
    return -1;
  }
  //! LASTAUTOINC / IDENT_CURRENT: opens the named table as an extra source of the query and
  //! remembers it in node.SourceField. A filter opens nothing (the function then yields 0).
  virtual void OpenAutoIncTable(TExpToken& node, const std::string& tableName) {
    (void)node;
    (void)tableName;
  }
};

//! Types `node` and its subtree in place (its Parent set to `parent`); the tree may be
//! rewritten below `node`, and `node` itself may become a `... = TRUE` comparison. Raises
//! `code` with the table and database names and a detail ending in " in " + context.
void CheckExpression(TEngineErrorCode code, const std::string& databaseName,
                     const std::string& tableName, bool stringsAsColumns, bool rewriteBooleans,
                     TColumnResolver* resolver, TExpToken* parent, TExpToken* node,
                     const std::string& context);

//! The filter's check: KORVEL_INVALIDFILTER, strings as columns, boolean rewriting, context
//! "filter expression", and a boolean root ("filter expression must be a boolean expression").
void CheckFilterExpression(const std::string& databaseName, const std::string& tableName,
                           TColumnResolver* resolver, TExpToken* node);

//! "expression", "column", "constant", "function" or "" by the node's kind (for messages).
const char* KindWord(const TExpToken& node);
//! True when the operator (3..8, 10, 11, 17..20) allows the pair of operand types.
bool BinaryPairAllowed(std::uint8_t op, std::uint8_t leftType, std::uint8_t leftSubType,
                       std::uint8_t rightType, std::uint8_t rightSubType);

}  // namespace korvel::sql
