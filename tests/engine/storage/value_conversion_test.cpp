/*
 * Checks what becomes of a field's value when the field changes type. Small builders make field
 * descriptors and zero-padded value buffers, and ConvertFieldValue then overwrites the input
 * buffer with the result. A parameter table covers successful pairs; the later tests cover the
 * choice of conversion, failures and their fallback values, the options, agreement with
 * sql::ConvertValue, and storing a converted value in a record image. Comparing whole buffers
 * rather than just the value's own bytes is what reveals remains of the old value.
 */
#include "engine/values/field_conversion.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/values/byte_order.h"
#include "engine/values/field_values.h"
#include "engine/values/value_conversion.h"
#include "platform/core/date_time.h"

namespace korvel::storage {
namespace {

// Sets both decimals members to the same number, and takes StoredSize from StoredSizeOf so that it
// agrees with the type and declared size. Types used without a length, such as fldDate, leave size
// at 0.
TFieldDescriptor F(std::uint8_t type, std::uint8_t size = 0, std::uint8_t decimals = 0) {
  TFieldDescriptor field;
  field.FieldName = "F";
  field.FieldType = type;
  field.DeclaredSize = size;
  field.DeclaredDecimals = decimals;
  field.Decimals = decimals;
  field.StoredSize = StoredSizeOf(type, size);
  return field;
}

// The type argument decides how many bytes are written, so callers spell it out where a literal
// would deduce the wrong width: Of<std::int16_t>(-5) fills two bytes, Of(-5.0) eight. The rest
// stays zero.
template <typename T>
TValueBuffer Of(T value) {
  TValueBuffer buffer{};
  StoreLE(buffer.data(), value);
  return buffer;
}

// Copies the characters without a terminator; the zero fill supplies it. The text has to be
// shorter than the buffer, as nothing here checks its length.
TValueBuffer Text(const std::string& text) {
  TValueBuffer buffer{};
  std::memcpy(buffer.data(), text.data(), text.size());
  return buffer;
}

TValueBuffer Bytes(std::initializer_list<std::uint8_t> bytes) {
  TValueBuffer buffer{};
  std::copy(bytes.begin(), bytes.end(), buffer.begin());
  return buffer;
}

// The amount counts ten-thousandths whatever places says: Currency(125000, 2) is 12.5 and
// Currency(-1, 4) is -0.0001.
TValueBuffer Currency(std::int64_t currency, std::uint8_t places) {
  TValueBuffer buffer{};
  TBcd bcd = CurrencyToBcd(currency, places);
  std::memcpy(buffer.data(), &bcd, sizeof bcd);
  return buffer;
}

// A date that cannot be encoded is reported as a test failure, and the calculation goes on with
// the value left in the variable.
std::int32_t Day(int year, int month, int day) {
  platform::TDateTime value = 0;
  EXPECT_TRUE(platform::TryEncodeDate(year, month, day, value));
  return DateTimeToDayNumber(value);
}

// A timestamp is the day number times the milliseconds of a day, plus the time of day. The cast
// comes first so that the product is computed as a double; it would not fit 32 bits.
double StampMs(int year, int month, int day, std::int32_t ms) {
  return static_cast<double>(Day(year, month, day)) * platform::MSecsPerDay + ms;
}

// Milliseconds since midnight: Ms(9, 5, 7, 0) is ((9 * 60 + 5) * 60 + 7) * 1000 = 32707000.
constexpr std::int32_t Ms(int h, int m, int s, int ms) { return ((h * 60 + m) * 60 + s) * 1000 + ms; }

// Name also becomes the suffix of the generated test's name, so it has to be unique and made of
// letters and digits. Expected describes the entire buffer, including the zeros after the value.
struct TCase {
  const char* Name;
  TFieldDescriptor From;
  TValueBuffer In;
  TFieldDescriptor To;
  TValueBuffer Expected;
};

// GoogleTest finds this overload by argument type and shows the name instead of dumping the bytes
// of the structure.
void PrintTo(const TCase& c, std::ostream* out) { *out << c.Name; }

class ConvertedPair : public ::testing::TestWithParam<TCase> {};

TEST_P(ConvertedPair, GivesTheNewValue) {
  const TCase& c = GetParam();
  // The conversion works in place and the parameter is const, so it gets a copy.
  TValueBuffer value = c.In;
  EXPECT_EQ(ConvertFieldValue(c.From, c.To, value), crConverted);
  // The loop stops at the first differing byte and names its position. It runs to the end of the
  // buffer, so a short result such as a boolean made from "FALSE" must also clear the text behind
  // it.
  for (std::size_t i = 0; i < value.size(); ++i) ASSERT_EQ(value[i], c.Expected[i]) << c.Name << " byte " << i;
}

// Computed during static initialisation, before main starts running tests.
const std::int32_t June1 = Day(2003, 6, 1);

// Integer targets keep the low bits: 70000 - 65536 gives 4464 in a small integer, and 2^64 + 4096
// gives 4096 in a large one. Fractions are dropped toward zero for integers (-2.9 becomes -2) but
// rounded for BCD: 1.23456 at four places becomes 1.2346. Text for a float may use a point or a
// comma, while BCD text uses the comma by default. Bytes targets take the leading stored bytes:
// one hour is 3600000, or 0x36EE80, so two bytes hold 80 EE. The closing lambda names each test
// after its case.
INSTANTIATE_TEST_SUITE_P(
    EveryYesPair, ConvertedPair,
    ::testing::Values(
        // From string.
        TCase{"StrDate", F(fldString, 20), Text("2003-06-01"), F(fldDate), Of(June1)},
        TCase{"StrBool", F(fldString, 20), Text("tRuE"), F(fldBoolean), Of<std::uint16_t>(1)},
        TCase{"StrBoolFalse", F(fldString, 20), Text("FALSE"), F(fldBoolean), Of<std::uint16_t>(0)},
        TCase{"StrSmall", F(fldString, 20), Text("-12"), F(fldSmallInt), Of<std::int16_t>(-12)},
        TCase{"StrInt", F(fldString, 20), Text(" 123456 "), F(fldInteger), Of<std::int32_t>(123456)},
        TCase{"StrFloat", F(fldString, 20), Text("1.5"), F(fldFloat), Of(1.5)},
        TCase{"StrFloatComma", F(fldString, 20), Text("2,25"), F(fldFloat), Of(2.25)},
        TCase{"StrBcd", F(fldString, 20), Text("12,5"), F(fldBCD, 0, 2), Currency(125000, 2)},
        TCase{"StrBytes", F(fldString, 20), Text("ABC"), F(fldBytes, 2), Bytes({'A', 'B'})},
        TCase{"StrVarBytes", F(fldString, 20), Text("AB"), F(fldVarBytes, 8), Bytes({'A', 'B'})},
        TCase{"StrTime", F(fldString, 20), Text("09:05:07"), F(fldTime), Of(Ms(9, 5, 7, 0))},
        TCase{"StrStamp", F(fldString, 30), Text("2003-06-01 09:05"), F(fldTimeStamp),
              Of(StampMs(2003, 6, 1, Ms(9, 5, 0, 0)))},
        TCase{"StrWord", F(fldString, 20), Text("65535"), F(fldWord), Of<std::uint16_t>(65535)},
        TCase{"StrLarge", F(fldString, 20), Text("-9000000000"), F(fldLargeInt), Of<std::int64_t>(-9000000000)},
        TCase{"StrNarrowKeepsLowBits", F(fldString, 20), Text("70000"), F(fldSmallInt), Of<std::int16_t>(4464)},
        // From date, time and timestamp.
        TCase{"DateStr", F(fldDate), Of(June1), F(fldString, 20), Text("2003-06-01")},
        TCase{"DateBytes", F(fldDate), Of(June1), F(fldBytes, 8), Of(June1)},
        TCase{"DateStamp", F(fldDate), Of(June1), F(fldTimeStamp), Of(StampMs(2003, 6, 1, 0))},
        TCase{"TimeStr", F(fldTime), Of(Ms(9, 5, 7, 500)), F(fldString, 20), Text("09:05:07.500")},
        TCase{"TimeStrNoSeconds", F(fldTime), Of(Ms(23, 59, 0, 0)), F(fldString, 20), Text("23:59")},
        TCase{"TimeBytes", F(fldTime), Of(Ms(1, 0, 0, 0)), F(fldBytes, 2), Bytes({0x80, 0xEE})},
        TCase{"TimeStamp", F(fldTime), Of(Ms(9, 5, 0, 0)), F(fldTimeStamp), Of(StampMs(1899, 12, 30, Ms(9, 5, 0, 0)))},
        TCase{"StampStr", F(fldTimeStamp), Of(StampMs(2003, 6, 1, Ms(9, 5, 7, 0))), F(fldString, 30),
              Text("2003-06-01 09:05:07")},
        TCase{"StampDate", F(fldTimeStamp), Of(StampMs(2003, 6, 1, Ms(9, 5, 7, 0))), F(fldDate), Of(June1)},
        TCase{"StampTime", F(fldTimeStamp), Of(StampMs(2003, 6, 1, Ms(9, 5, 7, 0))), F(fldTime), Of(Ms(9, 5, 7, 0))},
        TCase{"StampBytes", F(fldTimeStamp), Of(2.0), F(fldVarBytes, 8), Of(2.0)},
        // From boolean.
        TCase{"BoolStr", F(fldBoolean), Of<std::uint16_t>(1), F(fldString, 10), Text("True")},
        TCase{"BoolStrFalse", F(fldBoolean), Of<std::uint16_t>(0), F(fldString, 10), Text("False")},
        TCase{"BoolSmall", F(fldBoolean), Of<std::uint16_t>(1), F(fldSmallInt), Of<std::int16_t>(1)},
        TCase{"BoolInt", F(fldBoolean), Of<std::uint16_t>(1), F(fldInteger), Of<std::int32_t>(1)},
        TCase{"BoolBcd", F(fldBoolean), Of<std::uint16_t>(1), F(fldBCD, 0, 2), Currency(10000, 2)},
        TCase{"BoolBytes", F(fldBoolean), Of<std::uint16_t>(1), F(fldBytes, 4), Of<std::uint16_t>(1)},
        TCase{"BoolWord", F(fldBoolean), Of<std::uint16_t>(1), F(fldWord), Of<std::uint16_t>(1)},
        TCase{"BoolLarge", F(fldBoolean), Of<std::uint16_t>(1), F(fldLargeInt), Of<std::int64_t>(1)},
        // From small integer.
        TCase{"SmallStr", F(fldSmallInt), Of<std::int16_t>(-5), F(fldString, 10), Text("-5")},
        TCase{"SmallBool", F(fldSmallInt), Of<std::int16_t>(-5), F(fldBoolean), Of<std::uint16_t>(1)},
        TCase{"SmallBoolZero", F(fldSmallInt), Of<std::int16_t>(0), F(fldBoolean), Of<std::uint16_t>(0)},
        TCase{"SmallInt", F(fldSmallInt), Of<std::int16_t>(-5), F(fldInteger), Of<std::int32_t>(-5)},
        TCase{"SmallFloat", F(fldSmallInt), Of<std::int16_t>(-5), F(fldFloat), Of(-5.0)},
        TCase{"SmallBcd", F(fldSmallInt), Of<std::int16_t>(-5), F(fldBCD, 0, 0), Currency(-50000, 0)},
        TCase{"SmallBytes", F(fldSmallInt), Of<std::int16_t>(-5), F(fldBytes, 1), Bytes({0xFB})},
        TCase{"SmallWord", F(fldSmallInt), Of<std::int16_t>(-1), F(fldWord), Of<std::uint16_t>(65535)},
        TCase{"SmallLarge", F(fldSmallInt), Of<std::int16_t>(-5), F(fldLargeInt), Of<std::int64_t>(-5)},
        // From integer.
        TCase{"IntStr", F(fldInteger), Of<std::int32_t>(-2147483647 - 1), F(fldString, 20), Text("-2147483648")},
        TCase{"IntSmallLowBits", F(fldInteger), Of<std::int32_t>(70000), F(fldSmallInt), Of<std::int16_t>(4464)},
        TCase{"IntFloat", F(fldInteger), Of<std::int32_t>(7), F(fldFloat), Of(7.0)},
        TCase{"IntBcd", F(fldInteger), Of<std::int32_t>(7), F(fldBCD, 0, 1), Currency(70000, 1)},
        TCase{"IntBytes", F(fldInteger), Of<std::int32_t>(0x01020304), F(fldBytes, 2), Bytes({4, 3})},
        TCase{"IntWordLowBits", F(fldInteger), Of<std::int32_t>(65537), F(fldWord), Of<std::uint16_t>(1)},
        TCase{"IntLarge", F(fldInteger), Of<std::int32_t>(-7), F(fldLargeInt), Of<std::int64_t>(-7)},
        // From float: truncation toward zero, low bits kept.
        TCase{"FloatStr", F(fldFloat), Of(1.5), F(fldString, 20), Text("1.5")},
        TCase{"FloatSmall", F(fldFloat), Of(-2.9), F(fldSmallInt), Of<std::int16_t>(-2)},
        TCase{"FloatInt", F(fldFloat), Of(3.99), F(fldInteger), Of<std::int32_t>(3)},
        TCase{"FloatIntLowBits", F(fldFloat), Of(4294967297.5), F(fldInteger), Of<std::int32_t>(1)},
        TCase{"FloatBcd", F(fldFloat), Of(1.23456), F(fldBCD, 0, 4), Currency(12346, 4)},
        TCase{"FloatBytes", F(fldFloat), Of(1.5), F(fldBytes, 8), Of(1.5)},
        TCase{"FloatWord", F(fldFloat), Of(65536.7), F(fldWord), Of<std::uint16_t>(0)},
        TCase{"FloatLarge", F(fldFloat), Of(-1e10), F(fldLargeInt), Of<std::int64_t>(-10000000000)},
        TCase{"FloatLargeBeyondInt64", F(fldFloat), Of(18446744073709551616.0 + 4096.0), F(fldLargeInt),
              Of<std::int64_t>(4096)},
        // From BCD.
        TCase{"BcdStr", F(fldBCD, 0, 2), Currency(125000, 2), F(fldString, 20), Text("12,5")},
        TCase{"BcdStrNegative", F(fldBCD, 0, 4), Currency(-1, 4), F(fldString, 20), Text("-0,0001")},
        TCase{"BcdSmall", F(fldBCD, 0, 1), Currency(-79000, 1), F(fldSmallInt), Of<std::int16_t>(-7)},
        TCase{"BcdInt", F(fldBCD, 0, 1), Currency(79000, 1), F(fldInteger), Of<std::int32_t>(7)},
        TCase{"BcdFloat", F(fldBCD, 0, 2), Currency(125000, 2), F(fldFloat), Of(12.5)},
        TCase{"BcdWord", F(fldBCD, 0, 0), Currency(655370000, 0), F(fldWord), Of<std::uint16_t>(1)},
        TCase{"BcdLarge", F(fldBCD, 0, 0), Currency(90000000000000, 0), F(fldLargeInt),
              Of<std::int64_t>(9000000000)},
        // From word.
        TCase{"WordStr", F(fldWord), Of<std::uint16_t>(65535), F(fldString, 10), Text("65535")},
        TCase{"WordBool", F(fldWord), Of<std::uint16_t>(2), F(fldBoolean), Of<std::uint16_t>(1)},
        TCase{"WordSmall", F(fldWord), Of<std::uint16_t>(65535), F(fldSmallInt), Of<std::int16_t>(-1)},
        TCase{"WordInt", F(fldWord), Of<std::uint16_t>(65535), F(fldInteger), Of<std::int32_t>(65535)},
        TCase{"WordFloat", F(fldWord), Of<std::uint16_t>(3), F(fldFloat), Of(3.0)},
        TCase{"WordBcd", F(fldWord), Of<std::uint16_t>(3), F(fldBCD, 0, 2), Currency(30000, 2)},
        TCase{"WordBytes", F(fldWord), Of<std::uint16_t>(0x0102), F(fldBytes, 2), Bytes({2, 1})},
        TCase{"WordLarge", F(fldWord), Of<std::uint16_t>(65535), F(fldLargeInt), Of<std::int64_t>(65535)},
        // From large integer.
        TCase{"LargeStr", F(fldLargeInt), Of<std::int64_t>(-9000000000), F(fldString, 20), Text("-9000000000")},
        TCase{"LargeSmall", F(fldLargeInt), Of<std::int64_t>(0x100000005), F(fldSmallInt), Of<std::int16_t>(5)},
        TCase{"LargeInt", F(fldLargeInt), Of<std::int64_t>(0x1FFFFFFFF), F(fldInteger), Of<std::int32_t>(-1)},
        TCase{"LargeFloat", F(fldLargeInt), Of<std::int64_t>(-3), F(fldFloat), Of(-3.0)},
        TCase{"LargeBcd", F(fldLargeInt), Of<std::int64_t>(-3), F(fldBCD, 0, 2), Currency(-30000, 2)},
        TCase{"LargeBytes", F(fldLargeInt), Of<std::int64_t>(-1), F(fldVarBytes, 3), Bytes({0xFF, 0xFF, 0xFF})},
        TCase{"LargeWord", F(fldLargeInt), Of<std::int64_t>(65541), F(fldWord), Of<std::uint16_t>(5)},
        // Same type and raw.
        TCase{"SameStringCut", F(fldString, 20), Text("abcdefghijkl"), F(fldString, 5), Text("abcde")},
        TCase{"SameBytesCut", F(fldBytes, 4), Bytes({1, 2, 3, 4}), F(fldBytes, 2), Bytes({1, 2})},
        TCase{"BytesToVarBytes", F(fldBytes, 4), Bytes({1, 2, 3, 4}), F(fldVarBytes, 8), Bytes({1, 2, 3, 4})},
        TCase{"RawBytesToInt", F(fldBytes, 2), Bytes({1, 1}), F(fldInteger), Of<std::int32_t>(257)},
        TCase{"RawBytesToString", F(fldBytes, 3), Bytes({'x', 'y', 'z'}), F(fldString, 2), Bytes({'x', 'y', 'z'})},
        TCase{"RawLongWordToDate", F(fldLongWord), Of<std::uint32_t>(June1), F(fldDate), Of(June1)},
        TCase{"RawLongWordToExtended", F(fldLongWord), Of<std::uint32_t>(9), F(fldExtended), Of<std::uint32_t>(9)},
        TCase{"RawExtendedToSmall", F(fldExtended), Bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), F(fldSmallInt),
              Bytes({1, 2})}),
    [](const auto& test) { return std::string(test.param.Name); });

// The pairs exactly as the conversion table of the restructure lists them; an independent
// transcription, so a slip in either shows here.
TEST(ConversionKind, MatchesThePairTable) {
  // This order serves both the rows (source) and the columns (target) of the table below, so a
  // type added or moved here needs the same change in the rows and in every string.
  const std::uint8_t types[] = {fldString, fldDate, fldBoolean, fldSmallInt, fldInteger, fldFloat,   fldBCD,
                                fldBytes,  fldTime, fldTimeStamp, fldWord,   fldLargeInt, fldLongWord};
  // '=' is the same type, '-' no conversion, 'r' a raw copy and '+' an allowed pair. In the first
  // row, string to date is '+' and string to fldLongWord, the last column, is '-'.
  const char* rows[] = {
      "=+++++++++++-", "+=-----+-+---", "+-=++-++--++-", "+-+=++++--++-", "+--+=+++--++-",
      "+--++=++--++-", "+--+++=+--++-", "rrrrrrr=rrrrr", "+------+=+---", "++-----++=---",
      "+-++++++--=+-", "+--+++++--+=-", "rrrrrrrrrrrr=",
  };
  for (std::size_t r = 0; r < std::size(types); ++r)
    for (std::size_t c = 0; c < std::size(types); ++c) {
      const TConversionKind kind = ConversionKindOf(types[r], types[c]);
      const char expected = rows[r][c];
      // The order of these branches matters. A '+' in the fldBytes column means a raw copy, not a
      // conversion, but bytes to bytes is '=' and must be caught before the column is looked at.
      if (expected == '-')
        EXPECT_EQ(kind, ckNone) << int(types[r]) << "->" << int(types[c]);
      else if (expected == '=')
        EXPECT_EQ(kind, ckSame) << int(types[r]) << "->" << int(types[c]);
      else if (expected == 'r' || types[c] == fldBytes)
        EXPECT_EQ(kind, ckRaw) << int(types[r]) << "->" << int(types[c]);
      else
        EXPECT_EQ(kind, ckConvert) << int(types[r]) << "->" << int(types[c]);
    }
  // Types outside the grid. Variable bytes to bytes counts as raw, not as the same type, and a
  // blob pairs with nothing but a blob here, not even with bytes, which otherwise copy raw into
  // the grid's other types.
  EXPECT_EQ(ConversionKindOf(fldVarBytes, fldBytes), ckRaw);
  EXPECT_EQ(ConversionKindOf(fldExtended, fldExtended), ckSame);
  EXPECT_EQ(ConversionKindOf(fldBlob, fldBlob), ckBlobCopy);
  EXPECT_EQ(ConversionKindOf(fldBlob, fldString), ckNone);
  EXPECT_EQ(ConversionKindOf(fldString, fldBlob), ckNone);
  EXPECT_EQ(ConversionKindOf(fldBytes, fldBlob), ckNone);
  EXPECT_EQ(ConversionKindOf(fldRaw16, fldBytes), ckNone);
}

// Walks all 256 ordered pairs and lets ConversionKindOf pick those to try, so it relies on the
// pair table test above. Blob to blob is included: its kind is ckBlobCopy, yet converting it as a
// single value must fail too.
TEST(ConvertFieldValue, EveryPairWithoutConversionFailsWithZeroOrNull) {
  const std::uint8_t types[] = {fldString, fldDate,      fldBlob, fldBoolean,  fldSmallInt, fldInteger,
                                fldFloat,  fldBCD,       fldBytes, fldTime,    fldTimeStamp, fldWord,
                                fldLongWord, fldExtended, fldVarBytes, fldLargeInt};
  int failures = 0;
  for (std::uint8_t from : types)
    for (std::uint8_t to : types) {
      const TConversionKind kind = ConversionKindOf(from, to);
      if (kind != ckNone && kind != ckBlobCopy) continue;
      TValueBuffer value;
      // A nonzero fill, so that a buffer left untouched cannot pass for a cleared one.
      value.fill(0x5A);
      const TFieldDescriptor target = F(to, 10, 2);
      const TConversionResult result = ConvertFieldValue(F(from, 10), target, value);
      // Counts the pairs tried, not the tests that failed; the check after the loops catches a
      // filter that skipped everything.
      ++failures;
      // The target alone decides the result: string and blob become null, other types keep a zero
      // value.
      if (to == fldString || to == fldBlob) {
        EXPECT_EQ(result, crFailedNull) << int(from) << "->" << int(to);
      } else {
        EXPECT_EQ(result, crFailed) << int(from) << "->" << int(to);
      }
      EXPECT_EQ(value, TValueBuffer{}) << int(from) << "->" << int(to);
    }
  EXPECT_GT(failures, 0);
}

TEST(ConvertFieldValue, IntegerToDateFailsAndLeavesDayZero) {
  // The pair has no conversion, so even a number that could be a day is discarded. What remains is
  // plain zero, not the 693594 that unparsable date text leaves.
  TValueBuffer value = Of<std::int32_t>(730000);
  EXPECT_EQ(ConvertFieldValue(F(fldInteger), F(fldDate), value), crFailed);
  EXPECT_EQ(LoadLE<std::int32_t>(value.data()), 0);
}

// Fallback is the full buffer expected after the failure, for the type in To.
struct TParseFailure {
  const char* Text;
  TFieldDescriptor To;
  TValueBuffer Fallback;
};

TEST(ConvertFieldValue, TextsThatDoNotParseLeaveTheFallbacks) {
  // A failed parse still writes a value, and for dates it is not zero: 693594, which times
  // 86400000 is also the timestamp fallback. February 30 has the right form but does not exist.
  // 3000000000 exceeds the 32-bit maximum of 2147483647 and fails, whereas "70000" for a small
  // integer, in the table above, is narrowed to its low bits.
  const TParseFailure cases[] = {
      {"no date", F(fldDate), Of<std::int32_t>(693594)},
      {"2003-02-30", F(fldDate), Of<std::int32_t>(693594)},
      {"", F(fldDate), Of<std::int32_t>(693594)},
      {"soon", F(fldTimeStamp), Of(693594.0 * 86400000.0)},
      {"25:00", F(fldTime), Of<std::int32_t>(0)},
      {"yes", F(fldBoolean), Of<std::uint16_t>(0)},
      {"12a", F(fldInteger), Of<std::int32_t>(0)},
      {"3000000000", F(fldInteger), Of<std::int32_t>(0)},
      {"1e", F(fldFloat), Of(0.0)},
      {"1.5", F(fldBCD, 0, 2), Currency(0, 2)},  // the system's separator is the comma
  };
  for (const auto& c : cases) {
    TValueBuffer value = Text(c.Text);
    EXPECT_EQ(ConvertFieldValue(F(fldString, 20), c.To, value), crFailed) << c.Text;
    // The text sat in this same buffer, so the comparison also proves that no characters of it
    // remain behind the fallback.
    EXPECT_EQ(value, c.Fallback) << c.Text;
  }
}

TEST(ConvertFieldValue, CurrentDateWordsUseTheGivenMoment) {
  TValueConversionOptions options;
  platform::TDateTime june1 = 0;
  ASSERT_TRUE(platform::TryEncodeDate(2003, 6, 1, june1));
  // Half a day is added, making it noon; the date result must ignore the time. A fixed moment also
  // keeps the test independent of the clock.
  options.Now = june1 + 0.5;
  TValueBuffer value = Text("current_date");
  EXPECT_EQ(ConvertFieldValue(F(fldString, 20), F(fldDate), value, options), crConverted);
  EXPECT_EQ(value, Of(June1));
}

TEST(ConvertFieldValue, DecimalSeparatorIsAnOption) {
  TValueConversionOptions options;
  options.DecimalSeparator = '.';
  TValueBuffer value = Text("1.5");
  EXPECT_EQ(ConvertFieldValue(F(fldString, 20), F(fldBCD, 0, 2), value, options), crConverted);
  EXPECT_EQ(value, Currency(15000, 2));
  // Continues from the BCD value just produced, so the option is checked for writing as well as
  // for reading: 1.5 goes in and comes back with the point.
  EXPECT_EQ(ConvertFieldValue(F(fldBCD, 0, 2), F(fldString, 20), value, options), crConverted);
  EXPECT_EQ(value, Text("1.5"));
}

// A table restructure and an expression's CAST turn a value into the same text.
TEST(ConvertFieldValue, TextFormsAreTheExpressionConvertersToo) {
  // One input and the text that both converters must produce from it.
  struct Case {
    const char* Name;
    TFieldDescriptor From;
    TValueBuffer Value;
    const char* Text;  // nullptr: no text form
  };
  TValueBuffer nonsenseBcd{};
  nonsenseBcd[0] = 40;  // more digits than a currency value holds
  nonsenseBcd[1] = 0;
  // Twenty bytes of 0x99 give the forty nines that byte 0 announces, two digits to a byte.
  std::fill(nonsenseBcd.begin() + 2, nonsenseBcd.begin() + 22, 0x99);
  // The cases pin down the formatting: 32707500 ms shows its fraction as 09:05:07.500, 36000000 ms
  // shows 10:00 without seconds, and 0.1 + 0.2, slightly above 0.3 as a double, is still written
  // 0.3. NaN and the oversized BCD must be refused by both converters.
  const Case cases[] = {
      {"Date", F(fldDate), Of(Day(2003, 6, 1)), "2003-06-01"},
      {"Time", F(fldTime), Of<std::int32_t>(9 * 3600000 + 5 * 60000 + 7500), "09:05:07.500"},
      {"TimeStamp", F(fldTimeStamp), Of(StampMs(2003, 6, 1, 36000000)), "2003-06-01 10:00"},
      {"TimeStampNaN", F(fldTimeStamp), Of(std::numeric_limits<double>::quiet_NaN()), nullptr},
      {"Boolean", F(fldBoolean), Of<std::uint16_t>(1), "True"},
      {"Word", F(fldWord), Of<std::uint16_t>(65535), "65535"},
      {"LargeInt", F(fldLargeInt), Of<std::int64_t>(-9), "-9"},
      {"Float", F(fldFloat), Of(0.1 + 0.2), "0.3"},
      {"Bcd", F(fldBCD, 0, 2), Currency(-123400, 2), "-12,34"},
      {"BcdBeyondCurrency", F(fldBCD, 0, 0), nonsenseBcd, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TValueBuffer restructured = c.Value;
    const TConversionResult result = ConvertFieldValue(c.From, F(fldString, 40), restructured);
    // Each converter overwrites its input, so the second starts from a fresh copy of the case's
    // value.
    TValueBuffer cast = c.Value;
    // This converter takes the source's type, stored size and decimals separately instead of a
    // descriptor. The 41 is one more than the 40 characters declared for the other target.
    const bool converted = sql::ConvertValue(c.From.FieldType, c.From.StoredSize, c.From.Decimals, cast.data(), 0,
                                             41, sql::ftString);
    // With no text to compare, the case ends once both have refused; building a string from
    // nullptr would be undefined.
    if (c.Text == nullptr) {
      EXPECT_NE(result, crConverted);
      EXPECT_FALSE(converted);
      continue;
    }
    EXPECT_EQ(result, crConverted);
    EXPECT_TRUE(converted);
    EXPECT_EQ(restructured, Text(c.Text));
    // Read only up to the terminating zero, so bytes behind the text are not compared here, unlike
    // in the restructured buffer.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(cast.data())), c.Text);
  }
}

TEST(ConvertFieldValue, NumbersOutsideTheTargetRangeFail) {
  // Far beyond what BCD conversion accepts, and the fallback is a BCD zero with the target's two
  // places.
  TValueBuffer value = Of(1e300);
  EXPECT_EQ(ConvertFieldValue(F(fldFloat), F(fldBCD, 0, 2), value), crFailed);
  EXPECT_EQ(value, Currency(0, 2));
  // NaN has no low bits to keep, so it fails, while a finite 4294967297.5 is reduced to 1 in the
  // table above.
  value = Of(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(ConvertFieldValue(F(fldFloat), F(fldInteger), value), crFailed);
  EXPECT_EQ(value, TValueBuffer{});
  // Currency counts ten-thousandths in 64 bits, and this maximum times 10000 would not fit. Only
  // the result code is checked.
  value = Of<std::int64_t>(std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(ConvertFieldValue(F(fldLargeInt), F(fldBCD, 0, 0), value), crFailed);
}

TEST(ConvertFieldValue, StoredThroughFieldWritingAStringIsTrimmedCasedAndEmptyIsNull) {
  TFieldDescriptor to = F(fldString, 4);
  to.CharCase = ccUpper;
  to.RecordOffset = RecFirstField;
  // Room for the one field at RecFirstField: its StoredSize and one byte more.
  std::vector<std::uint8_t> image(RecFirstField + 1 + to.StoredSize);
  // Cut to the four declared characters this is "ab" and two spaces; trimming and upper case come
  // with PutFieldBytes, which gives "AB".
  TValueBuffer value = Text("ab  cd");
  ASSERT_EQ(ConvertFieldValue(F(fldString, 10), to, value), crConverted);
  PutFieldBytes(image, to, value);
  EXPECT_EQ(GetString(image, to), "AB");
  // The x falls beyond the fourth character, so only spaces are left and trimming empties them.
  // The conversion itself still succeeds; null arises on writing, and must replace the "AB"
  // already in the image.
  value = Text("    x");
  ASSERT_EQ(ConvertFieldValue(F(fldString, 10), to, value), crConverted);
  PutFieldBytes(image, to, value);
  EXPECT_TRUE(IsFieldNull(image, to));
}

}  // namespace
}  // namespace korvel::storage
