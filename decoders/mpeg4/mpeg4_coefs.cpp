// The block kit's coefficient stage: TCOEF codes (with their three escape forms
// and the reversible and H.263 variants), the intra DC differential and inverse
// quantisation by both methods.
#include <cstring>

#include "decoders/mpeg4/mpeg4_bitstream.h"
#include "decoders/mpeg4/mpeg4_blocks.h"

namespace visualdec {

namespace {

// Reads one non-escape code of the table; level is returned without sign.
inline int readPlainCode(Mpeg4DecState* s, const CoefLookup* lut, int bits, int* run, int* level,
                         int* last) {
  const CoefLookup& e = lut[Mpeg4ShowBits(s, bits)];
  if (!e.len || e.escape) return kBadBitstream;
  Mpeg4FlushBits(s, e.len);
  *run = e.run;
  *level = e.level;
  *last = e.last;
  return kOk;
}

// With `Dequant` the levels are stored inverse-quantised by the H.263 method
// (|F| = qmul |QF| + qadd), saving a second pass over the block.
template <bool Dequant>
int decodeCoefs(Mpeg4DecState* s, int16_t* block, const uint8_t* scan, int start, CoefTable table,
                bool shortHeader, int qmul, int qadd, CoefPositions* out) {
  const CoefLookup* lut = coefLookup(table);
  const int bits = coefLookupBits(table);
  const bool rvlc = table == CoefTable::kIntraRvlc || table == CoefTable::kInterRvlc;
  out->count = 0;
  out->lastScanIndex = -1;
  int i = start;
  // The common codes are read from a local window; escapes go through the reader.
  const uint8_t* ptr = s->bs_ptr;
  int bit = s->bs_bit;
  const uint8_t* const limit = s->bs_start + s->bs_len + kPacketPadding - 8;
  int count = 0;
  for (;;) {
    uint32_t window = 0;
    if (ptr < limit) {
      uint64_t w;
      std::memcpy(&w, ptr, 8);
      window = static_cast<uint32_t>((__builtin_bswap64(w) << bit) >> 32);
    }
    const CoefLookup& e = lut[window >> (32 - bits)];
    if (!e.len) {
      s->bs_ptr = ptr;
      s->bs_bit = bit;
      return kBadBitstream;
    }
    int run, level, last;
    if (!e.escape) {
      // The sign bit follows the code.
      level = (window << e.len) & 0x80000000u ? -e.level : e.level;
      run = e.run;
      last = e.last;
      bit += e.len + 1;
      ptr += bit >> 3;
      bit &= 7;
    } else {
      s->bs_ptr = ptr;
      s->bs_bit = bit;
      if (rvlc) {
        Mpeg4FlushBits(s, 4);
        if (!Mpeg4GetBit(s)) return kBadBitstream;
        last = Mpeg4GetBit(s);
        run = Mpeg4GetBits(s, 6);
        if (!Mpeg4GetBit(s)) return kBadBitstream;
        level = Mpeg4GetBits(s, 11);
        if (!Mpeg4GetBit(s)) return kBadBitstream;
        if (Mpeg4GetBits(s, 4) != 0) return kBadBitstream;
        if (Mpeg4GetBit(s)) level = -level;
        if (level == 0) return kBadBitstream;
      } else if (shortHeader) {
        Mpeg4FlushBits(s, 7);
        last = Mpeg4GetBit(s);
        run = Mpeg4GetBits(s, 6);
        level = static_cast<int8_t>(Mpeg4GetBits(s, 8));
        if (level == 0 || level == -128) return kBadBitstream;
      } else {
        Mpeg4FlushBits(s, 7);
        if (!Mpeg4GetBit(s)) {
          // Escape mode 1: the level is offset by the largest level of its run.
          if (readPlainCode(s, lut, bits, &run, &level, &last)) return kBadBitstream;
          level += coefMaxLevel(table, last, run);
          if (Mpeg4GetBit(s)) level = -level;
        } else if (!Mpeg4GetBit(s)) {
          // Escape mode 2: the run is offset by the largest run of its level, plus 1.
          if (readPlainCode(s, lut, bits, &run, &level, &last)) return kBadBitstream;
          run += coefMaxRun(table, last, level) + 1;
          if (Mpeg4GetBit(s)) level = -level;
        } else {
          last = Mpeg4GetBit(s);
          run = Mpeg4GetBits(s, 6);
          if (!Mpeg4GetBit(s)) return kBadBitstream;
          level = static_cast<int>(Mpeg4GetBits(s, 12) << 20) >> 20;
          if (!Mpeg4GetBit(s)) return kBadBitstream;
          if (level == 0) return kBadBitstream;
        }
      }
      ptr = s->bs_ptr;
      bit = s->bs_bit;
    }
    i += run;
    if (i > 63) break;
    const int pos = scan[i];
    if constexpr (Dequant) {
      const int v = level > 0 ? level * qmul + qadd : level * qmul - qadd;
      block[pos] = clampCoef(v);
    } else {
      block[pos] = static_cast<int16_t>(level);
    }
    out->pos[count++] = static_cast<uint8_t>(pos);
    if (last) {
      out->count = count;
      out->lastScanIndex = i;
      s->bs_ptr = ptr;
      s->bs_bit = bit;
      return kOk;
    }
    if (++i > 63) break;
  }
  out->count = count;
  s->bs_ptr = ptr;
  s->bs_bit = bit;
  return kBadBitstream;
}

}  // namespace

int Mpeg4DecodeCoefs(Mpeg4DecState* s, int16_t* block, const uint8_t* scan, int start,
                     CoefTable table, bool shortHeader, CoefPositions* out) {
  return decodeCoefs<false>(s, block, scan, start, table, shortHeader, 0, 0, out);
}

int Mpeg4DecodeCoefsH263(Mpeg4DecState* s, int16_t* block, const uint8_t* scan, int start,
                         CoefTable table, bool shortHeader, int qp, CoefPositions* out) {
  return decodeCoefs<true>(s, block, scan, start, table, shortHeader, 2 * qp,
                           (qp & 1) ? qp : qp - 1, out);
}

int Mpeg4DecodeIntraDc(Mpeg4DecState* s, bool luma, int* value) {
  const SymbolLookup& e =
      luma ? kDcSizeLumaLookup[Mpeg4ShowBits(s, 11)] : kDcSizeChromaLookup[Mpeg4ShowBits(s, 12)];
  if (!e.len) return kBadBitstream;
  Mpeg4FlushBits(s, e.len);
  const int size = e.value;
  if (size == 0) {
    *value = 0;
    return kOk;
  }
  int code = static_cast<int>(Mpeg4GetBits(s, size));
  if (!(code >> (size - 1))) code = code - (1 << size) + 1;
  if (size > 8) Mpeg4FlushBits(s, 1);  // marker_bit
  *value = code;
  return kOk;
}

void Mpeg4DequantInter(int16_t* block, const CoefPositions& p, int qp, const Mpeg4QuantSpec& spec) {
  if (!spec.mpeg) {
    const int add = (qp & 1) ? qp : qp - 1;
    for (int k = 0; k < p.count; ++k) {
      const int pos = p.pos[k];
      const int l = block[pos];
      const int v = l > 0 ? 2 * l * qp + add : 2 * l * qp - add;
      block[pos] = clampCoef(v);
    }
    return;
  }
  int sum = 0;
  for (int k = 0; k < p.count; ++k) {
    const int pos = p.pos[k];
    const int l = block[pos];
    const int a = l < 0 ? -l : l;
    int v = ((2 * a + 1) * spec.matrix[pos] * qp) >> 4;
    v = clampCoef(l < 0 ? -v : v);
    block[pos] = static_cast<int16_t>(v);
    sum += v;
  }
  // Mismatch control: an even sum toggles the last bit of the last coefficient.
  if (!(sum & 1)) block[63] ^= 1;
}

void Mpeg4DequantIntra(int16_t* block, int qp, int dcScaler, const Mpeg4QuantSpec& spec) {
  const int dc = clampCoef(block[0] * dcScaler);
  if (!spec.mpeg) {
    const int add = (qp & 1) ? qp : qp - 1;
    for (int pos = 1; pos < 64; ++pos) {
      const int l = block[pos];
      if (!l) continue;
      const int v = l > 0 ? 2 * l * qp + add : 2 * l * qp - add;
      block[pos] = clampCoef(v);
    }
    block[0] = static_cast<int16_t>(dc);
    return;
  }
  int sum = dc;
  for (int pos = 1; pos < 64; ++pos) {
    const int l = block[pos];
    if (!l) continue;
    const int a = l < 0 ? -l : l;
    int v = (2 * a * spec.matrix[pos] * qp) >> 4;
    v = clampCoef(l < 0 ? -v : v);
    block[pos] = static_cast<int16_t>(v);
    sum += v;
  }
  block[0] = static_cast<int16_t>(dc);
  if (!(sum & 1)) block[63] ^= 1;
}

}  // namespace visualdec
