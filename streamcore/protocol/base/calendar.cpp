/*
 * Converts between calendar fields, NTP seconds and Unix seconds, and reads one textual date form.
 * The NTP direction splits the seconds into days and time of day, moves the days onto the Julian
 * day count and lets JulianDayToDate find the date. SecondsToTm does not use that count: it walks
 * year by year from 1970. The functions keep no state and write their results into the caller's
 * record.
 */
#include "streamcore/protocol/base/calendar.h"

#include <cstring>
#include <string_view>

namespace streamcore {

int32_t DateToJulianDay(int year, int month, int day) {
  return recfile::dateToJulianDay(year, month, day);
}

void JulianDayToDate(int32_t jdn, int& year, int& month, int& day) {
  // Richards' inverse of the Gregorian day count.
  const int64_t f = jdn + 1401 + (((4 * int64_t(jdn) + 274277) / 146097) * 3) / 4 - 38;
  // The year is counted from March here, which puts the leap day at its end. For day 2451545, f is
  // 2452959, e is 9811839, g is 306 and h is 1532.
  const int64_t e = 4 * f + 3;
  const int64_t g = (e % 1461) / 4;
  const int64_t h = 5 * g + 2;
  day = int((h % 153) / 5 + 1);
  // h / 153 is the number of months since March: 10 gives (10 + 2) % 12 + 1 = 1, January.
  month = int(((h / 153 + 2) % 12) + 1);
  // January and February belong to the March year before, so the last term adds one for them: 6715
  // - 4716 + 1 = 2000.
  year = int(e / 1461 - 4716 + (12 + 2 - month) / 12);
}

void SystemTimeToNtpTime(NtpTime& out, const platform::SystemTime& time) {
  out.fraction = 0;
  out.seconds = recfile::secondsSince1900Wrapped(time);
}

uint16_t FractionToMs(uint32_t fraction) {
  // Adding 0.5 before the cut rounds to the nearest millisecond; 0x80000000 gives 500.
  return uint16_t(double(fraction) * 1000.0 / 4294967296.0 + 0.5);
}

uint16_t NtpTimeToSystemTime(NtpTime ntp, platform::SystemTime& out) {
  const int32_t jdn = int32_t(ntp.seconds / 86400) + kJulianDay1900;
  int year, month, day;
  JulianDayToDate(jdn, year, month, day);
  const uint32_t ofDay = ntp.seconds % 86400;
  out.wYear = uint16_t(year);
  out.wMonth = uint16_t(month);
  out.wDay = uint16_t(day);
  // Day 2451545 gives 2451546 % 7 = 6, a Saturday.
  out.wDayOfWeek = uint16_t((jdn + 1) % 7);
  out.wHour = uint16_t(ofDay / 3600);
  out.wMinute = uint16_t(ofDay / 60 % 60);
  out.wSecond = uint16_t(ofDay % 60);
  out.wMilliseconds = FractionToMs(ntp.fraction);
  return out.wMilliseconds;
}

void SecondsToTm(std::tm& out, uint32_t seconds) {
  // Days before each month, for common and leap years; the bool leap picks the row.
  static constexpr int kMonthStart[2][13] = {
      {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
      {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366}};
  std::memset(&out, 0, sizeof out);
  const uint32_t days = seconds / 86400;
  const uint32_t ofDay = seconds % 86400;
  out.tm_sec = int(ofDay % 60);
  out.tm_min = int(ofDay / 60 % 60);
  out.tm_hour = int(ofDay / 3600);

  // Whole Gregorian years from 1970; the device range is 1970-2099, but a full
  // leap rule costs nothing and keeps 2100-2106 right as well.
  int year = 1970;
  uint32_t rest = days;
  for (;;) {
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const uint32_t length = leap ? 366 : 365;
    if (rest < length) break;
    rest -= length;
    ++year;
  }
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // rest is now the day of the year from 0. In a common year 59 reaches the start of March but not
  // of April, so the month is 2 and the day 59 - 59 + 1 = 1.
  int month = 0;
  while (month < 11 && rest >= uint32_t(kMonthStart[leap][month + 1])) ++month;
  out.tm_year = year - 1900;
  out.tm_yday = int(rest);
  out.tm_mon = month;
  out.tm_mday = int(rest) - kMonthStart[leap][month] + 1;
}

namespace {

// Reads the decimal number in [p, end); the device sends two- and four-digit
// fields, so longer runs are cut like the fixed field buffers they came in.
uint16_t fieldValue(const char* p, const char* end) {
  if (end - p > 99) end = p + 99;
  while (p < end && *p == ' ') ++p;
  uint32_t v = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) {
    // Stops the value from growing past seven digits, so it cannot overflow before the cut to 16
    // bits.
    if (v < 1000000) v = v * 10 + uint32_t(*p - '0');
  }
  return uint16_t(v);
}

}  // namespace

int ParseDateTimeText(const char* text, platform::SystemTime& out) {
  const std::string_view s(text);
  const char separators[] = {'/', '/', ' ', ':', ':'};
  size_t starts[6];
  size_t ends[6];
  size_t pos = 0;
  for (int i = 0; i < 5; ++i) {
    // Each search starts after the separator before it, so the five must come in this order.
    const size_t at = s.find(separators[i], pos);
    if (at == std::string_view::npos) return 0;
    starts[i] = pos;
    ends[i] = at;
    pos = at + 1;
  }
  starts[5] = pos;
  ends[5] = s.size();
  uint16_t v[6];
  // Fields are gathered only once all separators are found, which keeps out untouched on failure.
  for (int i = 0; i < 6; ++i) v[i] = fieldValue(text + starts[i], text + ends[i]);
  out.wYear = v[0];
  out.wMonth = v[1];
  out.wDay = v[2];
  out.wHour = v[3];
  out.wMinute = v[4];
  out.wSecond = v[5];
  return 1;
}

}  // namespace streamcore
