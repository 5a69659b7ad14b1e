// What the session manager sees of one open channel: the state that its network
// and compose threads read and write (named as in the channel's media record),
// and the few operations a pass asks of the channel's protocol reader.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/sync/sync.h"
#include "platform/time/time.h"
#include "streamcore/live/socket_set.h"
#include "streamcore/live/stopwatch_ms.h"
#include "streamcore/recfile/recfile.h"
#include "streamcore/streamcore.h"

namespace live {

inline constexpr uint32_t kMaxVideoFrame = recfile::kMaxVideoFrameSize;
inline constexpr uint32_t kMaxAudioFrame = 8196;

// Protocol families, chosen by the device type at login.
inline constexpr uint8_t FAMILY_CGI = 0;
inline constexpr uint8_t FAMILY_SERVER = 1;
inline constexpr uint8_t FAMILY_DVR = 2;
inline constexpr uint8_t FAMILY_BINARY = 3;
inline constexpr uint8_t FAMILY_CGI_MULTI = 4;

// Stream information carried with the frames (RTP header extension).
struct StreamState {
  uint8_t bStreamKind = 0;  // first byte of item 0x0F00
  uint8_t bStreamFieldMode = 0;
  uint8_t bStatusByte = 0;
  uint8_t bStatusByte2 = 0;
  uint8_t bStreamFlag = 0;
  uint8_t bMotion = 0, bAlarm = 0, bVloss = 0, bMicrophone = 0, bVcover = 0, bRecord = 0;
  uint16_t wMotionMask = 0, wAlarmMask = 0, wVlossMask = 0, wMicrophoneMask = 0, wVcoverMask = 0,
           wRecordMask = 0;
  uint32_t adwChannelList[4] = {};
  uint8_t bItem0F03 = 0, bItem0F05 = 0, bItem0F04 = 0, bItem0F08 = 0;
  char chItem0F03[32] = {};
  char chItem0F05[64] = {};
  char chItem0F04[64] = {};
  char chItem0F08[128] = {};
  uint8_t abChannelRecords[328] = {};
  uint8_t abChannelTail[20] = {};
  int nVideoChannel = 0;  // the frame's channel in a multi-channel stream
};

struct ChannelRec {
  // identity
  uint32_t dwChannel = 0;
  uint16_t wWebServer = 0;
  uint8_t bFamily = FAMILY_CGI;
  char chUser[32] = {};
  char chHost[128] = {};
  uint32_t dwPort = 80;
  char chProductId[32] = {};
  char chFirmwareVersion[32] = {};

  // settings
  uint8_t bUseRtsp = 0;
  uint8_t bTransport = 0;  // 0 TCP, 1 UDP
  uint8_t bMedia = 0;      // 0 video, 1 video and audio, 2 audio
  uint8_t bStreamFormat = 0;
  uint8_t bAudioFormat = 6;
  uint8_t bPixelFormat = 0;
  uint8_t bResolution = 0;
  uint8_t bQuality = 0;
  uint8_t bVideoSystem = 0;
  uint8_t bDeinterlace = 0;
  uint8_t bDecodeOption = 0;
  uint8_t bImageFlip = 0;
  uint8_t bStreamStarted = 0;
  uint32_t dwExtraValue = 0;
  int32_t nDevcmdCutMode = 0;
  int32_t nDevcmdSubChannel = 0;
  int32_t nMultiSubChannel = 0;
  int32_t nIsNeedCompose2Field = 0;
  uint32_t nExConnectLevel = 0;
  uint32_t dwLifeTime = 0;  // ms, 0 = unlimited

  // talk-back
  uint8_t bAudioOut = 0;
  uint8_t bTalkBackOther = 0;

  // delivery switches
  uint8_t bVideoOff = 0;
  uint8_t bAudioOff = 0;
  uint8_t bDecodeStart = 1;           // cleared until the next key frame
  uint8_t bEncodedDeliveryStart = 1;  // cleared until the device time is known

  // removal
  uint8_t bRemoveFlag = 0;
  uint8_t bRenderError = 0;
  uint8_t bAdjustConnectFlag = 0;
  uint8_t bLifeTimeEnd = 0;
  int32_t nCallErrorCode = 0;
  char chCallErrorText[128] = {};
  // Set once the channel has been removed; QMX_Stop waits on it. Shared, since
  // the waiter may outlive the channel.
  std::shared_ptr<platform::Event> hRemoveEvent = std::make_shared<platform::Event>(false);

  // current frame
  uint8_t bImageFrameReady = 0;
  uint8_t bAudioFrameReady = 0;
  uint8_t bPacketKind = 1;  // of the last packet: 1 video, 0 audio
  uint8_t bFrameType = 0;   // 1 I, 2 P, 3 parameter sets
  uint8_t bFieldMode = 0;   // 3 = interlaced picture
  uint8_t bMarkerFrame = 0;
  const uint8_t* pCurrVideoRec = nullptr;
  uint32_t dwImageStrmLen = 0;
  uint16_t wPictureHdrOffset = 0;
  uint32_t dwImageTimeStamp = 0;
  uint16_t wVideoWidth = 0;
  uint16_t wVideoHeight = 0;
  const uint8_t* pAudioFrame = nullptr;
  uint32_t dwAudioStrmLen = 0;
  uint32_t dwAudioTimeStamp = 0;

  // rates
  float ftImgTC_FrameRate = 1.0f;
  float ftFrameRate = 0.0f;
  float ftImgTC_BitRate = 0.0f;

  // stream information of the current frame
  uint8_t bDeviceTimeValid = 0;
  platform::SystemTime stDeviceTime{};
  StreamState stream;

  // callbacks
  QMX_CALLBACKS callbacks{};

  // timers of the network thread
  ChannelTimer swTimeout, swNoData, swLifeTime, swClockSync, swRtcp;
};

// One open channel. The session manager owns it through its list.
class LiveChannel {
 public:
  virtual ~LiveChannel() = default;

  ChannelRec rec;

  // Adds the sockets this pass should watch. `wantRateReport` is true when the
  // two-second report interval is due (the TCP connection goes in the write set).
  virtual void collectSockets(SocketSet& read, SocketSet& write, bool wantRateReport) = 0;
  // Reads what the ready sockets hold and assembles frames into rec (ready
  // flags). Returns the received flag: true when data for the channel arrived.
  // A broken connection sets rec.bRemoveFlag and rec.bRenderError itself.
  virtual bool receive(const SocketSet& readable, const SocketSet& writable) = 0;
  virtual void updateBitRate() {}
  // The per-pass step of the family (the video-channel sequence of the CGI family).
  virtual void perPass() {}
  // Sets the device clock from the handheld's clock; 1 on success.
  virtual int syncDeviceClock() { return 1; }

  // Links of the channel list.
  int nListNumber = 0;
  LiveChannel* pPrev = nullptr;
  LiveChannel* pNext = nullptr;
};

}  // namespace live
