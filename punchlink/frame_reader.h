// Buffered reader of relay frames for the dispatcher: one receive brings in many
// frames, and their payloads are handed out in place. DoRecvBridgedData is the
// plain reader that this one must agree with frame for frame.
#pragma once

#include <cstdint>
#include <vector>

#include "punchlink/natt.h"

namespace punchlink {

class FrameReader {
 public:
  explicit FrameReader(Socket s);

  struct Frame {
    long result;  // as DoRecvBridgedData: payload length, a tag, or <= 0 to end
    uint32_t serial;
    FrameKind kind;
    const uint8_t* payload;  // valid until the next fill()
  };
  // The next frame only when it is already complete in the buffer.
  bool nextBuffered(Frame& frame);
  // One receive without waiting, after the frames in the buffer have been
  // taken (it moves a partial frame, so earlier payloads go stale).
  enum class Fill { Got, Empty, Closed, Failed };
  Fill fill();

 private:
  bool haveWhole(size_t& total) const;
  Frame take(size_t total);

  Socket s_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0, end_ = 0;
};

}  // namespace punchlink
