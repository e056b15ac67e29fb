#include "engine/sql/data_query.h"

#include "engine/expressions/keyword.h"

namespace korvel::sql {

std::string_view StatementKindName(std::uint8_t kind) {
  switch (kind) {
    case skSelect: return "SELECT";
    case skInsert: return "INSERT";
    case skUpdate: return "UPDATE";
    case skDelete: return "DELETE";
    case skCreateTable: return "CREATE TABLE";
    case skAlterTable: return "ALTER TABLE";
    case skDropTable: return "DROP TABLE";
    case skCreateIndex: return "CREATE INDEX";
    case skDropIndex: return "DROP INDEX";
    case skStartTransaction: return "START TRANSACTION";
    case skRollback: return "ROLLBACK";
    case skCommit: return "COMMIT";
    default: return "UNKNOWN";
  }
}

TSourceTable* TDataQuery::FindSourceTable(std::string_view correlationName) const {
  for (const auto& table : SourceTables) {
    if (SameKeyword(table->CorrelationName, correlationName)) return table.get();
  }
  return nullptr;
}

}  // namespace korvel::sql
