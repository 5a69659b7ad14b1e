/*
 * Turns one packed BGR picture into another of a chosen size. A job is checked first, then copied
 * whole when the sizes match, or scaled through a libswscale context built for that call and freed
 * before the result is returned. Nothing is kept between calls, and a refused job returns 0 before
 * a pixel is written.
 */
#include "replaycore/picture_resize.h"

#include <cstring>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

namespace replaycore {
namespace {

// 24-bit rows are padded to a multiple of 4 bytes: 5 pixels take 15 bytes, and (15 + 3) / 4 * 4
// gives 16. 32-bit rows are a multiple of 4 already.
size_t packedStep(int width, int bytesPerPixel) {
  const size_t row = static_cast<size_t>(width) * static_cast<size_t>(bytesPerPixel);
  return bytesPerPixel == 3 ? (row + 3) / 4 * 4 : row;
}

int scalerFlags(int interpolation) {
  switch (interpolation) {
    case 1:
      return SWS_POINT;
    case 2:
      return SWS_BICUBIC;  // the interface's 2 becomes cubic
    case 3:
    case 16:
      return SWS_LANCZOS;
    case 4:
      return SWS_BICUBIC;
    case 8:
      return SWS_AREA;
    default:
      return SWS_BILINEAR;
  }
}

}  // namespace

int resizePicture(const ResizeJob& job) {
  if (!job.source || !job.destination || job.sourceWidth <= 0 || job.sourceHeight <= 0 ||
      job.destinationWidth <= 0 || job.destinationHeight <= 0 ||
      (job.bytesPerPixel != 3 && job.bytesPerPixel != 4))
    return 0;
  if (job.sourceWidth == job.destinationWidth && job.sourceHeight == job.destinationHeight) {
    std::memcpy(job.destination, job.source,
                static_cast<size_t>(job.sourceWidth) * static_cast<size_t>(job.sourceHeight) *
                    static_cast<size_t>(job.bytesPerPixel));
    return 1;
  }
  // One non-zero step makes both count as given, so a job that sets only one leaves the other at
  // 0, which fails the minimum row check below.
  const bool given = job.sourceStep != 0 || job.destinationStep != 0;
  const size_t sourceStep = given ? job.sourceStep : packedStep(job.sourceWidth, job.bytesPerPixel);
  const size_t destinationStep =
      given ? job.destinationStep : packedStep(job.destinationWidth, job.bytesPerPixel);
  const size_t minimumSource = static_cast<size_t>(job.sourceWidth) * job.bytesPerPixel;
  const size_t minimumDestination = static_cast<size_t>(job.destinationWidth) * job.bytesPerPixel;
  if (sourceStep < minimumSource || destinationStep < minimumDestination) return 0;
  const AVPixelFormat format = job.bytesPerPixel == 3 ? AV_PIX_FMT_BGR24 : AV_PIX_FMT_BGR0;
  SwsContext* sws = sws_getContext(job.sourceWidth, job.sourceHeight, format, job.destinationWidth,
                                   job.destinationHeight, format, scalerFlags(job.interpolation),
                                   nullptr, nullptr, nullptr);
  if (!sws) return 0;
  const uint8_t* src[4] = {job.source, nullptr, nullptr, nullptr};
  const int srcStride[4] = {static_cast<int>(sourceStep), 0, 0, 0};
  uint8_t* dst[4] = {job.destination, nullptr, nullptr, nullptr};
  const int dstStride[4] = {static_cast<int>(destinationStep), 0, 0, 0};
  const int rows = sws_scale(sws, src, srcStride, 0, job.sourceHeight, dst, dstStride);
  sws_freeContext(sws);
  // sws_scale returns the rows written or a negative error; anything but the full height is a
  // failure, though some rows may already be in the destination.
  return rows == job.destinationHeight ? 1 : 0;
}

}  // namespace replaycore
