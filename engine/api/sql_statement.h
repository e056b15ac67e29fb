#pragma once
// SQL statements: a statement bound to a database directory is prepared from a text (its first
// statement parsed, its queries prepared) and executed with its parameter values; the result
// cursor of a SELECT, RowsAffected, ExecutionTime and a progress callback that may end a long
// statement early.

#include "engine/api/cursor.h"
#include "engine/api/session.h"
#include "engine/sql/query_statement.h"

namespace korvel {

using sql::TQueryStatement;

}  // namespace korvel
