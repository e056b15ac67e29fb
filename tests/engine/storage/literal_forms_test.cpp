/*
 * Checks the readers and formatters that convert between literal text and dates, times,
 * timestamps, booleans, numbers and currency. The Try readers return whether the text is valid and
 * deliver the value through a reference, whereas the Read forms raise a database error quoting the
 * text. Expected dates and times come from the platform's encoders, so the readers are not
 * measured against themselves. Date and time readers also take a moment that stands for now.
 */
#include "engine/values/literal_forms.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/core/database_error.h"

namespace korvel::storage {
namespace {

using platform::TDateTime;

TDateTime Date(int y, int m, int d) {
  TDateTime value;
  EXPECT_TRUE(platform::TryEncodeDate(y, m, d, value));
  return value;
}

TDateTime Time(int h, int m, int s, int ms) {
  TDateTime value;
  EXPECT_TRUE(platform::TryEncodeTime(h, m, s, ms, value));
  return value;
}

// A fixed current moment, so that the CURRENT_ words have known results. The whole part is the day
// and the fraction the time of day.
const TDateTime Moment = Date(2024, 3, 9) + Time(14, 25, 30, 250);

// The order is year, month, day with hyphens. Single digits and outer blanks are accepted, but
// signs, other separators, trailing characters and days missing from the calendar are not.
TEST(LiteralFormsTest, Dates) {
  struct Case {
    const char* text;
    bool valid;
    int y, m, d;
  } cases[] = {
      {"2003-06-01", true, 2003, 6, 1}, {"2003-6-1", true, 2003, 6, 1},   {"  1-1-1 ", true, 1, 1, 1},
      {"9999-12-31", true, 9999, 12, 31}, {"2024-02-29", true, 2024, 2, 29}, {"2023-02-29", false, 0, 0, 0},
      {"2003-13-01", false, 0, 0, 0},   {"2003/06/01", false, 0, 0, 0},  {"01.06.2003", false, 0, 0, 0},
      {"2003-06", false, 0, 0, 0},      {"2003-06-01x", false, 0, 0, 0}, {"-2003-06-01", false, 0, 0, 0},
      {"", false, 0, 0, 0},             {"2003-+6-01", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    TDateTime value = -1;
    EXPECT_EQ(TryReadDateLiteral(c.text, value, Moment), c.valid) << c.text;
    if (c.valid) {
      EXPECT_EQ(value, Date(c.y, c.m, c.d)) << c.text;
    }
  }
}

// The digits after the seconds are a count of milliseconds, not a decimal fraction: ".5" means 5
// ms, and ".1000" is refused. AM or PM may stand before or after the time; 12:15 am is 00:15, and
// 13:00 PM is refused. Hour and minute are the least a time needs.
TEST(LiteralFormsTest, Times) {
  struct Case {
    const char* text;
    bool valid;
    int h, m, s, ms;
  } cases[] = {
      {"09:05", true, 9, 5, 0, 0},         {"9:5:7", true, 9, 5, 7, 0},        {"09:05:07.5", true, 9, 5, 7, 5},
      {"23:59:59.999", true, 23, 59, 59, 999}, {"12:30 PM", true, 12, 30, 0, 0}, {"1:30pm", true, 13, 30, 0, 0},
      {"12:15 am", true, 0, 15, 0, 0},      {"AM 11:00", true, 11, 0, 0, 0},     {"24:00", false, 0, 0, 0, 0},
      {"13:00 PM", false, 0, 0, 0, 0},      {"09", false, 0, 0, 0, 0},           {"09:60", false, 0, 0, 0, 0},
      {"09:05:07.1000", false, 0, 0, 0, 0}, {"09-05", false, 0, 0, 0, 0},        {"09:05 XM", false, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    TDateTime value = -1;
    EXPECT_EQ(TryReadTimeLiteral(c.text, value, Moment), c.valid) << c.text;
    if (c.valid) {
      EXPECT_DOUBLE_EQ(value, Time(c.h, c.m, c.s, c.ms)) << c.text;
    }
  }
}

TEST(LiteralFormsTest, TimeStampsTakeADateATimeOrBoth) {
  TDateTime value;
  ASSERT_TRUE(TryReadTimeStampLiteral("2003-06-01 09:05:07", value, Moment));
  EXPECT_DOUBLE_EQ(value, Date(2003, 6, 1) + Time(9, 5, 7, 0));
  ASSERT_TRUE(TryReadTimeStampLiteral("2003-06-01", value, Moment));
  EXPECT_EQ(value, Date(2003, 6, 1));
  ASSERT_TRUE(TryReadTimeStampLiteral("09:05", value, Moment));
  EXPECT_DOUBLE_EQ(value, Time(9, 5, 0, 0));  // on 1899-12-30
  // For a negative day number the time is subtracted: noon on day -1 is -1.5, not -0.5.
  ASSERT_TRUE(TryReadTimeStampLiteral("1850-01-01 12:00", value, Moment));
  EXPECT_DOUBLE_EQ(value, Date(1850, 1, 1) - 0.5);  // before day 0 the time counts away from it
  EXPECT_FALSE(TryReadTimeStampLiteral("2003-06-01 25:00", value, Moment));
  EXPECT_FALSE(TryReadTimeStampLiteral("yesterday", value, Moment));
}

TEST(LiteralFormsTest, CurrentWordsStandForTheGivenMoment) {
  TDateTime value;
  ASSERT_TRUE(TryReadDateLiteral("current_date", value, Moment));
  EXPECT_EQ(value, Date(2024, 3, 9));
  ASSERT_TRUE(TryReadTimeLiteral("Current_Time", value, Moment));
  // Compared with a tolerance because the fraction is taken from a day number in the tens of
  // thousands, which leaves fewer bits for it than a time encoded alone.
  EXPECT_NEAR(value, Time(14, 25, 30, 250), 1e-9);
  ASSERT_TRUE(TryReadTimeStampLiteral("CURRENT_TIMESTAMP", value, Moment));
  EXPECT_EQ(value, Moment);
  ASSERT_TRUE(TryReadTimeStampLiteral("CURRENT_DATE", value, Moment));
  EXPECT_EQ(value, Date(2024, 3, 9));
  // Each word belongs to its types only.
  EXPECT_FALSE(TryReadDateLiteral("CURRENT_TIME", value, Moment));
  EXPECT_FALSE(TryReadTimeLiteral("CURRENT_DATE", value, Moment));
  EXPECT_FALSE(TryReadDateLiteral("CURRENT_TIMESTAMP", value, Moment));
}

TEST(LiteralFormsTest, BooleansNumbersAndCurrency) {
  bool flag;
  EXPECT_TRUE(TryReadBooleanLiteral(" true ", flag) && flag);
  EXPECT_TRUE(TryReadBooleanLiteral("False", flag) && !flag);
  EXPECT_FALSE(TryReadBooleanLiteral("yes", flag));
  EXPECT_FALSE(TryReadBooleanLiteral("1", flag));

  double real;
  EXPECT_TRUE(TryReadFloatLiteral("3.25", real) && real == 3.25);
  EXPECT_TRUE(TryReadFloatLiteral("3,25", real) && real == 3.25);  // the system's separator
  EXPECT_TRUE(TryReadFloatLiteral("-1e3", real) && real == -1000);
  EXPECT_FALSE(TryReadFloatLiteral("3.2.5", real));
  // Common library conversions accept "inf" and "nan", so the reader has to refuse them itself.
  EXPECT_FALSE(TryReadFloatLiteral("inf", real));
  EXPECT_FALSE(TryReadFloatLiteral("nan", real));
  EXPECT_FALSE(TryReadFloatLiteral("", real));

  std::int64_t integer;
  // Both limits belong to the range: -32768 passes, 32768 is one too many.
  EXPECT_TRUE(TryReadIntegerLiteral("-32768", integer, -32768, 32767) && integer == -32768);
  EXPECT_FALSE(TryReadIntegerLiteral("32768", integer, -32768, 32767));
  EXPECT_TRUE(TryReadIntegerLiteral("+7", integer, 0, 10) && integer == 7);
  EXPECT_FALSE(TryReadIntegerLiteral("7.0", integer, 0, 10));
  // Twenty digits exceed 64 bits; the text must be refused, not wrapped round or cut to the limit.
  EXPECT_FALSE(TryReadIntegerLiteral("99999999999999999999", integer, std::numeric_limits<std::int64_t>::min(),
                                     std::numeric_limits<std::int64_t>::max()));

  std::int64_t currency;
  // Currency is an integer count of ten-thousandths, so 12.345 becomes 123450. The next text is
  // half a unit below zero and rounds to -1, not 0. The long row of nines would fit as an integer
  // but overflows once scaled by 10000.
  EXPECT_TRUE(TryReadCurrencyLiteral("12.345", currency) && currency == 123450);
  EXPECT_TRUE(TryReadCurrencyLiteral("-0,00005", currency) && currency == -1);
  EXPECT_TRUE(TryReadCurrencyLiteral("7", currency) && currency == 70000);
  EXPECT_FALSE(TryReadCurrencyLiteral("1e5", currency));
  EXPECT_FALSE(TryReadCurrencyLiteral("999999999999999999", currency));
  EXPECT_FALSE(TryReadCurrencyLiteral(".", currency));
}

TEST(LiteralFormsTest, RaisingReadersGiveTheExactMessages) {
  // Returns the text of the error, or a fixed phrase if none was raised, so that a missing error
  // shows up as a plain mismatch.
  auto message = [](auto read) -> std::string {
    try {
      read();
    } catch (const platform::EDatabaseError& error) {
      return error.what();
    }
    return "nothing raised";
  };
  EXPECT_EQ(message([] { ReadDateLiteral("32.13.2003", Moment); }), "'32.13.2003' is not a valid date");
  EXPECT_EQ(message([] { ReadTimeLiteral("noon", Moment); }), "'noon' is not a valid time");
  EXPECT_EQ(message([] { ReadTimeStampLiteral("2003-06-01 x", Moment); }),
            "'2003-06-01 x' is not a valid date and time");
  EXPECT_EQ(message([] { ReadBooleanLiteral("maybe"); }), "'maybe' is not a valid boolean");
  EXPECT_EQ(ReadDateLiteral("2003-06-01", Moment), Date(2003, 6, 1));
}

TEST(LiteralFormsTest, FormattedFormsReadBack) {
  EXPECT_EQ(FormatDateLiteral(Date(2003, 6, 1)), "2003-06-01");
  EXPECT_EQ(FormatDateLiteral(Date(1, 1, 1)), "0001-01-01");
  EXPECT_EQ(FormatTimeLiteral(Time(9, 5, 0, 0)), "09:05");
  EXPECT_EQ(FormatTimeLiteral(Time(9, 5, 7, 0)), "09:05:07");
  EXPECT_EQ(FormatTimeLiteral(Time(9, 5, 7, 5)), "09:05:07.5");
  // With zero seconds the 5 ms are dropped, so this time would read back as 09:05 exactly.
  EXPECT_EQ(FormatTimeLiteral(Time(9, 5, 0, 5)), "09:05");  // milliseconds only with seconds
  EXPECT_EQ(FormatTimeStampLiteral(Date(2003, 6, 1) + Time(23, 0, 1, 0)), "2003-06-01 23:00:01");
  EXPECT_EQ(FormatTimeStampLiteral(Date(1850, 1, 1) - 0.5), "1850-01-01 12:00");
  EXPECT_EQ(FormatBooleanLiteral(true), "TRUE");

  TDateTime value;
  ASSERT_TRUE(TryReadTimeStampLiteral(FormatTimeStampLiteral(Moment), value, 0));
  // The tolerance is about 0.86 ms, so losing a single millisecond on the way would be noticed.
  EXPECT_NEAR(value, Moment, 1e-8);
}

TEST(LiteralFormsTest, NumbersInGeneralDecimalForm) {
  struct Case {
    std::int64_t Currency;
    char Separator;
    int MinPlaces;
    const char* Text;
  };
  // MinPlaces pads with zeros, giving 12.50 for 125000 and 2. Padding ends at the four places that
  // currency has: 12345 with 9 stays 1.2345.
  const Case cases[] = {
      {125000, ',', 0, "12,5"},    {125000, '.', 2, "12.50"},  {-1, ',', 0, "-0,0001"},
      {70000, ',', 0, "7"},        {70000, '.', 2, "7.00"},    {12345, '.', 9, "1.2345"},
      {std::numeric_limits<std::int64_t>::min(), '.', 0, "-922337203685477.5808"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatCurrencyLiteral(c.Currency, c.Separator, c.MinPlaces), c.Text) << c.Text;
    std::int64_t back = 0;
    // The smallest value is formatted but not read back. Its magnitude is one more than the
    // largest 64-bit integer, so a formatter could not simply negate it.
    if (c.Currency != std::numeric_limits<std::int64_t>::min()) {
      ASSERT_TRUE(TryReadCurrencyLiteral(c.Text, back)) << c.Text;
      EXPECT_EQ(back, c.Currency);
    }
  }

  EXPECT_EQ(FormatFloatLiteral(0.1), "0.1");
  EXPECT_EQ(FormatFloatLiteral(-1e300), "-1e+300");
  EXPECT_EQ(FormatFloatLiteral(0.1 + 0.2), "0.3");  // fifteen significant digits
  // The flag asks for enough digits to recover the same double, which the shorter "0.3" would not.
  EXPECT_EQ(FormatFloatLiteral(0.1 + 0.2, true), "0.30000000000000004");
  double back = 0;
  ASSERT_TRUE(TryReadFloatLiteral(FormatFloatLiteral(0.1 + 0.2, true), back));
  EXPECT_EQ(back, 0.1 + 0.2);
}

}  // namespace
}  // namespace korvel::storage
