// Streamcore's public interface: the live class CQMX_LIVE, the callback block
// its caller hands in, and the records the callbacks receive.
//
// Records keep the field order of the original 32-bit interface; pointer and
// `long` fields take the native pointer width, so sizes differ from the
// original only by that width (see the static_asserts).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/audio/audio.h"
#include "platform/export.h"
#include "platform/time/time.h"

struct LoginBlock;  // streamcore/login_block.h

// Codes of the GetCallError callback (its second argument).
inline constexpr long QMX_CALL_DISCONNECT = -1;
inline constexpr long QMX_CALL_ADJUST_CONNECT = -2;
inline constexpr long QMX_CALL_TIMEOUT5S = -3;
inline constexpr long QMX_CALL_LIFETIME_END = -4;
inline constexpr long QMX_CALL_VIRIDARIDUVE_DISCONNECT = -5;
inline constexpr long QMX_CALL_VIRIDARIDUVE_GOLIVE = -6;
inline constexpr long QMX_CALL_LOG_LIST = -7;
inline constexpr long QMX_CALL_SEARCH_LIST = -8;

// Callbacks. Record arguments are passed as `long` (a pointer to the record);
// every record is valid only during the call.
using QMX_GetBitsProc = int (*)(unsigned char channel, long bitsInfo, long user);
using QMX_GetRawAudioProc = int (*)(unsigned char channel, long rawAudioInfo, long user);
using QMX_GetRawImageProc = int (*)(unsigned char channel, long rawImageInfo, long user);
// `text` points to a zero-terminated text, or is 0.
using QMX_GetCallErrorProc = int (*)(long channel, long code, long text, long user);

struct QMX_CALLBACKS {
  QMX_GetBitsProc pfnGetBits;
  QMX_GetRawAudioProc pfnGetRawAudio;
  QMX_GetRawImageProc pfnGetRawImage;
  QMX_GetCallErrorProc pfnGetCallError;
  long dwUserData;  // passed back unchanged as the callbacks' last argument
};
static_assert(sizeof(QMX_CALLBACKS) == 5 * sizeof(void*));

// Codec class of a BitsInfoBlock video frame.
inline constexpr uint8_t kCodecClassMpeg4Dvr = 0;  // MPEG-4 of families 2 and 3
inline constexpr uint8_t kCodecClassMpeg4 = 1;     // families 0 and 4
inline constexpr uint8_t kCodecClassMjpeg = 2;
inline constexpr uint8_t kCodecClassMpeg4Server = 4;  // family 1
inline constexpr uint8_t kCodecClassH264 = 8;
// Frame type word of a BitsInfoBlock.
inline constexpr uint32_t kFrameWordIntra = 4097;
inline constexpr uint32_t kFrameWordInter = 4098;
inline constexpr uint32_t kFrameWordMuLaw = 0x8001;
inline constexpr uint32_t kFrameWordImaAdpcm = 0x8000;

// One encoded video or audio frame (GetBits). Reserved bytes are zero.
struct BitsInfoBlock {
  uint8_t abReserved0[8];
  const uint8_t* pData;  // the frame, stream header included
  uint32_t dwLength;     // bytes
  char chModelTag[4];    // "560", "43X", "842", "847K", ... zero-padded
  uint8_t bStreamKind;   // first byte of stream information item 0x0F00
  uint8_t bReserved1;
  uint8_t bQuality;
  uint8_t bVlossFlag;
  uint8_t bMotionFlag;
  uint8_t bAlarmFlag;
  uint8_t bAlarmMask;  // low 8 bits of the ALARM channel mask
  uint8_t bMicrophoneFlag;
  uint8_t bDeviceTimeValid;
  uint8_t bItem0F03Flag;
  uint8_t bCodecClass;  // video: kCodecClass*; audio: the audio kind (3, 6, 7)
  uint8_t bFieldMode;
  uint8_t bKindFormat;  // by media selection and stream format
  uint8_t bStatusByte2;
  uint8_t bInterlaced;
  uint8_t bReserved2;
  uint16_t wVlossMask;
  uint16_t wMotionMask;
  uint16_t wMicrophoneMask;
  uint16_t wWidth;
  uint16_t wHeight;
  uint16_t wReserved3;
  platform::SystemTime stDeviceTime;
  char chItem0F03[32];
  char chUser[32];
  int32_t nReserved4;
  uint32_t dwTimeStamp;  // ms
  uint32_t dwFrameType;  // kFrameWord*
  int32_t nCompose2Field;
  int32_t nSubChannel;
  int32_t nCutMode;
  uint8_t abReserved5[4];
};
static_assert(offsetof(BitsInfoBlock, pData) == 8);
static_assert(offsetof(BitsInfoBlock, dwLength) == 8 + sizeof(void*));
static_assert(offsetof(BitsInfoBlock, wVlossMask) - offsetof(BitsInfoBlock, dwLength) == 24);
static_assert(offsetof(BitsInfoBlock, stDeviceTime) - offsetof(BitsInfoBlock, dwLength) == 36);
static_assert(sizeof(BitsInfoBlock) == 156 - 4 + sizeof(void*));

// One decoded picture (GetRawImage). Reserved bytes are zero.
struct RawImageInfoBlock {
  uint8_t* pImage;  // the shared image buffer, valid during the call
  int32_t nWidth;
  int32_t nHeight;
  float ftFrameRate;        // delivered frames per second, at most 30
  float ftStreamFrameRate;  // the stream's frames per second, at most 30
  int32_t nBitRate;         // kbit/s
  uint8_t bAlarmFlag;
  uint8_t bMotionFlag;
  uint8_t bMicrophoneFlag;
  uint8_t bDeviceTimeValid;
  uint8_t bVideoSystem;
  uint8_t bResolutionCode;
  uint8_t bQuality;
  uint8_t bStreamKind;
  uint8_t bVcoverFlag;
  uint8_t bRecordFlag;
  uint8_t bVlossFlag;
  uint8_t bItem0F05Flag;
  uint8_t bItem0F04Flag;
  uint8_t bItem0F08Flag;
  uint8_t bStatusByte;  // bits 0-4 a channel index, bits 6 and 7 status bits
  uint8_t bStatusByte2;
  uint8_t bReserved1;
  uint8_t bStreamFlag;
  uint8_t abReserved2[2];
  uint32_t adwChannelList[4];
  uint16_t wAlarmMask;
  uint16_t wMotionMask;
  uint16_t wMicrophoneMask;
  uint16_t wVcoverMask;
  uint16_t wRecordMask;
  uint16_t wVlossMask;
  platform::SystemTime stDeviceTime;
  char chItem0F05[64];
  char chItem0F04[64];
  char chItem0F08[128];
  char chItem0F03[32];
  uint8_t abReserved3[64];
  uint32_t dwTimeStamp;  // ms
  int32_t nDevcmdSubChannel;
  int32_t nDevcmdCutMode;
  uint8_t abReserved4[4];
  uint8_t abChannelRecords[328];
  uint8_t abChannelTail[20];
};
static_assert(offsetof(RawImageInfoBlock, nWidth) == sizeof(void*));
static_assert(offsetof(RawImageInfoBlock, adwChannelList) - offsetof(RawImageInfoBlock, nWidth) ==
              40);
static_assert(offsetof(RawImageInfoBlock, abChannelRecords) - offsetof(RawImageInfoBlock, nWidth) ==
              452);
static_assert(sizeof(RawImageInfoBlock) == 804 - 4 + sizeof(void*));

// One decoded audio frame (GetRawAudio). Reserved bytes are zero.
struct RawAudioInfoBlock {
  uint8_t* pData;     // the decoded-audio buffer (8192 bytes), valid during the call
  uint32_t dwLength;  // bytes of PCM
  platform::WaveFormat wfx;
  uint8_t abReserved[6];
  uint32_t dwTimeStamp;  // ms
};
static_assert(offsetof(RawAudioInfoBlock, wfx) == sizeof(void*) + 4);
static_assert(offsetof(RawAudioInfoBlock, dwTimeStamp) == sizeof(void*) + 28);
static_assert(sizeof(RawAudioInfoBlock) == 36 - 4 + sizeof(void*));

// The request record of QMX_Request.
struct tagQMX_Request {
  char* pRequest;  // "http://host[:port]/cgi-bin/..."
  uint8_t bFlag;   // set for serial MASTER writes of some recorder types
};
// QMX_Request's answer for work done without a text of its own: a command on
// an open channel, or an older-family recorder's search list, whose pages
// follow through the callbacks.
inline constexpr char kRequestAnswerOk[] = "0\nOK\n";

namespace streamcore {
class DeviceCommandTable;
}  // namespace streamcore
namespace live {
class BroadcastSearch;
}  // namespace live
class CDVRLive;
class LogQueryWorker;

// The process-wide root that QMX_Initial creates and QMX_Exit destroys.
struct LiveContext {
  streamcore::DeviceCommandTable* pDeviceCommandTable;
  CDVRLive* pDVRLive;
  LogQueryWorker* pLogQueryWorker;          // made on demand by the request path
  live::BroadcastSearch* pBroadcastSearch;  // made on the first search
};

// The live library's one exported class. It has no data of its own: all state is
// process-wide, so one object is made per process.
class ORBIS_EXPORT CQMX_LIVE {
 public:
  CQMX_LIVE();
  ~CQMX_LIVE();
  CQMX_LIVE& operator=(const CQMX_LIVE& other);

  int QMX_Initial(long callbacks);
  // channel: pointer to a long channel number (0 = choose; the number is written
  // back); loginBlock: pointer to a LoginBlock; callbacks: pointer to
  // QMX_CALLBACKS or 0.
  int QMX_Login(long channel, long loginBlock, long blockSize, long callbacks);
  int QMX_Stop(unsigned char channel);
  // Bit 0 of flags: deliver decoded audio; bit 1: decode and deliver video.
  int QMX_AVControl(unsigned char channel, unsigned char flags);
  int QMX_ExtraControl(unsigned char channel, long type, long value, long, long);
  int QMX_SearchBroadcast(long command, long devices, long count, long);
  int QMX_ResizeImage(unsigned char pixelFormat, unsigned char interpolation, long source,
                      short sourceWidth, short sourceHeight, long destination,
                      short destinationWidth, short destinationHeight, long sourceStep,
                      long destinationStep);
  int QMX_Request(unsigned char channel, char* authorization, tagQMX_Request* request, char* answer,
                  unsigned long* answerLength);
  int QMX_Exit();

  // request: pointer to a 16-byte remote-control record (a key or a PTZ move
  // for a serial device of the channel). 1 sent and acknowledged, else 0.
  int QMX_RemoCtrlDev(unsigned char channel, long request);

  // Kept for the caller; they do nothing and return 1.
  int QMX_Run(unsigned char);
  int QMX_LoginInit(unsigned char, long);
  int QMX_SetSysCap(unsigned char, long, long, long);
  int QMX_GetSysCap(unsigned char, long, long, long);
  int QMX_SetDeviceCommand(unsigned char, long);
  int QMX_Request_(unsigned char, long, long, long, long);
  int QMX_DebugTrace(unsigned char);
  int QMX_UpgradeFwRun(long);
  int QMX_UpgradeFwStop();
};
