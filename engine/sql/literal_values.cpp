/*
 * Turns a date-time value into separate 32-bit day and millisecond numbers, and joins the two
 * again into one millisecond count held in a double.
 */
#include "engine/sql/literal_values.h"

#include <cmath>

namespace korvel::sql {

std::int32_t EncodeDateValue(platform::TDateTime value) {
  return static_cast<std::int32_t>(std::floor(value)) + platform::DateDelta;
}

std::int32_t EncodeTimeValue(platform::TDateTime value) {
  int hour = 0, minute = 0, second = 0, millisecond = 0;
  platform::DecodeTime(value, hour, minute, second, millisecond);
  // 01:02:03.004 gives ((1 * 60 + 2) * 60 + 3) * 1000 + 4 = 3723004.
  return ((hour * 60 + minute) * 60 + second) * 1000 + millisecond;
}

double EncodeTimestampValue(std::int32_t dayNumber, std::int32_t milliseconds) {
  // Widened before multiplying: 25 days of milliseconds already exceed a 32-bit integer.
  return static_cast<double>(dayNumber) * static_cast<double>(platform::MSecsPerDay) +
         milliseconds;
}

TClockValues ReadClock() {
  // Read once, so that the three values describe the same instant even around midnight.
  platform::TDateTime now = platform::Now();
  TClockValues values;
  values.Date = EncodeDateValue(now);
  values.Time = EncodeTimeValue(now);
  values.Timestamp = EncodeTimestampValue(values.Date, values.Time);
  return values;
}

}  // namespace korvel::sql
