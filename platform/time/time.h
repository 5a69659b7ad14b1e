// Clocks. Everything that measures or waits in the libraries goes through the
// replaceable clock here, so tests can run 10-, 18- or 30-second timers in
// milliseconds by scaling time.
#pragma once

#include <cstdint>
#include <ctime>

namespace platform {

// Milliseconds since an arbitrary start, monotonic (like the handheld's tick count).
uint32_t tickMs();
uint64_t tickMs64();
// High-resolution counter and its frequency in counts per second.
uint64_t perfCounter();
uint64_t perfFrequency();

// Converts a wait of `ms` on the platform clock into real milliseconds to wait.
uint32_t realWaitMs(uint32_t ms);

// Makes platform time run `factor` times faster than real time (1 = real time).
// Affects tickMs, perfCounter, sleepMs and every timed wait, including those
// already waiting (socket waits excepted: they keep the scale they began with).
// For tests.
void setTimeScale(double factor);
double timeScale();
// Moves platform time forward by `ms` at once: the waits and sleeps it passes
// end (socket waits excepted, as above). With a small scale, a test holds the
// tick where it wants it, and still lets the code under test sleep. For tests.
void advanceTime(uint64_t ms);

// Eight 16-bit fields, as the original system time record.
struct SystemTime {
  uint16_t wYear;
  uint16_t wMonth;
  uint16_t wDayOfWeek;
  uint16_t wDay;
  uint16_t wHour;
  uint16_t wMinute;
  uint16_t wSecond;
  uint16_t wMilliseconds;
};
static_assert(sizeof(SystemTime) == 16);

SystemTime localTime();
SystemTime utcTime();
// Conversions through the local time zone. False when the fields are out of range.
bool localToUtc(const SystemTime& local, SystemTime& utc);
bool utcToLocal(const SystemTime& utc, SystemTime& local);
// Seconds since 1970 (UTC) and back; day of week is filled in.
bool toUnixSeconds(const SystemTime& utc, int64_t& seconds);
SystemTime fromUnixSeconds(int64_t seconds, uint16_t milliseconds = 0);

}  // namespace platform
