#include "punchlink/outbound_queue.h"

#include <algorithm>
#include <climits>

#include "platform/time/time.h"

namespace punchlink {

namespace {
// Enough for the blocks that go out between two runs of a reader that keeps up
// with the bytes but not with their bursts.
constexpr size_t kSpareBlocks = 4;
}  // namespace

OutboundQueue::Result OutboundQueue::flush(Socket s) {
  while (!blocks_.empty()) {
    pieces_.clear();
    for (size_t i = 0; i < blocks_.size() && i < IOV_MAX; ++i) {
      const size_t skip = i == 0 ? frontSent_ : 0;
      pieces_.push_back({blocks_[i].data() + skip, blocks_[i].size() - skip});
    }
    size_t sent = 0;
    for (const iovec& p : pieces_) sent += p.iov_len;
    iovec* next = pieces_.data();
    size_t count = pieces_.size();
    // The pieces move past what went out; what is left of them was not sent.
    if (!sendGatheredNow(s, next, count)) return Result::Failed;
    for (size_t i = 0; i < count; ++i) sent -= next[i].iov_len;
    if (sent == 0) return Result::Waiting;
    progressMs_ = platform::tickMs64();
    size_ -= sent;
    // Blocks that went out whole are kept for reuse; the first one left may be
    // begun.
    sent += frontSent_;
    while (!blocks_.empty() && sent >= blocks_.front().size()) {
      sent -= blocks_.front().size();
      if (spare_.size() < kSpareBlocks) {
        spare_.push_back(std::move(blocks_.front()));
        spare_.back().clear();
      }
      blocks_.pop_front();
    }
    frontSent_ = sent;
    if (count > 0) return Result::Waiting;
  }
  // A reader that has caught up keeps no memory.
  spare_.clear();
  frontSent_ = 0;
  return Result::Done;
}

OutboundQueue::Result OutboundQueue::write(Socket s, iovec* pieces, size_t count) {
  // Bytes go out in order: new ones only behind all that waits.
  Result r = flush(s);
  if (r == Result::Failed) return r;
  if (r == Result::Done && !sendGatheredNow(s, pieces, count)) return Result::Failed;
  return keep(pieces, count);
}

OutboundQueue::Result OutboundQueue::keep(const iovec* pieces, size_t count) {
  size_t rest = 0;
  for (size_t i = 0; i < count; ++i) rest += pieces[i].iov_len;
  if (rest == 0) return empty() ? Result::Done : Result::Waiting;
  if (size_ + rest > kLocalBacklogLimit) return Result::Overflow;
  if (empty()) progressMs_ = platform::tickMs64();
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* p = static_cast<const uint8_t*>(pieces[i].iov_base);
    size_t left = pieces[i].iov_len;
    while (left > 0) {
      if (blocks_.empty() || blocks_.back().size() == kBlockBytes) {
        if (spare_.empty()) {
          blocks_.emplace_back().reserve(kBlockBytes);
        } else {
          blocks_.push_back(std::move(spare_.back()));
          spare_.pop_back();
        }
      }
      std::vector<uint8_t>& block = blocks_.back();
      const size_t take = std::min(left, kBlockBytes - block.size());
      block.insert(block.end(), p, p + take);
      p += take;
      left -= take;
    }
  }
  size_ += rest;
  return Result::Waiting;
}

}  // namespace punchlink
