// Picture resize: plain copies with each side's row step, and scalings that
// match libswscale called directly.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "streamcore/live/image_resize.h"
#include "streamcore/streamcore.h"

namespace live {
namespace {

// The same size and seed give the same bytes, so two calls can be compared and a failure can be
// repeated.
std::vector<uint8_t> pattern(size_t size, uint32_t seed) {
  std::vector<uint8_t> v(size);
  for (size_t i = 0; i < size; ++i) {
    // The unsigned arithmetic wraps without undefined behaviour. The top four bits of the seed add
    // 0 to 15 to the ramp: at i = 100 the ramp is 140, so the byte lies between 140 and 155.
    seed = seed * 1103515245u + 12345u;
    // Smooth ramps with some noise, like a picture.
    v[i] = static_cast<uint8_t>((i * 7 / 5) + (seed >> 28));
  }
  return v;
}

// libswscale on one plane or packed picture, as a reference.
std::vector<uint8_t> reference(AVPixelFormat format, const uint8_t* src, int sw, int sh, int sstep,
                               int dw, int dh, int dstep, int filter) {
  std::vector<uint8_t> out(static_cast<size_t>(dstep) * dh);
  // Source and destination share one format, so only the size changes. Callers compare the result
  // byte for byte, so the flags beside the filter have to give the same rounding as ResizeImage.
  SwsContext* c =
      sws_getContext(sw, sh, format, dw, dh, format,
                     filter | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP | SWS_ACCURATE_RND, nullptr,
                     nullptr, nullptr);
  EXPECT_NE(c, nullptr);
  uint8_t* dst = out.data();
  sws_scale(c, &src, &sstep, 0, sh, &dst, &dstep);
  sws_freeContext(c);
  return out;
}

TEST(ImageResize, EqualSizesCopyRowsWithEachSidesStep) {
  // 352 x 288, 24 bits: the rows need no padding, a plain copy of 304128 bytes.
  std::vector<uint8_t> src = pattern(304128, 1), dst(304128 + 16, 0xEE);
  // The values 0 and 99 pass here because equal sizes need no filter; RefusedRequests shows 0
  // being refused once the sizes differ.
  for (uint8_t interpolation : {0, 1, 3, 99}) {
    ASSERT_EQ(
        ResizeImage(kResize24Bit, interpolation, src.data(), 352, 288, dst.data(), 352, 288, 0, 0),
        1);
    EXPECT_EQ(std::memcmp(dst.data(), src.data(), 304128), 0);
    // The destination has 16 spare bytes; the first one still holding its fill value shows that
    // the copy stopped at the end of the picture.
    EXPECT_EQ(dst[304128], 0xEE);
  }

  // Width 18 at 24 bits: a default step of 56 (54 rounded up); into a
  // destination of step 60, the padding of both sides stays untouched.
  const int w = 18, h = 5;
  // The source takes 56 * 5 = 280 bytes and the destination 60 * 5 = 300. The source step is
  // passed as 0, meaning the default, and the destination step explicitly as 60.
  std::vector<uint8_t> padded = pattern(56 * h, 2), wide(60 * h, 0xAB);
  ASSERT_EQ(ResizeImage(kResize24Bit, 1, padded.data(), w, h, wide.data(), w, h, 0, 60), 1);
  for (int y = 0; y < h; ++y) {
    SCOPED_TRACE(y);
    EXPECT_EQ(std::memcmp(wide.data() + y * 60, padded.data() + y * 56, 54), 0);
    // A copy of the whole 56-byte source row would already overwrite bytes 54 and 55, so this also
    // catches padding being carried across.
    for (int x = 54; x < 60; ++x) EXPECT_EQ(wide[y * 60 + x], 0xAB);
  }

  // Planar: the three packed planes, odd sizes included, and nothing beyond them.
  std::vector<uint8_t> yuv = pattern(7 * 5 + 2 * 3 * 2, 3), yuvOut(7 * 5 + 2 * 3 * 2 + 4, 0x11);
  // Chroma sizes round down: 7 x 5 has 35 luma bytes and two chroma planes of 3 x 2, 47 bytes in
  // all. The destination has four more bytes as a guard.
  ASSERT_EQ(ResizeImage(kResizeYuv420, 1, yuv.data(), 7, 5, yuvOut.data(), 7, 5, 0, 0), 1);
  EXPECT_EQ(std::memcmp(yuvOut.data(), yuv.data(), yuv.size()), 0);
  EXPECT_EQ(yuvOut[yuv.size()], 0x11);
}

TEST(ImageResize, PackedScalingsMatchLibswscale) {
  struct Case {
    uint8_t format;
    uint8_t interpolation;
    int filter;
    int sw, sh, dw, dh;
    int sstep, dstep;  // 0: the default
  };
  // The filter column is the libswscale filter each interpolation value must select; 3 and 16 both
  // give Lanczos. The explicit steps are wider than the rows need, for example 100 where 30 pixels
  // of 24 bits take 90 bytes.
  const Case cases[] = {
      {kResize24Bit, 3, SWS_LANCZOS, 352, 288, 176, 144, 0, 0},
      {kResize24Bit, 1, SWS_POINT, 18, 10, 37, 21, 0, 0},
      {kResize24Bit, 2, SWS_BICUBIC, 30, 20, 64, 48, 100, 200},
      {kResize32Bit, 2, SWS_BICUBIC, 320, 240, 200, 150, 0, 0},
      {kResize32Bit, 16, SWS_LANCZOS, 64, 48, 32, 24, 0, 0},
      {kResize32Bit, 8, SWS_AREA, 64, 48, 16, 12, 300, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.format) + "/" + std::to_string(c.interpolation) + " " +
                 std::to_string(c.sw) + "x" + std::to_string(c.sh));
    const int bpp = c.format == kResize32Bit ? 4 : 3;
    // Rows of 24 bits are padded to a multiple of four: 37 pixels take 111 bytes, and (111 + 3) /
    // 4 * 4 gives 112. Rows of 32 bits are multiples of four already.
    auto defaultStep = [&](int w) {
      return c.format == kResize32Bit ? w * 4 : (w * 3 + 3) / 4 * 4;
    };
    const int sstep = c.sstep ? c.sstep : defaultStep(c.sw);
    const int dstep = c.dstep ? c.dstep : defaultStep(c.dw);
    std::vector<uint8_t> src = pattern(static_cast<size_t>(sstep) * c.sh, 4);
    std::vector<uint8_t> dst(static_cast<size_t>(dstep) * c.dh, 0);
    ASSERT_EQ(ResizeImage(c.format, c.interpolation, src.data(), c.sw, c.sh, dst.data(), c.dw, c.dh,
                          c.sstep, c.dstep),
              1);
    // ResizeImage was given the raw steps, where 0 selects the default, while libswscale needs the
    // real ones. A wrong default in ResizeImage therefore shows up as differing rows.
    const std::vector<uint8_t> want =
        reference(c.format == kResize32Bit ? AV_PIX_FMT_BGRA : AV_PIX_FMT_BGR24, src.data(), c.sw,
                  c.sh, sstep, c.dw, c.dh, dstep, c.filter);
    for (int y = 0; y < c.dh; ++y) {
      // Only the pixel bytes of a row count, as padding may differ: for the 37-pixel rows, 111 of
      // the 112 bytes are compared.
      ASSERT_EQ(std::memcmp(dst.data() + y * dstep, want.data() + y * dstep, c.dw * bpp), 0)
          << "row " << y;
    }
  }
}

// The planes lie one behind the other: for 704 x 576 the luma starts at 0, the second plane at
// 405504 and the third at 506880, with 608256 bytes in all. The destination offsets follow from
// its own size in the same way: 101376 and 126720.
TEST(ImageResize, PlanarScalesEachPlaneFromItsHalvedSize) {
  const int sw = 704, sh = 576, dw = 352, dh = 288;
  std::vector<uint8_t> src = pattern(sw * sh * 3 / 2, 5), dst(dw * dh * 3 / 2 + 8, 0x5C);
  ASSERT_EQ(ResizeImage(kResizeYuv420, 3, src.data(), sw, sh, dst.data(), dw, dh, 0, 0), 1);
  // Each plane is scaled by itself as an 8-bit grey picture, the chroma planes with both sides
  // halved, and must match its part of the output exactly.
  const auto y = reference(AV_PIX_FMT_GRAY8, src.data(), sw, sh, sw, dw, dh, dw, SWS_LANCZOS);
  const auto u = reference(AV_PIX_FMT_GRAY8, src.data() + sw * sh, sw / 2, sh / 2, sw / 2, dw / 2,
                           dh / 2, dw / 2, SWS_LANCZOS);
  const auto v = reference(AV_PIX_FMT_GRAY8, src.data() + sw * sh * 5 / 4, sw / 2, sh / 2, sw / 2,
                           dw / 2, dh / 2, dw / 2, SWS_LANCZOS);
  EXPECT_EQ(std::memcmp(dst.data(), y.data(), y.size()), 0);
  EXPECT_EQ(std::memcmp(dst.data() + dw * dh, u.data(), u.size()), 0);
  EXPECT_EQ(std::memcmp(dst.data() + dw * dh * 5 / 4, v.data(), v.size()), 0);
  EXPECT_EQ(dst[dw * dh * 3 / 2], 0x5C);
}

// A flat colour stays flat through the scaling.
TEST(ImageResize, FlatColourStaysFlat) {
  std::vector<uint8_t> src(64 * 48 * 4), dst(40 * 30 * 4);
  for (size_t i = 0; i < src.size(); i += 4) {
    src[i] = 30;
    src[i + 1] = 140;
    src[i + 2] = 220;
    src[i + 3] = 255;
  }
  ASSERT_EQ(ResizeImage(kResize32Bit, 3, src.data(), 64, 48, dst.data(), 40, 30, 0, 0), 1);
  for (size_t i = 0; i < dst.size(); i += 4) {
    // One level of deviation is allowed for rounding in the filter. The fourth byte of the pixel
    // is not compared.
    ASSERT_NEAR(dst[i], 30, 1);
    ASSERT_NEAR(dst[i + 1], 140, 1);
    ASSERT_NEAR(dst[i + 2], 220, 1);
  }
}

// The export forwards its arguments; it needs no initialisation and no lock.
TEST(ImageResize, ThroughTheExport) {
  CQMX_LIVE live;
  std::vector<uint8_t> src = pattern(64 * 48 * 3, 6), dst(32 * 24 * 3), want(32 * 24 * 3);
  ASSERT_EQ(live.QMX_ResizeImage(kResize24Bit, 3, reinterpret_cast<long>(src.data()), 64, 48,
                                 reinterpret_cast<long>(dst.data()), 32, 24, 0, 0),
            1);
  ASSERT_EQ(ResizeImage(kResize24Bit, 3, src.data(), 64, 48, want.data(), 32, 24, 0, 0), 1);
  EXPECT_EQ(dst, want);
  // Interpolation 0 with differing sizes is refused, and the export must hand that 0 back
  // unchanged.
  EXPECT_EQ(live.QMX_ResizeImage(kResize24Bit, 0, reinterpret_cast<long>(src.data()), 64, 48,
                                 reinterpret_cast<long>(dst.data()), 32, 24, 0, 0),
            0);
}

TEST(ImageResize, RefusedRequests) {
  // With 16384 bytes each, the buffers hold the 32 x 32 pictures in any of the formats used, so
  // these refusals come from the arguments and not from a lack of room.
  std::vector<uint8_t> a(64 * 64 * 4), b(64 * 64 * 4);
  EXPECT_EQ(ResizeImage(kResize24Bit, 0, a.data(), 32, 32, b.data(), 16, 16, 0, 0), 0);
  EXPECT_EQ(ResizeImage(kResize24Bit, 5, a.data(), 32, 32, b.data(), 16, 16, 0, 0), 0);
  // Format 3 is refused both when scaling and when the sizes are equal, so the plain copy checks
  // the format too.
  EXPECT_EQ(ResizeImage(3, 1, a.data(), 32, 32, b.data(), 16, 16, 0, 0), 0);
  EXPECT_EQ(ResizeImage(3, 1, a.data(), 32, 32, b.data(), 32, 32, 0, 0), 0);
  // Planar pictures take no explicit step, not even one equal to the width.
  EXPECT_EQ(ResizeImage(kResizeYuv420, 1, a.data(), 32, 32, b.data(), 16, 16, 32, 0), 0);
  EXPECT_EQ(ResizeImage(kResize24Bit, 1, nullptr, 32, 32, b.data(), 16, 16, 0, 0), 0);
  EXPECT_EQ(ResizeImage(kResize24Bit, 1, a.data(), 0, 32, b.data(), 16, 16, 0, 0), 0);
  EXPECT_EQ(ResizeImage(kResize24Bit, 1, a.data(), -32, 32, b.data(), 16, 16, 0, 0), 0);
  // A row of 32 pixels at 32 bits needs 128 bytes, so a step of 100 would make the rows overlap.
  EXPECT_EQ(ResizeImage(kResize32Bit, 1, a.data(), 32, 32, b.data(), 16, 16, 100, 0), 0);
  // A row of 20000 pixels would take 80000 bytes, far more than the buffer holds, so the refusal
  // has to come before any pixel is read.
  EXPECT_EQ(ResizeImage(kResize32Bit, 1, a.data(), 20000, 1, b.data(), 16, 16, 0, 0), 0);
}

}  // namespace
}  // namespace live
