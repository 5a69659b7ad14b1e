// The channel list of the session manager and the session list lock that
// serialises the exports' channel calls against the network loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/sync/sync.h"
#include "streamcore/live/live_reader_list.h"

namespace live {

inline constexpr uint32_t kListLockWaitMs = 50000;

class SessionList {
 public:
  // Every wait for the lock also ends on `stop`.
  explicit SessionList(platform::Event& stop) : stop_(stop) {}
  SessionList(const SessionList&) = delete;
  SessionList& operator=(const SessionList&) = delete;

  enum class LockResult { Taken, Stopped, TimedOut };
  LockResult Lock(uint32_t timeoutMs = kListLockWaitMs);
  void Unlock();
  // True on the thread that holds the lock.
  bool heldHere() const { return owner_.load() == std::this_thread::get_id(); }

  // The list itself; walk and change it only with the lock held.
  LiveReaderList& channels() { return list_; }
  // Puts a channel into the list (the lock is taken here) and wakes an idle
  // network loop. false when the lock is not obtained or the list refuses the
  // number; the channel is then deleted.
  bool Add(int* number, std::unique_ptr<LiveChannel> channel);
  // The network loop's wait while the list is empty: true once a channel is
  // there, false at the stop event.
  bool waitNotEmpty();

 private:
  platform::Event& stop_;
  // Taken and released several times per network pass: a plain mutex, so that a
  // release wakes nobody who does not wait for it. Waits poll the stop event.
  std::timed_mutex lock_;
  // The holder of the lock: a caller's GetCallError callback runs on the network
  // thread with the lock held, and an export it calls must fail (as a wait that
  // can never succeed) instead of locking the mutex a second time.
  std::atomic<std::thread::id> owner_{};
  LiveReaderList list_;  // guarded by lock_ (its own table lock guards its table)
  platform::Event notEmpty_{true, false};
};

}  // namespace live
