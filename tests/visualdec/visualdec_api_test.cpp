// The exported decoder object: slots, initialisation, the size probe, the
// P-from-last-I option, output delivery and recovery after damaged input.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "decoders/mpeg4/mpeg4_state.h"
#include "decoders/mpeg4/visualdec.h"
#include "visualdec/visualdec_bitwriter.h"
#include "visualdec/visualdec_stream_util.h"

namespace {

using visualdec_test::Packet;

std::vector<Packet> load(const std::string& name, bool shortHeader = false) {
  return visualdec_test::splitPictures(visualdec_test::readFile(visualdec_test::fixturePath(name)),
                                       shortHeader);
}

// Bytes of the first packet before its first VOP start code: the stream headers.
Packet headersOf(const Packet& first) {
  for (size_t i = 0; i + 3 < first.size(); ++i)
    if (!first[i] && !first[i + 1] && first[i + 2] == 1 && first[i + 3] == 0xB6)
      return Packet(first.begin(), first.begin() + i);
  return {};
}

int decode(CMPEG4Ipp5Dec& dec, const Packet& p, std::vector<uint8_t>* out, uint16_t* w, uint16_t* h,
           _COLOR_SPACE cs = CS_I420, DecodeFlags flags = DECODE_NONE) {
  return dec.QMX_Decoder(cs, p.data(), static_cast<uint32_t>(p.size()), out->data(), out->size(), w,
                         h, flags);
}

TEST(VisualdecApiTest, CreateAndDeleteWorkOnTheCallersSlot) {
  CMPEG4Ipp5Dec* slot = nullptr;
  ASSERT_EQ(CMPEG4Ipp5Dec::Create(&slot), 1);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->m_bPFromLastI, 1);
  EXPECT_EQ(slot->m_bInitialised, 0);
  CMPEG4Ipp5Dec* before = slot;
  EXPECT_EQ(CMPEG4Ipp5Dec::Create(&slot), 0);
  EXPECT_EQ(slot, before);
  EXPECT_EQ(CMPEG4Ipp5Dec::Delete(&slot), 1);
  EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(CMPEG4Ipp5Dec::Delete(&slot), 0);
}

TEST(VisualdecApiTest, HeadersAloneInitialiseWithoutAPicture) {
  const auto packets = load("simple_qcif.m4v");
  const Packet headers = headersOf(packets[0]);
  ASSERT_FALSE(headers.empty());
  CMPEG4Ipp5Dec dec;
  std::vector<uint8_t> out(176 * 144 * 3 / 2);
  uint16_t w = 7, h = 7;
  EXPECT_EQ(decode(dec, headers, &out, &w, &h), 0);
  EXPECT_EQ(dec.m_bInitialised, 1);
  EXPECT_EQ(w, 7);  // nothing written without a picture
  const Packet vop(packets[0].begin() + static_cast<long>(headers.size()), packets[0].end());
  EXPECT_EQ(decode(dec, vop, &out, &w, &h), 1);
  EXPECT_EQ(w, 176);
  EXPECT_EQ(h, 144);
}

TEST(VisualdecApiTest, LayerWithoutVideoObjectStartCodeDoesNotInitialise) {
  const auto packets = load("simple_qcif.m4v");
  Packet first = packets[0];
  // Drop everything before the layer start code 00 00 01 2x.
  size_t vol = 0;
  for (; vol + 3 < first.size(); ++vol)
    if (!first[vol] && !first[vol + 1] && first[vol + 2] == 1 && (first[vol + 3] & 0xF0) == 0x20)
      break;
  ASSERT_LT(vol + 3, first.size());
  const Packet layerOnly(first.begin() + static_cast<long>(vol), first.end());
  CMPEG4Ipp5Dec dec;
  std::vector<uint8_t> out(176 * 144 * 2);
  uint16_t w = 0, h = 0;
  EXPECT_EQ(decode(dec, layerOnly, &out, &w, &h), 0);
  EXPECT_EQ(dec.m_bInitialised, 0);
  EXPECT_EQ(decode(dec, first, &out, &w, &h), 1);
}

std::pair<int, int> ffprobeSize(const std::string& path) {
  const std::string cmd =
      "ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 '" +
      path + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {0, 0};
  int w = 0, h = 0;
  if (std::fscanf(p, "%d,%d", &w, &h) != 2) w = h = 0;
  pclose(p);
  return {w, h};
}

TEST(VisualdecApiTest, GetResAgreesWithFfprobe) {
  for (const char* name : {"simple_qcif.m4v", "odd_100.m4v", "odd_176x136.m4v", "tall_320x256.m4v",
                           "interlaced.m4v", "h263_sqcif.h263", "h263_cif.h263"}) {
    const std::string path = visualdec_test::fixturePath(name);
    const bool sh = std::string(name).find("h263") != std::string::npos;
    const auto packets = visualdec_test::splitPictures(visualdec_test::readFile(path), sh);
    const auto [ew, eh] = ffprobeSize(path);
    if (ew == 0) GTEST_SKIP() << "ffprobe not available";
    CMPEG4Ipp5Dec* probe = nullptr;
    ASSERT_EQ(CMPEG4Ipp5Dec::Create(&probe), 1);
    uint16_t w = 0, h = 0;
    EXPECT_EQ(probe->GetRes(packets[0].data(), static_cast<uint32_t>(packets[0].size()), &w, &h), 1)
        << name;
    EXPECT_EQ(w, ew) << name;
    EXPECT_EQ(h, eh) << name;
    CMPEG4Ipp5Dec::Delete(&probe);
  }
  CMPEG4Ipp5Dec dec;
  uint16_t w = 5, h = 5;
  const uint8_t junk[] = {0, 0, 1, 0xB6, 0x12, 0x34, 0, 0, 1, 0xB3, 1, 2, 3, 4};
  EXPECT_EQ(dec.GetRes(junk, sizeof(junk), &w, &h), 0);
  EXPECT_EQ(w, 5);
  EXPECT_EQ(dec.GetRes(nullptr, 0, &w, &h), 0);
}

TEST(VisualdecApiTest, ShortHeaderMarkerFoundAfterJunk) {
  auto packets = load("h263_qcif.h263", true);
  Packet p = {0x12, 0x34, 0x56};
  p.insert(p.end(), packets[0].begin(), packets[0].end());
  CMPEG4Ipp5Dec dec;
  uint16_t w = 0, h = 0;
  EXPECT_EQ(dec.GetRes(p.data(), static_cast<uint32_t>(p.size()), &w, &h), 1);
  EXPECT_EQ(w, 176);
  EXPECT_EQ(h, 144);
}

// With the option on, P_k is predicted from the group's I picture: it must equal
// the reference decoder's picture of the stream cut to [headers + I, P_k].
TEST(VisualdecApiTest, PFromLastIMatchesTheCutStream) {
  const auto packets = load("simple_qcif.m4v");
  CMPEG4Ipp5Dec dec;  // option on by default
  std::vector<uint8_t> out(176 * 144 * 3 / 2);
  uint16_t w, h;
  ASSERT_EQ(decode(dec, packets[0], &out, &w, &h), 1);
  for (size_t k = 1; k < packets.size(); ++k) {
    ASSERT_EQ(decode(dec, packets[k], &out, &w, &h), 1);
    visualdec_test::ReferenceDecoder ref(AV_CODEC_ID_MPEG4);
    const auto pics = ref.decodeAll({packets[0], packets[k]});
    ASSERT_EQ(pics.size(), 2u);
    const std::vector<uint8_t> y(out.begin(), out.begin() + 176 * 144);
    EXPECT_GE(visualdec_test::psnr(y, pics[1].y), 45.0) << "P" << k;
  }
  // With the option off the later pictures differ from the cut-stream ones.
  CMPEG4Ipp5Dec standard;
  standard.m_bPFromLastI = 0;
  for (size_t k = 0; k < 4; ++k) ASSERT_EQ(decode(standard, packets[k], &out, &w, &h), 1);
  visualdec_test::ReferenceDecoder ref(AV_CODEC_ID_MPEG4);
  const auto pics = ref.decodeAll({packets[0], packets[3]});
  EXPECT_LT(
      visualdec_test::psnr(std::vector<uint8_t>(out.begin(), out.begin() + 176 * 144), pics[1].y),
      40.0);
}

TEST(VisualdecApiTest, TwoHundredFiftySixLinesAreDeliveredAsTwoHundredForty) {
  const auto packets = load("tall_320x256.m4v");
  CMPEG4Ipp5Dec dec;
  std::vector<uint8_t> out(320 * 240 * 3 + 64, 0xEE);
  uint16_t w = 0, h = 0;
  ASSERT_EQ(decode(dec, packets[0], &out, &w, &h, CS_BGR24), 1);
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 240);
  EXPECT_EQ(out[320 * 240 * 3], 0xEE);  // nothing written past 240 lines
  const auto qcif = load("simple_qcif.m4v");
  CMPEG4Ipp5Dec other;
  ASSERT_EQ(decode(other, qcif[0], &out, &w, &h, CS_BGR24), 1);
  EXPECT_EQ(h, 144);
}

// The flags through the decoder give what the shared output stage gives for the
// decoded planes, for every combination.
TEST(VisualdecApiTest, FlagsMatchTheOutputStage) {
  const auto packets = load("tall_320x256.m4v");
  const int w = 320, h = 256;
  CMPEG4Ipp5Dec plain;
  std::vector<uint8_t> planes(w * h * 3 / 2);
  uint16_t ow, oh;
  ASSERT_EQ(decode(plain, packets[0], &planes, &ow, &oh), 1);
  // The planar output stops at 240 lines; take the full picture from the decoder.
  const visualdec::Mpeg4FrameBuf& f = *plain.m_pState->frame_out;
  decoder_output::PlaneView view;
  view.y = f.y;
  view.yStep = f.y_step;
  view.cb = f.cb;
  view.cbStep = f.cb_step;
  view.cr = f.cr;
  view.crStep = f.cr_step;
  view.width = w;
  view.height = h;
  for (int flags = 0; flags < 16; ++flags) {
    for (const _COLOR_SPACE cs : {CS_BGR24, CS_RGB32, CS_I420}) {
      std::vector<uint8_t> expected(w * h * 4), got(w * h * 4);
      int ew = 0, eh = 0;
      ASSERT_TRUE(decoder_output::deliverPicture(cs, view, static_cast<uint8_t>(flags),
                                                 expected.data(), expected.size(), &ew, &eh));
      CMPEG4Ipp5Dec dec;
      ASSERT_EQ(decode(dec, packets[0], &got, &ow, &oh, cs, static_cast<DecodeFlags>(flags)), 1);
      EXPECT_EQ(oh, eh);
      EXPECT_EQ(got, expected) << "flags " << flags << " cs " << cs;
    }
  }
}

// Weaving a picture whose height is not a multiple of four leaves lines that no
// field fills; they must not show what the work planes held from the picture
// before (the shared output stage delivers them black and grey).
TEST(VisualdecApiTest, WeaveLeavesNoStaleLinesFromThePreviousPicture) {
  const std::string path = ::testing::TempDir() + "/visualdec_weave_138.m4v";
  const std::string cmd =
      "ffmpeg -v error -y -f lavfi -i testsrc2=size=176x138:rate=25 -frames:v 2 -pix_fmt yuv420p "
      "-c:v mpeg4 -bf 0 -g 2 -q:v 4 -f m4v '" +
      path + "'";
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "ffmpeg not available";
  const auto packets = visualdec_test::splitPictures(visualdec_test::readFile(path), false);
  ASSERT_GE(packets.size(), 2u);
  const int w = 176, h = 138;
  CMPEG4Ipp5Dec dec;
  std::vector<uint8_t> got(w * h * 3 / 2 + 64);
  uint16_t ow, oh;
  // The first picture fills the work planes with real samples.
  ASSERT_EQ(decode(dec, packets[0], &got, &ow, &oh), 1);
  ASSERT_EQ(decode(dec, packets[1], &got, &ow, &oh, CS_I420, DECODE_WEAVE_FIELDS), 1);
  const visualdec::Mpeg4FrameBuf& f = *dec.m_pState->frame_out;
  decoder_output::PlaneView view;
  view.y = f.y;
  view.yStep = f.y_step;
  view.cb = f.cb;
  view.cbStep = f.cb_step;
  view.cr = f.cr;
  view.crStep = f.cr_step;
  view.width = w;
  view.height = h;
  std::vector<uint8_t> expected(got.size());
  int ew = 0, eh = 0;
  ASSERT_TRUE(decoder_output::deliverPicture(CS_I420, view, DECODE_WEAVE_FIELDS, expected.data(),
                                             expected.size(), &ew, &eh));
  const size_t bytes = static_cast<size_t>(w) * h * 3 / 2;
  EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + bytes),
            std::vector<uint8_t>(expected.begin(), expected.begin() + bytes));
}

TEST(VisualdecApiTest, OutputCapacityIsNeverExceeded) {
  const auto packets = load("simple_qcif.m4v");
  CMPEG4Ipp5Dec dec;
  std::vector<uint8_t> small(176 * 144 * 3 - 1, 0x33);
  uint16_t w = 0, h = 0;
  EXPECT_EQ(decode(dec, packets[0], &small, &w, &h, CS_BGR24), 0);
  EXPECT_EQ(small, std::vector<uint8_t>(small.size(), 0x33));
  // The sizes are still reported, and the same picture fits a buffer of its size.
  EXPECT_EQ(w, 176);
  std::vector<uint8_t> exact(176 * 144 * 3);
  EXPECT_EQ(decode(dec, packets[1], &exact, &w, &h, CS_BGR24), 1);
  // An unknown colour space decodes, reports the size and writes nothing.
  std::vector<uint8_t> untouched(16, 0x44);
  EXPECT_EQ(dec.QMX_Decoder(static_cast<_COLOR_SPACE>(5), packets[2].data(),
                            static_cast<uint32_t>(packets[2].size()), untouched.data(),
                            untouched.size(), &w, &h, DECODE_NONE),
            1);
  EXPECT_EQ(untouched, std::vector<uint8_t>(16, 0x44));
}

TEST(VisualdecApiTest, NullPacketAfterInitialisationReturnsZero) {
  const auto packets = load("simple_qcif.m4v");
  CMPEG4Ipp5Dec dec;
  std::vector<uint8_t> out(176 * 144 * 2);
  uint16_t w, h;
  ASSERT_EQ(decode(dec, packets[0], &out, &w, &h), 1);
  EXPECT_EQ(dec.QMX_Decoder(CS_I420, nullptr, 10, out.data(), out.size(), &w, &h, DECODE_NONE), 0);
  // A packet without a picture delivers the last picture again.
  const uint8_t noPicture[] = {0, 0, 1, 0xB2, 'x', 'y'};
  EXPECT_EQ(dec.QMX_Decoder(CS_I420, noPicture, sizeof(noPicture), out.data(), out.size(), &w, &h,
                            DECODE_NONE),
            1);
}

// A coded P picture whose macroblocks are all skipped repeats its reference,
// with plain and with overlapped motion compensation.
TEST(VisualdecApiTest, AllSkippedPictureRepeatsTheReference) {
  const auto packets = load("simple_qcif.m4v");
  for (const int obmcDisable : {1, 0}) {
    CMPEG4Ipp5Dec dec;
    dec.m_bPFromLastI = 0;
    std::vector<uint8_t> intra(176 * 144 * 3 / 2), out(176 * 144 * 3 / 2);
    uint16_t w, h;
    ASSERT_EQ(decode(dec, packets[0], &intra, &w, &h), 1);
    visualdec::Mpeg4DecState& s = *dec.m_pState;
    s.obmc_disable = obmcDisable;
    visualdec_test::BitWriter bw;
    bw.bytes({0, 0, 1, 0xB6}).bits("01 0 1").put(1, s.vop_time_increment_bits).bits("1 1 0 000");
    bw.put(4, 5).put(1, 3);
    for (int i = 0; i < s.mb_count; ++i) bw.bits("1");
    bw.stuff();
    const Packet skipped = bw.data();
    ASSERT_EQ(decode(dec, skipped, &out, &w, &h), 1);
    EXPECT_EQ(s.frame_out->coding_type, 1);
    EXPECT_EQ(out, intra) << "obmc_disable " << obmcDisable;
  }
}

// A picture sent as not coded repeats the last one. With a time of its own the
// references rotate and the previous picture is copied; with the time of a
// picture already held it is dropped and nothing moves.
TEST(VisualdecApiTest, NotCodedPicturesRepeatOrAreDropped) {
  const auto packets = load("simple_qcif.m4v");
  visualdec_test::ReferenceDecoder ref(AV_CODEC_ID_MPEG4);
  const auto expected = ref.decodeAll({packets[0], packets[1], packets[2]});
  ASSERT_EQ(expected.size(), 3u);
  CMPEG4Ipp5Dec dec;
  dec.m_bPFromLastI = 0;
  std::vector<uint8_t> first(176 * 144 * 3 / 2), out(first.size());
  uint16_t w, h;
  ASSERT_EQ(decode(dec, packets[0], &out, &w, &h), 1);
  ASSERT_EQ(decode(dec, packets[1], &first, &w, &h), 1);
  visualdec::Mpeg4DecState& s = *dec.m_pState;
  const int64_t heldTime = s.frame_cur.vop_time;
  ASSERT_GT(heldTime, 0);
  ASSERT_LT(heldTime + 1, s.vop_time_increment_resolution);
  auto notCoded = [&](int64_t increment) {
    visualdec_test::BitWriter bw;
    bw.bytes({0, 0, 1, 0xB6})
        .bits("01 0 1")
        .put(static_cast<uint32_t>(increment), s.vop_time_increment_bits);
    bw.bits("1 0").stuff();
    return bw.data();
  };

  const uint8_t* curBuf = s.frame_cur.y_buf;
  const uint8_t* refBuf = s.frame_ref.y_buf;
  ASSERT_EQ(decode(dec, notCoded(heldTime), &out, &w, &h), 1);
  EXPECT_EQ(out, first);
  EXPECT_EQ(s.frame_cur.y_buf, curBuf);  // dropped: no rotation
  EXPECT_EQ(s.frame_ref.y_buf, refBuf);

  ASSERT_EQ(decode(dec, notCoded(heldTime + 1), &out, &w, &h), 1);
  EXPECT_EQ(out, first);
  EXPECT_EQ(s.frame_ref.y_buf, curBuf);  // the repeated picture became the reference
  EXPECT_EQ(s.frame_cur.vop_time, heldTime + 1);
  EXPECT_EQ(s.frame_cur.coding_type, 1);

  // The next coded picture predicts from the repeated one as from the original.
  ASSERT_EQ(decode(dec, packets[2], &out, &w, &h), 1);
  EXPECT_GE(visualdec_test::psnr(std::vector<uint8_t>(out.begin(), out.begin() + 176 * 144),
                                 expected[2].y),
            45.0);
}

TEST(VisualdecApiTest, PredictedPictureBeforeAnyIntraShowsGrey) {
  const auto packets = load("simple_qcif.m4v");
  Packet first = headersOf(packets[0]);
  first.insert(first.end(), packets[1].begin(), packets[1].end());
  CMPEG4Ipp5Dec dec;
  dec.m_bPFromLastI = 0;
  std::vector<uint8_t> out(176 * 144 * 3 / 2);
  uint16_t w, h;
  ASSERT_EQ(decode(dec, first, &out, &w, &h), 1);
  const visualdec::Mpeg4DecState& s = *dec.m_pState;
  int skipped = 0;
  for (int mb = 0; mb < s.mb_count; ++mb) {
    if (!s.mb_info[mb].not_coded) continue;
    ++skipped;
    const int x0 = (mb % s.mb_width) * 16, y0 = (mb / s.mb_width) * 16;
    for (int y = 0; y < 16; ++y)
      for (int x = 0; x < 16; ++x) ASSERT_EQ(out[(y0 + y) * 176 + x0 + x], 128) << mb;
  }
  EXPECT_GT(skipped, 0);
}

// Bidirectional pictures in the stream never disturb the reference pictures
// around them: every I and P picture still matches the reference decoder's.
TEST(VisualdecApiTest, BidirectionalPicturesLeaveTheReferencesIntact) {
  const std::string path = ::testing::TempDir() + "/visualdec_bframes.m4v";
  const std::string cmd =
      "ffmpeg -v error -y -f lavfi -i testsrc2=size=176x144:rate=25 -frames:v 8 -pix_fmt yuv420p "
      "-c:v mpeg4 -bf 2 -g 8 -q:v 4 -f m4v '" +
      path + "'";
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "ffmpeg not available";
  const auto packets = visualdec_test::splitPictures(visualdec_test::readFile(path), false);
  ASSERT_GE(packets.size(), 4u);
  visualdec_test::ReferenceDecoder ref(AV_CODEC_ID_MPEG4);
  std::vector<visualdec_test::Picture> refPictures;
  for (auto& pic : ref.decodeAll(packets))
    if (pic.pictType != AV_PICTURE_TYPE_B) refPictures.push_back(std::move(pic));
  CMPEG4Ipp5Dec dec;
  dec.m_bPFromLastI = 0;
  std::vector<uint8_t> out(176 * 144 * 3 / 2);
  uint16_t w, h;
  size_t k = 0;
  int bCount = 0;
  for (const Packet& p : packets) {
    ASSERT_EQ(decode(dec, p, &out, &w, &h), 1);
    if (dec.m_pState->vop_coding_type == 2) {
      ++bCount;
      continue;
    }
    ASSERT_LT(k, refPictures.size());
    EXPECT_GE(visualdec_test::psnr(std::vector<uint8_t>(out.begin(), out.begin() + 176 * 144),
                                   refPictures[k].y),
              45.0)
        << "reference picture " << k;
    ++k;
  }
  EXPECT_GT(bCount, 0);
}

TEST(VisualdecApiTest, GarbageThenTheNextIntraPictureDecodesAgain) {
  const auto packets = load("long_gop.m4v");
  visualdec_test::ReferenceDecoder ref(AV_CODEC_ID_MPEG4);
  const auto expected = ref.decodeAll(packets);
  CMPEG4Ipp5Dec dec;
  dec.m_bPFromLastI = 0;
  std::vector<uint8_t> out(176 * 144 * 3 / 2);
  uint16_t w, h;
  ASSERT_EQ(decode(dec, packets[0], &out, &w, &h), 1);
  uint32_t seed = 12345;
  for (int k = 0; k < 20; ++k) {
    Packet junk(50 + k * 37);
    for (auto& b : junk) b = static_cast<uint8_t>((seed = seed * 1103515245 + 12345) >> 24);
    if (k % 3 == 0) junk.insert(junk.begin(), {0, 0, 1, 0xB6});
    decode(dec, junk, &out, &w, &h);
  }
  // A damaged copy of a predicted picture, then the intra picture of the stream.
  Packet damaged = packets[3];
  for (size_t i = 8; i < damaged.size(); i += 7) damaged[i] ^= 0x5A;
  decode(dec, damaged, &out, &w, &h);
  ASSERT_EQ(decode(dec, packets[0], &out, &w, &h), 1);
  EXPECT_GE(visualdec_test::psnr(std::vector<uint8_t>(out.begin(), out.begin() + 176 * 144),
                                 expected[0].y),
            50.0);
  ASSERT_EQ(decode(dec, packets[1], &out, &w, &h), 1);
  EXPECT_GE(visualdec_test::psnr(std::vector<uint8_t>(out.begin(), out.begin() + 176 * 144),
                                 expected[1].y),
            45.0);
}

}  // namespace
