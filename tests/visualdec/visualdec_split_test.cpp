// The packet splitter of the tests and benchmarks against libavcodec: every
// packet holds one picture with the headers that precede it, so the oracle
// decodes ffmpeg-made streams without a single complaint.
#include "visualdec/visualdec_split.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <string>

#include "visualdec/visualdec_stream_util.h"

extern "C" {
#include <libavutil/log.h>
}

namespace {

using visualdec_test::Packet;

std::atomic<int> gErrors{0};

void countErrors(void*, int level, const char*, va_list) {
  if (level <= AV_LOG_ERROR) ++gErrors;
}

// Start codes (the byte after 00 00 01) of a packet, in order.
std::vector<uint8_t> startCodes(const Packet& p) {
  std::vector<uint8_t> codes;
  for (size_t i = 0; i + 3 < p.size(); ++i)
    if (!p[i] && !p[i + 1] && p[i + 2] == 1) codes.push_back(p[i + 3]);
  return codes;
}

// ffmpeg's encoder repeats the sequence, object, layer, user-data and GOV
// headers before every I picture; with B pictures, left at the end of the packet
// before, they made libavcodec report errors.
class SplitTest : public ::testing::TestWithParam<const char*> {};

TEST_P(SplitTest, HeadersRideWithThePictureThatFollowsThem) {
  const auto es = visualdec_test::readFile(visualdec_test::fixturePath(GetParam()));
  ASSERT_FALSE(es.empty());
  const auto packets = visualdec_test::splitPictures(es, false);
  ASSERT_GT(packets.size(), 2u);

  std::vector<uint8_t> joined;
  int repeatedHeaders = 0;
  for (size_t k = 0; k < packets.size(); ++k) {
    SCOPED_TRACE(k);
    joined.insert(joined.end(), packets[k].begin(), packets[k].end());
    const auto codes = startCodes(packets[k]);
    ASSERT_FALSE(codes.empty());
    // One picture a packet, and it comes last: nothing but an end code after it.
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 0xB6), 1);
    const auto vop = std::find(codes.begin(), codes.end(), 0xB6);
    for (auto it = vop + 1; it != codes.end(); ++it) EXPECT_EQ(*it, 0xB1);
    if (k > 0 && vop != codes.begin()) ++repeatedHeaders;
  }
  EXPECT_EQ(joined, es);
  EXPECT_GT(repeatedHeaders, 0) << "the stream no longer repeats its headers";

  gErrors = 0;
  av_log_set_callback(countErrors);
  visualdec_test::ReferenceDecoder ref(AV_CODEC_ID_MPEG4);
  ASSERT_TRUE(ref.ok());
  const auto pictures = ref.decodeAll(packets);
  av_log_set_callback(av_log_default_callback);
  EXPECT_EQ(gErrors.load(), 0);
  EXPECT_EQ(pictures.size(), packets.size());
}

INSTANTIATE_TEST_SUITE_P(Streams, SplitTest,
                         ::testing::Values("b_open.m4v", "b_closed.m4v", "b_qpel_4mv.m4v",
                                           "b_resync.m4v"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string n = info.param;
                           return n.substr(0, n.find('.'));
                         });

TEST(SplitTest, ShortHeaderPicturesSplitAtTheirStartCodes) {
  const auto es = visualdec_test::readFile(visualdec_test::fixturePath("h263_qcif.h263"));
  ASSERT_FALSE(es.empty());
  const auto packets = visualdec_test::splitPictures(es, true);
  ASSERT_EQ(packets.size(), 6u);
  std::vector<uint8_t> joined;
  for (const Packet& p : packets) {
    ASSERT_GE(p.size(), 3u);
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(p[1], 0);
    EXPECT_EQ(p[2] & 0xFC, 0x80);
    joined.insert(joined.end(), p.begin(), p.end());
  }
  EXPECT_EQ(joined, es);
}

}  // namespace
