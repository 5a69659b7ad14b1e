// The block kit and the small rules of the syntax: inverse DCT accuracy,
// interpolation against a model written from the definitions, coefficient
// escapes, vector arithmetic and header parsing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "decoders/mpeg4/mpeg4_bitstream.h"
#include "decoders/mpeg4/mpeg4_blocks.h"
#include "decoders/mpeg4/mpeg4_decode.h"
#include "decoders/mpeg4/mpeg4_inter.h"
#include "decoders/mpeg4/mpeg4_tables.h"
#include "visualdec/visualdec_bitwriter.h"

namespace {

using namespace visualdec;
using visualdec_test::BitWriter;

// ---- Inverse DCT --------------------------------------------------------------

void dct1d(const double* in, double* out, int stride, bool inverse) {
  static const double kPi = std::acos(-1.0);
  double tmp[8];
  for (int k = 0; k < 8; ++k) {
    double s = 0;
    for (int n = 0; n < 8; ++n) {
      const double c = inverse
                           ? ((n ? 1.0 : std::sqrt(0.5)) * std::cos((2 * k + 1) * n * kPi / 16))
                           : ((k ? 1.0 : std::sqrt(0.5)) * std::cos((2 * n + 1) * k * kPi / 16));
      s += c * in[n * stride];
    }
    tmp[k] = s / 2;
  }
  for (int k = 0; k < 8; ++k) out[k * stride] = tmp[k];
}

void transform2d(double* b, bool inverse) {
  for (int r = 0; r < 8; ++r) dct1d(b + 8 * r, b + 8 * r, 1, inverse);
  for (int c = 0; c < 8; ++c) dct1d(b + c, b + c, 8, inverse);
}

// The random generator of the IEEE 1180 procedure.
struct Ieee1180Random {
  long x = 1;
  long next(long lo, long hi) {
    x = (x * 1103515245 + 12345) & 0xFFFFFFFF;
    const long i = x & 0x7FFFFFFE;
    const double v = static_cast<double>(i) / 2147483647.0 * (lo + hi + 1);
    return static_cast<long>(v) - lo;
  }
};

struct Ieee1180Case {
  int lo, hi, sign;
};

class IdctAccuracyTest : public ::testing::TestWithParam<Ieee1180Case> {};

TEST_P(IdctAccuracyTest, MeetsIeee1180) {
  const auto c = GetParam();
  Ieee1180Random rnd;
  constexpr int kBlocks = 10000;
  double errSum[64] = {}, sqSum[64] = {};
  int peak = 0;
  for (int n = 0; n < kBlocks; ++n) {
    double pix[64];
    for (double& p : pix) p = static_cast<double>(rnd.next(c.lo, c.hi) * c.sign);
    transform2d(pix, false);
    int16_t coef[64];
    double ref[64];
    for (int i = 0; i < 64; ++i) {
      const double v = std::clamp(std::floor(pix[i] + 0.5), -2048.0, 2047.0);
      coef[i] = static_cast<int16_t>(v);
      ref[i] = v;
    }
    transform2d(ref, true);
    Mpeg4Idct(coef);
    for (int i = 0; i < 64; ++i) {
      const int r = static_cast<int>(std::clamp(std::floor(ref[i] + 0.5), -256.0, 255.0));
      const int e = coef[i] - r;
      peak = std::max(peak, std::abs(e));
      errSum[i] += e;
      sqSum[i] += e * e;
    }
  }
  double totalErr = 0, totalSq = 0;
  for (int i = 0; i < 64; ++i) {
    EXPECT_LE(std::fabs(errSum[i]) / kBlocks, 0.015) << "mean error at " << i;
    EXPECT_LE(sqSum[i] / kBlocks, 0.06) << "mean square error at " << i;
    totalErr += errSum[i];
    totalSq += sqSum[i];
  }
  EXPECT_LE(peak, 1);
  EXPECT_LE(std::fabs(totalErr) / (64.0 * kBlocks), 0.0015);
  EXPECT_LE(totalSq / (64.0 * kBlocks), 0.02);
}

INSTANTIATE_TEST_SUITE_P(Ranges, IdctAccuracyTest,
                         ::testing::Values(Ieee1180Case{256, 255, 1}, Ieee1180Case{256, 255, -1},
                                           Ieee1180Case{5, 5, 1}, Ieee1180Case{5, 5, -1},
                                           Ieee1180Case{300, 300, 1}, Ieee1180Case{300, 300, -1}));

TEST(IdctTest, ZeroGivesZeroAndDcOnlyEqualsTheShortcut) {
  int16_t zero[64] = {};
  Mpeg4Idct(zero);
  for (int16_t v : zero) EXPECT_EQ(v, 0);
  for (int dc = -2048; dc <= 2047; ++dc) {
    int16_t b[64] = {};
    b[0] = static_cast<int16_t>(dc);
    Mpeg4Idct(b);
    const int expect = std::clamp((dc + 4) >> 3, -256, 255);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(b[i], expect) << dc;
  }
  // Extreme coefficients stay within the residual range without overflow.
  int16_t extreme[64];
  for (int i = 0; i < 64; ++i) extreme[i] = static_cast<int16_t>((i * 7919) % 2 ? 2047 : -2048);
  Mpeg4Idct(extreme);
  for (int16_t v : extreme) EXPECT_TRUE(v >= -256 && v <= 255);
}

TEST(IdctTest, EveryFormGivesTheScalarResults) {
  std::mt19937 gen(3);
  for (int n = 0; n < 20000; ++n) {
    int16_t a[64], b[64];
    const int range = n % 4 == 0 ? 2048 : (n % 4 == 1 ? 300 : 8);
    const int density = n % 3;
    for (int i = 0; i < 64; ++i) {
      const bool keep = density == 0 || (density == 1 ? i < 10 : (gen() % 8 == 0));
      a[i] = keep ? static_cast<int16_t>(static_cast<int>(gen() % (2 * range)) - range) : 0;
    }
    std::memcpy(b, a, sizeof(a));
    Mpeg4Idct(a);
    Mpeg4IdctScalar(b);
    ASSERT_EQ(std::memcmp(a, b, sizeof(a)), 0) << "block " << n;
  }
}

// ---- Interpolation ------------------------------------------------------------

// Half-sample model: bilinear with rounding_control, straight from the definition.
uint8_t halfModel(const uint8_t* src, int step, int x, int y, int fx, int fy, int rc) {
  const int a = src[y * step + x], b = src[y * step + x + fx], c = src[(y + fy) * step + x],
            d = src[(y + fy) * step + x + fx];
  if (fx && fy) return static_cast<uint8_t>((a + b + c + d + 2 - rc) >> 2);
  if (fx || fy) return static_cast<uint8_t>((a + (fx ? b : c) + 1 - rc) >> 1);
  return static_cast<uint8_t>(a);
}

// Quarter-sample model: half-sample values by the 8-tap filter over the block's
// (w+1) x (h+1) samples mirrored at its edge, then the quarter positions as the
// averages of the horizontal stage and of its vertical filtering.
struct QuarterModel {
  const uint8_t* src;
  int step, w, h, rc;
  int sample(int x, int y) const {
    auto m = [](int i, int n) { return i < 0 ? -1 - i : (i > n ? 2 * n + 1 - i : i); };
    return src[m(y, h) * step + m(x, w)];
  }
  static int clip(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }
  static int tap(int k) {
    static const int kTaps[8] = {-1, 3, -6, 20, 20, -6, 3, -1};
    return kTaps[k];
  }
  int hHalf(int x, int y) const {
    int s = 0;
    for (int k = 0; k < 8; ++k) s += tap(k) * sample(x - 3 + k, y);
    return clip((s + 16 - rc) >> 5);
  }
  int hStage(int x, int y, int fx) const {
    switch (fx) {
      case 0:
        return sample(x, y);
      case 1:
        return (sample(x, y) + hHalf(x, y) + 1 - rc) >> 1;
      case 2:
        return hHalf(x, y);
      default:
        return (sample(x + 1, y) + hHalf(x, y) + 1 - rc) >> 1;
    }
  }
  int hStageMirrored(int x, int y, int fx) const {
    const int my = y < 0 ? -1 - y : (y > h ? 2 * h + 1 - y : y);
    return hStage(x, my, fx);
  }
  int vHalf(int x, int y, int fx) const {
    int s = 0;
    for (int k = 0; k < 8; ++k) s += tap(k) * hStageMirrored(x, y - 3 + k, fx);
    return clip((s + 16 - rc) >> 5);
  }
  int at(int x, int y, int fx, int fy) const {
    switch (fy) {
      case 0:
        return hStage(x, y, fx);
      case 1:
        return (hStage(x, y, fx) + vHalf(x, y, fx) + 1 - rc) >> 1;
      case 2:
        return vHalf(x, y, fx);
      default:
        return (hStage(x, y + 1, fx) + vHalf(x, y, fx) + 1 - rc) >> 1;
    }
  }
};

TEST(InterpolationTest, HalfSampleKernelsMatchTheModel) {
  std::mt19937 gen(7);
  std::vector<uint8_t> ref(40 * 40);
  for (auto& v : ref) v = static_cast<uint8_t>(gen());
  const int sizes[][2] = {{16, 16}, {16, 8}, {8, 8}, {8, 4}};
  for (const auto& sz : sizes)
    for (int frac = 0; frac < 4; ++frac)
      for (int rc = 0; rc < 2; ++rc) {
        uint8_t out[16 * 16];
        const uint8_t* src = ref.data() + 3 * 40 + 5;
        Mpeg4PredictHalf(out, 16, src, 40, sz[0], sz[1], frac & 1, frac >> 1, rc);
        for (int y = 0; y < sz[1]; ++y)
          for (int x = 0; x < sz[0]; ++x)
            ASSERT_EQ(out[y * 16 + x], halfModel(src, 40, x, y, frac & 1, frac >> 1, rc))
                << sz[0] << "x" << sz[1] << " frac " << frac << " rc " << rc;
      }
}

using QuarterForm = void (*)(uint8_t*, int, const uint8_t*, int, int, int, int, int, int);

// The model holds the plain form to the definition; the fast forms are held to
// the plain one below, on far more inputs than the model could take.
TEST(InterpolationTest, QuarterSampleKernelsMatchTheModel) {
  std::mt19937 gen(11);
  std::vector<uint8_t> ref(40 * 40);
  for (auto& v : ref) v = static_cast<uint8_t>(gen());
  const int sizes[][2] = {{16, 16}, {16, 8}, {8, 8}};
  const std::pair<const char*, QuarterForm> forms[] = {{"scalar", Mpeg4PredictQuarterScalar},
                                                       {"fastest", Mpeg4PredictQuarter}};
  for (const auto& [name, form] : forms)
    for (const auto& sz : sizes)
      for (int fy = 0; fy < 4; ++fy)
        for (int fx = 0; fx < 4; ++fx)
          for (int rc = 0; rc < 2; ++rc) {
            uint8_t out[16 * 16];
            const uint8_t* src = ref.data() + 4 * 40 + 6;
            form(out, 16, src, 40, sz[0], sz[1], fx, fy, rc);
            const QuarterModel model{src, 40, sz[0], sz[1], rc};
            for (int y = 0; y < sz[1]; ++y)
              for (int x = 0; x < sz[0]; ++x)
                ASSERT_EQ(out[y * 16 + x], model.at(x, y, fx, fy))
                    << name << " " << sz[0] << "x" << sz[1] << " fx " << fx << " fy " << fy
                    << " rc " << rc << " at " << x << "," << y;
          }
}

// Reference planes whose samples drive the 8-tap filter to both clamps: random
// samples, random runs of 0 and 255, and isolated extremes.
std::vector<uint8_t> filterStressPlane(std::mt19937& gen, size_t n) {
  std::vector<uint8_t> plane(n);
  for (size_t i = 0; i < n;) {
    const int kind = static_cast<int>(gen() % 4);
    const size_t run = 1 + gen() % 6;
    for (size_t k = 0; k < run && i < n; ++k, ++i)
      plane[i] = kind == 0 ? 0 : (kind == 1 ? 255 : static_cast<uint8_t>(gen()));
  }
  return plane;
}

// Every block shape the decoders ask for (16x16, 8x8, the 16x8 fields), at
// random places of stress planes, every fraction and rounding. The source is the
// exact size the kernel may read, (w + 1) x (h + 1) samples, so that a read
// beyond it fails under the sanitizers.
TEST(InterpolationTest, QuarterSampleFastFormGivesTheScalarResults) {
  std::mt19937 gen(23);
  const int sizes[][2] = {{16, 16}, {16, 8}, {8, 8}, {8, 16}};
  for (const auto& sz : sizes) {
    const int w = sz[0], h = sz[1];
    for (int trial = 0; trial < 40; ++trial) {
      const int step = w + 1 + static_cast<int>(gen() % 3);
      const size_t bytes = static_cast<size_t>(step) * h + w + 1;
      const std::vector<uint8_t> src = filterStressPlane(gen, bytes);
      for (int frac = 0; frac < 16; ++frac)
        for (int rc = 0; rc < 2; ++rc) {
          uint8_t fast[16 * 24], plain[16 * 24];
          std::memset(fast, 0xAA, sizeof fast);
          std::memset(plain, 0xAA, sizeof plain);
          Mpeg4PredictQuarter(fast, 24, src.data(), step, w, h, frac & 3, frac >> 2, rc);
          Mpeg4PredictQuarterScalar(plain, 24, src.data(), step, w, h, frac & 3, frac >> 2, rc);
          ASSERT_EQ(0, std::memcmp(fast, plain, sizeof fast))
              << w << "x" << h << " fx " << (frac & 3) << " fy " << (frac >> 2) << " rc " << rc
              << " trial " << trial;
        }
    }
  }
}

TEST(InterpolationTest, AveragingFastFormGivesTheScalarResults) {
  std::mt19937 gen(29);
  for (const int w : {16, 8, 4}) {
    const std::vector<uint8_t> a = filterStressPlane(gen, 24 * 16);
    const std::vector<uint8_t> b = filterStressPlane(gen, 20 * 16);
    std::vector<uint8_t> fast = a, plain = a;
    Mpeg4AverageBlock(fast.data(), 24, b.data(), 20, w, 16);
    Mpeg4AverageBlockScalar(plain.data(), 24, b.data(), 20, w, 16);
    EXPECT_EQ(fast, plain) << w;
    // Rounding up, whatever the picture's rounding type: 10 and 11 give 11.
    uint8_t d[8 * 8], s[8 * 8];
    std::memset(d, 10, sizeof d);
    std::memset(s, 11, sizeof s);
    Mpeg4AverageBlock(d, 8, s, 8, 8, 8);
    EXPECT_EQ(d[63], 11);
  }
}

// ---- Coefficients ---------------------------------------------------------------

Mpeg4DecState* readerOver(std::unique_ptr<Mpeg4DecState>& s, const std::vector<uint8_t>& bytes) {
  s = std::make_unique<Mpeg4DecState>();
  Mpeg4LoadPacket(s.get(), bytes.data(), static_cast<uint32_t>(bytes.size()));
  return s.get();
}

struct EscapeCase {
  const char* bits;
  int scanIndex;
  int level;
};

TEST(CoefficientTest, EscapeModesOfTheInterTable) {
  const EscapeCase cases[] = {
      // Mode 1: level offset by the largest level of run 0 (12): "10" + sign.
      {"0000011 0 10 0", 0, 13},
      // Mode 2: run offset by the largest run of level 1 (26) plus 1.
      {"0000011 10 10 1", 27, -1},
      // Mode 3: last 1, run 5, level -100 as 12 bits, markers.
      {"0000011 11 1 000101 1 111110011100 1", 5, -100},
  };
  for (const auto& c : cases) {
    BitWriter w;
    w.bits(c.bits);
    // Modes 1 and 2 end without last: finish with a last=1 run 0 level 1 code "0111" + sign.
    if (c.scanIndex != 5) w.bits("0111 0");
    std::unique_ptr<Mpeg4DecState> holder;
    Mpeg4DecState* s = readerOver(holder, w.data());
    int16_t block[64] = {};
    CoefPositions p;
    ASSERT_EQ(Mpeg4DecodeCoefs(s, block, kZigzagScan, 0, CoefTable::kInter, false, &p), kOk)
        << c.bits;
    EXPECT_EQ(block[kZigzagScan[c.scanIndex]], c.level) << c.bits;
  }
}

TEST(CoefficientTest, ReversibleCodesAndTheirEscape) {
  // Inter reversible table: "110" is last 0, run 0, level 1; then an escape
  // carrying last 1, run 2, level 300, negative.
  BitWriter w;
  w.bits("110 1");                                   // -1 at scan 0
  w.bits("0000 1 1 000010 1 00100101100 1 0000 1");  // escape: last, run 2, -300
  std::unique_ptr<Mpeg4DecState> holder;
  Mpeg4DecState* s = readerOver(holder, w.data());
  int16_t block[64] = {};
  CoefPositions p;
  ASSERT_EQ(Mpeg4DecodeCoefs(s, block, kZigzagScan, 0, CoefTable::kInterRvlc, false, &p), kOk);
  EXPECT_EQ(block[kZigzagScan[0]], -1);
  EXPECT_EQ(block[kZigzagScan[3]], -300);
  EXPECT_EQ(p.lastScanIndex, 3);
  // An escape whose closing bits are not 0000 is refused.
  BitWriter bad;
  bad.bits("0000 1 1 000010 1 00100101100 1 0001 1");
  s = readerOver(holder, bad.data());
  EXPECT_EQ(Mpeg4DecodeCoefs(s, block, kZigzagScan, 0, CoefTable::kInterRvlc, false, &p),
            kBadBitstream);
}

TEST(CoefficientTest, RunsPastTheBlockAndZerosAreErrors) {
  // Escape mode 3 with run 63 and no last, then another coefficient: past the end.
  BitWriter w;
  w.bits("0000011 11 0 111111 1 000000000001 1 0111 0");
  std::unique_ptr<Mpeg4DecState> holder;
  Mpeg4DecState* s = readerOver(holder, w.data());
  int16_t block[64] = {};
  CoefPositions p;
  EXPECT_EQ(Mpeg4DecodeCoefs(s, block, kZigzagScan, 1, CoefTable::kInter, false, &p),
            kBadBitstream);
  // Only zero bytes: no code accepts them.
  const std::vector<uint8_t> zeros(8, 0);
  s = readerOver(holder, zeros);
  EXPECT_EQ(Mpeg4DecodeCoefs(s, block, kZigzagScan, 0, CoefTable::kIntra, false, &p),
            kBadBitstream);
}

TEST(CoefficientTest, MpegInverseQuantisationAppliesMismatchControl) {
  Mpeg4QuantSpec spec;
  spec.mpeg = 1;
  std::fill(std::begin(spec.matrix), std::end(spec.matrix), 16);
  int16_t block[64] = {};
  block[0] = 1;  // (2*1+1)*16*2/16 = 6: even sum, so coefficient 63 becomes 1
  CoefPositions p;
  p.count = 1;
  p.pos[0] = 0;
  p.lastScanIndex = 0;
  Mpeg4DequantInter(block, p, 2, spec);
  EXPECT_EQ(block[0], 6);
  EXPECT_EQ(block[63], 1);
  // H.263 method: |F| = (2|QF| + 1) QP, minus 1 for an even QP.
  Mpeg4QuantSpec h263;
  int16_t b2[64] = {};
  b2[5] = -3;
  p.pos[0] = 5;
  Mpeg4DequantInter(b2, p, 4, h263);
  EXPECT_EQ(b2[5], -27);
  b2[5] = 2000;
  Mpeg4DequantInter(b2, p, 31, h263);
  EXPECT_EQ(b2[5], 2047);
}

// ---- Vectors -----------------------------------------------------------------

TEST(VectorTest, ReconstructionWrapsIntoTheFcodeRange) {
  struct Case {
    int pred, diffBits;
    const char* code;
    int expect;
  };
  // fcode 1: motion code 5 is "0000101" then sign; -3 is "0001" + sign 1.
  const Case cases[] = {{30, 5, "0000101 0", -29}, {-30, -3, "0001 1", 31}, {0, 0, "1", 0}};
  for (const auto& c : cases) {
    BitWriter w;
    w.bits(c.code).bits("1");  // the vertical component: zero
    std::unique_ptr<Mpeg4DecState> holder;
    Mpeg4DecState* s = readerOver(holder, w.data());
    Mv v{c.pred, 0};
    ASSERT_EQ(Mpeg4DecodeMv(s, &v, 1), kOk) << c.code;
    EXPECT_EQ(v.x, c.expect) << c.code;
  }
  BitWriter bad;
  bad.bits("000000000001");
  std::unique_ptr<Mpeg4DecState> holder;
  Mpeg4DecState* s = readerOver(holder, bad.data());
  Mv v{0, 0};
  EXPECT_EQ(Mpeg4DecodeMv(s, &v, 1), kBadBitstream);
}

TEST(VectorTest, ChromaVectorsAndClipping) {
  const Mv ones[4] = {{1, 0}, {1, 0}, {1, 0}, {1, 0}};
  EXPECT_EQ(Mpeg4ChromaMv4(ones, false).x, 1);
  EXPECT_EQ(Mpeg4ChromaMv4(ones, false).y, 0);
  const Mv eights[4] = {{8, 8}, {8, 8}, {8, 8}, {8, 8}};
  EXPECT_EQ(Mpeg4ChromaMv4(eights, false).x, 4);
  EXPECT_EQ(Mpeg4ChromaMv4(eights, false).y, 4);
  const Mv q = Mpeg4ChromaMv1({-3, 5}, true);
  EXPECT_EQ(q.x, -1);
  EXPECT_EQ(q.y, 1);
  const Mv clipped = Mpeg4ClipMv({-200, 0}, -16, -16, 176 + 32, 144 + 32, 0, 0, 16, 2);
  EXPECT_EQ(clipped.x, -32);
  const Mv high = Mpeg4ClipMv({500, 500}, -16, -16, 176 + 32, 144 + 32, 160, 128, 16, 2);
  EXPECT_EQ(high.x, 2 * (176 - 160));
  EXPECT_EQ(high.y, 2 * (144 - 128));
}

// ---- Headers ------------------------------------------------------------------

int scan(std::unique_ptr<Mpeg4DecState>& holder, const std::vector<uint8_t>& bytes) {
  Mpeg4DecState* s = readerOver(holder, bytes);
  return Mpeg4ScanStreamHeaders(s, false);
}

TEST(HeaderTest, LayerFieldsAndRefusals) {
  std::unique_ptr<Mpeg4DecState> s;
  visualdec_test::VolParams p;
  ASSERT_EQ(scan(s, visualdec_test::makeStreamHeaders(p)), kOk);
  EXPECT_EQ(s->video_object_layer_width, 176);
  EXPECT_EQ(s->vop_time_increment_bits, 15);
  p.resolution = 1;
  ASSERT_EQ(scan(s, visualdec_test::makeStreamHeaders(p)), kOk);
  EXPECT_EQ(s->vop_time_increment_bits, 1);
  struct Refusal {
    const char* what;
    visualdec_test::VolParams params;
  };
  std::vector<Refusal> refusals;
  refusals.push_back({"binary shape", p});
  refusals.back().params.shape = 2;
  refusals.push_back({"scalability", p});
  refusals.back().params.scalability = true;
  refusals.push_back({"zero width", p});
  refusals.back().params.width = 0;
  refusals.push_back({"huge height", p});
  refusals.back().params.height = 8000;
  refusals.push_back({"zero resolution", p});
  refusals.back().params.resolution = 0;
  for (const auto& r : refusals)
    EXPECT_EQ(scan(s, visualdec_test::makeStreamHeaders(r.params)), kBadHeader) << r.what;
}

TEST(HeaderTest, LoadedMatrixRepeatsItsLastValue) {
  std::unique_ptr<Mpeg4DecState> s;
  visualdec_test::VolParams p;
  p.quantType = true;
  p.intraMatrix = {8, 16, 0};
  ASSERT_EQ(scan(s, visualdec_test::makeStreamHeaders(p)), kOk);
  EXPECT_EQ(s->intra_quant_mat[0], 8);
  EXPECT_EQ(s->intra_quant_mat[1], 16);
  for (int i = 2; i < 64; ++i) EXPECT_EQ(s->intra_quant_mat[kZigzagScan[i]], 16);
  EXPECT_EQ(std::memcmp(s->nonintra_quant_mat, kDefaultNonIntraMatrix, 64), 0);
}

TEST(HeaderTest, DivxUserDataDecidesTheEdgeRule) {
  struct Case {
    std::string text;
    int old;
  };
  const Case cases[] = {{"DivX503b1393p", 0},
                        {"DivX501b481p", 1},
                        {std::string("DivX503\0\0\0", 10), 1},
                        {"DivX999", 0},
                        {"DivX503b999", 1}};
  for (const auto& c : cases) {
    auto bytes = visualdec_test::makeStreamHeaders({});
    bytes.insert(bytes.end(), {0, 0, 1, 0xB2});
    bytes.insert(bytes.end(), c.text.begin(), c.text.end());
    bytes.insert(bytes.end(), {0, 0, 0, 0});
    std::unique_ptr<Mpeg4DecState> s;
    ASSERT_EQ(scan(s, bytes), kOk);
    EXPECT_EQ(s->encoder_id, 2) << c.text;
    EXPECT_EQ(s->divx_old, c.old) << c.text;
  }
}

TEST(HeaderTest, StartCodeSearchStaysInsideThePacket) {
  std::unique_ptr<Mpeg4DecState> holder;
  const std::vector<uint8_t> tail = {9, 9, 0, 0, 1};  // pattern ends on the last byte
  Mpeg4DecState* s = readerOver(holder, tail);
  EXPECT_EQ(Mpeg4NextStartCode(s), 0);
  EXPECT_GE(s->bs_ptr, s->bs_start);
  const std::vector<uint8_t> tiny = {0, 1};
  s = readerOver(holder, tiny);
  EXPECT_EQ(Mpeg4NextStreamHeader(s), 0);
  EXPECT_EQ(s->bs_ptr, s->bs_start);  // never before the buffer
  const std::vector<uint8_t> empty;
  s = readerOver(holder, empty);
  EXPECT_EQ(Mpeg4SeekStartCode(s, 0xB6), 0);
  EXPECT_EQ(Mpeg4ShowBits(s, 32), 0u);
}

TEST(HeaderTest, ShortHeaderTimesWrapAfter255) {
  // Three pictures with temporal references 250, 254, 2.
  auto picture = [](int tr) {
    BitWriter w;
    w.bits("0000 0000 0000 0000 1000 00").put(tr, 8).bits("1 0 000 010 0 0000 00101 0 0");
    w.bits("1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1");  // filler
    return w.data();
  };
  std::unique_ptr<Mpeg4DecState> holder;
  Mpeg4DecState* s = readerOver(holder, picture(250));
  ASSERT_EQ(Mpeg4ParseVol(s), kOk);
  EXPECT_EQ(s->video_object_layer_width, 176);
  ASSERT_EQ(Mpeg4AllocFrames(s), 0);
  int64_t times[3];
  int k = 0;
  for (int tr : {250, 254, 2}) {
    const auto bytes = picture(tr);
    Mpeg4LoadPacket(s, bytes.data(), static_cast<uint32_t>(bytes.size()));
    ASSERT_EQ(Mpeg4SeekShortHeader(s), 1);
    ASSERT_EQ(Mpeg4ParseVopHeader(s), kOk);
    Mpeg4DecodeVop(s);
    times[k++] = s->frame_cur.vop_time;
  }
  EXPECT_EQ(times[0], 250 * 1001);
  EXPECT_EQ(times[1], 254 * 1001);
  EXPECT_EQ(times[2], 258 * 1001);
  Mpeg4FreeFrames(s);
}

// A partial macroblock's decoded samples past the displayed edge stay part of
// the reference and the border replicates the macroblock's last column and line;
// old streams of the one encoder family see a zero line at the displayed edge.
TEST(FrameStoreTest, ReferenceExtendsFromWholeMacroblocks) {
  for (const int old : {1, 0}) {
    Mpeg4DecState s;
    s.video_object_layer_width = 100;
    s.video_object_layer_height = 100;
    ASSERT_EQ(Mpeg4AllocFrames(&s), 0);
    Mpeg4FrameBuf& f = s.frame_cur;
    // Picture 200, the decoded part past the edge 150, the last macroblock column
    // and line 120; chroma likewise at half size.
    for (int r = 0; r < 112; ++r)
      for (int x = 0; x < 112; ++x)
        f.y[r * f.y_step + x] = (r == 111 || x == 111) ? 120 : (r >= 100 || x >= 100) ? 150 : 200;
    for (int r = 0; r < 56; ++r)
      for (int x = 0; x < 56; ++x) f.cb[r * f.cb_step + x] = (r == 55 || x == 55) ? 60 : 90;
    s.encoder_id = 2;
    s.divx_old = old;
    Mpeg4PadFrame(&s);
    const RefExtent e = Mpeg4RefExtent(&s);
    EXPECT_EQ(e.w, old ? 100 : 112) << old;
    EXPECT_EQ(e.h, old ? 100 : 112) << old;
    EXPECT_EQ(e.cw, old ? 50 : 56) << old;
    EXPECT_EQ(e.ch, old ? 50 : 56) << old;
    struct Probe {
      int row, col, oldValue, value;
    } const probes[] = {
        {50, 100, 0, 150},    // first column past the displayed edge
        {50, 111, 0, 120},    // last column of the partial macroblock
        {50, 115, 0, 120},    // right border
        {100, 50, 0, 150},    // first line past the displayed edge
        {115, 50, 0, 120},    // bottom border
        {115, 115, 0, 120},   // bottom-right corner
        {-16, 50, 200, 200},  // top border: the first line
        {99, 99, 200, 200},   // the picture itself
    };
    for (const Probe& p : probes)
      EXPECT_EQ(f.y[p.row * f.y_step + p.col], old ? p.oldValue : p.value)
          << old << " at " << p.row << "," << p.col;
    if (!old) {
      EXPECT_EQ(f.y[127 * f.y_step + 127], 120);  // the border's far corner
    }
    EXPECT_EQ(f.cb[20 * f.cb_step + 57], old ? 0 : 60) << old;  // chroma right border
    EXPECT_EQ(f.cb[20 * f.cb_step + 52], old ? 0 : 90) << old;  // decoded past the edge
    Mpeg4FreeFrames(&s);
  }
}

// Whole-macroblock sizes are untouched by the zero-line rule.
TEST(FrameStoreTest, ReferenceExtentOfWholeMacroblockSizes) {
  for (const int old : {1, 0}) {
    Mpeg4DecState s;
    s.video_object_layer_width = 176;
    s.video_object_layer_height = 144;
    s.mb_width = 11;
    s.mb_height = 9;
    s.encoder_id = 2;
    s.divx_old = old;
    const RefExtent e = Mpeg4RefExtent(&s);
    EXPECT_EQ(e.w, 176);
    EXPECT_EQ(e.h, 144);
    EXPECT_EQ(e.cw, 88);
    EXPECT_EQ(e.ch, 72);
  }
}

TEST(HeaderTest, MacroblockLayoutOfAnOddHeight) {
  std::unique_ptr<Mpeg4DecState> s;
  visualdec_test::VolParams p;
  p.height = 136;
  ASSERT_EQ(scan(s, visualdec_test::makeStreamHeaders(p)), kOk);
  ASSERT_EQ(Mpeg4AllocFrames(s.get()), 0);
  EXPECT_EQ(s->mb_height, 9);
  EXPECT_EQ(s->mb_count, 99);
  EXPECT_EQ(s->mb_num_bits, 7);
  Mpeg4FreeFrames(s.get());
}

}  // namespace
