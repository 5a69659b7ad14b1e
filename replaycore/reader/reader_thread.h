// The reader thread: one for every playing recording of the library. In
// passes over the reader list it carries out the resets and seeks the
// controls asked for, reads each recording's next frame and pushes it into
// the ring of the channel's video pin, removes recordings that were stopped,
// and reports the end of the readable data.
#pragma once

#include <memory>

#include "platform/sync/sync.h"

namespace replaycore {

class PlaybackCore;

class CReaderThread {
 public:
  static constexpr uint32_t kListLockWaitMs = 15000;
  static constexpr uint32_t kStopWaitMs = 10000;

  // Starts the thread when it does not run yet. False when it cannot start.
  static bool Create(const std::shared_ptr<PlaybackCore>& core);
  // Sets the thread's close event and waits up to 10 s for it to end.
  static bool Stop(PlaybackCore& core);
  // The thread routine: 1 when it ended on its close event, 0 when the list
  // lock could not be had.
  static int Run(PlaybackCore& core, platform::Event& close);
};

}  // namespace replaycore
