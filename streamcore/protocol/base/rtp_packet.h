// RTP packet headers (RFC 3550) as the live receivers read them, and the
// interleave framing of RTP inside an RTSP connection (RFC 2326 section 10.12).
#pragma once

#include <cstdint>

namespace streamcore {

struct RtpHeader {
  uint8_t payloadType = 0;
  uint8_t marker = 0;
  uint16_t sequence = 0;
  uint32_t timeStamp = 0;
  uint32_t headerLength = 0;           // fixed header, CSRC words and the extension
  const uint8_t* extension = nullptr;  // the L x 4 bytes of extension data, or null
  uint32_t extensionLength = 0;
};

enum class RtpCheck { Ok, TooShort, BadVersion, Padding };

// Parses the header at `data`. Refuses a version other than 2 and the padding bit
// (the receivers never strip padding), and any header whose CSRC list or
// extension runs past `length`.
RtpCheck ParseRtpHeader(const uint8_t* data, uint32_t length, RtpHeader& out);

// The time stamp in milliseconds from the RTP clock: 90 kHz for video, 8 kHz for
// audio.
inline uint32_t RtpClockMs(uint32_t rtpTimeStamp, bool video) {
  return video ? rtpTimeStamp / 90 : rtpTimeStamp / 8;
}

}  // namespace streamcore
