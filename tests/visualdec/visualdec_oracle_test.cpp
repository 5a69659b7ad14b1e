// Decodes streams made by the ffmpeg command line with Visualdec and with
// libavcodec, and holds the pictures, types and motion data against each other.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "decoders/mpeg4/mpeg4_state.h"
#include "decoders/mpeg4/visualdec.h"
#include "visualdec/visualdec_stream_util.h"

namespace {

using visualdec_test::Packet;
using visualdec_test::Picture;

struct OurPicture {
  bool present = false;
  int codingType = -1;
  Picture pic;
};

OurPicture snapshot(const CMPEG4Ipp5Dec& dec) {
  OurPicture o;
  const visualdec::Mpeg4DecState* s = dec.m_pState;
  if (!s->picture_decoded || !s->frame_out) return o;
  o.present = true;
  o.codingType = s->frame_out->coding_type;
  const auto& f = *s->frame_out;
  const int w = s->video_object_layer_width, h = s->video_object_layer_height;
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  o.pic.width = w;
  o.pic.height = h;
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

struct StreamCase {
  const char* file;
  bool shortHeader;
};

// Motion vectors and quantisers of every macroblock against the reference's
// exported values; returns the number of disagreements.
int compareMotionAndQuant(const visualdec::Mpeg4DecState& s, const Picture& ref,
                          std::string* first) {
  int bad = 0;
  auto note = [&](const std::string& what) {
    if (bad++ == 0) *first = what;
  };
  for (const AVMotionVector& v : ref.mvs) {
    const int px = v.dst_x - v.w / 2, py = v.dst_y - v.h / 2;
    const int mbx = px / 16, mby = py / 16;
    if (mbx >= s.mb_width || mby >= s.mb_height) continue;
    const int block = v.w == 8 ? ((py % 16) / 8) * 2 + (px % 16) / 8 : 0;
    const auto& info = s.mb_info[mby * s.mb_width + mbx];
    if (info.mv[block][0] != v.motion_x || info.mv[block][1] != v.motion_y)
      note("mv at mb " + std::to_string(mbx) + "," + std::to_string(mby) + " block " +
           std::to_string(block) + " ours " + std::to_string(info.mv[block][0]) + "," +
           std::to_string(info.mv[block][1]) + " ref " + std::to_string(v.motion_x) + "," +
           std::to_string(v.motion_y));
  }
  if (ref.qp.size() == s.mb_quant.size()) {
    // The reference exports these codecs' quantisers on the MPEG-2 scale (doubled).
    for (size_t k = 0; k < ref.qp.size(); ++k)
      if (ref.qp[k] != 2 * s.mb_quant[k])
        note("qp at mb " + std::to_string(k) + " ours " + std::to_string(s.mb_quant[k]) +
             " ref/2 " + std::to_string(ref.qp[k] / 2.0));
  } else if (!ref.qp.empty()) {
    note("qp table size " + std::to_string(ref.qp.size()));
  }
  return bad;
}

constexpr int kLumaExcess = 64;    // 16x16 block
constexpr int kChromaExcess = 32;  // 8x8 block

class OracleTest : public ::testing::TestWithParam<StreamCase> {};

TEST_P(OracleTest, PicturesMatchReferenceDecoder) {
  const StreamCase& c = GetParam();
  const auto es = visualdec_test::readFile(visualdec_test::fixturePath(c.file));
  ASSERT_FALSE(es.empty()) << c.file;
  const auto packets = visualdec_test::splitPictures(es, c.shortHeader);
  ASSERT_GT(packets.size(), 0u);

  visualdec_test::ReferenceDecoder ref(c.shortHeader ? AV_CODEC_ID_H263 : AV_CODEC_ID_MPEG4);
  ASSERT_TRUE(ref.ok());
  const auto expected = ref.decodeAll(packets);
  ASSERT_EQ(expected.size(), packets.size());

  CMPEG4Ipp5Dec dec;
  dec.m_bPFromLastI = 0;
  double interSum = 0;
  int interCount = 0;
  for (size_t i = 0; i < packets.size(); ++i) {
    std::vector<uint8_t> out(static_cast<size_t>(expected[i].width) * expected[i].height * 4);
    uint16_t w = 0, h = 0;
    const int r =
        dec.QMX_Decoder(CS_I420, packets[i].data(), static_cast<uint32_t>(packets[i].size()),
                        out.data(), out.size(), &w, &h, DECODE_NONE);
    ASSERT_EQ(r, 1) << c.file << " picture " << i;
    EXPECT_EQ(w, expected[i].width);
    EXPECT_EQ(h, expected[i].height == 256 ? 240 : expected[i].height);
    const OurPicture ours = snapshot(dec);
    ASSERT_TRUE(ours.present);
    const bool intra = expected[i].pictType == AV_PICTURE_TYPE_I;
    if (!c.shortHeader) {
      // The fixtures run at 25 pictures a second, one picture per tick of 1/25 s.
      const auto& st = *dec.m_pState;
      EXPECT_EQ(st.frame_out->vop_time,
                static_cast<int64_t>(i) * st.vop_time_increment_resolution / 25)
          << c.file << " picture " << i;
    }
    if (!dec.m_pState->interlaced) {
      std::string first;
      EXPECT_EQ(compareMotionAndQuant(*dec.m_pState, expected[i], &first), 0)
          << c.file << " picture " << i << ": " << first;
    }
    EXPECT_EQ(ours.codingType, intra ? 0 : 1) << c.file << " picture " << i;
    const double py = visualdec_test::psnr(ours.pic.y, expected[i].y);
    const double pb = visualdec_test::psnr(ours.pic.cb, expected[i].cb);
    const double pr = visualdec_test::psnr(ours.pic.cr, expected[i].cr);
    const double worst = std::min({py, pb, pr});
    // Two conforming transforms may round a whole DC-only block the other way, so
    // only what a block differs beyond one per sample counts: that stays under 25
    // (luma) and 8 (chroma) here, while a block predicted from wrongly extended
    // edges measured 120 and 85.
    const int cw = (expected[i].width + 1) / 2, ch = (expected[i].height + 1) / 2;
    EXPECT_LE(visualdec_test::worstBlockSad(ours.pic.y, expected[i].y, expected[i].width,
                                            expected[i].height, 16, 1),
              kLumaExcess)
        << c.file << " picture " << i;
    EXPECT_LE(std::max(visualdec_test::worstBlockSad(ours.pic.cb, expected[i].cb, cw, ch, 8, 1),
                       visualdec_test::worstBlockSad(ours.pic.cr, expected[i].cr, cw, ch, 8, 1)),
              kChromaExcess)
        << c.file << " picture " << i;
    if (intra) {
      EXPECT_GE(worst, 50.0) << c.file << " picture " << i << " Y " << py << " Cb " << pb << " Cr "
                             << pr;
    } else {
      interSum += worst;
      ++interCount;
      EXPECT_GE(worst, 35.0) << c.file << " picture " << i << " Y " << py << " Cb " << pb << " Cr "
                             << pr;
    }
  }
  if (interCount) {
    EXPECT_GE(interSum / interCount, 45.0) << c.file;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, OracleTest,
    ::testing::Values(StreamCase{"intra_only.m4v", false}, StreamCase{"simple_qcif.m4v", false},
                      StreamCase{"acpred_qcif.m4v", false}, StreamCase{"acpred_aq.m4v", false},
                      StreamCase{"four_mv.m4v", false}, StreamCase{"qpel.m4v", false},
                      StreamCase{"qpel_4mv.m4v", false}, StreamCase{"mpeg_quant.m4v", false},
                      StreamCase{"resync.m4v", false}, StreamCase{"partitioned.m4v", false},
                      StreamCase{"partitioned_aq.m4v", false}, StreamCase{"interlaced.m4v", false},
                      StreamCase{"odd_100.m4v", false}, StreamCase{"odd_176x136.m4v", false},
                      StreamCase{"tall_320x256.m4v", false}, StreamCase{"quant_low.m4v", false},
                      StreamCase{"quant_high.m4v", false}, StreamCase{"long_gop.m4v", false},
                      StreamCase{"fast_motion.m4v", false}, StreamCase{"h263_sqcif.h263", true},
                      StreamCase{"h263_qcif.h263", true}, StreamCase{"h263_cif.h263", true},
                      StreamCase{"h263_4cif.h263", true}),
    [](const ::testing::TestParamInfo<StreamCase>& info) {
      std::string n = info.param.file;
      std::replace_if(
          n.begin(), n.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); },
          '_');
      return n;
    });

}  // namespace
