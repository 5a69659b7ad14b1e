// The 32-byte header in front of every picture of a binary device's stream.
#include <cstring>

#include "platform/time/time.h"
#include "streamcore/protocol/base/byte_util.h"
#include "streamcore/protocol/binary/binary_live_reader.h"

namespace streamcore {

namespace {

constexpr uint32_t kJudgedBytes = kBinaryPictureHeader + 2;  // with the JPEG start
constexpr uint16_t kAlarmFlags = 0x02 | 0x10;

}  // namespace

int ParseBinaryPictureHeader(const uint8_t* data, uint32_t length, MediaDataRec& rec) {
  if (!data || length < kJudgedBytes) return 0;
  if (std::memcmp(data, "****", 4) != 0) return 0;
  const uint8_t* payload = data + kBinaryPictureHeader;
  if (payload[0] != 0xFF || payload[1] != 0xD8) return 0;

  const uint16_t payloadLength = common::getLe16(data + offsetof(BinaryPictureHeader, baLength));
  rec.dwHdrPayloadLen = payloadLength;
  rec.bHdrSubInfo = data[offsetof(BinaryPictureHeader, baSubInfo)];
  rec.wVideoHeight = common::getLe16(data + offsetof(BinaryPictureHeader, baHeight));
  rec.wVideoWidth = common::getLe16(data + offsetof(BinaryPictureHeader, baWidth));
  std::memcpy(rec.baHdrIdent, data + offsetof(BinaryPictureHeader, baIdent), 16);
  const uint16_t flags = common::getLe16(data + offsetof(BinaryPictureHeader, baFlags));
  rec.bStatusMaskBValid = (flags & kAlarmFlags) == kAlarmFlags ? 1 : 0;
  rec.dwHdrExtra = data[offsetof(BinaryPictureHeader, bExtra)];
  rec.bQuality = data[offsetof(BinaryPictureHeader, bQuality)];
  // The devices stamp no time: the picture is timed when its header arrives.
  rec.dwImageCurrTimeStamp = platform::tickMs();
  rec.wHdrLength = kBinaryPictureHeader;
  rec.dwHdrRecordLen = (payloadLength + kBinaryPictureHeader) & 0xFFFF;
  return 1;
}

}  // namespace streamcore
