// The NAL-unit frames of one H.264 access unit, gathered for the decoder. The
// live frames are single NAL units (that is what the devices deliver and record
// as frames); a picture of several slices decodes cleanly and cheaply only as a
// whole, so the decoder is given whole access units.
#pragma once

#include <cstdint>
#include <vector>

namespace live {

class AccessUnit {
 public:
  // True when the frame (Annex B, from its first start code) begins a picture
  // other than one already gathered: an access unit delimiter or a picture's
  // first slice. The RTP marker is what ends a picture; this rule only serves
  // devices that do not mark their pictures' ends, which are then decoded a
  // picture later. Parameter sets and SEI do not count: some RTSP servers repeat
  // the parameter sets in front of every slice of a key picture.
  static bool startsPicture(const uint8_t* frame, uint32_t length);

  // False, leaving the unit as it was, when the frame would take it past
  // `limit` bytes.
  bool append(const uint8_t* frame, uint32_t length, uint32_t limit);
  void clear();
  bool empty() const { return bytes_.empty(); }
  bool holdsSlice() const { return slice_; }
  const uint8_t* data() const { return bytes_.data(); }
  uint32_t size() const { return static_cast<uint32_t>(bytes_.size()); }

 private:
  std::vector<uint8_t> bytes_;  // its capacity stays: a steady stream allocates nothing
  bool slice_ = false;
};

// The H.264 parameter sets a stream last sent, so that encoded frames can be
// handed over from any key picture on. Many devices send their sequence and
// picture parameter sets once, at the start of the stream: a recording begun
// at a later key picture (or whose receiver came after the stream started)
// would hold pictures no decoder can read. Each frame is looked at in stream
// order; a key picture whose frame does not carry the parameter sets gets the
// last ones in front of it.
class ParameterSets {
 public:
  // The bytes (Annex B) that must go in front of this frame: empty when none.
  // `delivered` says whether the frame reaches the receiver at all; a frame
  // that is only looked at gets nothing.
  const std::vector<uint8_t>& before(const uint8_t* frame, uint32_t length, bool delivered);

 private:
  std::vector<uint8_t> sequence_;  // the last sequence parameter set, with its start code
  std::vector<uint8_t> picture_;   // the last picture parameter set, with its start code
  std::vector<uint8_t> both_;      // what goes in front of a key picture
};

}  // namespace live
