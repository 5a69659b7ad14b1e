#include "streamcore/live/compose_ring.h"

namespace live {

ComposeSlot* ComposeRing::tryAcquire() {
  return free_.tryAcquire() ? &slots_[writeIndex_] : nullptr;
}

ComposeSlot* ComposeRing::acquire(platform::Event& stop) {
  writerWaiting_.store(true);
  const int which = platform::waitAny({&stop, &free_}, platform::kInfinite);
  writerWaiting_.store(false);
  return which == 1 ? &slots_[writeIndex_] : nullptr;
}

void ComposeRing::publish() {
  slots_[writeIndex_].sequence = published_++;
  writeIndex_ = (writeIndex_ + 1) % kRingSlots;
  filled_.release();
}

void ComposeRing::giveBack() {
  free_.release();
}

void ComposeRing::dropQueued(uint32_t channel) {
  if (channel < kChannelNumbers) dropBefore_[channel].store(published_, std::memory_order_release);
}

ComposeSlot* ComposeRing::awaitFilled(platform::Event& stop) {
  if (platform::waitAny({&stop, &filled_}, platform::kInfinite) != 1) return nullptr;
  return &slots_[readIndex_];
}

bool ComposeRing::dropped(const ComposeSlot& slot) const {
  return slot.kind == SlotKind::Frame && slot.dwChannel < kChannelNumbers &&
         slot.sequence < dropBefore_[slot.dwChannel].load(std::memory_order_acquire);
}

void ComposeRing::release() {
  readIndex_ = (readIndex_ + 1) % kRingSlots;
  free_.release();
}

}  // namespace live
