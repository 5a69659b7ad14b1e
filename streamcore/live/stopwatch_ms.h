// A restartable millisecond stopwatch on the platform clock (which tests can
// speed up), for the channel timers of the network thread.
#pragma once

#include <cstdint>

#include "platform/time/time.h"

namespace live {

class ChannelTimer {
 public:
  bool started() const { return started_; }
  void restart() {
    started_ = true;
    start_ = platform::tickMs64();
  }
  void stop() { started_ = false; }
  uint64_t elapsedMs() const { return started_ ? platform::tickMs64() - start_ : 0; }

 private:
  bool started_ = false;
  uint64_t start_ = 0;
};

}  // namespace live
