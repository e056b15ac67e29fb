/*
 * Converts dates and times to TDateTime and back, where whole days count from 30 December 1899 and
 * the fraction is the time of day. Dates and times that do not exist must be refused with false.
 */
#include "platform/core/date_time.h"

#include <gtest/gtest.h>

namespace korvel::platform {
namespace {

TEST(DateTimeTest, DayZeroIsTheLastDayOf1899) {
  TDateTime value = -1;
  ASSERT_TRUE(TryEncodeDate(1899, 12, 30, value));
  EXPECT_EQ(value, 0.0);
  ASSERT_TRUE(TryEncodeDate(1, 1, 1, value));
  // DateDelta is the number of day zero when 1 January of year 1 counts as day 1.
  EXPECT_EQ(value, 1.0 - DateDelta);
}

TEST(DateTimeTest, DatesRoundTripAcrossLeapRules) {
  struct Case { int y, m, d; } cases[] = {{1, 1, 1}, {1600, 2, 29}, {1900, 2, 28}, {2000, 2, 29},
                                           {2026, 12, 21}, {9999, 12, 31}};
  for (const auto& c : cases) {
    TDateTime value;
    ASSERT_TRUE(TryEncodeDate(c.y, c.m, c.d, value));
    int y, m, d;
    DecodeDate(value, y, m, d);
    EXPECT_EQ(y, c.y); EXPECT_EQ(m, c.m); EXPECT_EQ(d, c.d);
  }
  TDateTime value;
  // 1900 divides by 100 but not by 400, so it has no 29 February, unlike 1600 and 2000 above.
  EXPECT_FALSE(TryEncodeDate(1900, 2, 29, value));
  EXPECT_FALSE(TryEncodeDate(2026, 13, 1, value));
  EXPECT_FALSE(TryEncodeDate(0, 1, 1, value));
}

TEST(DateTimeTest, NegativeNumbersCountWholeDaysAndAbsoluteTime) {
  int y, m, d, h, min, s, ms;
  // The whole part, -1, gives 29 December; the fraction counts forward as 0.25 * 24 = 6 hours.
  DecodeDate(-1.25, y, m, d);
  DecodeTime(-1.25, h, min, s, ms);
  EXPECT_EQ(y, 1899); EXPECT_EQ(m, 12); EXPECT_EQ(d, 29);
  EXPECT_EQ(h, 6); EXPECT_EQ(min, 0);
}

TEST(DateTimeTest, TimesRoundTripToTheMillisecond) {
  TDateTime value;
  ASSERT_TRUE(TryEncodeTime(23, 59, 59, 999, value));
  int h, m, s, ms;
  DecodeTime(value, h, m, s, ms);
  EXPECT_EQ(h, 23); EXPECT_EQ(m, 59); EXPECT_EQ(s, 59); EXPECT_EQ(ms, 999);
  EXPECT_FALSE(TryEncodeTime(24, 0, 0, 0, value));
}

}  // namespace
}  // namespace korvel::platform
