#include "streamcore/protocol/server/server_encoder_config.h"

#include <array>
#include <cstddef>

#include "streamcore/login_block.h"

namespace streamcore {

namespace {

// Byte offsets in the PENTA record.
constexpr int kModeFlag = 4;
constexpr int kMainHeight = 16;
constexpr int kQuantiser = 17;
constexpr int kJpegQuality = 97;

// One mode's bytes; the heights in 16-line rows for NTSC and for PAL. The
// meaning of the bytes other than sizes and quality belongs to the server; they
// are written exactly as its configuration program writes them.
struct ModeRow {
  uint8_t b2, b3, b13, b14, mainWidth, mainHeightNtsc, mainHeightPal, b20, secondWidth,
      secondHeightNtsc, secondHeightPal, b98, b99, b100;
};

constexpr std::array<ModeRow, 6> kModes{{
    {0, 0, 0, 0, 44, 30, 36, 0, 44, 30, 36, 0, 0, 1},     // 0: full-size MJPEG
    {0, 0, 0, 0, 44, 30, 36, 0, 22, 15, 18, 1, 1, 1},     // 1: full-size MPEG-4
    {0, 0, 2, 1, 22, 15, 18, 0, 22, 15, 18, 0, 0, 1},     // 2: half size, whole frames
    {0xF1, 1, 2, 0, 22, 15, 18, 0, 22, 15, 18, 0, 0, 0},  // 3: half size, fields
    {0, 0, 0, 0, 44, 30, 36, 0, 22, 15, 18, 1, 1, 1},     // 4: as 1, extra operation
    {0xF1, 1, 2, 0, 22, 15, 18, 0, 22, 15, 18, 0, 0, 0},  // 5: as 3, extra operation
}};

constexpr std::array<uint8_t, 4> kMpeg4Quantiser{4, 5, 8, 10};
constexpr std::array<uint8_t, 4> kJpegQualities{70, 70, 50, 30};

bool fullSize(uint8_t resolution) {
  return resolution == 1 || resolution == 3;
}

}  // namespace

int ChooseEncoderMode(EncoderChoice& c) {
  const bool extra = c.bExtraOperation == 1;
  if (c.bStreamFormat == kStreamMpeg4) {
    if (fullSize(c.bResolution)) {
      c.bFieldMode = 3;
      return extra ? 4 : 1;
    }
    if (extra) return 5;
    return c.bFieldMode == 3 ? 2 : 3;
  }
  if (c.bStreamFormat == kStreamMjpeg) {
    c.bExtraOperation = 0;
    if (fullSize(c.bResolution)) {
      c.bFieldMode = 3;
      return 0;
    }
    return c.bFieldMode == 3 ? 2 : 3;
  }
  return kNoEncoderMode;
}

int ApplyEncoderMode(uint8_t* penta, EncoderChoice& c) {
  switch (penta[kMainHeight]) {
    case 15:
    case 30:
      c.bVideoSystem = 0;
      break;
    case 18:
    case 36:
      c.bVideoSystem = 1;
      break;
    default:
      break;
  }
  const int mode = ChooseEncoderMode(c);
  if (mode == kNoEncoderMode) return mode;

  const ModeRow& m = kModes[static_cast<size_t>(mode)];
  const bool pal = c.bVideoSystem != 0;
  penta[kModeFlag] = mode <= 3 ? 2 : 0;
  penta[2] = m.b2;
  penta[3] = m.b3;
  penta[13] = m.b13;
  penta[14] = m.b14;
  penta[15] = m.mainWidth;
  penta[16] = pal ? m.mainHeightPal : m.mainHeightNtsc;
  penta[20] = m.b20;
  penta[95] = m.secondWidth;
  penta[96] = pal ? m.secondHeightPal : m.secondHeightNtsc;
  penta[98] = m.b98;
  penta[99] = m.b99;
  penta[100] = m.b100;

  if (c.bStreamFormat == kStreamMpeg4) {
    penta[kQuantiser] = kMpeg4Quantiser[c.bQuality < 4 ? c.bQuality : 1];
  } else {
    penta[kJpegQuality] = kJpegQualities[c.bQuality < 4 ? c.bQuality : 0];
  }
  return mode;
}

}  // namespace streamcore
