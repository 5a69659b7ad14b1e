#include "platform/time/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

using namespace platform;

TEST(Clock, TicksAndCounterAreMonotonic) {
  const uint64_t t0 = tickMs64();
  const uint64_t p0 = perfCounter();
  for (int i = 0; i < 1000; ++i) {
    EXPECT_GE(tickMs64(), t0);
    EXPECT_GE(perfCounter(), p0);
  }
  EXPECT_EQ(perfFrequency(), 1000000u);
}

TEST(SystemTimeRecord, UnixSecondsRoundTripAgainstGmtime) {
  for (int64_t s :
       {int64_t{0}, int64_t{951782400} /* 2000-02-29 */, int64_t{4102444799} /* 2099-12-31 */}) {
    SystemTime st = fromUnixSeconds(s, 7);
    time_t tt = static_cast<time_t>(s);
    std::tm ref{};
    gmtime_r(&tt, &ref);
    EXPECT_EQ(st.wYear, ref.tm_year + 1900);
    EXPECT_EQ(st.wMonth, ref.tm_mon + 1);
    EXPECT_EQ(st.wDay, ref.tm_mday);
    EXPECT_EQ(st.wDayOfWeek, ref.tm_wday);
    EXPECT_EQ(st.wMilliseconds, 7);
    int64_t back = -1;
    ASSERT_TRUE(toUnixSeconds(st, back));
    EXPECT_EQ(back, s);
  }
}

TEST(SystemTimeRecord, LocalAndUtcConvertThroughTheZone) {
  setenv("TZ", "CET-1", 1);  // fixed offset, no daylight saving
  tzset();
  SystemTime utc{2024, 3, 0, 15, 23, 30, 0, 250};
  SystemTime local{};
  ASSERT_TRUE(utcToLocal(utc, local));
  EXPECT_EQ(local.wDay, 16);
  EXPECT_EQ(local.wHour, 0);
  EXPECT_EQ(local.wMilliseconds, 250);
  SystemTime back{};
  ASSERT_TRUE(localToUtc(local, back));
  EXPECT_EQ(back.wDay, 15);
  EXPECT_EQ(back.wHour, 23);
  SystemTime bad{2024, 13, 0, 1, 0, 0, 0, 0};
  EXPECT_FALSE(localToUtc(bad, back));
  unsetenv("TZ");
  tzset();
}

// Days past the end of the month are refused, not rolled into the next month.
TEST(SystemTimeRecord, DayMustExistInItsMonth) {
  struct Case {
    uint16_t year, month, day;
    bool valid;
  };
  const Case cases[] = {
      {2024, 2, 29, true},  {2023, 2, 29, false}, {2000, 2, 29, true},  {1900, 2, 29, false},
      {2024, 2, 30, false}, {2024, 4, 30, true},  {2024, 4, 31, false}, {2024, 12, 31, true},
  };
  for (const Case& c : cases) {
    const SystemTime st{c.year, c.month, 0, c.day, 12, 0, 0, 0};
    int64_t seconds = 0;
    SystemTime other{};
    EXPECT_EQ(toUnixSeconds(st, seconds), c.valid) << c.year << "-" << c.month << "-" << c.day;
    EXPECT_EQ(utcToLocal(st, other), c.valid) << c.year << "-" << c.month << "-" << c.day;
    EXPECT_EQ(localToUtc(st, other), c.valid) << c.year << "-" << c.month << "-" << c.day;
  }
}
