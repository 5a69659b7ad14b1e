// The hand-off between the network loop and the delivery loop: five slots,
// each a snapshot of one channel at the moment its frame was complete (or a
// request to delete a removed channel's decoders, which so reaches the delivery
// loop behind the channel's last frames). Two semaphores count the slots, so
// that at most four are filled at a time and the slot being written is never
// the one being read.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/sync/sync.h"
#include "streamcore/protocol/base/live_reader.h"

namespace live {

inline constexpr int kRingSlots = 5;

enum class SlotKind : uint8_t {
  Frame,
  DeleteDecoders,  // the channel (dwChannel) was removed: its decoders go
};

struct ComposeSlot : streamcore::FrameSnapshot {
  SlotKind kind = SlotKind::Frame;
  uint64_t sequence = 0;  // position in the ring's history, for dropping frames of removed channels

  // The frame's data. The buffers are made at the slot's first use and kept.
  uint32_t dwVideoLength = 0;
  std::unique_ptr<uint8_t[]> pVideo;
  uint32_t dwAudioLength = 0;
  std::unique_ptr<uint8_t[]> pAudio;
};

class ComposeRing {
 public:
  ComposeRing() = default;
  ComposeRing(const ComposeRing&) = delete;
  ComposeRing& operator=(const ComposeRing&) = delete;

  // Writer side (one thread). The slot at the write index once it is free: at
  // once or null (tryAcquire), or after a wait that `stop` ends with null.
  ComposeSlot* tryAcquire();
  ComposeSlot* acquire(platform::Event& stop);
  // Hands the acquired slot to the reader; or leaves it free after all.
  void publish();
  void giveBack();
  // Frames of `channel` published so far are not delivered: the channel is gone.
  void dropQueued(uint32_t channel);

  // Reader side (one thread). The next filled slot, or null when `stop` ended
  // the wait; release() frees it once served.
  ComposeSlot* awaitFilled(platform::Event& stop);
  bool dropped(const ComposeSlot& slot) const;
  void release();

  // For tests that watch back-pressure.
  long freeSlots() const { return free_.count(); }
  long filledSlots() const { return filled_.count(); }
  bool writerWaiting() const { return writerWaiting_.load(); }

 private:
  static constexpr uint32_t kChannelNumbers = 257;  // 1-256; 0 unused

  std::array<ComposeSlot, kRingSlots> slots_;
  uint32_t writeIndex_ = 0;  // writer only
  uint64_t published_ = 0;   // writer only: slots published so far
  uint32_t readIndex_ = 0;   // reader only
  platform::Semaphore free_{kRingSlots - 1, kRingSlots - 1};
  platform::Semaphore filled_{0, kRingSlots - 1};
  std::atomic<bool> writerWaiting_{false};
  // Per channel number: slots published before this position are dropped.
  std::array<std::atomic<uint64_t>, kChannelNumbers> dropBefore_{};
};

}  // namespace live
