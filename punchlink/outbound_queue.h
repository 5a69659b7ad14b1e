// What the relay holds for one local connection's reader. The recorder's frames
// for all its local connections come in one stream, which the dispatcher must
// keep reading: a reader that takes its data slowly gets the rest later, from
// here, and one that falls too far behind is closed instead of holding up the
// others.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "punchlink/natt.h"

namespace punchlink {

// How far one local connection's reader may fall behind. Live readers take
// pictures in bursts, and the system's largest picture is 3 MiB (common key
// pictures are a few hundred KB): 4 MiB lets a reader fall a whole largest
// picture behind and still catch up, and bounds what a stopped reader costs.
inline constexpr size_t kLocalBacklogLimit = size_t(4) << 20;

class OutboundQueue {
 public:
  enum class Result {
    Done,      // nothing waits
    Waiting,   // the socket is full; the rest waits here
    Overflow,  // the rest would pass kLocalBacklogLimit; nothing of it was kept
    Failed,    // the socket failed (errno kept)
  };
  // Writes `pieces` after what already waits, as far as the socket takes them
  // now, and keeps a copy of the rest.
  Result write(Socket s, iovec* pieces, size_t count);
  // Keeps a copy of `pieces` after what already waits, sending nothing: for the
  // rest of a send that the socket did not take whole.
  Result keep(const iovec* pieces, size_t count);
  // Writes what waits, as far as the socket takes it now.
  Result flush(Socket s);

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  // Platform tick when the socket last took bytes, or when bytes first had to
  // wait: how long the reader has taken nothing.
  uint64_t lastProgressMs() const { return progressMs_; }

 private:
  // Bytes wait in blocks of kBlockBytes, written from where the socket
  // stopped; nothing is moved once kept, so a byte is copied once however long
  // it waits. Blocks that went out are used again while bytes wait, so a
  // reader that stays behind costs no allocation per run.
  static constexpr size_t kBlockBytes = size_t(256) << 10;
  std::deque<std::vector<uint8_t>> blocks_;
  std::vector<std::vector<uint8_t>> spare_;
  size_t frontSent_ = 0;  // bytes of the first block already written
  size_t size_ = 0;       // bytes that wait
  std::vector<iovec> pieces_;
  uint64_t progressMs_ = 0;
};

}  // namespace punchlink
