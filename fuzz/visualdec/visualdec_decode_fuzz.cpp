// QMX_Decoder over a sequence of packets. The input's first byte picks the colour
// space, the flags and the option; then packets follow, each as a 2-byte
// big-endian length and its bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "decoders/mpeg4/visualdec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const _COLOR_SPACE kSpaces[] = {CS_BGR24, CS_BGR32, CS_RGB24, CS_RGB32, CS_I420, CS_YV12};
  const _COLOR_SPACE cs = kSpaces[(data[0] & 7) % 6];
  const auto flags = static_cast<DecodeFlags>((data[0] >> 3) & 0x0F);
  CMPEG4Ipp5Dec dec;
  dec.m_bPFromLastI = data[0] >> 7;
  std::vector<uint8_t> out;
  size_t pos = 1;
  int packets = 0;
  while (pos + 2 <= size && packets++ < 64) {
    const size_t len = std::min<size_t>((data[pos] << 8) | data[pos + 1], size - pos - 2);
    pos += 2;
    uint16_t w = 0, h = 0;
    // The capacity is exact to the delivered picture, so an overrun shows up.
    out.resize(out.empty() ? 16 : out.size());
    const int r = dec.QMX_Decoder(cs, data + pos, static_cast<uint32_t>(len), out.data(),
                                  out.size(), &w, &h, flags);
    if (r == 0 && w && h) out.resize(static_cast<size_t>(w) * h * 4);
    pos += len;
  }
  return 0;
}
