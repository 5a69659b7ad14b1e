#include "decoders/h264/h264_frame_type.h"

namespace h264scan {

int64_t ReadUe(BitReader& r) {
  const uint64_t totalBits = static_cast<uint64_t>(r.length) * 8;
  uint64_t pos = r.bitPos;
  int zeros = 0;
  for (;;) {
    if (pos >= totalBits) return -1;
    const int bit = (r.data[pos >> 3] >> (7 - (pos & 7))) & 1;
    ++pos;
    if (bit) break;
    if (++zeros > 31) return -1;
  }
  if (pos + static_cast<uint64_t>(zeros) > totalBits) return -1;
  uint64_t value = 0;
  for (int i = 0; i < zeros; ++i, ++pos)
    value = (value << 1) | ((r.data[pos >> 3] >> (7 - (pos & 7))) & 1);
  r.bitPos = pos;
  return static_cast<int64_t>((uint64_t{1} << zeros) - 1 + value);
}

int GetH264FrameType(const uint8_t* data, uint32_t length, uint8_t* type) {
  if (!data || !type || length < 5) return 0;
  int found = 0;
  for (uint32_t i = 0; i + 4 < length; ++i) {
    if (data[i] != 0 || data[i + 1] != 0 || data[i + 2] != 0 || data[i + 3] != 1) continue;
    found = 1;
    const uint8_t nal = data[i + 4] & 0x1F;
    if (nal == 1) {
      BitReader r{data + i + 5, length - i - 5, 0};
      // first_mb_in_slice, then slice_type. Reading the first value rather than
      // assuming it is 0 types the later slices of a many-slice picture right too.
      if (ReadUe(r) >= 0) {
        int64_t sliceType = ReadUe(r);
        if (sliceType > 4) sliceType -= 5;
        if (sliceType == 2)
          *type = 1;
        else if (sliceType == 0)
          *type = 2;
      }
      return 1;
    }
    if (nal == 5)
      *type = 1;
    else if (nal == 7)
      *type = 3;
  }
  return found;
}

}  // namespace h264scan
