// Window messages: an opaque target handle and a poster that never blocks. The
// program provides a target backed by its UI; tests use MessageQueue.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

namespace platform {

struct Message {
  uint32_t msg;
  uintptr_t wParam;
  intptr_t lParam;
};

class MessageTarget {
 public:
  virtual ~MessageTarget() = default;
  // Must not block.
  virtual void post(const Message& m) = 0;
};

using MsgTarget = MessageTarget*;

// Posts to a target; false when the target is null.
bool postMessage(MsgTarget target, uint32_t msg, uintptr_t wParam, intptr_t lParam);

// A queue of posted messages that tests (or a UI loop) read.
class MessageQueue : public MessageTarget {
 public:
  void post(const Message& m) override;
  // Waits up to timeoutMs (real time) for the next message.
  bool take(Message& out, uint32_t timeoutMs);
  size_t size() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Message> queue_;
};

}  // namespace platform
