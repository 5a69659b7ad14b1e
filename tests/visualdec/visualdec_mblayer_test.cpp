// Macroblock layers of intra and predicted pictures on hand-written bits: the
// intra DC coding decision, quantiser limits, stuffing codes, partitions that
// claim more macroblocks than the picture holds, and codes a layer does not allow;
// and overlapped motion compensation against a model written from its definition.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "decoders/mpeg4/mpeg4_bitstream.h"
#include "decoders/mpeg4/mpeg4_decode.h"
#include "decoders/mpeg4/mpeg4_inter.h"
#include "visualdec/visualdec_bitwriter.h"

namespace {

using namespace visualdec;
using visualdec_test::BitWriter;

struct StateDeleter {
  void operator()(Mpeg4DecState* s) const {
    Mpeg4FreeFrames(s);
    delete s;
  }
};
using StatePtr = std::unique_ptr<Mpeg4DecState, StateDeleter>;

// By default a 32x16 layer: two macroblocks side by side.
StatePtr makeLayer(bool dataPartitioned, int width = 32, int height = 16) {
  visualdec_test::VolParams p;
  p.width = width;
  p.height = height;
  p.dataPartitioned = dataPartitioned;
  StatePtr s(new Mpeg4DecState());
  const auto headers = visualdec_test::makeStreamHeaders(p);
  Mpeg4LoadPacket(s.get(), headers.data(), static_cast<uint32_t>(headers.size()));
  EXPECT_EQ(Mpeg4ScanStreamHeaders(s.get(), false), kOk);
  EXPECT_EQ(Mpeg4AllocFrames(s.get()), 0);
  return s;
}

// Points the reader at the bits and returns their length in bits (before stuffing).
int64_t loadBits(Mpeg4DecState* s, BitWriter w, int64_t bits) {
  w.stuff();
  const auto bytes = w.data();
  // Keep the bytes alive in the state's own copy.
  Mpeg4LoadPacket(s, bytes.data(), static_cast<uint32_t>(bytes.size()));
  return bits;
}

// Counts what a BitWriter received, so expectations need no hand counting.
struct CountingWriter {
  BitWriter w;
  int64_t n = 0;
  CountingWriter& bits(const std::string& b) {
    w.bits(b);
    for (char c : b) n += c == '0' || c == '1';
    return *this;
  }
  CountingWriter& put(uint32_t v, int count) {
    w.put(v, count);
    n += count;
    return *this;
  }
};

// An intra macroblock without coefficients: MCBPC (intra or intra+q, cbpc 0),
// ac_pred_flag 0, CBPY 0, the dquant code, and the six DC sizes of 0 when the DC
// is coded with its own VLC.
void intraMb(CountingWriter& w, bool withDquant, const char* dquant, bool dcVlc) {
  w.bits(withDquant ? "0001" : "1").bits("0").bits("0011");
  if (withDquant) w.bits(dquant);
  if (dcVlc) w.bits("011 011 011 011 11 11");
}

TEST(IntraLayerTest, DcCodingFollowsTheThresholdAndTheRunningQuantiser) {
  struct Mb {
    const char* dquant;  // null: intra without quantiser change
    bool dcVlc;
    int quant;
  };
  struct Case {
    const char* what;
    int thr;
    int vopQuant;
    Mb mbs[2];
  };
  const Case cases[] = {
      {"threshold code 0 always", 0, 31, {{nullptr, true, 31}, {nullptr, true, 31}}},
      {"threshold code 7 never", 7, 1, {{nullptr, false, 1}, {nullptr, false, 1}}},
      {"12 below 13", 1, 12, {{nullptr, true, 12}, {nullptr, true, 12}}},
      {"13 not below 13", 1, 13, {{nullptr, false, 13}, {nullptr, false, 13}}},
      // The first macroblock decides with its quantiser after its dquant...
      {"first after dquant", 1, 12, {{"10", false, 13}, {nullptr, false, 13}}},
      // ...later ones with the running quantiser before theirs.
      {"later before dquant, down", 1, 13, {{nullptr, false, 13}, {"00", false, 12}}},
      {"later before dquant, up", 1, 12, {{nullptr, true, 12}, {"10", true, 13}}},
      // Quantiser limits.
      {"dquant above 31", 0, 30, {{"11", true, 31}, {"11", true, 31}}},
      {"dquant below 1", 0, 2, {{"01", true, 1}, {"00", true, 1}}},
  };
  for (const Case& c : cases) {
    StatePtr s = makeLayer(false);
    ASSERT_EQ(s->mb_count, 2);
    s->vop_coding_type = 0;
    s->vop_quant = c.vopQuant;
    s->intra_dc_vlc_thr = c.thr;
    CountingWriter w;
    for (const Mb& mb : c.mbs)
      intraMb(w, mb.dquant != nullptr, mb.dquant ? mb.dquant : "", mb.dcVlc);
    const int64_t bits = loadBits(s.get(), w.w, w.n);
    ASSERT_EQ(Mpeg4DecodeIVop(s.get()), kOk) << c.what;
    EXPECT_EQ(Mpeg4BitPosition(s.get()), bits) << c.what;
    EXPECT_EQ(s->mb_quant[0], c.mbs[0].quant) << c.what;
    EXPECT_EQ(s->mb_quant[1], c.mbs[1].quant) << c.what;
  }
}

TEST(IntraLayerTest, StuffingBetweenMacroblocksTakesNoPosition) {
  StatePtr s = makeLayer(false);
  s->vop_coding_type = 0;
  s->vop_quant = 8;
  s->intra_dc_vlc_thr = 0;
  CountingWriter w;
  intraMb(w, false, "", true);
  w.bits("0000 0000 1");
  intraMb(w, false, "", true);
  const int64_t bits = loadBits(s.get(), w.w, w.n);
  ASSERT_EQ(Mpeg4DecodeIVop(s.get()), kOk);
  EXPECT_EQ(Mpeg4BitPosition(s.get()), bits);
  EXPECT_EQ(s->mb_info[1].valid, 1);
  EXPECT_EQ(s->mb_info[1].mb_type, 3);
}

// Partitions carry no macroblock numbers: one that goes on past the last
// macroblock of the picture is an error, never a write past the tables.
TEST(PartitionTest, PartitionsLongerThanThePictureAreRefused) {
  struct Case {
    const char* what;
    bool intra;
    int mbs;
    bool marker;
    int expect;
  };
  const Case cases[] = {
      {"intra, whole picture", true, 2, true, kOk},
      {"intra, one too many", true, 3, false, kBadBitstream},
      {"predicted, whole picture", false, 2, true, kOk},
      {"predicted, one too many", false, 3, false, kBadBitstream},
  };
  for (const Case& c : cases) {
    StatePtr s = makeLayer(true);
    s->vop_coding_type = c.intra ? 0 : 1;
    s->vop_quant = 8;
    s->vop_fcode_forward = 1;
    s->intra_dc_vlc_thr = 0;
    CountingWriter w;
    for (int k = 0; k < c.mbs; ++k) {
      if (c.intra)
        w.bits("1 011 011 011 011 11 11");  // intra, cbpc 0, six DC sizes 0
      else
        w.bits("1");  // not coded
    }
    if (c.marker) {
      if (c.intra) {
        w.put(0x6B001, 19);
        for (int k = 0; k < c.mbs; ++k) w.bits("0 0011");  // ac_pred_flag, CBPY 0
      } else {
        w.put(0x1F001, 17);
      }
    }
    const int64_t bits = loadBits(s.get(), w.w, w.n);
    const int r = c.intra ? Mpeg4DecodeIVop(s.get()) : Mpeg4DecodePVop(s.get());
    EXPECT_EQ(r, c.expect) << c.what;
    if (c.expect == kOk) {
      EXPECT_EQ(Mpeg4BitPosition(s.get()), bits) << c.what;
    }
  }
}

TEST(PredictedLayerTest, StuffingRestartsTheMacroblockAtItsNotCodedBit) {
  StatePtr s = makeLayer(false);
  s->vop_coding_type = 1;
  s->vop_quant = 8;
  s->vop_fcode_forward = 1;
  CountingWriter w;
  w.bits("0 0000 0000 1");  // coded, stuffing
  w.bits("0 1 11 1 1");     // coded, inter cbpc 0, CBPY (inter) 0, vector (0, 0)
  w.bits("1");              // the second macroblock is not coded
  const int64_t bits = loadBits(s.get(), w.w, w.n);
  ASSERT_EQ(Mpeg4DecodePVop(s.get()), kOk);
  EXPECT_EQ(Mpeg4BitPosition(s.get()), bits);
  EXPECT_EQ(s->mb_info[0].not_coded, 0);
  EXPECT_EQ(s->mb_info[0].mb_type, 0);
  EXPECT_EQ(s->mb_info[1].not_coded, 1);
}

// A video packet boundary makes the macroblocks before it unavailable for vector
// prediction, and its quantiser takes over.
TEST(PredictedLayerTest, VideoPacketHidesTheLeftNeighboursVector) {
  for (const bool packet : {false, true}) {
    StatePtr s = makeLayer(false);
    s->resync_marker_disable = 0;
    s->vop_coding_type = 1;
    s->vop_quant = 8;
    s->vop_fcode_forward = 1;
    CountingWriter w;
    w.bits("0 1 11 0010 1");  // inter, no coefficients, vector (2, 0)
    if (packet) {
      w.bits("0");
      while (w.n % 8) w.bits("1");  // stuffing
      w.put(1, 17).bits("1").put(12, 5).bits(
          "0");  // marker, macroblock 1, quantiser 12, no extension
    }
    w.bits("0 1 11 1 1");  // inter, no coefficients, vector difference (0, 0)
    const int64_t bits = loadBits(s.get(), w.w, w.n);
    ASSERT_EQ(Mpeg4DecodePVop(s.get()), kOk) << packet;
    EXPECT_EQ(Mpeg4BitPosition(s.get()), bits) << packet;
    EXPECT_EQ(s->mb_info[1].mv[0][0], packet ? 0 : 2) << packet;
    EXPECT_EQ(s->mb_quant[1], packet ? 12 : 8) << packet;
  }
}

TEST(PredictedLayerTest, FourVectorsAreRefusedInTheShortHeader) {
  struct Case {
    const char* what;
    const char* bits;
    int expect;
  };
  const Case cases[] = {
      {"inter, one vector", "0 1 11 1 1  1", kOk},
      {"inter, four vectors", "0 010 11 1 1 1 1 1 1 1 1  1", kBadBitstream},
  };
  for (const Case& c : cases) {
    StatePtr s = makeLayer(false);
    s->short_video_header = 1;
    s->num_gobs_in_vop = 1;
    s->num_macroblocks_in_gob = 2;
    s->vop_coding_type = 1;
    s->sh_quant = 8;
    CountingWriter w;
    w.bits(c.bits);
    loadBits(s.get(), w.w, w.n);
    EXPECT_EQ(Mpeg4DecodePVop(s.get()), c.expect) << c.what;
  }
}

// Overlapped motion compensation of every inter macroblock of a 3x3-macroblock
// picture whose neighbours are one- and four-vector, not coded and intra, with
// vectors that reach beyond the border, against the definition: each sample is
// (4..6 x own + 1..2 x above/below + 1..2 x left/right + 4) / 8 of half-sample
// predictions from a reference extended without limit by its edge samples.
TEST(ObmcTest, EveryMacroblockMatchesTheWeightedModel) {
  constexpr int kW = 48, kH = 48;
  static const int kOwn[64] = {4, 5, 5, 5, 5, 5, 5, 4, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 6, 6, 6, 6,
                               5, 5, 5, 5, 6, 6, 6, 6, 5, 5, 5, 5, 6, 6, 6, 6, 5, 5, 5, 5, 6, 6,
                               6, 6, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 4, 5, 5, 5, 5, 5, 5, 4};
  static const int kVert[64] = {2, 2, 2, 2, 2, 2, 2, 2, 1, 1, 2, 2, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1,
                                1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
                                1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2};
  static const int kSide[64] = {2, 1, 1, 1, 1, 1, 1, 2, 2, 2, 1, 1, 1, 1, 2, 2, 2, 2, 1, 1, 1, 1,
                                2, 2, 2, 2, 1, 1, 1, 1, 2, 2, 2, 2, 1, 1, 1, 1, 2, 2, 2, 2, 1, 1,
                                1, 1, 2, 2, 2, 2, 1, 1, 1, 1, 2, 2, 2, 1, 1, 1, 1, 1, 1, 2};
  std::mt19937 gen(11);
  int clippedVectors = 0;  // the draw must include vectors past the border
  for (const int rounding : {0, 1}) {
    StatePtr s = makeLayer(false, kW, kH);
    ASSERT_EQ(s->mb_count, 9);
    s->vop_rounding_type = rounding;
    std::vector<uint8_t> pic(kW * kH);
    for (auto& v : pic) v = static_cast<uint8_t>(gen());
    const Mpeg4FrameBuf& ref = s->frame_ref;
    for (int r = 0; r < kH; ++r) std::copy_n(&pic[r * kW], kW, ref.y + r * ref.y_step);
    Mpeg4PadPlane(ref.y_buf, kW, kH, 16, ref.y_step);

    // 0 one vector, 2 four vectors, 3 intra, 5 not coded.
    const int kinds[9] = {2, 0, 5, 3, 2, 2, 0, 5, 2};
    for (int k = 0; k < 9; ++k) {
      Mpeg4MbInfo& m = s->mb_info[k];
      m = Mpeg4MbInfo{};
      m.mb_type = static_cast<uint8_t>(kinds[k] == 5 ? 0 : kinds[k]);
      m.not_coded = kinds[k] == 5;
      if (kinds[k] == 3 || kinds[k] == 5) continue;
      for (int b = 0; b < 4; ++b) {
        const int src = kinds[k] == 2 ? b : 0;
        if (b == src) {
          // Mostly short vectors, now and then one far past the border.
          const int range = gen() % 4 == 0 ? 90 : 9;
          m.mv[b][0] = static_cast<int16_t>(static_cast<int>(gen() % (2 * range + 1)) - range);
          m.mv[b][1] = static_cast<int16_t>(static_cast<int>(gen() % (2 * range + 1)) - range);
        } else {
          m.mv[b][0] = m.mv[0][0];
          m.mv[b][1] = m.mv[0][1];
        }
      }
    }

    auto sample = [&](int x, int y) {
      return static_cast<int>(pic[std::clamp(y, 0, kH - 1) * kW + std::clamp(x, 0, kW - 1)]);
    };
    auto predict = [&](int x, int y, Mv v) {
      const int ix = x + (v.x >> 1), iy = y + (v.y >> 1), fx = v.x & 1, fy = v.y & 1;
      const int a = sample(ix, iy), b = sample(ix + fx, iy), c = sample(ix, iy + fy),
                d = sample(ix + fx, iy + fy);
      return (a + b + c + d + 2 - rounding) >>
             2;  // also right for the integer and one-fraction cases
    };
    auto vectorOf = [&](int row, int col, int block, Mv own) -> Mv {
      if (row < 0 || col < 0 || row >= 3 || col >= 3) return own;
      const Mpeg4MbInfo& m = s->mb_info[row * 3 + col];
      if (m.mb_type >= 3) return own;
      return {m.mv[block][0], m.mv[block][1]};
    };

    for (int k = 0; k < 9; ++k) {
      if (kinds[k] == 3) continue;
      const int row = k / 3, col = k % 3;
      const Mpeg4MbInfo& self = s->mb_info[k];
      Mv clipped[4];
      for (int b = 0; b < 4; ++b)
        clipped[b] = Mpeg4ClipMv({self.mv[b][0], self.mv[b][1]}, -16, -16, kW + 32, kH + 32,
                                 col * 16 + (b & 1) * 8, row * 16 + (b >> 1) * 8, 8, 2);
      for (int b = 0; b < 4; ++b)
        clippedVectors += clipped[b].x != self.mv[b][0] || clipped[b].y != self.mv[b][1];
      MbCoefs coefs{};
      Mpeg4ObmcMb(s.get(), col, row, clipped, 0, coefs, false);
      for (int b = 0; b < 4; ++b) {
        const Mv own{self.mv[b][0], self.mv[b][1]};
        const bool right = b & 1, lower = b >> 1;
        const Mv above =
            lower ? vectorOf(row, col, b - 2, own) : vectorOf(row - 1, col, b + 2, own);
        const Mv below = lower ? own : vectorOf(row, col, b + 2, own);
        const Mv left = right ? vectorOf(row, col, b - 1, own) : vectorOf(row, col - 1, b + 1, own);
        const Mv rightMv =
            right ? vectorOf(row, col + 1, b - 1, own) : vectorOf(row, col, b + 1, own);
        const int bx = col * 16 + right * 8, by = row * 16 + lower * 8;
        for (int i = 0; i < 8; ++i) {
          for (int j = 0; j < 8; ++j) {
            const int x = bx + j, y = by + i;
            const int expect = (predict(x, y, own) * kOwn[i * 8 + j] +
                                predict(x, y, i < 4 ? above : below) * kVert[i * 8 + j] +
                                predict(x, y, j < 4 ? left : rightMv) * kSide[i * 8 + j] + 4) >>
                               3;
            ASSERT_EQ(s->frame_cur.y[y * s->frame_cur.y_step + x], expect)
                << "rounding " << rounding << " mb " << k << " block " << b << " at " << j << ","
                << i;
          }
        }
      }
    }
  }
  EXPECT_GT(clippedVectors, 0);
}

}  // namespace
