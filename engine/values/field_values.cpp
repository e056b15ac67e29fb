/*
 * Reads and writes single field values inside a record image, and converts between the stored
 * encodings and the platform's currency and date-time numbers. The typed writers check the field
 * type, find the value through ValueOffset, encode it and then set the null indicator; the typed
 * readers test IsFieldNull before decoding. PutFieldBytes sends strings, booleans and blob
 * references through their typed writers, so raw bytes follow the same rules. No state is kept
 * between calls: the image belongs to the caller, and the descriptor must already carry its
 * StoredSize and RecordOffset.
 */
#include "engine/values/field_values.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "engine/values/collation.h"
#include "engine/values/byte_order.h"

namespace korvel::storage {
namespace {

using platform::TDateTime;

// Where the field's value bytes start; checks that the image holds them.
std::size_t ValueOffset(std::size_t imageSize, const TFieldDescriptor& field) {
  // An ordinary value starts one byte after its null indicator. With RecordOffset 9 and StoredSize
  // 4 it covers bytes 10 to 13, so the image needs at least 14 bytes. Passing this check covers
  // the indicator too, since it lies before the value.
  std::size_t offset = field.IsAutoInc() ? field.RecordOffset : field.RecordOffset + 1u;
  std::size_t size = field.IsAutoInc() ? 4u : field.StoredSize;
  if (offset + size > imageSize) throw std::out_of_range("field " + field.FieldName + " lies beyond the record image");
  return offset;
}

std::size_t ValueSize(const TFieldDescriptor& field) { return field.IsAutoInc() ? 4u : field.StoredSize; }

// Does no bounds check of its own, so callers go through ValueAt first. The auto-increment field
// must be skipped because its RecordOffset is the first byte of the value itself, and writing 1
// there would corrupt the number.
void MarkHasValue(std::span<std::uint8_t> image, const TFieldDescriptor& field) {
  if (!field.IsAutoInc()) image[field.RecordOffset] = 1;
}

std::uint8_t* ValueAt(std::span<std::uint8_t> image, const TFieldDescriptor& field) {
  return image.data() + ValueOffset(image.size(), field);
}

const std::uint8_t* ValueAt(std::span<const std::uint8_t> image, const TFieldDescriptor& field) {
  return image.data() + ValueOffset(image.size(), field);
}

void RequireType(const TFieldDescriptor& field, std::initializer_list<std::uint8_t> types) {
  if (std::find(types.begin(), types.end(), field.FieldType) == types.end())
    throw std::invalid_argument("field " + field.FieldName + " has another type");
}

}  // namespace

// Splits the amount into whole part and four-digit fraction, rounds, lists the digits and packs
// them. For 123456 (12.3456) with 2 places, the fraction 3456 is divided by 100, giving 34 with
// remainder 56, which rounds to 35; the result is 12.35 with Precision 4.
TBcd CurrencyToBcd(std::int64_t currency, std::uint8_t places) {
  bool negative = currency < 0;
  // Negating in unsigned arithmetic also works for the smallest 64-bit value, whose magnitude has
  // no signed counterpart.
  std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(currency) : static_cast<std::uint64_t>(currency);
  std::uint64_t whole = magnitude / CurrencyScale;
  std::uint64_t fraction = magnitude % CurrencyScale;  // 4 digits
  if (places < 4) {
    std::uint64_t divisor = 1;
    for (int i = places; i < 4; ++i) divisor *= 10;
    std::uint64_t kept = fraction / divisor;
    // Rounding acts on the magnitude, so halves move away from zero for both signs: -1.25 with 1
    // place becomes -1.3.
    if (fraction % divisor >= divisor / 2) ++kept;
    std::uint64_t limit = CurrencyScale / divisor;
    // Rounding up can overflow the fraction. 9.996 with 2 places gives 99 + 1 = 100, which reaches
    // the limit of 100, so the fraction becomes 0 and the whole part 10.
    if (kept >= limit) {
      kept -= limit;
      ++whole;
    }
    fraction = kept;
  }
  char wholeDigits[24];
  int wholeCount = 0;
  // The loop body runs at least once, so a whole part of 0 still yields one digit. Digits come out
  // lowest first and are reversed afterwards.
  do {
    wholeDigits[wholeCount++] = static_cast<char>(whole % 10);
    whole /= 10;
  } while (whole != 0);
  std::reverse(wholeDigits, wholeDigits + wholeCount);
  // Keeps the digit total within the 64 that Fraction can hold, and the places within their six
  // bits.
  int placeCount = std::min<int>(places, std::min(64 - wholeCount, static_cast<int>(BcdPlacesMask)));

  std::uint8_t digits[64] = {};
  int count = 0;
  for (int i = 0; i < wholeCount; ++i) digits[count++] = static_cast<std::uint8_t>(wholeDigits[i]);
  int fractionDigits = std::min<int>(placeCount, 4);
  std::uint64_t divisor = 1;
  // Starts at the highest fraction digit: for 35 with 2 places the divisor is 10, giving 3 and
  // then 5. Leading zeros of the fraction are kept this way.
  for (int i = 1; i < fractionDigits; ++i) divisor *= 10;
  for (int i = 0; i < fractionDigits; ++i) {
    digits[count++] = static_cast<std::uint8_t>((fraction / divisor) % 10);
    divisor /= 10;
  }
  // Currency has only four decimals, so further places are filled with zeros.
  for (int i = fractionDigits; i < placeCount; ++i) digits[count++] = 0;

  TBcd bcd;
  bcd.Precision = static_cast<std::uint8_t>(count);
  bool zero = std::all_of(digits, digits + count, [](std::uint8_t d) { return d == 0; });
  // A negative amount that rounds to zero loses its sign: -0.004 with 2 places is stored as plain
  // 0.00.
  bcd.SignSpecialPlaces = static_cast<std::uint8_t>((negative && !zero ? BcdSignBit : 0) | placeCount);
  // Even positions go to the high half of a byte, so the digits 1, 2, 3, 5 become 0x12 and 0x35.
  for (int i = 0; i < count; ++i)
    bcd.Fraction[i / 2] |= static_cast<std::uint8_t>(i % 2 == 0 ? digits[i] << 4 : digits[i]);
  return bcd;
}

// Rebuilds the magnitude unsigned and applies the sign last. The output is assigned only on
// success.
bool BcdToCurrency(const TBcd& bcd, std::int64_t& currency) {
  int precision = bcd.Precision;
  int places = bcd.SignSpecialPlaces & BcdPlacesMask;
  // These limits keep digit positions inside Fraction and the count of whole digits from going
  // negative.
  if (precision > 64 || places > precision) return false;
  auto digit = [&](int i) { return i % 2 == 0 ? bcd.Fraction[i / 2] >> 4 : bcd.Fraction[i / 2] & 0x0F; };
  // This is 2^63, the magnitude of the smallest 64-bit value and one more than the largest
  // positive one.
  constexpr std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
  std::uint64_t value = 0;
  for (int i = 0; i < precision - places; ++i) {
    int d = digit(i);
    // Tests before multiplying, so value * 10 + d can neither pass the limit nor wrap.
    if (d > 9 || value > (limit - d) / 10) return false;
    value = value * 10 + d;
  }
  if (value > limit / CurrencyScale) return false;
  value *= CurrencyScale;
  std::uint64_t scale = CurrencyScale / 10;
  // The first four decimals are weighted 1000, 100, 10 and 1, and the fifth rounds. 1.23456 gives
  // 12345, then 12346 because the fifth digit is 6. Later digits do not affect the value but must
  // still be valid decimals.
  for (int i = 0; i < places; ++i) {
    int d = digit(precision - places + i);
    if (d > 9) return false;
    if (i < 4) {
      value += d * scale;
      scale /= 10;
    } else if (i == 4 && d >= 5) {
      value += 1;
    }
  }
  bool negative = (bcd.SignSpecialPlaces & BcdSignBit) != 0;
  // A magnitude of exactly 2^63 fits only with a minus sign.
  if (!negative && value == limit) return false;
  if (value > limit) return false;
  currency = negative ? static_cast<std::int64_t>(0 - value) : static_cast<std::int64_t>(value);
  return true;
}

// Truncates toward zero instead of flooring, because in a negative platform date-time the fraction
// still counts forward from midnight: -1.25 is day -1 at 06:00.
std::int32_t DateTimeToDayNumber(TDateTime value) {
  return static_cast<std::int32_t>(std::trunc(value)) + platform::DateDelta;
}

// Subtracts in 64 bits, so a very low day number cannot overflow.
TDateTime DayNumberToDateTime(std::int32_t dayNumber) {
  return static_cast<double>(static_cast<std::int64_t>(dayNumber) - platform::DateDelta);
}

std::int32_t DateTimeToTimeMs(TDateTime value) {
  double fraction = std::fabs(value - std::trunc(value));
  auto ms = static_cast<std::int64_t>(std::llround(fraction * platform::MSecsPerDay));
  // Rounding may reach a full day just before midnight. The result is held at the last
  // millisecond, since the day number is taken separately and would not move on with it.
  return static_cast<std::int32_t>(std::min<std::int64_t>(ms, platform::MSecsPerDay - 1));
}

// The result has no date part: 43 200 000 milliseconds become 0.5.
TDateTime TimeMsToDateTime(std::int32_t milliseconds) {
  return static_cast<double>(milliseconds) / platform::MSecsPerDay;
}

double DateTimeToTimeStampMs(TDateTime value) {
  return static_cast<double>(DateTimeToDayNumber(value)) * platform::MSecsPerDay + DateTimeToTimeMs(value);
}

TDateTime TimeStampMsToDateTime(double milliseconds) {
  // Flooring keeps the remainder from being negative, even for a time before day 0.
  double days = std::floor(milliseconds / platform::MSecsPerDay);
  double ms = milliseconds - days * platform::MSecsPerDay;
  double date = days - platform::DateDelta;
  double time = ms / platform::MSecsPerDay;
  // Reverses the split used when encoding: for negative dates the time is subtracted, so day -1 at
  // 06:00 becomes -1.25 and not -0.75.
  return date < 0 ? date - time : date + time;
}

// Codes other than upper and lower leave the text alone. The mapping works on the bytes in place,
// so the length stays the same.
void ApplyCharCase(std::string& text, std::uint8_t charCase, std::uint32_t localeId) {
  if (charCase != ccUpper && charCase != ccLower) return;
  // The same case mapping as the table's case-insensitive keys.
  const index::TLocaleCollation& locale = index::LocaleOf(localeId);
  if (charCase == ccUpper)
    locale.UpperBytes(text.data(), text.size());
  else
    locale.LowerBytes(text.data(), text.size());
}

bool IsFieldNull(std::span<const std::uint8_t> image, const TFieldDescriptor& field) {
  // Called only for its bounds check, which must come before the indicator is read.
  ValueOffset(image.size(), field);
  return !field.IsAutoInc() && image[field.RecordOffset] == 0;
}

void SetFieldNull(std::span<std::uint8_t> image, const TFieldDescriptor& field) {
  // Locating the value first means a too short image throws before anything is changed.
  std::uint8_t* value = ValueAt(image, field);
  if (field.IsAutoInc()) return;  // never null
  image[field.RecordOffset] = 0;
  std::memset(value, 0, ValueSize(field));
}

void PutFieldBytes(std::span<std::uint8_t> image, const TFieldDescriptor& field, std::span<const std::uint8_t> value,
                   std::uint32_t localeId) {
  // Input longer than the field is accepted and its surplus ignored; shorter input is refused
  // before it is read.
  std::size_t size = ValueSize(field);
  if (value.size() < size) throw std::invalid_argument("value of field " + field.FieldName + " is too short");
  switch (field.FieldType) {
    case fldString: {
      const char* chars = reinterpret_cast<const char*>(value.data());
      // Stops at the first zero byte or at the field size, so the input needs no terminator.
      PutString(image, field, std::string_view(chars, strnlen(chars, size)), localeId);
      return;
    }
    case fldBoolean:
      PutBoolean(image, field, LoadLE<std::uint16_t>(value.data()) != 0);
      return;
    case fldBlob:
      PutBlobReference(image, field, {LoadLE<std::uint32_t>(value.data()), LoadLE<std::int32_t>(value.data() + 4)});
      return;
    default:
      // Other types are copied as they are, without checking that the bytes form a valid value.
      std::memcpy(ValueAt(image, field), value.data(), size);
      MarkHasValue(image, field);
  }
}

// Only the first StoredSize bytes of the buffer are written; anything beyond them keeps its old
// content.
bool GetFieldBytes(std::span<const std::uint8_t> image, const TFieldDescriptor& field, std::span<std::uint8_t> value) {
  std::size_t size = ValueSize(field);
  if (value.size() < size) throw std::invalid_argument("buffer for field " + field.FieldName + " is too short");
  if (IsFieldNull(image, field)) {
    std::memset(value.data(), 0, size);
    return false;
  }
  std::memcpy(value.data(), ValueAt(image, field), size);
  return true;
}

void PutString(std::span<std::uint8_t> image, const TFieldDescriptor& field, std::string_view text,
               std::uint32_t localeId) {
  RequireType(field, {fldString});
  // Reserves the last byte for the terminating zero. The test for 0 prevents the unsigned
  // subtraction from wrapping to a huge capacity.
  std::size_t capacity = field.StoredSize == 0 ? 0 : field.StoredSize - 1u;
  // When there is no zero byte, find returns the largest size and drops out of the minimum.
  // Cutting comes before trimming, because the cut can expose blanks: with room for 5, "ab   cd"
  // is cut to "ab   " and stored as "ab".
  text = text.substr(0, std::min({capacity, text.size(), text.find('\0')}));
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (text.empty()) {
    SetFieldNull(image, field);
    return;
  }
  std::string stored(text);
  ApplyCharCase(stored, field.CharCase, localeId);
  std::uint8_t* value = ValueAt(image, field);
  // Wipes the whole area so that no tail of a longer earlier value remains behind the new text.
  std::memset(value, 0, field.StoredSize);
  std::memcpy(value, stored.data(), stored.size());
  MarkHasValue(image, field);
}

std::optional<std::string> GetString(std::span<const std::uint8_t> image, const TFieldDescriptor& field) {
  RequireType(field, {fldString});
  if (IsFieldNull(image, field)) return std::nullopt;
  const char* chars = reinterpret_cast<const char*>(ValueAt(image, field));
  // Bounded by the field size, so a value that fills its area without a terminator is still read
  // correctly.
  std::size_t length = strnlen(chars, field.StoredSize);
  if (length == 0) return std::nullopt;  // a string whose first character is zero is null
  return std::string(chars, length);
}

void PutBoolean(std::span<std::uint8_t> image, const TFieldDescriptor& field, bool value) {
  RequireType(field, {fldBoolean});
  StoreLE<std::uint16_t>(ValueAt(image, field), value ? 1 : 0);
  MarkHasValue(image, field);
}

std::optional<bool> GetBoolean(std::span<const std::uint8_t> image, const TFieldDescriptor& field) {
  RequireType(field, {fldBoolean});
  if (IsFieldNull(image, field)) return std::nullopt;
  return LoadLE<std::uint16_t>(ValueAt(image, field)) != 0;
}

// Does not check the range: 70000 written to a word field is stored as 4464. Callers that need an
// error must test beforehand.
void PutInteger(std::span<std::uint8_t> image, const TFieldDescriptor& field, std::int64_t value) {
  RequireType(field, {fldSmallInt, fldInteger, fldWord, fldLongWord, fldLargeInt});
  std::uint8_t* at = ValueAt(image, field);
  switch (field.FieldType) {
    case fldSmallInt: StoreLE(at, static_cast<std::int16_t>(value)); break;
    case fldWord: StoreLE(at, static_cast<std::uint16_t>(value)); break;
    case fldInteger: StoreLE(at, static_cast<std::int32_t>(value)); break;
    case fldLongWord: StoreLE(at, static_cast<std::uint32_t>(value)); break;
    default: StoreLE(at, value); break;
  }
  MarkHasValue(image, field);
}

std::optional<std::int64_t> GetInteger(std::span<const std::uint8_t> image, const TFieldDescriptor& field) {
  RequireType(field, {fldSmallInt, fldInteger, fldWord, fldLongWord, fldLargeInt});
  if (IsFieldNull(image, field)) return std::nullopt;
  const std::uint8_t* at = ValueAt(image, field);
  // The type decides how the bits widen: the bytes FF FF read as -1 from a small integer and as
  // 65535 from a word.
  switch (field.FieldType) {
    case fldSmallInt: return LoadLE<std::int16_t>(at);
    case fldWord: return LoadLE<std::uint16_t>(at);
    case fldInteger: return LoadLE<std::int32_t>(at);
    case fldLongWord: return LoadLE<std::uint32_t>(at);
    default: return LoadLE<std::int64_t>(at);
  }
}

// For a timestamp field the number is stored as milliseconds without conversion; a platform
// date-time has to go through PutTimeStamp.
void PutFloat(std::span<std::uint8_t> image, const TFieldDescriptor& field, double value) {
  RequireType(field, {fldFloat, fldTimeStamp});
  StoreLE(ValueAt(image, field), value);
  MarkHasValue(image, field);
}

std::optional<double> GetFloat(std::span<const std::uint8_t> image, const TFieldDescriptor& field) {
  RequireType(field, {fldFloat, fldTimeStamp});
  if (IsFieldNull(image, field)) return std::nullopt;
  return LoadLE<double>(ValueAt(image, field));
}

// The time of day is dropped, so 45000.75 is stored as the same day as 45000.
void PutDate(std::span<std::uint8_t> image, const TFieldDescriptor& field, TDateTime value) {
  RequireType(field, {fldDate});
  StoreLE(ValueAt(image, field), DateTimeToDayNumber(value));
  MarkHasValue(image, field);
}

// The date part is dropped and only the milliseconds since midnight are kept.
void PutTime(std::span<std::uint8_t> image, const TFieldDescriptor& field, TDateTime value) {
  RequireType(field, {fldTime});
  StoreLE(ValueAt(image, field), DateTimeToTimeMs(value));
  MarkHasValue(image, field);
}

void PutTimeStamp(std::span<std::uint8_t> image, const TFieldDescriptor& field, TDateTime value) {
  RequireType(field, {fldTimeStamp});
  StoreLE(ValueAt(image, field), DateTimeToTimeStampMs(value));
  MarkHasValue(image, field);
}

// A date comes back as a whole number, a time as a fraction of a day, and a timestamp as both
// combined.
std::optional<TDateTime> GetDateTime(std::span<const std::uint8_t> image, const TFieldDescriptor& field) {
  RequireType(field, {fldDate, fldTime, fldTimeStamp});
  if (IsFieldNull(image, field)) return std::nullopt;
  const std::uint8_t* at = ValueAt(image, field);
  switch (field.FieldType) {
    case fldDate: return DayNumberToDateTime(LoadLE<std::int32_t>(at));
    case fldTime: return TimeMsToDateTime(LoadLE<std::int32_t>(at));
    default: return TimeStampMsToDateTime(LoadLE<double>(at));
  }
}

void PutCurrency(std::span<std::uint8_t> image, const TFieldDescriptor& field, std::int64_t currency) {
  RequireType(field, {fldBCD});
  // Rounds to the field's Decimals, so a value may read back changed: 12.3456 in a field with 2
  // decimals returns as 12.35.
  TBcd bcd = CurrencyToBcd(currency, field.Decimals);
  std::memcpy(ValueAt(image, field), &bcd, sizeof bcd);
  MarkHasValue(image, field);
}

std::optional<std::int64_t> GetCurrency(std::span<const std::uint8_t> image, const TFieldDescriptor& field) {
  RequireType(field, {fldBCD});
  if (IsFieldNull(image, field)) return std::nullopt;
  TBcd bcd;
  std::memcpy(&bcd, ValueAt(image, field), sizeof bcd);
  std::int64_t currency;
  // Malformed or too large numbers also give no value, so the caller cannot tell them from a null
  // field.
  if (!BcdToCurrency(bcd, currency)) return std::nullopt;
  return currency;
}

void PutBlobReference(std::span<std::uint8_t> image, const TFieldDescriptor& field, TBlobReference reference) {
  RequireType(field, {fldBlob});
  // The stamp is discarded along with the reference, because SetFieldNull zeroes all the value
  // bytes.
  if (reference.FirstBlock == 0) {
    SetFieldNull(image, field);
    return;
  }
  std::uint8_t* at = ValueAt(image, field);
  StoreLE(at, reference.FirstBlock);
  StoreLE(at + 4, reference.Stamp);
  MarkHasValue(image, field);
}

std::optional<TBlobReference> GetBlobReference(std::span<const std::uint8_t> image, const TFieldDescriptor& field) {
  RequireType(field, {fldBlob});
  if (IsFieldNull(image, field)) return std::nullopt;
  const std::uint8_t* at = ValueAt(image, field);
  TBlobReference reference{LoadLE<std::uint32_t>(at), LoadLE<std::int32_t>(at + 4)};
  // Applies the writer's rule on reading too, so an image whose indicator is set but whose first
  // block is 0 still counts as null.
  if (reference.FirstBlock == 0) return std::nullopt;
  return reference;
}

}  // namespace korvel::storage
