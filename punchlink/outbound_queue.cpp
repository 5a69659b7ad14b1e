#include "punchlink/outbound_queue.h"

#include "platform/time/time.h"

namespace punchlink {

OutboundQueue::Result OutboundQueue::flush(Socket s) {
  if (empty()) return Result::Done;
  iovec piece{bytes_.data() + head_, size()};
  iovec* pieces = &piece;
  size_t count = 1;
  if (!sendGatheredNow(s, pieces, count)) return Result::Failed;
  const size_t left = count == 0 ? 0 : piece.iov_len;
  if (left < size()) progressMs_ = platform::tickMs64();
  if (left == 0) {
    // Done: give the memory back; a reader that stays behind gets it again.
    std::vector<uint8_t>().swap(bytes_);
    head_ = 0;
    return Result::Done;
  }
  head_ = bytes_.size() - left;
  // What was sent leaves once it is most of the buffer, so the copy stays
  // cheaper than the sends that made room for it.
  if (head_ >= bytes_.size() / 2) {
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  return Result::Waiting;
}

OutboundQueue::Result OutboundQueue::write(Socket s, iovec* pieces, size_t count) {
  // Bytes go out in order: new ones only behind all that waits.
  Result r = flush(s);
  if (r == Result::Failed) return r;
  if (r == Result::Done && !sendGatheredNow(s, pieces, count)) return Result::Failed;
  size_t rest = 0;
  for (size_t i = 0; i < count; ++i) rest += pieces[i].iov_len;
  if (rest == 0) return empty() ? Result::Done : Result::Waiting;
  if (size() + rest > kLocalBacklogLimit) return Result::Overflow;
  if (empty()) progressMs_ = platform::tickMs64();
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* p = static_cast<const uint8_t*>(pieces[i].iov_base);
    bytes_.insert(bytes_.end(), p, p + pieces[i].iov_len);
  }
  return Result::Waiting;
}

}  // namespace punchlink
