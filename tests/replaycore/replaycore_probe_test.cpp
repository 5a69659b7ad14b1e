// The stream probes on frames as encoders make them and on hand-made time
// marks.
#include <gtest/gtest.h>

#include "replaycore/probe/stream_probe.h"
#include "replaycore/replay_fixtures.h"

namespace {

using namespace replaytest;
using namespace replaycore;

void putBe(Bytes& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v >> 24);
  b[at + 1] = static_cast<uint8_t>(v >> 16);
  b[at + 2] = static_cast<uint8_t>(v >> 8);
  b[at + 3] = static_cast<uint8_t>(v);
}

class Probes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir("probes");
    mpeg4_ = new Stream(makeStream(dir_->path, "m", Codec::Mpeg4, 3, 176, 144, "-bf 0"));
    h264_ = new Stream(makeStream(dir_->path, "h", Codec::H264, 3));
  }
  static void TearDownTestSuite() {
    delete mpeg4_;
    delete h264_;
    delete dir_;
  }
  static TempDir* dir_;
  static Stream* mpeg4_;
  static Stream* h264_;
};
TempDir* Probes::dir_ = nullptr;
Stream* Probes::mpeg4_ = nullptr;
Stream* Probes::h264_ = nullptr;

TEST_F(Probes, Mpeg4Frame) {
  uint16_t w = 0, h = 0;
  uint8_t type = 0, found = 0;
  const Bytes& first = mpeg4_->video[0].data;  // stream headers and an I picture
  EXPECT_EQ(ProbeMpeg4Frame(first.data(), first.size(), &w, &h, &type, &found), 1);
  EXPECT_EQ(w, 176);
  EXPECT_EQ(h, 144);
  EXPECT_EQ(type, 1);
  EXPECT_EQ(found, 1);
  // The size alone.
  w = h = 0;
  EXPECT_EQ(ProbeMpeg4Frame(first.data(), first.size(), &w, &h, nullptr, nullptr), 1);
  EXPECT_EQ(w, 176);
  // A picture that does not begin with a video object or sequence start code.
  const Bytes& p = mpeg4_->video[1].data;
  ASSERT_EQ(p[3], 0xB6);
  EXPECT_EQ(ProbeMpeg4Frame(p.data(), p.size(), &w, &h, &type, &found), 0);
  EXPECT_EQ(ProbeMpeg4Frame(first.data(), 4, &w, &h, &type, &found), 0);
}

TEST_F(Probes, Mpeg4FrameTime) {
  // A visual object sequence, a time mark, a frame mark with the stream word,
  // padded to the 1024 bytes the probe wants.
  Bytes data = {0, 0, 1, 0xB0, 0x01, 0, 0, 1, 0xB2, 0x0F, 0x01, 0, 0, 0, 0, 0, 0, 0, 0};
  putBe(data, 11, kStreamTimeEpoch + 3600);
  putBe(data, 15, 250000);
  const size_t mark = data.size();
  data.insert(data.end(), {0, 0, 1, 0xB2, 0x0F, 0x06, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  putBe(data, mark + 6, 0x01020304);
  putBe(data, mark + 10, kStreamTimeEpoch);
  putBe(data, mark + 14, 123456);
  data.resize(1024, 0);
  uint16_t w = 0, h = 0;
  uint8_t type = 9, picture = 9;
  uint32_t word = 0, ms = 0;
  platform::SystemTime t{};
  const int end =
      ProbeMpeg4FrameTime(data.data(), data.size(), &w, &h, &type, &word, &picture, &t, &ms);
  EXPECT_EQ(end, static_cast<int>(mark + 3 + 15));
  EXPECT_EQ(word, 0x01020304u);
  EXPECT_EQ(picture, 0);
  EXPECT_EQ(ms, 123u);  // the epoch itself: only the microseconds count
  EXPECT_EQ(t.wYear, 2007);
  EXPECT_EQ(t.wMonth, 12);
  EXPECT_EQ(t.wDay, 23);
  EXPECT_EQ(ProbeMpeg4FrameTime(data.data(), 1023, &w, &h, &type, &word, &picture, &t, &ms), 0);

  // A picture behind a time mark: its type, and the offset behind the VOP code.
  Bytes vop = {0, 0, 1, 0xB0, 0x01, 0, 0, 1, 0xB2, 0x0F, 0x01, 0, 0, 0, 0, 0, 0, 0, 0};
  putBe(vop, 11, kStreamTimeEpoch - 10);
  const size_t at = vop.size();
  vop.insert(vop.end(), {0, 0, 1, 0xB6, 0x40, 0x11});
  vop.resize(1024, 0);
  EXPECT_EQ(ProbeMpeg4FrameTime(vop.data(), vop.size(), nullptr, nullptr, &type, &word, &picture,
                                &t, &ms),
            static_cast<int>(at + 4));
  EXPECT_EQ(type, 2);  // P
  EXPECT_EQ(picture, 1);
  EXPECT_EQ(ms, 10000u);
}

TEST_F(Probes, H264Frame) {
  H264DecoderHolder holder;
  uint16_t w = 0, h = 0, word = 0;
  uint8_t type = 0, picture = 9;
  uint32_t streamWord = 0, ms = 0, offset = 99;
  platform::SystemTime t{};
  const Bytes& idr = h264_->video[0].data;
  EXPECT_GT(ProbeH264Frame(holder, idr.data(), idr.size(), &w, &h, &type, &streamWord, &picture, &t,
                           &ms, &word, &offset),
            0);
  EXPECT_EQ(w, 176);
  EXPECT_EQ(h, 144);
  EXPECT_EQ(type, 1);
  EXPECT_EQ(picture, 1);
  EXPECT_EQ(streamWord, 0xFFFFFFFFu);
  EXPECT_EQ(word, 2);
  EXPECT_EQ(offset, 0u);  // the sequence parameter set starts the picture data
  EXPECT_EQ(holder.decoder, nullptr);

  // A time mark with a code in a NAL unit of type 30, then the picture.
  Bytes marked = {0, 0, 0, 1, 0x1E, 0x0F, 0x07, 0, 0x34, 0x12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  putBe(marked, 12, kStreamTimeEpoch + 1);
  putBe(marked, 16, 5000);
  marked.insert(marked.end(), idr.begin(), idr.end());
  ms = 0;
  EXPECT_GT(ProbeH264Frame(holder, marked.data(), marked.size(), &w, &h, &type, &streamWord,
                           &picture, &t, &ms, &word, &offset),
            0);
  EXPECT_EQ(word, 0x1234);
  EXPECT_EQ(ms, 1005u);

  // Three-byte start code, or too short: nothing.
  Bytes three(idr.begin() + 1, idr.end());
  EXPECT_EQ(ProbeH264Frame(holder, three.data(), three.size(), &w, &h, &type, &streamWord, &picture,
                           &t, &ms, &word, &offset),
            0);
  EXPECT_EQ(ProbeH264Frame(holder, idr.data(), 63, &w, &h, &type, &streamWord, &picture, &t, &ms,
                           &word, &offset),
            0);
}

}  // namespace
