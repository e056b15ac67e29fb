#pragma once
// What a new or restructured table is made of: its header settings, field descriptors and
// index descriptors, and the checks a definition gets before a table is created from it.

#include "engine/api/field_types.h"
#include "engine/index/index_descriptor.h"
#include "engine/tables/table_definition.h"
#include "engine/tables/table_definition_validation.h"
