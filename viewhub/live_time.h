// A date-time value in 100-nanosecond units since 1601-01-01 (proleptic
// Gregorian) and a signed span of the same units, for setting a device's clock.
#pragma once

#include <cstdint>

#include "platform/time/time.h"

namespace viewhub {

enum LiveTimeStatus : int32_t { kLiveTimeValid = 0, kLiveTimeInvalid = 1, kLiveTimeNull = 2 };

// Broken-down date-time; the breakdown also yields the day of the year (1-366)
// and of the week (1 Sunday ... 7 Saturday).
struct LiveTimeFields {
  int32_t year;
  int32_t month;  // 1-12
  int32_t day;
  int32_t hour;
  int32_t minute;
  int32_t second;
  int32_t millisecond;
  int32_t microsecond;
  int32_t nanosecond;
  int32_t dayOfYear;
  int32_t dayOfWeek;
};

class CLiveTimeSpan {
 public:
  CLiveTimeSpan() = default;
  CLiveTimeSpan(int32_t days, int32_t hours, int32_t minutes, int32_t seconds,
                int32_t milliseconds = 0, int32_t microseconds = 0, int32_t nanoseconds = 0);

  int32_t status = kLiveTimeValid;
  int64_t value = 0;
};

class CLiveTime {
 public:
  CLiveTime() = default;
  explicit CLiveTime(const platform::SystemTime& time) { SetSystemTime(time); }

  // 1 and the value on success; 0 (value untouched) for a year outside
  // -29000..29000 or a month outside 1-12. Smaller units carry over.
  int SetFields(int32_t year, int32_t month, int32_t day, int32_t hour, int32_t minute,
                int32_t second, int32_t millisecond = 0, int32_t microsecond = 0,
                int32_t nanosecond = 0);
  // Always 1. Values before 1601 break down as that date (see the .cpp).
  int GetFields(LiveTimeFields& out) const;
  // Status 0 when the conversion succeeds, else 1.
  void SetSystemTime(const platform::SystemTime& time);
  // 0 with out untouched when the value is not valid.
  int GetSystemTime(platform::SystemTime& out) const;

  int32_t status = kLiveTimeNull;
  int64_t value = 0;
};

CLiveTime operator+(const CLiveTime& time, const CLiveTimeSpan& span);
CLiveTime operator-(const CLiveTime& time, const CLiveTimeSpan& span);

}  // namespace viewhub
