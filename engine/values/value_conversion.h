#pragma once
// Values of expression nodes in the record-buffer encoding, and the general converter that
// CAST, IF, COALESCE, folding and the SQL statements use to move a value between types.
//
// Encodings (shared with engine/values/field_values.h): date = signed 32-bit day number
// (693594 = 1899-12-30); time = signed 32-bit milliseconds since midnight; timestamp = double
// milliseconds, day number x 86 400 000 + milliseconds of the day; boolean = 16-bit 0/1;
// BCD = the 34-byte storage::TBcd, computed on as a 64-bit integer scaled by 10 000.

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/values/field_definition.h"
#include "engine/values/literal_forms.h"

namespace korvel::sql {

//! Field type codes of the data file (its own codes), as held in `DataType`.
enum TFieldTypeCode : std::uint8_t {
  ftUnknown = 0,  // untyped: NULL and an unbound `?`
  ftString = storage::fldString,
  ftDate = storage::fldDate,
  ftBlob = storage::fldBlob,
  ftBoolean = storage::fldBoolean,
  ftSmallInt = storage::fldSmallInt,
  ftInteger = storage::fldInteger,
  ftFloat = storage::fldFloat,
  ftBCD = storage::fldBCD,
  ftBytes = storage::fldBytes,
  ftTime = storage::fldTime,
  ftTimestamp = storage::fldTimeStamp,
  ftWord = storage::fldWord,
  ftLongWord = storage::fldLongWord,
  ftExtended = storage::fldExtended,
  ftVarBytes = storage::fldVarBytes,
  ftLargeInt = storage::fldLargeInt,
};

//! Field subtype codes, as held in `SubType`.
enum TFieldSubTypeCode : std::uint8_t {
  fstNone = 0,
  fstMoney = storage::fldstMoney,
  fstMemo = storage::fldstMemo,
  fstBinary = 23,
  fstGraphic = storage::fldstGraphic,
  fstAutoInc = storage::fldstAutoInc,
};

//! Bytes of the buffer ConvertValue works in (a 250-character string and its terminator).
inline constexpr std::int32_t ConvertBufferSize = 251;
inline constexpr std::int32_t BcdValueSize = 34;
inline constexpr std::int64_t BcdScaleFactor = 10000;

//! smallint, integer, word: the types the result tables call integer-like.
inline bool IsIntegerLike(std::uint8_t type) {
  return type == ftSmallInt || type == ftInteger || type == ftWord;
}
//! Integer-like or largeint.
inline bool IsIntegerType(std::uint8_t type) { return IsIntegerLike(type) || type == ftLargeInt; }
//! Integer types, float and BCD.
inline bool IsNumericType(std::uint8_t type) {
  return IsIntegerType(type) || type == ftFloat || type == ftBCD;
}
inline bool IsDateTimeType(std::uint8_t type) {
  return type == ftDate || type == ftTime || type == ftTimestamp;
}
inline bool IsMemo(std::uint8_t type, std::uint8_t subType) {
  return type == ftBlob && subType == fstMemo;
}
//! A string, or a blob of subtype memo: the values string functions work on.
inline bool IsStringOrMemo(std::uint8_t type, std::uint8_t subType) {
  return type == ftString || IsMemo(type, subType);
}
//! Value bytes a type takes; 0 for strings, bytes and blobs, whose size is their own.
std::int32_t FixedValueSize(std::uint8_t type);

// Readers of a typed value buffer; a type that is not numeric reads as 0.
//! Integer types, booleans, dates and times as integers; float and BCD cut toward zero.
std::int64_t ReadInteger(std::uint8_t type, const std::uint8_t* value);
double ReadFloat(std::uint8_t type, const std::uint8_t* value);
//! The value scaled by 10 000 (rounded half away from zero for floats).
std::int64_t ReadScaled(std::uint8_t type, const std::uint8_t* value);
//! Writes an integer of an integer type (low bits when narrower), or a boolean (non-zero).
void WriteInteger(std::uint8_t type, std::uint8_t* value, std::int64_t number);
//! Writes a BCD value from a number scaled by 10 000, with `scale` places.
void WriteScaled(std::uint8_t* value, std::int64_t scaled, std::uint8_t scale);

//! Converts the value in `value` (at least max(251, source, target size) bytes) from the
//! source type to the target type in place; false, with a zero or empty target, when it
//! cannot be converted.
bool ConvertValue(std::uint8_t sourceType, std::int32_t sourceSize, std::uint8_t sourceScale,
                  std::uint8_t* value, std::uint8_t targetScale, std::int32_t targetSize,
                  std::uint8_t targetType);

//! The text a string receives from a date, time, timestamp, boolean, integer, float or BCD
//! value (2003-06-01, 09:05:07.5, True, 12,5 ...); the restructuring of a table gives the same.
//! False for other types and for a value without one (a timestamp that is not finite, a BCD
//! value beyond the currency range).
bool FormatValueText(std::uint8_t type, const std::uint8_t* value, std::string& text,
                     char separator = storage::SystemDecimalSeparator);

// Text forms of the readers, used where a string stands beside a date, time or timestamp.
//! Reads a date, time, timestamp or boolean text into `value` in the type's encoding.
bool ReadValueText(std::string_view text, std::uint8_t type, std::uint8_t* value);

}  // namespace korvel::sql
