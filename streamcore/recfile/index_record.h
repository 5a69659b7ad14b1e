// The index file (".idx") and the group file (".grp"): 36-byte index records,
// one per frame, and the group file's header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/time/time.h"
#include "streamcore/recfile/byte_order.h"
#include "streamcore/recfile/frame_header.h"

namespace recfile {

// IndexRecord: 36 bytes per frame, in the index file and the group file.

struct IndexRecord {
  uint32_t segment;
  uint32_t sequence;  // within the segment (index file) or the download (group file)
  uint32_t offset;    // of the frame's header in its stream file
  uint32_t typeWord;
  platform::SystemTime deviceTime;
  uint8_t statusMarkB;
  uint8_t statusMarkA;
  uint8_t extra[2];  // zero; the local recorder keeps the frame's channel in extra[0]
};
static_assert(sizeof(IndexRecord) == 36);
static_assert(offsetof(IndexRecord, sequence) == 4);
static_assert(offsetof(IndexRecord, offset) == 8);
static_assert(offsetof(IndexRecord, typeWord) == 12);
static_assert(offsetof(IndexRecord, deviceTime) == 16);
static_assert(offsetof(IndexRecord, statusMarkB) == 32);
static_assert(offsetof(IndexRecord, statusMarkA) == 33);
static_assert(offsetof(IndexRecord, extra) == 34);

inline constexpr size_t kIndexRecordSize = 36;

inline void encodeIndexRecord(const IndexRecord& r, uint8_t* out) {
  common::putLe32(out + 0, r.segment);
  common::putLe32(out + 4, r.sequence);
  common::putLe32(out + 8, r.offset);
  common::putLe32(out + 12, r.typeWord);
  putSystemTime(out + 16, r.deviceTime);
  out[32] = r.statusMarkB;
  out[33] = r.statusMarkA;
  out[34] = r.extra[0];
  out[35] = r.extra[1];
}
inline IndexRecord decodeIndexRecord(const uint8_t* in) {
  IndexRecord r{};
  r.segment = common::getLe32(in + 0);
  r.sequence = common::getLe32(in + 4);
  r.offset = common::getLe32(in + 8);
  r.typeWord = common::getLe32(in + 12);
  r.deviceTime = getSystemTime(in + 16);
  r.statusMarkB = in[32];
  r.statusMarkA = in[33];
  r.extra[0] = in[34];
  r.extra[1] = in[35];
  return r;
}

// Type words.
inline constexpr uint32_t kTypeKeyFrame = 0x1001;  // 4097
inline constexpr uint32_t kTypePFrame = 0x1002;    // 4098
inline constexpr uint32_t kTypeJpeg = 0;
inline constexpr uint32_t kTypeImaAdpcm = 0x8000;
inline constexpr uint32_t kTypeMuLaw = 0x8001;
inline constexpr uint32_t kTypePcm16 = 0x8002;
inline constexpr uint32_t kTypeAudio9 = 0x8004;

// Type word of a frame of the given kind; `probedType` is the probed frame type
// of a video frame (1 intra, 2 predicted, 3 parameter sets).
inline uint32_t typeWordOf(uint8_t frameKind, uint8_t probedType) {
  switch (frameKind) {
    case kFrameKindMpeg4:
    case kFrameKindMpeg4Server:
    case kFrameKindH264:
      if (probedType == 1 || probedType == 3) return kTypeKeyFrame;
      return probedType == 2 ? kTypePFrame : 0;
    case kFrameKindImaAdpcm:
      return kTypeImaAdpcm;
    case kFrameKindMuLaw:
      return kTypeMuLaw;
    case kFrameKindPcm16:
      return kTypePcm16;
    case kFrameKindAudio9:
      return kTypeAudio9;
    default:
      return 0;
  }
}

// ---------------------------------------------------------------------------
// GroupFileHeader: at offset 0 of the group file, then the version text, then
// one IndexRecord per frame of the whole download.

struct GroupFileHeader {
  uint32_t totalFrames;
  uint32_t segmentCount;
  uint32_t textLength;
};
static_assert(sizeof(GroupFileHeader) == 12);
static_assert(offsetof(GroupFileHeader, segmentCount) == 4);
static_assert(offsetof(GroupFileHeader, textLength) == 8);

inline constexpr std::string_view kGroupVersionText = "Version=QMX.0.0.0.2,Verify=0xffffffff";
inline constexpr size_t kGroupHeaderSize = 12;

inline void encodeGroupHeader(const GroupFileHeader& g, uint8_t* out) {
  common::putLe32(out + 0, g.totalFrames);
  common::putLe32(out + 4, g.segmentCount);
  common::putLe32(out + 8, g.textLength);
}

}  // namespace recfile
