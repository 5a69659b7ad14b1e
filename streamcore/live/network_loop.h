// The network loop: one thread that, pass by pass, watches every channel's
// sockets, lets each channel's reader receive, runs the silence, removal and
// lifetime timers, hands complete frames to the compose ring and removes the
// channels that are to go, reporting why through GetCallError.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/sync/sync.h"
#include "platform/thread/thread.h"
#include "streamcore/live/compose_ring.h"
#include "streamcore/live/session_list.h"
#include "streamcore/live/talkback_recorder.h"

namespace live {

class NetworkLoop {
 public:
  // `talkback`: the engine's talk-back recorder (none until talk-back is first
  // switched on), read under the list lock.
  NetworkLoop(SessionList& list, ComposeRing& ring, platform::Event& stop,
              std::unique_ptr<TalkbackRecorder>& talkback)
      : list_(list), ring_(ring), stop_(stop), talkback_(talkback) {}
  NetworkLoop(const NetworkLoop&) = delete;
  NetworkLoop& operator=(const NetworkLoop&) = delete;

  bool start();
  // True when the thread ended within timeoutMs (or never ran). The caller sets
  // the stop event first.
  bool stop(uint32_t timeoutMs);

  // One pass: false when the loop should end.
  bool Pass();
  // Hands the channel's ready frame to the ring: 1 handed over or nothing to do,
  // -1 the stop event ended the wait for a free slot. A wait for a slot does not
  // keep the session list lock: it is released meanwhile and taken again (when
  // that fails the result is -1 too, with the lock not held).
  int Render(LiveChannel& channel);

  // Passes that waited for the sockets so far, for tests that look for a busy loop.
  uint64_t passes() const { return passes_.load(std::memory_order_relaxed); }

 private:
  void collect(SocketSet& read, SocketSet& write);
  // Receive and timers of one channel in the serve step.
  void serve(LiveChannel& channel, const SocketSet& read, const SocketSet& write);
  // False when the loop should end.
  bool removeMarked();
  // One ready frame of the channel (video or audio) into a ring slot: 1, or -1
  // as Render.
  int handOver(streamcore::MediaDataRec& record, bool video);
  // A free ring slot; see Render. Null with the lock no longer held.
  ComposeSlot* freeSlot();
  // The removed channel's decoders are deleted by the delivery loop behind the
  // channel's last frames, which it no longer delivers. False as freeSlot.
  bool handOffDecoderDeletion(uint32_t channel);

  SessionList& list_;
  ComposeRing& ring_;
  platform::Event& stop_;
  std::unique_ptr<TalkbackRecorder>& talkback_;
  // The talk-back block of this pass, taken in the collect step (null: none).
  const AudioOutDataRec* talkBlock_ = nullptr;
  platform::Thread thread_;
  std::atomic<uint64_t> passes_{0};
};

}  // namespace live
