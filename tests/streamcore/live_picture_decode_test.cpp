// Decoding for delivery through the compose step's picture path, with pictures
// that the ffmpeg command line makes: MJPEG and MPEG-4 in each colour space.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "streamcore/live/dvr_live.h"

namespace {

namespace fs = std::filesystem;

// Makes small test pictures with the ffmpeg command line and feeds them as compose slots to
// Live_GetRawImage, checking what reaches the image callback. makeMedia() returns the encoded
// bytes, or an empty vector when ffmpeg fails, which tests check before decoding. The media are
// made once for the suite, while each test gets its own CDVRLive and its own record of callbacks.
// slot() copies a frame into a fresh slot and points the callback's user data at that record.
std::vector<uint8_t> makeMedia(const std::string& args, const std::string& name,
                               const std::string& size = "352x288") {
  const fs::path dir = fs::temp_directory_path() / ("live_picture_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / name;
  const std::string cmd = "ffmpeg -loglevel error -y -f lavfi -i testsrc=size=" + size +
                          ":rate=25 " + args + " '" + file.string() + "'";
  if (std::system(cmd.c_str()) != 0) return {};
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The first MPEG-4 frame: everything up to the second picture start code.
std::vector<uint8_t> firstMpeg4Frame(const std::vector<uint8_t>& es) {
  // Headers ahead of the first picture stay in the result, as the decoder needs them. A stream
  // with fewer than two pictures comes back whole, and the i + 4 bound keeps inputs shorter than a
  // start code out of the loop.
  int vops = 0;
  for (size_t i = 0; i + 4 <= es.size(); ++i) {
    if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1 && es[i + 3] == 0xB6 && ++vops == 2)
      return {es.begin(), es.begin() + static_cast<long>(i)};
  }
  return es;
}

struct Seen {
  int calls = 0;
  RawImageInfoBlock last{};
};

int onImage(unsigned char, long block, long user) {
  auto* seen = reinterpret_cast<Seen*>(user);
  ++seen->calls;
  // This copies the block but not the pixels: pImage still points at the engine's picture, so a
  // test reads it before the next decode.
  seen->last = *reinterpret_cast<const RawImageInfoBlock*>(block);
  return 1;
}

class LivePictureDecodeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    jpeg = new std::vector<uint8_t>(makeMedia("-frames:v 1 -f mjpeg", "p.jpg"));
    // Three frames are asked for so that a second start code marks where the first frame ends.
    mpeg4 = new std::vector<uint8_t>(
        firstMpeg4Frame(makeMedia("-frames:v 3 -c:v mpeg4 -f m4v", "p.m4v")));
    h264 = new std::vector<uint8_t>(makeMedia(
        "-frames:v 1 -c:v libx264 -profile:v baseline -pix_fmt yuv420p -f h264", "p.h264"));
    h264Large = new std::vector<uint8_t>(
        makeMedia("-frames:v 1 -c:v libx264 -profile:v baseline -pix_fmt yuv420p -f h264",
                  "large.h264", "1920x1080"));
  }
  static void TearDownTestSuite() {
    delete jpeg;
    delete mpeg4;
    delete h264;
    delete h264Large;
  }

  live::ComposeSlot slot(const std::vector<uint8_t>& frame, uint8_t format, uint8_t pixelFormat,
                         uint32_t channel = 1) {
    live::ComposeSlot s;
    s.dwChannel = channel;
    s.bStreamFormat = format;
    s.bPixelFormat = pixelFormat;
    // The tests hand over single key frames, so decoding can start at any of them.
    s.bDecodeStart = 1;
    s.pVideo.reset(new uint8_t[frame.size()]);
    std::copy(frame.begin(), frame.end(), s.pVideo.get());
    s.dwVideoLength = static_cast<uint32_t>(frame.size());
    s.pfnGetRawImage = &onImage;
    s.dwUserData = reinterpret_cast<long>(&seen);
    return s;
  }

  static std::vector<uint8_t>* jpeg;
  static std::vector<uint8_t>* mpeg4;
  static std::vector<uint8_t>* h264;
  static std::vector<uint8_t>* h264Large;
  Seen seen;
  // Declared after seen, so the engine is destroyed before the record its callbacks write to.
  CDVRLive dvr{nullptr};
};
std::vector<uint8_t>* LivePictureDecodeTest::jpeg;
std::vector<uint8_t>* LivePictureDecodeTest::mpeg4;
std::vector<uint8_t>* LivePictureDecodeTest::h264;
std::vector<uint8_t>* LivePictureDecodeTest::h264Large;

TEST_F(LivePictureDecodeTest, EachFormatInEachColourSpaceGivesTheSourceSize) {
  ASSERT_FALSE(jpeg->empty());
  ASSERT_FALSE(mpeg4->empty());
  ASSERT_FALSE(h264->empty());
  struct Case {
    const char* name;
    const std::vector<uint8_t>* frame;
    uint8_t format;
  };
  const Case cases[] = {{"mjpeg", jpeg, 1}, {"mpeg4", mpeg4, 0}, {"h264", h264, 2}};
  for (const Case& c : cases) {
    for (uint8_t pixelFormat : {0, 1, 2}) {
      SCOPED_TRACE(testing::Message() << c.name << " pixel format " << int(pixelFormat));
      // The size is unknown until decoded, as with a stream that announces none.
      live::ComposeSlot s = slot(*c.frame, c.format, pixelFormat);
      // The record is shared by the nine combinations; without the reset the call count would run
      // on from the previous one.
      seen = {};
      ASSERT_EQ(dvr.delivery().Live_GetRawImage(s), 1);
      ASSERT_EQ(seen.calls, 1);
      EXPECT_EQ(seen.last.nWidth, 352);
      EXPECT_EQ(seen.last.nHeight, 288);
      EXPECT_EQ(seen.last.bResolutionCode, 2);
      // Format 2 is planar 4:2:0, where 352 * 288 covers just the brightness plane; the colour
      // planes behind it are not sampled.
      const size_t bytes = pixelFormat == 0   ? 352 * 288 * 4
                           : pixelFormat == 1 ? 352 * 288 * 3
                                              : 352 * 288;
      // A picture with content, not the cleared buffer (the fourth byte of
      // 32-bit pixels is always 0, so only colour bytes count).
      size_t nonZero = 0, sampled = 0;
      // The step of 101 shares no factor with 3 or 4, so the samples move through the colour bytes
      // of a pixel instead of hitting the same one each time. In 32-bit pixels offsets 0, 101 and
      // 202 count and 303 is skipped.
      for (size_t i = 0; i < bytes; i += 101) {
        if (pixelFormat == 0 && i % 4 == 3) continue;
        ++sampled;
        nonZero += seen.last.pImage[i] != 0;
      }
      EXPECT_GT(nonZero, sampled / 2);
    }
  }
}

TEST_F(LivePictureDecodeTest, FramesOutsideTheDecoderTablesAreNotDecoded) {
  // Channel 0 lies below the table and 5 and 256 above it; the same frame decodes on channel 1 in
  // the test before.
  for (uint32_t channel : {0u, 5u, 256u}) {
    live::ComposeSlot s = slot(*mpeg4, 0, 1, channel);
    seen = {};
    EXPECT_NE(dvr.delivery().Live_GetRawImage(s), 1) << channel;
    EXPECT_EQ(seen.calls, 0);
  }
  live::ComposeSlot s = slot(*mpeg4, 0, 1, 1);
  // The channel is valid this time, so the refusal comes from the sub-channel alone.
  s.nMultiSubChannel = 17;
  EXPECT_NE(dvr.delivery().Live_GetRawImage(s), 1);
}

TEST_F(LivePictureDecodeTest, PictureLargerThanTheBufferNeverOverruns) {
  // The stream announced no size; the decoded 1920x1080 picture does not fit the
  // shared buffer in 32 or 24 bits and is refused (AddressSanitizer watches).
  ASSERT_FALSE(h264Large->empty());
  // At 1920x1080 the picture takes 8,294,400 bytes in 32 bits and 6,220,800 in 24 bits, against
  // 3,110,400 in the planar format delivered below.
  for (uint8_t pixelFormat : {0, 1}) {
    live::ComposeSlot s = slot(*h264Large, 2, pixelFormat, 2);
    seen = {};
    EXPECT_NE(dvr.delivery().Live_GetRawImage(s), 1);
    EXPECT_EQ(seen.calls, 0);
  }
  // Planar 4:2:0 fits: delivered at its size.
  live::ComposeSlot s = slot(*h264Large, 2, 2, 3);
  seen = {};
  ASSERT_EQ(dvr.delivery().Live_GetRawImage(s), 1);
  EXPECT_EQ(seen.last.nWidth, 1920);
  EXPECT_EQ(seen.last.nHeight, 1080);
  EXPECT_EQ(seen.last.bResolutionCode, 255);
}

TEST_F(LivePictureDecodeTest, DamagedJpegDeliversNothing) {
  // Forty bytes hold the start marker and some header, but not even one full quantisation table,
  // so there is no picture to decode.
  std::vector<uint8_t> damaged(jpeg->begin(), jpeg->begin() + 40);
  live::ComposeSlot s = slot(damaged, 1, 1);
  EXPECT_NE(dvr.delivery().Live_GetRawImage(s), 1);
  EXPECT_EQ(seen.calls, 0);
}

}  // namespace
