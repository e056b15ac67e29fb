/*
 * Rewrites one field value inside its fixed buffer, from the record encoding of the old type to
 * that of the new one. ConvertFieldValue is the entry: both type codes are reduced to categories,
 * a table of category pairs picks the kind of conversion, and same-type and raw pairs only have
 * their tail cleared. Real conversions go to one of four helpers, for text to value, value to
 * text, dates and times, and numbers. These read the old value into locals before they zero the
 * buffer and write the new one, an order that must be kept because source and target share the
 * same bytes. Values that cannot be converted end in Fallback, which also decides between a zero
 * value and null.
 */
#include "engine/values/field_conversion.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "engine/values/byte_order.h"
#include "engine/values/field_values.h"
#include "engine/values/literal_forms.h"
#include "engine/values/value_conversion.h"

namespace korvel::storage {
namespace {

using platform::TDateTime;

// The values up to caCount index the rows and columns of PairTable, so their order must match it.
// caBlob and caOther lie beyond caCount on purpose: they have no row, and ConversionKindOf tells
// them apart by that.
enum TCategory : int {
  caString,
  caDate,
  caBoolean,
  caSmallInt,
  caInteger,
  caFloat,
  caBcd,
  caBytes,
  caTime,
  caTimeStamp,
  caWord,
  caLargeInt,
  caLongWordExtended,
  caCount,
  caBlob,
  caOther,
};

// Rows: old category; columns: new category; see the header for the legend.
constexpr const char* PairTable[caCount] = {
    "SYYYYYYYYYYY-",  // string
    "YS-----Y-Y---",  // date
    "Y-SYY-YY--YY-",  // boolean
    "Y-YSYYYY--YY-",  // small integer
    "Y--YSYYY--YY-",  // integer
    "Y--YYSYY--YY-",  // float
    "Y--YYYSY--YY-",  // BCD
    "RRRRRRRSRRRRR",  // bytes, variable bytes
    "Y------YSY---",  // time
    "YY-----YYS---",  // timestamp
    "Y-YYYYYY--SY-",  // word
    "Y--YYYYY--YS-",  // large integer
    "RRRRRRRRRRRRS",  // long word, extended
};

// Several type codes may share a category (fixed and variable bytes, long word and extended), so
// equal categories do not prove equal types.
TCategory CategoryOf(std::uint8_t type) {
  switch (type) {
    case fldString: return caString;
    case fldDate: return caDate;
    case fldBlob: return caBlob;
    case fldBoolean: return caBoolean;
    case fldSmallInt: return caSmallInt;
    case fldInteger: return caInteger;
    case fldFloat: return caFloat;
    case fldBCD: return caBcd;
    case fldBytes:
    case fldVarBytes: return caBytes;
    case fldTime: return caTime;
    case fldTimeStamp: return caTimeStamp;
    case fldWord: return caWord;
    case fldLongWord:
    case fldExtended: return caLongWordExtended;
    case fldLargeInt: return caLargeInt;
    default: return caOther;
  }
}

constexpr std::int32_t FallbackDayNumber = platform::DateDelta;  // 1899-12-30
constexpr double FallbackTimeStampMs = static_cast<double>(platform::DateDelta) * platform::MSecsPerDay;
// Both powers of two are exact as doubles, while the largest 64-bit integer is not. Range checks
// therefore use an exclusive upper bound of 2^63.
constexpr double TwoTo63 = 9223372036854775808.0;
constexpr double TwoTo64 = 18446744073709551616.0;
// The largest whole number that can still be multiplied by CurrencyScale without overflowing 64
// bits.
constexpr std::int64_t MaxCurrencyUnits = std::numeric_limits<std::int64_t>::max() / CurrencyScale;

bool IsIntegerCategory(TCategory category) {
  return category == caSmallInt || category == caInteger || category == caWord || category == caLargeInt;
}

// Keeps the bytes the new field stores, zeroes the rest.
void ClearBeyond(TValueBuffer& value, std::size_t size) {
  // Without the test a size above the buffer's would wrap the unsigned subtraction and clear far
  // past the end.
  if (size < value.size()) std::memset(value.data() + size, 0, value.size() - size);
}

// The text ends at the first zero byte or at the stored size, so a full field needs no terminator.
// The view points into the buffer and must be copied before the buffer is cleared.
std::string_view TextOf(const TValueBuffer& value, std::size_t storedSize) {
  const char* chars = reinterpret_cast<const char*>(value.data());
  return {chars, strnlen(chars, std::min(storedSize, value.size()))};
}

// `text` must not point into `value`, which is cleared first. One stored byte is kept for the
// terminating zero: a stored size of 10 takes 9 characters, and longer text is cut without being
// reported as a failure.
void StoreText(TValueBuffer& value, const TFieldDescriptor& to, std::string_view text) {
  value.fill(0);
  const std::size_t capacity = to.StoredSize == 0 ? 0 : to.StoredSize - 1u;
  const std::size_t length = std::min<std::size_t>({text.size(), capacity, value.size() - 1});
  std::memcpy(value.data(), text.data(), length);
}

// Signed types are sign-extended and words are not: the bytes FF FF give −1 as a small integer and
// 65535 as a word. A boolean counts as 1 for any nonzero stored word.
std::int64_t LoadInteger(const TValueBuffer& value, TCategory category) {
  switch (category) {
    case caSmallInt: return LoadLE<std::int16_t>(value.data());
    case caInteger: return LoadLE<std::int32_t>(value.data());
    case caWord: return LoadLE<std::uint16_t>(value.data());
    case caBoolean: return LoadLE<std::uint16_t>(value.data()) != 0 ? 1 : 0;
    default: return LoadLE<std::int64_t>(value.data());
  }
}

// The low bits that fit the new field's width.
void StoreInteger(TValueBuffer& value, TCategory category, std::int64_t number) {
  value.fill(0);
  switch (category) {
    case caSmallInt: StoreLE(value.data(), static_cast<std::int16_t>(number)); break;
    case caInteger: StoreLE(value.data(), static_cast<std::int32_t>(number)); break;
    case caWord: StoreLE(value.data(), static_cast<std::uint16_t>(number)); break;
    default: StoreLE(value.data(), number); break;
  }
}

// Truncation toward zero, keeping the low 64 bits of values that do not fit.
bool TruncateToInteger(double number, std::int64_t& result) {
  if (!std::isfinite(number)) return false;
  const double whole = std::trunc(number);
  // Only inside these bounds is the cast to a 64-bit integer defined.
  if (whole >= -TwoTo63 && whole < TwoTo63) {
    result = static_cast<std::int64_t>(whole);
    return true;
  }
  // fmod keeps the sign of its dividend, so a negative remainder is moved up by 2^64 to get the
  // two's complement bits. 2^64 + 4096 gives 4096, and −2^64 − 4096 gives −4096. Doubles this
  // large are multiples of 2048, so the addition is exact and stays below 2^64.
  double low = std::fmod(whole, TwoTo64);
  if (low < 0) low += TwoTo64;
  result = static_cast<std::int64_t>(static_cast<std::uint64_t>(low));
  return true;
}

bool LoadCurrency(const TValueBuffer& value, std::int64_t& currency) {
  TBcd bcd;
  std::memcpy(&bcd, value.data(), sizeof bcd);
  return BcdToCurrency(bcd, currency);
}

// The new field's decimals go into the encoding, so even a zero has to be written through here for
// a BCD field.
void StoreCurrency(TValueBuffer& value, const TFieldDescriptor& to, std::int64_t currency) {
  value.fill(0);
  const TBcd bcd = CurrencyToBcd(currency, to.Decimals);
  std::memcpy(value.data(), &bcd, sizeof bcd);
}

// The two differ only for date, timestamp and BCD targets; strings and blobs become null either
// way, and the other types get zero bytes.
enum TFallback : std::uint8_t {
  fbNoConversion,  // the pair has none: all-zero bytes
  fbNoValue,       // a text that did not parse, a number out of range: the type's zero value
};

// What the new field receives for a value that could not be converted.
TConversionResult Fallback(TValueBuffer& value, const TFieldDescriptor& to, TFallback fallback) {
  value.fill(0);
  const TCategory category = CategoryOf(to.FieldType);
  // Tested before the zero values, since these types report a failure as null and need nothing but
  // the cleared buffer.
  if (category == caString || category == caBlob) return crFailedNull;
  if (fallback == fbNoValue) {
    switch (category) {
      case caDate: StoreLE(value.data(), FallbackDayNumber); break;
      case caTimeStamp: StoreLE(value.data(), FallbackTimeStampMs); break;
      case caBcd: StoreCurrency(value, to, 0); break;
      default: break;  // numbers, booleans and times are all-zero already
    }
  }
  return crFailed;
}

TConversionResult FromString(const TFieldDescriptor& from, const TFieldDescriptor& to, TValueBuffer& value,
                             const TValueConversionOptions& options) {
  // A copy, because the buffer that holds the text is cleared before the result is stored.
  const std::string text(TextOf(value, from.StoredSize));
  const TCategory target = CategoryOf(to.FieldType);
  // Without options.Now the clock is read anew for each value. A caller converting many records
  // sets it so that they share one moment.
  const TDateTime now = options.Now ? *options.Now : platform::Now();
  TDateTime moment = 0;
  switch (target) {
    case caDate:
      if (!TryReadDateLiteral(text, moment, now)) return Fallback(value, to, fbNoValue);
      value.fill(0);
      StoreLE(value.data(), DateTimeToDayNumber(moment));
      return crConverted;
    case caTime:
      if (!TryReadTimeLiteral(text, moment, now)) return Fallback(value, to, fbNoValue);
      value.fill(0);
      StoreLE(value.data(), DateTimeToTimeMs(moment));
      return crConverted;
    case caTimeStamp:
      if (!TryReadTimeStampLiteral(text, moment, now)) return Fallback(value, to, fbNoValue);
      value.fill(0);
      StoreLE(value.data(), DateTimeToTimeStampMs(moment));
      return crConverted;
    case caBoolean: {
      bool flag = false;
      if (!TryReadBooleanLiteral(text, flag)) return Fallback(value, to, fbNoValue);
      value.fill(0);
      StoreLE<std::uint16_t>(value.data(), flag ? 1 : 0);
      return crConverted;
    }
    case caSmallInt:
    case caInteger:
    case caWord:
    case caLargeInt: {
      std::int64_t number = 0;
      const bool wide = target == caLargeInt;
      // Small integers and words are parsed with the 32-bit bounds too, and StoreInteger then
      // keeps their low 16 bits: "70000" becomes 4464 in either, and "-1" becomes 65535 in a word.
      if (!TryReadIntegerLiteral(text, number, wide ? std::numeric_limits<std::int64_t>::min() : INT32_MIN,
                                 wide ? std::numeric_limits<std::int64_t>::max() : INT32_MAX))
        return Fallback(value, to, fbNoValue);
      StoreInteger(value, target, number);
      return crConverted;
    }
    case caFloat: {
      double number = 0;
      if (!TryReadFloatLiteral(text, number)) return Fallback(value, to, fbNoValue);
      value.fill(0);
      StoreLE(value.data(), number);
      return crConverted;
    }
    case caBcd: {
      // A text containing the separator that is not in force is refused before parsing: with '.'
      // as the decimal separator, "1,5" yields the fallback zero.
      const char other = options.DecimalSeparator == ',' ? '.' : ',';
      std::int64_t currency = 0;
      if (text.find(other) != std::string::npos || !TryReadCurrencyLiteral(text, currency))
        return Fallback(value, to, fbNoValue);
      StoreCurrency(value, to, currency);
      return crConverted;
    }
    default: return Fallback(value, to, fbNoConversion);
  }
}

TConversionResult ToString(const TFieldDescriptor& from, const TFieldDescriptor& to, TValueBuffer& value,
                           const TValueConversionOptions& options) {
  std::string text;
  // The target is a string here, so a value that cannot be formatted leaves the new field null.
  if (!sql::FormatValueText(from.FieldType, value.data(), text, options.DecimalSeparator))
    return Fallback(value, to, fbNoValue);
  StoreText(value, to, text);
  return crConverted;
}

TConversionResult BetweenNumbers(TCategory source, const TFieldDescriptor& to, TValueBuffer& value) {
  const TCategory target = CategoryOf(to.FieldType);
  // Every number as one of: an integer, a float, or a currency value (BCD).
  std::int64_t integer = 0, currency = 0;
  double real = 0;
  // Tells which of the three locals holds the value; the integer kind also covers booleans, read
  // as 0 or 1.
  enum { Integer, Real, Currency } kind = Integer;
  if (source == caFloat) {
    real = LoadLE<double>(value.data());
    kind = Real;
  } else if (source == caBcd) {
    if (!LoadCurrency(value, currency)) return Fallback(value, to, fbNoValue);
    kind = Currency;
  } else {
    integer = LoadInteger(value, source);
  }

  if (IsIntegerCategory(target)) {
    // Fractions are dropped toward zero, for floats as for BCD below: −1.5 becomes −1.
    // StoreInteger then narrows the result, so a float of 3000000000 becomes −1294967296 in a
    // 32-bit field.
    if (kind == Real && !TruncateToInteger(real, integer)) return Fallback(value, to, fbNoValue);
    if (kind == Currency) integer = currency / CurrencyScale;
    StoreInteger(value, target, integer);
    return crConverted;
  }
  switch (target) {
    case caBoolean:
      value.fill(0);
      // Testing `integer` is enough because PairTable lets only small integers and words reach
      // this case. Allowing floats or BCD there would need a test of `real` or `currency` here.
      StoreLE<std::uint16_t>(value.data(), integer != 0 ? 1 : 0);
      return crConverted;
    case caFloat:
      // Float to float is a same-type pair, so the source is BCD or an integer. Large integers
      // beyond 2^53 may be rounded.
      real = kind == Currency ? static_cast<double>(currency) / CurrencyScale : static_cast<double>(integer);
      value.fill(0);
      StoreLE(value.data(), real);
      return crConverted;
    case caBcd:
      if (kind == Real) {
        const double scaled = real * CurrencyScale;
        // Checked before llround, whose result is unspecified for values outside its range. Unlike
        // the way to integers, this one rounds to the nearest unit, halves away from zero.
        if (!std::isfinite(scaled) || scaled >= TwoTo63 || scaled < -TwoTo63) return Fallback(value, to, fbNoValue);
        currency = std::llround(scaled);
      } else {
        if (integer > MaxCurrencyUnits || integer < -MaxCurrencyUnits) return Fallback(value, to, fbNoValue);
        currency = integer * CurrencyScale;
      }
      StoreCurrency(value, to, currency);
      return crConverted;
    default: return Fallback(value, to, fbNoValue);
  }
}

TConversionResult BetweenDates(TCategory source, const TFieldDescriptor& to, TValueBuffer& value) {
  const TCategory target = CategoryOf(to.FieldType);
  if (source == caDate && target == caTimeStamp) {
    const double ms = static_cast<double>(LoadLE<std::int32_t>(value.data())) * platform::MSecsPerDay;
    value.fill(0);
    StoreLE(value.data(), ms);
    return crConverted;
  }
  if (source == caTime && target == caTimeStamp) {
    // A time has no date, so it is placed on the fallback day, 1899-12-30.
    const double ms = FallbackTimeStampMs + LoadLE<std::int32_t>(value.data());
    value.fill(0);
    StoreLE(value.data(), ms);
    return crConverted;
  }
  // The two pairs above are the only ones with another source, so from here on the value is a
  // timestamp going to a date or a time.
  const double ms = LoadLE<double>(value.data());
  if (!std::isfinite(ms)) return Fallback(value, to, fbNoValue);
  // Floor, not truncation, keeps the time of day from going negative: −1 ms is day −1 with
  // 86399999 ms left over.
  const double days = std::floor(ms / platform::MSecsPerDay);
  // Keeps the cast to a 32-bit day number defined; a time target is held to the same range.
  if (days < INT32_MIN || days > INT32_MAX) return Fallback(value, to, fbNoValue);
  value.fill(0);
  if (target == caDate)
    StoreLE(value.data(), static_cast<std::int32_t>(days));
  else
    StoreLE(value.data(), static_cast<std::int32_t>(ms - days * platform::MSecsPerDay));
  return crConverted;
}

}  // namespace

TConversionKind ConversionKindOf(std::uint8_t fromType, std::uint8_t toType) {
  const TCategory source = CategoryOf(fromType), target = CategoryOf(toType);
  // Has to come before the range check, which would turn blobs away as having no table row.
  if (source == caBlob && target == caBlob) return ckBlobCopy;
  if (source >= caCount || target >= caCount) return ckNone;
  switch (PairTable[source][target]) {
    // Different codes in one category, such as fixed and variable bytes, are copied raw.
    case 'S': return fromType == toType ? ckSame : ckRaw;
    case 'R': return ckRaw;
    // A bytes field takes the stored bytes as they are, so a convertible pair with that target
    // needs no helper.
    case 'Y': return target == caBytes ? ckRaw : ckConvert;
    default: return ckNone;
  }
}

TConversionResult ConvertFieldValue(const TFieldDescriptor& from, const TFieldDescriptor& to, TValueBuffer& value,
                                    const TValueConversionOptions& options) {
  const TCategory source = CategoryOf(from.FieldType);
  switch (ConversionKindOf(from.FieldType, to.FieldType)) {
    case ckSame:
      // A string keeps one byte less than its stored size, leaving the terminating zero; the
      // maximum with 1 stops a stored size of 0 from wrapping.
      ClearBeyond(value, source == caString ? std::max<std::size_t>(to.StoredSize, 1) - 1 : to.StoredSize);
      return crConverted;
    case ckRaw:
      // The smaller size counts: 4 stored bytes put into a 10-byte field are followed by zeros.
      ClearBeyond(value, std::min(from.StoredSize, to.StoredSize));
      return crConverted;
    case ckConvert: break;
    // Blob to blob lands here as well and reports null, so a caller has to ask ConversionKindOf
    // first and copy the contents itself.
    default: return Fallback(value, to, fbNoConversion);
  }
  const TCategory target = CategoryOf(to.FieldType);
  // The order matters: strings are taken out on both sides first, so that BetweenDates and
  // BetweenNumbers never see a text source or target.
  if (source == caString) return FromString(from, to, value, options);
  if (target == caString) return ToString(from, to, value, options);
  if (source == caDate || source == caTime || source == caTimeStamp) return BetweenDates(source, to, value);
  return BetweenNumbers(source, to, value);
}

}  // namespace korvel::storage
