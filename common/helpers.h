// Small utilities the program and the front libraries share beside the device
// type predicates.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/time/time.h"

namespace common {

// 1 when year <= 9999, month 1-12, day 1-31, hour <= 23, minute and second <= 59.
// The day is deliberately not compared with the length of the month: devices
// send such dates and callers only need the fields to be in range.
int IsValidDateTime(unsigned year, unsigned month, unsigned day, unsigned hour, unsigned minute,
                    unsigned second);
// The same over a time record; day of week and milliseconds are not looked at.
int IsValidPackedDateTime(platform::SystemTime time);

inline constexpr int kElapsedSeconds = 1;
inline constexpr int kElapsedMilliseconds = 2;
inline constexpr int kElapsedMicroseconds = 3;  // any other unit value means this too

// With restart non-zero: stores the current high-resolution count in `start`
// and returns 1. Otherwise: the time since `start` in whole units (1 seconds,
// 2 milliseconds, anything else microseconds), saturating at INT_MAX rather than
// wrapping after half an hour of microseconds. 0 when the counter is unusable.
int PerfCounterElapsed(int64_t& start, int restart, int unit);

// UTF-8 (the "ANSI" code page here) to UTF-16 and back. 0, with nothing written,
// when the result and its terminator do not fit the capacity (characters for
// wide buffers, bytes for narrow ones); else 1.
int AnsiToWide(const char* text, char16_t* wide, size_t capacity);
int WideToAnsi(const char16_t* wide, char* text, size_t capacity);

struct Rect {
  int32_t left;
  int32_t top;
  int32_t right;
  int32_t bottom;
};

// Scales a rectangle laid out in base units by the screen factors: left and right
// by x, top and bottom by y, each product truncated toward zero. Returns 1.
int ScaleRectToScreen(Rect& rect, float xFactor, float yFactor);

// Folder of the module holding `moduleAddress` (any function or object in it),
// with its closing separator. 0 when it cannot be found or does not fit.
int GetModuleFolder(const void* moduleAddress, char* buffer, size_t capacity);

}  // namespace common
