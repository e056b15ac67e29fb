#pragma once
// The catalog's tables on disk: their definitions, and creating an empty catalog from them.
// The program itself never creates a table; these are for the command that prepares a
// catalog directory before the program is first started on it.

#include <string>
#include <vector>

#include "engine/api/table_definition.h"

namespace korvel::app {

struct TCatalogTable {
  std::string Name;  // "TipPredmeta", "Predmety", "Man"
  storage::TTableDefinition Definition;
};

//! The three tables with their fields, a primary index on each auto-increment field, the two
//! secondary indexes the data module selects, and the Russian locale.
std::vector<TCatalogTable> CatalogTables();

//! Creates the directory (and its parents) when missing and the three tables in it, empty.
//! An existing table is never replaced: the engine's KORVEL_TABLEEXISTS, before anything is
//! created. Engine errors carry the table and the directory.
void CreateCatalog(const std::string& directory);

}  // namespace korvel::app
