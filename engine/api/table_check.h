#pragma once
// The checks of a table: the deep check of every index, tree, chain and free list against the
// records, and the headers of the three table files as an open verifies them, read under
// the table's read lock.

#include "engine/api/session.h"
#include "engine/index/index_file.h"
#include "engine/storage/blob_file.h"
#include "engine/storage/data_file.h"
#include "engine/storage/file_list.h"
#include "engine/storage/lock_regions.h"
#include "engine/tables/table_check.h"
