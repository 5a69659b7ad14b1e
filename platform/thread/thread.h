// A worker thread with its own stop event. stop() sets the event, waits a bounded
// time and joins. A thread that does not end in time cannot be killed safely on
// Linux: it is logged and detached, and its state stays alive through shared
// ownership until it returns by itself.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/sync/sync.h"

namespace platform {

class Thread {
 public:
  // The body receives the stop event and should return soon after it is set.
  using Body = std::function<void(Event& stop)>;

  Thread() = default;
  ~Thread();  // stop(kDefaultStopMs) when still running
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  static constexpr uint32_t kDefaultStopMs = 15000;

  bool start(std::string name, Body body);
  // Signals the stop event (without waiting).
  void requestStop();
  // Signals, waits up to timeoutMs and joins. Returns true when the thread ended in
  // time; false when it had to be detached.
  bool stop(uint32_t timeoutMs = kDefaultStopMs);
  bool running() const;
  // Waits for the thread to end by itself (it is not asked to stop).
  bool waitFinished(uint32_t timeoutMs);
  Event* stopEvent();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace platform
