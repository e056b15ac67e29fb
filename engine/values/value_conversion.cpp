/*
 * Reads, writes, formats and converts typed values held as raw bytes in a record buffer.
 * ConvertValue works in place: it first settles raw copies and equal types, then string targets
 * through FormatValueText, and last the typed targets. Those read the source completely before the
 * buffer is cleared and the result written. BCD arithmetic goes through a 64-bit integer scaled by
 * 10000, and date and time texts go through the literal readers. Nothing is kept between calls,
 * but the CURRENT_* words make a result depend on the clock.
 */
#include "engine/values/value_conversion.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/values/field_values.h"
#include "engine/values/literal_forms.h"
#include "platform/core/date_time.h"

namespace korvel::sql {
namespace {

using storage::TBcd;

// Copying the bytes lets `value` lie at any address in a record; reading through a cast pointer
// would require the type's alignment.
template <typename T>
T Load(const std::uint8_t* value) {
  T result;
  std::memcpy(&result, value, sizeof(T));
  return result;
}

template <typename T>
void Store(std::uint8_t* value, T number) {
  std::memcpy(value, &number, sizeof(T));
}

constexpr double MsPerDay = static_cast<double>(platform::MSecsPerDay);
// Doubles in this range convert to a 64-bit integer without undefined behaviour.
constexpr double Int64Bound = 9223372036854775808.0;

// Cuts toward zero, so -2.9 gives -2. The upper bound is excluded because 2^63 itself does not
// fit, while -2^63 does. On failure `result` stays as it was.
bool FloatToInteger(double number, std::int64_t& result) {
  if (!std::isfinite(number)) return false;
  number = std::trunc(number);
  if (number >= Int64Bound || number < -Int64Bound) return false;
  result = static_cast<std::int64_t>(number);
  return true;
}

// Rounds at the fourth decimal place: 0.03125 becomes 312.5, then 313, which stands for 0.0313. A
// product that overflows to infinity is refused by FloatToInteger.
bool FloatToScaled(double number, std::int64_t& result) {
  return FloatToInteger(std::round(number * BcdScaleFactor), result);
}

// A BCD value that BcdToCurrency refuses reads as 0; callers that must tell it from a real zero
// call BcdToCurrency themselves, as FormatValueText does.
std::int64_t BcdScaled(const std::uint8_t* value) {
  TBcd bcd;
  std::memcpy(&bcd, value, sizeof bcd);
  std::int64_t scaled = 0;
  return storage::BcdToCurrency(bcd, scaled) ? scaled : 0;
}

// Whole days and milliseconds of a timestamp (floor, so negative times stay in their day).
void SplitTimestamp(double milliseconds, std::int64_t& day, std::int32_t& ms) {
  // Within 1e17 milliseconds the day number stays below about 1.16 billion, so callers can narrow
  // it to 32 bits.
  if (!std::isfinite(milliseconds) || std::fabs(milliseconds) > 1e17) {
    day = 0;
    ms = 0;
    return;
  }
  // With floor, -1 ms gives day -1 and 86399999 ms; cutting toward zero would give day 0 and a
  // negative time.
  double days = std::floor(milliseconds / MsPerDay);
  day = static_cast<std::int64_t>(days);
  ms = static_cast<std::int32_t>(milliseconds - days * MsPerDay);
}

// A text that merely contains a C costs one needless clock reading and no more. Without a C none
// of the three words can occur, so the 0 returned is not used as a moment.
platform::TDateTime NowIfAsked(std::string_view text) {
  // The readers also know the CURRENT_* words; read the clock only for them.
  for (char c : text)
    if (c == 'C' || c == 'c') return platform::Now();
  return 0;
}

}  // namespace

// The separator applies to BCD alone: 12.5 gives "12,5" by default as BCD but "12.5" as a float.
// When the result is false, `text` is left unchanged.
bool FormatValueText(std::uint8_t type, const std::uint8_t* value, std::string& text, char separator) {
  switch (type) {
    case ftDate:
      text = storage::FormatDateLiteral(storage::DayNumberToDateTime(Load<std::int32_t>(value)));
      return true;
    case ftTime:
      text = storage::FormatTimeLiteral(storage::TimeMsToDateTime(Load<std::int32_t>(value)));
      return true;
    case ftTimestamp: {
      const double stamp = Load<double>(value);
      // Tested before the split, since SplitTimestamp would turn such a value into day 0 and it
      // would print as a date.
      if (!std::isfinite(stamp) || std::fabs(stamp) > 1e17) return false;
      std::int64_t day;
      std::int32_t ms;
      SplitTimestamp(stamp, day, ms);
      platform::TDateTime date = storage::DayNumberToDateTime(static_cast<std::int32_t>(day));
      text = storage::FormatDateLiteral(date) + " " +
             storage::FormatTimeLiteral(storage::TimeMsToDateTime(ms));
      return true;
    }
    case ftBoolean:
      text = Load<std::uint16_t>(value) != 0 ? "True" : "False";
      return true;
    case ftSmallInt:
    case ftInteger:
    case ftWord:
    case ftLargeInt:
      text = fmt::format("{}", ReadInteger(type, value));
      return true;
    case ftFloat:
      text = storage::FormatFloatLiteral(Load<double>(value));
      return true;
    case ftBCD: {
      TBcd bcd;
      std::memcpy(&bcd, value, sizeof bcd);
      std::int64_t currency = 0;
      if (!storage::BcdToCurrency(bcd, currency)) return false;
      text = storage::FormatCurrencyLiteral(currency, separator);
      return true;
    }
    default:
      return false;
  }
}

// ConvertValue also uses the 0 to recognise types whose size must come from the caller.
std::int32_t FixedValueSize(std::uint8_t type) {
  switch (type) {
    case ftBoolean:
    case ftSmallInt:
    case ftWord: return 2;
    case ftDate:
    case ftTime:
    case ftInteger: return 4;
    case ftFloat:
    case ftTimestamp:
    case ftLargeInt: return 8;
    case ftBCD: return BcdValueSize;
    default: return 0;
  }
}

// The type decides the sign: the same two bytes can read as -1 for a smallint and 65535 for a
// word.
std::int64_t ReadInteger(std::uint8_t type, const std::uint8_t* value) {
  switch (type) {
    case ftSmallInt: return Load<std::int16_t>(value);
    case ftWord:
    case ftBoolean: return Load<std::uint16_t>(value);
    case ftInteger:
    case ftDate:
    case ftTime: return Load<std::int32_t>(value);
    case ftLargeInt: return Load<std::int64_t>(value);
    case ftFloat:
    case ftTimestamp: {
      std::int64_t result = 0;
      return FloatToInteger(Load<double>(value), result) ? result : 0;
    }
    // Integer division cuts toward zero: -12.5 is held as -125000 and gives -12.
    case ftBCD: return BcdScaled(value) / BcdScaleFactor;
    default: return 0;
  }
}

// Types without a case of their own pass through ReadInteger; a largeint beyond 2^53 may lose its
// lowest digits in the double.
double ReadFloat(std::uint8_t type, const std::uint8_t* value) {
  switch (type) {
    case ftFloat:
    case ftTimestamp: return Load<double>(value);
    case ftBCD: return static_cast<double>(BcdScaled(value)) / BcdScaleFactor;
    default: return static_cast<double>(ReadInteger(type, value));
  }
}

std::int64_t ReadScaled(std::uint8_t type, const std::uint8_t* value) {
  switch (type) {
    case ftBCD: return BcdScaled(value);
    case ftFloat: {
      std::int64_t result = 0;
      return FloatToScaled(Load<double>(value), result) ? result : 0;
    }
    // The multiplication is done unsigned because signed overflow is undefined in C++.
    default:
      // Integer overflow wraps, as all integer arithmetic of expressions does.
      return static_cast<std::int64_t>(static_cast<std::uint64_t>(ReadInteger(type, value)) *
                                       BcdScaleFactor);
  }
}

// Narrowing keeps the low bits: 70000 written as a smallint becomes 4464.
void WriteInteger(std::uint8_t type, std::uint8_t* value, std::int64_t number) {
  switch (type) {
    case ftSmallInt: Store(value, static_cast<std::int16_t>(number)); break;
    case ftWord: Store(value, static_cast<std::uint16_t>(number)); break;
    // Tests the whole number before narrowing, so 65536 gives 1 although its low 16 bits are 0.
    case ftBoolean: Store<std::uint16_t>(value, number != 0 ? 1 : 0); break;
    case ftInteger:
    case ftDate:
    case ftTime: Store(value, static_cast<std::int32_t>(number)); break;
    case ftLargeInt: Store(value, number); break;
    case ftFloat:
    case ftTimestamp: Store(value, static_cast<double>(number)); break;
    case ftBCD: WriteScaled(value, static_cast<std::int64_t>(static_cast<std::uint64_t>(number) *
                                                             BcdScaleFactor), 0); break;
    default: break;
  }
}

void WriteScaled(std::uint8_t* value, std::int64_t scaled, std::uint8_t scale) {
  // The scaled number carries four decimal places, so a larger scale is lowered to 4.
  TBcd bcd = storage::CurrencyToBcd(scaled, std::min<std::uint8_t>(scale, 4));
  std::memcpy(value, &bcd, sizeof bcd);
}

// `value` is written only after the text has been read, so a failed read leaves it untouched.
// Types other than these four are refused.
bool ReadValueText(std::string_view text, std::uint8_t type, std::uint8_t* value) {
  platform::TDateTime moment = 0;
  switch (type) {
    case ftDate:
      if (!storage::TryReadDateLiteral(text, moment, NowIfAsked(text))) return false;
      Store(value, storage::DateTimeToDayNumber(moment));
      return true;
    case ftTime:
      if (!storage::TryReadTimeLiteral(text, moment, NowIfAsked(text))) return false;
      Store(value, storage::DateTimeToTimeMs(moment));
      return true;
    case ftTimestamp:
      if (!storage::TryReadTimeStampLiteral(text, moment, NowIfAsked(text))) return false;
      Store(value, storage::DateTimeToTimeStampMs(moment));
      return true;
    case ftBoolean: {
      bool flag = false;
      if (!storage::TryReadBooleanLiteral(text, flag)) return false;
      Store<std::uint16_t>(value, flag ? 1 : 0);
      return true;
    }
    default:
      return false;
  }
}

bool ConvertValue(std::uint8_t sourceType, std::int32_t sourceSize, std::uint8_t sourceScale,
                  std::uint8_t* value, std::uint8_t targetScale, std::int32_t targetSize,
                  std::uint8_t targetType) {
  (void)sourceScale;
  sourceSize = std::max(sourceSize, 0);
  targetSize = std::max(targetSize, 0);
  // At least one byte is needed for the string terminator; with 0 the later `targetSize - 1` would
  // go below zero.
  if (targetType == ftString || targetType == ftBytes || targetType == ftBlob)
    targetSize = std::max(targetSize, 1);
  const std::int32_t sourceFixed = FixedValueSize(sourceType);
  // A type of fixed size overrules the size the caller gave.
  if (sourceFixed > 0) sourceSize = sourceFixed;
  // Covers the source as well, so no old bytes remain behind a shorter result: a date read from a
  // 21-byte string takes 4 bytes and the other 17 become zero.
  const std::int32_t clearSize = std::max({targetSize, FixedValueSize(targetType), sourceSize});

  auto fail = [&] {
    std::memset(value, 0, clearSize);
    return false;
  };
  // Copies the source bytes raw, up to the target size, a string target keeping its
  // terminator in its last byte.
  auto copyBytes = [&] {
    // The bytes already stand in place, so only the missing tail is zeroed: a 4-byte integer as 8
    // bytes gets zeros in bytes 4 to 7. A target size of 0 means the source's size.
    std::int32_t size = targetSize > 0 ? targetSize : sourceSize;
    if (size > sourceSize) std::memset(value + sourceSize, 0, size - sourceSize);
    if (targetType == ftString) value[size - 1] = 0;
    return true;
  };
  // The length is bounded by the source size, so a string that fills its field without a
  // terminator is still read correctly. The view points into `value`, which must not be written
  // until the text has been read.
  auto text = [&] {
    return std::string_view(reinterpret_cast<const char*>(value),
                            strnlen(reinterpret_cast<const char*>(value), sourceSize));
  };

  // These pairs are settled before any typed conversion, so a number converted to bytes gives its
  // stored bytes, not its digits.
  if (targetType == ftBytes || targetType == ftBlob || sourceType == ftBytes ||
      (sourceType == ftBlob && targetType == ftString))
    return copyBytes();
  if (sourceType == targetType) {
    if (targetType == ftString) {
      // A shorter target cuts the string: from 20 to 10 bytes, the terminator goes into byte 9. A
      // longer one needs no change.
      if (targetSize > 0 && targetSize <= sourceSize) value[targetSize - 1] = 0;
      return true;
    }
    if (targetType == ftBCD && targetScale != sourceScale)
      WriteScaled(value, BcdScaled(value), targetScale);
    // Of equal types, those without a fixed size and not handled above, such as ftUnknown, fail
    // here.
    return sourceFixed > 0 ? true : fail();
  }

  if (targetType == ftString) {
    std::string formatted;
    if (!FormatValueText(sourceType, value, formatted)) return fail();
    // One byte is kept for the terminator: a target of 5 bytes holds "2003" of "2003-06-01".
    // Zeroing the rest supplies the terminator.
    std::size_t length = std::min<std::size_t>(formatted.size(), targetSize - 1);
    std::memcpy(value, formatted.data(), length);
    std::memset(value + length, 0, targetSize - length);
    return true;
  }

  // Results are built here because the source still occupies `value`. The types stored here take
  // at most 8 bytes; BCD, with 34, is written directly to `value`.
  std::uint8_t out[16] = {};
  switch (targetType) {
    case ftDate:
    case ftTime:
    case ftTimestamp:
      if (sourceType == ftString) {
        if (!ReadValueText(text(), targetType, out)) return fail();
      } else if (sourceType == ftTimestamp) {
        std::int64_t day;
        std::int32_t ms;
        // Since equal types have returned already, the target here is a date or a time, and each
        // takes its half of the split.
        SplitTimestamp(Load<double>(value), day, ms);
        if (targetType == ftDate) Store(out, static_cast<std::int32_t>(day));
        else Store(out, ms);
      } else if (targetType == ftTimestamp && sourceType == ftDate) {
        // A date becomes its midnight: day 693594 gives 59926521600000 ms.
        Store(out, Load<std::int32_t>(value) * MsPerDay);
      } else if (targetType == ftTimestamp && sourceType == ftTime) {
        // A time without a date is placed on the fixed day DateDelta, not on today.
        Store(out, platform::DateDelta * MsPerDay + Load<std::int32_t>(value));
      } else {
        return fail();
      }
      break;
    case ftBoolean:
      if (sourceType == ftString) {
        if (!ReadValueText(text(), ftBoolean, out)) return fail();
      } else if (IsIntegerType(sourceType)) {
        WriteInteger(ftBoolean, out, ReadInteger(sourceType, value));
      } else if (sourceType == ftBCD) {
        // Passes the scaled number, so 0.5, held as 5000, counts as true; cut to an integer it
        // would be 0 and false.
        WriteInteger(ftBoolean, out, BcdScaled(value));
      } else {
        return fail();
      }
      break;
    case ftSmallInt:
    case ftInteger:
    case ftWord:
    case ftLargeInt: {
      std::int64_t number = 0;
      if (sourceType == ftString) {
        // Reads over the full 64-bit range whatever the target; WriteInteger then narrows the
        // number to the target type.
        if (!storage::TryReadIntegerLiteral(text(), number, std::numeric_limits<std::int64_t>::min(),
                                            std::numeric_limits<std::int64_t>::max()))
          return fail();
      } else if (sourceType == ftFloat) {
        // Floats go through FloatToInteger directly so that an infinite or too large number fails;
        // ReadInteger would give 0 for it.
        if (!FloatToInteger(Load<double>(value), number)) return fail();
      } else if (IsNumericType(sourceType) || sourceType == ftBoolean) {
        number = ReadInteger(sourceType, value);
      } else {
        return fail();
      }
      WriteInteger(targetType, out, number);
      break;
    }
    case ftFloat: {
      double number = 0;
      if (sourceType == ftString) {
        if (!storage::TryReadFloatLiteral(text(), number)) return fail();
      } else if (IsNumericType(sourceType)) {
        number = ReadFloat(sourceType, value);
      } else {
        return fail();
      }
      Store(out, number);
      break;
    }
    case ftBCD: {
      std::int64_t scaled = 0;
      if (sourceType == ftString) {
        if (!storage::TryReadCurrencyLiteral(text(), scaled)) return fail();
      } else if (sourceType == ftFloat) {
        // A float fails from about 9.22e14 in magnitude, where the scaled number leaves 64 bits.
        if (!FloatToScaled(Load<double>(value), scaled)) return fail();
      } else if (IsNumericType(sourceType) || sourceType == ftBoolean) {
        scaled = ReadScaled(sourceType, value);
      } else {
        return fail();
      }
      // `scaled` already holds the number, so the source bytes can be cleared before the BCD value
      // replaces them.
      std::memset(value, 0, clearSize);
      WriteScaled(value, scaled, targetScale);
      return true;
    }
    default:
      return fail();
  }
  // Reached only after a successful conversion into `out`; clearing earlier would destroy the
  // source while it was still being read.
  std::memset(value, 0, clearSize);
  std::memcpy(value, out, FixedValueSize(targetType));
  return true;
}

}  // namespace korvel::sql
