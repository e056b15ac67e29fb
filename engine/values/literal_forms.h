#pragma once
// The engine's literal text forms of values, used for defaults, minimums and maximums in the
// field descriptors: dates as year-month-day, times as hours:minutes[:seconds[.ms]] with an
// optional AM/PM, timestamps as a date, a blank and a time, booleans as TRUE/FALSE, numbers
// with "." (or ",", the system's decimal separator) and integers in decimal. Blanks around a
// text are ignored. For dates and times the words CURRENT_DATE, CURRENT_TIME and
// CURRENT_TIMESTAMP (any case) stand for the moment given as `now`.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/date_time.h"

namespace korvel::storage {

inline constexpr const char* InvalidDateText = "'%s' is not a valid date";
inline constexpr const char* InvalidTimeText = "'%s' is not a valid time";
inline constexpr const char* InvalidDateTimeText = "'%s' is not a valid date and time";
inline constexpr const char* InvalidBooleanText = "'%s' is not a valid boolean";

inline constexpr std::string_view CurrentDateWord = "CURRENT_DATE";
inline constexpr std::string_view CurrentTimeWord = "CURRENT_TIME";
inline constexpr std::string_view CurrentTimeStampWord = "CURRENT_TIMESTAMP";

//! A date's day part (days since 1899-12-30); CURRENT_DATE gives the date of `now`.
bool TryReadDateLiteral(std::string_view text, platform::TDateTime& value, platform::TDateTime now);
//! A time of day (fraction of a day); CURRENT_TIME gives the time of `now`.
bool TryReadTimeLiteral(std::string_view text, platform::TDateTime& value, platform::TDateTime now);
//! A date and time; a text with ":" but no date is that time on 1899-12-30, a date alone is
//! midnight. CURRENT_TIMESTAMP is `now`, CURRENT_DATE its midnight, CURRENT_TIME its time.
bool TryReadTimeStampLiteral(std::string_view text, platform::TDateTime& value, platform::TDateTime now);
bool TryReadBooleanLiteral(std::string_view text, bool& value);
bool TryReadFloatLiteral(std::string_view text, double& value);
//! A decimal integer within [minimum, maximum].
bool TryReadIntegerLiteral(std::string_view text, std::int64_t& value, std::int64_t minimum, std::int64_t maximum);
//! A decimal number as a currency value: scaled by 10000, rounded half away from zero.
bool TryReadCurrencyLiteral(std::string_view text, std::int64_t& value);

//! As the Try forms, raising the platform's database error with the text's message.
platform::TDateTime ReadDateLiteral(std::string_view text, platform::TDateTime now);
platform::TDateTime ReadTimeLiteral(std::string_view text, platform::TDateTime now);
platform::TDateTime ReadTimeStampLiteral(std::string_view text, platform::TDateTime now);
bool ReadBooleanLiteral(std::string_view text);

//! "2003-06-01".
std::string FormatDateLiteral(platform::TDateTime value);
//! "09:05", "09:05:07", "09:05:07.5" (seconds only when not 0, milliseconds only when both
//! are not 0).
std::string FormatTimeLiteral(platform::TDateTime value);
//! The date form, a blank, the time form.
std::string FormatTimeStampLiteral(platform::TDateTime value);
std::string FormatBooleanLiteral(bool value);

//! The system's decimal separator. The program's data are Russian, whose separator is the comma.
inline constexpr char SystemDecimalSeparator = ',';

//! The general decimal form with "." as the separator: 15 significant digits ("0.1", "1e+300"),
//! or with `exact` the shortest form that reads back as the same double.
std::string FormatFloatLiteral(double value, bool exact = false);
//! A currency value (scaled by 10 000) in general decimal form: "12.5", "-0.0001", "7"; places
//! beyond `minPlaces` (at most 4) only when they are not 0.
std::string FormatCurrencyLiteral(std::int64_t currency, char separator, int minPlaces = 0);

}  // namespace korvel::storage
