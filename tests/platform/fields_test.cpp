/*
 * Checks how typed fields turn text and native values into stored values and back, and how they
 * refuse what does not fit. The field tests share a one-row dataset that is opened and put into
 * edit mode, so each test can write through a field at once and read the result from the same
 * record buffer. Nothing is posted: what is checked is the path from setter to buffer to getter. A
 * last test covers the float formatting on its own, without a dataset.
 */
#include "platform/core/fields.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/core/format_settings.h"
#include "test_data_set.h"

namespace korvel::platform {
namespace {

using testing::TTestDataSet;
using ::testing::ThrowsMessage;

// One column per type under test, named briefly so that the case tables stay readable. A fresh
// fixture is built for each test, so values do not carry over between tests.
class FieldsTest : public ::testing::Test {
protected:
  FieldsTest() {
    DataSet.AddColumn("S", ftString, 5);
    DataSet.AddColumn("I", ftInteger);
    DataSet.AddColumn("Small", ftSmallint);
    DataSet.AddColumn("W", ftWord);
    DataSet.AddColumn("Big", ftLargeint);
    DataSet.AddColumn("B", ftBoolean);
    DataSet.AddColumn("F", ftFloat);
    DataSet.AddColumn("D", ftDate);
    DataSet.AddColumn("T", ftTime);
    DataSet.AddColumn("DT", ftDateTime);
    DataSet.AddColumn("Money", ftBCD, 4);
    DataSet.AddColumn("Raw", ftVarBytes, 4);
    // An empty value list leaves each column of the row null.
    DataSet.AddRow({});
    DataSet.Open();
    // The setters need a dataset in an editing state, so the fixture enters it once for all tests.
    DataSet.Edit();
  }
  TField& F(const char* name) { return DataSet.FieldByName(name); }
  TTestDataSet DataSet;
};

TEST_F(FieldsTest, DefaultFieldsHaveTheClassOfTheirType) {
  EXPECT_NE(dynamic_cast<TStringField*>(&F("S")), nullptr);
  EXPECT_NE(dynamic_cast<TSmallintField*>(&F("Small")), nullptr);
  EXPECT_NE(dynamic_cast<TLargeintField*>(&F("Big")), nullptr);
  EXPECT_NE(dynamic_cast<TDateField*>(&F("D")), nullptr);
  EXPECT_NE(dynamic_cast<TBCDField*>(&F("Money")), nullptr);
  EXPECT_EQ(F("S").Size(), 5);
  EXPECT_EQ(F("I").Alignment(), TAlignment::taRightJustify);
  EXPECT_EQ(F("S").DisplayLabel(), "S");
  // This type has no field class, so asking for one throws instead of returning null.
  EXPECT_THROW(MakeField(ftADT), EDatabaseError);
  // These types have no column in the fixture; they are only checked to produce a field that
  // reports the type asked for.
  for (TFieldType type : {ftMemo, ftFmtMemo, ftGraphic, ftBlob, ftTypedBinary, ftAutoInc, ftCurrency, ftFixedChar,
                          ftWideString, ftBytes, ftGuid})
    EXPECT_EQ(MakeField(type)->DataType(), type);
}

// Each case goes in through SetText and comes out through DisplayText. Input is more lenient than
// output: both "1,5" and "2.25" are read, but a comma is shown; "1.2.2026" is read day first and
// padded; a date-time at midnight is shown without its time.
TEST_F(FieldsTest, TextIsReadAndWrittenAsTheControlsShowIt) {
  struct Case {
    const char* field;
    const char* text;
    const char* display;
  } cases[] = {
      {"S", "Вещь", "Вещь"},
      {"S", "слишком", "слишк"},  // cut at Size characters, not bytes
      {"I", "-42", "-42"},
      {"Small", "32767", "32767"},
      {"W", "65535", "65535"},
      {"Big", "123456789012345678", "123456789012345678"},
      {"B", "true", "True"},
      {"B", "f", "False"},
      {"F", "1,5", "1,5"},
      {"F", "2.25", "2,25"},
      {"F", "1e20", "1E20"},
      {"D", "21.12.2026", "21.12.2026"},
      {"D", "1.2.2026", "01.02.2026"},
      {"T", "9:05", "9:05:00"},
      {"DT", "21.12.2026 17:30:15", "21.12.2026 17:30:15"},
      {"DT", "21.12.2026", "21.12.2026"},
      {"Money", "12,3456", "12,3456"},
      {"Money", "-0,5", "-0,5"},
  };
  for (const auto& c : cases) {
    F(c.field).SetText(c.text);
    EXPECT_EQ(F(c.field).DisplayText(), c.display) << c.field << " " << c.text;
  }
  // Empty text clears the field to null, which is shown as nothing rather than as 0.
  F("I").SetText("");
  EXPECT_TRUE(F("I").IsNull());
  EXPECT_EQ(F("I").DisplayText(), "");
}

TEST_F(FieldsTest, ValuesConvertBetweenTypesOrRefuseClearly) {
  F("S").SetAsString("17");
  EXPECT_EQ(F("S").AsInteger(), 17);
  // A float is rounded to the nearest integer, not cut: 2.6 becomes 3.
  F("I").SetAsFloat(2.6);
  EXPECT_EQ(F("I").AsInteger(), 3);
  // This is 2^53 + 1, which a double cannot hold; a detour through floating point would give back
  // ...992.
  F("Big").SetAsLargeInt(INT64_C(9007199254740993));
  EXPECT_EQ(F("Big").AsLargeInt(), INT64_C(9007199254740993));
  EXPECT_EQ(F("Big").AsVariant().Kind(), TVariantKind::Integer);
  TDateTime date;
  ASSERT_TRUE(TryEncodeDate(2026, 12, 21, date));
  // The fraction 0.75 is 18:00. The date field drops it, while the time field below keeps only it.
  F("D").SetAsDateTime(date + 0.75);
  EXPECT_EQ(F("D").AsDateTime(), date);  // a date keeps the whole days
  F("T").SetAsDateTime(date + 0.75);
  EXPECT_DOUBLE_EQ(F("T").AsDateTime(), 0.75);
  // The column has 4 decimals, so 1.23456 is rounded to 1,2346.
  F("Money").SetAsFloat(1.23456);
  EXPECT_EQ(F("Money").AsString(), "1,2346");
  F("Raw").SetAsBytes({std::byte{1}, std::byte{2}});
  EXPECT_EQ(F("Raw").AsBytes().size(), 2u);

  EXPECT_THAT([&] { F("I").SetAsString("abc"); }, ThrowsMessage<EDatabaseError>("'abc' is not a valid integer value"));
  EXPECT_THAT([&] { F("D").SetAsString("31.02.2026"); }, ThrowsMessage<EDatabaseError>("'31.02.2026' is not a valid date"));
  EXPECT_THAT([&] { F("B").SetAsString("maybe"); }, ThrowsMessage<EDatabaseError>("'maybe' is not a valid boolean value"));
  EXPECT_THAT([&] { F("Small").SetAsInteger(40000); },
              ThrowsMessage<EDatabaseError>("40000 is not a valid value for field 'Small'. The allowed range is -32768 to 32767"));
  EXPECT_THAT([&] { F("W").SetAsInteger(-1); }, ThrowsMessage<EDatabaseError>(::testing::HasSubstr("allowed range is 0 to 65535")));
  // Five bytes do not fit the 4-byte column. The value is refused, unlike a long string, which is
  // cut.
  EXPECT_THAT([&] { F("Raw").SetAsString("12345"); }, ThrowsMessage<EDatabaseError>("Value of field 'Raw' is too long"));
  EXPECT_THAT([&] { (void)F("I").AsBoolean(); }, ThrowsMessage<EDatabaseError>("Cannot access field 'I' as type Boolean"));
  // Small was null before the refused 40000, and a null integer reads as 0.
  EXPECT_EQ(F("Small").AsInteger(), 0);  // refused values left the field as it was
}

// The limits are inclusive: with a maximum of 10, 10 is stored and 11 throws, leaving the 10 in
// place.
TEST_F(FieldsTest, IntegerLimitsNarrowTheRange) {
  auto& field = static_cast<TIntegerField&>(F("I"));
  field.SetMinValue(1);
  field.SetMaxValue(10);
  field.SetAsInteger(10);
  EXPECT_THROW(field.SetAsInteger(11), EDatabaseError);
  EXPECT_EQ(field.AsInteger(), 10);
}

TEST_F(FieldsTest, GetAndSetTextHandlersTakeOver) {
  // The display flag tells the two readers apart: DisplayText passes true and gets "#4", Text
  // passes false and gets "4".
  F("I").OnGetText = [](TField& f, std::string& text, bool display) {
    text = display ? "#" + std::to_string(f.AsInteger()) : std::to_string(f.AsInteger());
  };
  // Stores the length of the text, so "four" becomes 4 although it would not parse as an integer.
  F("I").OnSetText = [](TField& f, const std::string& text) { f.SetAsInteger(static_cast<int>(text.size())); };
  F("I").SetText("four");
  EXPECT_EQ(F("I").DisplayText(), "#4");
  EXPECT_EQ(F("I").Text(), "4");
}

TEST(FormatSettingsTest, FloatsUseTheGeneralFormatWithFifteenDigits) {
  EXPECT_EQ(FloatToStr(123), "123");
  EXPECT_EQ(FloatToStr(123456789012345.0), "123456789012345");
  // Sixteen digits are one too many for fixed notation, so the value is rounded to fifteen and
  // shown with an exponent.
  EXPECT_EQ(FloatToStr(1234567890123456.0), "1,23456789012346E15");
  EXPECT_EQ(FloatToStr(0.5), "0,5");
  EXPECT_EQ(FloatToStr(-0.000125), "-0,000125");
  EXPECT_EQ(FloatToStr(1e-7), "1E-7");
  // The sum is 0.30000000000000004 as a double; fifteen digits round the error away.
  EXPECT_EQ(FloatToStr(0.1 + 0.2), "0,3");
  double d;
  EXPECT_TRUE(TryStrToFloat("1,5", d));
  EXPECT_EQ(d, 1.5);
  // The whole text must be a number; a valid beginning is not enough.
  EXPECT_FALSE(TryStrToFloat("1,5x", d));
}

}  // namespace
}  // namespace korvel::platform
