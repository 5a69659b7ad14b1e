// The shared output stage: colour equations, row order, planar layouts, flags,
// the 256-line rule and the capacity check.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <vector>

#include "decoders/output/decode_output.h"

namespace {

using decoder_output::PlaneView;

// A picture with its own planes; chroma (w+1)/2 x (h+1)/2.
struct TestPicture {
  int w, h;
  std::vector<uint8_t> y, cb, cr;
  TestPicture(int width, int height, uint8_t yv = 16, uint8_t cv = 128)
      : w(width),
        h(height),
        y(static_cast<size_t>(width) * height, yv),
        cb(static_cast<size_t>((width + 1) / 2) * ((height + 1) / 2), cv),
        cr(static_cast<size_t>((width + 1) / 2) * ((height + 1) / 2), cv) {}
  PlaneView view() const {
    PlaneView v;
    v.y = y.data();
    v.yStep = w;
    v.cb = cb.data();
    v.cbStep = (w + 1) / 2;
    v.cr = cr.data();
    v.crStep = (w + 1) / 2;
    v.width = w;
    v.height = h;
    return v;
  }
};

int clamp255(int v) {
  return v < 0 ? 0 : (v > 255 ? 255 : v);
}

// The equations written out in floating point, for the formula table.
std::array<int, 3> studioRgb(int y, int cb, int cr, bool round) {
  auto f = [&](double v) {
    return clamp255(static_cast<int>(round ? std::floor(v + 0.5) : std::floor(v)));
  };
  const double yy = 76284.0 * (y - 16);
  return {f((yy + 104595.0 * (cr - 128)) / 65536),
          f((yy - 25690.0 * (cb - 128) - 53281.0 * (cr - 128)) / 65536),
          f((yy + 132186.0 * (cb - 128)) / 65536)};
}

std::array<int, 3> fullRgb(int y, int cb, int cr) {
  auto f = [&](double v) { return clamp255(static_cast<int>(std::floor(v + 0.5))); };
  const double yy = 65536.0 * y;
  return {f((yy + 74711.0 * (cr - 128)) / 65536),
          f((yy - 25821.0 * (cb - 128) - 38076.0 * (cr - 128)) / 65536),
          f((yy + 133169.0 * (cb - 128)) / 65536)};
}

struct ColourCase {
  int y, cb, cr;
};

class ColourTest : public ::testing::TestWithParam<ColourCase> {};

TEST_P(ColourTest, EveryPackedFormatFollowsItsEquations) {
  const ColourCase c = GetParam();
  TestPicture pic(2, 2, static_cast<uint8_t>(c.y), 0);
  pic.cb[0] = static_cast<uint8_t>(c.cb);
  pic.cr[0] = static_cast<uint8_t>(c.cr);
  std::vector<uint8_t> out(16);
  const auto bgrRounded = studioRgb(c.y, c.cb, c.cr, true);
  const auto rgbTruncated = studioRgb(c.y, c.cb, c.cr, false);
  const auto full = fullRgb(c.y, c.cb, c.cr);

  ASSERT_TRUE(decoder_output::convertPicture(CS_BGR24, pic.view(), out.data(), out.size()));
  EXPECT_EQ(out[0], bgrRounded[2]);
  EXPECT_EQ(out[1], bgrRounded[1]);
  EXPECT_EQ(out[2], bgrRounded[0]);
  ASSERT_TRUE(decoder_output::convertPicture(CS_RGB24, pic.view(), out.data(), out.size()));
  EXPECT_EQ(out[0], rgbTruncated[0]);
  EXPECT_EQ(out[1], rgbTruncated[1]);
  EXPECT_EQ(out[2], rgbTruncated[2]);
  ASSERT_TRUE(decoder_output::convertPicture(CS_BGR32, pic.view(), out.data(), out.size()));
  EXPECT_EQ(out[0], full[2]);
  EXPECT_EQ(out[1], full[1]);
  EXPECT_EQ(out[2], full[0]);
  EXPECT_EQ(out[3], 0);
  ASSERT_TRUE(decoder_output::convertPicture(CS_RGB32, pic.view(), out.data(), out.size()));
  EXPECT_EQ(out[0], full[0]);
  EXPECT_EQ(out[1], full[1]);
  EXPECT_EQ(out[2], full[2]);
  EXPECT_EQ(out[3], 0);
}

INSTANTIATE_TEST_SUITE_P(Samples, ColourTest,
                         ::testing::Values(ColourCase{16, 128, 128}, ColourCase{235, 128, 128},
                                           ColourCase{0, 0, 0}, ColourCase{255, 255, 255},
                                           ColourCase{128, 0, 255}, ColourCase{128, 255, 0},
                                           ColourCase{81, 90, 240}, ColourCase{145, 54, 34},
                                           ColourCase{41, 240, 110}, ColourCase{200, 140, 100}));

// Wide pictures take the vector path for groups of sixteen columns and the table
// path for the rest; every pixel must follow the equations either way.
TEST(OutputTest, WidePicturesFollowTheEquationsInEveryColumn) {
  std::mt19937 gen(5);
  for (const int width : {16, 37, 64, 98, 256}) {
    TestPicture pic(width, 5);
    for (auto& v : pic.y) v = static_cast<uint8_t>(gen());
    if (width == 256)  // every luma value in every line
      for (size_t i = 0; i < pic.y.size(); ++i) pic.y[i] = static_cast<uint8_t>(i + i / 256 * 37);
    for (auto& v : pic.cb) v = static_cast<uint8_t>(gen());
    for (auto& v : pic.cr) v = static_cast<uint8_t>(gen());
    const int cw = (width + 1) / 2;
    for (int cs : {CS_BGR24, CS_RGB24, CS_BGR32, CS_RGB32}) {
      const int bpp = (cs == CS_BGR32 || cs == CS_RGB32) ? 4 : 3;
      std::vector<uint8_t> out(static_cast<size_t>(width) * 5 * bpp);
      ASSERT_TRUE(decoder_output::convertPicture(cs, pic.view(), out.data(), out.size()));
      for (int y = 0; y < 5; ++y) {
        for (int x = 0; x < width; ++x) {
          const int Y = pic.y[y * width + x], cb = pic.cb[(y / 2) * cw + x / 2],
                    cr = pic.cr[(y / 2) * cw + x / 2];
          std::array<int, 3> rgb =
              bpp == 4 ? fullRgb(Y, cb, cr) : studioRgb(Y, cb, cr, cs == CS_BGR24);
          const bool bgr = cs == CS_BGR24 || cs == CS_BGR32;
          const int row = bpp == 3 ? 4 - y : y;
          const uint8_t* px = &out[(static_cast<size_t>(row) * width + x) * bpp];
          ASSERT_EQ(px[0], bgr ? rgb[2] : rgb[0])
              << cs << " width " << width << " at " << x << "," << y;
          ASSERT_EQ(px[1], rgb[1]) << cs << " width " << width << " at " << x << "," << y;
          ASSERT_EQ(px[2], bgr ? rgb[0] : rgb[2])
              << cs << " width " << width << " at " << x << "," << y;
          if (bpp == 4) {
            ASSERT_EQ(px[3], 0);
          }
        }
      }
    }
  }
}

TEST(OutputTest, WhiteAndBlackEdgeCasesOfTheTwoEquationSets) {
  TestPicture white(2, 2, 235);
  std::vector<uint8_t> out(16);
  ASSERT_TRUE(decoder_output::convertPicture(CS_BGR24, white.view(), out.data(), out.size()));
  EXPECT_EQ((std::vector<uint8_t>(out.begin(), out.begin() + 3)),
            (std::vector<uint8_t>{255, 255, 255}));
  ASSERT_TRUE(decoder_output::convertPicture(CS_RGB24, white.view(), out.data(), out.size()));
  EXPECT_EQ((std::vector<uint8_t>(out.begin(), out.begin() + 3)),
            (std::vector<uint8_t>{254, 254, 254}));
  ASSERT_TRUE(decoder_output::convertPicture(CS_BGR32, white.view(), out.data(), out.size()));
  EXPECT_EQ((std::vector<uint8_t>(out.begin(), out.begin() + 4)),
            (std::vector<uint8_t>{235, 235, 235, 0}));
  TestPicture black(2, 2, 16);
  for (int cs : {CS_BGR24, CS_RGB24}) {
    ASSERT_TRUE(decoder_output::convertPicture(cs, black.view(), out.data(), out.size()));
    EXPECT_EQ((std::vector<uint8_t>(out.begin(), out.begin() + 3)),
              (std::vector<uint8_t>{0, 0, 0}));
  }
}

TEST(OutputTest, TwentyFourBitRowsGoBottomUpAndThirtyTwoBitTopDown) {
  TestPicture pic(2, 4, 16);
  pic.y[0] = pic.y[1] = 235;  // top line white, the rest black
  std::vector<uint8_t> out(2 * 4 * 4);
  ASSERT_TRUE(decoder_output::convertPicture(CS_BGR24, pic.view(), out.data(), out.size()));
  EXPECT_EQ(out[0], 0);            // first bytes: the black last line
  EXPECT_EQ(out[3 * 2 * 3], 255);  // last row in the buffer: the white top line
  ASSERT_TRUE(decoder_output::convertPicture(CS_BGR32, pic.view(), out.data(), out.size()));
  EXPECT_EQ(out[0], 235);
  EXPECT_EQ(out[3 * 2 * 4], 16);
}

TEST(OutputTest, PlanarFormatsDifferOnlyInChromaOrder) {
  TestPicture pic(4, 2, 50);
  pic.cb.assign(pic.cb.size(), 70);
  pic.cr.assign(pic.cr.size(), 90);
  std::vector<uint8_t> i420(12), yv12(12);
  ASSERT_TRUE(decoder_output::convertPicture(CS_I420, pic.view(), i420.data(), i420.size()));
  ASSERT_TRUE(decoder_output::convertPicture(CS_YV12, pic.view(), yv12.data(), yv12.size()));
  EXPECT_EQ(std::vector<uint8_t>(i420.begin(), i420.begin() + 8), std::vector<uint8_t>(8, 50));
  EXPECT_EQ((std::vector<uint8_t>(i420.begin() + 8, i420.end())),
            (std::vector<uint8_t>{70, 70, 90, 90}));
  EXPECT_EQ((std::vector<uint8_t>(yv12.begin() + 8, yv12.end())),
            (std::vector<uint8_t>{90, 90, 70, 70}));
}

TEST(OutputTest, CapacityBelowThePictureWritesNothing) {
  TestPicture pic(4, 4, 100);
  struct Case {
    int cs;
    size_t need;
  };
  for (const Case c : {Case{CS_BGR24, 48}, Case{CS_BGR32, 64}, Case{CS_RGB24, 48},
                       Case{CS_RGB32, 64}, Case{CS_I420, 24}, Case{CS_YV12, 24}}) {
    EXPECT_EQ(decoder_output::outputBytes(c.cs, 4, 4), c.need) << c.cs;
    std::vector<uint8_t> out(c.need, 0xAA);
    EXPECT_FALSE(decoder_output::convertPicture(c.cs, pic.view(), out.data(), c.need - 1)) << c.cs;
    EXPECT_EQ(out, std::vector<uint8_t>(c.need, 0xAA)) << c.cs;
    EXPECT_TRUE(decoder_output::convertPicture(c.cs, pic.view(), out.data(), c.need)) << c.cs;
  }
  EXPECT_EQ(decoder_output::outputBytes(7, 4, 4), 0u);
}

TEST(OutputTest, WeaveInterleavesTheStackedFields) {
  const int w = 4, h = 8;
  std::vector<uint8_t> y(w * h), cb(2 * 4), cr(2 * 4), dy(w * h), dcb(2 * 4), dcr(2 * 4);
  for (int r = 0; r < h; ++r)
    for (int x = 0; x < w; ++x) y[r * w + x] = static_cast<uint8_t>(r);
  for (int r = 0; r < 4; ++r)
    cb[r * 2] = cb[r * 2 + 1] = cr[r * 2] = cr[r * 2 + 1] = static_cast<uint8_t>(10 + r);
  EXPECT_EQ(WeaveFields(0, y.data(), w, cb.data(), 2, cr.data(), 2, dy.data(), w, dcb.data(), 2,
                        dcr.data(), 2, w, h),
            1);
  const int lumaOrder[8] = {0, 4, 1, 5, 2, 6, 3, 7};
  for (int r = 0; r < h; ++r) EXPECT_EQ(dy[r * w], lumaOrder[r]) << r;
  const int chromaOrder[4] = {10, 12, 11, 13};
  for (int r = 0; r < 4; ++r) {
    EXPECT_EQ(dcb[r * 2], chromaOrder[r]);
    EXPECT_EQ(dcr[r * 2 + 1], chromaOrder[r]);
  }
}

TEST(OutputTest, DeinterlaceKeepsEdgeLinesAndFiltersTheRest) {
  const int w = 2, h = 4;
  const std::vector<uint8_t> src = {10, 10, 20, 21, 255, 3, 0, 7};
  std::vector<uint8_t> dst(8);
  decoder_output::deinterlaceLuma(src.data(), w, dst.data(), w, w, h);
  EXPECT_EQ(dst[0], 10);
  EXPECT_EQ(dst[1], 10);
  EXPECT_EQ(dst[2], (2 * 20 + 10 + 255) / 4);
  EXPECT_EQ(dst[3], (2 * 21 + 10 + 3) / 4);
  EXPECT_EQ(dst[4], (2 * 255 + 20 + 0) / 4);
  EXPECT_EQ(dst[5], (2 * 3 + 21 + 7) / 4);
  EXPECT_EQ(dst[6], 0);
  EXPECT_EQ(dst[7], 7);
  // Fewer than three lines: a copy.
  std::vector<uint8_t> two(4);
  decoder_output::deinterlaceLuma(src.data(), w, two.data(), w, w, 2);
  EXPECT_EQ(two, std::vector<uint8_t>(src.begin(), src.begin() + 4));
}

TEST(OutputTest, DeliverAppliesLineRuleRotationAndIgnoresUnknownFormats) {
  TestPicture pic(4, 256, 16);
  for (int x = 0; x < 4; ++x) pic.y[x] = 235;  // top line white
  pic.y[255 * 4] = 100;                        // a line beyond the cut
  int w = 0, h = 0;
  std::vector<uint8_t> out(4 * 256 * 3, 0x5A);
  ASSERT_TRUE(decoder_output::deliverPicture(CS_BGR24, pic.view(), DECODE_ROTATE_180, out.data(),
                                             out.size(), &w, &h));
  EXPECT_EQ(w, 4);
  EXPECT_EQ(h, 240);
  // Rotated bottom-up picture: the first bytes are the top line again.
  EXPECT_EQ(out[0], 255);
  EXPECT_EQ(out[4 * 240 * 3 - 1], 0);
  EXPECT_EQ(out[4 * 240 * 3], 0x5A);  // nothing past 240 lines
  // Rotation does not apply to planar output.
  std::vector<uint8_t> planar(4 * 240 * 3 / 2);
  ASSERT_TRUE(decoder_output::deliverPicture(CS_I420, pic.view(), DECODE_ROTATE_180, planar.data(),
                                             planar.size(), &w, &h));
  EXPECT_EQ(planar[0], 235);
  // An unknown format reports the size and writes nothing.
  std::vector<uint8_t> untouched(16, 0x11);
  w = h = 0;
  EXPECT_TRUE(
      decoder_output::deliverPicture(5, pic.view(), DECODE_NONE, untouched.data(), 0, &w, &h));
  EXPECT_EQ(h, 240);
  EXPECT_EQ(untouched, std::vector<uint8_t>(16, 0x11));
  TestPicture other(4, 288, 16);
  ASSERT_TRUE(decoder_output::deliverPicture(CS_I420, other.view(), DECODE_NONE, nullptr, 0, &w,
                                             &h) == false);
  EXPECT_EQ(h, 288);
}

}  // namespace
