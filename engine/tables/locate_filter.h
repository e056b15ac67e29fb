#pragma once
// The filter a search falls back on when no index serves its fields: "f1 = v1 AND f2 = v2 ...",
// left-deep in the order of the fields, as an expression tree that the cursor owns. The values
// come from a record image of the cursor's layout, so that they compare exactly as the stored
// values of those fields do.

#include <cstdint>
#include <span>
#include <string>

#include "engine/tables/cursor_filters.h"

namespace korvel::index {

class TDataCursor;

struct TLocateCondition {
  std::uint16_t FieldNo = 0;
  //! Matches the records whose field is NULL.
  bool IsNull = false;
  //! A string compares only its first PartialLength characters; 0: the whole text.
  std::uint16_t PartialLength = 0;
  //! The value of a blob field, as its stored bytes; other fields take theirs from the record.
  std::string BlobValue;
};

//! Adds the filter, inactive, estimated and cost-based; string comparisons ignore letter case
//! with `caseInsensitive`. KORVEL_OUTOFRANGE for a field number the cursor does not have.
TFilterHandle AddLocateFilter(TDataCursor& cursor, const std::uint8_t* record,
                              std::span<const TLocateCondition> conditions, bool caseInsensitive);

}  // namespace korvel::index
