#include "decoders/mpeg4/mpeg4_frame_type.h"

namespace mpeg4scan {

namespace {
constexpr uint32_t kVopStartCode = 0x1B6;
}  // namespace

int GetMpeg4FrameType(const uint8_t* data, uint32_t length, uint8_t* type) {
  if (!data || !type) return 0;
  uint32_t i = 0;
  while (i + 4 <= length) {
    const uint32_t word = (uint32_t{data[i]} << 24) | (uint32_t{data[i + 1]} << 16) |
                          (uint32_t{data[i + 2]} << 8) | data[i + 3];
    if (word < 0x100 || word > 0x1FF) {
      ++i;
      continue;
    }
    if (word == kVopStartCode) {
      if (i + 4 >= length) return 0;
      *type = (data[i + 4] >> 6) == 0 ? 1 : 2;
      return 1;
    }
    i += 4;
  }
  return 0;
}

}  // namespace mpeg4scan
