// The in/out record of one live channel login. Viewhub clears it and writes the
// inputs, QMX_Login completes the outputs before it returns and keeps no pointer
// to it afterwards. The record crosses library boundaries (program, Viewhub,
// Streamcore), so its size and every offset are fixed; all fields are native
// little-endian and every text is NUL-terminated within its width.
#pragma once

#include <cstddef>
#include <cstdint>

// One serial device row of the video-input and camera tables. The protocol code
// is what the device-type helpers test for PTZ support.
struct LoginSerialRow {
  uint8_t bProtocol;
  uint8_t bAddress;
  uint16_t wReserved;
  int32_t nBaudRate;
};
static_assert(sizeof(LoginSerialRow) == 8);

inline constexpr int kLoginVideoInputRows = 2;
inline constexpr int kLoginCameraRows = 16;

// Values of the block's fields, for everyone who fills or reads one.
// bTransport:
inline constexpr uint8_t kTransportTcp = 0;  // RTP inside the RTSP TCP connection
inline constexpr uint8_t kTransportUdp = 1;
// bStreamFormat:
inline constexpr uint8_t kStreamMpeg4 = 0;
inline constexpr uint8_t kStreamMjpeg = 1;
inline constexpr uint8_t kStreamH264 = 2;
inline constexpr uint8_t kStreamAuto = 255;
// bMedia:
inline constexpr uint8_t kMediaVideo = 0;
inline constexpr uint8_t kMediaVideoAudio = 1;
inline constexpr uint8_t kMediaAudio = 2;
// bPixelFormat of decoded pictures:
inline constexpr uint8_t kPixelBgr32 = 0;
inline constexpr uint8_t kPixelBgr24 = 1;
inline constexpr uint8_t kPixelI420 = 2;
// nExConnectLevel:
inline constexpr int32_t kConnectNormal = 0;
inline constexpr int32_t kConnectViridAriduve = 1;  // the watch-only status stream
inline constexpr int32_t kConnectDecodingOff = 2;   // start with decoding off

struct LoginBlock {
  char chUser[32];      // in
  char chPassword[32];  // in
  // in: address or host name; "NAT:" in front asks for a NAT connection. An
  // empty text gets the default device address of the live engine's settings.
  char chHost[128];
  uint16_t wPort;         // in (0 becomes 80) / out
  uint16_t wWebServer;    // in: 0 (becomes 17) logs in and learns the type; 3 and
                          // 0xFFFF skip the HTTP login. out: learned device type
  uint8_t bTransport;     // kTransport*
  uint8_t bStreamFormat;  // kStream*
  uint8_t bMedia;         // kMedia*
  uint8_t bQuality;
  uint8_t bResolution;
  uint8_t bPixelFormat;  // kPixel*
  // 1 on a re-login. The engine copies it into the channel's keep-device-config
  // byte: a device already identified and configured is not set up again.
  uint8_t bReLogin;
  uint8_t bReserved203;
  int32_t nResult;         // out, written only on failure
  int32_t nFrameRate;      // in: 0 becomes 30; below 28 limits delivered frames
  int32_t nFamily2Word;    // out, family 2 only
  uint16_t wImageWidth;    // out
  uint16_t wImageHeight;   // out
  uint8_t bUserLevel;      // out: 0 supervisor, 1 power user, 2 user, 3 guest
  uint8_t bVideoSystem;    // out: 0 NTSC, 1 PAL
  uint8_t bFamily1Option;  // in, and out for family 1
  uint8_t bReserved223;
  uint8_t bAudioChannel;  // in/out: RTSP "audio_ch" when media is 1; 0 = no selection
  uint8_t bReserved225[3];
  // out: device identity, the MAC address followed by copies of the video-system
  // and user-level bytes.
  uint8_t baMacAddress[6];
  uint8_t bIdentityVideoSystem;
  uint8_t bIdentityUserLevel;
  uint8_t bReserved236[32];
  int32_t nVideoInputCount;  // out, 0-2
  LoginSerialRow videoInputs[kLoginVideoInputRows];
  int32_t nCameraCount;  // out, 0-16
  LoginSerialRow cameras[kLoginCameraRows];
  char chProductId[32];       // out
  char chProductName[32];     // out
  char chProductIdMinor[32];  // out
  char chDeviceTitle[64];     // out
  uint8_t bReserved580[4];
  int32_t nTalkBackOn;          // in/out
  int32_t nTalkBackToChannel;   // in: low byte 0 = muted here; out: 1 = not muted
  int32_t nIndependentView;     // out
  int32_t nVideoSources;        // out
  int32_t nAudioSources;        // out
  char chCapability[16];        // out: the login answer's Capability text
  char chPropertiesOption[32];  // out
  int32_t nExConnectLevel;      // in/out: kConnect*
  int32_t nChannelGroup;        // in: 0 all channels, -1..-6 a group, > 0 one channel
  int32_t nFollowUp;            // in: 1 enables follow-up parameter requests
  int32_t nImageFlip;           // in/out
  int32_t nDisplayCovert;       // out: the device's covert-display setting (1 YES, 0 NO)
  int32_t nComposeFrame;        // in: non-zero overrides the two-field decision; out
};

static_assert(sizeof(LoginBlock) == 676);
static_assert(offsetof(LoginBlock, chPassword) == 32);
static_assert(offsetof(LoginBlock, chHost) == 64);
static_assert(offsetof(LoginBlock, wPort) == 192);
static_assert(offsetof(LoginBlock, wWebServer) == 194);
static_assert(offsetof(LoginBlock, bTransport) == 196);
static_assert(offsetof(LoginBlock, bStreamFormat) == 197);
static_assert(offsetof(LoginBlock, bMedia) == 198);
static_assert(offsetof(LoginBlock, bQuality) == 199);
static_assert(offsetof(LoginBlock, bResolution) == 200);
static_assert(offsetof(LoginBlock, bPixelFormat) == 201);
static_assert(offsetof(LoginBlock, bReLogin) == 202);
static_assert(offsetof(LoginBlock, nResult) == 204);
static_assert(offsetof(LoginBlock, nFrameRate) == 208);
static_assert(offsetof(LoginBlock, nFamily2Word) == 212);
static_assert(offsetof(LoginBlock, wImageWidth) == 216);
static_assert(offsetof(LoginBlock, wImageHeight) == 218);
static_assert(offsetof(LoginBlock, bUserLevel) == 220);
static_assert(offsetof(LoginBlock, bVideoSystem) == 221);
static_assert(offsetof(LoginBlock, bFamily1Option) == 222);
static_assert(offsetof(LoginBlock, bAudioChannel) == 224);
static_assert(offsetof(LoginBlock, baMacAddress) == 228);
static_assert(offsetof(LoginBlock, bIdentityVideoSystem) == 234);
static_assert(offsetof(LoginBlock, bIdentityUserLevel) == 235);
static_assert(offsetof(LoginBlock, nVideoInputCount) == 268);
static_assert(offsetof(LoginBlock, videoInputs) == 272);
static_assert(offsetof(LoginBlock, nCameraCount) == 288);
static_assert(offsetof(LoginBlock, cameras) == 292);
static_assert(offsetof(LoginBlock, chProductId) == 420);
static_assert(offsetof(LoginBlock, chProductName) == 452);
static_assert(offsetof(LoginBlock, chProductIdMinor) == 484);
static_assert(offsetof(LoginBlock, chDeviceTitle) == 516);
static_assert(offsetof(LoginBlock, nTalkBackOn) == 584);
static_assert(offsetof(LoginBlock, nTalkBackToChannel) == 588);
static_assert(offsetof(LoginBlock, nIndependentView) == 592);
static_assert(offsetof(LoginBlock, nVideoSources) == 596);
static_assert(offsetof(LoginBlock, nAudioSources) == 600);
static_assert(offsetof(LoginBlock, chCapability) == 604);
static_assert(offsetof(LoginBlock, chPropertiesOption) == 620);
static_assert(offsetof(LoginBlock, nExConnectLevel) == 652);
static_assert(offsetof(LoginBlock, nChannelGroup) == 656);
static_assert(offsetof(LoginBlock, nFollowUp) == 660);
static_assert(offsetof(LoginBlock, nImageFlip) == 664);
static_assert(offsetof(LoginBlock, nDisplayCovert) == 668);
static_assert(offsetof(LoginBlock, nComposeFrame) == 672);
