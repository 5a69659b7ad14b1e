// Viewhub over the real live engine: the engine object a test hands Viewhub,
// and a wait for what the engine's threads bring about.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "streamcore/streamcore.h"

namespace viewhub_test {

// The test gives Viewhub an engine of its own so that it can end the engine's
// threads at the end: Viewhub never does, and threads still waiting on the
// platform's waits when the process exits would keep it from ending.
inline CQMX_LIVE& engine() {
  static CQMX_LIVE object;
  return object;
}

// True once `done` holds, looked at every 5 ms for up to `realMs`.
inline bool waitUntil(const std::function<bool()>& done, int realMs) {
  for (int i = 0; i < realMs / 5; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

}  // namespace viewhub_test
