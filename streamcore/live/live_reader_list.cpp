#include "streamcore/live/live_reader_list.h"

namespace live {

bool LiveReaderList::Add(std::unique_ptr<LiveChannel>& channel) {
  std::lock_guard guard(tableLock_);
  if (!channel || m_dwTotal >= kMaxChannels) return false;
  int number = channel->nListNumber;
  if (number < 0 || number > kMaxChannels) return false;
  if (number > 0 && table_[number]) return false;
  if (number == 0) {
    for (int i = 1; i <= kMaxChannels && number == 0; ++i)
      if (!table_[i]) number = i;
    if (number == 0) return false;
  }
  LiveChannel* c = channel.release();
  c->nListNumber = number;
  if (!head_) {
    c->pPrev = c->pNext = nullptr;
    head_ = c;
  } else {
    c->pPrev = head_;
    c->pNext = head_->pNext;
    if (head_->pNext) head_->pNext->pPrev = c;
    head_->pNext = c;
  }
  table_[number] = c;
  ++m_dwTotal;
  return true;
}

bool LiveReaderList::GetFreeNumber(int* number) const {
  std::lock_guard guard(tableLock_);
  if (!number || *number < 0 || *number > kMaxChannels) return false;
  for (int i = 1; i <= kMaxChannels; ++i) {
    if (!table_[i]) {
      *number = i;
      return true;
    }
  }
  return false;
}

LiveChannel* LiveReaderList::Find(int number) const {
  std::lock_guard guard(tableLock_);
  if (number < 1 || number > kMaxChannels) return nullptr;
  return table_[number];
}

bool LiveReaderList::Remove(LiveChannel* channel) {
  std::lock_guard guard(tableLock_);
  if (!channel) return false;
  const int number = channel->nListNumber;
  if (number < 1 || number > kMaxChannels || table_[number] != channel) return false;
  if (channel->pPrev) channel->pPrev->pNext = channel->pNext;
  if (channel->pNext) channel->pNext->pPrev = channel->pPrev;
  if (head_ == channel) {
    head_ = channel->pNext;
    if (head_) head_->pPrev = nullptr;
  }
  table_[number] = nullptr;
  --m_dwTotal;
  delete channel;
  return true;
}

void LiveReaderList::RemoveAll() {
  std::lock_guard guard(tableLock_);
  for (int i = 1; i <= kMaxChannels; ++i) {
    delete table_[i];
    table_[i] = nullptr;
  }
  head_ = nullptr;
  m_dwTotal = 0;
}

}  // namespace live
