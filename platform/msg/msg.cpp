#include "platform/msg/msg.h"

#include <chrono>

namespace platform {

bool postMessage(MsgTarget target, uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  if (!target) return false;
  target->post(Message{msg, wParam, lParam});
  return true;
}

void MessageQueue::post(const Message& m) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(m);
  }
  ready_.notify_all();
}

bool MessageQueue::take(Message& out, uint32_t timeoutMs) {
  std::unique_lock lock(mutex_);
  if (!ready_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                       [this] { return !queue_.empty(); }))
    return false;
  out = queue_.front();
  queue_.pop_front();
  return true;
}

size_t MessageQueue::size() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void MessageQueue::clear() {
  std::lock_guard lock(mutex_);
  queue_.clear();
}

}  // namespace platform
