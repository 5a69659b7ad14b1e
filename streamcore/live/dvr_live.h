// The live session manager: one object per process. It owns the channel list
// with its lock, the compose ring, the network loop that fills the ring and the
// delivery loop that empties it, and starts and stops the two threads.
//
// How a channel takes part: a protocol reader (a LiveReader of its family)
// wrapped in a ReaderChannel sits in the list. Each network pass the channel adds
// its sockets, receives into its MediaDataRec (ready flags, frame pointer and
// length), and the network loop copies a ready frame into a ring slot: the
// record's FrameSnapshot groups in one assignment, and the frame bytes. The
// delivery loop builds the callers' records from the slot by family, stream
// format and media (delivery_records.cpp, picture_delivery.cpp).
#pragma once

#include <cstdint>
#include <memory>

#include "platform/sync/sync.h"
#include "streamcore/live/compose_ring.h"
#include "streamcore/live/delivery_loop.h"
#include "streamcore/live/network_loop.h"
#include "streamcore/live/session_list.h"
#include "streamcore/live/talkback_recorder.h"
#include "streamcore/streamcore.h"

class CDVRLive {
 public:
  using LockResult = live::SessionList::LockResult;

  explicit CDVRLive(LiveContext* context);
  virtual ~CDVRLive();
  CDVRLive(const CDVRLive&) = delete;
  CDVRLive& operator=(const CDVRLive&) = delete;

  // Puts a channel built by AddChannel into the list under `number` (0 = the
  // first free one; the number is written back) and starts the threads.
  // 1, or 0 when the lock is not obtained, the number is taken or the list is
  // full; the channel is then deleted.
  int Run(int* number, std::unique_ptr<live::LiveChannel> channel);

  bool StartThreads();
  // True when both threads ended in time. A thread that did not is left running
  // on its own; the object must then outlive it (see QMX_Exit).
  bool StopThreads();

  // The session list lock: waits also end on the stop event.
  LockResult LockList(uint32_t timeoutMs = live::kListLockWaitMs) {
    return m_SessionList.Lock(timeoutMs);
  }
  void UnlockList() { m_SessionList.Unlock(); }
  // The channels; walk or change them only with the list lock held.
  live::LiveReaderList& channels() { return m_SessionList.channels(); }

  platform::Event& stopEvent() { return m_hStopEvent; }
  LiveContext* context() const { return m_pLiveContext; }
  void setContext(LiveContext* context) { m_pLiveContext = context; }
  // The callbacks a login gives its channel (QMX_Initial, QMX_Login); the login
  // lock guards them.
  const QMX_CALLBACKS& callbacks() const { return m_Callbacks; }
  void setCallbacks(const QMX_CALLBACKS& callbacks) { m_Callbacks = callbacks; }

  // Talk-back capture; call with the list lock held. StartTalkback makes the
  // one recorder on first use and opens the microphone when it is not
  // recording: 1, or 0 when the recorder cannot be made (a microphone that does
  // not open leaves talk-back silent, not failed). StopTalkbackIfUnused closes
  // the microphone at once when no channel has talk-back on any more.
  int StartTalkback();
  void StopTalkbackIfUnused();
  live::TalkbackRecorder* talkbackRecorder() { return m_pTalkbackRecorder.get(); }

  // The parts, for tests that drive one of them alone.
  live::ComposeRing& ring() { return m_Ring; }
  live::NetworkLoop& network() { return m_Network; }
  live::DeliveryLoop& delivery() { return m_Delivery; }

 private:
  LiveContext* m_pLiveContext;
  QMX_CALLBACKS m_Callbacks{};
  platform::Event m_hStopEvent{true, false};
  live::SessionList m_SessionList{m_hStopEvent};
  live::ComposeRing m_Ring;
  // The microphone's blocks for every channel with talk-back on. Guarded by the
  // session list lock; the network thread takes its blocks.
  std::unique_ptr<live::TalkbackRecorder> m_pTalkbackRecorder;
  live::DeliveryLoop m_Delivery{m_Ring, m_hStopEvent};
  live::NetworkLoop m_Network{m_SessionList, m_Ring, m_hStopEvent, m_pTalkbackRecorder};
};

namespace live {
using ::CDVRLive;
}  // namespace live
