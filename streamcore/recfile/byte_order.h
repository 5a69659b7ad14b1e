// The recording files' times, read and written as eight little-endian words
// through the shared byte-order helpers.
#pragma once

#include <cstdint>

#include "common/byte_order.h"
#include "platform/time/time.h"

namespace recfile {

inline void putSystemTime(uint8_t* p, const platform::SystemTime& t) {
  const uint16_t words[8] = {t.wYear, t.wMonth,  t.wDayOfWeek, t.wDay,
                             t.wHour, t.wMinute, t.wSecond,    t.wMilliseconds};
  for (int i = 0; i < 8; ++i) common::putLe16(p + 2 * i, words[i]);
}
inline platform::SystemTime getSystemTime(const uint8_t* p) {
  return platform::SystemTime{common::getLe16(p),      common::getLe16(p + 2),
                              common::getLe16(p + 4),  common::getLe16(p + 6),
                              common::getLe16(p + 8),  common::getLe16(p + 10),
                              common::getLe16(p + 12), common::getLe16(p + 14)};
}

}  // namespace recfile
