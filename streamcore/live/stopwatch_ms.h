// A restartable millisecond stopwatch on the platform clock (which tests can
// speed up), for the channel timers of the network thread.
#pragma once

#include <cstdint>

#include "platform/time/time.h"

namespace live {

class ChannelTimer {
 public:
  bool started() const { return started_; }
  void restart() { restart(platform::tickMs64()); }
  void restart(uint64_t now) {
    started_ = true;
    start_ = now;
  }
  void stop() { started_ = false; }
  uint64_t elapsedMs() const { return elapsedMs(platform::tickMs64()); }
  // With a clock reading taken once for many timers.
  uint64_t elapsedMs(uint64_t now) const { return started_ && now > start_ ? now - start_ : 0; }

 private:
  bool started_ = false;
  uint64_t start_ = 0;
};

}  // namespace live
