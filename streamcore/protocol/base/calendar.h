// Calendar conversions between time records, NTP seconds since 1900 and Unix
// seconds since 1970, through Julian day numbers.
#pragma once

#include <cstdint>
#include <ctime>

#include "platform/time/time.h"
#include "streamcore/recfile/recfile.h"

namespace streamcore {

// NTP time stamp: a 32-bit fraction of a second, then whole seconds since
// 1900-01-01 00:00 (both host order).
struct NtpTime {
  uint32_t fraction;
  uint32_t seconds;
};

// 1900-01-01: the day count the recording files share.
using recfile::kJulianDay1900;

// Julian day number of a Gregorian date; 2000-01-01 gives 2451545.
int32_t DateToJulianDay(int year, int month, int day);
void JulianDayToDate(int32_t jdn, int& year, int& month, int& day);

// {0, seconds since 1900}, milliseconds dropped, modulo 2^32.
void SystemTimeToNtpTime(NtpTime& out, const platform::SystemTime& time);
// Fills date, day of week (0 Sunday), time and milliseconds; returns the milliseconds.
uint16_t NtpTimeToSystemTime(NtpTime ntp, platform::SystemTime& out);
// fraction x 1000 / 2^32, rounded.
uint16_t FractionToMs(uint32_t fraction);

// Broken-down UTC time of `seconds` since 1970 (tm_wday and tm_isdst are 0).
void SecondsToTm(std::tm& out, uint32_t seconds);

// "YYYY/MM/DD hh:mm:ss" into the date and time fields (day of week and
// milliseconds untouched). 1, or 0 with `out` untouched when a separator is missing.
int ParseDateTimeText(const char* text, platform::SystemTime& out);

}  // namespace streamcore
