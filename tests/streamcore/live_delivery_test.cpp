// The records the caller's callbacks receive, built from one ring slot, and the
// picture path's selection, size and rate rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "recfile/ffmpeg_streams.h"
#include "streamcore/live/delivery_records.h"
#include "streamcore/live/dvr_live.h"
#include "streamcore/protocol_devsim.h"

namespace {

using live::ComposeSlot;

ComposeSlot videoSlot(uint8_t family, uint8_t format, uint8_t media, uint8_t frameType = 1) {
  ComposeSlot s;
  s.bFamily = family;
  s.bStreamFormat = format;
  s.bMedia = media;
  s.bFrameType = frameType;
  s.pVideo.reset(new uint8_t[16]());
  s.dwVideoLength = 16;
  return s;
}

TEST(LiveDeliveryTest, VideoRecordCodesByFamilyFormatAndMedia) {
  struct Case {
    uint8_t family, format, media, frameType;
    const char* tag;
    uint8_t codecClass, kind;
    uint32_t frameWord;
  };
  const Case cases[] = {
      {streamcore::FAMILY_CGI, 0, 0, 1, "560", 1, 1, 4097},
      {streamcore::FAMILY_CGI, 0, 1, 2, "560", 1, 4, 4098},
      {streamcore::FAMILY_CGI_MULTI, 2, 0, 3, "43X", 8, 7, 4097},
      {streamcore::FAMILY_CGI, 2, 1, 2, "560", 8, 8, 4098},
      {streamcore::FAMILY_CGI, 1, 0, 1, "560", 2, 0, 0},
      {streamcore::FAMILY_CGI, 1, 1, 1, "560", 2, 3, 0},
      {streamcore::FAMILY_SERVER, 0, 0, 1, "842", 4, 2, 4097},
      {streamcore::FAMILY_SERVER, 0, 1, 1, "842", 4, 5, 4097},
      {streamcore::FAMILY_BINARY, 0, 0, 1, "847K", 0, 2, 0},
      {streamcore::FAMILY_CGI, 2, 2, 1, "560", 8, 6, 4097},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << int(c.family) << "/" << int(c.format) << "/" << int(c.media));
    ComposeSlot s = videoSlot(c.family, c.format, c.media, c.frameType);
    BitsInfoBlock b;
    live::FillBitsVideo(s, b);
    EXPECT_EQ(std::string(b.chModelTag, strnlen(b.chModelTag, 4)), c.tag);
    EXPECT_EQ(b.bCodecClass, c.codecClass);
    EXPECT_EQ(b.bKindFormat, c.kind);
    EXPECT_EQ(b.dwFrameType, c.frameWord);
    EXPECT_EQ(b.pData, s.pVideo.get());
    EXPECT_EQ(b.dwLength, 16u);
  }
}

TEST(LiveDeliveryTest, AudioRecordCarriesTheAudioKind) {
  struct Case {
    uint8_t audioFormat, format, media;
    uint8_t kind;
    uint32_t frameWord;
  };
  const Case cases[] = {
      {6, 2, 1, 8, 0x8001}, {3, 0, 1, 4, 0x8000}, {7, 2, 2, 0, 0}, {6, 1, 2, 6, 0x8001}};
  for (const Case& c : cases) {
    ComposeSlot s = videoSlot(streamcore::FAMILY_CGI, c.format, c.media);
    s.bAudioFormat = c.audioFormat;
    s.pAudio.reset(new uint8_t[4]());
    s.dwAudioLength = 4;
    s.nIsNeedCompose2Field = 1;
    std::strcpy(s.chUser, "operator");
    BitsInfoBlock b;
    live::FillBitsAudio(s, b);
    EXPECT_EQ(b.bCodecClass, c.audioFormat);
    EXPECT_EQ(b.bKindFormat, c.kind);
    EXPECT_EQ(b.dwFrameType, c.frameWord);
    EXPECT_EQ(b.nCompose2Field, 0);
    EXPECT_EQ(b.bInterlaced, 0);
    EXPECT_STREQ(b.chUser, "operator");
  }
}

TEST(LiveDeliveryTest, VideoRecordEventsAndUser) {
  ComposeSlot s = videoSlot(streamcore::FAMILY_CGI, 2, 0);
  std::strcpy(s.chUser, "admin");
  s.bStatusMaskBValid = 1;  // ALARM
  s.wStatusMaskB = 0x1F0F;
  s.nFieldModeExt = 3;
  s.nMultiSubChannel = 2;
  BitsInfoBlock b;
  live::FillBitsVideo(s, b);
  EXPECT_STREQ(b.chUser, "admin");
  EXPECT_EQ(b.bAlarmFlag, 1);
  EXPECT_EQ(b.bAlarmMask, 0x0F);
  EXPECT_EQ(b.bInterlaced, 1);
  EXPECT_EQ(b.nSubChannel, 2);
}

TEST(LiveDeliveryTest, Family2ModelTagAndSize) {
  struct Case {
    const char* productId;
    uint8_t resolution, videoSystem;
    const char* tag;
    uint16_t w, h;
  };
  const Case cases[] = {
      {"572N-A", 1, 0, "572N", 640, 480}, {"572Z", 0, 1, "572Z", 320, 240},
      {"847K", 1, 1, "847K", 704, 288},   {"847K", 0, 0, "847K", 352, 240},
      {"999X", 1, 0, "521U", 640, 228},   {"", 0, 1, "521U", 320, 276},
      {"999X", 1, 2, "521U", 111, 99},  // another video system keeps the size
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.productId);
    ComposeSlot s = videoSlot(streamcore::FAMILY_DVR, 0, 0);
    std::strcpy(s.chProductId, c.productId);
    s.bResolution = c.resolution;
    s.bVideoSystem = c.videoSystem;
    s.wVideoWidth = 111;
    s.wVideoHeight = 99;
    BitsInfoBlock b;
    live::FillBitsVideo(s, b);
    EXPECT_EQ(std::string(b.chModelTag, strnlen(b.chModelTag, 4)), c.tag);
    EXPECT_EQ(b.wWidth, c.w);
    EXPECT_EQ(b.wHeight, c.h);
    EXPECT_EQ(s.wVideoWidth, c.w);  // the slot keeps the size for decoding
  }
}

TEST(LiveDeliveryTest, ResolutionCodes) {
  struct Case {
    uint16_t w, h;
    uint8_t code;
  };
  const Case cases[] = {{176, 144, 4},  {320, 240, 0},    {320, 180, 10},   {352, 288, 2},
                        {640, 480, 1},  {640, 400, 9},    {640, 360, 77},   {704, 480, 3},
                        {720, 576, 3},  {1280, 720, 5},   {1280, 960, 6},   {1280, 1024, 7},
                        {1280, 800, 8}, {1280, 768, 255}, {1920, 1080, 255}};
  for (const Case& c : cases)
    EXPECT_EQ(live::ResolutionCode(c.w, c.h, 77), c.code) << c.w << "x" << c.h;
}

TEST(LiveDeliveryTest, MuLawTableAndAudioRecords) {
  EXPECT_EQ(live::MuLawToPcm8(0x00), 3);
  EXPECT_EQ(live::MuLawToPcm8(0x7F), 128);
  EXPECT_EQ(live::MuLawToPcm8(0xFF), 128);
  EXPECT_EQ(live::MuLawToPcm8(0x80), 253);

  uint8_t out[8192];
  struct Case {
    uint8_t kind;
    uint32_t length;
    bool delivered;
    uint32_t pcmBytes, rate, bits;
  };
  const Case cases[] = {
      {6, 8192, true, 8192, 8000, 8},
      {6, 8193, false, 0, 0, 0},
      {3, 64 + 400, true, 1600, 8000, 16},
      {3, 64 + 2049, false, 0, 0, 0},
      {3, 10, false, 0, 0, 0},
      {7, 320, true, 320, 16000, 16},
      {9, 100, true, 0, 0, 0},  // an unknown kind gives an empty record
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.kind) << " " << c.length);
    ComposeSlot s;
    s.bAudioFormat = c.kind;
    s.pAudio.reset(new uint8_t[c.length]());
    s.dwAudioLength = c.length;
    s.dwAudioTimeStamp = 1234;
    RawAudioInfoBlock a;
    EXPECT_EQ(live::DecodeAudioFrame(s, out, sizeof out, a), c.delivered);
    if (!c.delivered) continue;
    EXPECT_EQ(a.dwLength, c.pcmBytes);
    EXPECT_EQ(a.wfx.nSamplesPerSec, c.rate);
    EXPECT_EQ(a.wfx.wBitsPerSample, c.bits);
    EXPECT_EQ(a.dwTimeStamp, 1234u);
    EXPECT_EQ(a.pData == nullptr, c.pcmBytes == 0);
  }
}

TEST(LiveDeliveryTest, ImaStepIndexFromTheDeviceIsBounded) {
  ComposeSlot s;
  s.bAudioFormat = 3;
  s.pAudio.reset(new uint8_t[64 + 8]());
  s.dwAudioLength = 72;
  s.pAudio[62] = 200;  // no such step
  std::memset(s.pAudio.get() + 64, 0x77, 8);
  uint8_t out[8192];
  RawAudioInfoBlock a;
  ASSERT_TRUE(live::DecodeAudioFrame(s, out, sizeof out, a));
  EXPECT_EQ(a.dwLength, 32u);
}

TEST(LiveDeliveryTest, CutModeFrameRates) {
  EXPECT_FLOAT_EQ(live::CutModeFrameRate(25.0f, 1, 45), 6.25f);
  EXPECT_FLOAT_EQ(live::CutModeFrameRate(24.0f, 5, 40), 3.0f);
  EXPECT_FLOAT_EQ(live::CutModeFrameRate(27.0f, 6, 39), 3.0f);
  EXPECT_FLOAT_EQ(live::CutModeFrameRate(32.0f, 7, 39), 2.0f);
  EXPECT_FLOAT_EQ(live::CutModeFrameRate(50.0f, 0, 39), 50.0f);
}

// The picture step on a slot whose format has no decoder, so the shared buffer
// goes out as it stands.
class LivePictureTest : public ::testing::Test {
 protected:
  static int onImage(unsigned char, long block, long user) {
    *reinterpret_cast<RawImageInfoBlock*>(user) =
        *reinterpret_cast<const RawImageInfoBlock*>(block);
    return 1;
  }
  ComposeSlot slot(uint16_t w, uint16_t h) {
    ComposeSlot s = videoSlot(streamcore::FAMILY_CGI, 3, 0);
    s.dwChannel = 1;
    s.bPixelFormat = 1;
    s.wVideoWidth = w;
    s.wVideoHeight = h;
    s.pfnGetRawImage = &onImage;
    s.dwUserData = reinterpret_cast<long>(&got);
    return s;
  }
  RawImageInfoBlock got{};
  CDVRLive dvr{nullptr};
};

TEST_F(LivePictureTest, QuadrantCropOfDeviceType31) {
  struct Case {
    uint32_t q;
    int w, h;
  };
  const Case cases[] = {{1, 356, 240}, {2, 340, 240}, {3, 356, 240}, {4, 340, 240}};
  for (const Case& c : cases) {
    ComposeSlot s = slot(704, 480);
    s.wWebServer = 31;
    s.dwExtraValue = c.q;
    ASSERT_EQ(dvr.delivery().Live_GetRawImage(s), 1);
    EXPECT_EQ(got.nWidth, c.w) << c.q;
    EXPECT_EQ(got.nHeight, c.h) << c.q;
  }
  // Another pixel format: the crop buffer goes out empty.
  ComposeSlot s = slot(704, 480);
  s.wWebServer = 31;
  s.dwExtraValue = 2;
  s.bPixelFormat = 0;
  ASSERT_EQ(dvr.delivery().Live_GetRawImage(s), 1);
  EXPECT_EQ(got.nWidth, 0);
  EXPECT_EQ(got.nHeight, 0);
}

TEST_F(LivePictureTest, MarkerFrameGivesABlackPictureOfTheSlotSize) {
  ComposeSlot s = slot(352, 288);
  s.bStreamFormat = 2;  // H.264, but a marker frame is never decoded
  s.bUserDataOnly = 1;
  ASSERT_EQ(dvr.delivery().Live_GetRawImage(s), 1);
  EXPECT_EQ(got.nWidth, 352);
  EXPECT_EQ(got.nHeight, 288);
  EXPECT_EQ(got.bResolutionCode, 2);
  for (int i = 0; i < 352 * 288 * 3; i += 997) ASSERT_EQ(got.pImage[i], 0);
}

TEST_F(LivePictureTest, RatesAreLimitedAndSubChannelHiddenForType54) {
  ComposeSlot s = slot(320, 240);
  s.ftImgTC_FrameRate = 50.0f;
  s.ftFrameRate = 40.0f;
  s.nMultiSubChannel = 3;
  s.wWebServer = 54;
  ASSERT_EQ(dvr.delivery().Live_GetRawImage(s), 1);
  EXPECT_FLOAT_EQ(got.ftStreamFrameRate, 30.0f);
  EXPECT_FLOAT_EQ(got.ftFrameRate, 30.0f);
  EXPECT_EQ(got.nDevcmdSubChannel, 0);
  EXPECT_EQ(got.bResolutionCode, 0);
}

TEST_F(LivePictureTest, PictureLargerThanTheSharedBufferIsNotDelivered) {
  ComposeSlot s = slot(1920, 1080);  // 24-bit: more than 0x3C0000 bytes
  EXPECT_EQ(dvr.delivery().Live_GetRawImage(s), 0);
  s.bPixelFormat = 7;
  EXPECT_EQ(dvr.delivery().Live_GetRawImage(s), 0);
}

}  // namespace

namespace {

// The encoded frames of an H.264 stream as the RTP path delivers them: one NAL
// unit to a frame, each with a four-byte start code.
std::vector<ffmpegstreams::Bytes> nalFrames(const ffmpegstreams::Bytes& es) {
  std::vector<size_t> starts;
  for (size_t i = 0; i + 3 < es.size(); ++i)
    if (es[i] == 0 && es[i + 1] == 0 && es[i + 2] == 1) starts.push_back(i);
  std::vector<ffmpegstreams::Bytes> frames;
  for (size_t k = 0; k < starts.size(); ++k) {
    size_t end = k + 1 < starts.size() ? starts[k + 1] : es.size();
    if (k + 1 < starts.size() && end > starts[k] && es[end - 1] == 0) --end;
    ffmpegstreams::Bytes frame{0};
    frame.insert(frame.end(), es.begin() + static_cast<long>(starts[k]),
                 es.begin() + static_cast<long>(end));
    frames.push_back(std::move(frame));
  }
  return frames;
}

int nalType(const ffmpegstreams::Bytes& frame) {
  return frame.size() > 4 ? frame[4] & 0x1F : -1;
}

// First slice of a picture: first_mb_in_slice is 0, whose Exp-Golomb code is
// the single bit 1.
bool firstSlice(const ffmpegstreams::Bytes& frame) {
  return frame.size() > 5 && (nalType(frame) == 1 || nalType(frame) == 5) && (frame[5] & 0x80);
}

class EncodedH264Delivery : public ::testing::Test {
 protected:
  static int onBits(unsigned char, long block, long user) {
    const auto& b = *reinterpret_cast<const BitsInfoBlock*>(block);
    auto& out = *reinterpret_cast<ffmpegstreams::Bytes*>(user);
    out.insert(out.end(), b.pData, b.pData + b.dwLength);
    return 1;
  }
  void SetUp() override {
    folder = protocol_test::makeTempDir("encoded_h264");
    ASSERT_FALSE(folder.empty());
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
  // Hands every frame to the delivery; the receiver is there from frame
  // `attach` on. What it received.
  ffmpegstreams::Bytes deliver(const std::vector<ffmpegstreams::Bytes>& frames, size_t attach) {
    ffmpegstreams::Bytes received;
    for (size_t k = 0; k < frames.size(); ++k) {
      ComposeSlot s{};
      s.pfnGetBits = nullptr;
      s.dwChannel = 1;
      s.bFamily = streamcore::FAMILY_CGI;
      s.bStreamFormat = 2;
      s.bFrameType = nalType(frames[k]) == 1 ? 2 : 3;
      s.pVideo.reset(new uint8_t[frames[k].size()]);
      std::memcpy(s.pVideo.get(), frames[k].data(), frames[k].size());
      s.dwVideoLength = static_cast<uint32_t>(frames[k].size());
      if (k >= attach) {
        s.pfnGetBits = &onBits;
        s.dwUserData = reinterpret_cast<long>(&received);
      }
      dvr.delivery().Live_GetBitsImage(s);
    }
    return received;
  }
  // The pictures ffmpeg decodes without a complaint, or -1 when it complains
  // (a slice whose parameter sets never came, say: ffprobe's frame count would
  // still count its concealed picture).
  int decoded(const ffmpegstreams::Bytes& es, const char* name) {
    const std::filesystem::path path = folder / name;
    if (!ffmpegstreams::writeAll(path, es)) return -1;
    const std::string lines = ffmpegstreams::outputOf(
        "ffmpeg -v error -f h264 -i " + ffmpegstreams::quoted(path) + " -f framemd5 - 2>&1");
    int pictures = 0;
    size_t at = 0;
    while (at < lines.size()) {
      const size_t end = std::min(lines.find('\n', at), lines.size());
      const std::string line = lines.substr(at, end - at);
      if (line.rfind("0,", 0) == 0)
        ++pictures;
      else if (!line.empty() && line[0] != '#')
        return -1;
      at = end + 1;
    }
    return pictures;
  }
  std::filesystem::path folder;
  CDVRLive dvr{nullptr};
};

// A receiver that comes after the stream's parameter sets went by (a recording
// started later, a callback set after the stream began), or that dropped the
// frames holding them while it waited for a key picture, still gets key
// pictures it can decode from: every key picture whose frame does not carry
// the sets gets the stream's last ones in front of it. The stream's own bytes
// all arrive, in order.
TEST_F(EncodedH264Delivery, EveryKeyPictureReachesTheReceiverWithTheStreamsParameterSets) {
  struct Case {
    const char* name;
    const char* encoder;  // extra encoder options
    bool setsRepeated;    // the stream sends them before every key picture
  };
  const Case cases[] = {
      {"sets once", "", false},
      {"sets once, four slices to a picture", "-slices 4", false},
      {"sets before every key picture", "-x264-params repeat-headers=1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path source = folder / "source.h264";
    ASSERT_TRUE(ffmpegstreams::run(
        std::string("ffmpeg -v error -y -f lavfi -i testsrc2=size=176x144:rate=25 -frames:v 30 "
                    "-pix_fmt yuv420p -c:v libx264 -preset ultrafast -profile:v baseline -g 10 ") +
        c.encoder + " -f h264 " + ffmpegstreams::quoted(source)));
    const std::vector<ffmpegstreams::Bytes> frames = nalFrames(ffmpegstreams::readAll(source));

    // The second key picture's first slice: where the late receiver starts.
    size_t keys = 0, attach = frames.size();
    for (size_t k = 0; k < frames.size() && attach == frames.size(); ++k)
      if (nalType(frames[k]) == 5 && firstSlice(frames[k]) && ++keys == 2) attach = k;
    ASSERT_LT(attach, frames.size());
    if (c.setsRepeated) {
      ASSERT_EQ(nalType(frames[attach - 1]), 8);  // the stream's own sets come first
      while (nalType(frames[attach - 1]) == 7 || nalType(frames[attach - 1]) == 8) --attach;
    }

    // What a receiver there from frame `from` on must get: the stream's frames,
    // each key picture's first slice with the last sets (one NAL unit to a
    // frame, each with a four-byte start code, as the delivery keeps them) in
    // front of it.
    auto expected = [&](size_t from) {
      ffmpegstreams::Bytes sequence, picture, out;
      for (size_t k = 0; k < frames.size(); ++k) {
        const ffmpegstreams::Bytes& f = frames[k];
        if (nalType(f) == 7) sequence = f;
        if (nalType(f) == 8) picture = f;
        if (k < from) continue;
        if (nalType(f) == 5 && firstSlice(f) && !sequence.empty() && !picture.empty()) {
          out.insert(out.end(), sequence.begin(), sequence.end());
          out.insert(out.end(), picture.begin(), picture.end());
        }
        out.insert(out.end(), f.begin(), f.end());
      }
      return out;
    };
    const ffmpegstreams::Bytes all = deliver(frames, 0);
    EXPECT_EQ(all, expected(0));
    EXPECT_EQ(decoded(all, "all.h264"), 30);
    const ffmpegstreams::Bytes late = deliver(frames, attach);
    EXPECT_EQ(late, expected(attach));
    EXPECT_EQ(decoded(late, "late.h264"), 20);
  }
}

}  // namespace
