// Sprite warping against a plain model that evaluates the warping formulas of the
// MPEG-4 visual standard sample by sample, with the divisions written out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "decoders/mpeg4/mpeg4_warp.h"

namespace {

using visualdec::Mpeg4WarpSpec;
using visualdec::WarpRect;

// "//": nearest, halves away from zero. "///": toward minus infinity.
int64_t roundDiv(int64_t n, int64_t d) {
  // Adding one half to the magnitude and then truncating gives the tie rule: 5 / 2 becomes 3 and
  // -5 / 2 becomes -3.
  const double q = static_cast<double>(n) / static_cast<double>(d);
  return q >= 0 ? static_cast<int64_t>(q + 0.5) : -static_cast<int64_t>(-q + 0.5);
}
// C++ division truncates toward zero, so an inexact quotient of operands with opposite signs is
// taken down by one: -7 / 2 truncates to -3 and returns -4, while -8 / 2 stays -4. The sign test
// also covers a negative divisor, which the perspective case can produce.
__int128 floorDiv(__int128 n, __int128 d) {
  __int128 q = n / d;
  if ((n % d != 0) && ((n < 0) != (d < 0))) --q;
  return q;
}

// The constructor turns the trajectory differences into reference positions, luma() and chroma()
// map a destination sample to a source position in 1/s sample, and sample() interpolates there.
// GlobalMvTest reads the constants directly and does its own mapping.
struct Model {
  int points, acc, rounding;
  // Global motion compensation takes the two- and three-point positions to the
  // nearest 1/s step ("//") where static sprites round them down ("///"): the
  // encoder of such streams and the decoders that read them do so.
  bool nearest = false;
  int W, H;
  // s is the number of steps per sample (2, 4, 8 or 16) and r = 16 / s scales a 1/s position to
  // 1/16 sample. Wp and Hp are the smallest powers of two not below W and H: 176 gives 256, 64
  // stays 64.
  int64_t s, r, Wp, Hp;
  // ip/jp hold the warped picture corners in 1/s sample. i1v/j1v and i2v/j2v are the warped
  // positions of the virtual points (Wp, 0) and (0, Hp), in 1/16 sample.
  int64_t ip[4], jp[4], i1v, j1v, i2v, j2v;

  // du and dv count half samples. The array parameters are really pointers, so a caller may pass
  // fewer than four entries as long as there are at least pts of them.
  Model(const int du[4], const int dv[4], int pts, int accuracy, int rnd, int w, int h,
        int spriteEnable = 1)
      : points(pts), acc(accuracy), rounding(rnd), W(w), H(h) {
    nearest = spriteEnable == 2 && (pts == 2 || pts == 3);
    s = 2 << accuracy;
    r = 16 / s;
    Wp = 1;
    while (Wp < W) Wp *= 2;
    Hp = 1;
    while (Hp < H) Hp *= 2;
    // Only the first pts entries are read; the rest stay zero, which makes the remaining corners
    // follow the motion already given.
    int u[4] = {}, v[4] = {};
    for (int k = 0; k < pts; ++k) u[k] = du[k], v[k] = dv[k];
    // Reference points of the VOP at (0, 0), (W, 0), (0, H), (W, H).
    ip[0] = (s / 2) * (2 * 0 + u[0]);
    jp[0] = (s / 2) * (2 * 0 + v[0]);
    // Later differences add to the first, and the fourth corner adds up the four of them. With W =
    // 64, s = 2 and du = {2, 3}, ip[0] is 2 (one sample) and ip[1] is 128 + 5 = 133 (66.5
    // samples), so the right edge moves 2.5 samples.
    ip[1] = (s / 2) * (2 * W + u[1] + u[0]);
    jp[1] = (s / 2) * (2 * 0 + v[1] + v[0]);
    ip[2] = (s / 2) * (2 * 0 + u[2] + u[0]);
    jp[2] = (s / 2) * (2 * H + v[2] + v[0]);
    ip[3] = (s / 2) * (2 * W + u[3] + u[2] + u[1] + u[0]);
    jp[3] = (s / 2) * (2 * H + v[3] + v[2] + v[1] + v[0]);
    // The displacements of the left and right corners are extended linearly from W to Wp, so later
    // divisions are by a power of two. If W is one already, the result is just r * ip[1]: for the
    // 64-wide example above, 1024 + 40 = 1064 = 8 * 133.
    i1v = 16 * Wp + roundDiv((W - Wp) * (r * ip[0]) + Wp * (r * ip[1] - 16 * W), W);
    j1v = roundDiv((W - Wp) * (r * jp[0]) + Wp * (r * jp[1]), W);
    // The i coordinate gets no 16 * Hp term because the point (0, Hp) lies in column 0; j1v lacks
    // its offset for the same reason.
    i2v = roundDiv((H - Hp) * (r * ip[0]) + Hp * (r * ip[2]), H);
    j2v = 16 * Hp + roundDiv((H - Hp) * (r * jp[0]) + Hp * (r * jp[2] - 16 * H), H);
  }

  // Division of a position by a positive power of two, as the kind asks.
  int64_t posDiv(__int128 n, __int128 d) const {
    // floor((2n + d) / 2d) equals floor(n / d + 1/2), so ties go up, unlike in roundDiv: -1 / 2
    // gives 0 here and 3 / 2 gives 2. Plain flooring gives -1 and 1.
    return static_cast<int64_t>(nearest ? floorDiv(2 * n + d, 2 * d) : floorDiv(n, d));
  }
  // Without motion the forms reduce to s * i and s * j. With two points, for instance, i1v is 16 *
  // Wp, and 16 * Wp * i / (Wp * r) is s * i because r * s is 16.
  void luma(int i, int j, int64_t* F, int64_t* G) const {
    switch (points) {
      case 0:
        *F = s * i;
        *G = s * j;
        return;
      case 1:
        *F = ip[0] + s * i;
        *G = jp[0] + s * j;
        // Two points give one step vector along a row; the step down a column is that vector
        // turned by 90 degrees, so only zoom, rotation and translation can be expressed.
        return;
      case 2:
        *F = ip[0] + posDiv((-r * ip[0] + i1v) * i + (r * jp[0] - j1v) * j, Wp * r);
        *G = jp[0] + posDiv((-r * jp[0] + j1v) * i + (-r * ip[0] + i1v) * j, Wp * r);
        return;
      // The third point gives columns a step of their own. Hp and Wp cross-multiply the two terms
      // to bring them to the common divisor Wp * Hp * r.
      case 3:
        *F = ip[0] + posDiv((-r * ip[0] + i1v) * Hp * i + (-r * ip[0] + i2v) * Wp * j, Wp * Hp * r);
        *G = jp[0] + posDiv((-r * jp[0] + j1v) * Hp * i + (-r * jp[0] + j2v) * Wp * j, Wp * Hp * r);
        return;
      // The divisor now changes with i and j, so the quotient is taken anew for each sample, and
      // it is floored whatever `nearest` says.
      default: {
        __int128 g, h, D, a, b, c, d, e, f;
        perspective(&g, &h, &D, &a, &b, &c, &d, &e, &f);
        *F = static_cast<int64_t>(floorDiv(a * i + b * j + c, g * i + h * j + D * W * H));
        *G = static_cast<int64_t>(floorDiv(d * i + e * j + f, g * i + h * j + D * W * H));
        return;
      }
    }
  }

  // A chroma sample ic lies at luma position 2 * ic + 1/2, hence the factors 4 * ic + 1 over a
  // doubled divisor. The warped luma position less half a sample, halved, is the chroma position;
  // the -16 * Wp terms are that half sample. Without motion the result is s * ic.
  void chroma(int ic, int jc, int64_t* F, int64_t* G) const {
    switch (points) {
      case 0:
        *F = s * ic;
        *G = s * jc;
        return;
      // Halving keeps an odd component odd, so a fractional position does not collapse onto a
      // coarser step: 5 becomes 3, 7 becomes 3 and -7 becomes -3.
      case 1:
        *F = ((ip[0] >> 1) | (ip[0] & 1)) + s * ic;
        *G = ((jp[0] >> 1) | (jp[0] & 1)) + s * jc;
        return;
      case 2:
        *F = posDiv((-r * ip[0] + i1v) * (4 * ic + 1) + (r * jp[0] - j1v) * (4 * jc + 1) +
                        2 * Wp * r * ip[0] - 16 * Wp,
                    4 * Wp * r);
        *G = posDiv((-r * jp[0] + j1v) * (4 * ic + 1) + (-r * ip[0] + i1v) * (4 * jc + 1) +
                        2 * Wp * r * jp[0] - 16 * Wp,
                    4 * Wp * r);
        return;
      case 3:
        *F =
            posDiv((-r * ip[0] + i1v) * Hp * (4 * ic + 1) + (-r * ip[0] + i2v) * Wp * (4 * jc + 1) +
                       2 * Wp * Hp * r * ip[0] - 16 * Wp * Hp,
                   4 * Wp * Hp * r);
        *G =
            posDiv((-r * jp[0] + j1v) * Hp * (4 * ic + 1) + (-r * jp[0] + j2v) * Wp * (4 * jc + 1) +
                       2 * Wp * Hp * r * jp[0] - 16 * Wp * Hp,
                   4 * Wp * Hp * r);
        return;
      default: {
        __int128 g, h, D, a, b, c, d, e, f;
        perspective(&g, &h, &D, &a, &b, &c, &d, &e, &f);
        const __int128 x = 4 * ic + 1, y = 4 * jc + 1, dwh = D * W * H;
        // This is the luma quotient at (x / 2, y / 2), less s / 2 and halved, brought over one
        // divisor so that flooring happens only once.
        const __int128 den = 4 * g * x + 4 * h * y + 8 * dwh;
        *F = static_cast<int64_t>(
            floorDiv(2 * a * x + 2 * b * y + 4 * c - (g * x + h * y + 2 * dwh) * s, den));
        *G = static_cast<int64_t>(
            floorDiv(2 * d * x + 2 * e * y + 4 * f - (g * x + h * y + 2 * dwh) * s, den));
        return;
      }
    }
  }

  // Coefficients of F = (a*i + b*j + c) / (g*i + h*j + D*W*H), and of G with d, e and f. At (0, 0)
  // this gives ip[0] and at (W, 0) it gives ip[1]. If the corners form a parallelogram, g and h
  // are zero and the map is affine. Products of several positions and sizes are why 128 bits are
  // used.
  void perspective(__int128* g, __int128* h, __int128* D, __int128* a, __int128* b, __int128* c,
                   __int128* d, __int128* e, __int128* f) const {
    *g = (__int128(ip[0] - ip[1] - ip[2] + ip[3]) * (jp[2] - jp[3]) -
          __int128(ip[2] - ip[3]) * (jp[0] - jp[1] - jp[2] + jp[3])) *
         H;
    *h = (__int128(ip[1] - ip[3]) * (jp[0] - jp[1] - jp[2] + jp[3]) -
          __int128(ip[0] - ip[1] - ip[2] + ip[3]) * (jp[1] - jp[3])) *
         W;
    *D = __int128(ip[1] - ip[3]) * (jp[2] - jp[3]) - __int128(ip[2] - ip[3]) * (jp[1] - jp[3]);
    *a = *D * (ip[1] - ip[0]) * H + *g * ip[1];
    *b = *D * (ip[2] - ip[0]) * W + *h * ip[2];
    *c = *D * ip[0] * W * H;
    *d = *D * (jp[1] - jp[0]) * H + *g * jp[1];
    *e = *D * (jp[2] - jp[0]) * W + *h * jp[2];
    *f = *D * jp[0] * W * H;
  }

  // Bilinear interpolation with reads limited to the plane.
  uint8_t sample(const std::vector<uint8_t>& p, int pw, int ph, int64_t F, int64_t G) const {
    // Flooring keeps the fractions within 0 to s - 1 left of or above the plane too: with s = 4, F
    // = -3 gives x = -1 and rx = 1.
    const int64_t x = floorDiv(F, s), y = floorDiv(G, s);
    const int64_t rx = F - x * s, ry = G - y * s;
    // Each neighbour is clamped by itself, after the fraction was taken, so positions outside the
    // plane repeat its edge samples.
    auto at = [&](int64_t cx, int64_t cy) -> int {
      cx = std::clamp<int64_t>(cx, 0, pw - 1);
      cy = std::clamp<int64_t>(cy, 0, ph - 1);
      return p[cy * pw + cx];
    };
    const int64_t v = (s - ry) * ((s - rx) * at(x, y) + rx * at(x + 1, y)) +
                      ry * ((s - rx) * at(x, y + 1) + rx * at(x + 1, y + 1));
    // The weights add up to s * s. `rounding` decides ties: with s = 2 a sum of 10 gives 12 / 4 =
    // 3 for rounding 0, and 11 / 4, floored to 2, for rounding 1.
    return static_cast<uint8_t>(floorDiv(v + s * s / 2 - rounding, s * s));
  }
};

// A slope plus noise of 0 to 31, wrapped to a byte, makes displaced reads likely to show as
// differences. A fixed seed repeats the same plane on each run.
std::vector<uint8_t> texture(int w, int h, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> p(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      p[y * w + x] = static_cast<uint8_t>((x * 7 + y * 3 + (rng() & 31)) & 255);
  return p;
}

struct WarpCase {
  int points;
  int accuracy;
  int rounding;
  int w, h;
  // In half samples; entries left out of the initializer are zero.
  int du[4], dv[4];
  int spriteEnable = 2;  // 1 static sprite, 2 global motion compensation
};

class WarpModelTest : public ::testing::TestWithParam<WarpCase> {};

TEST_P(WarpModelTest, LumaAndChromaMatchModel) {
  const WarpCase& c = GetParam();
  const int cw = (c.w + 1) / 2, ch = (c.h + 1) / 2;
  const auto y = texture(c.w, c.h, 1), cb = texture(cw, ch, 2), cr = texture(cw, ch, 3);
  Mpeg4WarpSpec spec;
  // The two arguments after the rounding are the quarter-sample flag and the f_code, in the order
  // GlobalMvTest passes them.
  visualdec::Mpeg4WarpInit(&spec, c.du, c.dv, c.points, c.spriteEnable, c.accuracy, c.rounding, 0,
                           3, WarpRect{0, 0, c.w, c.h}, WarpRect{0, 0, c.w, c.h});
  const Model m(c.du, c.dv, c.points, c.accuracy, c.rounding, c.w, c.h, c.spriteEnable);

  std::vector<uint8_t> out(y.size());
  visualdec::Mpeg4WarpLuma(y.data(), c.w, out.data(), c.w, WarpRect{0, 0, c.w, c.h}, spec);
  // One counter serves both loops: luma stops at 5 mismatches and chroma at 10 in total, so a
  // broken warp does not flood the log but chroma still gets reported.
  int bad = 0;
  for (int j = 0; j < c.h && bad < 5; ++j) {
    for (int i = 0; i < c.w && bad < 5; ++i) {
      int64_t F, G;
      m.luma(i, j, &F, &G);
      const uint8_t want = m.sample(y, c.w, c.h, F, G);
      if (out[j * c.w + i] != want) {
        ++bad;
        ADD_FAILURE() << "luma (" << i << "," << j << ") got " << int(out[j * c.w + i]) << " want "
                      << int(want);
      }
    }
  }
  std::vector<uint8_t> ocb(cb.size()), ocr(cr.size());
  visualdec::Mpeg4WarpChroma(cb.data(), cw, cr.data(), cw, ocb.data(), cw, ocr.data(), cw,
                             WarpRect{0, 0, c.w / 2, c.h / 2}, spec);
  for (int j = 0; j < c.h / 2 && bad < 10; ++j) {
    for (int i = 0; i < c.w / 2 && bad < 10; ++i) {
      int64_t F, G;
      m.chroma(i, j, &F, &G);
      if (ocb[j * cw + i] != m.sample(cb, cw, ch, F, G) ||
          ocr[j * cw + i] != m.sample(cr, cw, ch, F, G)) {
        ++bad;
        ADD_FAILURE() << "chroma (" << i << "," << j << ")";
      }
    }
  }
}

// The translation by {-200}, {150} is 100 samples left and 75 down on a 40 x 24 picture, so each
// position is clamped to the bottom left sample.
INSTANTIATE_TEST_SUITE_P(
    Trajectories, WarpModelTest,
    ::testing::Values(
        // No points: the picture itself.
        WarpCase{0, 0, 0, 48, 32, {}, {}},
        // Translation by fractions and beyond the picture (edge samples repeat).
        WarpCase{1, 0, 0, 48, 32, {3}, {-5}}, WarpCase{1, 3, 1, 48, 32, {-7}, {9}},
        WarpCase{1, 1, 0, 40, 24, {-200}, {150}},
        // Rotation and zoom; sizes that are and are not powers of two.
        WarpCase{2, 0, 0, 64, 32, {2, 3}, {-1, 4}}, WarpCase{2, 1, 1, 176, 144, {5, -9}, {3, 7}},
        WarpCase{2, 3, 0, 100, 60, {-13, 21}, {8, -17}},
        WarpCase{2, 1, 1, 176, 144, {5, -9}, {3, 7}, 1},
        WarpCase{2, 3, 0, 100, 60, {-13, 21}, {8, -17}, 1},
        // Affine, the form of global motion compensation.
        WarpCase{3, 0, 1, 176, 144, {1, 4, -3}, {-2, 5, 6}},
        WarpCase{3, 2, 0, 100, 100, {-9, 11, 7}, {4, -6, 13}},
        WarpCase{3, 3, 1, 80, 48, {40, -30, 22}, {-33, 18, -25}},
        // The same as static sprites, whose positions round down.
        WarpCase{3, 0, 1, 176, 144, {1, 4, -3}, {-2, 5, 6}, 1},
        WarpCase{3, 3, 1, 80, 48, {40, -30, 22}, {-33, 18, -25}, 1},
        // Perspective (static sprites only).
        WarpCase{4, 0, 0, 64, 48, {2, 4, -3, 5}, {1, -2, 3, 6}, 1},
        WarpCase{4, 2, 1, 96, 64, {-6, 9, 4, -7}, {3, 5, -8, 10}, 1}));

// Properties that hold whatever the formulas' details: a whole-sample translation
// told by 1, 2, 3 or 4 points moves the picture by whole samples.
TEST(WarpTest, WholeSampleTranslationShiftsThePictureWithEveryPointCount) {
  const int w = 64, h = 48;
  const auto y = texture(w, h, 7);
  for (int points = 1; points <= 4; ++points) {
    for (int accuracy = 0; accuracy < 4; ++accuracy) {
      // 3 and -2 samples: du/dv count half samples; later points carry no extra motion.
      const int du[4] = {6, 0, 0, 0}, dv[4] = {-4, 0, 0, 0};
      Mpeg4WarpSpec spec;
      // With the later differences zero, the corners move equally and the extension to Hp = 64
      // from h = 48 stays exact, so no fraction is left to interpolate.
      visualdec::Mpeg4WarpInit(&spec, du, dv, points, 1, accuracy, 0, 0, 1, WarpRect{0, 0, w, h},
                               WarpRect{0, 0, w, h});
      std::vector<uint8_t> out(y.size());
      visualdec::Mpeg4WarpLuma(y.data(), w, out.data(), w, WarpRect{0, 0, w, h}, spec);
      for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i) {
          const int sx = std::clamp(i + 3, 0, w - 1), sy = std::clamp(j - 2, 0, h - 1);
          ASSERT_EQ(out[j * w + i], y[sy * w + sx])
              << points << " points, accuracy " << accuracy << " at " << i << "," << j;
        }
    }
  }
}

// A destination rectangle inside the picture warps with its own position (the
// per-macroblock use of global motion compensation).
TEST(WarpTest, MacroblockRectangleEqualsTheWholePictureWarp) {
  const int w = 96, h = 64;
  const auto y = texture(w, h, 11);
  const int du[3] = {5, -3, 2}, dv[3] = {-7, 4, 9};
  Mpeg4WarpSpec spec;
  visualdec::Mpeg4WarpInit(&spec, du, dv, 3, 2, 1, 1, 0, 2, WarpRect{0, 0, w, h},
                           WarpRect{0, 0, w, h});
  std::vector<uint8_t> whole(y.size()), mb(y.size(), 0);
  visualdec::Mpeg4WarpLuma(y.data(), w, whole.data(), w, WarpRect{0, 0, w, h}, spec);
  // The source pointer stays at the plane's first sample, while the destination pointer is already
  // advanced to the rectangle's own first sample, column 48 of row 32.
  visualdec::Mpeg4WarpLuma(y.data(), w, mb.data() + 32 * w + 48, w, WarpRect{48, 32, 16, 16}, spec);
  for (int j = 32; j < 48; ++j)
    for (int i = 48; i < 64; ++i) ASSERT_EQ(mb[j * w + i], whole[j * w + i]) << i << "," << j;
}

// A static sprite larger than the VOP, placed at negative coordinates: the source
// address is the sprite's first sample and reads stay inside the sprite.
TEST(WarpTest, StaticSpriteCoordinatesAndClamping) {
  const int sw = 80, sh = 60;
  const auto sprite = texture(sw, sh, 5);
  const WarpRect spriteRect{-16, -8, sw, sh};
  const int du[1] = {-2 * 20}, dv[1] = {2 * 4};  // VOP origin at sprite position (-20, 4)
  Mpeg4WarpSpec spec;
  visualdec::Mpeg4WarpInit(&spec, du, dv, 1, 1, 0, 0, 0, 1, spriteRect, WarpRect{0, 0, 32, 16});
  std::vector<uint8_t> out(32 * 16);
  visualdec::Mpeg4WarpLuma(sprite.data(), sw, out.data(), 32, WarpRect{0, 0, 32, 16}, spec);
  for (int j = 0; j < 16; ++j)
    for (int i = 0; i < 32; ++i) {
      // The column is i - 4, so the first four columns repeat sprite column 0. Rows run from 12 to
      // 27, inside the sprite's 60, and need no clamp.
      const int sx = std::clamp(i - 20 + 16, 0, sw - 1), sy = j + 4 + 8;
      ASSERT_EQ(out[j * 32 + i], sprite[sy * sw + sx]) << i << "," << j;
    }
}

struct GmvCase {
  int points;
  int accuracy;
  int quarter;
  int fcode;
  int du[3], dv[3];
  // Top left luma sample of the macroblock, not its macroblock index.
  int x, y;
  int w = 176, h = 144;
};

class GlobalMvTest : public ::testing::TestWithParam<GmvCase> {};

// The vector of a macroblock is the mean displacement of its 256 samples, each
// warped position rounded to the nearest 1/s step (as the prediction of these
// pictures does), then rounded to the nearest vector unit: what encoders
// predict from.
TEST_P(GlobalMvTest, MeanDisplacementOfTheMacroblock) {
  const GmvCase& c = GetParam();
  const int w = c.w, h = c.h;
  Mpeg4WarpSpec spec;
  visualdec::Mpeg4WarpInit(&spec, c.du, c.dv, c.points, 2, c.accuracy, 0, c.quarter, c.fcode,
                           WarpRect{0, 0, w, h}, WarpRect{0, 0, w, h});
  // spriteEnable is left at 1 here, which has no effect: only the model's constants are read, and
  // the lambda below does the rounding to nearest.
  const Model m(c.du, c.dv, c.points, c.accuracy, 0, w, h);
  auto nearest = [](__int128 n, __int128 d) { return floorDiv(2 * n + d, 2 * d); };
  const int64_t r = m.r;
  int64_t sx = 0, sy = 0;
  for (int j = c.y; j < c.y + 16; ++j)
    for (int i = c.x; i < c.x + 16; ++i) {
      // With no points the position stays the sample's own and the displacement is zero.
      int64_t F = m.s * i, G = m.s * j;
      if (c.points == 1) {
        F += m.ip[0];
        G += m.jp[0];
      } else if (c.points == 2) {
        F = m.ip[0] + static_cast<int64_t>(nearest(
                          (-r * m.ip[0] + m.i1v) * i + (r * m.jp[0] - m.j1v) * j, m.Wp * r));
        G = m.jp[0] + static_cast<int64_t>(nearest(
                          (-r * m.jp[0] + m.j1v) * i + (-r * m.ip[0] + m.i1v) * j, m.Wp * r));
      } else if (c.points == 3) {
        F = m.ip[0] + static_cast<int64_t>(nearest(
                          (-r * m.ip[0] + m.i1v) * m.Hp * i + (-r * m.ip[0] + m.i2v) * m.Wp * j,
                          m.Wp * m.Hp * r));
        G = m.jp[0] + static_cast<int64_t>(nearest(
                          (-r * m.jp[0] + m.j1v) * m.Hp * i + (-r * m.jp[0] + m.j2v) * m.Wp * j,
                          m.Wp * m.Hp * r));
      }
      sx += F - m.s * i;
      sy += G - m.s * j;
    }
  const int64_t unit = c.quarter ? 4 : 2;
  const int64_t range = int64_t{16} << c.fcode;
  // The sums hold 256 displacements in 1/s sample. For {7} at accuracy 2, s is 8 and each
  // displacement is 28, so 256 * 28 * 2 / (256 * 8) = 7 half samples, or 14 with unit 4. An f_code
  // of 1 limits the vector to -32 to 31, which turns 200 into 31 and -200 into -32.
  const int64_t wantX = std::clamp<int64_t>(roundDiv(sx * unit, 256 * m.s), -range, range - 1);
  const int64_t wantY = std::clamp<int64_t>(roundDiv(sy * unit, 256 * m.s), -range, range - 1);
  // None of the listed cases expects 99, so an output left unwritten fails the comparison.
  int mvx = 99, mvy = 99;
  visualdec::Mpeg4GlobalMv(spec, c.x, c.y, &mvx, &mvy);
  EXPECT_EQ(mvx, wantX);
  EXPECT_EQ(mvy, wantY);
}

INSTANTIATE_TEST_SUITE_P(
    Macroblocks, GlobalMvTest,
    ::testing::Values(GmvCase{0, 0, 0, 1, {}, {}, 32, 16},   // no points: (0, 0)
                      GmvCase{1, 2, 0, 2, {7}, {-3}, 0, 0},  // translation in half samples
                      GmvCase{1, 2, 1, 2, {7}, {-3}, 0, 0},  // ... and in quarter samples
                      GmvCase{2, 3, 0, 2, {5, -9, 0}, {3, 7, 0}, 96, 48},  // zoom and rotation
                      GmvCase{3, 1, 0, 1, {9, -12, 5}, {-7, 8, 11}, 160, 128},
                      // Means near one half, where rounding each position down
                      // (7.42; -15.56) or not at all (7.49; -15.501) gives
                      // other vectors than the encoder's (8; -15).
                      GmvCase{3, 3, 0, 1, {8, -1, 0}, {-8, 0, 0}, 80, 128},
                      GmvCase{3, 3, 0, 3, {64, 2, -1}, {-15, -2, 1}, 144, 96, 352, 288},
                      GmvCase{3, 3, 1, 2, {-15, 6, -4}, {13, -9, 7}, 80, 64},
                      GmvCase{1, 0, 0, 1, {200}, {-200}, 0, 0}));  // limited to the f_code range

TEST(WarpTest, GlobalMvOfATranslationIsTheTrajectory) {
  const int du[1] = {7}, dv[1] = {-3};
  Mpeg4WarpSpec spec;
  visualdec::Mpeg4WarpInit(&spec, du, dv, 1, 2, 2, 0, 0, 2, WarpRect{0, 0, 64, 64},
                           WarpRect{0, 0, 64, 64});
  int x, y;
  visualdec::Mpeg4GlobalMv(spec, 16, 32, &x, &y);
  EXPECT_EQ(x, 7);
  EXPECT_EQ(y, -3);
  // The same trajectory with the quarter-sample flag set: the motion is unchanged but counted in
  // units half as large, so the numbers double.
  visualdec::Mpeg4WarpInit(&spec, du, dv, 1, 2, 2, 0, 1, 2, WarpRect{0, 0, 64, 64},
                           WarpRect{0, 0, 64, 64});
  visualdec::Mpeg4GlobalMv(spec, 16, 32, &x, &y);
  EXPECT_EQ(x, 14);
  EXPECT_EQ(y, -6);
}

TEST(WarpTest, BrightnessChange) {
  struct Case {
    int factor;
    uint8_t in, out;
  };
  // Expected values are in * (100 + factor) / 100, truncated and limited to 0 to 255: 10 * 1748 /
  // 100 = 174.8 gives 174, 200 * 150 / 100 = 300 gives 255, and 200 * -12 / 100 is negative and
  // gives 0.
  const Case cases[] = {
      {0, 77, 77},    {16, 100, 116}, {-16, 100, 84},  {1, 99, 99},  // 99.99 truncated
      {50, 200, 255}, {-112, 200, 0}, {1648, 10, 174}, {-48, 255, 132},
  };
  for (const Case& c : cases) {
    uint8_t plane[2 * 3];
    std::fill(std::begin(plane), std::end(plane), c.in);
    plane[5] = 9;  // outside the 2x2 area (step 3): untouched
    visualdec::Mpeg4SpriteBrightness(plane, 3, 2, 2, c.factor);
    // Samples 0 and 4 are opposite corners of the 2 x 2 area; 2 and 5 are the padding column of
    // each row.
    EXPECT_EQ(plane[0], c.out) << c.factor;
    EXPECT_EQ(plane[4], c.out) << c.factor;
    EXPECT_EQ(plane[2], c.in) << c.factor;
    EXPECT_EQ(plane[5], 9) << c.factor;
  }
}

}  // namespace
