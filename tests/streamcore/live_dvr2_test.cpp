// Family-2 recorders through CQMX_LIVE alone, against the device simulator's
// recorder: the two logins, pictures of the right size for each model, IMA
// ADPCM audio that decodes to the recorder's tone, the silence and loss reports
// under the test clock, and recorders that lie about their lengths.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "live_fixture.h"

namespace {

using protocol_test::DevSim;

using livetest::familyTwoRecorder;
using livetest::waitUntil;

std::string tagOf(const BitsInfoBlock& b) {
  return std::string(b.chModelTag, strnlen(b.chModelTag, sizeof b.chModelTag));
}

class LiveDvr2Test : public livetest::LiveFixture {
 protected:
  int login(const DevSim& sim, LoginBlock& block, long& channel) {
    if (initial() != 1) return -1000;
    return loginTo(sim, block, channel);
  }
};

TEST_F(LiveDvr2Test, PicturesOfEachModel) {
  struct Case {
    const char* product;
    const char* firmware;
    const char* info;  // the device information's video system
    uint8_t resolution;
    uint16_t type;
    uint16_t loginWidth, loginHeight;  // what the login answers
    int width, height;                 // the pictures delivered
    const char* tag;
  };
  const Case cases[] = {
      {"847K", "1030", "VIDEOMODE=0;", 1, 2, 704, 240, 704, 240, "847K"},
      // Newer firmware: the family-1 header on the video.
      {"529K", "1046", "VIDEOMODE=0;", 0, 7, 320, 228, 320, 228, "521U"},
      {"521K", "1020", "VIDEOMODE=1;", 3, 9, 640, 276, 640, 276, "521U"},
      {"572N", "1050", "VIDEOMODE=0;", 0, 14, 320, 228, 320, 240, "572N"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.product);
    calls.clear();
    DevSim sim(
        familyTwoRecorder(c.product, c.firmware,
                          {std::string("dvr2.device_info=\"LIFETIME=3600;MASTERNUM=1;MID=3;MTYPE=1;"
                                       "SLAVENUM=2;SID=1;STYPE=1;SPROTOCOL=1;SID=2;STYPE=1;"
                                       "SPROTOCOL=0;USERLEVEL=20;") +
                           c.info + "\""}));
    ASSERT_NE(sim.port(), 0);
    LoginBlock block{};
    block.bResolution = c.resolution;
    block.bMedia = 0;
    long channel = 0;
    ASSERT_EQ(login(sim, block, channel), 1) << block.nResult;
    EXPECT_EQ(block.wWebServer, c.type);
    EXPECT_EQ(block.bStreamFormat, 1);
    EXPECT_EQ(block.bPixelFormat, 1);
    EXPECT_EQ(block.bTransport, 0);
    EXPECT_EQ(block.wImageWidth, c.loginWidth);
    EXPECT_EQ(block.wImageHeight, c.loginHeight);
    EXPECT_EQ(block.nFamily2Word, 3600);
    // The recorder's bus: its master is the video input, its slaves the cameras.
    ASSERT_EQ(block.nVideoInputCount, 1);
    EXPECT_EQ(block.videoInputs[0].bProtocol, 11);
    EXPECT_EQ(block.videoInputs[0].bAddress, 3);
    EXPECT_EQ(block.videoInputs[0].nBaudRate, 2400);
    ASSERT_EQ(block.nCameraCount, 2);
    EXPECT_EQ(block.cameras[0].bProtocol, 18);
    EXPECT_EQ(block.cameras[1].bProtocol, 11);
    EXPECT_EQ(block.cameras[1].bAddress, 2);

    ASSERT_TRUE(waitUntil([&] { return calls.imageCount() >= 3; }, 20000));
    std::lock_guard g(calls.lock);
    for (const RawImageInfoBlock& image : calls.images) {
      EXPECT_EQ(image.nWidth, c.width);
      EXPECT_EQ(image.nHeight, c.height);
    }
    ASSERT_FALSE(calls.bits.empty());
    const BitsInfoBlock& bits = calls.bits.front();
    EXPECT_EQ(tagOf(bits), c.tag);
    EXPECT_EQ(bits.bCodecClass, kCodecClassMjpeg);
    EXPECT_EQ(bits.dwFrameType, 0u);
    EXPECT_EQ(bits.bDeviceTimeValid, 1);
    const std::vector<uint8_t>& jpeg = calls.bitsData.front();
    ASSERT_GT(jpeg.size(), 4u);
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
    live.QMX_Exit();
  }
}

// The decoded audio of the test that listens, copied during the call (the
// engine's buffer is valid only then).
struct Heard {
  std::mutex lock;
  std::vector<std::pair<uint32_t, std::vector<int16_t>>> frames;  // time stamp, samples
};
Heard gHeard;

TEST_F(LiveDvr2Test, AudioDecodesToTheRecordersTone) {
  DevSim sim(familyTwoRecorder("529K", "1046"));
  QMX_CALLBACKS cb = calls.callbacks();
  cb.pfnGetRawAudio = [](unsigned char, long block, long) {
    const auto* a = reinterpret_cast<const RawAudioInfoBlock*>(block);
    const auto* pcm = reinterpret_cast<const int16_t*>(a->pData);
    std::lock_guard g(gHeard.lock);
    gHeard.frames.emplace_back(a->dwTimeStamp, std::vector<int16_t>(pcm, pcm + a->dwLength / 2));
    EXPECT_EQ(a->wfx.nSamplesPerSec, 8000u);
    EXPECT_EQ(a->wfx.wBitsPerSample, 16);
    return 1;
  };
  ASSERT_EQ(live.QMX_Initial(reinterpret_cast<long>(&cb)), 1);
  LoginBlock block{};
  std::snprintf(block.chHost, sizeof block.chHost, "127.0.0.1");
  std::snprintf(block.chUser, sizeof block.chUser, "admin");
  std::snprintf(block.chPassword, sizeof block.chPassword, "1234");
  block.wPort = sim.port();
  block.bMedia = 1;
  long channel = 0;
  ASSERT_EQ(live.QMX_Login(reinterpret_cast<long>(&channel), reinterpret_cast<long>(&block),
                           sizeof block, 0),
            1)
      << block.nResult;
  EXPECT_EQ(block.bMedia, 1);
  auto heard = [] {
    std::lock_guard g(gHeard.lock);
    return gHeard.frames.size();
  };
  ASSERT_TRUE(waitUntil([&] { return heard() >= 12 && calls.imageCount() >= 2; }, 20000));
  live.QMX_Exit();

  // The recorder's tone: 256 samples a frame, each frame's time stamp 32 ms on.
  // The first frames are skipped: the coder's step grows into the tone there.
  std::lock_guard g(gHeard.lock);
  double signal = 0, noise = 0;
  for (size_t f = 0; f < gHeard.frames.size(); ++f) {
    const auto& [stamp, samples] = gHeard.frames[f];
    ASSERT_EQ(samples.size(), 256u);
    if (f > 0) {
      EXPECT_EQ(stamp - gHeard.frames[f - 1].first, 32u);
    }
    const uint32_t n = stamp / 32;
    if (n < 3) continue;
    for (size_t i = 0; i < samples.size(); ++i) {
      const double want = 12000 * std::sin(2 * M_PI * 440 * (n * 256.0 + i) / 8000.0);
      signal += want * want;
      noise += (samples[i] - want) * (samples[i] - want);
    }
  }
  ASSERT_GT(signal, 0);
  EXPECT_GT(10 * std::log10(signal / noise), 20.0);
  std::lock_guard c(calls.lock);
  size_t audioBits = 0;
  for (const BitsInfoBlock& b : calls.bits) {
    if (b.bCodecClass != 3) continue;
    ++audioBits;
    EXPECT_EQ(b.dwFrameType, kFrameWordImaAdpcm);
    EXPECT_EQ(b.dwLength, 192u);
  }
  EXPECT_GT(audioBits, 0u);
}

TEST_F(LiveDvr2Test, SilenceAndLoss) {
  struct Case {
    const char* name;
    const char* fault;
    std::vector<long> codes;
  };
  const Case cases[] = {
      {"silence",
       "{\"kind\": \"silence\", \"after\": 10}",
       {QMX_CALL_TIMEOUT5S, QMX_CALL_DISCONNECT}},
      // The peer's close is no error: the silence timers end the channel.
      {"closed inside a record",
       "{\"kind\": \"close_mid_frame\", \"after\": 10}",
       {QMX_CALL_TIMEOUT5S, QMX_CALL_DISCONNECT}},
      // A length that would run past the receive area ends the channel at once.
      {"lying length", "{\"kind\": \"lying_length\", \"after\": 10}", {QMX_CALL_DISCONNECT}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    DevSim sim(familyTwoRecorder("847K", "1030", {std::string("dvr2.faults=[") + c.fault + "]"}));
    LoginBlock block{};
    long channel = 0;
    ASSERT_EQ(login(sim, block, channel), 1) << block.nResult;
    ASSERT_TRUE(waitUntil([&] { return calls.imageCount() >= 5; }, 20000));
    platform::setTimeScale(25);
    ASSERT_TRUE(waitUntil([&] { return calls.codes().size() >= c.codes.size(); }, 20000));
    EXPECT_EQ(calls.codes(), c.codes);
    EXPECT_EQ(live.QMX_Stop(static_cast<unsigned char>(channel)), 0) << "the channel is gone";
    live.QMX_Exit();
    platform::setTimeScale(1.0);
  }
}

TEST_F(LiveDvr2Test, LoginFailures) {
  // A configuration block the recorder's login needs comes with the wrong size.
  DevSim sim(familyTwoRecorder("529K", "1046",
                               {"dvr2.faults=[{\"kind\": \"wrong_size\", \"option\": \"INF\"}]"}));
  LoginBlock block{};
  long channel = 0;
  EXPECT_EQ(login(sim, block, channel), 0);
  EXPECT_EQ(block.nResult, -14);
  live.QMX_Exit();
}

}  // namespace
