// JPEG decoding with libjpeg-turbo as the decoder and libswscale for chroma
// layouts other than 4:2:0.
#include "decoders/jpeg/jpeg_decode.h"

#include <turbojpeg.h>

#include <cstring>
#include <memory>
#include <vector>

#include "decoders/output/decode_output.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace jpegdec {
namespace {

// TurboJPEG reports warnings (a stream without its end marker, say) as failures;
// the picture is complete then, as cameras that leave the marker out expect.
bool tjOk(tjhandle tj, int status) {
  return status == 0 || tjGetErrorCode(tj) == TJERR_WARNING;
}

struct TjHandle {
  tjhandle h = tjInitDecompress();
  ~TjHandle() {
    if (h) tjDestroy(h);
  }
};

// One decompressor per thread: decoding is not on a per-packet path, but setting
// one up per picture would still cost more than the decoding of a small one.
tjhandle decompressor() {
  thread_local TjHandle handle;
  return handle.h;
}

int chromaWidth(int w) {
  return (w + 1) / 2;
}
int chromaHeight(int h) {
  return (h + 1) / 2;
}

// Decodes into top-down I420 planes at `out` (sized by JpegRawBytes(3, ...)).
bool decodeI420(tjhandle tj, const uint8_t* jpeg, uint32_t length, int w, int h, int subsamp,
                uint8_t* out) {
  const int cw = chromaWidth(w), ch = chromaHeight(h);
  uint8_t* planes[3] = {out, out + static_cast<size_t>(w) * h,
                        out + static_cast<size_t>(w) * h + static_cast<size_t>(cw) * ch};
  int strides[3] = {w, cw, cw};
  if (subsamp == TJSAMP_420)
    return tjOk(tj, tjDecompressToYUVPlanes(tj, jpeg, length, planes, w, strides, h, 0));

  // Other layouts: decode the native planes, then bring the chroma to 4:2:0.
  std::vector<uint8_t> native[3];
  uint8_t* nativePlanes[3];
  int nativeStrides[3];
  const int comps = subsamp == TJSAMP_GRAY ? 1 : 3;
  for (int c = 0; c < comps; ++c) {
    const int pw = tjPlaneWidth(c, w, subsamp), ph = tjPlaneHeight(c, h, subsamp);
    if (pw <= 0 || ph <= 0) return false;
    native[c].resize(static_cast<size_t>(pw) * ph);
    nativePlanes[c] = native[c].data();
    nativeStrides[c] = pw;
  }
  for (int c = comps; c < 3; ++c) {
    nativePlanes[c] = nullptr;
    nativeStrides[c] = 0;
  }
  if (!tjOk(tj, tjDecompressToYUVPlanes(tj, jpeg, length, nativePlanes, w, nativeStrides, h, 0)))
    return false;
  if (subsamp == TJSAMP_GRAY) {
    for (int y = 0; y < h; ++y)
      std::memcpy(planes[0] + static_cast<size_t>(y) * w,
                  nativePlanes[0] + static_cast<size_t>(y) * nativeStrides[0], w);
    std::memset(planes[1], 128, static_cast<size_t>(cw) * ch * 2);
    return true;
  }
  AVPixelFormat from;
  switch (subsamp) {
    case TJSAMP_444:
      from = AV_PIX_FMT_YUV444P;
      break;
    case TJSAMP_422:
      from = AV_PIX_FMT_YUV422P;
      break;
    case TJSAMP_440:
      from = AV_PIX_FMT_YUV440P;
      break;
    case TJSAMP_411:
      from = AV_PIX_FMT_YUV411P;
      break;
    default:
      return false;
  }
  SwsContext* sws =
      sws_getContext(w, h, from, w, h, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (!sws) return false;
  const uint8_t* src[4] = {nativePlanes[0], nativePlanes[1], nativePlanes[2], nullptr};
  const int srcStride[4] = {nativeStrides[0], nativeStrides[1], nativeStrides[2], 0};
  uint8_t* dst[4] = {planes[0], planes[1], planes[2], nullptr};
  const int dstStride[4] = {strides[0], strides[1], strides[2], 0};
  const int rows = sws_scale(sws, src, srcStride, 0, h, dst, dstStride);
  sws_freeContext(sws);
  return rows == h;
}

void mirror24(uint8_t* pixels, int w, int h) {
  const size_t n = static_cast<size_t>(w) * h;
  for (size_t i = 0, j = n - 1; i < j; ++i, --j) {
    uint8_t* a = pixels + i * 3;
    uint8_t* b = pixels + j * 3;
    for (int k = 0; k < 3; ++k) std::swap(a[k], b[k]);
  }
}

uint8_t clamp255(int v) {
  return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

// The thread's decompressor with the JPEG's header read (a size of at most 16
// bits a side, the subsampling); null when the data is no JPEG it takes.
tjhandle readHeader(const uint8_t* jpeg, uint32_t length, int* w, int* h, int* subsamp) {
  if (!jpeg || length < 4) return nullptr;
  tjhandle tj = decompressor();
  if (!tj) return nullptr;
  int colorspace = 0;
  if (tjDecompressHeader3(tj, jpeg, length, w, h, subsamp, &colorspace) != 0 || *w <= 0 ||
      *h <= 0 || *w > 0xFFFF || *h > 0xFFFF)
    return nullptr;
  return tj;
}

// Straight into 32-bit pixels: libjpeg-turbo upsamples and converts the colours
// in one pass (its SIMD paths), where planes and then a loop of ours cost more
// than the decoding itself. The colours are the JPEG's own (full-range BT.601),
// as in the 24-bit output. The fourth byte is 0 as in the decoders' other 32-bit
// output; libjpeg-turbo writes 0xFF there.
int decodeBgr32(const uint8_t* jpeg, uint32_t length, uint8_t* out, size_t capacity,
                uint16_t* width, uint16_t* height) {
  int w = 0, h = 0, subsamp = 0;
  tjhandle tj = readHeader(jpeg, length, &w, &h, &subsamp);
  if (!tj) return 0;
  *width = static_cast<uint16_t>(w);
  *height = static_cast<uint16_t>(h);
  const size_t pixels = static_cast<size_t>(w) * h;
  if (!out || pixels * 4 > capacity) return 0;
  if (!tjOk(tj, tjDecompress2(tj, jpeg, length, out, w, w * 4, h, TJPF_BGRX, 0))) return 0;
  for (size_t i = 0; i < pixels; ++i) {
    uint32_t px;
    std::memcpy(&px, out + i * 4, 4);
    px &= 0x00FFFFFFu;  // little-endian: the fourth byte is the top one
    std::memcpy(out + i * 4, &px, 4);
  }
  return 1;
}

}  // namespace

size_t JpegRawBytes(int format, int width, int height) {
  if (width <= 0 || height <= 0) return 0;
  const size_t luma = static_cast<size_t>(width) * height;
  if (format == kJpegOutBgr24) return luma * 3;
  return luma + 2 * static_cast<size_t>(chromaWidth(width)) * chromaHeight(height);
}

int DecodeJpegRaw(int format, const uint8_t* jpeg, uint32_t length, uint8_t* out, size_t capacity,
                  uint16_t* width, uint16_t* height) {
  int w = 0, h = 0, subsamp = 0;
  tjhandle tj = readHeader(jpeg, length, &w, &h, &subsamp);
  if (!tj) return 0;
  if (width) *width = static_cast<uint16_t>(w);
  if (height) *height = static_cast<uint16_t>(h);
  if (!out || JpegRawBytes(format, w, h) > capacity) return 0;

  if (format == kJpegOutBgr24)
    return tjOk(tj, tjDecompress2(tj, jpeg, length, out, w, w * 3, h, TJPF_BGR, TJFLAG_BOTTOMUP))
               ? 1
               : 0;
  if (format == kJpegOutI420) return decodeI420(tj, jpeg, length, w, h, subsamp, out) ? 1 : 0;
  if (format != kJpegOutPlanarBottomUp) return 0;

  thread_local std::vector<uint8_t> scratch;
  scratch.resize(JpegRawBytes(kJpegOutI420, w, h));
  if (!decodeI420(tj, jpeg, length, w, h, subsamp, scratch.data())) return 0;
  // Y, then V, then U, each plane from its last row upwards.
  const int cw = chromaWidth(w), ch = chromaHeight(h);
  const uint8_t* sy = scratch.data();
  const uint8_t* su = sy + static_cast<size_t>(w) * h;
  const uint8_t* sv = su + static_cast<size_t>(cw) * ch;
  uint8_t* d = out;
  for (int r = h - 1; r >= 0; --r, d += w) std::memcpy(d, sy + static_cast<size_t>(r) * w, w);
  for (const uint8_t* plane : {sv, su})
    for (int r = ch - 1; r >= 0; --r, d += cw)
      std::memcpy(d, plane + static_cast<size_t>(r) * cw, cw);
  return 1;
}

int DecodeJpeg(int colorSpace, const uint8_t* jpeg, uint32_t length, uint8_t* out, size_t capacity,
               uint16_t* width, uint16_t* height, uint8_t flags) {
  uint16_t w = 0, h = 0;
  int result = 0;
  if (colorSpace == CS_BGR24) {
    result = DecodeJpegRaw(kJpegOutBgr24, jpeg, length, out, capacity, &w, &h);
    if (result && (flags & DECODE_ROTATE_180)) mirror24(out, w, h);
  } else if (colorSpace == CS_I420) {
    result = DecodeJpegRaw(kJpegOutI420, jpeg, length, out, capacity, &w, &h);
  } else if (colorSpace == CS_BGR32) {
    result = decodeBgr32(jpeg, length, out, capacity, &w, &h);
  } else {
    result = DecodeJpegRaw(kJpegOutPlanarBottomUp, jpeg, length, out, capacity, &w, &h);
  }
  if (width && w) *width = w;
  if (height && h) *height = h;
  return result ? 1 : 0;
}

int ConvertColor(int kind, const uint8_t* src, uint8_t* dst, int width, int height) {
  if (kind != 1 || !src || !dst || width <= 0 || height == 0) return 0;
  const bool bottomUp = height < 0;
  const int h = bottomUp ? -height : height;
  const int cw = chromaWidth(width), ch = chromaHeight(h);
  const uint8_t* yPlane = src;
  const uint8_t* vPlane = src + static_cast<size_t>(width) * h;
  const uint8_t* uPlane = vPlane + static_cast<size_t>(cw) * ch;
  // Coefficients in 16.16 fixed point.
  constexpr int kRV = 74711, kGU = 25821, kGV = 38076, kBU = 133169;
  for (int row = 0; row < h; ++row) {
    const int yRow = bottomUp ? h - 1 - row : row;
    const int cRow = bottomUp ? ch - 1 - row / 2 : row / 2;
    const uint8_t* ys = yPlane + static_cast<size_t>(yRow) * width;
    const uint8_t* us = uPlane + static_cast<size_t>(cRow) * cw;
    const uint8_t* vs = vPlane + static_cast<size_t>(cRow) * cw;
    uint8_t* d = dst + static_cast<size_t>(row) * width * 4;
    for (int x = 0; x < width; ++x, d += 4) {
      const int y = ys[x], u = us[x / 2] - 128, v = vs[x / 2] - 128;
      d[0] = clamp255(y + ((kBU * u + 32768) >> 16));
      d[1] = clamp255(y - ((kGU * u + kGV * v + 32768) >> 16));
      d[2] = clamp255(y + ((kRV * v + 32768) >> 16));
      d[3] = 0;
    }
  }
  return 1;
}

}  // namespace jpegdec
