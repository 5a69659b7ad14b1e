/*
 * Keeps playback readers in numbered slots from 1 to kSlots, where 0 stands for no slot. The slots
 * share ownership of the readers while chain_ holds raw pointers to the same objects, so slots_,
 * chain_ and count_ change together under one mutex.
 */
#include <algorithm>

#include "replaycore/session/playback_reader.h"

namespace replaycore {

int ReaderList::findFree(int limit) const {
  std::lock_guard hold(mutex_);
  if (limit > kSlots) limit = kSlots;
  for (int n = 1; n <= limit; ++n)
    if (!slots_[n]) return n;
  return 0;
}

std::shared_ptr<PlaybackReader> ReaderList::get(int slot) const {
  std::lock_guard hold(mutex_);
  if (slot < 1 || slot > kSlots) return nullptr;
  return slots_[slot];
}

bool ReaderList::add(std::shared_ptr<PlaybackReader> reader) {
  if (!reader) return false;
  std::lock_guard hold(mutex_);
  if (count_ >= kSlots) return false;
  int slot = reader->slot;
  // Slot 0 asks for the lowest free number: with 1 and 2 taken, the loop ends at 3. A nonzero slot
  // is refused when taken.
  if (slot == 0) {
    for (int n = 1; n <= kSlots && slot == 0; ++n)
      if (!slots_[n]) slot = n;
  }
  if (slot < 1 || slot > kSlots || slots_[slot]) return false;
  reader->slot = slot;
  // Right after the head; the first reader becomes the head.
  chain_.insert(chain_.empty() ? chain_.begin() : chain_.begin() + 1, reader.get());
  // Comes last because the move leaves reader null.
  slots_[slot] = std::move(reader);
  ++count_;
  return true;
}

std::shared_ptr<PlaybackReader> ReaderList::remove(int slot) {
  std::lock_guard hold(mutex_);
  if (slot < 1 || slot > kSlots || !slots_[slot]) return nullptr;
  std::shared_ptr<PlaybackReader> reader = std::move(slots_[slot]);
  chain_.erase(std::find(chain_.begin(), chain_.end(), reader.get()));
  --count_;
  return reader;
}

void ReaderList::clear() {
  std::lock_guard hold(mutex_);
  for (auto& r : slots_) r.reset();
  chain_.clear();
  count_ = 0;
}

int ReaderList::count() const {
  std::lock_guard hold(mutex_);
  return count_;
}

}  // namespace replaycore
