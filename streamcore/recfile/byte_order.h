// Little-endian reads and writes of the recording files' numbers. Records are
// moved to and from file bytes only through these, never by casting the
// bytes, so the files read the same on any processor.
#pragma once

#include <cstdint>

#include "platform/time/time.h"

namespace recfile {

inline void putU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void putU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
inline uint16_t getU16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t getU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

inline void putSystemTime(uint8_t* p, const platform::SystemTime& t) {
  const uint16_t words[8] = {t.wYear, t.wMonth,  t.wDayOfWeek, t.wDay,
                             t.wHour, t.wMinute, t.wSecond,    t.wMilliseconds};
  for (int i = 0; i < 8; ++i) putU16(p + 2 * i, words[i]);
}
inline platform::SystemTime getSystemTime(const uint8_t* p) {
  return platform::SystemTime{getU16(p),     getU16(p + 2),  getU16(p + 4),  getU16(p + 6),
                              getU16(p + 8), getU16(p + 10), getU16(p + 12), getU16(p + 14)};
}

}  // namespace recfile
