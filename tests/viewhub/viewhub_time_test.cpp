// Date-time values and the device clock: conversions against a table of
// dates, and the request LiveHandleServerTime makes for a GMT offset.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/time/time.h"
#include "viewhub/live_time.h"
#include "viewhub/viewhub.h"
#include "viewhub_fakes.h"

namespace {

using viewhub::CLiveTime;
using viewhub::CLiveTimeSpan;
using viewhub::LiveTimeFields;

// Time values count 100-ns units, so a day is 86,400 s times 10,000,000.
constexpr int64_t kDay = 864'000'000'000;

// The day of the year and the weekday are never passed to SetFields, so those two columns check
// what GetFields works out from the date. The rows sit around the century rule: 1900 is a common
// year, so 1 March is its day 60, while in 2000 day 60 is 29 February.
TEST(LiveTime, FieldsRoundTrip) {
  struct Case {
    int year, month, day, hour, minute, second;
    int dayOfYear, dayOfWeek;  // 1 Sunday
  } cases[] = {
      {1601, 1, 1, 0, 0, 0, 1, 2},        {1601, 12, 31, 23, 59, 59, 365, 2},
      {1900, 2, 28, 12, 0, 0, 59, 4},     {1900, 3, 1, 0, 0, 0, 60, 5},
      {2000, 2, 29, 23, 59, 59, 60, 3},   {2000, 12, 31, 0, 0, 0, 366, 1},
      {2024, 1, 31, 8, 9, 10, 31, 4},     {2024, 4, 30, 0, 0, 0, 121, 3},
      {2026, 12, 31, 23, 59, 59, 365, 5}, {2100, 3, 1, 0, 0, 0, 60, 2},
      {2400, 2, 29, 6, 0, 0, 60, 3},      {29000, 12, 31, 0, 0, 0, 365, 0},
  };
  for (const Case& c : cases) {
    CLiveTime t;
    ASSERT_EQ(t.SetFields(c.year, c.month, c.day, c.hour, c.minute, c.second), 1) << c.year;
    LiveTimeFields f{};
    ASSERT_EQ(t.GetFields(f), 1);
    EXPECT_EQ(f.year, c.year);
    EXPECT_EQ(f.month, c.month) << c.year;
    EXPECT_EQ(f.day, c.day) << c.year << "-" << c.month;
    EXPECT_EQ(f.hour, c.hour);
    EXPECT_EQ(f.minute, c.minute);
    EXPECT_EQ(f.second, c.second);
    EXPECT_EQ(f.dayOfYear, c.dayOfYear) << c.year << "-" << c.month << "-" << c.day;
    // A zero weekday means the row expects none, as in the row for the year 29000.
    if (c.dayOfWeek) {
      EXPECT_EQ(f.dayOfWeek, c.dayOfWeek) << c.year << "-" << c.month << "-" << c.day;
    }
  }
  CLiveTime origin;
  ASSERT_EQ(origin.SetFields(1601, 1, 1, 0, 0, 0), 1);
  EXPECT_EQ(origin.value, 0);
  // Consecutive days are one day apart across month, leap-day and year ends.
  CLiveTime a, b;
  // 2024 is a leap year, so 29 February lies between these dates and they are two days apart.
  a.SetFields(2024, 2, 28, 0, 0, 0);
  b.SetFields(2024, 3, 1, 0, 0, 0);
  EXPECT_EQ(b.value - a.value, 2 * kDay);
  a.SetFields(2023, 12, 31, 0, 0, 0);
  b.SetFields(2024, 1, 1, 0, 0, 0);
  EXPECT_EQ(b.value - a.value, kDay);
}

TEST(LiveTime, CarriesRoundingAndLimits) {
  CLiveTime a, b;
  // 29 February of a common century year is 1 March.
  ASSERT_EQ(a.SetFields(2100, 2, 29, 0, 0, 0), 1);
  ASSERT_EQ(b.SetFields(2100, 3, 1, 0, 0, 0), 1);
  EXPECT_EQ(a.value, b.value);
  // Minute 75 of hour 10 is 11:15.
  ASSERT_EQ(a.SetFields(2024, 6, 7, 10, 75, 0), 1);
  LiveTimeFields f{};
  a.GetFields(f);
  EXPECT_EQ(f.hour, 11);
  EXPECT_EQ(f.minute, 15);
  // Nanoseconds round to 100-ns units: 149 to one, 150 to two.
  ASSERT_EQ(a.SetFields(2024, 6, 7, 0, 0, 0, 0, 0, 149), 1);
  ASSERT_EQ(b.SetFields(2024, 6, 7, 0, 0, 0, 0, 0, 150), 1);
  // Midnight is a multiple of ten units, so the remainder shows the rounded nanoseconds alone.
  EXPECT_EQ(a.value % 10, 1);
  EXPECT_EQ(b.value % 10, 2);
  b.GetFields(f);
  EXPECT_EQ(f.nanosecond, 200);
  ASSERT_EQ(a.SetFields(2024, 6, 7, 0, 0, 0, 123, 456, 0), 1);
  a.GetFields(f);
  EXPECT_EQ(f.millisecond, 123);
  EXPECT_EQ(f.microsecond, 456);

  // The refused calls below must leave the earlier value in place. Months 0 and 13 are refused,
  // not carried into a neighbouring year as minute 75 was carried into the next hour.
  const int64_t kept = a.value;
  EXPECT_EQ(a.SetFields(29001, 1, 1, 0, 0, 0), 0);
  EXPECT_EQ(a.SetFields(2024, 13, 1, 0, 0, 0), 0);
  EXPECT_EQ(a.SetFields(2024, 0, 1, 0, 0, 0), 0);
  EXPECT_EQ(a.value, kept);

  // The third member is the weekday, counted from Sunday as 0, and the day of the month comes
  // fourth. LiveTimeFields counts Sunday as 1.
  platform::SystemTime bad{29001, 1, 0, 1, 0, 0, 0, 0};
  CLiveTime invalid(bad);
  EXPECT_EQ(invalid.status, viewhub::kLiveTimeInvalid);
  // Filled with ones so that a write by the failing call would show.
  platform::SystemTime out{1, 1, 1, 1, 1, 1, 1, 1};
  EXPECT_EQ(invalid.GetSystemTime(out), 0);
  EXPECT_EQ(out.wYear, 1);

  platform::SystemTime good{2024, 6, 5, 7, 8, 9, 10, 11};
  CLiveTime valid(good);
  ASSERT_EQ(valid.status, viewhub::kLiveTimeValid);
  ASSERT_EQ(valid.GetSystemTime(out), 1);
  EXPECT_EQ(std::memcmp(&out, &good, sizeof out), 0);  // 2024-06-07 was a Friday
}

TEST(LiveTime, SpansAndStatus) {
  // The 6 microseconds give the final 60 units, and the 7 nanoseconds round to nothing.
  EXPECT_EQ(CLiveTimeSpan(1, 2, 3, 4, 5, 6, 7).value,
            kDay + 2 * 36'000'000'000LL + 3 * 600'000'000LL + 4 * 10'000'000LL + 5 * 10'000LL + 60);
  // Negative halves round away from zero, mirroring the positive case: -150 ns becomes -2 units
  // and -149 ns becomes -1.
  EXPECT_EQ(CLiveTimeSpan(0, 0, 0, 0, 0, 0, -150).value, -2);
  EXPECT_EQ(CLiveTimeSpan(0, 0, 0, 0, 0, 0, -149).value, -1);

  CLiveTime t;
  t.SetFields(2024, 12, 31, 23, 30, 0);
  // A default value is null, and the last check of this test needs a valid operand.
  t.status = viewhub::kLiveTimeValid;
  // An hour after 23:30 on 31 December is 00:30 on 1 January, so the carry runs through every
  // field up to the year.
  CLiveTime later = t + CLiveTimeSpan(0, 1, 0, 0);
  LiveTimeFields f{};
  later.GetFields(f);
  EXPECT_EQ(f.year, 2025);
  EXPECT_EQ(f.hour, 0);
  EXPECT_EQ(f.minute, 30);
  EXPECT_EQ((later - CLiveTimeSpan(0, 1, 0, 0)).value, t.value);

  CLiveTime null;  // a default value is null
  CLiveTimeSpan invalid;
  invalid.status = viewhub::kLiveTimeInvalid;
  // Null outranks invalid, and invalid outranks valid.
  EXPECT_EQ((null + invalid).status, viewhub::kLiveTimeNull);
  EXPECT_EQ((t + invalid).status, viewhub::kLiveTimeInvalid);
  EXPECT_EQ((t - CLiveTimeSpan(0, 0, 0, 1)).status, viewhub::kLiveTimeValid);
}

// Built on the first call and kept until the process exits, so the pointer given to LiveDllInitial
// outlives the test.
CQMX_LIVE& engine() {
  static CQMX_LIVE object;
  return object;
}

// The device time LiveHandleServerTime sends, against UTC shifted by the
// device's offset (read around the call, so a second boundary between the two
// readings cannot fail the test).
TEST(DeviceClock, SetsUtcShiftedByTheGmtOffset) {
  fakeLive().reset();
  ASSERT_EQ(LiveDllInitial(nullptr, nullptr, &engine()), 1);
  LoginParams p{};
  std::strcpy(p.chHost, "127.0.0.1");
  p.wPort = 8080;
  std::strcpy(p.chUser, "admin");
  int audioFirst = 0;
  const int slot = Login(0, nullptr, &p, audioFirst, 0);
  ASSERT_EQ(slot, 1);

  // Offsets are in minutes, with both signs, parts of an hour and one minute short of a day. The
  // answer keeps GMT=8 throughout, so a shift taken from that field would fail for every offset
  // but 480.
  for (int offset : {480, -480, 90, 0, -30, 1439}) {
    // Drops the requests recorded so far, so that index 1 below is the clock request of this
    // round.
    fakeLive().clearCalls();
    fakeLive().onRequest = [offset](const FakeLive::Request& r, std::string& answer) {
      answer = "0\nOK\n";
      if (r.url.find("SNTP") != std::string::npos)
        answer += "Network.SNTP.GMT=8\nNetwork.SNTP.GMTOffset=" + std::to_string(offset) + "\n";
      return 1;
    };
    const CLiveTime before(platform::utcTime());
    LiveHandleServerTime(static_cast<unsigned char>(slot));
    const CLiveTime after(platform::utcTime());
    // The settings query comes first and the request that sets the clock second; the count must
    // hold before index 1 is read.
    ASSERT_EQ(fakeLive().requests.size(), 2u) << offset;
    int y, mo, d, h, mi, s;
    ASSERT_EQ(std::sscanf(fakeLive().requests[1].url.c_str(),
                          "http://127.0.0.1:8080/cgi-bin/supervisor/Time.cgi?action=set&year=%d&"
                          "month=%d&day=%d&hour=%d&minute=%d&second=%d",
                          &y, &mo, &d, &h, &mi, &s),
              6)
        << fakeLive().requests[1].url;
    CLiveTime sent;
    ASSERT_EQ(sent.SetFields(y, mo, d, h, mi, s), 1);
    // One minute is 600,000,000 units, so -480 gives -288,000,000,000. The product is formed in 64
    // bits because it does not fit in 32.
    const int64_t shift = int64_t{offset} * 600'000'000;
    const int64_t second = 10'000'000;
    // The request carries whole seconds only, so the time sent may lie up to a second below the
    // first reading: 10.9 s is sent as 10. Dropping the fraction never raises it, so the upper
    // bound needs no slack.
    EXPECT_GE(sent.value, before.value + shift - second) << offset;
    EXPECT_LE(sent.value, after.value + shift) << offset;
  }

  // A failed settings query leaves the clock alone; an empty slot asks nothing.
  fakeLive().clearCalls();
  // The request itself succeeds with 1 and only the text reports the error, so the answer has to
  // be examined. The single request counted below is the query, with no clock request after it.
  fakeLive().onRequest = [](const FakeLive::Request&, std::string& answer) {
    answer = "-1\nERROR\n";
    return 1;
  };
  LiveHandleServerTime(static_cast<unsigned char>(slot));
  EXPECT_EQ(fakeLive().requests.size(), 1u);
  fakeLive().clearCalls();
  LiveHandleServerTime(9);
  EXPECT_TRUE(fakeLive().requests.empty());
  LiveDllClose();
}

}  // namespace
