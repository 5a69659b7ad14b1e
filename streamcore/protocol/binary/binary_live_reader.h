// The reader of the older binary devices (device types 3 and 10-13). They speak
// 96-byte binary requests instead of CGI texts and answer with a binary reply;
// their video is a stream of JPEG pictures, each behind a 32-byte header, on
// one TCP connection. They have no audio.
#pragma once

#include <cstddef>
#include <cstdint>

#include "streamcore/protocol/base/family_holder.h"
#include "streamcore/protocol/server/server_live_reader.h"

namespace streamcore {

// The family block of a binary device's channel, filled from its login answer.
struct BinaryFamilyConfig {
  uint8_t bSerialDeviceType;  // device-table index of the attached serial device
  uint8_t bLoginValue2;
  uint8_t bSerialAddress;  // address of the attached serial device
  uint8_t bLoginValue4;
  uint32_t dwBaudRate;   // 2400 at every login
  uint32_t dwBaudRate2;  // 2400 at every login
  uint8_t baLoginTail[7];
  int32_t nLifeTimeSeconds;  // -1: no limit
  uint16_t wTailValue1, wTailValue2;
  uint8_t bTailValue3;
  uint8_t baReserved[15];
};
static_assert(sizeof(BinaryFamilyConfig) == 44);

class BinaryMediaDataHolder : public FamilyMediaDataHolder<BinaryFamilyConfig> {};

// The request every dialogue sends (a wire format, little-endian).
struct BinaryRequest {
  uint8_t baMagic[12];  // the protocol's 11-byte constant and a zero byte
  uint8_t baType[4];    // request type, u32
  uint8_t baSession[16];
  uint8_t baParams[64];
};
static_assert(sizeof(BinaryRequest) == 96);
static_assert(offsetof(BinaryRequest, baType) == 12);
static_assert(offsetof(BinaryRequest, baSession) == 16);
static_assert(offsetof(BinaryRequest, baParams) == 32);

inline constexpr uint32_t kBinaryRequestSize = sizeof(BinaryRequest);
inline constexpr uint32_t kBinaryParamBytes = 64;
inline constexpr char kBinaryRequestMagic[] = "QMX847B-CMD";
static_assert(sizeof kBinaryRequestMagic == 12);
// The key the devices XOR every byte of a scrambled (type 6) answer with.
inline constexpr uint8_t kBinaryAnswerKey = 0x47;

// Request types.
inline constexpr uint32_t kBinaryLogin = 0;
inline constexpr uint32_t kBinaryStreamStart = 1;
inline constexpr uint32_t kBinarySetPicture = 5;
inline constexpr uint32_t kBinaryScrambledQuery = 6;
inline constexpr uint32_t kBinarySerialCommand = 11;
inline constexpr uint32_t kBinaryQueryPicture = 12;

// Writes the request of `type` with the 16-byte session token (none: zeros) and
// up to 64 parameter bytes (the rest zero).
void BuildBinaryRequest(uint32_t type, const uint8_t* session, const uint8_t* params,
                        size_t paramLength, uint8_t (&out)[kBinaryRequestSize]);

// The picture header in front of every JPEG of the stream (a wire format).
struct BinaryPictureHeader {
  char chStars[4];       // "****"
  uint8_t baLength[2];   // payload length, u16
  uint8_t baSubInfo[2];  // low byte used
  uint8_t baHeight[2];
  uint8_t baWidth[2];
  uint8_t baIdent[16];
  uint8_t baFlags[2];
  uint8_t bExtra;
  uint8_t bQuality;
};
static_assert(sizeof(BinaryPictureHeader) == 32);
static_assert(offsetof(BinaryPictureHeader, baLength) == 4);
static_assert(offsetof(BinaryPictureHeader, baSubInfo) == 6);
static_assert(offsetof(BinaryPictureHeader, baHeight) == 8);
static_assert(offsetof(BinaryPictureHeader, baWidth) == 10);
static_assert(offsetof(BinaryPictureHeader, baIdent) == 12);
static_assert(offsetof(BinaryPictureHeader, baFlags) == 28);
static_assert(offsetof(BinaryPictureHeader, bExtra) == 30);
static_assert(offsetof(BinaryPictureHeader, bQuality) == 31);

inline constexpr uint32_t kBinaryPictureHeader = sizeof(BinaryPictureHeader);

// Reads the picture header at `data` (32 bytes and the first two payload bytes
// needed) into the record: 1, or 0 without the markers or with fewer bytes.
int ParseBinaryPictureHeader(const uint8_t* data, uint32_t length, MediaDataRec& rec);

// Reads a login answer body into the record and the family block: 1; 0 when the
// answer is too short to hold its fields, or names its type and ends in neither
// 'N' nor 'P'.
int ParseBinaryLoginAnswer(const uint8_t* body, uint32_t length, MediaDataRec& rec,
                           BinaryFamilyConfig& cfg);

// Picture adjustment between the caller's percentages (bytes 0, 1 and 3 of a
// record) and the device's units.
void PictureAdjustToDevice(uint8_t* record);
// The three bytes of a type-12 answer as percentages into bytes 0, 1 and 3.
void PictureAdjustFromDevice(const uint8_t* answer, uint8_t* record);

class BinaryCommandTranslator : public CommandTranslator {
 public:
  // Sends the request of `type` (no parameters) and hands back its answer; see
  // the .cpp for the types whose answers are converted. 1 for a non-empty answer.
  int SendRequest(MediaDataHolder& holder, int type, void* record, uint32_t* size) override;
  // Only the picture adjustment (type 5) is sent: the record's percentages
  // (bytes 0, 1 and 3) go out in the device's units. Other types: 1 at once.
  int ParseAnswer(MediaDataHolder& holder, int type, const void* record, uint32_t size) override;
};

class BinaryLiveReader : public ServerLiveReader {
 public:
  int Init() override;
  int Login(MediaDataHolder& holder) override;
  int ComposeImageFrame(MediaDataHolder& holder) override;
  int ParseDeviceInfo(const char* answer, uint32_t length, MediaDataHolder& holder) override;
  int StartStream(MediaDataHolder& holder) override;
  virtual int ParseHeader2(const uint8_t* data, uint32_t length, MediaDataHolder& holder);
};

}  // namespace streamcore
