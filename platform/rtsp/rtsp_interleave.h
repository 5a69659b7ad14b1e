// Follows the framing of an RTSP connection that carries interleaved media
// ("$", channel, 16-bit length, data) between text replies, so that a dialogue
// started in the middle of the stream knows where the next packet begins.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::rtsp {

class InterleaveTracker {
 public:
  // Takes the next bytes of the connection, in order.
  void feed(const uint8_t* data, size_t size);
  void reset() { *this = InterleaveTracker(); }
  // True inside an interleaved packet (its header or its data).
  bool midPacket() const { return headerHave_ > 0 || remaining_ > 0; }
  // Bytes still to come before the packet in hand ends (at least 1 while only part
  // of its header is known, since its length is not known yet).
  size_t bytesToBoundary() const { return headerHave_ > 0 ? 4 - headerHave_ : remaining_; }

 private:
  uint8_t header_[4] = {};
  size_t headerHave_ = 0;
  size_t remaining_ = 0;
};

}  // namespace platform::rtsp
