// Receive areas that hold a stream of records, each a header that tells the
// record's length and then its payload. A read may bring the end of one record
// and the start of the next: the bytes past a whole record are kept aside in the
// carry area and put back at the front of the receive area by the next call.
#pragma once

#include <cstdint>

#include "streamcore/protocol/base/live_reader.h"

namespace streamcore {

// One read, and the most the carry may hold: a record's end is never followed
// by a whole read of the next one.
inline constexpr uint32_t kCarryReadSize = 2000;

enum class CarryRead {
  Read,     // bytes to work on: a read, carried bytes, or both
  Nothing,  // no bytes and no socket error
  Fail,     // a socket error, or more held than the area holds
};

// A receive area, its carry area and the counters they share.
struct CarryStream {
  uint8_t* area;
  uint32_t areaSize;
  uint8_t* carry;
  RecvCounters& c;
};

// Puts the carried bytes back at the front of the area; true when there were any.
bool TakeCarry(const CarryStream& s);

// One receive step toward the next record: the carried bytes back in front,
// then one read appended to what the area holds. `read(dst, held)` reads into
// dst (the end of what the area holds; `held` says carried bytes are in front)
// and returns the bytes read, 0 for nothing (would block, closed peer) or -1 for
// a socket error. Carried bytes count as Read even when the read brings none, so
// a device that stops or closes after a burst still has its last records seen.
template <typename ReadFn>
CarryRead ReceiveWithCarry(const CarryStream& s, ReadFn&& read) {
  if (s.c.dwRecvLen > s.areaSize) return CarryRead::Fail;
  const bool held = TakeCarry(s);
  const long got = read(s.area + s.c.dwRecvLen, held);
  if (got < 0) return CarryRead::Fail;
  if (got == 0 && !held) return CarryRead::Nothing;
  s.c.dwRecvLen += static_cast<uint32_t>(got);
  return CarryRead::Read;
}

// A whole record of c.dwPacketLen bytes lies at the front of the area: the bytes
// after it go to the carry (none with `dropRest`, for a datagram that is one
// record) and the area holds the record alone. false, with nothing changed, when
// the bytes after it are a whole read or more: no device sends that.
bool KeepCarry(const CarryStream& s, bool dropRest);

}  // namespace streamcore
