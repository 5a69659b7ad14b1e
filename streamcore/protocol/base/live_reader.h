// Readers: every conversation with a device goes through one. A live channel has
// one reader of its protocol family; one-shot readers serve a login that learns
// the device type, a log query or a request without an open channel.
//
// A reader owns a MediaDataHolder (the channel's buffers and its MediaDataRec) and
// a CommandTranslator (numbered configuration requests turned into the family's
// device commands). The family classes override the virtual operations that
// differ; the base implements the ones all devices share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/net/net.h"
#include "platform/sync/sync.h"
#include "platform/time/time.h"
#include "streamcore/login_block.h"
#include "streamcore/protocol/base/stopwatch.h"
#include "streamcore/recfile/recfile.h"
#include "streamcore/streamcore.h"

class CRtsp;  // platform/rtsp/rtsp.h
struct LiveContext;

namespace streamcore {

enum ProtocolFamily : int {
  FAMILY_CGI = 0,
  FAMILY_SERVER = 1,
  FAMILY_DVR = 2,
  FAMILY_BINARY = 3,
  FAMILY_CGI_MULTI = 4,
};

// The values of bStreamFormat, bMedia, bPixelFormat and bTransport are the login
// block's (streamcore/login_block.h).
using ::kMediaAudio;
using ::kMediaVideo;
using ::kMediaVideoAudio;
using ::kPixelBgr24;
using ::kPixelBgr32;
using ::kPixelI420;
using ::kStreamAuto;
using ::kStreamH264;
using ::kStreamMjpeg;
using ::kStreamMpeg4;
using ::kTransportTcp;
using ::kTransportUdp;

// Audio kinds (bAudioFormat).
inline constexpr uint8_t kAudioImaAdpcm = 3;
inline constexpr uint8_t kAudioMuLaw = 6;
inline constexpr uint8_t kAudioPcm16k = 7;  // 16-bit PCM at 16000 Hz

// Packet kinds (bPacketKind).
inline constexpr uint8_t kPacketAudio = 0;
inline constexpr uint8_t kPacketVideo = 1;
inline constexpr uint8_t kPacketBeforeMarker = 254;
inline constexpr uint8_t kPacketOther = 255;

// The frame area holds the largest video frame the system handles.
inline constexpr uint32_t kVideoFrameArea = recfile::kMaxVideoFrameSize;
inline constexpr uint32_t kVideoRecvArea = 15364;
inline constexpr uint32_t kRecvCarryArea = 4000;
inline constexpr uint32_t kAudioFrameArea = 8196;
inline constexpr uint32_t kAudioRecvArea = 15364;
inline constexpr uint32_t kAudioWorkArray = 8192;
inline constexpr uint32_t kRecvResideBuffer = 15360;

// Counters that the family receivers keep next to a receive area.
struct RecvCounters {
  uint32_t dwRecvLen;   // bytes held in the receive area
  uint32_t dwCarryLen;  // carried-over length
  uint32_t dwHeaderLen;
  uint32_t dwPacketLen;
  uint32_t dwAssembledLen;  // assembled frame length
  uint32_t dwWanted;        // bytes wanted by the next receive
  uint8_t bAssembling;
  uint8_t bKeyFrameWait;  // 0xFF = waiting for a key frame
  uint8_t bHeaderParsed;
  uint8_t bFrameGroup;  // group number of the frame being assembled (older families)
};

struct VideoDataRec {
  uint8_t baFrame[kVideoFrameArea];
  uint8_t baRecv[kVideoRecvArea];
  uint8_t baCarry[kRecvCarryArea];
  RecvCounters counters;
};

struct AudioDataRec {
  uint8_t bAssembling;
  uint8_t bHeaderParsed;
  uint8_t baFrame[kAudioFrameArea];
  uint8_t baRecv[kAudioRecvArea];
  uint8_t baCarry[kRecvCarryArea];
  RecvCounters counters;
};

// The record of one channel, grouped by the stage that reads each part. The
// groups that travel with every frame to the compose thread (FrameSnapshot) come
// first; a ring slot holds the same groups, so handing a frame over copies them
// in one assignment. The fields keep the names the protocol code uses.

// Who the channel is: what every delivered record names.
struct ChannelIdentity {
  uint32_t dwChannel = 0;   // 1-256
  uint16_t wWebServer = 0;  // device type; 3 and 0xFFFF may be given by the caller
  uint8_t bFamily = 0;      // ProtocolFamily of the device type, fixed at login
  char chUser[32] = {};
  char chHost[128] = {};
  char chProductId[32] = {};
  // Channel group of a multi-channel recorder: 0 one channel, 1-4 quads, 5-6
  // nine, 7 all sixteen.
  int32_t nDevcmdCutMode = 0;
  uint32_t dwExtraValue = 0;  // value of the extra control of type 2
};

// How the channel's frames are decoded and delivered: the login's choices and
// the caller's switches.
struct DeliverySettings {
  uint8_t bMedia = 0;         // kMedia*
  uint8_t bStreamFormat = 0;  // kStream*
  uint8_t bAudioFormat = 0;   // kAudio*; 0 until known
  uint8_t bPixelFormat = 0;   // kPixel*
  uint8_t bResolution = 0, bQuality = 0;
  uint8_t bVideoSystem = 0;
  uint8_t bDeinterlace = 0, bDecodeOption = 0, bImageFlip = 0;
  uint8_t bStreamStarted = 0;
  uint8_t bVideoOff = 0;  // decoded video switched off (QMX_AVControl)
  uint8_t bAudioOff = 0;  // decoded audio switched off
  // Delivery waits for a key frame: decoded pictures from the first one (and
  // again after video was off), encoded frames also for the device time.
  uint8_t bDecodeStart = 0;
  uint8_t bEncodedDeliveryStart = 0;
  int32_t nIsNeedCompose2Field = 0;  // 1 = pictures hold two fields
  // Raised when a request switched the channel group of a multi-channel
  // recorder: the compose thread then starts the channel's decoders afresh.
  uint32_t dwDecoderGeneration = 0;
};

// What the receivers' last call completed, without the data itself.
struct ReadyFrames {
  uint8_t bImageFrameReady = 0;
  uint8_t bAudioFrameReady = 0;
  uint8_t bFrameType = 0;     // 1 intra, 2 predicted, 3 parameter sets
  uint8_t bFieldMode = 0;     // 3 whole frames, 2 fields
  uint8_t bUserDataOnly = 0;  // a marker frame: user-data start code and zero words
  uint16_t wVideoWidth = 0, wVideoHeight = 0;
  uint16_t wPictureHdrOffset = 0;  // where the coded picture begins in the frame
  uint32_t dwImageTimeStamp = 0;   // ms
  uint32_t dwAudioTimeStamp = 0;   // ms
  int32_t nMultiSubChannel = 0;    // channel carried by the last video frame
  // The stream channel of the video frame when it completed: a receive call may
  // go on to read audio packets, whose stream information replaces the record's.
  int32_t nImageStreamChannel = 0;
  // The frame-rate limiter held this picture back: it is decoded (later pictures
  // may refer to it) but not delivered.
  uint8_t bPictureHeld = 0;
  // An H.264 frame (one NAL unit) that the RTP marker does not end: more of its
  // access unit follows, so the decoder waits for the rest of the picture.
  uint8_t bPictureContinues = 0;
};

// Values the RTP header extension carries: stream kind, status bytes, the event
// flags and channel masks, the texts, the channel list and the device time.
struct StreamInfoState {
  uint8_t bDeviceTimeValid = 0;
  platform::SystemTime stDeviceTime{};
  uint8_t bStatusMaskAValid = 0, bStatusMaskBValid = 0;  // MOTION, ALARM
  uint16_t wStatusMaskA = 0, wStatusMaskB = 0;
  uint8_t bStreamKind = 0;
  uint8_t bStatusByte = 0, bStatusByte2 = 0;
  uint8_t bVLossValid = 0, bMicrophoneValid = 0, bVCoverValid = 0, bRecordValid = 0;
  uint16_t wVLossMask = 0, wMicrophoneMask = 0, wVCoverMask = 0, wRecordMask = 0;
  uint8_t baChannelList[16] = {};
  uint8_t bText0F03Valid = 0, bText0F05Valid = 0, bText0F04Valid = 0, bText0F08Valid = 0,
          bText0F0AValid = 0;
  char chText0F03[32] = {};
  char chText0F05[64] = {};
  char chText0F04[64] = {};
  char chText0F08[128] = {};
  char chText0F0A[64] = {};
  int32_t nStreamChannel = 0;  // the frame's channel in a multi-channel stream
  uint8_t bStreamFlag = 0;
  uint8_t bChannelListFlag = 0;
  int32_t nFieldModeExt = 0;
  uint32_t dwExtLimitValue = 0;
  // Images of the header-extension parser's channel-list and second-time blocks,
  // laid out by that parser and carried unchanged to the frame records.
  uint8_t baChannelListBlock[512] = {};
  uint8_t baSecondTimeBlock[32] = {};
};

struct StreamRates {
  float ftImgTC_FrameRate = 0;  // the stream's frames per second
  float ftFrameRate = 0;        // delivered frames per second (the frame-rate limiter)
  float ftImgTC_BitRate = 0;    // kbit/s
};

// Everything a frame takes along to the compose thread, besides its data: the
// caller's callbacks (QMX_CALLBACKS: pfnGetBits ... dwUserData) included.
struct FrameSnapshot : ChannelIdentity,
                       DeliverySettings,
                       ReadyFrames,
                       StreamInfoState,
                       StreamRates,
                       QMX_CALLBACKS {};

// Value-initialised (all zero, sockets closed) when allocated.
struct MediaDataRec : FrameSnapshot {
  using Socket = platform::net::Socket;
  Socket hCmdSocket = platform::net::kNoSocket;
  Socket hCtrlSocket = platform::net::kNoSocket;
  Socket hVideoSocket = platform::net::kNoSocket;
  Socket hAudioSocket = platform::net::kNoSocket;
  char chPassword[32] = {};
  uint32_t dwPort = 0;
  uint8_t bUseRtsp = 0;
  uint8_t bTransport = 0;  // kTransport*
  uint8_t bIsTunnelOverHTTP = 0;
  int32_t nVideoSources = 0;  // -1 = not announced
  int32_t nAudioSources = 0;
  int32_t nVideoChannelId = 0, nAudioChannelId = 0, nCtrlChannelId = 0;
  uint8_t bPacketKind = 0;
  uint8_t bIndependentView = 0;
  char chSessionId[64] = {};
  char chProductName[32] = {};
  char chProductIdMinor[32] = {};
  char chDeviceTitle[32] = {};
  char chRecordNote[64] = {};
  char chFirmwareVersion[32] = {};
  char chServerLanguage[32] = {};
  char chCapability[16] = {};
  char chPropertiesOption[32] = {};
  uint8_t baMacAddress[6] = {};
  uint8_t bUserLevel = 0;
  uint32_t dwLegacyUserLevel = 0;
  uint32_t dwLifeTime = 0;  // ms, 0 = unlimited
  uint32_t dwFrameRate = 0;
  uint32_t dwLastKeptTime = 0;
  float ftFrameCount = 0;
  Stopwatch swFrameRate{};

  // Header state of the current packet or frame.
  uint16_t wHdrPacketSeq = 0;
  uint32_t dwHdrPayloadLen = 0;
  uint32_t dwImageCurrTimeStamp = 0;
  // The stream information of the RTP packets: seen at all on this channel, and
  // whether the last that carried it held the device clock (item 0x0F01). A
  // stream without it takes the RTP clock's times; a device that sends no clock
  // never will, so its encoded frames do not wait for a valid device time.
  uint8_t bStreamInfoSeen = 0;
  uint8_t bHdrTimePresent = 0;
  // Values of the legacy recorders' frame headers. Several are stored only to be
  // carried with the frame: their meaning differs between recorder models.
  uint32_t dwHdrFlags = 0;      // the header's flag word
  uint16_t wHdrLength = 0;      // header bytes
  uint32_t dwHdrRecordLen = 0;  // header plus payload
  uint8_t baHdrIdent[32] = {};
  uint8_t bHdrInfo = 0;
  uint8_t bHdrSubInfo = 0;
  uint32_t dwHdrExtra = 0;
  uint8_t bHdrExt50Flag = 0;
  // Fields of the video servers' packet header (which some recorders use too).
  uint16_t wHdrVersion = 0;
  uint16_t wHdrFlags = 0;
  uint8_t bHdrGroup = 0, bHdrSubType = 0;
  uint16_t wHdrValue8 = 0, wHdrValue200 = 0, wHdrValue400 = 0;
  uint8_t bHdrIdentValid = 0;
  uint8_t bHdrExt137 = 0;
  // Family-2 login: the INF block's flag word (bit 0: the alarm inputs are relay
  // contacts and the recorder honours RETR), and which of the two frame headers
  // the recorder puts on its stream (1 = the family-1 header).
  uint32_t dwInfFlags = 0;
  uint8_t bFamily1Header = 0;

  uint8_t bMakerServer = 0;
  uint8_t bKeepDeviceConfig = 0;
  uint8_t bAdjustConnectFlag = 0, bRemoveFlag = 0, bLifeTimeEnd = 0, bRenderError = 0;
  uint8_t bRtpMode = 0;
  // Set once the channel has been removed; QMX_Stop waits on it. Shared, since
  // the waiter may outlive the channel.
  std::shared_ptr<platform::Event> hRemoveEvent = std::make_shared<platform::Event>(false);
  uint32_t nExConnectLevel = 0;
  int32_t nCallErrorCode = 0;
  char chCallErrorText[128] = {};
  int32_t nIsNATConn = 0;
  Stopwatch swNoData{}, swTimeout{}, swLifeTime{}, swKeepAlive{}, swRtcp{};
  Stopwatch swSingleSequence{}, swQuadSequence{};
  Stopwatch swClockSync{};

  // Channel-group state of multi-channel recorders.
  int32_t nDevcmdSubChannel = 0;  // the selected single channel
  uint8_t bSingleSequenceOn = 0;
  uint8_t bQuadSequenceOn = 0;
  int32_t nSingleSequenceSeconds = 0;
  int32_t nQuadSequenceSeconds = 0;

  std::unique_ptr<uint8_t[]> pParamSetFrame;
  uint32_t dwParamSetLen = 0;
  uint8_t bPayloadType = 0;
  std::unique_ptr<platform::Event> hFrameEvent;
  uint8_t* pCurrVideoRec = nullptr;  // points into the VideoDataRec frame area
  uint32_t dwImageStrmLen = 0;
  int32_t nImageTimeStampItva = 0;
  uint32_t dwPrevImageTimeStamp = 0;
  uint32_t dwTimeStampWrap = 0;
  uint32_t dwByteCount = 0;
  uint32_t dwImageCount = 0;
  uint16_t wLastVideoSequence = 0, wVideoSequence = 0;
  Stopwatch swBitRate{};
  uint8_t bAudioOn = 0, bVideoFlag = 0;
  uint32_t dwGroupFrames = 0, dwRecordDuration = 0, dwSegmentNo = 0, dwSegmentFrames = 0,
           dwNextFrameOffset = 0, dwFileBytes = 0;
  uint8_t stFileHeader[80] = {};    // image of the stream file header
  uint8_t stFrameHeader[128] = {};  // image of the current frame header
  uint8_t bTalkBackOther = 0;
  uint8_t* pAudioFrame = nullptr;  // points into the AudioDataRec frame area
  uint32_t dwAudioStrmLen = 0;
  uint16_t wAudioPictureHdrOffset = 0;
  std::unique_ptr<uint8_t[]> pAudioFrameArray;  // kAudioWorkArray bytes
  int32_t nAudioTimeStampItva = 0;
  uint32_t dwPrevAudioTimeStamp = 0;
  uint16_t wLastAudioSequence = 0, wAudioSequence = 0;
  // Status record of a firmware upload; its first byte is the state.
  std::unique_ptr<uint8_t[]> pRemoteStatus;
  Socket hAudioOutSocket = platform::net::kNoSocket;
  uint8_t bAudioOut = 0;
  uint8_t bLastTalkBackByte = 0;

  // Receive state of the RTP/HTTP stream on the TCP connection.
  uint8_t baRecvResideBuffer[kRecvResideBuffer] = {};
  uint8_t* pRecvPos = nullptr;
  uint32_t dwRecvResideLen = 0;
  int32_t nCurrRecvResideLen = 0;
  uint8_t baRecvCarry[kRecvCarryArea] = {};
  uint8_t bRecvPacketOpen = 0;
  uint32_t dwPacketLen = 0;  // header plus payload; with TCP also the interleave header
  uint16_t wHdrLen = 0;
  uint8_t bHdrMarker = 0;
  uint8_t bHdrFrameStart = 0;
  uint32_t dwFrameTypeOffset = 0;
  uint32_t dwJpegHeaderOffset = 0;
  // Expected text length of a status-stream part; for a download, the body
  // length its answer announced (the answer line and the stream together).
  uint32_t dwContentLength = 0;
};

class LiveReader;

// Owns one channel's record, its buffers and its RTSP session.
class MediaDataHolder {
 public:
  MediaDataHolder();
  virtual ~MediaDataHolder();
  MediaDataHolder(const MediaDataHolder&) = delete;
  MediaDataHolder& operator=(const MediaDataHolder&) = delete;

  // Resets the record and buffers to their zero state without closing anything:
  // used on a holder whose contents another holder has taken over.
  virtual int Clear();
  virtual int Alloc();

  int AllocVideoBuffer();
  int AllocAudioBuffer();
  int CreateRtsp();
  // Takes over the other holder's record, buffers and RTSP session. This is a
  // move: the other holder is left empty, so exactly one holder ever owns the
  // sockets, events and session.
  int CopyFrom(MediaDataHolder& other);
  // Closes sockets, events and the RTSP session and frees everything. (The live
  // engine keeps the decoders, in its own tables.)
  // Returns closeRTSP's result, 0 when there was no session.
  int Close();

  LiveReader* pOwner = nullptr;
  std::unique_ptr<MediaDataRec> pMediaDataRec;
  std::unique_ptr<VideoDataRec> pVideoDataRec;
  std::unique_ptr<AudioDataRec> pAudioDataRec;
  std::unique_ptr<CRtsp> pRtsp;
};

class CgiMediaDataHolder : public MediaDataHolder {};

// Base of the per-family command objects.
class CommandTranslator {
 public:
  virtual ~CommandTranslator() = default;
  virtual int Prepare() { return 1; }  // called once right after creation
  // The legacy families' pair: read a configuration record, block or status
  // (`size`: in, the record's capacity; out, the length read), and write one or
  // send a command.
  virtual int SendRequest(MediaDataHolder&, int /*request*/, void* /*record*/, uint32_t* /*size*/) {
    return 1;
  }
  virtual int ParseAnswer(MediaDataHolder&, int /*request*/, const void* /*record*/,
                          uint32_t /*size*/) {
    return 1;
  }
  // The CGI pair: send a request given as a URL; read an answer into a record.
  virtual int SendCgiRequest(MediaDataHolder&, int /*mode*/, const char* /*url*/, char* /*answer*/,
                             uint32_t* /*answerLen*/) {
    return 1;
  }
  virtual int ParseCgiAnswer(const char* /*url*/, const char* /*answer*/, uint32_t /*answerLen*/,
                             void* /*record*/) {
    return 1;
  }

  LiveReader* pOwner = nullptr;
};

class LiveReaderBase {
 public:
  virtual ~LiveReaderBase() = default;
};

// Progress callback of a reader: (a, b, c, user value). Arguments are pointer
// wide because one of them may carry a host text.
using ReaderProgressProc = int (*)(intptr_t a, intptr_t b, intptr_t c, uintptr_t user);

// What a reader's command clients answer with. The live engine's profile is the
// default; the download road's build of this code differs in these values only
// (a smaller reply buffer, its own codes for HTTP statuses, and a plain 0 for
// network and allocation failures).
struct CommandClientProfile {
  uint32_t replyBuffer;               // bytes for the reply head and body together
  int (*statusToResult)(int status);  // a status other than 200
  int networkFailure;                 // connect, send or receive failed
  int allocationFailure;              // the reply buffer could not be had
};
extern const CommandClientProfile kLiveClientProfile;

class LiveReader : public LiveReaderBase {
 public:
  LiveReader();
  ~LiveReader() override;
  LiveReader(const LiveReader&) = delete;
  LiveReader& operator=(const LiveReader&) = delete;

  virtual int Init();
  // 1 when the first four bytes start a JPEG, MPEG or H.264 picture or a legacy
  // frame head. Fewer than four bytes never do.
  virtual int IsFrameStart(const uint8_t* buffer, size_t length);
  virtual int Login(MediaDataHolder& holder);
  virtual int OpenAudioOut(MediaDataHolder&) { return 1; }
  virtual int SendRateReport(MediaDataHolder&) { return 1; }
  virtual int ReceiveRtsp(MediaDataHolder&) { return 1; }
  virtual int ComposeImageFrame(MediaDataHolder&) { return 1; }
  virtual int ComposeAudioFrame(MediaDataHolder&) { return 1; }
  virtual int ComposeAudioOutFrame(MediaDataHolder&, const uint8_t* /*data*/, uint32_t /*length*/) {
    return 1;
  }
  virtual int LoadRtspFrame(MediaDataHolder&) { return 1; }
  virtual int ViridAriduve(MediaDataHolder&, int /*readable*/) { return 1; }
  virtual int ParsePacketHeader(MediaDataHolder&, const uint8_t* /*data*/, uint32_t /*length*/) {
    return 1;
  }
  virtual int ReadContentLength(const char* /*part*/, uint32_t /*length*/, MediaDataHolder&) {
    return 1;
  }
  virtual int ReadContentBody(const char* /*part*/, uint32_t /*length*/, MediaDataHolder&) {
    return 1;
  }
  virtual int ParserRTPExHeadOverRTSP(const uint8_t* /*data*/, uint32_t /*length*/,
                                      void* /*streamInfo*/) {
    return 1;
  }
  virtual int LoadRtpHeader(MediaDataHolder&, const uint8_t* /*data*/, uint32_t /*length*/) {
    return 1;
  }
  // One request and its answer. request/requestLen: path and query (or the binary
  // request of family 3); body/bodyLen: extra bytes sent after the request;
  // answer/answerCap: the caller's buffer and its capacity; answerLen: out.
  // Time-outs in seconds.
  virtual int RequestAndRespondCmd(MediaDataHolder& holder, const char* request,
                                   uint32_t requestLen, const uint8_t* body, uint32_t bodyLen,
                                   char* answer, uint32_t answerCap, uint32_t* answerLen,
                                   uint32_t sendTimeoutSec, uint32_t recvTimeoutSec, int unused);
  virtual int UpdateFrameRate(MediaDataHolder& holder);
  virtual int UpdateBitRate(MediaDataHolder& holder);
  virtual int SetCallback(ReaderProgressProc callback, uintptr_t user);
  virtual ReaderProgressProc GetCallback();
  virtual int CallCallback(intptr_t a, intptr_t b, intptr_t c);
  virtual int IsCancelled(int* flag);
  virtual int Cancel(int on);
  virtual int CancelAndWait(int on);
  virtual int GetRemoteStatus(int pathIndex, MediaDataHolder& holder);
  // The recording file set (streamcore/recfile): files are descriptors, -1 for
  // an absent file. The first argument of RecordWrite is not used.
  virtual int RecordSwitch(int groupFile, MediaDataHolder& holder);
  virtual int RecordWrite(int unused, int streamFile, int indexFile, int groupFile,
                          MediaDataHolder& holder);
  virtual int RecordEnd(int streamFile, int groupFile, MediaDataHolder& holder);
  virtual int SetVideoChannel(MediaDataHolder&) { return 1; }

  // Reads a login answer into the record: 1, or 0 when a maker-banner device's
  // status head is not "0" and "OK".
  int ParserReq1Data(const char* answer, uint32_t length, MediaDataHolder& holder);
  static int UsesRtsp(const MediaDataHolder& holder);
  // Frame type of a complete video frame into bFrameType; see the .cpp.
  static int ProbeFrameType(const uint8_t* frame, uint32_t length, MediaDataHolder& holder);

  std::unique_ptr<MediaDataHolder> pMediaDataHolder;
  std::unique_ptr<CommandTranslator> pCommandTranslator;  // destroyed first
  LiveContext* pLiveContext = nullptr;
  uintptr_t dwCallbackUser = 0;
  ReaderProgressProc pfnCallback = nullptr;
  platform::Event hCancelEvent{false};
  platform::Event hCancelDoneEvent{false};
  int32_t nChannel = 0;
  // When set, ends the socket waits of this reader's requests at once: a worker
  // that is asked to stop does not sit out a silent device's time-outs.
  platform::Event* pStopEvent = nullptr;
  const CommandClientProfile* pClientProfile = &kLiveClientProfile;

 protected:
  // Lets a family class install its own holder and translator from Init.
  int initWith(std::unique_ptr<MediaDataHolder> holder,
               std::unique_ptr<CommandTranslator> translator);
};

// The cancel wait of CancelAndWait, in platform milliseconds.
inline constexpr uint32_t kCancelWaitMs = 30000;

}  // namespace streamcore
