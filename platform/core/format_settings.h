#pragma once
// How values are written as text and read back: the program's Russian formats (dates
// dd.MM.yyyy, times H:mm:ss, a decimal comma). Reading also accepts a decimal point.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/date_time.h"

namespace korvel::platform {

struct TFormatSettings {
  char DecimalSeparator = ',';
  char DateSeparator = '.';
  char TimeSeparator = ':';
};

//! The program's settings (one per process, read by every conversion below).
const TFormatSettings& FormatSettings();

//! "dd.MM.yyyy".
std::string DateToStr(TDateTime value);
//! "H:mm:ss".
std::string TimeToStr(TDateTime value);
//! The date, then " H:mm:ss" unless the time of day is zero.
std::string DateTimeToStr(TDateTime value);
//! Reads d.M.yyyy (a two-digit year falls within 50 years of today; a missing year is this
//! year); false for anything else.
bool TryStrToDate(std::string_view text, TDateTime& value);
//! Reads H:mm or H:mm:ss; false for anything else.
bool TryStrToTime(std::string_view text, TDateTime& value);
//! Reads a date optionally followed by a time.
bool TryStrToDateTime(std::string_view text, TDateTime& value);

//! The general format with `precision` significant digits: plain digits where they fit,
//! otherwise mantissa and exponent ("1,23456789012346E16").
std::string FloatToStr(double value, int precision = 15);
//! Fixed notation with `digits` decimals.
std::string FloatToStrFixed(double value, int digits);
//! Reads a decimal number with "," or "." as separator and an optional exponent.
bool TryStrToFloat(std::string_view text, double& value);
//! Reads an optionally signed decimal integer; false on overflow or other characters.
bool TryStrToInt64(std::string_view text, std::int64_t& value);

}  // namespace korvel::platform
