#pragma once
// Reading and writing one field's value in a record image. Every writer goes through here so
// the image keeps its rules: a null field has its null indicator 0 and its value bytes 0; a
// string loses its trailing blanks, gets its CharCase and is null when empty; booleans are
// 0 or 1; a blob whose first block is 0 is null. The auto-increment field has no null
// indicator: its value is the 32-bit number at RecordOffset 5 and it is never null.
//
// Value encodings: date = signed 32-bit day number (1 = 0001-01-01); time = signed 32-bit
// milliseconds since midnight; timestamp = 64-bit float milliseconds since 0001-01-01 00:00
// (day number x 86 400 000 + milliseconds of the day); BCD = the 34-byte TBcd record.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/values/field_definition.h"
#include "platform/core/date_time.h"

namespace korvel::storage {

//! The locale of a table without one.
inline constexpr std::uint32_t DefaultLocaleId = 1033;

//! The platform's packed decimal: digit count, sign bit 7 and places in bits 0..5, then up to
//! 64 digits two per byte, the first in the high half of Fraction[0].
struct TBcd {
  std::uint8_t Precision = 0;
  std::uint8_t SignSpecialPlaces = 0;
  std::uint8_t Fraction[32] = {};
};
static_assert(sizeof(TBcd) == 34);
inline constexpr std::uint8_t BcdSignBit = 0x80;
inline constexpr std::uint8_t BcdPlacesMask = 0x3F;
inline constexpr int CurrencyScale = 10000;

//! A currency value (scaled by 10000) with `places` decimal places, rounded half away from
//! zero when places < 4.
TBcd CurrencyToBcd(std::int64_t currency, std::uint8_t places);
//! The value as currency; false when it does not fit or the record is malformed.
bool BcdToCurrency(const TBcd& bcd, std::int64_t& currency);

std::int32_t DateTimeToDayNumber(platform::TDateTime value);
platform::TDateTime DayNumberToDateTime(std::int32_t dayNumber);
std::int32_t DateTimeToTimeMs(platform::TDateTime value);
platform::TDateTime TimeMsToDateTime(std::int32_t milliseconds);
double DateTimeToTimeStampMs(platform::TDateTime value);
platform::TDateTime TimeStampMsToDateTime(double milliseconds);

//! Applies a field's CharCase. Only A to Z and a to z change for now, whatever the locale.
void ApplyCharCase(std::string& text, std::uint8_t charCase, std::uint32_t localeId);

//! The image must hold the field: RecordOffset + 1 + StoredSize bytes (4 + 5 for the
//! auto-increment field); a shorter image is a programming error (std::out_of_range).
bool IsFieldNull(std::span<const std::uint8_t> image, const TFieldDescriptor& field);
void SetFieldNull(std::span<std::uint8_t> image, const TFieldDescriptor& field);

//! StoredSize bytes in the record encoding, with the rules above applied.
void PutFieldBytes(std::span<std::uint8_t> image, const TFieldDescriptor& field, std::span<const std::uint8_t> value,
                   std::uint32_t localeId = DefaultLocaleId);
//! Copies the StoredSize value bytes into `value`; false (and zeros) when the field is null.
bool GetFieldBytes(std::span<const std::uint8_t> image, const TFieldDescriptor& field, std::span<std::uint8_t> value);

//! Strings: cut to the declared size, trailing blanks removed, CharCase applied; empty = null.
void PutString(std::span<std::uint8_t> image, const TFieldDescriptor& field, std::string_view text,
               std::uint32_t localeId = DefaultLocaleId);
std::optional<std::string> GetString(std::span<const std::uint8_t> image, const TFieldDescriptor& field);

void PutBoolean(std::span<std::uint8_t> image, const TFieldDescriptor& field, bool value);
std::optional<bool> GetBoolean(std::span<const std::uint8_t> image, const TFieldDescriptor& field);

//! Small integer, integer (also auto-increment), word, long word, large integer: stored in
//! the field's width (the low bits when narrower).
void PutInteger(std::span<std::uint8_t> image, const TFieldDescriptor& field, std::int64_t value);
std::optional<std::int64_t> GetInteger(std::span<const std::uint8_t> image, const TFieldDescriptor& field);

//! Float (also money), or a timestamp's milliseconds.
void PutFloat(std::span<std::uint8_t> image, const TFieldDescriptor& field, double value);
std::optional<double> GetFloat(std::span<const std::uint8_t> image, const TFieldDescriptor& field);

//! Date: day number; time: milliseconds of the day; timestamp: see PutFloat.
void PutDate(std::span<std::uint8_t> image, const TFieldDescriptor& field, platform::TDateTime value);
void PutTime(std::span<std::uint8_t> image, const TFieldDescriptor& field, platform::TDateTime value);
void PutTimeStamp(std::span<std::uint8_t> image, const TFieldDescriptor& field, platform::TDateTime value);
//! Date, time or timestamp as a platform date-time number.
std::optional<platform::TDateTime> GetDateTime(std::span<const std::uint8_t> image, const TFieldDescriptor& field);

//! A BCD field from a currency value, with the field's Decimals places.
void PutCurrency(std::span<std::uint8_t> image, const TFieldDescriptor& field, std::int64_t currency);
std::optional<std::int64_t> GetCurrency(std::span<const std::uint8_t> image, const TFieldDescriptor& field);

struct TBlobReference {
  std::uint32_t FirstBlock = 0;
  std::int32_t Stamp = 0;
};
//! A first block of 0 makes the field null.
void PutBlobReference(std::span<std::uint8_t> image, const TFieldDescriptor& field, TBlobReference reference);
std::optional<TBlobReference> GetBlobReference(std::span<const std::uint8_t> image, const TFieldDescriptor& field);

}  // namespace korvel::storage
