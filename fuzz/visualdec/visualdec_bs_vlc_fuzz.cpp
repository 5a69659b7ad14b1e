// The variable-length decoders on their own: coefficient blocks (intra, inter,
// reversible), intra DC differentials, motion vectors with every f_code and the
// direct-mode vectors of B pictures, read from fuzzed bits until they fail or the
// data ends.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "decoders/mpeg4/mpeg4_bitstream.h"
#include "decoders/mpeg4/mpeg4_blocks.h"
#include "decoders/mpeg4/mpeg4_bvop.h"
#include "decoders/mpeg4/mpeg4_tables.h"

using namespace visualdec;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t mode = data[0];
  auto s = std::make_unique<Mpeg4DecState>();
  Mpeg4LoadPacket(s.get(), data + 1, static_cast<uint32_t>(size - 1));
  const uint8_t* scans[3] = {kZigzagScan, kAlternateHorizontalScan, kAlternateVerticalScan};
  static const CoefTable kTables[4] = {CoefTable::kIntra, CoefTable::kInter, CoefTable::kIntraRvlc,
                                       CoefTable::kInterRvlc};
  for (int n = 0; n < 4096 && !Mpeg4PastEnd(s.get()); ++n) {
    int result = kOk;
    switch ((mode + n) % 5) {
      case 0: {
        alignas(16) int16_t block[64] = {};
        CoefPositions p;
        const CoefTable table = kTables[(mode >> 3) & 3];
        const bool intra = table == CoefTable::kIntra || table == CoefTable::kIntraRvlc;
        result = Mpeg4DecodeCoefs(s.get(), block, scans[(mode >> 5) % 3], intra ? 1 : 0, table,
                                  (mode & 0x80) != 0 && table == CoefTable::kInter, &p);
        if (result == kOk && (p.count < 0 || p.count > 64)) __builtin_trap();
        break;
      }
      case 1: {
        int dc;
        result = Mpeg4DecodeIntraDc(s.get(), (n & 1) != 0, &dc);
        break;
      }
      case 2: {
        const int fcode = 1 + n % 7;
        Mv v{static_cast<int>(n % 64) - 32, 5 - static_cast<int>(n % 11)};
        result = Mpeg4DecodeMv(s.get(), &v, fcode);
        // The sum wraps into the f_code's range.
        const int range = 16 << fcode;
        if (result == kOk && (v.x < -range || v.x >= range || v.y < -range || v.y >= range))
          __builtin_trap();
        break;
      }
      case 3: {
        Mpeg4MbInfo col{};
        for (int b = 0; b < 4; ++b) {
          col.mv[b][0] = static_cast<int16_t>(n * 7 - 300);
          col.mv[b][1] = static_cast<int16_t>(200 - n * 3);
        }
        Mv fwd[4], bwd[4];
        result = Mpeg4DirectMv(s.get(), col, fwd, bwd, 1 + n % 5, 2 + n % 9, false, n % 3);
        break;
      }
      default: {
        const int16_t field[4] = {static_cast<int16_t>(n), static_cast<int16_t>(-n), 7, -9};
        s->b_first_trb = static_cast<int32_t>(n % 7) - 2;  // also zero and negative
        s->top_field_first = n & 1;
        Mv out[4];
        result = Mpeg4DirectMvField(s.get(), n & 1, (n >> 1) & 1, field, out, n % 4, n % 5, false);
        break;
      }
    }
    if (result != kOk) break;
  }
  return 0;
}
