#pragma once
// The platform's date-time numbers: days since 1899-12-30, the fraction being the time of day
// (for days before, the absolute fraction: -1.25 is 1899-12-29 06:00).

#include <cstdint>

namespace korvel::platform {

using TDateTime = double;

//! Days between 0001-01-01 (day 1 of the engine's date scale) and 1899-12-30 (day 0 here).
inline constexpr std::int32_t DateDelta = 693594;
inline constexpr std::int64_t MSecsPerDay = 86'400'000;

//! Local date and time now.
TDateTime Now();

//! Days since 1899-12-30 of a proleptic Gregorian date; false when the date does not exist.
bool TryEncodeDate(int year, int month, int day, TDateTime& result);
//! The calendar date of a date-time number's day part.
void DecodeDate(TDateTime value, int& year, int& month, int& day);
//! Fraction of a day for a time; false when out of range.
bool TryEncodeTime(int hour, int minute, int second, int millisecond, TDateTime& result);
void DecodeTime(TDateTime value, int& hour, int& minute, int& second, int& millisecond);

//! Milliseconds of a monotonic clock (the platform's tick count).
std::uint64_t TickCount();

}  // namespace korvel::platform
