#include "decoders/output/decode_output.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

int WeaveFields(int /*colorSpace*/, const uint8_t* srcY, int srcYStep, const uint8_t* srcCb,
                int srcCbStep, const uint8_t* srcCr, int srcCrStep, uint8_t* dstY, int dstYStep,
                uint8_t* dstCb, int dstCbStep, uint8_t* dstCr, int dstCrStep, int width,
                int height) {
  const int fieldLines = height / 2;
  for (int i = 0; i < fieldLines; ++i) {
    std::memcpy(dstY + static_cast<ptrdiff_t>(2 * i) * dstYStep,
                srcY + static_cast<ptrdiff_t>(i) * srcYStep, width);
    std::memcpy(dstY + static_cast<ptrdiff_t>(2 * i + 1) * dstYStep,
                srcY + static_cast<ptrdiff_t>(i + fieldLines) * srcYStep, width);
  }
  const int chromaLines = height / 4;
  const int chromaWidth = width / 2;
  auto weaveChroma = [&](const uint8_t* src, int srcStep, uint8_t* dst, int dstStep) {
    for (int i = 0; i < chromaLines; ++i) {
      std::memcpy(dst + static_cast<ptrdiff_t>(2 * i) * dstStep,
                  src + static_cast<ptrdiff_t>(i) * srcStep, chromaWidth);
      std::memcpy(dst + static_cast<ptrdiff_t>(2 * i + 1) * dstStep,
                  src + static_cast<ptrdiff_t>(i + chromaLines) * srcStep, chromaWidth);
    }
  };
  weaveChroma(srcCb, srcCbStep, dstCb, dstCbStep);
  weaveChroma(srcCr, srcCrStep, dstCr, dstCrStep);
  return 1;
}

namespace decoder_output {
namespace {

inline uint8_t clampByte(int v) {
  return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// 16.16 fixed-point coefficients of the two equation sets.
constexpr int kStudioY = 76284;
constexpr int kStudioRCr = 104595;
constexpr int kStudioGCb = 25690;
constexpr int kStudioGCr = 53281;
constexpr int kStudioBCb = 132186;
constexpr int kFullRCr = 74711;
constexpr int kFullGCb = 25821;
constexpr int kFullGCr = 38076;
constexpr int kFullBCb = 133169;

// Per-sample terms of the equations, looked up once per sample (luma) or once per
// 2x2 block (chroma); the sums are shifted and clamped through a table.
struct ColourTables {
  int32_t studioY[256];
  int32_t fullY[256];
  int32_t studioRCr[256], studioGCb[256], studioGCr[256], studioBCb[256];
  int32_t fullRCr[256], fullGCb[256], fullGCr[256], fullBCb[256];
  uint8_t clamp[2048];  // index (v >> 16) + 1024
};

const ColourTables& tables() {
  static const ColourTables t = [] {
    ColourTables c{};
    for (int i = 0; i < 256; ++i) {
      c.studioY[i] = kStudioY * (i - 16);
      c.fullY[i] = i << 16;
      c.studioRCr[i] = kStudioRCr * (i - 128);
      c.studioGCb[i] = kStudioGCb * (i - 128);
      c.studioGCr[i] = kStudioGCr * (i - 128);
      c.studioBCb[i] = kStudioBCb * (i - 128);
      c.fullRCr[i] = kFullRCr * (i - 128);
      c.fullGCb[i] = kFullGCb * (i - 128);
      c.fullGCr[i] = kFullGCr * (i - 128);
      c.fullBCb[i] = kFullBCb * (i - 128);
    }
    for (int i = 0; i < 2048; ++i) c.clamp[i] = clampByte(i - 1024);
    return c;
  }();
  return t;
}

// Writes one picture as packed pixels. `Studio` picks the equation set, `Round`
// adds the half before the shift, `Bgr` picks the byte order, `Bpp` 3 or 4.
// 24-bit outputs go bottom-up; 32-bit ones top-down.
template <bool Studio, bool Round, bool Bgr, int Bpp>
void convertPackedScalar(const PlaneView& s, uint8_t* out, int firstColumn = 0) {
  const ColourTables& t = tables();
  const int32_t* yTab = Studio ? t.studioY : t.fullY;
  const int32_t* rCr = Studio ? t.studioRCr : t.fullRCr;
  const int32_t* gCb = Studio ? t.studioGCb : t.fullGCb;
  const int32_t* gCr = Studio ? t.studioGCr : t.fullGCr;
  const int32_t* bCb = Studio ? t.studioBCb : t.fullBCb;
  const uint8_t* clamp = t.clamp + 1024;
  const int half = Round ? 0x8000 : 0;
  const int w = s.width;
  const int h = s.height;
  const ptrdiff_t outStride = static_cast<ptrdiff_t>(w) * Bpp;
  for (int y = 0; y < h; ++y) {
    const uint8_t* yl = s.y + static_cast<ptrdiff_t>(y) * s.yStep;
    const uint8_t* cbl = s.cb + static_cast<ptrdiff_t>(y >> 1) * s.cbStep;
    const uint8_t* crl = s.cr + static_cast<ptrdiff_t>(y >> 1) * s.crStep;
    const int outRow = Bpp == 3 ? h - 1 - y : y;
    uint8_t* o = out + outRow * outStride + static_cast<ptrdiff_t>(firstColumn) * Bpp;
    for (int x = firstColumn; x < w; x += 2) {
      const int cb = cbl[x >> 1];
      const int cr = crl[x >> 1];
      const int rc = rCr[cr] + half;
      const int gc = half - gCb[cb] - gCr[cr];
      const int bc = bCb[cb] + half;
      const int pairs = x + 1 < w ? 2 : 1;
      for (int k = 0; k < pairs; ++k) {
        const int yy = yTab[yl[x + k]];
        const uint8_t r = clamp[(yy + rc) >> 16];
        const uint8_t g = clamp[(yy + gc) >> 16];
        const uint8_t b = clamp[(yy + bc) >> 16];
        if constexpr (Bgr) {
          o[0] = b;
          o[1] = g;
          o[2] = r;
        } else {
          o[0] = r;
          o[1] = g;
          o[2] = b;
        }
        if constexpr (Bpp == 4) o[3] = 0;
        o += Bpp;
      }
    }
  }
}

#if defined(__x86_64__)
// Byte shuffles that interleave 16 first, second and third components into 48
// bytes of 3-byte pixels.
struct Interleave24 {
  alignas(16) uint8_t mask[3][3][16];  // [output vector][component][byte]
};

const Interleave24& interleave24() {
  static const Interleave24 m = [] {
    Interleave24 v{};
    for (int j = 0; j < 48; ++j)
      for (int c = 0; c < 3; ++c)
        v.mask[j / 16][c][j % 16] = (j % 3 == c) ? static_cast<uint8_t>(j / 3) : 0x80;
    return v;
  }();
  return m;
}

// c * x for |x| < 32768 without a 32-bit multiply: c = q * 65536 + lo with
// |lo| <= 32768, the q part as shifts and the lo part as one 16-bit multiply-add.
__attribute__((target("avx2"))) inline __m256i mulConst(int c, __m256i x) {
  const int q = (c + 32768) >> 16;
  const int lo = c - q * 65536;
  __m256i r = _mm256_madd_epi16(x, _mm256_set1_epi32(lo & 0xFFFF));
  if (q == 1) r = _mm256_add_epi32(r, _mm256_slli_epi32(x, 16));
  if (q == 2) r = _mm256_add_epi32(r, _mm256_slli_epi32(x, 17));
  return r;
}

// Luma terms of sixteen pixels split into even and odd pixels, eight 32-bit
// lanes each, so lane k of both meets chroma sample k without any permute.
template <bool Studio>
__attribute__((target("avx2"))) inline void lumaTerms(__m128i y16, __m256i* even, __m256i* odd) {
  const __m256i hiMask = _mm256_set1_epi32(static_cast<int>(0xFFFF0000u));
  __m256i v = _mm256_cvtepu8_epi16(y16);  // as 32-bit lanes: even pixel low, odd pixel high
  if constexpr (Studio) {
    v = _mm256_sub_epi16(v, _mm256_set1_epi16(16));
    // 76284 * y = y * 65536 + 10748 * y
    *even = _mm256_add_epi32(_mm256_slli_epi32(v, 16),
                             _mm256_madd_epi16(v, _mm256_set1_epi32(kStudioY - 65536)));
    *odd = _mm256_add_epi32(_mm256_and_si256(v, hiMask),
                            _mm256_madd_epi16(v, _mm256_set1_epi32((kStudioY - 65536) << 16)));
  } else {
    *even = _mm256_slli_epi32(v, 16);
    *odd = _mm256_and_si256(v, hiMask);
  }
}

// (luma + chroma) >> 16 of the even and odd pixels, saturated into sixteen bytes
// in pixel order: the high halves of the even sums slot in beside the odd ones.
__attribute__((target("avx2"))) inline __m128i component(__m256i even, __m256i odd, __m256i term) {
  const __m256i e = _mm256_srli_epi32(_mm256_add_epi32(even, term), 16);
  const __m256i o = _mm256_add_epi32(odd, term);
  const __m256i words = _mm256_blend_epi16(e, o, 0xAA);
  return _mm_packus_epi16(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1));
}

// The scalar arithmetic on sixteen pixels (eight chroma pairs) at a time.
template <bool Studio, bool Round, bool Bgr, int Bpp>
__attribute__((target("avx2"))) void convertPackedAvx2(const PlaneView& s, uint8_t* out) {
  const int w = s.width;
  const int h = s.height;
  const ptrdiff_t outStride = static_cast<ptrdiff_t>(w) * Bpp;
  const int simdWidth = w & ~15;
  const __m256i half = _mm256_set1_epi32(Round ? 0x8000 : 0);
  const __m256i c128 = _mm256_set1_epi32(128);
  const Interleave24& il = interleave24();
  // Two lines per step: each chroma pair's terms serve its whole 2x2 block.
  for (int y = 0; y < h; y += 2) {
    const int lines = y + 1 < h ? 2 : 1;
    const uint8_t* cbl = s.cb + static_cast<ptrdiff_t>(y >> 1) * s.cbStep;
    const uint8_t* crl = s.cr + static_cast<ptrdiff_t>(y >> 1) * s.crStep;
    const uint8_t* yl[2] = {s.y + static_cast<ptrdiff_t>(y) * s.yStep,
                            s.y + static_cast<ptrdiff_t>(y + lines - 1) * s.yStep};
    uint8_t* o[2];
    for (int k = 0; k < 2; ++k) {
      const int line = y + (k < lines ? k : 0);
      o[k] = out + (Bpp == 3 ? h - 1 - line : line) * outStride;
    }
    for (int x = 0; x < simdWidth; x += 16) {
      const __m256i cb = _mm256_sub_epi32(
          _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cbl + (x >> 1)))),
          c128);
      const __m256i cr = _mm256_sub_epi32(
          _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(crl + (x >> 1)))),
          c128);
      const __m256i rc = _mm256_add_epi32(mulConst(Studio ? kStudioRCr : kFullRCr, cr), half);
      const __m256i gc =
          _mm256_sub_epi32(_mm256_sub_epi32(half, mulConst(Studio ? kStudioGCb : kFullGCb, cb)),
                           mulConst(Studio ? kStudioGCr : kFullGCr, cr));
      const __m256i bc = _mm256_add_epi32(mulConst(Studio ? kStudioBCb : kFullBCb, cb), half);
      for (int k = 0; k < lines; ++k) {
        const __m128i y16 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(yl[k] + x));
        __m256i even, odd;
        lumaTerms<Studio>(y16, &even, &odd);
        const __m128i r = component(even, odd, rc);
        const __m128i g = component(even, odd, gc);
        const __m128i b = component(even, odd, bc);
        const __m128i first = Bgr ? b : r, third = Bgr ? r : b;
        uint8_t* dst = o[k] + static_cast<ptrdiff_t>(x) * Bpp;
        if constexpr (Bpp == 3) {
          for (int v = 0; v < 3; ++v) {
            const __m128i out16 = _mm_or_si128(
                _mm_or_si128(
                    _mm_shuffle_epi8(
                        first, _mm_load_si128(reinterpret_cast<const __m128i*>(il.mask[v][0]))),
                    _mm_shuffle_epi8(
                        g, _mm_load_si128(reinterpret_cast<const __m128i*>(il.mask[v][1])))),
                _mm_shuffle_epi8(third,
                                 _mm_load_si128(reinterpret_cast<const __m128i*>(il.mask[v][2]))));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16 * v), out16);
          }
        } else {
          const __m128i fgLo = _mm_unpacklo_epi8(first, g), fgHi = _mm_unpackhi_epi8(first, g);
          const __m128i zero = _mm_setzero_si128();
          const __m128i tLo = _mm_unpacklo_epi8(third, zero), tHi = _mm_unpackhi_epi8(third, zero);
          _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm_unpacklo_epi16(fgLo, tLo));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 16), _mm_unpackhi_epi16(fgLo, tLo));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 32), _mm_unpacklo_epi16(fgHi, tHi));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 48), _mm_unpackhi_epi16(fgHi, tHi));
        }
      }
    }
  }
  if (simdWidth < w) {
    // The columns after the last full group of sixteen go through the tables.
    convertPackedScalar<Studio, Round, Bgr, Bpp>(s, out, simdWidth);
  }
}
#endif

template <bool Studio, bool Round, bool Bgr, int Bpp>
void convertPacked(const PlaneView& s, uint8_t* out) {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2 && s.width >= 16) {
    convertPackedAvx2<Studio, Round, Bgr, Bpp>(s, out);
    return;
  }
#endif
  convertPackedScalar<Studio, Round, Bgr, Bpp>(s, out);
}

void copyPlane(const uint8_t* src, int srcStep, uint8_t* dst, int w, int h) {
  for (int y = 0; y < h; ++y)
    std::memcpy(dst + static_cast<ptrdiff_t>(y) * w, src + static_cast<ptrdiff_t>(y) * srcStep, w);
}

}  // namespace

bool writesOutput(int cs) {
  switch (cs) {
    case CS_BGR24:
    case CS_BGR32:
    case CS_RGB24:
    case CS_RGB32:
    case CS_I420:
    case CS_YV12:
      return true;
    default:
      return false;
  }
}

size_t outputBytes(int cs, int width, int height) {
  if (width <= 0 || height <= 0) return 0;
  const size_t w = static_cast<size_t>(width);
  const size_t h = static_cast<size_t>(height);
  switch (cs) {
    case CS_BGR24:
    case CS_RGB24:
      return w * h * 3;
    case CS_BGR32:
    case CS_RGB32:
      return w * h * 4;
    case CS_I420:
    case CS_YV12:
      return w * h + 2 * (w / 2) * (h / 2);
    default:
      return 0;
  }
}

void deinterlaceLuma(const uint8_t* src, int srcStep, uint8_t* dst, int dstStep, int width,
                     int height) {
  if (height < 3) {
    for (int y = 0; y < height; ++y)
      std::memcpy(dst + static_cast<ptrdiff_t>(y) * dstStep,
                  src + static_cast<ptrdiff_t>(y) * srcStep, width);
    return;
  }
  std::memcpy(dst, src, width);
  for (int y = 1; y < height - 1; ++y) {
    const uint8_t* above = src + static_cast<ptrdiff_t>(y - 1) * srcStep;
    const uint8_t* line = above + srcStep;
    const uint8_t* below = line + srcStep;
    uint8_t* d = dst + static_cast<ptrdiff_t>(y) * dstStep;
    for (int x = 0; x < width; ++x)
      d[x] = static_cast<uint8_t>((2 * line[x] + above[x] + below[x]) >> 2);
  }
  std::memcpy(dst + static_cast<ptrdiff_t>(height - 1) * dstStep,
              src + static_cast<ptrdiff_t>(height - 1) * srcStep, width);
}

bool convertPicture(int cs, const PlaneView& s, uint8_t* out, size_t capacity) {
  const size_t need = outputBytes(cs, s.width, s.height);
  if (need == 0 || out == nullptr || capacity < need) return false;
  switch (cs) {
    case CS_BGR24:
      convertPacked<true, true, true, 3>(s, out);
      break;
    case CS_RGB24:
      convertPacked<true, false, false, 3>(s, out);
      break;
    case CS_BGR32:
      convertPacked<false, true, true, 4>(s, out);
      break;
    case CS_RGB32:
      convertPacked<false, true, false, 4>(s, out);
      break;
    case CS_I420:
    case CS_YV12: {
      const int cw = s.width / 2;
      const int ch = s.height / 2;
      const size_t lumaBytes = static_cast<size_t>(s.width) * s.height;
      const size_t chromaBytes = static_cast<size_t>(cw) * ch;
      copyPlane(s.y, s.yStep, out, s.width, s.height);
      uint8_t* first = out + lumaBytes;
      uint8_t* second = first + chromaBytes;
      if (cs == CS_YV12) std::swap(first, second);
      copyPlane(s.cb, s.cbStep, first, cw, ch);
      copyPlane(s.cr, s.crStep, second, cw, ch);
      break;
    }
    default:
      return false;
  }
  return true;
}

void rotate180Packed24(uint8_t* p, int width, int height) {
  if (width <= 0 || height <= 0) return;
  const size_t pixels = static_cast<size_t>(width) * height;
  for (size_t i = 0, j = pixels - 1; i < j; ++i, --j) {
    uint8_t* a = p + i * 3;
    uint8_t* b = p + j * 3;
    std::swap(a[0], b[0]);
    std::swap(a[1], b[1]);
    std::swap(a[2], b[2]);
  }
}

bool deliverPicture(int cs, const PlaneView& view, uint8_t flags, uint8_t* out, size_t capacity,
                    int* outWidth, int* outHeight) {
  PlaneView v = view;
  const int height = deliveredHeight(v.height);
  if (outWidth) *outWidth = v.width;
  if (outHeight) *outHeight = height;
  if (!writesOutput(cs)) return true;
  if (capacity < outputBytes(cs, v.width, height) || out == nullptr) return false;

  std::vector<uint8_t> wovenY, wovenCb, wovenCr, filtered;
  try {
    if (flags & DECODE_WEAVE_FIELDS) {
      const int cw = (v.width + 1) / 2;
      const int ch = (v.height + 1) / 2;
      wovenY.assign(static_cast<size_t>(v.width) * v.height, 0);
      wovenCb.assign(static_cast<size_t>(cw) * ch, 128);
      wovenCr.assign(static_cast<size_t>(cw) * ch, 128);
      WeaveFields(cs, v.y, v.yStep, v.cb, v.cbStep, v.cr, v.crStep, wovenY.data(), v.width,
                  wovenCb.data(), cw, wovenCr.data(), cw, v.width, v.height);
      v.y = wovenY.data();
      v.yStep = v.width;
      v.cb = wovenCb.data();
      v.cbStep = cw;
      v.cr = wovenCr.data();
      v.crStep = cw;
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  if ((flags & DECODE_DEINTERLACE) && v.height >= 3) {
    try {
      filtered.resize(static_cast<size_t>(v.width) * v.height);
      deinterlaceLuma(v.y, v.yStep, filtered.data(), v.width, v.width, v.height);
      v.y = filtered.data();
      v.yStep = v.width;
    } catch (const std::bad_alloc&) {
      // Without memory for the filter the picture goes out unfiltered.
    }
  }
  v.height = height;
  if (!convertPicture(cs, v, out, capacity)) return false;
  if ((flags & DECODE_ROTATE_180) && (cs == CS_BGR24 || cs == CS_RGB24))
    rotate180Packed24(out, v.width, v.height);
  return true;
}

}  // namespace decoder_output
