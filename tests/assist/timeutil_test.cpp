/*
 * Checks how time points are rendered in several layouts, how partial digit stamps are completed
 * to a full date, and that the random unit stays in its half-open range. Expected stamps are built
 * with UnixSeconds, which is itself checked against a fixed number for year 0.
 */
#include "assist/timeutil.h"

#include <gtest/gtest.h>

namespace assist {
namespace {

TEST(FormatTimeTest, RendersEachLayout) {
  const TimePoint t = FromUnixSeconds(UnixSeconds(2024, 5, 1, 8, 9, 10));
  EXPECT_EQ(FormatTime(t, kIsoLayout), "2024-05-01T08:09:10Z");
  EXPECT_EQ(FormatTime(t, kCompactLayout), "20240501080910");
  EXPECT_EQ(FormatTime(t, kHttpDateLayout), "Wed, 01 May 2024 08:09:10 GMT");
  // The layout names its fields by example digits: 05 is the seconds and .000 three decimals, so
  // 10 s and 123000000 ns give 10.123.
  EXPECT_EQ(FormatTime(t + std::chrono::nanoseconds(123000000), "05.000"), "10.123");
  EXPECT_EQ(GoTimeString(t + std::chrono::nanoseconds(1)), "2024-05-01 08:09:10.000000001 +0000 UTC");
}

TEST(FormatTimeTest, HandlesDatesBeforeTheEpochAndLeapDays) {
  EXPECT_EQ(FormatTime(FromUnixSeconds(UnixSeconds(2000, 2, 29, 0, 0, 0)), kIsoLayout),
            "2000-02-29T00:00:00Z");
  // This is second -1, so the split into day and time must round down, not toward zero.
  EXPECT_EQ(FormatTime(FromUnixSeconds(UnixSeconds(1969, 12, 31, 23, 59, 59)), kIsoLayout),
            "1969-12-31T23:59:59Z");
  // Year 0 is a valid proleptic Gregorian year (seconds only: time points
  // with nanoseconds cover 1678..2262).
  EXPECT_EQ(UnixSeconds(0, 1, 1, 0, 0, 0), -62167219200);
}

TEST(Str2TimestampTest, CompletesShortStampsAndRejectsBadOnes) {
  // A star returns the second argument unchanged.
  EXPECT_EQ(*Str2Timestamp("*", 7), 7);
  // Missing month and day become 1 and a missing time becomes midnight.
  EXPECT_EQ(*Str2Timestamp(" 2021 ", 0), UnixSeconds(2021, 1, 1, 0, 0, 0));
  EXPECT_EQ(*Str2Timestamp("202103", 0), UnixSeconds(2021, 3, 1, 0, 0, 0));
  EXPECT_EQ(*Str2Timestamp("20210315123000", 0), UnixSeconds(2021, 3, 15, 12, 30, 0));
  EXPECT_EQ(*Str2Timestamp("", 0), UnixSeconds(0, 1, 1, 0, 0, 0));
  for (const char* bad :
       {"20213", "20210230", "20211301", "20210101240000", "202101011260", "2021-01", "202101011200001"}) {
    auto r = Str2Timestamp(bad, 0);
    EXPECT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.value(), 0) << bad;
  }
}

TEST(SleepByCountTest, RandomUnitStaysInRange) {
  SeedRandom(1);
  for (int i = 0; i < 1000; ++i) {
    const double u = RandomUnit();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
  }
}

}  // namespace
}  // namespace assist
