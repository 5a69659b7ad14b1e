// The block kit's prediction stage: half-sample and quarter-sample
// interpolation of a block from a reference picture.
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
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

// The whole-sample prediction: a plain copy, whose rows of 8 and 16 samples are
// too short for the library's copy to pay off.
void Mpeg4CopyBlock(uint8_t* dst, int dstStep, const uint8_t* src, int srcStep, int w, int h) {
#if defined(__SSE2__)
  if (w == 16) {
    for (int y = 0; y < h; ++y, dst += dstStep, src += srcStep)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(src)));
    return;
  }
  if (w == 8) {
    for (int y = 0; y < h; ++y, dst += dstStep, src += srcStep)
      _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), load8(src));
    return;
  }
#endif
  for (int y = 0; y < h; ++y, dst += dstStep, src += srcStep) std::memcpy(dst, src, w);
}

void Mpeg4AverageBlockScalar(uint8_t* dst, int dstStep, const uint8_t* src, int srcStep, int w,
                             int h) {
  for (int y = 0; y < h; ++y, dst += dstStep, src += srcStep)
    for (int x = 0; x < w; ++x) dst[x] = static_cast<uint8_t>((dst[x] + src[x] + 1) >> 1);
}

void Mpeg4AverageBlock(uint8_t* dst, int dstStep, const uint8_t* src, int srcStep, int w, int h) {
#if defined(__SSE2__)
  if (w == 16) {
    for (int y = 0; y < h; ++y, dst += dstStep, src += srcStep) {
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dst));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_avg_epu8(a, b));
    }
    return;
  }
  if (w == 8) {
    for (int y = 0; y < h; ++y, dst += dstStep, src += srcStep)
      _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), _mm_avg_epu8(load8(dst), load8(src)));
    return;
  }
#endif
  Mpeg4AverageBlockScalar(dst, dstStep, src, srcStep, w, h);
}

void Mpeg4PredictHalf(uint8_t* dst, int dstStep, const uint8_t* src, int srcStep, int w, int h,
                      int fx, int fy, int rounding) {
  if (!fx && !fy) {
    Mpeg4CopyBlock(dst, dstStep, src, srcStep, w, h);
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

void Mpeg4PredictQuarterScalar(uint8_t* dst, int dstStep, const uint8_t* src, int srcStep, int w,
                               int h, int fx, int fy, int rounding) {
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

#if defined(__x86_64__)
namespace {

#define VISUALDEC_AVX2 __attribute__((target("avx2")))

// The 8-tap filter of 16 half-sample positions whose taps (samples x - 3 ..
// x + 4) are the bytes of t[0..7], rounded, shifted and clamped to 0..255. The
// sums of 8-bit taps stay within -3570 .. 11730, so 16-bit lanes hold them.
VISUALDEC_AVX2 inline __m128i qpelFilter16(const __m128i t[8], __m256i round) {
  const auto tap = [&](int k) VISUALDEC_AVX2 { return _mm256_cvtepu8_epi16(t[k]); };
  __m256i v = _mm256_mullo_epi16(_mm256_add_epi16(tap(3), tap(4)), _mm256_set1_epi16(20));
  v = _mm256_sub_epi16(v,
                       _mm256_mullo_epi16(_mm256_add_epi16(tap(2), tap(5)), _mm256_set1_epi16(6)));
  v = _mm256_add_epi16(v,
                       _mm256_mullo_epi16(_mm256_add_epi16(tap(1), tap(6)), _mm256_set1_epi16(3)));
  v = _mm256_sub_epi16(v, _mm256_add_epi16(tap(0), tap(7)));
  v = _mm256_srai_epi16(_mm256_add_epi16(v, round), 5);
  return _mm_packus_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
}

// The same for 8 positions, taps in the low 8 bytes of t[0..7].
VISUALDEC_AVX2 inline __m128i qpelFilter8(const __m128i t[8], __m256i round) {
  const auto tap = [&](int k) VISUALDEC_AVX2 { return _mm_cvtepu8_epi16(t[k]); };
  const __m128i r = _mm256_castsi256_si128(round);
  __m128i v = _mm_mullo_epi16(_mm_add_epi16(tap(3), tap(4)), _mm_set1_epi16(20));
  v = _mm_sub_epi16(v, _mm_mullo_epi16(_mm_add_epi16(tap(2), tap(5)), _mm_set1_epi16(6)));
  v = _mm_add_epi16(v, _mm_mullo_epi16(_mm_add_epi16(tap(1), tap(6)), _mm_set1_epi16(3)));
  v = _mm_sub_epi16(v, _mm_add_epi16(tap(0), tap(7)));
  v = _mm_srai_epi16(_mm_add_epi16(v, r), 5);
  return _mm_packus_epi16(v, v);
}

VISUALDEC_AVX2 inline __m128i averageAvx2(__m128i a, __m128i b, int rounding) {
  const __m128i up = _mm_avg_epu8(a, b);  // (a + b + 1) >> 1
  if (!rounding) return up;
  return _mm_sub_epi8(up, _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
}

// One row of the horizontal stage: W positions from the W + 1 samples at `s`.
// The taps read the line extended by its mirror images (three samples before,
// four after), built in registers from two loads of the samples themselves.
template <int W>
VISUALDEC_AVX2 inline __m128i qpelRow(const uint8_t* s, int fx, int rounding, __m256i round) {
  __m128i t[8];
  __m128i a, b;  // samples 0 .. W - 1 and 1 .. W
  if constexpr (W == 16) {
    a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 1));
    // Line bytes 0..15: s2 s1 s0 s0 .. s12; bytes 16..23: s13 s14 s15 s16 s16 s15 s14 s13.
    const __m128i head =
        _mm_shuffle_epi8(a, _mm_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 1, 0));
    const __m128i lo = _mm_alignr_epi8(a, head, 13);
    const __m128i hi =
        _mm_shuffle_epi8(b, _mm_setr_epi8(12, 13, 14, 15, 15, 14, 13, 12, 0, 0, 0, 0, 0, 0, 0, 0));
    t[0] = lo;
    t[1] = _mm_alignr_epi8(hi, lo, 1);
    t[2] = _mm_alignr_epi8(hi, lo, 2);
    t[3] = _mm_alignr_epi8(hi, lo, 3);
    t[4] = _mm_alignr_epi8(hi, lo, 4);
    t[5] = _mm_alignr_epi8(hi, lo, 5);
    t[6] = _mm_alignr_epi8(hi, lo, 6);
    t[7] = _mm_alignr_epi8(hi, lo, 7);
  } else {
    a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s));
    b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s + 1));
    // Line bytes 0..15: s2 s1 s0 s0 .. s7 s8 s8 s7 s6 s5.
    const __m128i both = _mm_unpacklo_epi64(a, b);
    const __m128i line =
        _mm_shuffle_epi8(both, _mm_setr_epi8(2, 1, 0, 0, 1, 2, 3, 4, 5, 6, 7, 15, 15, 14, 13, 12));
    t[0] = line;
    t[1] = _mm_srli_si128(line, 1);
    t[2] = _mm_srli_si128(line, 2);
    t[3] = _mm_srli_si128(line, 3);
    t[4] = _mm_srli_si128(line, 4);
    t[5] = _mm_srli_si128(line, 5);
    t[6] = _mm_srli_si128(line, 6);
    t[7] = _mm_srli_si128(line, 7);
  }
  const __m128i f = W == 16 ? qpelFilter16(t, round) : qpelFilter8(t, round);
  if (fx == 2) return f;
  return averageAvx2(fx == 1 ? a : b, f, rounding);
}

template <int W>
VISUALDEC_AVX2 inline void storeRow(uint8_t* dst, __m128i v) {
  if constexpr (W == 16)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), v);
  else
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), v);
}

template <int W>
VISUALDEC_AVX2 inline __m128i loadRow(const uint8_t* p) {
  if constexpr (W == 16)
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  else
    return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
}

template <int W>
VISUALDEC_AVX2 void predictQuarterAvx2(uint8_t* dst, int dstStep, const uint8_t* src, int srcStep,
                                       int h, int fx, int fy, int rounding) {
  const __m256i round = _mm256_set1_epi16(static_cast<int16_t>(16 - rounding));
  if (!fy) {
    for (int y = 0; y < h; ++y, dst += dstStep, src += srcStep)
      storeRow<W>(dst, qpelRow<W>(src, fx, rounding, round));
    return;
  }
  // Rows 0..h of the horizontal stage (the samples themselves without a
  // horizontal fraction), then the vertical filter over them, mirrored at both
  // ends.
  __m128i rows[17];
  for (int y = 0; y <= h; ++y, src += srcStep)
    rows[y] = fx ? qpelRow<W>(src, fx, rounding, round) : loadRow<W>(src);
  int rowOf[16 + 8];
  for (int k = 0; k <= h + 7; ++k) rowOf[k] = mirror(k - 3, h);
  for (int y = 0; y < h; ++y, dst += dstStep) {
    const __m128i t[8] = {rows[rowOf[y]],     rows[rowOf[y + 1]], rows[rowOf[y + 2]],
                          rows[rowOf[y + 3]], rows[rowOf[y + 4]], rows[rowOf[y + 5]],
                          rows[rowOf[y + 6]], rows[rowOf[y + 7]]};
    __m128i v = W == 16 ? qpelFilter16(t, round) : qpelFilter8(t, round);
    if (fy != 2) v = averageAvx2(rows[y + (fy == 3)], v, rounding);
    storeRow<W>(dst, v);
  }
}

using QuarterFn = void (*)(uint8_t*, int, const uint8_t*, int, int, int, int, int);

// The kit's processor selection, made once when the library loads: the forms
// for 16 and 8 samples a row, or none.
struct QuarterForms {
  QuarterFn w16 = nullptr;
  QuarterFn w8 = nullptr;
};
QuarterForms selectQuarter() {
  if (!__builtin_cpu_supports("avx2")) return {};
  return {predictQuarterAvx2<16>, predictQuarterAvx2<8>};
}
const QuarterForms kQuarter = selectQuarter();

}  // namespace
#endif

void Mpeg4PredictQuarter(uint8_t* dst, int dstStep, const uint8_t* src, int srcStep, int w, int h,
                         int fx, int fy, int rounding) {
  if (!fx && !fy) {
    Mpeg4CopyBlock(dst, dstStep, src, srcStep, w, h);
    return;
  }
#if defined(__x86_64__)
  if (h <= 16) {
    const QuarterFn form = w == 16 ? kQuarter.w16 : (w == 8 ? kQuarter.w8 : nullptr);
    if (form) {
      form(dst, dstStep, src, srcStep, h, fx, fy, rounding);
      return;
    }
  }
#endif
  Mpeg4PredictQuarterScalar(dst, dstStep, src, srcStep, w, h, fx, fy, rounding);
}

}  // namespace visualdec
