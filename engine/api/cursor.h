#pragma once
// TDataCursor: a table walked in natural or index order, with its record changes, ranges, key
// search and filters; the index slots and key sizes a caller names indexes by.

#include "engine/api/field_types.h"
#include "engine/api/session.h"
#include "engine/index/index_maintenance.h"
#include "engine/tables/data_cursor.h"
