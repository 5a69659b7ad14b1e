// Probes on the raw bytes of coded frames as recorders send them: picture
// size, frame type, and the device time the recorder stamped into the stream
// (MPEG-4 user data, H.264 NAL units of types 30 and 31). The download
// readers use them before they write a frame.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/time/time.h"

class CH264Ipp5Dec;

namespace replaycore {

// Owns an H.264 decoder used for size probes.
class H264DecoderHolder {
 public:
  H264DecoderHolder() = default;
  virtual ~H264DecoderHolder();
  H264DecoderHolder(const H264DecoderHolder&) = delete;
  H264DecoderHolder& operator=(const H264DecoderHolder&) = delete;
  CH264Ipp5Dec* decoder = nullptr;
};

// Frame types of the probes.
inline constexpr uint8_t kProbeIntra = 1;
inline constexpr uint8_t kProbePredicted = 2;
inline constexpr uint8_t kProbeBidirectional = 3;
inline constexpr uint8_t kProbeSprite = 4;

// Stream times count seconds since 1970 and microseconds; the millisecond
// count runs from this moment (2007-12-23 00:00:00).
inline constexpr uint32_t kStreamTimeEpoch = 1198368000;
uint32_t streamTimeMilliseconds(uint32_t seconds, uint32_t microseconds);

// MPEG-4: the data must begin with a video-object or visual-object-sequence
// start code. 1 when a VOP start code was found (*type: 1 I, 2 P, 3 B, 4 S),
// or when only the size was wanted (type null) and found; 0 otherwise. Any
// output may be null.
int ProbeMpeg4Frame(const uint8_t* data, size_t length, uint16_t* width, uint16_t* height,
                    uint8_t* type, uint8_t* found);

// The MPEG-4 recorders' stream with user-data time marks (at least 1024
// bytes). Returns the offset just behind what it consumed (> 0), or 0.
int ProbeMpeg4FrameTime(const uint8_t* data, size_t length, uint16_t* width, uint16_t* height,
                        uint8_t* type, uint32_t* streamWord, uint8_t* pictureFlag,
                        platform::SystemTime* time, uint32_t* milliseconds);

// The H.264 recorders' stream (at least 64 bytes, beginning 00 00 00 01).
// Returns the offset behind what it consumed (> 0), or 0; *offset: where the
// picture data begins.
int ProbeH264Frame(H264DecoderHolder& holder, const uint8_t* data, size_t length, uint16_t* width,
                   uint16_t* height, uint8_t* type, uint32_t* streamWord, uint8_t* pictureFlag,
                   platform::SystemTime* time, uint32_t* milliseconds, uint16_t* word,
                   uint32_t* offset);

}  // namespace replaycore
