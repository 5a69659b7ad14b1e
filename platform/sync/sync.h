// Events, semaphores, waits on several objects and a lock that a stop event can
// interrupt: the synchronisation the protocol libraries were written against.
// All objects share one process-wide monitor, so a wait may span any mix of them.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <thread>

namespace platform {

inline constexpr uint32_t kInfinite = 0xFFFFFFFFu;
// waitAny() result when nothing was signalled within the time-out.
inline constexpr int kWaitTimeout = -1;

class Waitable {
 public:
  virtual ~Waitable() = default;

 protected:
  friend int waitAny(std::span<Waitable* const>, uint32_t);
  // All are called with the process-wide monitor held. beginWaitLocked returns a
  // token that readyLocked receives (events use it to see pulses that happened
  // while the caller waited).
  virtual uint64_t beginWaitLocked() { return 0; }
  virtual void endWaitLocked() {}
  virtual bool readyLocked(uint64_t token) const = 0;
  virtual void consumeLocked() = 0;
};

// A manual- or auto-reset event.
class Event : public Waitable {
 public:
  explicit Event(bool manualReset, bool initiallySet = false);
  ~Event() override;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  void set();
  void reset();
  // Releases the threads waiting now, then leaves the event reset.
  void pulse();
  bool isSet() const;
  // True when signalled, false on time-out.
  bool wait(uint32_t timeoutMs = kInfinite);
  // A descriptor that polls readable while the event is set, so socket waits can
  // end on a stop event. Created on first use; owned by the event.
  int pollFd();

 protected:
  uint64_t beginWaitLocked() override;
  void endWaitLocked() override;
  bool readyLocked(uint64_t token) const override;
  void consumeLocked() override;

 private:
  const bool manual_;
  bool signalled_;
  uint64_t pulses_ = 0;
  int waiters_ = 0;
  bool pulsePending_ = false;  // auto-reset: set by pulse() for the current waiters only
  int fd_ = -1;
  bool fdReadable_ = false;
  friend class StoppableLock;
  void syncFdLocked();
};

class Semaphore : public Waitable {
 public:
  Semaphore(long initial, long maximum);
  bool acquire(uint32_t timeoutMs = kInfinite);
  bool tryAcquire() { return acquire(0); }
  // Fails, changing nothing, when the count would pass the maximum.
  bool release(long count = 1, long* previous = nullptr);
  long count() const;

 protected:
  bool readyLocked(uint64_t token) const override;
  void consumeLocked() override;

 private:
  long count_;
  const long max_;
};

// Waits until one of the objects is signalled and returns the lowest index among
// those signalled (consuming it: an auto-reset event resets, a semaphore counts
// down), or kWaitTimeout.
int waitAny(std::span<Waitable* const> objects, uint32_t timeoutMs);
inline int waitAny(std::initializer_list<Waitable*> objects, uint32_t timeoutMs) {
  return waitAny(std::span<Waitable* const>(objects.begin(), objects.size()), timeoutMs);
}

// A recursive lock whose timed acquire also ends when a stop event is set. A set
// stop event wins over a free lock.
class StoppableLock : public Waitable {
 public:
  enum class Result { Acquired, TimedOut, Stopped };
  Result lock(uint32_t timeoutMs = kInfinite, Event* stop = nullptr);
  bool tryLock() { return lock(0) == Result::Acquired; }
  // Releases one level; false (and nothing changes) when the caller is not the owner.
  bool unlock();
  bool heldByCurrentThread() const;

 protected:
  bool readyLocked(uint64_t token) const override;
  void consumeLocked() override;

 private:
  std::thread::id owner_{};
  int depth_ = 0;
};

// RAII holder for StoppableLock.
class LockGuard {
 public:
  explicit LockGuard(StoppableLock& lock, uint32_t timeoutMs = kInfinite, Event* stop = nullptr)
      : lock_(lock), result_(lock.lock(timeoutMs, stop)) {}
  ~LockGuard() {
    if (owns()) lock_.unlock();
  }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;
  bool owns() const { return result_ == StoppableLock::Result::Acquired; }
  StoppableLock::Result result() const { return result_; }

 private:
  StoppableLock& lock_;
  StoppableLock::Result result_;
};

// Interlocked counters of the original code map onto std::atomic.
using AtomicLong = std::atomic<long>;

// Sleeps on the platform clock (see time.h), so scaled test clocks shorten it.
void sleepMs(uint32_t ms);

}  // namespace platform
