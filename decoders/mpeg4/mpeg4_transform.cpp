// The block kit's transform stage: the 8x8 inverse DCT (integer forms and the
// double-precision reference) and the writing of its output into a picture.
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "decoders/mpeg4/mpeg4_blocks.h"

namespace visualdec {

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

// Row pass: int16 coefficients in, int32 intermediates out (kept wide so no input
// can wrap them).
inline void idctRow(const int16_t* in, int32_t* b) {
  int x1 = in[4] * 2048, x2 = in[6], x3 = in[2], x4 = in[1], x5 = in[7], x6 = in[5], x7 = in[3];
  if (!(x1 | x2 | x3 | x4 | x5 | x6 | x7)) {
    const int32_t v = in[0] * 8;
    for (int i = 0; i < 8; ++i) b[i] = v;
    return;
  }
  int x0 = in[0] * 2048 + 128;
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
  b[0] = (x7 + x1) >> 8;
  b[1] = (x3 + x2) >> 8;
  b[2] = (x0 + x4) >> 8;
  b[3] = (x8 + x6) >> 8;
  b[4] = (x8 - x6) >> 8;
  b[5] = (x0 - x4) >> 8;
  b[6] = (x3 - x2) >> 8;
  b[7] = (x7 - x1) >> 8;
}

// Column pass. Products stay within 32 bits for coefficients in -2048..2047
// (what inverse quantisation delivers) except the 181 products, which both passes
// form in 64 bits.
inline void idctCol(const int32_t* b, int16_t* out) {
  int x1 = b[8 * 4] * 256, x2 = b[8 * 6], x3 = b[8 * 2], x4 = b[8 * 1], x5 = b[8 * 7],
      x6 = b[8 * 5], x7 = b[8 * 3];
  if (!(x1 | x2 | x3 | x4 | x5 | x6 | x7)) {
    const int16_t v = clampResidual((b[0] + 32) >> 6);
    for (int i = 0; i < 8; ++i) out[8 * i] = v;
    return;
  }
  int x0 = b[0] * 256 + 8192;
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
  out[8 * 0] = clampResidual((x7 + x1) >> 14);
  out[8 * 1] = clampResidual((x3 + x2) >> 14);
  out[8 * 2] = clampResidual((x0 + x4) >> 14);
  out[8 * 3] = clampResidual((x8 + x6) >> 14);
  out[8 * 4] = clampResidual((x8 - x6) >> 14);
  out[8 * 5] = clampResidual((x0 - x4) >> 14);
  out[8 * 6] = clampResidual((x3 - x2) >> 14);
  out[8 * 7] = clampResidual((x7 - x1) >> 14);
}

}  // namespace

void Mpeg4IdctScalar(int16_t* block) {
  int32_t tmp[64];
  for (int r = 0; r < 8; ++r) idctRow(block + 8 * r, tmp + 8 * r);
  for (int c = 0; c < 8; ++c) idctCol(tmp + c, block + c);
}

#if defined(__x86_64__)
namespace {

__attribute__((target("avx2"))) inline void transpose8x8(__m256i* v) {
  const __m256i t0 = _mm256_unpacklo_epi32(v[0], v[1]), t1 = _mm256_unpackhi_epi32(v[0], v[1]);
  const __m256i t2 = _mm256_unpacklo_epi32(v[2], v[3]), t3 = _mm256_unpackhi_epi32(v[2], v[3]);
  const __m256i t4 = _mm256_unpacklo_epi32(v[4], v[5]), t5 = _mm256_unpackhi_epi32(v[4], v[5]);
  const __m256i t6 = _mm256_unpacklo_epi32(v[6], v[7]), t7 = _mm256_unpackhi_epi32(v[6], v[7]);
  const __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
  const __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
  const __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
  const __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
  v[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
  v[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
  v[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
  v[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
  v[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
  v[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
  v[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
  v[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

__attribute__((target("avx2"))) inline __m256i mulc(int c, __m256i x) {
  return _mm256_mullo_epi32(_mm256_set1_epi32(c), x);
}

// The 181 products in 64 bits, as the scalar form forms them.
__attribute__((target("avx2"))) inline __m256i mul181Round8(__m256i x) {
  const __m256i r = _mm256_set1_epi64x(128);
  const __m256i k = _mm256_set1_epi32(181);
  const __m256i even = _mm256_srli_epi64(_mm256_add_epi64(_mm256_mul_epi32(x, k), r), 8);
  const __m256i odd =
      _mm256_srli_epi64(_mm256_add_epi64(_mm256_mul_epi32(_mm256_srli_epi64(x, 32), k), r), 8);
  return _mm256_blend_epi32(even, _mm256_slli_epi64(odd, 32), 0xAA);
}

// The scalar arithmetic, eight rows (then eight columns) at once in 32-bit lanes.
__attribute__((target("avx2"))) void idctAvx2(int16_t* block) {
  __m256i v[8];
  for (int r = 0; r < 8; ++r)
    v[r] = _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 8 * r)));
  transpose8x8(v);  // v[k]: coefficient k of every row
  {
    __m256i x1 = _mm256_slli_epi32(v[4], 11), x2 = v[6], x3 = v[2], x4 = v[1], x5 = v[7], x6 = v[5],
            x7 = v[3];
    __m256i x0 = _mm256_add_epi32(_mm256_slli_epi32(v[0], 11), _mm256_set1_epi32(128));
    __m256i x8 = mulc(kW7, _mm256_add_epi32(x4, x5));
    x4 = _mm256_add_epi32(x8, mulc(kW1 - kW7, x4));
    x5 = _mm256_sub_epi32(x8, mulc(kW1 + kW7, x5));
    x8 = mulc(kW3, _mm256_add_epi32(x6, x7));
    x6 = _mm256_sub_epi32(x8, mulc(kW3 - kW5, x6));
    x7 = _mm256_sub_epi32(x8, mulc(kW3 + kW5, x7));
    x8 = _mm256_add_epi32(x0, x1);
    x0 = _mm256_sub_epi32(x0, x1);
    x1 = mulc(kW6, _mm256_add_epi32(x3, x2));
    x2 = _mm256_sub_epi32(x1, mulc(kW2 + kW6, x2));
    x3 = _mm256_add_epi32(x1, mulc(kW2 - kW6, x3));
    x1 = _mm256_add_epi32(x4, x6);
    x4 = _mm256_sub_epi32(x4, x6);
    x6 = _mm256_add_epi32(x5, x7);
    x5 = _mm256_sub_epi32(x5, x7);
    x7 = _mm256_add_epi32(x8, x3);
    x8 = _mm256_sub_epi32(x8, x3);
    x3 = _mm256_add_epi32(x0, x2);
    x0 = _mm256_sub_epi32(x0, x2);
    x2 = mul181Round8(_mm256_add_epi32(x4, x5));
    x4 = mul181Round8(_mm256_sub_epi32(x4, x5));
    v[0] = _mm256_srai_epi32(_mm256_add_epi32(x7, x1), 8);
    v[1] = _mm256_srai_epi32(_mm256_add_epi32(x3, x2), 8);
    v[2] = _mm256_srai_epi32(_mm256_add_epi32(x0, x4), 8);
    v[3] = _mm256_srai_epi32(_mm256_add_epi32(x8, x6), 8);
    v[4] = _mm256_srai_epi32(_mm256_sub_epi32(x8, x6), 8);
    v[5] = _mm256_srai_epi32(_mm256_sub_epi32(x0, x4), 8);
    v[6] = _mm256_srai_epi32(_mm256_sub_epi32(x3, x2), 8);
    v[7] = _mm256_srai_epi32(_mm256_sub_epi32(x7, x1), 8);
  }
  transpose8x8(v);  // v[k]: row k of the intermediate, lanes are columns
  {
    const __m256i four = _mm256_set1_epi32(4);
    __m256i x1 = _mm256_slli_epi32(v[4], 8), x2 = v[6], x3 = v[2], x4 = v[1], x5 = v[7], x6 = v[5],
            x7 = v[3];
    __m256i x0 = _mm256_add_epi32(_mm256_slli_epi32(v[0], 8), _mm256_set1_epi32(8192));
    __m256i x8 = _mm256_add_epi32(mulc(kW7, _mm256_add_epi32(x4, x5)), four);
    x4 = _mm256_srai_epi32(_mm256_add_epi32(x8, mulc(kW1 - kW7, x4)), 3);
    x5 = _mm256_srai_epi32(_mm256_sub_epi32(x8, mulc(kW1 + kW7, x5)), 3);
    x8 = _mm256_add_epi32(mulc(kW3, _mm256_add_epi32(x6, x7)), four);
    x6 = _mm256_srai_epi32(_mm256_sub_epi32(x8, mulc(kW3 - kW5, x6)), 3);
    x7 = _mm256_srai_epi32(_mm256_sub_epi32(x8, mulc(kW3 + kW5, x7)), 3);
    x8 = _mm256_add_epi32(x0, x1);
    x0 = _mm256_sub_epi32(x0, x1);
    x1 = _mm256_add_epi32(mulc(kW6, _mm256_add_epi32(x3, x2)), four);
    x2 = _mm256_srai_epi32(_mm256_sub_epi32(x1, mulc(kW2 + kW6, x2)), 3);
    x3 = _mm256_srai_epi32(_mm256_add_epi32(x1, mulc(kW2 - kW6, x3)), 3);
    x1 = _mm256_add_epi32(x4, x6);
    x4 = _mm256_sub_epi32(x4, x6);
    x6 = _mm256_add_epi32(x5, x7);
    x5 = _mm256_sub_epi32(x5, x7);
    x7 = _mm256_add_epi32(x8, x3);
    x8 = _mm256_sub_epi32(x8, x3);
    x3 = _mm256_add_epi32(x0, x2);
    x0 = _mm256_sub_epi32(x0, x2);
    x2 = mul181Round8(_mm256_add_epi32(x4, x5));
    x4 = mul181Round8(_mm256_sub_epi32(x4, x5));
    const __m256i lo = _mm256_set1_epi32(-256), hi = _mm256_set1_epi32(255);
    auto store = [&](int row, __m256i x) __attribute__((target("avx2"))) {
      x = _mm256_min_epi32(_mm256_max_epi32(_mm256_srai_epi32(x, 14), lo), hi);
      const __m128i packed =
          _mm_packs_epi32(_mm256_castsi256_si128(x), _mm256_extracti128_si256(x, 1));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(block + 8 * row), packed);
    };
    store(0, _mm256_add_epi32(x7, x1));
    store(1, _mm256_add_epi32(x3, x2));
    store(2, _mm256_add_epi32(x0, x4));
    store(3, _mm256_add_epi32(x8, x6));
    store(4, _mm256_sub_epi32(x8, x6));
    store(5, _mm256_sub_epi32(x0, x4));
    store(6, _mm256_sub_epi32(x3, x2));
    store(7, _mm256_sub_epi32(x7, x1));
  }
}

}  // namespace
#endif

namespace {

// The kit's processor selection, made once when the library loads.
using IdctFn = void (*)(int16_t*);
IdctFn selectIdct() {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("avx2")) return idctAvx2;
#endif
  return Mpeg4IdctScalar;
}
const IdctFn kIdct = selectIdct();

}  // namespace

void Mpeg4Idct(int16_t* block) {
  kIdct(block);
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
    const __m128i p =
        _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(dst)), zero);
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

}  // namespace visualdec
