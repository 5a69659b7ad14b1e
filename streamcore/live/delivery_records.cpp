#include "streamcore/live/delivery_records.h"

#include <algorithm>
#include <cstring>

#include "streamcore/protocol/base/audio_codec.h"
#include "streamcore/protocol/base/device_types.h"

namespace live {

namespace sc = streamcore;

namespace {

bool isCgiFamily(uint8_t family) {
  return family == sc::FAMILY_CGI || family == sc::FAMILY_CGI_MULTI;
}

void copyTag(char tag[4], const char* text) {
  std::memset(tag, 0, 4);
  std::memcpy(tag, text, std::min<size_t>(4, std::strlen(text)));
}

void modelTag(ComposeSlot& slot, char tag[4]) {
  switch (slot.bFamily) {
    case sc::FAMILY_CGI:
      copyTag(tag, "560");
      break;
    case sc::FAMILY_CGI_MULTI:
      copyTag(tag, "43X");
      break;
    case sc::FAMILY_SERVER:
      copyTag(tag, "842");
      break;
    case sc::FAMILY_BINARY:
      copyTag(tag, "847K");
      break;
    case sc::FAMILY_DVR:
      Family2ModelAndSize(slot, tag);
      break;
    default:
      std::memset(tag, 0, 4);
      break;
  }
}

uint8_t kindFormatCode(const ComposeSlot& s, bool audioFrame) {
  const bool cgi = isCgiFamily(s.bFamily);
  switch (s.bMedia) {
    case kMediaVideo:
      if (s.bStreamFormat == kStreamMpeg4) return cgi ? 1 : 2;
      if (s.bStreamFormat == kStreamMjpeg) return 0;
      if (s.bStreamFormat == kStreamH264) return 7;
      return 0;
    case kMediaVideoAudio:
      if (s.bStreamFormat == kStreamMpeg4) return cgi ? 4 : 5;
      if (s.bStreamFormat == kStreamMjpeg) return 3;
      if (s.bStreamFormat == kStreamH264) return 8;
      return 0;
    case kMediaAudio:
      if (audioFrame && s.bStreamFormat == kStreamH264) return 0;
      return 6;
    default:
      return 0;
  }
}

// The fields video and audio records share.
void fillCommon(ComposeSlot& s, BitsInfoBlock& b) {
  modelTag(s, b.chModelTag);
  b.bStreamKind = s.bStreamKind;
  b.bQuality = s.bQuality;
  b.bVlossFlag = s.bVLossValid;
  b.bMotionFlag = s.bStatusMaskAValid;
  b.bAlarmFlag = s.bStatusMaskBValid;
  b.bAlarmMask = static_cast<uint8_t>(s.wStatusMaskB & 0xFF);
  b.bMicrophoneFlag = s.bMicrophoneValid;
  b.bDeviceTimeValid = s.bDeviceTimeValid;
  b.bItem0F03Flag = s.bText0F03Valid;
  b.bStatusByte2 = s.bStatusByte2;
  b.wVlossMask = s.wVLossMask;
  b.wMotionMask = s.wStatusMaskA;
  b.wMicrophoneMask = s.wMicrophoneMask;
  b.wWidth = s.wVideoWidth;
  b.wHeight = s.wVideoHeight;
  b.stDeviceTime = s.stDeviceTime;
  std::memcpy(b.chItem0F03, s.chText0F03, sizeof b.chItem0F03);
  b.chItem0F03[sizeof b.chItem0F03 - 1] = 0;
  std::memcpy(b.chUser, s.chUser, sizeof b.chUser);
  b.chUser[sizeof b.chUser - 1] = 0;
  b.nSubChannel = s.nMultiSubChannel;
}

}  // namespace

void Family2ModelAndSize(ComposeSlot& s, char tag[4]) {
  const bool high = s.bResolution == 1;
  if (std::strncmp(s.chProductId, "847K", 4) == 0) {
    copyTag(tag, "847K");
    if (s.bVideoSystem <= 1) {
      s.wVideoWidth = high ? 704 : 352;
      s.wVideoHeight = s.bVideoSystem == 0 ? 240 : 288;
    }
  } else if (std::strncmp(s.chProductId, "572N", 4) == 0 ||
             std::strncmp(s.chProductId, "572Z", 4) == 0) {
    std::memcpy(tag, s.chProductId, 4);
    s.wVideoWidth = high ? 640 : 320;
    s.wVideoHeight = high ? 480 : 240;
  } else {
    copyTag(tag, "521U");
    if (s.bVideoSystem <= 1) {
      s.wVideoWidth = high ? 640 : 320;
      s.wVideoHeight = s.bVideoSystem == 0 ? 228 : 276;
    }
  }
}

void FillBitsVideo(ComposeSlot& s, BitsInfoBlock& b) {
  std::memset(&b, 0, sizeof b);
  fillCommon(s, b);
  b.pData = s.pVideo.get();
  b.dwLength = s.dwVideoLength;
  // The stream's field-mode byte (item 0x0F00).
  const uint8_t streamFieldMode = static_cast<uint8_t>(s.nFieldModeExt);
  b.bFieldMode = streamFieldMode;
  b.bKindFormat = kindFormatCode(s, false);
  b.bInterlaced = (streamFieldMode == 3 || s.nIsNeedCompose2Field == 1) ? 1 : 0;
  b.dwTimeStamp = s.dwImageTimeStamp;
  b.nCompose2Field = s.nIsNeedCompose2Field;
  b.nCutMode = s.nDevcmdCutMode;
  const bool legacyMpeg4 = s.bFamily == sc::FAMILY_DVR || s.bFamily == sc::FAMILY_BINARY;
  switch (s.bStreamFormat) {
    case kStreamMpeg4:
      b.bCodecClass = isCgiFamily(s.bFamily)           ? kCodecClassMpeg4
                      : s.bFamily == sc::FAMILY_SERVER ? kCodecClassMpeg4Server
                                                       : kCodecClassMpeg4Dvr;
      b.dwFrameType = legacyMpeg4 ? 0 : (s.bFrameType == 1 ? kFrameWordIntra : kFrameWordInter);
      break;
    case kStreamMjpeg:
      b.bCodecClass = kCodecClassMjpeg;
      break;
    case kStreamH264:
      b.bCodecClass = kCodecClassH264;
      b.dwFrameType = (s.bFrameType == 1 || s.bFrameType == 3) ? kFrameWordIntra : kFrameWordInter;
      break;
    default:
      break;
  }
}

void FillBitsAudio(ComposeSlot& s, BitsInfoBlock& b) {
  std::memset(&b, 0, sizeof b);
  fillCommon(s, b);
  b.pData = s.pAudio.get();
  b.dwLength = s.dwAudioLength;
  b.bCodecClass = s.bAudioFormat;
  b.bKindFormat = kindFormatCode(s, true);
  b.dwTimeStamp = s.dwAudioTimeStamp;
  b.dwFrameType = s.bAudioFormat == sc::kAudioMuLaw      ? kFrameWordMuLaw
                  : s.bAudioFormat == sc::kAudioImaAdpcm ? kFrameWordImaAdpcm
                                                         : 0;
}

uint8_t ResolutionCode(uint16_t w, uint16_t h, uint8_t previous) {
  switch (w) {
    case 176:
      return 4;
    case 320:
      return h == 240 ? 0 : 10;
    case 352:
      return 2;
    case 640:
      if (h == 480) return 1;
      if (h == 400) return 9;
      return previous;
    case 704:
    case 720:
      return 3;
    case 1280:
      switch (h) {
        case 720:
          return 5;
        case 960:
          return 6;
        case 1024:
          return 7;
        case 800:
          return 8;
        default:
          return 255;
      }
    default:
      return 255;
  }
}

float CutModeFrameRate(float rate, int32_t cutMode, uint16_t deviceType) {
  if (cutMode >= 1 && cutMode <= 4) return rate * 0.25f;
  if (cutMode == 5 || cutMode == 6) {
    // Eight-channel recorders show all eight in the nine-picture modes.
    const bool eight = sc::ChannelGroupSize(deviceType) == 8;
    return eight ? rate * 0.125f : rate / 9.0f;
  }
  if (cutMode == 7) return rate * 0.0625f;
  return rate;
}

uint8_t MuLawToPcm8(uint8_t code) {
  // ITU-T G.711 expansion to 16-bit linear.
  const uint8_t u = static_cast<uint8_t>(~code);
  const int exponent = (u >> 4) & 0x07;
  const int mantissa = u & 0x0F;
  int magnitude = (((mantissa << 3) + 0x84) << exponent) - 0x84;
  const int linear = (u & 0x80) ? -magnitude : magnitude;
  return static_cast<uint8_t>(linear / 256 + 128);  // division truncates toward zero
}

namespace {

// The head of an IMA ADPCM frame: its last bytes hold the decoder's start.
constexpr uint32_t kImaHead = 64;
constexpr uint32_t kImaPredictorAt = 60;  // little-endian i16
constexpr uint32_t kImaStepIndexAt = 62;

}  // namespace

bool DecodeAudioFrame(const ComposeSlot& s, uint8_t* out, size_t capacity,
                      RawAudioInfoBlock& block) {
  std::memset(&block, 0, sizeof block);
  block.dwTimeStamp = s.dwAudioTimeStamp;
  const uint8_t* in = s.pAudio.get();
  const uint32_t len = s.dwAudioLength;
  platform::WaveFormat& f = block.wfx;
  switch (s.bAudioFormat) {
    case sc::kAudioImaAdpcm: {
      if (len < kImaHead || !in) return false;
      const size_t codes = len - kImaHead;
      const size_t outBytes = codes * 4;
      if (outBytes > capacity || codes > sc::kAudioFrameArea) return false;
      // The devices' decoder (their encoders assume its step arithmetic); it
      // bounds the step index, a device byte, itself.
      const int predictor =
          static_cast<int16_t>(in[kImaPredictorAt] | (in[kImaPredictorAt + 1] << 8));
      int16_t samples[sc::kAudioFrameArea * 2];
      streamcore::ImaAdpcmDecode(codes, in + kImaHead, samples, in[kImaStepIndexAt], predictor);
      for (size_t i = 0; i < codes * 2; ++i) {
        out[2 * i] = static_cast<uint8_t>(samples[i] & 0xFF);
        out[2 * i + 1] = static_cast<uint8_t>((samples[i] >> 8) & 0xFF);
      }
      block.dwLength = static_cast<uint32_t>(outBytes);
      f = {1, 1, 8000, 16000, 2, 16, 0};
      break;
    }
    case sc::kAudioMuLaw:
      if (len > capacity || !in) return false;
      for (uint32_t i = 0; i < len; ++i) out[i] = MuLawToPcm8(in[i]);
      block.dwLength = len;
      f = {1, 1, 8000, 8000, 1, 8, 0};
      break;
    case sc::kAudioPcm16k:
      if (len > capacity || !in) return false;
      std::memcpy(out, in, len);
      block.dwLength = len;
      f = {1, 1, 16000, 32000, 2, 16, 0};
      break;
    default:
      return true;  // an unknown kind: empty record
  }
  block.pData = out;
  return true;
}

}  // namespace live
