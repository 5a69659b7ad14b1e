// Frame times in the recording files count seconds since 1900-01-01 00:00.
// The one home of the Gregorian day count: the protocol's NTP and device
// date conversions build on it too.
#pragma once

#include <cstdint>

#include "platform/time/time.h"

namespace recfile {

// Julian day number of a Gregorian date (1900-01-01 is 2415021).
constexpr int32_t dateToJulianDay(int32_t year, int32_t month, int32_t day) {
  const int32_t a = month < 3 ? year - 1 : year;
  const int32_t m = month < 3 ? month + 12 : month;
  return (153 * m - 457) / 5 + (a % 100) * 1461 / 4 + (a / 100) * 146097 / 4 + day + 1721119;
}
inline constexpr int32_t kJulianDay1900 = 2415021;
static_assert(dateToJulianDay(1900, 1, 1) == kJulianDay1900);
static_assert(dateToJulianDay(2000, 1, 1) == 2451545);

// Seconds since 1900, 0 for a date before 1900 or beyond what 32 bits hold
// (early 2036). Milliseconds are dropped.
inline uint32_t secondsSince1900(const platform::SystemTime& t) {
  if (t.wYear < 1900) return 0;
  const int64_t days = dateToJulianDay(t.wYear, t.wMonth, t.wDay) - kJulianDay1900;
  const int64_t seconds = ((days * 24 + t.wHour) * 60 + t.wMinute) * 60 + t.wSecond;
  if (seconds < 0 || seconds > 0xFFFFFFFFll) return 0;
  return static_cast<uint32_t>(seconds);
}

// The same count taken modulo 2^32, as the stream time of the reference writer
// has always been formed (it wraps in 2036 like an NTP era).
inline uint32_t secondsSince1900Wrapped(const platform::SystemTime& t) {
  const int64_t days = dateToJulianDay(t.wYear, t.wMonth, t.wDay) - kJulianDay1900;
  return static_cast<uint32_t>(days * 86400 + t.wHour * 3600 + t.wMinute * 60 + t.wSecond);
}

}  // namespace recfile
