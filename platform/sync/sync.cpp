#include "platform/sync/sync.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/time/time.h"

namespace platform {
namespace {

// One monitor for every object: a wait on any mix of events, semaphores and locks
// needs to see all of them change, and the objects change rarely (per frame at
// most), so a single condition variable costs little.
std::mutex& monitor() {
  static std::mutex m;
  return m;
}
std::condition_variable& changed() {
  static std::condition_variable cv;
  return cv;
}

}  // namespace

Event::Event(bool manualReset, bool initiallySet) : manual_(manualReset), signalled_(initiallySet) {}

Event::~Event() {
  if (fd_ >= 0) ::close(fd_);
}

void Event::syncFdLocked() {
  if (fd_ < 0) return;
  if (signalled_ && !fdReadable_) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd_, &one, sizeof one);
    fdReadable_ = true;
  } else if (!signalled_ && fdReadable_) {
    uint64_t value;
    [[maybe_unused]] ssize_t n = ::read(fd_, &value, sizeof value);
    fdReadable_ = false;
  }
}

int Event::pollFd() {
  std::lock_guard lock(monitor());
  if (fd_ < 0) {
    fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    fdReadable_ = false;
    syncFdLocked();
  }
  return fd_;
}

void Event::set() {
  {
    std::lock_guard lock(monitor());
    signalled_ = true;
    syncFdLocked();
  }
  changed().notify_all();
}

void Event::reset() {
  std::lock_guard lock(monitor());
  signalled_ = false;
  syncFdLocked();
}

void Event::pulse() {
  {
    std::lock_guard lock(monitor());
    if (waiters_ == 0) {
      signalled_ = false;
      syncFdLocked();
      return;
    }
    if (manual_) {
      ++pulses_;  // every current waiter sees the change of generation
      signalled_ = false;
    } else {
      signalled_ = true;  // the first waiter to look consumes it
    }
    syncFdLocked();
  }
  changed().notify_all();
}

bool Event::isSet() const {
  std::lock_guard lock(monitor());
  return signalled_;
}

bool Event::wait(uint32_t timeoutMs) { return waitAny({this}, timeoutMs) == 0; }

uint64_t Event::beginWaitLocked() {
  ++waiters_;
  return pulses_;
}
void Event::endWaitLocked() { --waiters_; }
bool Event::readyLocked(uint64_t token) const { return signalled_ || pulses_ != token; }
void Event::consumeLocked() {
  if (!manual_) {
    signalled_ = false;
    syncFdLocked();
  }
}

Semaphore::Semaphore(long initial, long maximum) : count_(initial), max_(maximum) {}

bool Semaphore::acquire(uint32_t timeoutMs) { return waitAny({this}, timeoutMs) == 0; }

bool Semaphore::release(long count, long* previous) {
  {
    std::lock_guard lock(monitor());
    if (count <= 0 || count_ + count > max_) return false;
    if (previous) *previous = count_;
    count_ += count;
  }
  changed().notify_all();
  return true;
}

long Semaphore::count() const {
  std::lock_guard lock(monitor());
  return count_;
}

bool Semaphore::readyLocked(uint64_t) const { return count_ > 0; }
void Semaphore::consumeLocked() { --count_; }

int waitAny(std::span<Waitable* const> objects, uint32_t timeoutMs) {
  constexpr size_t kMaxObjects = 64;
  if (objects.empty() || objects.size() > kMaxObjects) return kWaitTimeout;
  uint64_t tokens[kMaxObjects];
  std::unique_lock lock(monitor());
  for (size_t i = 0; i < objects.size(); ++i) tokens[i] = objects[i]->beginWaitLocked();

  const bool forever = timeoutMs == kInfinite;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(forever ? 0 : realWaitMs(timeoutMs));
  int result = kWaitTimeout;
  for (;;) {
    for (size_t i = 0; i < objects.size(); ++i) {
      if (objects[i]->readyLocked(tokens[i])) {
        objects[i]->consumeLocked();
        result = static_cast<int>(i);
        break;
      }
    }
    if (result != kWaitTimeout) break;
    if (forever) {
      changed().wait(lock);
    } else if (changed().wait_until(lock, deadline) == std::cv_status::timeout) {
      // One last look: a change may have raced the time-out.
      for (size_t i = 0; i < objects.size() && result == kWaitTimeout; ++i) {
        if (objects[i]->readyLocked(tokens[i])) {
          objects[i]->consumeLocked();
          result = static_cast<int>(i);
        }
      }
      break;
    }
  }
  for (size_t i = 0; i < objects.size(); ++i) objects[i]->endWaitLocked();
  return result;
}

StoppableLock::Result StoppableLock::lock(uint32_t timeoutMs, Event* stop) {
  int got = stop ? waitAny({this, stop}, timeoutMs) : waitAny({this}, timeoutMs);
  if (got == 0) return Result::Acquired;
  if (got == 1) {
    // Leave a stop event as it was: whoever set it still wants the others to see it.
    if (stop->manual_ == false) stop->set();
    return Result::Stopped;
  }
  return Result::TimedOut;
}

bool StoppableLock::unlock() {
  {
    std::lock_guard lock(monitor());
    if (depth_ == 0 || owner_ != std::this_thread::get_id()) return false;
    if (--depth_ == 0) owner_ = std::thread::id{};
  }
  changed().notify_all();
  return true;
}

bool StoppableLock::heldByCurrentThread() const {
  std::lock_guard lock(monitor());
  return depth_ > 0 && owner_ == std::this_thread::get_id();
}

bool StoppableLock::readyLocked(uint64_t) const {
  return depth_ == 0 || owner_ == std::this_thread::get_id();
}

void StoppableLock::consumeLocked() {
  owner_ = std::this_thread::get_id();
  ++depth_;
}

void sleepMs(uint32_t ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(realWaitMs(ms)));
}

}  // namespace platform
