// Viewhub's process-wide state, shared by the login exports and the callbacks
// that Streamcore's threads call.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/msg/msg.h"
#include "platform/sync/sync.h"
#include "platform/thread/thread.h"
#include "streamcore/streamcore.h"
#include "viewhub/channel_session.h"
#include "viewhub/live_audio_player.h"
#include "viewhub/viewhub.h"

namespace viewhub {

// Streamcore decodes and Capturehub records channels 1-4 only; slots above that
// serve monitoring logins, which carry events and no pictures.
inline constexpr int kMaxDecodedSlot = 4;

struct Hub {
  std::mutex slotsMutex;
  std::shared_ptr<SessionHolder> slots[kViewhubSlots + 1];  // index 0 unused

  std::atomic<CQMX_LIVE*> live{nullptr};
  QMX_CALLBACKS callbacks{};
  std::atomic<bool> initialised{false};

  // Guards the two pairs and the two lent buffers. Recursive: a list callback,
  // which runs under it, may register again.
  std::recursive_mutex callbackMutex;
  CallbackPair eventCallback{};
  CallbackPair listCallback{};
  NetworkBkList* searchList = nullptr;
  LogList* logList = nullptr;
  // The search-list query that waits for a recorder's pages (see
  // PendingSearchList); null when none waits.
  struct PendingSearchList* pendingSearch = nullptr;

  std::atomic<platform::MsgTarget> msgTarget{nullptr};
  std::atomic<int> audioChannel{0};
  std::atomic<int> dropPictures{0};
  std::atomic<int> noRecorderFeed{0};
  std::atomic<int> msgChannel{0};
  std::atomic<bool> closing{false};

  // Channels waiting for the reconnect thread. The event is made by the first
  // LiveDllInitial and kept.
  std::unique_ptr<platform::Event> wakeEvent;
  std::mutex lostMutex;
  uint8_t lostFlags[kViewhubSlots + 1] = {};
  std::atomic<long> lostCount{0};
  int rotatingIndex = 0;  // 0-15; the reconnect thread's alone
  std::unique_ptr<platform::Thread> reconnectThread;

  // The player lives from LiveDllInitial to LiveDllClose; the audio callback
  // reads it under audioMutex, so a close never frees it under a packet.
  std::mutex audioMutex;
  std::unique_ptr<LiveAudioPlayer> audioPlayer;
  std::atomic<int> audioWanted{1};
};

// A family-2 recorder answers a search-list query at once with "0\nOK\n" and
// sends its list afterwards, page by page, through the call-error callback
// (the engine's query worker). GetDeviceConfig waits for those pages here, so
// its caller gets the list as from any other recorder. Guarded by the hub's
// callbackMutex; `changed` is waited on with it.
struct PendingSearchList {
  NetworkBkList* list = nullptr;
  bool pageSeen = false;
  bool ended = false;
  std::condition_variable_any changed;
};

Hub& hub();
// The slot's session, kept alive for the caller; null for an empty slot and
// for one whose first login has not finished (see SessionHolder::ready).
std::shared_ptr<SessionHolder> sessionOf(long slot);
// Marks a channel lost and wakes the reconnect thread.
void markLost(SessionHolder& holder, int slot);
// Clears a slot's lost mark; the reconnect thread's wake event with the last.
void clearLostFlag(int slot);
// The slot's session while it is logged in and not closing; else null.
std::shared_ptr<SessionHolder> loggedInSession(long slot);

// The reconnect thread (reconnect.cpp). start: false when it cannot run. stop:
// true when it ended within its bound, false when it was left to end by itself.
bool startReconnectThread();
bool stopReconnectThread();

// StartRun's steps after the callback: the AV mode and image flip to the
// engine, the recorder feed waits for a key frame, the channel is started.
void startChannel(SessionHolder& holder, int ch);

// Logout with a bound on the wait for a re-login in progress. When the bound
// passes while the library stays open, the slot is left to the reconnect
// thread, which ends it after its attempt (endClosedSlot).
int logoutSlot(int ch, uint32_t loginWaitMs);
// The reconnect thread's end of a slot whose Logout did not wait for its
// attempt: the channel stops and the slot becomes free. Called with the slot's
// login semaphore held.
void endClosedSlot(int slot, const std::shared_ptr<SessionHolder>& holder);
// The player's volume from the program's volume word (Login and SetAudioVolume).
// Called inside the library in place of the export, which Replayhub exports
// as well under the same name.
void setPlayerVolume(int volume);

}  // namespace viewhub
