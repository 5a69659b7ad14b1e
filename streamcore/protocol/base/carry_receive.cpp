/*
 * Moves bytes that follow a finished record into the carry area and back, keeping both length
 * counters in step.
 */
#include "streamcore/protocol/base/carry_receive.h"

#include <cstring>

namespace streamcore {

bool TakeCarry(const CarryStream& s) {
  if (s.c.dwCarryLen == 0) return false;
  // The carry replaces whatever the area held, so the finished record must be used before this
  // call.
  std::memmove(s.area, s.carry, s.c.dwCarryLen);
  s.c.dwRecvLen = s.c.dwCarryLen;
  s.c.dwCarryLen = 0;
  return true;
}

bool KeepCarry(const CarryStream& s, bool dropRest) {
  const uint32_t rest = dropRest ? 0 : s.c.dwRecvLen - s.c.dwPacketLen;
  if (rest >= kCarryReadSize) return false;
  std::memcpy(s.carry, s.area + s.c.dwPacketLen, rest);
  s.c.dwCarryLen = rest;
  s.c.dwRecvLen = s.c.dwPacketLen;
  return true;
}

}  // namespace streamcore
