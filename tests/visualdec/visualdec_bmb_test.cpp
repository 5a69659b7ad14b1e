// The B-picture macroblock layer on hand-written bits over a small picture with
// known references, and the direct-mode vector arithmetic on tables of cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "decoders/mpeg4/mpeg4_bitstream.h"
#include "decoders/mpeg4/mpeg4_bvop.h"
#include "decoders/mpeg4/mpeg4_decode.h"
#include "decoders/mpeg4/mpeg4_state.h"

namespace {

using visualdec::Mv;

struct DirectCase {
  Mv col;
  Mv delta;
  int trb, trd;
  Mv fwd, bwd;
};

TEST(DirectMvTest, FrameVectorsFromTheCoLocatedVector) {
  const DirectCase cases[] = {
      {{5, -3}, {0, 0}, 1, 2, {2, -1}, {-2, 1}},  // truncation toward zero both ways
      {{5, -3}, {1, 0}, 1, 2, {3, -1}, {-2, 1}},  // a delta makes backward = forward - co-located
      {{5, -3}, {0, -2}, 1, 2, {2, -3}, {-2, 0}},       {{-7, 9}, {0, 0}, 2, 3, {-4, 6}, {2, -3}},
      {{0, 0}, {3, -4}, 1, 3, {3, -4}, {3, -4}},  // after an I picture: zero co-located vectors
      {{100, -100}, {0, 0}, 0, 2, {0, 0}, {-100, 100}},
  };
  for (const DirectCase& c : cases) {
    const Mv col[4] = {c.col, c.col, c.col, c.col};
    Mv fwd[4], bwd[4];
    visualdec::Mpeg4DirectMvFromDelta(col, c.delta, c.trb, c.trd, fwd, bwd);
    for (int b = 0; b < 4; ++b) {
      EXPECT_EQ(fwd[b].x, c.fwd.x) << c.col.x << "," << c.col.y << " trb " << c.trb;
      EXPECT_EQ(fwd[b].y, c.fwd.y) << c.col.x << "," << c.col.y << " trb " << c.trb;
      EXPECT_EQ(bwd[b].x, c.bwd.x) << c.col.x << "," << c.col.y << " trb " << c.trb;
      EXPECT_EQ(bwd[b].y, c.bwd.y) << c.col.x << "," << c.col.y << " trb " << c.trb;
    }
  }
}

TEST(DirectMvTest, FourVectorsOnlyFromAFourVectorCoLocatedMacroblock) {
  auto s = std::make_unique<visualdec::Mpeg4DecState>();
  visualdec::Mpeg4MbInfo col{};
  for (int b = 0; b < 4; ++b) {
    col.mv[b][0] = static_cast<int16_t>(4 * (b + 1));
    col.mv[b][1] = static_cast<int16_t>(-2 * (b + 1));
  }
  for (int colType : {0, 2}) {
    Mv fwd[4], bwd[4];
    // modb '1': no delta is read, so no bits are needed.
    ASSERT_EQ(visualdec::Mpeg4DirectMv(s.get(), col, fwd, bwd, 1, 2, true, colType), 0);
    for (int b = 0; b < 4; ++b) {
      const int k = colType == 2 ? b : 0;
      EXPECT_EQ(fwd[b].x, 2 * (k + 1)) << colType;
      EXPECT_EQ(fwd[b].y, -(k + 1)) << colType;
      EXPECT_EQ(bwd[b].x, -2 * (k + 1)) << colType;
    }
  }
}

struct FieldCase {
  int topSel, bottomSel;
  bool tff;
  int trb, trd, tframe;
  int16_t field[4];
  Mv want[4];  // forward top, forward bottom, backward top, backward bottom
};

TEST(DirectMvTest, FieldVectors) {
  const FieldCase cases[] = {
      // rdiv(2002) = 2, rdiv(1001) = 1: TRD 4, TRB 2 for both fields.
      {0, 1, false, 1001, 2002, 1001, {4, 6, 8, -6}, {{2, 3}, {4, -3}, {-2, -3}, {-4, 3}}},
      // Top select 1 with the top field first: TRD 3, TRB 1; bottom select 0: TRD 5,
      // TRB 3. The backward bottom vertical -8/5 truncates to -1, as horizontal
      // parts do.
      {1, 0, true, 1001, 2002, 1001, {6, 6, 10, 4}, {{2, 2}, {6, 2}, {-4, -4}, {-4, -1}}},
  };
  for (const FieldCase& c : cases) {
    Mv out[4];
    visualdec::Mpeg4DirectMvFieldFromDelta(c.topSel, c.bottomSel, c.field, Mv{0, 0}, c.trb, c.trd,
                                           c.tframe, c.tff, out);
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(out[k].x, c.want[k].x) << "vector " << k;
      EXPECT_EQ(out[k].y, c.want[k].y) << "vector " << k;
    }
  }
}

// Stream times make the frame period and the field distances; damaged ones may be
// zero or negative and must not divide by zero (the sanitizer build traps on it).
TEST(DirectMvTest, FieldVectorsSurviveZeroAndNegativeTimes) {
  const int16_t field[4] = {8, -8, 6, 4};
  for (int tframe : {0, -5, 1, 100000}) {
    for (int tff = 0; tff < 2; ++tff) {
      for (int sel = 0; sel < 2; ++sel) {
        Mv out[4];
        visualdec::Mpeg4DirectMvFieldFromDelta(sel, 1 - sel, field, Mv{0, 0}, 0, 0, tframe,
                                               tff != 0, out);
        for (const Mv& v : out) {
          EXPECT_LE(std::abs(v.x), 64);
          EXPECT_LE(std::abs(v.y), 64);
        }
      }
    }
  }
  Mv col[4] = {{9, 9}, {9, 9}, {9, 9}, {9, 9}}, fwd[4], bwd[4];
  visualdec::Mpeg4DirectMvFromDelta(col, Mv{0, 0}, 1, 0, fwd, bwd);
  EXPECT_EQ(fwd[0].x, 9);
}

// Damaged time stamps give distances up to the dispatcher's limit of 2^30; the
// products with vectors must not overflow (the sanitizer build traps on it) and
// the results stay in proportion.
TEST(DirectMvTest, HugeTimeDistancesDoNotOverflow) {
  const struct {
    int trb, trd;
    Mv col, fwd, bwd;
  } frameCases[] = {
      {1 << 29, 1 << 30, {2047, -2048}, {1023, -1024}, {-1023, 1024}},
      {(1 << 30) - 1, 1 << 30, {-4096, 4095}, {-4095, 4094}, {0, 0}},
  };
  for (const auto& c : frameCases) {
    const Mv col[4] = {c.col, c.col, c.col, c.col};
    Mv fwd[4], bwd[4];
    visualdec::Mpeg4DirectMvFromDelta(col, Mv{0, 0}, c.trb, c.trd, fwd, bwd);
    EXPECT_EQ(fwd[3].x, c.fwd.x) << c.trb;
    EXPECT_EQ(fwd[3].y, c.fwd.y) << c.trb;
    EXPECT_EQ(bwd[3].x, c.bwd.x) << c.trb;
    EXPECT_EQ(bwd[3].y, c.bwd.y) << c.trb;
  }
  // Field distances count doubled frame periods; with a period of one tick a
  // distance of 2^30 doubles past the 32-bit range.
  const int16_t field[4] = {-2048, 2047, 1000, -1000};
  for (const int tframe : {1, 3}) {
    for (const int sel : {0, 1}) {
      Mv out[4];
      visualdec::Mpeg4DirectMvFieldFromDelta(sel, 1 - sel, field, Mv{0, 0}, 1 << 29, 1 << 30,
                                             tframe, sel != 0, out);
      for (const Mv& v : out) {
        EXPECT_LE(std::abs(v.x), 2048) << tframe << " " << sel;
        EXPECT_LE(std::abs(v.y), 2048) << tframe << " " << sel;
      }
      // About half of the co-located vector forward, minus half backward.
      EXPECT_NEAR(out[0].x, -1024, 2) << tframe << " " << sel;
      EXPECT_NEAR(out[2].x, 1024, 2) << tframe << " " << sel;
    }
  }
}

TEST(DirectMvTest, QuarterSampleChromaVector) {
  const struct {
    int v, c;
  } cases[] = {{0, 0}, {1, 0},   {2, 1},   {3, 1},   {4, 1},  {6, 1},
               {8, 2}, {-2, -1}, {-3, -1}, {-6, -1}, {-8, -2}};
  for (const auto& k : cases) {
    const Mv c = visualdec::Mpeg4ChromaMvQuarter(Mv{k.v, -k.v});
    EXPECT_EQ(c.x, k.c) << k.v;
    EXPECT_EQ(c.y, -k.c) << k.v;
  }
}

// A picture of `mbs` macroblocks in one row; frame_ref and frame_next hold two
// different textures everywhere, borders included.
class BLayerTest : public ::testing::Test {
 protected:
  void SetUp(int mbs, int quant) {
    s_ = std::make_unique<visualdec::Mpeg4DecState>();
    s_->video_object_layer_width = 16 * mbs;
    s_->video_object_layer_height = 16;
    s_->quant_precision = 5;
    s_->resync_marker_disable = 1;
    ASSERT_EQ(visualdec::Mpeg4AllocFrames(s_.get()), 0);
    s_->vop_coding_type = 2;
    s_->vop_quant = quant;
    s_->vop_fcode_forward = 1;
    s_->vop_fcode_backward = 1;
    s_->trb = 1;
    s_->trd = 2;
    fill(s_->frame_ref, 3);
    fill(s_->frame_next, 11);
  }
  void TearDown() override {
    if (s_) visualdec::Mpeg4FreeFrames(s_.get());
  }

  static void fill(visualdec::Mpeg4FrameBuf& f, int seed) {
    const int rows = 16 * 3;
    for (int r = -16; r < rows - 16; ++r)
      for (int c = -16; c < f.y_step - 16; ++c)
        f.y[r * f.y_step + c] = static_cast<uint8_t>((c * seed + r * 7 + ((c * r) & 15)) & 255);
    for (int r = -8; r < 16; ++r)
      for (int c = -8; c < f.cb_step - 8; ++c) {
        f.cb[r * f.cb_step + c] = static_cast<uint8_t>((c * 5 + r * seed) & 255);
        f.cr[r * f.cr_step + c] = static_cast<uint8_t>((c * seed + r * 3) & 255);
      }
  }

  int decode(const std::string& bits) {
    std::vector<uint8_t> bytes((bits.size() + 7) / 8 + 4, 0);
    for (size_t i = 0; i < bits.size(); ++i)
      if (bits[i] == '1') bytes[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
    visualdec::Mpeg4LoadPacket(s_.get(), bytes.data(), static_cast<uint32_t>(bytes.size()));
    return visualdec::Mpeg4DecodeBVop(s_.get());
  }

  // Luma of macroblock `mb` of frame_cur against `ref` shifted by whole samples.
  bool lumaIs(int mb, const visualdec::Mpeg4FrameBuf& ref, int dx, int dy) const {
    const auto& cur = s_->frame_cur;
    for (int r = 0; r < 16; ++r)
      for (int c = 16 * mb; c < 16 * mb + 16; ++c)
        if (cur.y[r * cur.y_step + c] != ref.y[(r + dy) * ref.y_step + c + dx]) return false;
    return true;
  }

  std::unique_ptr<visualdec::Mpeg4DecState> s_;
};

// Bits: modb '01' = mode follows, no cbpb; '0001' forward, '001' backward,
// '01' interpolate, '1' direct; vector differences '1' = 0, '010' = +1,
// '0010' = +2, '0011' = -2 (code, then sign).
TEST_F(BLayerTest, SkippedMacroblockReadsNothingAndCopiesThePastReference) {
  SetUp(2, 4);
  s_->mb_info[0].not_coded = 1;
  // Macroblock 1 only: forward, vector (+2, 0) half samples = one sample right.
  ASSERT_EQ(decode("01"
                   "0001"
                   "0010"
                   "1"),
            0);
  EXPECT_TRUE(lumaIs(0, s_->frame_ref, 0, 0));
  EXPECT_TRUE(lumaIs(1, s_->frame_ref, 1, 0));
}

TEST_F(BLayerTest, ForwardPredictorCarriesOverDirectAndSkippedMacroblocks) {
  SetUp(4, 4);
  s_->mb_info[2].not_coded = 1;
  // mb0 forward +2; mb1 direct (modb '1', zero co-located vectors); mb2 skipped;
  // mb3 forward +2 again: the predictor is still 2, so the vector is 4.
  ASSERT_EQ(decode("01"
                   "0001"
                   "0010"
                   "1"
                   "1"
                   "01"
                   "0001"
                   "0010"
                   "1"),
            0);
  EXPECT_TRUE(lumaIs(0, s_->frame_ref, 1, 0));
  EXPECT_TRUE(lumaIs(2, s_->frame_ref, 0, 0));
  EXPECT_TRUE(lumaIs(3, s_->frame_ref, 2, 0));
}

TEST_F(BLayerTest, BackwardPredictsFromTheFutureReferenceWithItsOwnPredictor) {
  SetUp(2, 4);
  // mb0 forward +2; mb1 backward -2 (its own predictor starts at zero).
  ASSERT_EQ(decode("01"
                   "0001"
                   "0010"
                   "1"
                   "01"
                   "001"
                   "0011"
                   "1"),
            0);
  EXPECT_TRUE(lumaIs(0, s_->frame_ref, 1, 0));
  EXPECT_TRUE(lumaIs(1, s_->frame_next, -1, 0));
}

TEST_F(BLayerTest, DirectAndInterpolatedAverageRoundingUp) {
  SetUp(2, 4);
  // Co-located vector (4, 0) with trb 1, trd 2: forward (2, 0), backward (-2, 0).
  for (auto& v : s_->mb_info[0].mv) v[0] = 4;
  // mb0 direct; mb1 interpolated with forward (+2, 0) and backward (-2, 0).
  ASSERT_EQ(decode("1"
                   "01"
                   "01"
                   "0010"
                   "1"
                   "0011"
                   "1"),
            0);
  const auto& cur = s_->frame_cur;
  const auto& f = s_->frame_ref;
  const auto& b = s_->frame_next;
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 32; ++c) {
      const int want = (f.y[r * f.y_step + c + 1] + b.y[r * b.y_step + c - 1] + 1) >> 1;
      ASSERT_EQ(cur.y[r * cur.y_step + c], want) << r << "," << c;
    }
}

TEST_F(BLayerTest, InvalidModeIsAnError) {
  SetUp(2, 4);
  EXPECT_EQ(decode("01"
                   "0000"
                   "1111"),
            visualdec::kBadBitstream);
}

// dbquant: '0' keeps, '10' -2, '11' +2, limited to 1..31. A coded Cr block with
// one coefficient (last, run 0, level 1: '0111' and its sign) carries it.
TEST_F(BLayerTest, DbquantStaysWithinTheQuantiserRange) {
  struct Case {
    int quant;
    const char* dbquant;
    int want;
  };
  const Case cases[] = {{31, "11", 31}, {30, "11", 31}, {2, "10", 1},
                        {1, "10", 1},   {7, "0", 7},    {7, "10", 5}};
  for (const Case& c : cases) {
    SetUp(1, c.quant);
    const std::string bits = std::string("00") + "0001" + "000001" + c.dbquant +
                             "1"
                             "1" +
                             "01110";
    ASSERT_EQ(decode(bits), 0) << c.quant << " " << c.dbquant;
    EXPECT_EQ(s_->mb_quant[0], c.want) << c.quant << " " << c.dbquant;
    visualdec::Mpeg4FreeFrames(s_.get());
  }
}

// A direct macroblock carries no dbquant even when it has coded blocks.
TEST_F(BLayerTest, DirectMacroblockWithCodedBlocksReadsNoDbquant) {
  SetUp(1, 9);
  ASSERT_EQ(decode(std::string("00") + "1" + "000001" +
                   "1"
                   "1" +
                   "01110"),
            0);
  EXPECT_EQ(s_->mb_quant[0], 9);
}

}  // namespace
