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

}  // namespace live
