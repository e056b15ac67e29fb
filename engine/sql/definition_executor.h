#pragma once
// Running the definition statements: CREATE TABLE, ALTER TABLE, DROP TABLE, CREATE INDEX and
// DROP INDEX. The parsed definitions become field and index descriptors, which the table
// operations (create, restructure, delete, add and delete index) receive.
//
// Where the table lies: with MEMORY in the session's in-memory database, a name with a
// directory or drive part in that directory, any other name in the statement's database.
// Each statement opens the table only for its own work, exclusively, and leaves it closed.
//
// Every descriptor is built, and every name in the statement checked, before a table file is
// created or changed, so a statement that fails on a column or index name leaves the
// directory as it was. Errors of the statement's own (unknown column or index field, the
// primary key added twice) are KORVEL_SQLPARSE with the message as detail; the table layer's
// errors keep their own codes.
//
// ALTER TABLE asks no one about losses: values that do not convert to a column's new type are
// replaced and a dropped column's values go, as the statement asks; a record that the new
// definition refuses (a key it violates, a required, minimum or maximum rule it breaks) stops
// the statement with that record's error, and the table stays as it was.

#include <cstdint>

#include "engine/sql/data_query.h"

namespace korvel::sql {

class TQueryStatement;

//! CREATE TABLE, ALTER TABLE, DROP TABLE, CREATE INDEX or DROP INDEX.
bool IsDefinitionStatement(std::uint8_t kind);

//! Runs the parsed definition statement `query` of `statement` (its master query). REQUIRES:
//! IsDefinitionStatement(query.StatementKind) and a statement bound to a directory.
void ExecuteDefinition(TQueryStatement& statement, TDataQuery& query);

}  // namespace korvel::sql
