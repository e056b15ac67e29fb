#pragma once
// The filter of a search on fields no index serves (TLocateCondition, AddLocateFilter).

#include "engine/tables/locate_filter.h"
