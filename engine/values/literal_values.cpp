/*
 * Turns one reading of the local clock into three encodings, so date, time and timestamp all
 * describe the same instant.
 */
#include "engine/values/literal_values.h"

#include "engine/values/field_values.h"

namespace korvel::sql {

TClockValues ReadClock() {
  const platform::TDateTime now = platform::Now();
  TClockValues values;
  values.Date = storage::DateTimeToDayNumber(now);
  values.Time = storage::DateTimeToTimeMs(now);
  values.Timestamp = storage::DateTimeToTimeStampMs(now);
  return values;
}

}  // namespace korvel::sql
