#include "streamcore/protocol/base/stopwatch.h"

#include "platform/time/time.h"

namespace streamcore {

namespace {
void startWatch(Stopwatch& w) {
  w.frequency = int64_t(platform::perfFrequency());
  w.start = int64_t(platform::perfCounter());
  w.last = w.start;
}
}  // namespace

uint32_t Stopwatch::Elapsed(int restart) {
  if (restart == 1) {
    startWatch(*this);
    return 1;
  }
  if (!started()) startWatch(*this);
  last = int64_t(platform::perfCounter());
  if (frequency <= 0) return 0;
  // Counts times 1000 in 128 bits: with a nanosecond counter the 64-bit product
  // would overflow after about 106 days of uptime.
  const __int128 ms = (__int128(last) - start) * 1000 / frequency;
  return uint32_t(uint64_t(ms));
}

int Stopwatch::CheckElapsed(uint32_t ms) {
  if (!started()) {
    startWatch(*this);
    return 0;
  }
  if (Elapsed(0) < ms) return 0;
  startWatch(*this);
  return 1;
}

}  // namespace streamcore
