// The millisecond stopwatch behind every timer of the live library. It reads the
// platform's high-resolution counter, so scaled test clocks speed it up.
#pragma once

#include <cstdint>

namespace streamcore {

struct Stopwatch {
  int64_t frequency = 0;  // counts per second; all three zero: never started
  int64_t start = 0;
  int64_t last = 0;

  // restart 1: starts the watch and returns 1. Otherwise starts a watch that was
  // never started, then returns the milliseconds since the start (low 32 bits).
  uint32_t Elapsed(int restart);
  // A started watch with at least `ms` elapsed restarts and gives 1; with less it
  // gives 0 and keeps running; a watch never started starts and gives 0.
  int CheckElapsed(uint32_t ms);
  bool started() const { return frequency != 0 || start != 0 || last != 0; }
};
static_assert(sizeof(Stopwatch) == 24);

}  // namespace streamcore
