/*
 * Checks how typed values are written into a record image and read back. A field normally has a
 * null indicator at its record offset and the value right behind it, and the getters return an
 * empty optional when the field is null. The tests look at the raw bytes as well as the round
 * trip, because the layout is what ends up in the table. An auto-increment field is the exception
 * and has no indicator.
 */
#include "engine/values/field_values.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/index/text_1251.h"
#include "engine/values/byte_order.h"

namespace korvel::storage {
namespace {

// Offset 9 is the first one after an auto-increment field at 5. With it the indicator is byte 9
// and the value begins at byte 10, which the assertions count on.
TFieldDescriptor Field(std::uint8_t type, std::uint8_t size = 0, std::uint16_t offset = 9) {
  TFieldDescriptor field;
  field.FieldName = "F";
  field.FieldType = type;
  field.DeclaredSize = size;
  field.StoredSize = StoredSizeOf(type, size);
  field.RecordOffset = offset;
  return field;
}

struct Image {
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(128, 0);
  std::span<std::uint8_t> span() { return bytes; }
};

TEST(FieldValuesTest, StringsLoseTrailingBlanksAndEmptyIsNull) {
  Image image;
  auto field = Field(fldString, 10);
  PutString(image.span(), field, "abc   ");
  EXPECT_EQ(image.bytes[9], 1);
  EXPECT_EQ(GetString(image.span(), field), "abc");
  // Compares the 10 declared characters and the terminator, so the unused rest must be zero too.
  EXPECT_EQ(std::memcmp(&image.bytes[10], "abc\0\0\0\0\0\0\0\0", 11), 0);

  PutString(image.span(), field, "    ");
  EXPECT_TRUE(IsFieldNull(image.span(), field));
  EXPECT_EQ(GetString(image.span(), field), std::nullopt);
  // The earlier "abc" has to be wiped along with the indicator. That makes 12 bytes: the
  // indicator, 10 characters and the terminator.
  for (int i = 9; i < 9 + 12; ++i) EXPECT_EQ(image.bytes[i], 0) << i;  // null: value bytes 0

  PutString(image.span(), field, "0123456789ABC");  // cut to the declared size
  EXPECT_EQ(GetString(image.span(), field), "0123456789");
  EXPECT_EQ(image.bytes[9 + 1 + 10], 0);  // the terminator fits
  PutString(image.span(), field, "");
  EXPECT_TRUE(IsFieldNull(image.span(), field));
}

TEST(FieldValuesTest, CharCaseFollowsTheTablesLocale) {
  // Case conversion happens on writing, so the stored text is already changed. A CharCase of 0
  // leaves it as it was, whatever the locale.
  constexpr std::uint32_t Russian = 1049;
  struct Case {
    std::uint32_t locale;
    std::uint8_t charCase;
    std::string input, expected;
  } cases[] = {
      {0, ccUpper, "mixed Case_1 ", "MIXED CASE_1"},
      {0, ccLower, "MiXeD", "mixed"},
      {DefaultLocaleId, ccUpper, "mixed", "MIXED"},
      {Russian, ccUpper, Cp1251("щука ABC"), Cp1251("ЩУКА ABC")},
      {Russian, ccUpper, Cp1251("ёжик в тумане"), Cp1251("ЁЖИК В ТУМАНЕ")},
      {Russian, ccLower, Cp1251("ЩУКА Abc Ёж"), Cp1251("щука abc ёж")},
      {Russian, 0, Cp1251("Щука"), Cp1251("Щука")},
  };
  for (const auto& c : cases) {
    Image image;
    auto field = Field(fldString, 20);
    field.CharCase = c.charCase;
    PutString(image.span(), field, c.input, c.locale);
    EXPECT_EQ(GetString(image.span(), field), c.expected) << c.locale << " " << int(c.charCase);
  }
}

TEST(FieldValuesTest, StringsOfDeclaredSize250Fit) {
  std::vector<std::uint8_t> bytes(300, 0);
  auto field = Field(fldString, 250);
  EXPECT_EQ(field.StoredSize, 251);
  PutString(bytes, field, std::string(260, 'x'));
  EXPECT_EQ(GetString(bytes, field)->size(), 250u);
  // The last of the 251 stored bytes stays free for the terminator, although 260 characters were
  // offered.
  EXPECT_EQ(bytes[9 + 1 + 250], 0);
}

TEST(FieldValuesTest, BooleansAreNormalised) {
  Image image;
  auto field = Field(fldBoolean);
  // Read as a little-endian word this is 0x0107. Anything but zero is stored as 1, so true has a
  // single form in the file.
  std::uint8_t raw[2] = {0x07, 0x01};
  PutFieldBytes(image.span(), field, raw);
  EXPECT_EQ(LoadLE<std::uint16_t>(&image.bytes[10]), 1);
  EXPECT_EQ(GetBoolean(image.span(), field), true);
  PutBoolean(image.span(), field, false);
  EXPECT_EQ(image.bytes[9], 1);  // false is a value, not null
  EXPECT_EQ(GetBoolean(image.span(), field), false);
}

TEST(FieldValuesTest, BlobWithoutFirstBlockIsNull) {
  Image image;
  auto field = Field(fldBlob);
  PutBlobReference(image.span(), field, {12, 34});
  EXPECT_EQ(LoadLE<std::uint32_t>(&image.bytes[10]), 12u);
  EXPECT_EQ(LoadLE<std::int32_t>(&image.bytes[14]), 34);
  // A zero in the first number makes the reference null whatever the second holds, and the stored
  // bytes are cleared.
  PutBlobReference(image.span(), field, {0, 35});
  EXPECT_TRUE(IsFieldNull(image.span(), field));
  EXPECT_EQ(LoadLE<std::uint32_t>(&image.bytes[10]), 0u);
  EXPECT_EQ(GetBlobReference(image.span(), field), std::nullopt);
}

TEST(FieldValuesTest, IntegersTakeTheirFieldsWidth) {
  Image image;
  struct Case {
    std::uint8_t type;
    std::int64_t in, out;
    std::size_t width;
  } cases[] = {
      {fldSmallInt, -2, -2, 2},      {fldSmallInt, 70000, 70000 - 65536, 2},
      {fldWord, 65535, 65535, 2},    {fldInteger, -5, -5, 4},
      {fldLongWord, 4294967295, 4294967295, 4}, {fldLargeInt, -9000000000000000000, -9000000000000000000, 8},
  };
  for (const auto& c : cases) {
    // The 0xEE background exposes a write that is one byte too wide, since the byte after the
    // value must keep it.
    image.bytes.assign(128, 0xEE);
    auto field = Field(c.type);
    PutInteger(image.span(), field, c.in);
    EXPECT_EQ(GetInteger(image.span(), field), c.out) << int(c.type);
    EXPECT_EQ(image.bytes[10 + c.width], 0xEE) << "wrote beyond the field";
  }
}

TEST(FieldValuesTest, AutoIncrementLivesAtOffset5WithoutNullIndicator) {
  Image image;
  auto field = Field(fldInteger, 0, 5);
  field.SubType = fldstAutoInc;
  PutInteger(image.span(), field, 42);
  EXPECT_EQ(LoadLE<std::int32_t>(&image.bytes[5]), 42);
  // The byte in front stays 0, which shows that no indicator was written there.
  EXPECT_EQ(image.bytes[4], 0);
  EXPECT_FALSE(IsFieldNull(image.span(), field));
  // There is no indicator to clear, so setting the field to null has no effect and 42 stays.
  SetFieldNull(image.span(), field);
  EXPECT_EQ(GetInteger(image.span(), field), 42);
}

TEST(FieldValuesTest, DatesTimesAndTimeStampsUseTheirScales) {
  Image image;
  platform::TDateTime date, time;
  ASSERT_TRUE(platform::TryEncodeDate(2003, 6, 1, date));
  ASSERT_TRUE(platform::TryEncodeTime(9, 5, 7, 5, time));

  auto d = Field(fldDate);
  PutDate(image.span(), d, date + time);
  // The time of day is cut off and the day number is shifted so that 1 January of year 1 is day 1.
  // For 1 June 2003 that is 37773 + 693594 = 731367.
  EXPECT_EQ(LoadLE<std::int32_t>(&image.bytes[10]), static_cast<std::int32_t>(date) + 693594);
  EXPECT_EQ(GetDateTime(image.span(), d), date);

  auto first = Field(fldDate, 0, 20);
  platform::TDateTime day1;
  ASSERT_TRUE(platform::TryEncodeDate(1, 1, 1, day1));
  PutDate(image.span(), first, day1);
  EXPECT_EQ(LoadLE<std::int32_t>(&image.bytes[21]), 1);

  auto t = Field(fldTime, 0, 30);
  PutTime(image.span(), t, date + time);
  // A time is the number of milliseconds since midnight, here 32707005, and the date part is
  // dropped.
  EXPECT_EQ(LoadLE<std::int32_t>(&image.bytes[31]), ((9 * 60 + 5) * 60 + 7) * 1000 + 5);

  auto ts = Field(fldTimeStamp, 0, 40);
  PutTimeStamp(image.span(), ts, date + time);
  // A timestamp joins the two scales in one double: days times 86400000 plus the milliseconds of
  // the day. Turning that back into a fraction of a day isn't exact, hence the tolerance below.
  double expected = (static_cast<double>(date) + 693594) * 86400000.0 + ((9 * 60 + 5) * 60 + 7) * 1000 + 5;
  EXPECT_EQ(LoadLE<double>(&image.bytes[41]), expected);
  EXPECT_NEAR(*GetDateTime(image.span(), ts), date + time, 1e-9);
}

TEST(FieldValuesTest, BcdRecordsFromCurrency) {
  // 123.4567 with 2 places: rounded to 123.46, digits 1 2 3 4 6.
  TBcd bcd = CurrencyToBcd(1234567, 2);
  // Currency values count ten-thousandths. Precision is the number of digits, packed two to a byte
  // from the left, so the fifth digit shares its byte with a zero.
  EXPECT_EQ(bcd.Precision, 5);
  EXPECT_EQ(bcd.SignSpecialPlaces, 2);
  EXPECT_EQ(bcd.Fraction[0], 0x12);
  EXPECT_EQ(bcd.Fraction[1], 0x34);
  EXPECT_EQ(bcd.Fraction[2], 0x60);
  for (int i = 3; i < 32; ++i) EXPECT_EQ(bcd.Fraction[i], 0);

  bcd = CurrencyToBcd(-5000, 1);  // -0.5
  EXPECT_EQ(bcd.Precision, 2);
  // The top bit holds the sign and the low bits the number of decimal places. The zero before the
  // point is kept as a digit, which makes the precision 2.
  EXPECT_EQ(bcd.SignSpecialPlaces, 0x80 | 1);
  EXPECT_EQ(bcd.Fraction[0], 0x05);

  bcd = CurrencyToBcd(99995, 0);  // 9.9995 rounds up to 10
  EXPECT_EQ(bcd.Precision, 2);
  EXPECT_EQ(bcd.Fraction[0], 0x10);

  // Includes the largest 64-bit value. With 8 places it has 19 + 4 = 23 digits, more than a 64-bit
  // integer can hold, so the conversion can't simply multiply.
  for (std::int64_t value : {0LL, 1LL, -1LL, 123456789LL, -922337203685477580LL, 9223372036854775807LL}) {
    std::int64_t back = 0;
    ASSERT_TRUE(BcdToCurrency(CurrencyToBcd(value, 4), back)) << value;
    EXPECT_EQ(back, value);
    ASSERT_TRUE(BcdToCurrency(CurrencyToBcd(value, 8), back)) << value;
    EXPECT_EQ(back, value);
  }

  TBcd bad{};
  bad.Precision = 2;
  bad.Fraction[0] = 0xA1;  // not a digit
  std::int64_t back;
  EXPECT_FALSE(BcdToCurrency(bad, back));
  // The 32 fraction bytes have room for 64 digits, so this precision can't be valid.
  bad.Precision = 70;
  EXPECT_FALSE(BcdToCurrency(bad, back));

  Image image;
  auto field = Field(fldBCD);
  field.Decimals = 2;
  PutCurrency(image.span(), field, 1234567);
  EXPECT_EQ(image.bytes[10], 5);
  // The field's two decimals round 123.4567 on writing, so 123.46 comes back.
  EXPECT_EQ(GetCurrency(image.span(), field), 1234600);
}

TEST(FieldValuesTest, ImageTooShortForTheFieldIsRefused) {
  std::vector<std::uint8_t> bytes(12, 0);
  auto field = Field(fldInteger);  // needs 9 + 1 + 4 bytes
  EXPECT_THROW(PutInteger(bytes, field, 1), std::out_of_range);
  // The indicator at byte 9 does lie inside the 12 bytes, but the range is checked for the whole
  // field.
  EXPECT_THROW(IsFieldNull(bytes, field), std::out_of_range);
}

}  // namespace
}  // namespace korvel::storage
