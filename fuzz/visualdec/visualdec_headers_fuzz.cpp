// The header parsers: stream headers, then every VOP header and video packet
// header the bytes offer.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "decoders/mpeg4/mpeg4_bitstream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace visualdec;
  auto s = std::make_unique<Mpeg4DecState>();
  Mpeg4LoadPacket(s.get(), data, static_cast<uint32_t>(size));
  if (Mpeg4ScanStreamHeaders(s.get(), false) != kOk) return 0;
  if (s->video_object_layer_width < 1 || s->video_object_layer_width > kMaxDimension)
    __builtin_trap();
  s->mb_num_bits = 9;
  for (int n = 0; n < 32; ++n) {
    const int found =
        s->short_video_header ? Mpeg4SeekShortHeader(s.get()) : Mpeg4SeekStartCode(s.get(), 0xB6);
    if (!found) break;
    if (Mpeg4ParseVopHeader(s.get()) != kOk) continue;
    int quant = 0, hit = 0;
    Mpeg4ParseVideoPacketHeader(s.get(), &quant, &hit);
    if (hit && (quant < 1 || quant > 31)) __builtin_trap();
  }
  return 0;
}
