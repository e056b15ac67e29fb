#pragma once
// Record-buffer encodings of the date and time values that expressions make themselves:
// date = signed 32-bit day number (1 = 0001-01-01), time = signed 32-bit milliseconds since
// midnight, timestamp = double milliseconds since the start of day 0 of the day numbers.

#include <cstdint>

#include "platform/core/date_time.h"

namespace korvel::sql {

inline constexpr std::int32_t DateValueSize = 4;
inline constexpr std::int32_t TimeValueSize = 4;
inline constexpr std::int32_t TimestampValueSize = 8;

//! One reading of the clock in the three encodings.
struct TClockValues {
  std::int32_t Date = 0;
  std::int32_t Time = 0;
  double Timestamp = 0;
};

//! The local date and time now, read once, in the data file's encodings (field_values.h).
TClockValues ReadClock();

}  // namespace korvel::sql
