// The decoder instances of the live channels: one H.264 and one MPEG-4 decoder
// per channel 1-4 and sub-channel 0-16, made by the first frame that needs one
// and kept until the channel goes. Only the compose thread touches them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "streamcore/live/access_unit.h"

class CMPEG4Ipp5Dec;
class CH264Ipp5Dec;

namespace live {

inline constexpr int kDecoderChannels = 4;
inline constexpr int kDecoderSubChannels = 17;

// What one decode is given and gives back.
struct DecodeJob {
  int channel = 0;     // 1-4
  int subChannel = 0;  // 0-16
  int colorSpace = 0;
  uint8_t flags = 0;
  const uint8_t* data = nullptr;
  uint32_t length = 0;
  uint8_t* out = nullptr;
  size_t capacity = 0;
  uint16_t width = 0;  // in: the size announced (0 = unknown); out: decoded
  uint16_t height = 0;
  uint8_t streamStarted = 0;  // MPEG-4 of the legacy families: P from last I
  // H.264: more NAL units of this picture follow; nothing is decoded yet.
  bool pictureContinues = false;
};

class DecoderTable {
 public:
  DecoderTable() = default;
  ~DecoderTable() { DeleteAll(); }
  DecoderTable(const DecoderTable&) = delete;
  DecoderTable& operator=(const DecoderTable&) = delete;

  static bool inRange(int channel, int subChannel) {
    return channel >= 1 && channel <= kDecoderChannels && subChannel >= 0 &&
           subChannel < kDecoderSubChannels;
  }

  // Results as the decoders give them: 1 a picture, 0 none, negative a failure.
  // H.264 frames are gathered into access units, each decoded when it is whole.
  int DecodeH264(DecodeJob& job);
  int DecodeMpeg4(DecodeJob& job);
  // Restarts the channel's MPEG-4 decoders at the next stream headers.
  void ResetMpeg4(int channel);
  void DeleteChannel(int channel);
  void DeleteAll();

 private:
  static size_t index(int channel, int sub) {
    return static_cast<size_t>(channel - 1) * kDecoderSubChannels + static_cast<size_t>(sub);
  }
  int decodeH264(CH264Ipp5Dec& decoder, DecodeJob& job, const uint8_t* data, uint32_t length);

  std::array<CH264Ipp5Dec*, kDecoderChannels * kDecoderSubChannels> h264_{};
  std::array<AccessUnit, kDecoderChannels * kDecoderSubChannels> units_;
  std::array<CMPEG4Ipp5Dec*, kDecoderChannels * kDecoderSubChannels> mpeg4_{};
};

// JPEG pictures need no retained state.
int DecodeJpegPicture(DecodeJob& job);

}  // namespace live
