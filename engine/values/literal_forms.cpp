/*
 * Converts between literal text and values: dates and times, booleans, floats, integers and
 * currency. Each TryRead function trims its text and returns false for bad input, and the caller
 * should use the value only after true; the Read functions wrap some of these and raise a database
 * error instead. Date-times are day numbers with the time of day as a fraction, and currency is an
 * integer count of ten-thousandths. The caller supplies the current moment, which is used only
 * when the text is one of the current date or time words.
 */
#include "engine/values/literal_forms.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "engine/values/names.h"
#include "platform/core/database_error.h"

namespace korvel::storage {
namespace {

using platform::TDateTime;

// The cast to unsigned matters: where char is signed, bytes from 0x80 up, such as Cyrillic letters
// in an 8-bit code page, would count as below a blank and be cut off.
std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ') text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ') text.remove_suffix(1);
  return text;
}

// A run of 1 to 9 decimal digits and nothing else.
bool ReadSmallNumber(std::string_view text, int& value) {
  // Nine digits fit in an int (at most 999999999), so the conversion cannot overflow. from_chars
  // would accept a leading minus, which is why signs are ruled out below.
  if (text.empty() || text.size() > 9) return false;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && text.front() != '-' && text.front() != '+';
}

bool IsWord(std::string_view text, std::string_view word) { return SameText(text, word); }

// Splits at the first two hyphens into year, month and day, with no fixed widths, so "2024-3-7"
// reads like "2024-03-07". A third hyphen lands in the day and fails. Whether the numbers form a
// real date is left to TryEncodeDate.
bool ReadDateParts(std::string_view text, TDateTime& value) {
  auto first = text.find('-');
  if (first == std::string_view::npos) return false;
  auto second = text.find('-', first + 1);
  if (second == std::string_view::npos) return false;
  int year, month, day;
  if (!ReadSmallNumber(text.substr(0, first), year) ||
      !ReadSmallNumber(text.substr(first + 1, second - first - 1), month) ||
      !ReadSmallNumber(text.substr(second + 1), day))
    return false;
  return platform::TryEncodeDate(year, month, day, value);
}

bool ReadTimeParts(std::string_view text, TDateTime& value) {
  // AM or PM may stand anywhere; take it out first.
  std::string rest(text);
  int meridiem = 0;  // 1 AM, 2 PM
  for (std::size_t i = 0; i + 1 < rest.size(); ++i) {
    // Clearing bit 0x20 turns a lower-case ASCII letter into its capital.
    char a = static_cast<char>(rest[i] & ~0x20), m = static_cast<char>(rest[i + 1] & ~0x20);
    if ((a == 'A' || a == 'P') && m == 'M') {
      if (meridiem != 0) return false;
      meridiem = a == 'A' ? 1 : 2;
      rest.erase(i, 2);
      break;
    }
  }
  // This view points into rest, so rest must not change from here on. Trimming drops the blank
  // left by the marker: "1:05 PM" has become "1:05 ".
  std::string_view t = Trimmed(rest);
  int hour, minute, second = 0, millisecond = 0;
  auto colon = t.find(':');
  if (colon == std::string_view::npos) return false;
  if (!ReadSmallNumber(t.substr(0, colon), hour)) return false;
  t.remove_prefix(colon + 1);
  auto colon2 = t.find(':');
  // Without a second colon the position is npos and substr takes all that is left. Text such as
  // "10:30.5" then fails, as a fraction is only allowed after seconds.
  if (!ReadSmallNumber(t.substr(0, colon2), minute)) return false;
  if (colon2 != std::string_view::npos) {
    t.remove_prefix(colon2 + 1);
    auto dot = t.find('.');
    if (!ReadSmallNumber(t.substr(0, dot), second)) return false;
    // The digits after the point are a whole count of milliseconds, not a decimal fraction: ".5"
    // means 5 ms, the form FormatTimeLiteral writes.
    if (dot != std::string_view::npos && !ReadSmallNumber(t.substr(dot + 1), millisecond)) return false;
  }
  // 1 PM becomes 13 and 12 PM stays 12, while 12 AM becomes 0.
  if (meridiem == 2 && hour != 12) hour += 12;
  if (meridiem == 1 && hour == 12) hour = 0;
  return platform::TryEncodeTime(hour, minute, second, millisecond, value);
}

// The fraction counts as a magnitude even for negative values: -2.25 is day -2 at 06:00, not 18:00
// of the day before.
double TimeOf(TDateTime value) { return std::fabs(value - std::trunc(value)); }

// Being noreturn, it lets the Read functions return a value that was set only on success.
[[noreturn]] void RaiseInvalid(const char* format, std::string_view text) {
  platform::RaiseDatabaseError(format, std::string(text));
}

}  // namespace

bool TryReadDateLiteral(std::string_view text, TDateTime& value, TDateTime now) {
  text = Trimmed(text);
  if (IsWord(text, CurrentDateWord)) {
    value = std::floor(now);
    return true;
  }
  return ReadDateParts(text, value);
}

bool TryReadTimeLiteral(std::string_view text, TDateTime& value, TDateTime now) {
  text = Trimmed(text);
  if (IsWord(text, CurrentTimeWord)) {
    value = now - std::floor(now);
    return true;
  }
  return ReadTimeParts(text, value);
}

bool TryReadTimeStampLiteral(std::string_view text, TDateTime& value, TDateTime now) {
  text = Trimmed(text);
  if (IsWord(text, CurrentTimeStampWord)) {
    value = now;
    return true;
  }
  if (IsWord(text, CurrentDateWord)) {
    value = std::floor(now);
    return true;
  }
  if (IsWord(text, CurrentTimeWord)) {
    value = now - std::floor(now);
    return true;
  }
  auto blank = text.find(' ');
  std::string_view datePart = text.substr(0, blank);
  // A colon before the first blank means there is no date. The whole text is passed on, so that
  // the marker in "10:30 PM" is not lost.
  if (datePart.find(':') != std::string_view::npos) return ReadTimeParts(text, value);
  TDateTime date;
  if (!ReadDateParts(datePart, date)) return false;
  if (blank == std::string_view::npos) {
    value = date;
    return true;
  }
  TDateTime time;
  if (!ReadTimeParts(text.substr(blank + 1), time)) return false;
  // Before day 0 the time is subtracted, to match TimeOf: day -2 at 06:00 is stored as -2.25.
  value = date < 0 ? date - time : date + time;
  return true;
}

bool TryReadBooleanLiteral(std::string_view text, bool& value) {
  text = Trimmed(text);
  if (SameText(text, "TRUE")) {
    value = true;
    return true;
  }
  if (SameText(text, "FALSE")) {
    value = false;
    return true;
  }
  return false;
}

bool TryReadFloatLiteral(std::string_view text, double& value) {
  text = Trimmed(text);
  if (text.empty() || text.size() > 64) return false;
  std::string copy(text);
  for (char& c : copy)
    if (c == ',') c = '.';
  const char* begin = copy.data();
  if (*begin == '+') ++begin;
  auto [end, error] = std::from_chars(begin, copy.data() + copy.size(), value, std::chars_format::general);
  // from_chars also accepts "inf" and "nan", which the finite test turns away.
  return error == std::errc() && end == copy.data() + copy.size() && std::isfinite(value);
}

bool TryReadIntegerLiteral(std::string_view text, std::int64_t& value, std::int64_t minimum, std::int64_t maximum) {
  text = Trimmed(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  std::int64_t result;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), result);
  // Both limits are inclusive, and value is written only after all the tests pass.
  if (error != std::errc() || end != text.data() + text.size() || result < minimum || result > maximum) return false;
  value = result;
  return true;
}

// Works on digits alone, so no binary rounding enters. "12.34567" gives 120000 for the whole part
// and 3456 for four places, and the fifth digit, 7, rounds it up to 123457.
bool TryReadCurrencyLiteral(std::string_view text, std::int64_t& value) {
  text = Trimmed(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  auto separator = text.find_first_of(".,");
  std::string_view whole = text.substr(0, separator);
  std::string_view fraction = separator == std::string_view::npos ? std::string_view{} : text.substr(separator + 1);
  if (whole.empty() && fraction.empty()) return false;
  constexpr std::int64_t limit = std::numeric_limits<std::int64_t>::max();
  std::int64_t scaled = 0;
  for (char c : whole) {
    if (c < '0' || c > '9') return false;
    // Tests before multiplying, because signed overflow is undefined: scaled × 10 plus the digit
    // must not exceed the limit.
    if (scaled > (limit - (c - '0')) / 10) return false;
    scaled = scaled * 10 + (c - '0');
  }
  if (scaled > limit / 10000) return false;
  scaled *= 10000;
  std::int64_t places = 0, scale = 1000;
  bool roundUp = false;
  for (std::size_t i = 0; i < fraction.size(); ++i) {
    char c = fraction[i];
    if (c < '0' || c > '9') return false;
    if (i < 4) {
      // The first decimal is worth 1000 ten-thousandths, the next 100, then 10 and 1. Digits after
      // the fifth are only checked to be digits.
      places += (c - '0') * scale;
      scale /= 10;
    } else if (i == 4) {
      roundUp = c >= '5';
    }
  }
  if (scaled > limit - places - (roundUp ? 1 : 0)) return false;
  scaled += places + (roundUp ? 1 : 0);
  // The sign is applied last, so halves round away from zero: "-0.00005" gives -1.
  value = negative ? -scaled : scaled;
  return true;
}

TDateTime ReadDateLiteral(std::string_view text, TDateTime now) {
  TDateTime value;
  if (!TryReadDateLiteral(text, value, now)) RaiseInvalid(InvalidDateText, text);
  return value;
}

TDateTime ReadTimeLiteral(std::string_view text, TDateTime now) {
  TDateTime value;
  if (!TryReadTimeLiteral(text, value, now)) RaiseInvalid(InvalidTimeText, text);
  return value;
}

TDateTime ReadTimeStampLiteral(std::string_view text, TDateTime now) {
  TDateTime value;
  if (!TryReadTimeStampLiteral(text, value, now)) RaiseInvalid(InvalidDateTimeText, text);
  return value;
}

bool ReadBooleanLiteral(std::string_view text) {
  bool value;
  if (!TryReadBooleanLiteral(text, value)) RaiseInvalid(InvalidBooleanText, text);
  return value;
}

std::string FormatDateLiteral(TDateTime value) {
  int year, month, day;
  platform::DecodeDate(std::trunc(value), year, month, day);  // the date part, before 1899 too
  return fmt::format("{:04}-{:02}-{:02}", year, month, day);
}

std::string FormatTimeLiteral(TDateTime value) {
  int hour, minute, second, millisecond;
  platform::DecodeTime(TimeOf(value), hour, minute, second, millisecond);
  std::string text = fmt::format("{:02}:{:02}", hour, minute);
  if (second != 0) {
    text += fmt::format(":{:02}", second);
    if (millisecond != 0) text += fmt::format(".{}", millisecond);
  }
  return text;
}

std::string FormatTimeStampLiteral(TDateTime value) {
  return FormatDateLiteral(value) + " " + FormatTimeLiteral(value);
}

std::string FormatBooleanLiteral(bool value) { return value ? "TRUE" : "FALSE"; }

std::string FormatFloatLiteral(double value, bool exact) {
  // The exact form is the shortest text that reads back as the same double. Fifteen digits hide
  // binary noise: 0.1 + 0.2 prints as 0.3 and not 0.30000000000000004.
  return exact ? fmt::format("{}", value) : fmt::format("{:.15g}", value);
}

std::string FormatCurrencyLiteral(std::int64_t currency, char separator, int minPlaces) {
  constexpr std::int64_t scale = 10000;
  // Negating as unsigned also works for the smallest 64-bit value, whose magnitude does not fit in
  // the signed type.
  const std::uint64_t magnitude = currency < 0 ? 0 - static_cast<std::uint64_t>(currency)
                                               : static_cast<std::uint64_t>(currency);
  std::string fraction = fmt::format("{:04}", magnitude % scale);
  // Trailing zeros go until this many places are left: 125000 prints as "12.50" with 2 and "12.5"
  // with 0, and 120000 with 0 prints as "12" without a separator.
  const std::size_t keep = static_cast<std::size_t>(std::clamp(minPlaces, 0, 4));
  while (fraction.size() > keep && fraction.back() == '0') fraction.pop_back();
  // The sign is written separately because the whole part may be 0, as when -5000 prints as
  // "-0.5".
  std::string text = fmt::format("{}{}", currency < 0 ? "-" : "", magnitude / scale);
  if (!fraction.empty()) text += separator + fraction;
  return text;
}

}  // namespace korvel::storage
