// Macroblock layers of intra and predicted pictures on hand-written bits: the
// intra DC coding decision, quantiser limits, stuffing codes, partitions that
// claim more macroblocks than the picture holds, and codes a layer does not allow.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "decoders/mpeg4/mpeg4_bitstream.h"
#include "decoders/mpeg4/mpeg4_decode.h"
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

// A 32x16 layer: two macroblocks side by side.
StatePtr makeLayer(bool dataPartitioned) {
  visualdec_test::VolParams p;
  p.width = 32;
  p.height = 16;
  p.dataPartitioned = dataPartitioned;
  StatePtr s(new Mpeg4DecState());
  const auto headers = visualdec_test::makeStreamHeaders(p);
  Mpeg4LoadPacket(s.get(), headers.data(), static_cast<uint32_t>(headers.size()));
  EXPECT_EQ(Mpeg4ScanStreamHeaders(s.get(), false), kOk);
  EXPECT_EQ(Mpeg4AllocFrames(s.get()), 0);
  EXPECT_EQ(s->mb_count, 2);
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

}  // namespace
