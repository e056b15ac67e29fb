/*
 * Converts between calendar dates, clock times and the TDateTime number. Dates pass through a day
 * count in which 0001-01-01 is day 1; DateDelta shifts between that scale and TDateTime. Encoding
 * rejects values out of range and leaves the result untouched, while decoding a date before day 1
 * gives zeros. Now adds the results of both encoders, and TickCount reads a separate monotonic
 * clock that says nothing about the date.
 */
#include "platform/core/date_time.h"

#include <chrono>
#include <cmath>
#include <ctime>

namespace korvel::platform {
namespace {

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : days[month - 1];
}

// Day 1 = 0001-01-01.
std::int64_t DayNumber(int year, int month, int day) {
  std::int64_t y = year - 1;
  // Whole years before this one, with a leap day every 4 years, except every 100, but again every
  // 400. For 1899-12-30 this is 693230, and day 364 of the year makes 693594, which is 0 as a
  // TDateTime.
  std::int64_t n = y * 365 + y / 4 - y / 100 + y / 400;
  for (int m = 1; m < month; ++m) n += DaysInMonth(year, m);
  return n + day;
}

}  // namespace

bool TryEncodeDate(int year, int month, int day, TDateTime& result) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month))
    return false;
  result = static_cast<double>(DayNumber(year, month, day) - DateDelta);
  return true;
}

void DecodeDate(TDateTime value, int& year, int& month, int& day) {
  // Before 1899-12-30 the whole part still counts days and the fraction, taken absolutely, is
  // the time: -1.25 is 1899-12-29 06:00.
  std::int64_t n = static_cast<std::int64_t>(std::trunc(value)) + DateDelta;  // day 1 = 0001-01-01
  if (n < 1) { year = month = day = 0; return; }
  std::int64_t d = n - 1;
  std::int64_t y400 = d / 146097; d %= 146097;
  // The last day of a 400-year cycle divides to 4 centuries, so it is held at 3: 0400-12-31 has d
  // = 146096 and would otherwise come out as 0401-01-01. The cap on y1 does the same for the last
  // day of a leap year.
  std::int64_t y100 = d / 36524; if (y100 == 4) y100 = 3; d -= y100 * 36524;
  std::int64_t y4 = d / 1461; d %= 1461;
  std::int64_t y1 = d / 365; if (y1 == 4) y1 = 3; d -= y1 * 365;
  year = static_cast<int>(y400 * 400 + y100 * 100 + y4 * 4 + y1 + 1);
  month = 1;
  while (d >= DaysInMonth(year, month)) { d -= DaysInMonth(year, month); ++month; }
  day = static_cast<int>(d) + 1;
}

bool TryEncodeTime(int hour, int minute, int second, int millisecond, TDateTime& result) {
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 ||
      millisecond < 0 || millisecond > 999)
    return false;
  result = (((hour * 60.0 + minute) * 60.0 + second) * 1000.0 + millisecond) / MSecsPerDay;
  return true;
}

void DecodeTime(TDateTime value, int& hour, int& minute, int& second, int& millisecond) {
  double fraction = std::fabs(value - std::trunc(value));
  auto ms = static_cast<std::int64_t>(std::llround(fraction * MSecsPerDay));
  // A fraction just below 1 can round up to a full day, which would give hour 24.
  if (ms >= MSecsPerDay) ms = MSecsPerDay - 1;
  millisecond = static_cast<int>(ms % 1000); ms /= 1000;
  second = static_cast<int>(ms % 60); ms /= 60;
  minute = static_cast<int>(ms % 60);
  hour = static_cast<int>(ms / 60);
}

TDateTime Now() {
  auto now = std::chrono::system_clock::now();
  std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  TDateTime date = 0, time = 0;
  TryEncodeDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, date);
  // A leap second would fail TryEncodeTime and leave the time at midnight, so 60 becomes 59.
  TryEncodeTime(local.tm_hour, local.tm_min, local.tm_sec > 59 ? 59 : local.tm_sec, static_cast<int>(ms), time);
  return date + time;
}

std::uint64_t TickCount() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace korvel::platform
