#pragma once
// TDataCursor: a table walked in natural or index order, with its record changes, ranges, key
// search, filters and text search (the table's word rules, TTextSettings, and the records that
// hold a search's words, from the text index: TextSearchRecords); the index slots and key sizes
// a caller names indexes by.

#include "engine/api/field_types.h"
#include "engine/api/session.h"
#include "engine/index/index_maintenance.h"
#include "engine/tables/data_cursor.h"
