#pragma once
// Whole-table operations: create, delete, rename and empty a table, and restructure it while
// keeping its records.

#include "engine/api/session.h"
#include "engine/api/table_definition.h"
#include "engine/tables/data_table.h"
#include "engine/tables/table_maintenance.h"
#include "engine/tables/table_restructure.h"
