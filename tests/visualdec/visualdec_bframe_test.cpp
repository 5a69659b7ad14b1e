// B and S pictures against libavcodec decoding the same streams: Visualdec
// delivers pictures in decode order, libavcodec in display order, so each packet
// carries its decode index as time stamp and the pictures are matched by it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "decoders/mpeg4/mpeg4_bitstream.h"
#include "decoders/mpeg4/mpeg4_state.h"
#include "decoders/mpeg4/visualdec.h"
#include "visualdec/visualdec_stream_util.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace {

using visualdec_test::Packet;
using visualdec_test::Picture;

// libavcodec's pictures keyed by decode index, and their size.
std::map<int64_t, Picture> referenceDecode(const std::vector<Packet>& packets, int* width,
                                           int* height) {
  auto out = visualdec_test::ReferenceDecoder(AV_CODEC_ID_MPEG4).decodeIndexed(packets);
  if (!out.empty()) {
    *width = out.begin()->second.width;
    *height = out.begin()->second.height;
  }
  return out;
}

struct Ours {
  int result = 0;
  int codingType = -1;
  Picture pic;
};

Ours decodeOne(CMPEG4Ipp5Dec& dec, const Packet& p, int w, int h) {
  Ours o;
  std::vector<uint8_t> out(static_cast<size_t>(w) * h * 4);
  uint16_t ow = 0, oh = 0;
  o.result = dec.QMX_Decoder(CS_I420, p.data(), static_cast<uint32_t>(p.size()), out.data(),
                             out.size(), &ow, &oh, DECODE_NONE);
  const visualdec::Mpeg4DecState* s = dec.m_pState;
  if (!s->frame_out) return o;
  const auto& f = *s->frame_out;
  o.codingType = f.coding_type;
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  auto copy = [](const uint8_t* src, int step, int pw, int ph) {
    std::vector<uint8_t> v(static_cast<size_t>(pw) * ph);
    for (int r = 0; r < ph; ++r) std::memcpy(v.data() + r * pw, src + r * step, pw);
    return v;
  };
  o.pic.y = copy(f.y, f.y_step, w, h);
  o.pic.cb = copy(f.cb, f.cb_step, cw, ch);
  o.pic.cr = copy(f.cr, f.cr_step, cw, ch);
  return o;
}

int codingTypeOf(int pictType) {
  switch (pictType) {
    case AV_PICTURE_TYPE_I:
      return 0;
    case AV_PICTURE_TYPE_P:
      return 1;
    case AV_PICTURE_TYPE_B:
      return 2;
    default:
      return 3;
  }
}

struct StreamCase {
  const char* file;
  double minInter;  // least PSNR of any predicted picture
};

// Mispredicted macroblocks (a vector off by one, a wrong field) measured 450 to
// 850 here; transform differences stay under 100.
constexpr int kBlockSad = 200;
constexpr int kChromaExcess = 64;  // 8x8 block

class BsOracleTest : public ::testing::TestWithParam<StreamCase> {};

TEST_P(BsOracleTest, PicturesMatchReferenceDecoder) {
  const StreamCase& c = GetParam();
  const auto es = visualdec_test::readFile(visualdec_test::fixturePath(c.file));
  ASSERT_FALSE(es.empty()) << c.file;
  const auto packets = visualdec_test::splitPictures(es, false);
  int w = 0, h = 0;
  const auto expected = referenceDecode(packets, &w, &h);
  // Placeholder pictures that carry no data (vop_coded 0) give no reference picture.
  ASSERT_GE(expected.size() + 4, packets.size()) << c.file;

  CMPEG4Ipp5Dec dec;
  dec.m_bPFromLastI = 0;
  double sum = 0;
  int count = 0;
  int seen[4] = {};
  for (size_t i = 0; i < packets.size(); ++i) {
    const Ours ours = decodeOne(dec, packets[i], w, h);
    ASSERT_EQ(ours.result, 1) << c.file << " picture " << i;
    const auto found = expected.find(static_cast<int64_t>(i));
    if (found == expected.end()) continue;
    const Picture& want = found->second;
    EXPECT_EQ(ours.codingType, codingTypeOf(want.pictType)) << c.file << " picture " << i;
    ++seen[std::clamp(ours.codingType, 0, 3)];
    const double py = visualdec_test::psnr(ours.pic.y, want.y);
    const double pb = visualdec_test::psnr(ours.pic.cb, want.cb);
    const double pr = visualdec_test::psnr(ours.pic.cr, want.cr);
    const double worst = std::min({py, pb, pr});
    const int sad = visualdec_test::worstBlockSad(ours.pic.y, want.y, w, h);
    EXPECT_LE(sad, kBlockSad) << c.file << " picture " << i;
    // Chroma beyond one per sample (whole DC-only blocks may round apart): the
    // streams here stay under 45, wrongly extended edges measured 87.
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    EXPECT_LE(std::max(visualdec_test::worstBlockSad(ours.pic.cb, want.cb, cw, ch, 8, 1),
                       visualdec_test::worstBlockSad(ours.pic.cr, want.cr, cw, ch, 8, 1)),
              kChromaExcess)
        << c.file << " picture " << i;
    if (want.pictType == AV_PICTURE_TYPE_I) {
      EXPECT_GE(worst, 50.0) << c.file << " picture " << i;
    } else {
      sum += worst;
      ++count;
      EXPECT_GE(worst, c.minInter) << c.file << " picture " << i << " type " << ours.codingType
                                   << " Y " << py << " Cb " << pb << " Cr " << pr;
    }
  }
  ASSERT_GT(count, 0);
  EXPECT_GE(sum / count, 45.0) << c.file;
  // The stream holds what it is meant to test.
  const std::string name = c.file;
  if (name[0] == 'b') {
    EXPECT_GT(seen[2], 0) << "no B pictures in " << name;
  }
  if (name[0] == 's') {
    EXPECT_GT(seen[3], 0) << "no S pictures in " << name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, BsOracleTest,
    ::testing::Values(StreamCase{"b_open.m4v", 35.0}, StreamCase{"b_adaptive.m4v", 35.0},
                      StreamCase{"b_closed.m4v", 35.0}, StreamCase{"b_qpel_4mv.m4v", 35.0},
                      StreamCase{"b_resync.m4v", 35.0}, StreamCase{"b_odd.m4v", 35.0},
                      StreamCase{"b_interlaced.m4v", 35.0}, StreamCase{"s_gmc.m4v", 35.0},
                      StreamCase{"s_gmc_b.m4v", 35.0}, StreamCase{"s_gmc_rotate.m4v", 35.0},
                      StreamCase{"s_gmc_interlaced.m4v", 35.0}),
    [](const ::testing::TestParamInfo<StreamCase>& info) {
      std::string n = info.param.file;
      n = n.substr(0, n.find('.'));
      return n;
    });

// With B pictures every P picture after the first follows a B run, so it is
// predicted from the previous reference whatever the P-from-last-I option says:
// the option changes nothing, and no picture is predicted from a B picture.
TEST(BframeTest, PFromLastIOptionLeavesStreamsWithBPicturesAsTheyAre) {
  const auto packets = visualdec_test::splitPictures(
      visualdec_test::readFile(visualdec_test::fixturePath("b_open.m4v")), false);
  ASSERT_GT(packets.size(), 12u);
  CMPEG4Ipp5Dec plain, option;
  plain.m_bPFromLastI = 0;
  option.m_bPFromLastI = 1;
  for (size_t i = 0; i < packets.size(); ++i) {
    const Ours a = decodeOne(plain, packets[i], 176, 144);
    const Ours b = decodeOne(option, packets[i], 176, 144);
    ASSERT_EQ(a.result, 1);
    ASSERT_EQ(b.result, 1);
    EXPECT_EQ(a.pic.y, b.pic.y) << "picture " << i;
    EXPECT_EQ(a.pic.cb, b.pic.cb) << "picture " << i;
  }
}

// With B runs of varying length some P pictures follow a P picture directly, and
// then the P-from-last-I option does apply. Whatever the option, the pictures
// kept for prediction are decoded I, P or S pictures, never a B picture, and
// with the option off the stream matches the reference decoder (the oracle
// table holds the same stream).
TEST(BframeTest, ReferencesNeverHoldABPicture) {
  const auto packets = visualdec_test::splitPictures(
      visualdec_test::readFile(visualdec_test::fixturePath("b_adaptive.m4v")), false);
  ASSERT_GT(packets.size(), 20u);
  for (const uint8_t option : {0, 1}) {
    CMPEG4Ipp5Dec dec;
    dec.m_bPFromLastI = option;
    int pAfterP = 0, bPictures = 0, previousType = -1;
    for (size_t i = 0; i < packets.size(); ++i) {
      const Ours o = decodeOne(dec, packets[i], 176, 144);
      ASSERT_EQ(o.result, 1);
      const visualdec::Mpeg4DecState& s = *dec.m_pState;
      pAfterP += previousType == 1 && o.codingType == 1;
      bPictures += o.codingType == 2;
      previousType = o.codingType;
      EXPECT_NE(s.frame_ref.coding_type, 2) << "option " << int{option} << " picture " << i;
      if (s.b_pending) {
        EXPECT_NE(s.frame_next.coding_type, 2) << "option " << int{option} << " picture " << i;
      }
    }
    EXPECT_GT(pAfterP, 0) << "the stream lost its P-after-P pairs";
    EXPECT_GT(bPictures, 0);
  }
}

// A B picture before two references exist (a stream cut after its first I
// picture) is refused: the previous picture stands and later pictures decode.
TEST(BframeTest, BPictureBeforeTwoReferencesIsRefused) {
  const auto packets = visualdec_test::splitPictures(
      visualdec_test::readFile(visualdec_test::fixturePath("b_open.m4v")), false);
  ASSERT_GT(packets.size(), 4u);
  // Decode order: I P B B P ...; drop the first P.
  CMPEG4Ipp5Dec dec;
  dec.m_bPFromLastI = 0;
  const Ours first = decodeOne(dec, packets[0], 176, 144);
  ASSERT_EQ(first.result, 1);
  ASSERT_EQ(first.codingType, 0);
  for (int k = 2; k <= 3; ++k) {
    const Ours b = decodeOne(dec, packets[k], 176, 144);
    EXPECT_EQ(b.codingType, 0) << "B picture " << k << " was decoded";
    EXPECT_EQ(b.pic.y, first.pic.y);
  }
  // The next P picture predicts from the I picture and decodes.
  const Ours p = decodeOne(dec, packets[4], 176, 144);
  EXPECT_EQ(p.result, 1);
  EXPECT_EQ(p.codingType, 1);
}

// A B picture out of place before the first B picture of a stream (a picture sent
// again, or one left over from a damaged stretch) must not decide the field
// direct vectors of the B pictures after it: libavcodec passes over such a
// picture, and every later picture matches it.
TEST(BframeTest, BPictureOutOfPlaceLeavesLaterFieldDirectPicturesAlone) {
  const auto packets = visualdec_test::splitPictures(
      visualdec_test::readFile(visualdec_test::fixturePath("b_interlaced_pan.m4v")), false);
  ASSERT_GT(packets.size(), 10u);
  // Decode order I0 P3 B1 B2 P6 B4 B5 ...: B5 arrives once more before B1.
  std::vector<Packet> sent(packets.begin(), packets.end());
  sent.insert(sent.begin() + 2, packets[6]);
  int w = 0, h = 0;
  const auto expected = referenceDecode(sent, &w, &h);
  ASSERT_EQ(expected.count(2), 0u) << "libavcodec decoded the stray picture";
  ASSERT_EQ(expected.size() + 1, sent.size());

  CMPEG4Ipp5Dec dec;
  dec.m_bPFromLastI = 0;
  int fieldPredicted = 0, bCompared = 0;
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    const Ours ours = decodeOne(dec, sent[i], w, h);
    ASSERT_EQ(ours.result, 1);
    const visualdec::Mpeg4DecState& s = *dec.m_pState;
    if (ours.codingType == 1)
      for (int k = 0; k < s.mb_count; ++k) fieldPredicted += s.mb_info[k].field_info & 1;
    const auto found = expected.find(static_cast<int64_t>(i));
    if (found == expected.end()) continue;
    const Picture& want = found->second;
    ASSERT_EQ(ours.codingType, codingTypeOf(want.pictType));
    bCompared += ours.codingType == 2;
    // In order, every picture of this stream measures 256 to 263 (a flat block
    // whose transforms round apart) and 51.8 dB or more; field direct vectors
    // scaled by a wrong divisor measured 900 to 12000 and down to 35 dB.
    EXPECT_LE(visualdec_test::worstBlockSad(ours.pic.y, want.y, w, h), 400);
    EXPECT_GE(visualdec_test::psnr(ours.pic.y, want.y), 48.0);
  }
  EXPECT_GT(fieldPredicted, 20) << "the stream lost its field-predicted macroblocks";
  EXPECT_GE(bCompared, 6);
}

}  // namespace
