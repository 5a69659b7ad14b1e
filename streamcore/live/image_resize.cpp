#include "streamcore/live/image_resize.h"

#include <cstddef>
#include <cstring>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace live {

namespace {

// One scaling context per thread and shape, remade only when the shape changes:
// a live pane asks for the same scaling on every picture.
struct ContextCache {
  SwsContext* context = nullptr;
  ~ContextCache() { sws_freeContext(context); }
};
thread_local ContextCache tCache;

// The swscale filter of an interpolation argument, or 0 when it is refused.
int filterOf(uint8_t interpolation) {
  switch (interpolation) {
    case 1:
      return SWS_POINT;
    case 2:
    case 4:
      return SWS_BICUBIC;
    case 3:
    case 16:
      return SWS_LANCZOS;
    case 8:
      return SWS_AREA;
    default:
      return 0;
  }
}

// Bytes per row of a packed picture by default; 0 when it does not fit the
// 16 bits the steps are counted in.
int32_t defaultStep(uint8_t format, int width) {
  const int32_t step = format == kResize32Bit ? width * 4 : (width * 3 + 3) / 4 * 4;
  return step <= 0xFFFF ? step : 0;
}

bool scale(const uint8_t* src, int sw, int sh, int sstep, uint8_t* dst, int dw, int dh, int dstep,
           AVPixelFormat format, int filter) {
  // Full-resolution chroma on both sides: colour pictures are scaled without
  // losing colour detail; accurate rounding keeps flat colours flat.
  const int flags = filter | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP | SWS_ACCURATE_RND;
  tCache.context = sws_getCachedContext(tCache.context, sw, sh, format, dw, dh, format, flags,
                                        nullptr, nullptr, nullptr);
  if (!tCache.context) return false;
  const uint8_t* const srcPlanes[4] = {src, nullptr, nullptr, nullptr};
  const int srcSteps[4] = {sstep, 0, 0, 0};
  uint8_t* const dstPlanes[4] = {dst, nullptr, nullptr, nullptr};
  const int dstSteps[4] = {dstep, 0, 0, 0};
  return sws_scale(tCache.context, srcPlanes, srcSteps, 0, sh, dstPlanes, dstSteps) == dh;
}

void copyRows(const uint8_t* src, int sstep, uint8_t* dst, int dstep, size_t rowBytes, int rows) {
  for (int y = 0; y < rows; ++y) {
    std::memcpy(dst + static_cast<size_t>(y) * dstep, src + static_cast<size_t>(y) * sstep,
                rowBytes);
  }
}

}  // namespace

int ResizeImage(uint8_t pixelFormat, uint8_t interpolation, const uint8_t* source,
                int16_t sourceWidth, int16_t sourceHeight, uint8_t* destination,
                int16_t destinationWidth, int16_t destinationHeight, int32_t sourceStep,
                int32_t destinationStep) {
  const int sw = sourceWidth, sh = sourceHeight, dw = destinationWidth, dh = destinationHeight;
  if (!source || !destination || sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0) return 0;
  const bool same = sw == dw && sh == dh;

  if (pixelFormat == kResizeYuv420) {
    // The planes lie packed one behind the other: each is read and written with
    // its own width as its step, so no row runs into the next plane.
    const size_t sy = static_cast<size_t>(sw) * sh;
    const size_t sc = static_cast<size_t>(sw / 2) * (sh / 2);
    if (same) {
      std::memcpy(destination, source, sy + 2 * sc);
      return 1;
    }
    if (sourceStep != 0 || destinationStep != 0) return 0;
    const int filter = filterOf(interpolation);
    if (filter == 0) return 0;
    const size_t dy = static_cast<size_t>(dw) * dh;
    const size_t dc = static_cast<size_t>(dw / 2) * (dh / 2);
    if (sw / 2 == 0 || sh / 2 == 0 || dw / 2 == 0 || dh / 2 == 0) return 0;
    if (!scale(source, sw, sh, sw, destination, dw, dh, dw, AV_PIX_FMT_GRAY8, filter)) return 0;
    for (int plane = 0; plane < 2; ++plane) {
      if (!scale(source + sy + plane * sc, sw / 2, sh / 2, sw / 2, destination + dy + plane * dc,
                 dw / 2, dh / 2, dw / 2, AV_PIX_FMT_GRAY8, filter)) {
        return 0;
      }
    }
    return 1;
  }

  if (pixelFormat != kResize32Bit && pixelFormat != kResize24Bit) return 0;
  const int bytesPerPixel = pixelFormat == kResize32Bit ? 4 : 3;
  const int32_t sstep = sourceStep != 0 ? sourceStep : defaultStep(pixelFormat, sw);
  const int32_t dstep = destinationStep != 0 ? destinationStep : defaultStep(pixelFormat, dw);
  if (sstep < sw * bytesPerPixel || dstep < dw * bytesPerPixel) return 0;
  if (same) {
    copyRows(source, sstep, destination, dstep, static_cast<size_t>(sw) * bytesPerPixel, sh);
    return 1;
  }
  const int filter = filterOf(interpolation);
  if (filter == 0) return 0;
  return scale(source, sw, sh, sstep, destination, dw, dh, dstep,
               pixelFormat == kResize32Bit ? AV_PIX_FMT_BGRA : AV_PIX_FMT_BGR24, filter)
             ? 1
             : 0;
}

}  // namespace live
