// The stream file's header (".qmx"): 80 bytes at offset 0, the extensions its
// flags select, a u16 terminator; and the constants the three files share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/time/time.h"
#include "streamcore/recfile/byte_order.h"

namespace recfile {

// Constants shared by the three files.

inline constexpr uint16_t kMagic = 0x514D;         // bytes 0x4D 0x51 on disk
inline constexpr uint16_t kMagicSwapped = 0x4D51;  // also accepted by readers
inline constexpr uint16_t kTerminator = 0xFFFF;
inline constexpr size_t kTerminatorSize = 2;

// Versions written into the stream file header.
inline constexpr uint16_t kVersionReference = 32;  // Streamcore and the download writer
inline constexpr uint16_t kVersionLocal = 38;      // the local recorder

// Protocol families, as the login code numbers them.
inline constexpr int kFamilyCgi = 0;
inline constexpr int kFamilyServer = 1;
inline constexpr int kFamilyDvr = 2;
inline constexpr int kFamilyBinary = 3;
inline constexpr int kFamilyCgiMulti = 4;

// Family-1 time stamps count 90-kHz ticks divided by 90, so they wrap here.
inline constexpr uint32_t kWrapServer = 0xFFFFFFFFu / 90;  // 47721858
inline constexpr uint32_t kWrapOther = 0xFFFFFFFFu;
static_assert(kWrapServer == 47721858);

// StreamFileHeader: 80 bytes at offset 0 of the stream file, then the
// extensions that its flags select, then a u16 terminator.

struct StreamFileHeader {
  uint16_t magic;                     // kMagic
  uint16_t headerLength;              // 80 + extension bytes (terminator not counted)
  char modelTag[4];                   // family text, zero-padded, no terminator when full
  platform::SystemTime deviceStart;   // device clock at the first frame, or zero
  platform::SystemTime creationTime;  // handheld local time (local recorder), else zero
  uint32_t firstTimeStamp;            // ms
  uint32_t lastTimeStamp;             // ms, written when the segment ends
  uint32_t frameCount;                // written when the segment ends
  uint8_t deviceAddress[4];           // IPv4, first part first
  uint16_t version;
  uint8_t streamKind;
  uint8_t constantOne;  // always 1
  char userName[16];    // zero-padded, no terminator when full
  uint32_t extensionFlags;
};
static_assert(sizeof(StreamFileHeader) == 80);
static_assert(offsetof(StreamFileHeader, headerLength) == 2);
static_assert(offsetof(StreamFileHeader, modelTag) == 4);
static_assert(offsetof(StreamFileHeader, deviceStart) == 8);
static_assert(offsetof(StreamFileHeader, creationTime) == 24);
static_assert(offsetof(StreamFileHeader, firstTimeStamp) == 40);
static_assert(offsetof(StreamFileHeader, lastTimeStamp) == 44);
static_assert(offsetof(StreamFileHeader, frameCount) == 48);
static_assert(offsetof(StreamFileHeader, deviceAddress) == 52);
static_assert(offsetof(StreamFileHeader, version) == 56);
static_assert(offsetof(StreamFileHeader, streamKind) == 58);
static_assert(offsetof(StreamFileHeader, constantOne) == 59);
static_assert(offsetof(StreamFileHeader, userName) == 60);
static_assert(offsetof(StreamFileHeader, extensionFlags) == 76);

inline constexpr size_t kStreamHeaderSize = 80;

// Extension flags, laid out after the 80 bytes in ascending bit order.
inline constexpr uint32_t kExtMarker = 0x1;      // no data
inline constexpr uint32_t kExtWrap = 0x2;        // u32 wrap point, u32 0
inline constexpr uint32_t kExtCameraMask = 0x4;  // u32
inline constexpr uint32_t kExtNote = 0x8;        // u16 n, n bytes of text
inline constexpr uint32_t kExtDuration = 0x10;   // u32 ms
inline constexpr size_t kExtWrapSize = 8;
inline constexpr size_t kExtCameraMaskSize = 4;
inline constexpr size_t kExtDurationSize = 4;

inline void encodeStreamHeader(const StreamFileHeader& h, uint8_t* out) {
  common::putLe16(out + 0, h.magic);
  common::putLe16(out + 2, h.headerLength);
  std::memcpy(out + 4, h.modelTag, 4);
  putSystemTime(out + 8, h.deviceStart);
  putSystemTime(out + 24, h.creationTime);
  common::putLe32(out + 40, h.firstTimeStamp);
  common::putLe32(out + 44, h.lastTimeStamp);
  common::putLe32(out + 48, h.frameCount);
  std::memcpy(out + 52, h.deviceAddress, 4);
  common::putLe16(out + 56, h.version);
  out[58] = h.streamKind;
  out[59] = h.constantOne;
  std::memcpy(out + 60, h.userName, 16);
  common::putLe32(out + 76, h.extensionFlags);
}

inline StreamFileHeader decodeStreamHeader(const uint8_t* in) {
  StreamFileHeader h{};
  h.magic = common::getLe16(in + 0);
  h.headerLength = common::getLe16(in + 2);
  std::memcpy(h.modelTag, in + 4, 4);
  h.deviceStart = getSystemTime(in + 8);
  h.creationTime = getSystemTime(in + 24);
  h.firstTimeStamp = common::getLe32(in + 40);
  h.lastTimeStamp = common::getLe32(in + 44);
  h.frameCount = common::getLe32(in + 48);
  std::memcpy(h.deviceAddress, in + 52, 4);
  h.version = common::getLe16(in + 56);
  h.streamKind = in[58];
  h.constantOne = in[59];
  std::memcpy(h.userName, in + 60, 16);
  h.extensionFlags = common::getLe32(in + 76);
  return h;
}

// Model tag text of a protocol family ("560" for the CGI families).
inline std::string_view modelTagOfFamily(int family) {
  switch (family) {
    case kFamilyServer:
      return "842";
    case kFamilyDvr:
      return "521U";
    case kFamilyBinary:
      return "847K";
    default:
      return "560";
  }
}

// Stream kind byte from the channel's media selection (0 video, 1 video and
// audio, 2 audio) and stream format (0 MPEG-4, 1 MJPEG, 2 H.264). Family-1
// MPEG-4 has kinds of its own because its time stamps differ.
inline constexpr uint8_t kStreamKindTable[3][3] = {
    // MPEG-4, MJPEG, H.264
    {1, 0, 7},  // video only
    {4, 3, 8},  // video and audio
    {6, 6, 6},  // audio only
};
inline uint8_t streamKindOf(uint8_t media, uint8_t format, int family) {
  if (media > 2 || format > 2) return 0;
  uint8_t kind = kStreamKindTable[media][format];
  if (family == kFamilyServer && (kind == 1 || kind == 4)) ++kind;
  return kind;
}
// Kinds whose files carry audio; playback turns audio on for exactly these.
inline bool streamKindHasAudio(uint8_t kind) {
  return kind == 3 || kind == 4 || kind == 5 || kind == 6 || kind == 8;
}

}  // namespace recfile
