#pragma once
// Converting one field value from an old field's type to a new field's type, as a restructure
// that rewrites every record does. The value travels in a zero-filled 251-byte buffer in its
// record encoding (field_values.h): the old value goes in, the new value comes out, and the
// caller stores it with PutFieldBytes (which cuts, trims and case-converts strings and turns
// an empty string into null). A value turns into text as it does in expressions
// (FormatValueText, value_conversion.h).
//
// Pairs, by row = old type and column = new type (S same type, Y converted, R raw: the old
// stored bytes as the new field's own encoding, - no conversion):
//
//               str dat boo sml int flt bcd byt tim tst wrd lrg lwx
//   string       S   Y   Y   Y   Y   Y   Y   Y   Y   Y   Y   Y   -
//   date         Y   S   -   -   -   -   -   Y   -   Y   -   -   -
//   boolean      Y   -   S   Y   Y   -   Y   Y   -   -   Y   Y   -
//   small int    Y   -   Y   S   Y   Y   Y   Y   -   -   Y   Y   -
//   integer      Y   -   -   Y   S   Y   Y   Y   -   -   Y   Y   -
//   float        Y   -   -   Y   Y   S   Y   Y   -   -   Y   Y   -
//   BCD          Y   -   -   Y   Y   Y   S   Y   -   -   Y   Y   -
//   time         Y   -   -   -   -   -   -   Y   S   Y   -   -   -
//   timestamp    Y   Y   -   -   -   -   -   Y   Y   S   -   -   -
//   word         Y   -   Y   Y   Y   Y   Y   Y   -   -   S   Y   -
//   large int    Y   -   -   Y   Y   Y   Y   Y   -   -   Y   S   -
//   bytes/var    R   R   R   R   R   R   R   S   R   R   R   R   R
//   lword/ext    R   R   R   R   R   R   R   R   R   R   R   R   S
//
// Blobs are never converted: a blob is copied into a blob field by the caller, and a blob to
// or from any other type has no conversion. Other type codes (16, 17) have none either.

#include <array>
#include <cstdint>
#include <optional>

#include "engine/values/field_definition.h"
#include "engine/values/literal_forms.h"
#include "platform/core/date_time.h"

namespace korvel::storage {

inline constexpr std::size_t ValueBufferSize = 251;
using TValueBuffer = std::array<std::uint8_t, ValueBufferSize>;

enum TConversionKind : std::uint8_t {
  ckSame,      // same type: kept, cut to the new size
  ckConvert,   // converted by value
  ckRaw,       // the old stored bytes, as many as the new size holds
  ckBlobCopy,  // blob to blob: the caller copies the blob's contents
  ckNone,      // no conversion
};

//! Which kind of conversion the pair of field types has.
TConversionKind ConversionKindOf(std::uint8_t fromType, std::uint8_t toType);

enum TConversionResult : std::uint8_t {
  crConverted,   // the buffer holds the new value
  crFailed,      // data loss: the buffer holds the fallback value, stored as not null
  crFailedNull,  // data loss: the new field is to be left null
};

struct TValueConversionOptions {
  //! The system's decimal separator: used by text to BCD (which accepts only it) and BCD to
  //! text.
  char DecimalSeparator = SystemDecimalSeparator;
  //! The moment CURRENT_DATE, CURRENT_TIME and CURRENT_TIMESTAMP stand for; empty = now.
  std::optional<platform::TDateTime> Now;
};

//! Converts the not-null value of `from` in `value` to the encoding of `to`, in place. A
//! failure leaves the fallback: for a text that did not parse 0 (number, boolean), day
//! 693594 = 1899-12-30 (date), midnight of that day (timestamp) or midnight (time); for a pair
//! without conversion all-zero bytes, or null for a string or blob field. Bytes beyond the new
//! stored size are zero.
TConversionResult ConvertFieldValue(const TFieldDescriptor& from, const TFieldDescriptor& to, TValueBuffer& value,
                                    const TValueConversionOptions& options = {});

}  // namespace korvel::storage
