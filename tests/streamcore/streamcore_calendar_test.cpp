/*
 * Checks the conversions between calendar dates, Julian day numbers, Unix seconds and 32-bit NTP
 * time, plus the date-time text parser. The main test walks day by day and sends each date through
 * the conversions, with gmtime_r as the reference. The other tests fix single points: the NTP
 * epoch and wrap, rounding of fractions, leap days and malformed text.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>

#include "streamcore/protocol/base/calendar.h"

namespace streamcore {
namespace {

constexpr uint32_t kNtpTo1970 = 2208988800u;  // seconds from 1900 to 1970
constexpr int32_t kJulianDay1970 = 2440588;

// Every day from 1970 to 2099, at a time of day that moves through the day, is
// checked against the C library's own calendar.
TEST(Calendar, EveryDayAgainstGmtime) {
  const uint32_t lastDay = (DateToJulianDay(2099, 12, 31) - kJulianDay1970);
  for (uint32_t day = 0; day <= lastDay; ++day) {
    // Each day moves the time of day on by 7919 seconds (2:11:59), so hours, minutes and seconds
    // vary too. The largest value, at the end of 2099, still fits in 32 bits.
    const uint32_t seconds = day * 86400u + (day * 7919u) % 86400u;
    const time_t t = time_t(seconds);
    std::tm ref{};
    ASSERT_NE(gmtime_r(&t, &ref), nullptr);

    std::tm got{};
    SecondsToTm(got, seconds);
    ASSERT_EQ(got.tm_year, ref.tm_year) << seconds;
    ASSERT_EQ(got.tm_mon, ref.tm_mon) << seconds;
    ASSERT_EQ(got.tm_mday, ref.tm_mday) << seconds;
    ASSERT_EQ(got.tm_yday, ref.tm_yday) << seconds;
    ASSERT_EQ(got.tm_hour, ref.tm_hour) << seconds;
    ASSERT_EQ(got.tm_min, ref.tm_min) << seconds;
    ASSERT_EQ(got.tm_sec, ref.tm_sec) << seconds;
    ASSERT_EQ(got.tm_isdst, 0);

    const int year = ref.tm_year + 1900, month = ref.tm_mon + 1, mday = ref.tm_mday;
    const int32_t jdn = DateToJulianDay(year, month, mday);
    ASSERT_EQ(jdn, kJulianDay1970 + int32_t(day)) << year << "-" << month << "-" << mday;
    int y, m, d;
    JulianDayToDate(jdn, y, m, d);
    ASSERT_EQ(y, year);
    ASSERT_EQ(m, month);
    ASSERT_EQ(d, mday);

    // The weekday 9 is deliberately impossible and the 777 ms must not reach the fraction, so the
    // checks below show that the conversion ignores both.
    const platform::SystemTime st{
        uint16_t(year),       uint16_t(month),      9,  uint16_t(mday), uint16_t(ref.tm_hour),
        uint16_t(ref.tm_min), uint16_t(ref.tm_sec), 777};
    // Nonzero start values prove that both fields are written.
    NtpTime ntp{1, 1};
    SystemTimeToNtpTime(ntp, st);
    ASSERT_EQ(ntp.fraction, 0u);
    ASSERT_EQ(ntp.seconds, uint32_t(seconds + kNtpTo1970));  // modulo 2^32

    // 32-bit NTP seconds wrap on 2036-02-07; the way back only holds before that.
    if (uint64_t(seconds) + kNtpTo1970 > 0xFFFFFFFFull) continue;
    platform::SystemTime back{};
    // The return value is the milliseconds, not a status: 0 here because the fraction is 0, and
    // 500 for the half second in NtpAnchors.
    ASSERT_EQ(NtpTimeToSystemTime(ntp, back), 0);
    ASSERT_EQ(back.wYear, year);
    ASSERT_EQ(back.wMonth, month);
    ASSERT_EQ(back.wDay, mday);
    // NTP time carries no weekday, so this one has to be worked out from the date.
    ASSERT_EQ(back.wDayOfWeek, ref.tm_wday);
    ASSERT_EQ(back.wHour, ref.tm_hour);
    ASSERT_EQ(back.wMinute, ref.tm_min);
    ASSERT_EQ(back.wSecond, ref.tm_sec);
  }
}

TEST(Calendar, NtpAnchors) {
  NtpTime ntp{};
  SystemTimeToNtpTime(ntp, {1900, 1, 0, 1, 0, 0, 0, 0});
  EXPECT_EQ(ntp.seconds, 0u);
  SystemTimeToNtpTime(ntp, {2000, 1, 0, 1, 0, 0, 0, 500});
  // 1900 to 2000 is 36524 days, as 1900 was no leap year: 36524 * 86400 = 3155673600.
  EXPECT_EQ(ntp.seconds, 3155673600u);
  EXPECT_EQ(DateToJulianDay(2000, 1, 1), 2451545);
  // 2036-02-07 06:28:16 is where the 32-bit NTP era wraps.
  SystemTimeToNtpTime(ntp, {2036, 2, 0, 7, 6, 28, 16, 0});
  EXPECT_EQ(ntp.seconds, 0u);

  platform::SystemTime st{};
  // The fraction is the first member of NtpTime, so this is half a second past the 1900 epoch.
  EXPECT_EQ(NtpTimeToSystemTime({0x80000000u, 0}, st), 500);
  EXPECT_EQ(st.wYear, 1900);
  EXPECT_EQ(st.wMonth, 1);
  EXPECT_EQ(st.wDay, 1);
  EXPECT_EQ(st.wDayOfWeek, 1) << "1900-01-01 was a Monday";
  EXPECT_EQ(st.wMilliseconds, 500);
}

TEST(Calendar, FractionToMs) {
  struct Case {
    uint32_t fraction;
    uint16_t ms;
  };
  // The result is rounded to the nearest millisecond, with the step from 0 to 1 at 2^32 / 2000,
  // about 2147483.6. The largest fraction therefore gives 1000, which callers must not take for a
  // value within 0 to 999.
  const Case cases[] = {{0, 0},        {0x80000000u, 500}, {0xFFFFFFFFu, 1000},
                        {4294967u, 1}, {2147483u, 0},      {2147484u, 1}};
  for (const Case& c : cases) EXPECT_EQ(FractionToMs(c.fraction), c.ms) << c.fraction;
}

TEST(Calendar, SecondsToTmLeapDay) {
  std::tm t{};
  // Midnight on 2000-02-29, a leap day because 2000 divides by 400. The second call is exactly
  // 86400 seconds later.
  SecondsToTm(t, 951782400);
  EXPECT_EQ(t.tm_year, 100);
  EXPECT_EQ(t.tm_mon, 1);
  EXPECT_EQ(t.tm_mday, 29);
  EXPECT_EQ(t.tm_yday, 59);
  SecondsToTm(t, 951868800);
  EXPECT_EQ(t.tm_mon, 2);
  EXPECT_EQ(t.tm_mday, 1);
  // The top of the 32-bit range: 2106-02-07 06:28:15, past the 2100 non-leap year.
  SecondsToTm(t, 0xFFFFFFFFu);
  EXPECT_EQ(t.tm_year, 206);
  EXPECT_EQ(t.tm_mon, 1);
  EXPECT_EQ(t.tm_mday, 7);
  EXPECT_EQ(t.tm_hour, 6);
  EXPECT_EQ(t.tm_sec, 15);
}

TEST(Calendar, ParseDateTimeText) {
  struct Case {
    const char* text;
    int result;
    platform::SystemTime expected;
  };
  // A failed parse must leave all of this as it was. A successful one keeps the weekday 3 and the
  // 123 ms, which the text does not supply.
  const platform::SystemTime untouched{1111, 11, 3, 11, 11, 11, 11, 123};
  // Separators must match but digits may be absent: bare separators succeed with zeros, so a
  // result of 1 does not mean a valid date.
  const Case cases[] = {
      {"2024/02/29 23:59:58", 1, {2024, 2, 3, 29, 23, 59, 58, 123}},
      {"2024/2/9 1:2:3", 1, {2024, 2, 3, 9, 1, 2, 3, 123}},
      {"2024/02/29 23:59", 0, untouched},
      {"2024-02-29 23:59:58", 0, untouched},
      {"", 0, untouched},
      {"//  ::", 1, {0, 0, 3, 0, 0, 0, 0, 123}},
  };
  for (const Case& c : cases) {
    platform::SystemTime st = untouched;
    EXPECT_EQ(ParseDateTimeText(c.text, st), c.result) << c.text;
    EXPECT_EQ(std::memcmp(&st, &c.expected, sizeof st), 0) << c.text;
  }
}

}  // namespace
}  // namespace streamcore
