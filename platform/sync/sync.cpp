#include "platform/sync/sync.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/time/time.h"

namespace platform {
namespace {

// One monitor for every object: a wait on any mix of events, semaphores and locks
// needs to see all of them change, and the objects change rarely (per frame at
// most), so a single condition variable costs little. Both are never destroyed:
// a thread a library left running (or detached) may still wait on them while the
// process exits, and destroying a condition variable under a waiter hangs.
std::mutex& monitor() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::condition_variable& changed() {
  static std::condition_variable* cv = new std::condition_variable;
  return *cv;
}

// Sleepers wait here rather than on the monitor, so they are not woken by every
// event change in the process; only a time-scale change concerns them.
std::mutex& sleepMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}
std::condition_variable& sleepChanged() {
  static std::condition_variable* cv = new std::condition_variable;
  return *cv;
}

// The real time that `platformUs` microseconds of platform time take at the
// current scale, never zero (a zero wait would spin) and at most an hour (a tiny
// scale must not overflow the clock arithmetic; the loop simply waits again).
std::chrono::microseconds realDuration(uint64_t platformUs) {
  constexpr double kMaxSliceUs = 3600e6;
  const double real =
      std::min(kMaxSliceUs, std::ceil(static_cast<double>(platformUs) / timeScale()));
  return std::chrono::microseconds(std::max<int64_t>(1, static_cast<int64_t>(real)));
}

}  // namespace

namespace detail {

// Called by setTimeScale. Timed waits keep their deadline on the platform clock
// and convert only the next slice to real time, so they must look again when the
// scale changes. Taking each mutex before notifying closes the gap between a
// waiter computing its slice and starting to wait.
void wakeTimedWaits() {
  { std::lock_guard lock(monitor()); }
  changed().notify_all();
  { std::lock_guard lock(sleepMutex()); }
  sleepChanged().notify_all();
}

}  // namespace detail

Event::Event(bool manualReset, bool initiallySet)
    : manual_(manualReset), signalled_(initiallySet) {}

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
    pulsePending_ = false;  // a real set stays until consumed or reset
    syncFdLocked();
  }
  changed().notify_all();
}

void Event::reset() {
  std::lock_guard lock(monitor());
  signalled_ = false;
  pulsePending_ = false;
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
      // The first waiter to look consumes it; if every current waiter ends its
      // wait on another object instead, endWaitLocked takes the signal back.
      signalled_ = true;
      pulsePending_ = true;
    }
    syncFdLocked();
  }
  changed().notify_all();
}

bool Event::isSet() const {
  std::lock_guard lock(monitor());
  return signalled_;
}

bool Event::wait(uint32_t timeoutMs) {
  return waitAny({this}, timeoutMs) == 0;
}

uint64_t Event::beginWaitLocked() {
  ++waiters_;
  return pulses_;
}
void Event::endWaitLocked() {
  if (--waiters_ == 0 && pulsePending_) {
    signalled_ = false;
    pulsePending_ = false;
    syncFdLocked();
  }
}
bool Event::readyLocked(uint64_t token) const {
  return signalled_ || pulses_ != token;
}
void Event::consumeLocked() {
  if (!manual_) {
    signalled_ = false;
    pulsePending_ = false;
    syncFdLocked();
  }
}

// A count outside 0..maximum would let acquire succeed more often than release
// allows; keep it in range.
Semaphore::Semaphore(long initial, long maximum)
    : count_(std::clamp(initial, 0L, std::max(maximum, 0L))), max_(std::max(maximum, 0L)) {}

bool Semaphore::acquire(uint32_t timeoutMs) {
  return waitAny({this}, timeoutMs) == 0;
}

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

bool Semaphore::readyLocked(uint64_t) const {
  return count_ > 0;
}
void Semaphore::consumeLocked() {
  --count_;
}

int waitAny(std::span<Waitable* const> objects, uint32_t timeoutMs) {
  constexpr size_t kMaxObjects = 64;
  if (objects.empty() || objects.size() > kMaxObjects) return kWaitTimeout;
  uint64_t tokens[kMaxObjects];
  std::unique_lock lock(monitor());
  for (size_t i = 0; i < objects.size(); ++i) tokens[i] = objects[i]->beginWaitLocked();

  // The deadline is on the platform clock and only the next slice is converted
  // to real time, so a time-scale change during the wait applies at once.
  const bool forever = timeoutMs == kInfinite;
  const uint64_t deadlineUs = forever ? 0 : perfCounter() + uint64_t{timeoutMs} * 1000;
  int result = kWaitTimeout;
  for (;;) {
    // Readiness is looked at before the clock, so a change that races the
    // time-out still counts.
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
      continue;
    }
    const uint64_t now = perfCounter();
    if (now >= deadlineUs) break;
    changed().wait_for(lock, realDuration(deadlineUs - now));
  }
  for (size_t i = 0; i < objects.size(); ++i) objects[i]->endWaitLocked();
  return result;
}

StoppableLock::Result StoppableLock::lock(uint32_t timeoutMs, Event* stop) {
  if (!stop) return waitAny({this}, timeoutMs) == 0 ? Result::Acquired : Result::TimedOut;
  // The stop event comes first: during shutdown a free lock must not let another
  // operation start.
  const int got = waitAny({stop, this}, timeoutMs);
  if (got == 1) return Result::Acquired;
  if (got == 0) {
    // Leave a stop event as it was: whoever set it still wants the others to see it.
    if (!stop->manual_) stop->set();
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
  if (ms == 0) {
    std::this_thread::yield();
    return;
  }
  const bool forever = ms == kInfinite;
  const uint64_t deadlineUs = perfCounter() + uint64_t{ms} * 1000;
  std::unique_lock lock(sleepMutex());
  for (;;) {
    if (forever) {
      sleepChanged().wait(lock);
      continue;
    }
    const uint64_t now = perfCounter();
    if (now >= deadlineUs) return;
    sleepChanged().wait_for(lock, realDuration(deadlineUs - now));
  }
}

}  // namespace platform
