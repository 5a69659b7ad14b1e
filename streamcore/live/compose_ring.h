// The hand-off between the network thread and the compose thread: five slots,
// each a snapshot of one channel at the moment its frame was complete. Two
// semaphores count them so that at most four are filled at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "streamcore/live/live_channel.h"

namespace live {

inline constexpr int kRingSlots = 5;

struct ComposeSlot {
  // identity
  uint32_t dwChannel = 0;
  uint32_t nDevcmdCutMode = 0;
  uint32_t dwExtraValue = 0;
  uint16_t wWebServer = 0;
  uint8_t bFamily = 0;
  char chUser[32] = {};
  char chHost[128] = {};
  char chProductId[32] = {};

  // frame state
  uint8_t bVideoReady = 0;
  uint8_t bDecodeStart = 0;
  uint8_t bEncodedDeliveryStart = 0;
  uint8_t bAudioReady = 0;
  uint8_t bVideoOff = 0;
  uint8_t bAudioOff = 0;
  uint8_t bStreamStarted = 0;
  uint8_t bFrameType = 0;
  uint8_t bStreamFormat = 0;
  uint8_t bPixelFormat = 0;
  uint8_t bAudioFormat = 0;
  uint8_t bMedia = 0;
  uint8_t bResolution = 0;
  uint8_t bQuality = 0;
  uint8_t bVideoSystem = 0;
  uint8_t bDeinterlace = 0;
  uint8_t bDecodeOption = 0;
  uint8_t bImageFlip = 0;
  uint32_t dwFieldMode = 0;
  uint32_t dwMarkerFrame = 0;

  // stream information
  uint8_t bDeviceTimeValid = 0;
  platform::SystemTime stDeviceTime{};
  StreamState stream;

  // rates
  float ftImgTC_FrameRate = 0;
  float ftFrameRate = 0;
  float ftImgTC_BitRate = 0;

  // time stamps
  uint32_t dwVideoTimeStamp = 0;
  uint32_t dwAudioTimeStamp = 0;

  // picture
  uint16_t wWidth = 0;
  uint16_t wHeight = 0;
  uint32_t dwSubChannel = 0;
  uint32_t nIsNeedCompose2Field = 0;
  uint16_t wPayloadOffset = 0;

  // data; the copies are made at the slot's first use and kept
  uint32_t dwVideoLength = 0;
  std::unique_ptr<uint8_t[]> pVideo;
  uint32_t dwAudioLength = 0;
  std::unique_ptr<uint8_t[]> pAudio;

  QMX_CALLBACKS callbacks{};
};

}  // namespace live
