// Global motion compensation against the decoder of the encoder that wrote the
// streams, which settles how the warp and the macroblocks' global vectors round.
// Its low-delay mode hands out every picture as it is decoded, in decode order.
#include <gtest/gtest.h>
#include <xvid.h>

#include <algorithm>
#include <cstring>

#include "decoders/mpeg4/mpeg4_state.h"
#include "decoders/mpeg4/visualdec.h"
#include "visualdec/visualdec_stream_util.h"

namespace {

class EncoderDecoder {
 public:
  EncoderDecoder() {
    xvid_gbl_init_t init;
    std::memset(&init, 0, sizeof init);
    init.version = XVID_VERSION;
    xvid_global(nullptr, XVID_GBL_INIT, &init, nullptr);
    xvid_dec_create_t create;
    std::memset(&create, 0, sizeof create);
    create.version = XVID_VERSION;
    ok_ = xvid_decore(nullptr, XVID_DEC_CREATE, &create, nullptr) == 0;
    handle_ = create.handle;
  }
  ~EncoderDecoder() {
    if (ok_) xvid_decore(handle_, XVID_DEC_DESTROY, nullptr, nullptr);
  }
  bool ok() const { return ok_; }

  // Decodes one packet into `y` (w x h), `cb` and `cr` (w/2 x h/2); returns the
  // picture type, 0 for none.
  int decode(const visualdec_test::Packet& p, int w, int h, std::vector<uint8_t>* y,
             std::vector<uint8_t>* cb, std::vector<uint8_t>* cr) {
    std::vector<uint8_t> planes(static_cast<size_t>(w) * h * 3 / 2);
    int type = 0;
    size_t used = 0;
    while (used < p.size()) {
      xvid_dec_frame_t frame;
      std::memset(&frame, 0, sizeof frame);
      frame.version = XVID_VERSION;
      frame.general = XVID_LOWDELAY;
      frame.bitstream = const_cast<uint8_t*>(p.data() + used);
      frame.length = static_cast<int>(p.size() - used);
      frame.output.csp = XVID_CSP_PLANAR;
      frame.output.plane[0] = planes.data();
      frame.output.plane[1] = planes.data() + w * h;
      frame.output.plane[2] = planes.data() + w * h * 5 / 4;
      frame.output.stride[0] = w;
      frame.output.stride[1] = frame.output.stride[2] = w / 2;
      xvid_dec_stats_t stats;
      std::memset(&stats, 0, sizeof stats);
      stats.version = XVID_VERSION;
      const int n = xvid_decore(handle_, XVID_DEC_DECODE, &frame, &stats);
      if (n <= 0) break;
      used += static_cast<size_t>(n);
      if (stats.type > 0) type = stats.type;
    }
    y->assign(planes.begin(), planes.begin() + w * h);
    cb->assign(planes.begin() + w * h, planes.begin() + w * h + (w / 2) * (h / 2));
    cr->assign(planes.begin() + w * h * 5 / 4, planes.begin() + w * h * 5 / 4 + (w / 2) * (h / 2));
    return type;
  }

 private:
  void* handle_ = nullptr;
  bool ok_ = false;
};

struct GmcCase {
  const char* file;
  int sPictures;  // S pictures the stream is known to hold
  int width, height;
};

class GmcOracleTest : public ::testing::TestWithParam<GmcCase> {};

TEST_P(GmcOracleTest, ReferencePicturesMatchTheEncodersDecoder) {
  const GmcCase& c = GetParam();
  const auto packets = visualdec_test::splitPictures(
      visualdec_test::readFile(visualdec_test::fixturePath(c.file)), false);
  ASSERT_FALSE(packets.empty()) << c.file;
  const int w = c.width, h = c.height;
  EncoderDecoder xvid;
  ASSERT_TRUE(xvid.ok());
  CMPEG4Ipp5Dec dec;
  dec.m_bPFromLastI = 0;
  const int cw = w / 2, ch = h / 2;
  std::vector<uint8_t> out(static_cast<size_t>(w) * h * 4), theirs, theirsCb, theirsCr,
      ours(static_cast<size_t>(w) * h), oursCb(static_cast<size_t>(cw) * ch),
      oursCr(static_cast<size_t>(cw) * ch);
  int sCount = 0, compared = 0;
  double sum = 0;
  for (size_t i = 0; i < packets.size(); ++i) {
    uint16_t ow = 0, oh = 0;
    ASSERT_EQ(dec.QMX_Decoder(CS_I420, packets[i].data(), static_cast<uint32_t>(packets[i].size()),
                              out.data(), out.size(), &ow, &oh, DECODE_NONE),
              1);
    const int type = xvid.decode(packets[i], w, h, &theirs, &theirsCb, &theirsCr);
    const visualdec::Mpeg4DecState* s = dec.m_pState;
    // B pictures are held against libavcodec elsewhere; pictures without data
    // (vop_coded 0) repeat a picture and are not compared.
    if (!type || s->vop_coding_type == 2 || !s->vop_coded) continue;
    // Two conforming transforms differ by one in a few samples (about 60-75 dB
    // here); a macroblock predicted from a wrong global vector costs far more.
    const auto& f = *s->frame_out;
    for (int r = 0; r < h; ++r) std::memcpy(ours.data() + r * w, f.y + r * f.y_step, w);
    for (int r = 0; r < ch; ++r) {
      std::memcpy(oursCb.data() + r * cw, f.cb + r * f.cb_step, cw);
      std::memcpy(oursCr.data() + r * cw, f.cr + r * f.cr_step, cw);
    }
    const double p = visualdec_test::psnr(ours, theirs);
    sCount += s->vop_coding_type == 3;
    ++compared;
    sum += p;
    // A picture extended past a partial macroblock differently from the encoder
    // mispredicts the blocks whose vectors reach there (170-320 measured here).
    EXPECT_LE(visualdec_test::worstBlockSad(ours, theirs, w, h), 200)
        << c.file << " picture " << i << " type " << s->vop_coding_type;
    // Beyond one per sample (transforms may round a whole block apart): a warp
    // whose positions round the other way measured 36-157 (luma) and 18-169
    // (chroma) here, matching ones at most 16 and 3.
    EXPECT_LE(visualdec_test::worstBlockSad(ours, theirs, w, h, 16, 1), 32)
        << c.file << " picture " << i << " type " << s->vop_coding_type;
    EXPECT_LE(std::max(visualdec_test::worstBlockSad(oursCb, theirsCb, cw, ch, 8, 1),
                       visualdec_test::worstBlockSad(oursCr, theirsCr, cw, ch, 8, 1)),
              16)
        << c.file << " picture " << i << " type " << s->vop_coding_type;
    EXPECT_GE(p, 55.0) << c.file << " picture " << i << " type " << s->vop_coding_type;
  }
  EXPECT_EQ(sCount, c.sPictures) << c.file;
  ASSERT_GT(compared, 0);
  EXPECT_GE(sum / compared, 55.0) << c.file;
}

INSTANTIATE_TEST_SUITE_P(Streams, GmcOracleTest,
                         ::testing::Values(GmcCase{"s_gmc.m4v", 2, 176, 144},
                                           GmcCase{"s_gmc_b.m4v", 1, 176, 144},
                                           GmcCase{"s_gmc_interlaced.m4v", 2, 352, 288},
                                           GmcCase{"x_odd_100.m4v", 0, 100, 100},
                                           GmcCase{"x_odd_102x98.m4v", 0, 102, 98},
                                           GmcCase{"s_gmc_odd.m4v", 1, 100, 100},
                                           GmcCase{"s_gmc_rotate.m4v", 8, 176, 144}),
                         [](const ::testing::TestParamInfo<GmcCase>& info) {
                           std::string n = info.param.file;
                           return n.substr(0, n.find('.'));
                         });

}  // namespace
