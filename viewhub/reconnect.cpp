// The reconnect thread: logs lost channels in again without the program's help,
// one attempt a pass, a pass about every second while any channel is lost. A
// device that refuses quickly is asked again after 6 seconds; after three
// counted passes a channel is asked only every 30 seconds, so an unreachable
// camera never keeps the thread (or the network) busy.
#include "common/helpers.h"
#include "viewhub/hub_state.h"

namespace viewhub {
namespace {

constexpr int kShortWaitSeconds = 6;
constexpr int kLongWaitSeconds = 30;
constexpr int kSlowAttemptSeconds = 8;
constexpr uint32_t kRetriesBeforeLongWait = 3;
constexpr uint32_t kPassIntervalMs = 1000;
// LiveDllClose waits this long for the thread (an attempt in progress included).
constexpr uint32_t kStopWaitMs = 10000;

bool due(ChannelSession& s) {
  if (s.bShortWait)
    return common::PerfCounterElapsed(s.qwRetryStamp, 0, common::kElapsedSeconds) >=
           kShortWaitSeconds;
  if (s.bLongWait)
    return common::PerfCounterElapsed(s.qwRetryStamp, 0, common::kElapsedSeconds) >=
           kLongWaitSeconds;
  return true;
}

void restartStamp(ChannelSession& s) {
  common::PerfCounterElapsed(s.qwRetryStamp, 1, common::kElapsedSeconds);
}

// One visit of a lost slot, under its login semaphore. False when the thread
// was asked to stop while an attempt ran: it then touches no shared state.
bool visit(int slot, SessionHolder& holder, platform::Event& stop) {
  ChannelSession& s = holder.session;
  if (!flag(s.bLost) || flag(s.bClosing)) {
    if (flag(s.bClosing)) clearLostFlag(slot);
    return true;
  }
  const bool attempt = due(s);
  if (attempt) {
    restartStamp(s);
    int audioFirst = 0;
    const int result = Login(static_cast<unsigned char>(slot), nullptr, nullptr, audioFirst, 0);
    if (stop.isSet()) return false;
    if (result > 0) {
      clearLostFlag(slot);
      s.bShortWait = 0;
      s.bLongWait = 0;
      s.dwRetryCount = 0;
      return true;
    }
    if (s.bLongWait) {
      restartStamp(s);
    } else if (common::PerfCounterElapsed(s.qwRetryStamp, 0, common::kElapsedSeconds) >=
               kSlowAttemptSeconds) {
      s.bShortWait = 0;  // the attempt itself took long: the next may follow at once
    } else {
      s.bShortWait = 1;
      restartStamp(s);
    }
  }
  if (!s.bLongWait && ++s.dwRetryCount >= kRetriesBeforeLongWait) {
    restartStamp(s);
    s.bLongWait = 1;
    s.bShortWait = 0;
  }
  return true;
}

void reconnectLoop(platform::Event& stop) {
  Hub& h = hub();
  platform::Event& wake = *h.wakeEvent;
  for (;;) {
    platform::waitAny({&stop, &wake}, platform::kInfinite);
    if (stop.isSet() || h.closing) return;

    int slot = 0;
    {
      std::lock_guard lock(h.lostMutex);
      if (h.lostCount <= 0) {
        wake.reset();
        continue;
      }
      for (int n = 0; n < kViewhubSlots; ++n, ++h.rotatingIndex) {
        if (h.rotatingIndex >= kViewhubSlots) h.rotatingIndex = 0;
        if (h.lostFlags[h.rotatingIndex + 1]) {
          slot = h.rotatingIndex + 1;
          break;
        }
      }
      if (slot == 0) {
        wake.reset();
        continue;
      }
    }

    std::shared_ptr<SessionHolder> holder = sessionOf(slot);
    if (holder && holder->loginSemaphore) {
      holder->loginSemaphore->acquire();
      // Logout may have emptied the slot while this thread waited.
      bool keepGoing = true;
      if (sessionOf(slot) == holder) {
        keepGoing = visit(slot, *holder, stop);
        // A Logout that came during the attempt left the slot to this thread.
        if (keepGoing && flag(holder->session.bClosing) && sessionOf(slot) == holder)
          endClosedSlot(slot, holder);
      }
      holder->loginSemaphore->release();
      if (!keepGoing) return;
    }
    ++h.rotatingIndex;  // wrapped by the next search
    if (stop.wait(kPassIntervalMs)) return;
  }
}

}  // namespace

bool startReconnectThread() {
  Hub& h = hub();
  h.rotatingIndex = 0;
  try {
    h.reconnectThread = std::make_unique<platform::Thread>();
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (!h.reconnectThread->start("viewhub-reconnect", reconnectLoop)) {
    h.reconnectThread.reset();
    return false;
  }
  return true;
}

bool stopReconnectThread() {
  Hub& h = hub();
  if (!h.reconnectThread) return true;
  // The thread waits on its stop event beside the wake event.
  // A thread that does not end in time is logged and left to end by itself
  // (platform::Thread); the sessions it may still use are shared.
  const bool stopped = h.reconnectThread->stop(kStopWaitMs);
  h.reconnectThread.reset();
  return stopped;
}

}  // namespace viewhub
