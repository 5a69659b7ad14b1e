// The block kit's prediction stage: half-sample and quarter-sample
// interpolation of a block from a reference picture.
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "decoders/mpeg4/mpeg4_blocks.h"

namespace visualdec {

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
inline __m128i load8(const uint8_t* p) {
  return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}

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
        _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + x),
                         average(load8(src + x), load8(src + x + 1), rounding));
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
      __m128i sum =
          _mm_add_epi16(_mm_unpacklo_epi8(load8(a), zero), _mm_unpacklo_epi8(load8(a + 1), zero));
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
inline int mirror(int i, int n) {
  return i < 0 ? -1 - i : (i > n ? 2 * n + 1 - i : i);
}

}  // namespace

void Mpeg4PredictQuarter(uint8_t* dst, int dstStep, const uint8_t* src, int srcStep, int w, int h,
                         int fx, int fy, int rounding) {
  if (!fx && !fy) {
    for (int y = 0; y < h; ++y, dst += dstStep, src += srcStep) std::memcpy(dst, src, w);
    return;
  }
  const int avgRound = 1 - rounding;
  const int filterRound = 16 - rounding;
  // Horizontal stage over h + 1 rows (the vertical stage needs the extra row).
  // The taps read a line extended by its mirror images (three samples before,
  // four after), so the inner loops index without bounds logic.
  int16_t stage[17][16];
  const int rows = fy ? h + 1 : h;
  for (int y = 0; y < rows; ++y) {
    const uint8_t* s = src + y * srcStep;
    int16_t* out = stage[y];
    if (!fx) {
      for (int x = 0; x < w; ++x) out[x] = s[x];
      continue;
    }
    // The sample after the block feeds only the horizontal filter; without a
    // horizontal fraction it is not read (at the edge of the padded picture it
    // would lie past the plane).
    int ext[16 + 8];
    for (int i = -3; i <= w + 4; ++i) ext[i + 3] = s[mirror(i, w)];
    for (int x = 0; x < w; ++x) {
      const int* e = ext + x;
      const int v = 20 * (e[3] + e[4]) - 6 * (e[2] + e[5]) + 3 * (e[1] + e[6]) - (e[0] + e[7]);
      const int f = clampPixel((v + filterRound) >> 5);
      out[x] = static_cast<int16_t>(fx == 2 ? f : (ext[x + 3 + (fx == 3)] + f + avgRound) >> 1);
    }
  }
  if (!fy) {
    for (int y = 0; y < h; ++y, dst += dstStep)
      for (int x = 0; x < w; ++x) dst[x] = static_cast<uint8_t>(stage[y][x]);
    return;
  }
  int rowOf[16 + 8];
  for (int k = 0; k <= h + 7; ++k) rowOf[k] = mirror(k - 3, h);
  for (int y = 0; y < h; ++y, dst += dstStep) {
    const int16_t* r0 = stage[rowOf[y]];
    const int16_t* r1 = stage[rowOf[y + 1]];
    const int16_t* r2 = stage[rowOf[y + 2]];
    const int16_t* r3 = stage[rowOf[y + 3]];
    const int16_t* r4 = stage[rowOf[y + 4]];
    const int16_t* r5 = stage[rowOf[y + 5]];
    const int16_t* r6 = stage[rowOf[y + 6]];
    const int16_t* r7 = stage[rowOf[y + 7]];
    const int16_t* near = stage[y + (fy == 3)];
    for (int x = 0; x < w; ++x) {
      const int v =
          20 * (r3[x] + r4[x]) - 6 * (r2[x] + r5[x]) + 3 * (r1[x] + r6[x]) - (r0[x] + r7[x]);
      const int f = clampPixel((v + filterRound) >> 5);
      dst[x] = static_cast<uint8_t>(fy == 2 ? f : (near[x] + f + avgRound) >> 1);
    }
  }
}

}  // namespace visualdec
