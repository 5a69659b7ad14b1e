// Stream information that current devices put into the RTP header extension:
// tagged items (marker 0xFFFE, 16-bit length, 16-bit tag, value) carrying picture
// size and quality, the device clock, event texts, titles and a channel list.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/time/time.h"

namespace streamcore {

struct MediaDataRec;

inline constexpr uint16_t kStreamInfoMarker = 0xFFFE;
inline constexpr uint16_t kMaxStreamWidth = 1280;
inline constexpr uint16_t kMaxStreamHeight = 1024;
// Device times count from 2007-12-23 00:00:00 UTC in the millisecond time stamp.
inline constexpr int64_t kStreamTimeEpoch = 1198368000;

// The channel list of item 0x0F0F as the frame records carry it (328 bytes):
// count, the masks of the channels (type-16 elements, bit n-1 for channel n) and
// indexes (type-17 elements) present, then one slot per channel 1-16 holding the
// element's 12 bytes as received, and one per index 0-15 holding its two 32-bit
// words (little-endian).
struct ChannelListBlock {
  uint8_t bCount;
  uint8_t bReserved;
  uint16_t wChannelMask;
  uint16_t wIndexMask;
  uint16_t wReserved;
  uint8_t abChannel[16][12];
  uint8_t abIndex[16][8];
};
static_assert(sizeof(ChannelListBlock) == 328);
static_assert(offsetof(ChannelListBlock, abChannel) == 8);
static_assert(offsetof(ChannelListBlock, abIndex) == 200);

// Item 0x0F12 (20 bytes): present flag, its two bytes, the second time.
struct SecondTimeBlock {
  uint8_t bPresent;
  uint8_t abBytes[2];
  uint8_t bReserved;
  platform::SystemTime stTime;
};
static_assert(sizeof(SecondTimeBlock) == 20);

// The decoded extension; zeroed before each parse.
struct StreamInfoRecord {
  uint16_t wLengthLimit;
  uint16_t wWidth;
  uint16_t wHeight;
  uint8_t bStreamKind;
  uint8_t bQuality;
  uint8_t bStatus;
  uint8_t bStatus2;
  uint8_t bTimePresent;
  uint8_t bDeviceTimeValid;
  uint8_t bMotion, bAlarm, bVLoss, bMicrophone;
  uint8_t bText0F03, bText0F05, bText0F04;
  uint8_t bVCover, bRecord;
  uint8_t bText0F0A, bText0F08;
  uint8_t bStreamFlag;
  platform::SystemTime stDeviceTime;
  uint32_t dwTimeStampMs;
  uint32_t dwLimitValue;
  char chMotion[32];
  char chAlarm[32];
  char chVLoss[32];
  char chMicrophone[32];
  char chText0F03[32];
  char chText0F05[64];
  char chText0F04[64];
  char chText0F08[128];
  char chText0F0A[64];
  char chVCover[32];
  char chRecord[32];
  char chChannel[64];
  int32_t nFieldMode;
  int32_t nChannel;
  int32_t nEventKind;
  uint16_t wCode;
  uint16_t wReserved;
  ChannelListBlock channelList;
  SecondTimeBlock secondTime;
};
// The RTSP session object keeps one of these in 1020 bytes.
static_assert(sizeof(StreamInfoRecord) <= 1020);

// Decodes the extension data (the L x 4 bytes after the extension's first word)
// into `record`, which it zeroes first. Returns 0 when the picture item names a
// size above 1280 x 1024, else 1; malformed items end the parse quietly with what
// was decoded so far, and items of unknown tags are passed over by their length.
int ParseStreamInfo(const uint8_t* data, uint32_t length, StreamInfoRecord& record);

// Copies a decoded record into the channel's media record. Returns 1.
int ApplyStreamInfo(const StreamInfoRecord& record, MediaDataRec& rec);

}  // namespace streamcore
