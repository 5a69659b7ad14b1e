#include "decoders/mpeg4/mpeg4_blocks.h"

#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "decoders/mpeg4/mpeg4_bitstream.h"

namespace visualdec {

namespace {

inline uint8_t clampPixel(int v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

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

}  // namespace

int Mpeg4DecodeCoefs(Mpeg4DecState* s, int16_t* block, const uint8_t* scan, int start,
                     CoefTable table, bool shortHeader, CoefPositions* out) {
  const CoefLookup* lut = coefLookup(table);
  const int bits = coefLookupBits(table);
  const bool rvlc = table == CoefTable::kIntraRvlc || table == CoefTable::kInterRvlc;
  out->count = 0;
  out->lastScanIndex = -1;
  int i = start;
  // The common codes are read from a local window; escapes go through the reader.
  const uint8_t* ptr = s->bs_ptr;
  int bit = s->bs_bit;
  for (;;) {
    const uint32_t window = Mpeg4PeekAt(s, ptr, bit);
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
    block[pos] = static_cast<int16_t>(level);
    out->pos[out->count++] = static_cast<uint8_t>(pos);
    if (last) {
      out->lastScanIndex = i;
      s->bs_ptr = ptr;
      s->bs_bit = bit;
      return kOk;
    }
    if (++i > 63) break;
  }
  s->bs_ptr = ptr;
  s->bs_bit = bit;
  return kBadBitstream;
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

// Integer inverse DCT after the separable fast form with 11-bit cosine constants
// (2048 * sqrt(2) * cos(k * pi / 16)); its accuracy meets IEEE 1180.
namespace {

constexpr int kW1 = 2841;
constexpr int kW2 = 2676;
constexpr int kW3 = 2408;
constexpr int kW5 = 1609;
constexpr int kW6 = 1108;
constexpr int kW7 = 565;

inline int16_t clampResidual(int v) {
  return static_cast<int16_t>(v < -256 ? -256 : (v > 255 ? 255 : v));
}

inline void idctRow(int16_t* b) {
  int x1 = b[4] << 11, x2 = b[6], x3 = b[2], x4 = b[1], x5 = b[7], x6 = b[5], x7 = b[3];
  if (!(x1 | x2 | x3 | x4 | x5 | x6 | x7)) {
    const int16_t v = static_cast<int16_t>(b[0] * 8);
    for (int i = 0; i < 8; ++i) b[i] = v;
    return;
  }
  int x0 = (b[0] << 11) + 128;
  int x8 = kW7 * (x4 + x5);
  x4 = x8 + (kW1 - kW7) * x4;
  x5 = x8 - (kW1 + kW7) * x5;
  x8 = kW3 * (x6 + x7);
  x6 = x8 - (kW3 - kW5) * x6;
  x7 = x8 - (kW3 + kW5) * x7;
  x8 = x0 + x1;
  x0 -= x1;
  x1 = kW6 * (x3 + x2);
  x2 = x1 - (kW2 + kW6) * x2;
  x3 = x1 + (kW2 - kW6) * x3;
  x1 = x4 + x6;
  x4 -= x6;
  x6 = x5 + x7;
  x5 -= x7;
  x7 = x8 + x3;
  x8 -= x3;
  x3 = x0 + x2;
  x0 -= x2;
  x2 = static_cast<int>((181LL * (x4 + x5) + 128) >> 8);
  x4 = static_cast<int>((181LL * (x4 - x5) + 128) >> 8);
  b[0] = static_cast<int16_t>((x7 + x1) >> 8);
  b[1] = static_cast<int16_t>((x3 + x2) >> 8);
  b[2] = static_cast<int16_t>((x0 + x4) >> 8);
  b[3] = static_cast<int16_t>((x8 + x6) >> 8);
  b[4] = static_cast<int16_t>((x8 - x6) >> 8);
  b[5] = static_cast<int16_t>((x0 - x4) >> 8);
  b[6] = static_cast<int16_t>((x3 - x2) >> 8);
  b[7] = static_cast<int16_t>((x7 - x1) >> 8);
}

inline void idctCol(int16_t* b) {
  int x1 = b[8 * 4] << 8, x2 = b[8 * 6], x3 = b[8 * 2], x4 = b[8 * 1], x5 = b[8 * 7],
      x6 = b[8 * 5], x7 = b[8 * 3];
  if (!(x1 | x2 | x3 | x4 | x5 | x6 | x7)) {
    const int16_t v = clampResidual((b[0] + 32) >> 6);
    for (int i = 0; i < 8; ++i) b[8 * i] = v;
    return;
  }
  int x0 = (b[0] << 8) + 8192;
  int x8 = kW7 * (x4 + x5) + 4;
  x4 = (x8 + (kW1 - kW7) * x4) >> 3;
  x5 = (x8 - (kW1 + kW7) * x5) >> 3;
  x8 = kW3 * (x6 + x7) + 4;
  x6 = (x8 - (kW3 - kW5) * x6) >> 3;
  x7 = (x8 - (kW3 + kW5) * x7) >> 3;
  x8 = x0 + x1;
  x0 -= x1;
  x1 = kW6 * (x3 + x2) + 4;
  x2 = (x1 - (kW2 + kW6) * x2) >> 3;
  x3 = (x1 + (kW2 - kW6) * x3) >> 3;
  x1 = x4 + x6;
  x4 -= x6;
  x6 = x5 + x7;
  x5 -= x7;
  x7 = x8 + x3;
  x8 -= x3;
  x3 = x0 + x2;
  x0 -= x2;
  x2 = static_cast<int>((181LL * (x4 + x5) + 128) >> 8);
  x4 = static_cast<int>((181LL * (x4 - x5) + 128) >> 8);
  b[8 * 0] = clampResidual((x7 + x1) >> 14);
  b[8 * 1] = clampResidual((x3 + x2) >> 14);
  b[8 * 2] = clampResidual((x0 + x4) >> 14);
  b[8 * 3] = clampResidual((x8 + x6) >> 14);
  b[8 * 4] = clampResidual((x8 - x6) >> 14);
  b[8 * 5] = clampResidual((x0 - x4) >> 14);
  b[8 * 6] = clampResidual((x3 - x2) >> 14);
  b[8 * 7] = clampResidual((x7 - x1) >> 14);
}

}  // namespace

void Mpeg4Idct(int16_t* block) {
  for (int r = 0; r < 8; ++r) idctRow(block + 8 * r);
  for (int c = 0; c < 8; ++c) idctCol(block + c);
}

void Mpeg4IdctReference(int16_t* block) {
  static const double kPi = std::acos(-1.0);
  double tmp[64];
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) {
      double sum = 0;
      for (int v = 0; v < 8; ++v) {
        for (int u = 0; u < 8; ++u) {
          const double cu = u ? 1.0 : std::sqrt(0.5);
          const double cv = v ? 1.0 : std::sqrt(0.5);
          sum += cu * cv * block[v * 8 + u] * std::cos((2 * x + 1) * u * kPi / 16) *
                 std::cos((2 * y + 1) * v * kPi / 16);
        }
      }
      tmp[y * 8 + x] = sum / 4;
    }
  }
  for (int i = 0; i < 64; ++i) block[i] = clampResidual(static_cast<int>(std::floor(tmp[i] + 0.5)));
}

void Mpeg4AddResidual(uint8_t* dst, int step, const int16_t* residual) {
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (int y = 0; y < 8; ++y, dst += step, residual += 8) {
    const __m128i p = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(dst)), zero);
    const __m128i r = _mm_loadu_si128(reinterpret_cast<const __m128i*>(residual));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm_packus_epi16(_mm_add_epi16(p, r), zero));
  }
#else
  for (int y = 0; y < 8; ++y, dst += step, residual += 8)
    for (int x = 0; x < 8; ++x) dst[x] = clampPixel(dst[x] + residual[x]);
#endif
}

void Mpeg4PutBlock(uint8_t* dst, int step, const int16_t* values) {
#if defined(__SSE2__)
  for (int y = 0; y < 8; ++y, dst += step, values += 8) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm_packus_epi16(v, v));
  }
#else
  for (int y = 0; y < 8; ++y, dst += step, values += 8)
    for (int x = 0; x < 8; ++x) dst[x] = clampPixel(values[x]);
#endif
}

void Mpeg4FillBlock(uint8_t* dst, int step, int value) {
  const uint8_t v = clampPixel(value);
  for (int y = 0; y < 8; ++y, dst += step) std::memset(dst, v, 8);
}

namespace {

void predictHalfScalar(uint8_t* dst, int dstStep, const uint8_t* src, int srcStep, int w, int h,
                       int fx, int fy, int rounding) {
  if (fx && !fy) {
    const int r = 1 - rounding;
    for (int y = 0; y < h; ++y, dst += dstStep, src += srcStep)
      for (int x = 0; x < w; ++x) dst[x] = static_cast<uint8_t>((src[x] + src[x + 1] + r) >> 1);
    return;
  }
  if (!fx) {
    const int r = 1 - rounding;
    for (int y = 0; y < h; ++y, dst += dstStep, src += srcStep)
      for (int x = 0; x < w; ++x)
        dst[x] = static_cast<uint8_t>((src[x] + src[x + srcStep] + r) >> 1);
    return;
  }
  const int r = 2 - rounding;
  for (int y = 0; y < h; ++y, dst += dstStep, src += srcStep) {
    const uint8_t* n = src + srcStep;
    for (int x = 0; x < w; ++x)
      dst[x] = static_cast<uint8_t>((src[x] + src[x + 1] + n[x] + n[x + 1] + r) >> 2);
  }
}

#if defined(__SSE2__)
// Eight samples at a time; w is a multiple of 8.
inline __m128i load8(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }

inline __m128i average(__m128i a, __m128i b, int rounding) {
  const __m128i up = _mm_avg_epu8(a, b);  // (a + b + 1) >> 1
  if (!rounding) return up;
  return _mm_sub_epi8(up, _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
}

void predictHalfSse2(uint8_t* dst, int dstStep, const uint8_t* src, int srcStep, int w, int h,
                     int fx, int fy, int rounding) {
  if (!fy) {
    for (int y = 0; y < h; ++y, dst += dstStep, src += srcStep)
      for (int x = 0; x < w; x += 8)
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + x), average(load8(src + x), load8(src + x + 1), rounding));
    return;
  }
  if (!fx) {
    for (int y = 0; y < h; ++y, dst += dstStep, src += srcStep)
      for (int x = 0; x < w; x += 8)
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + x),
                         average(load8(src + x), load8(src + x + srcStep), rounding));
    return;
  }
  const __m128i zero = _mm_setzero_si128();
  const __m128i bias = _mm_set1_epi16(static_cast<int16_t>(2 - rounding));
  for (int y = 0; y < h; ++y, dst += dstStep, src += srcStep) {
    for (int x = 0; x < w; x += 8) {
      const uint8_t* a = src + x;
      const uint8_t* b = a + srcStep;
      __m128i sum = _mm_add_epi16(_mm_unpacklo_epi8(load8(a), zero), _mm_unpacklo_epi8(load8(a + 1), zero));
      sum = _mm_add_epi16(sum, _mm_unpacklo_epi8(load8(b), zero));
      sum = _mm_add_epi16(sum, _mm_unpacklo_epi8(load8(b + 1), zero));
      sum = _mm_srli_epi16(_mm_add_epi16(sum, bias), 2);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + x), _mm_packus_epi16(sum, zero));
    }
  }
}
#endif

}  // namespace

void Mpeg4PredictHalf(uint8_t* dst, int dstStep, const uint8_t* src, int srcStep, int w, int h,
                      int fx, int fy, int rounding) {
  if (!fx && !fy) {
    for (int y = 0; y < h; ++y, dst += dstStep, src += srcStep) std::memcpy(dst, src, w);
    return;
  }
#if defined(__SSE2__)
  if ((w & 7) == 0) {
    predictHalfSse2(dst, dstStep, src, srcStep, w, h, fx, fy, rounding);
    return;
  }
#endif
  predictHalfScalar(dst, dstStep, src, srcStep, w, h, fx, fy, rounding);
}

namespace {

// Sample i of a line of n + 1 samples, mirrored about both ends (i = -1 reads 0,
// i = n + 1 reads n).
inline int mirror(int i, int n) { return i < 0 ? -1 - i : (i > n ? 2 * n + 1 - i : i); }

inline int filter8(const int* x, int c, int n, int rounding) {
  auto at = [&](int i) { return x[mirror(i, n)]; };
  const int v = 20 * (at(c) + at(c + 1)) - 6 * (at(c - 1) + at(c + 2)) +
                3 * (at(c - 2) + at(c + 3)) - (at(c - 3) + at(c + 4));
  return clampPixel((v + 16 - rounding) >> 5);
}

}  // namespace

void Mpeg4PredictQuarter(uint8_t* dst, int dstStep, const uint8_t* src, int srcStep, int w,
                         int h, int fx, int fy, int rounding) {
  const int avgRound = 1 - rounding;
  // Horizontal stage over h + 1 rows (the vertical stage needs the extra row).
  int stage[17][17];
  const int rows = fy ? h + 1 : h;
  int line[17];
  for (int y = 0; y < rows; ++y) {
    const uint8_t* s = src + y * srcStep;
    for (int x = 0; x <= w; ++x) line[x] = s[x];
    for (int x = 0; x < w; ++x) {
      int v;
      switch (fx) {
        case 0:
          v = line[x];
          break;
        case 2:
          v = filter8(line, x, w, rounding);
          break;
        case 1:
          v = (line[x] + filter8(line, x, w, rounding) + avgRound) >> 1;
          break;
        default:
          v = (line[x + 1] + filter8(line, x, w, rounding) + avgRound) >> 1;
          break;
      }
      stage[y][x] = v;
    }
  }
  for (int x = 0; x < w; ++x) {
    int col[17];
    for (int y = 0; y < rows; ++y) col[y] = stage[y][x];
    for (int y = 0; y < h; ++y) {
      int v;
      switch (fy) {
        case 0:
          v = col[y];
          break;
        case 2:
          v = filter8(col, y, h, rounding);
          break;
        case 1:
          v = (col[y] + filter8(col, y, h, rounding) + avgRound) >> 1;
          break;
        default:
          v = (col[y + 1] + filter8(col, y, h, rounding) + avgRound) >> 1;
          break;
      }
      dst[y * dstStep + x] = static_cast<uint8_t>(v);
    }
  }
}

}  // namespace visualdec
