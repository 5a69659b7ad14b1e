#include "streamcore/live/access_unit.h"

#include "decoders/h264/h264_frame_type.h"

namespace live {

namespace {

constexpr uint8_t kNalSlice = 1, kNalIdrSlice = 5, kNalSequenceSet = 7, kNalPictureSet = 8;

// The NAL unit type and position of the unit after the first start code at or
// after `from`, or -1.
int nextUnit(const uint8_t* frame, uint32_t length, uint32_t from, uint32_t* payload) {
  for (uint32_t i = from; i + 3 < length; ++i) {
    if (frame[i] || frame[i + 1] || frame[i + 2] != 1) continue;
    *payload = i + 4;
    return frame[i + 3] & 0x1F;
  }
  return -1;
}

bool isSlice(int type) {
  return type == kNalSlice || type == kNalIdrSlice;
}

constexpr uint8_t kNalAccessUnitDelimiter = 9;

}  // namespace

bool AccessUnit::startsPicture(const uint8_t* frame, uint32_t length) {
  // Parameter sets may come first in the frame (a key picture's frame holds
  // them); the first slice or delimiter decides.
  uint32_t payload = 0;
  for (int type = nextUnit(frame, length, 0, &payload); type >= 0;
       type = nextUnit(frame, length, payload, &payload)) {
    if (type == kNalAccessUnitDelimiter) return true;
    if (!isSlice(type)) continue;
    h264scan::BitReader reader{frame + payload, length - payload, 0};
    return h264scan::ReadUe(reader) == 0;  // first_mb_in_slice
  }
  return false;
}

bool AccessUnit::append(const uint8_t* frame, uint32_t length, uint32_t limit) {
  if (length > limit || bytes_.size() > limit - length) return false;
  bytes_.insert(bytes_.end(), frame, frame + length);
  uint32_t payload = 0;
  for (int type = nextUnit(frame, length, 0, &payload); type >= 0 && !slice_;
       type = nextUnit(frame, length, payload, &payload))
    slice_ = isSlice(type);
  return true;
}

void AccessUnit::clear() {
  bytes_.clear();
  slice_ = false;
}

const std::vector<uint8_t>& ParameterSets::before(const uint8_t* frame, uint32_t length,
                                                  bool delivered) {
  static const std::vector<uint8_t> kNothing;
  // The frame's units up to its first slice, each from its start code to the
  // next one. A slice's data runs on to the frame's end and is not scanned:
  // this runs for every frame.
  bool holdsSets = false, keyPicture = false;
  uint32_t payload = 0;
  int type = nextUnit(frame, length, 0, &payload);
  while (type >= 0) {
    if (isSlice(type)) {
      h264scan::BitReader reader{frame + payload, length - payload, 0};
      keyPicture = type == kNalIdrSlice && h264scan::ReadUe(reader) == 0;
      break;
    }
    const uint32_t start = payload - 1;  // the unit's header byte
    uint32_t next = 0;
    const int nextType = nextUnit(frame, length, payload, &next);
    if (type == kNalSequenceSet || type == kNalPictureSet) {
      // A four-byte start code of the next unit leaves its leading zero here.
      uint32_t end = nextType >= 0 ? next - 4 : length;
      if (nextType >= 0 && end > start && frame[end - 1] == 0) --end;
      std::vector<uint8_t>& set = type == kNalSequenceSet ? sequence_ : picture_;
      static constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
      set.assign(kStartCode, kStartCode + 4);
      set.insert(set.end(), frame + start, frame + end);
      holdsSets = true;
    }
    type = nextType;
    payload = next;
  }

  // Every key picture that does not carry the sets in its own frame gets them,
  // also right after frames that held the sets alone: a receiver waiting for
  // its first key picture (a recording about to begin) drops those frames, and
  // the key picture would reach it bare. Sets given twice cost a few bytes and
  // no decoder minds them.
  const bool wanted = keyPicture && !holdsSets && !sequence_.empty() && !picture_.empty();
  if (!wanted || !delivered) return kNothing;
  both_ = sequence_;
  both_.insert(both_.end(), picture_.begin(), picture_.end());
  return both_;
}

}  // namespace live
