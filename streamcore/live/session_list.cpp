#include "streamcore/live/session_list.h"

#include <chrono>

#include "platform/time/time.h"

namespace live {

namespace {
// How often a wait for the lock looks at the stop event.
constexpr uint32_t kLockSliceMs = 20;
}  // namespace

SessionList::LockResult SessionList::Lock(uint32_t timeoutMs) {
  if (heldHere()) return LockResult::TimedOut;
  const uint64_t start = platform::tickMs64();
  for (;;) {
    if (stop_.isSet()) return LockResult::Stopped;
    if (lock_.try_lock_for(std::chrono::milliseconds(platform::realWaitMs(kLockSliceMs)))) {
      // The stop event wins over the lock, as in a wait on both.
      if (!stop_.isSet()) {
        owner_.store(std::this_thread::get_id());
        return LockResult::Taken;
      }
      lock_.unlock();
      return LockResult::Stopped;
    }
    if (timeoutMs != platform::kInfinite && platform::tickMs64() - start >= timeoutMs)
      return LockResult::TimedOut;
  }
}

void SessionList::Unlock() {
  owner_.store(std::thread::id{});
  lock_.unlock();
}

bool SessionList::Add(int* number, std::unique_ptr<LiveChannel> channel) {
  if (!channel) return false;
  if (Lock() != LockResult::Taken) return false;
  channel->nListNumber = number ? *number : 0;
  LiveChannel* added = channel.get();
  if (!list_.Add(channel)) {
    Unlock();
    return false;  // the refused channel is deleted as `channel` goes
  }
  added->rec().dwChannel = static_cast<uint32_t>(added->nListNumber);
  if (number) *number = added->nListNumber;
  Unlock();
  if (list_.total() >= 1) notEmpty_.set();
  return true;
}

bool SessionList::waitNotEmpty() {
  if (list_.total() != 0) return !stop_.isSet();
  if (platform::waitAny({&stop_, &notEmpty_}, platform::kInfinite) != 1) return false;
  notEmpty_.reset();
  return true;
}

}  // namespace live
