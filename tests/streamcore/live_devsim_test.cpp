// The whole road through CQMX_LIVE against the device simulator: HTTP login,
// capabilities and configuration, RTSP over TCP and UDP, pictures of each codec
// in each colour space, stream information in the delivery records, the device
// clock rule, switching video off and on, and the silence reports.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "live_fixture.h"

namespace {

using protocol_test::DevSim;

using livetest::waitUntil;

// A single-camera device of the current family (type 26).
std::vector<std::string> camera(std::vector<std::string> more = {}) {
  more.push_back("login.fields.Product-ID-Minor=\"562\"");
  return more;
}

class LiveDevsimTest : public livetest::LiveFixture {
 protected:
  int login(const DevSim& sim, LoginBlock& block, long& channel) {
    if (initial() != 1) return -1000;
    return loginTo(sim, block, channel);
  }
  // A further MJPEG channel on an initialised engine, delivering to its own recorder.
  int loginAnother(const DevSim& sim, livetest::Recorder& to, long& channel) {
    LoginBlock block{};
    block.bStreamFormat = 1;
    return loginTo(sim, block, channel, &to);
  }
};

TEST_F(LiveDevsimTest, EachCodecTransportAndColourSpace) {
  // Without Stream-Format in the login answer the requested format stands.
  DevSim sim(camera({"rtsp.events=\"MOTION:0000000000000101;ALARM:0000000000000010\"",
                     "login.omit=[\"Stream-Format\"]"}));
  ASSERT_NE(sim.port(), 0);
  struct Case {
    const char* name;
    uint8_t format, transport, pixelFormat;
    uint8_t codecClass;
  };
  const Case cases[] = {
      {"mjpeg tcp bgr32", 1, 0, 0, kCodecClassMjpeg},
      {"mjpeg udp i420", 1, 1, 2, kCodecClassMjpeg},
      {"h264 tcp bgr24", 2, 0, 1, kCodecClassH264},
      {"h264 udp bgr32", 2, 1, 0, kCodecClassH264},
      {"mpeg4 tcp i420", 0, 0, 2, kCodecClassMpeg4},
      {"mpeg4 udp bgr24", 0, 1, 1, kCodecClassMpeg4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    LoginBlock block{};
    block.bStreamFormat = c.format;
    block.bTransport = c.transport;
    block.bPixelFormat = c.pixelFormat;
    long channel = 0;
    ASSERT_EQ(login(sim, block, channel), 1) << block.nResult;
    EXPECT_EQ(block.wWebServer, 26);
    EXPECT_EQ(block.bUserLevel, 0);
    EXPECT_STREQ(block.chDeviceTitle, "Front Gate");
    EXPECT_EQ(block.baMacAddress[5], 0x56);

    ASSERT_TRUE(
        waitUntil([&] { return calls.imageCount() >= 3 && calls.bitsCount() >= 3; }, 15000));
    std::lock_guard g(calls.lock);
    const RawImageInfoBlock& img = calls.images.back();
    EXPECT_EQ(img.nWidth, 320);
    EXPECT_EQ(img.nHeight, 240);
    EXPECT_EQ(img.bMotionFlag, 1);
    EXPECT_EQ(img.wMotionMask, 0x0005);
    EXPECT_EQ(img.bAlarmFlag, 1);
    EXPECT_EQ(img.wAlarmMask, 0x0002);
    EXPECT_EQ(img.bDeviceTimeValid, 1);
    EXPECT_GE(img.stDeviceTime.wYear, 2020);
    const BitsInfoBlock& bits = calls.bits.back();
    EXPECT_EQ(bits.bCodecClass, c.codecClass);
    EXPECT_STREQ(bits.chModelTag, "560");
    EXPECT_STREQ(bits.chUser, "admin");
    EXPECT_EQ(bits.bDeviceTimeValid, 1);
    EXPECT_GT(bits.dwLength, 0u);
    live.QMX_Exit();
  }
}

TEST_F(LiveDevsimTest, VideoAndAudioStreamDeliversDecodedAudio) {
  DevSim sim(camera());
  LoginBlock block{};
  block.bStreamFormat = 2;
  block.bMedia = 1;
  long channel = 0;
  ASSERT_EQ(login(sim, block, channel), 1) << block.nResult;
  EXPECT_EQ(block.bMedia, 1);
  ASSERT_TRUE(waitUntil(
      [&] {
        std::lock_guard g(calls.lock);
        return calls.audio.size() >= 3;
      },
      15000));
  std::lock_guard g(calls.lock);
  EXPECT_EQ(calls.audio.back().wfx.nSamplesPerSec, 8000u);
  EXPECT_EQ(calls.audio.back().wfx.wBitsPerSample, 8);
  EXPECT_GT(calls.audio.back().dwLength, 0u);
}

TEST_F(LiveDevsimTest, WithoutDeviceClockFramesLeaveWithTheStreamsTimes) {
  // A stream without stream information carries no device clock: the encoded
  // frames leave all the same (so they can be recorded), marked without device
  // time and stamped by the RTP clock, 40 ms apart at 25 pictures a second.
  // The device's clock is still set.
  DevSim sim(camera({"rtsp.extension=false"}));
  struct Case {
    const char* name;
    uint8_t format;
  };
  const Case cases[] = {{"mjpeg", 1}, {"h264", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    LoginBlock block{};
    block.bStreamFormat = c.format;
    long channel = 0;
    ASSERT_EQ(login(sim, block, channel), 1) << block.nResult;
    auto videoFrames = [&] {
      std::vector<BitsInfoBlock> video;
      std::lock_guard g(calls.lock);
      for (const BitsInfoBlock& b : calls.bits)
        if (b.bCodecClass == kCodecClassMjpeg || b.bCodecClass == kCodecClassH264)
          video.push_back(b);
      return video;
    };
    ASSERT_TRUE(waitUntil([&] { return videoFrames().size() >= 10; }, 15000));
    bool timeSet = false;
    ASSERT_TRUE(waitUntil(
        [&] {
          for (const auto& r : sim.requests())
            if ((r.path + r.query + r.body).find("Time.cgi") != std::string::npos &&
                (r.query + r.body).find("action=set&year=") != std::string::npos)
              timeSet = true;
          return timeSet;
        },
        10000));
    live.QMX_Exit();

    // Frames of one picture (an H.264 picture's parameter sets and slice) share
    // its time stamp.
    std::vector<uint32_t> steps;
    const std::vector<BitsInfoBlock> video = videoFrames();
    for (size_t i = 1; i < video.size(); ++i) {
      EXPECT_EQ(video[i].bDeviceTimeValid, 0);
      const uint32_t step = video[i].dwTimeStamp - video[i - 1].dwTimeStamp;
      if (step != 0) steps.push_back(step);
    }
    ASSERT_GE(steps.size(), 5u);
    for (uint32_t step : steps) EXPECT_EQ(step, 40u);
  }
}

TEST_F(LiveDevsimTest, VideoOffKeepsEncodedFramesAndOnRestartsPictures) {
  DevSim sim(camera());
  LoginBlock block{};
  block.bStreamFormat = 2;
  long channel = 0;
  ASSERT_EQ(login(sim, block, channel), 1) << block.nResult;
  ASSERT_TRUE(waitUntil([&] { return calls.imageCount() >= 3; }, 15000));
  ASSERT_EQ(live.QMX_AVControl(static_cast<unsigned char>(channel), 0), 1);
  // Frames already in the hand-off ring still bring pictures. One thread
  // delivers each frame's bits and then its picture, so once more frames than
  // the ring holds have come through after the switch, none of those is left.
  const size_t off = calls.bitsCount();
  ASSERT_TRUE(waitUntil([&] { return calls.bitsCount() >= off + 10; }, 15000));
  const size_t images = calls.imageCount();
  const size_t bits = calls.bitsCount();
  ASSERT_TRUE(waitUntil([&] { return calls.bitsCount() >= bits + 10; }, 15000));
  EXPECT_EQ(calls.imageCount(), images);
  ASSERT_EQ(live.QMX_AVControl(static_cast<unsigned char>(channel), 2), 1);
  EXPECT_TRUE(waitUntil([&] { return calls.imageCount() > images; }, 15000));
}

TEST_F(LiveDevsimTest, ConnectLevel2StartsWithDecodingOff) {
  DevSim sim(camera());
  LoginBlock block{};
  block.bStreamFormat = 1;
  block.nExConnectLevel = 2;
  long channel = 0;
  ASSERT_EQ(login(sim, block, channel), 1) << block.nResult;
  ASSERT_TRUE(waitUntil([&] { return calls.bitsCount() >= 10; }, 15000));
  EXPECT_EQ(calls.imageCount(), 0u);
  ASSERT_EQ(live.QMX_AVControl(static_cast<unsigned char>(channel), 2), 1);
  EXPECT_TRUE(waitUntil([&] { return calls.imageCount() >= 1; }, 15000));
}

TEST_F(LiveDevsimTest, ExitWithACallbackThatNeverReturns) {
  DevSim sim(camera());
  platform::Event hold(true, false);
  calls.holdBits = &hold;
  LoginBlock block{};
  block.bStreamFormat = 1;
  long channel = 0;
  ASSERT_EQ(login(sim, block, channel), 1) << block.nResult;
  ASSERT_TRUE(waitUntil([&] { return calls.bitsEntered > 0; }, 15000));
  // The compose thread is held by the caller. Exit gives up on it after its
  // (sped-up) 15 s and returns; the thread, once let go, finishes on the engine
  // that was kept for it (AddressSanitizer watches).
  platform::setTimeScale(100);
  EXPECT_EQ(live.QMX_Exit(), 1);
  hold.set();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(live.QMX_Initial(0), 1);  // a new engine starts cleanly
}

TEST_F(LiveDevsimTest, SilentDeviceIsReportedAndRemoved) {
  struct Case {
    const char* name;
    uint8_t transport;
    std::vector<long> codes;
  };
  const Case cases[] = {
      {"tcp", 0, {QMX_CALL_TIMEOUT5S, QMX_CALL_DISCONNECT}},
      {"udp", 1, {QMX_CALL_TIMEOUT5S, QMX_CALL_ADJUST_CONNECT}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    DevSim sim(camera({"rtsp.faults=[{\"kind\": \"silence\", \"after\": 10}]"}));
    LoginBlock block{};
    block.bStreamFormat = 1;
    block.bTransport = c.transport;
    long channel = 0;
    ASSERT_EQ(login(sim, block, channel), 1) << block.nResult;
    ASSERT_TRUE(waitUntil([&] { return calls.imageCount() >= 5; }, 15000));
    platform::setTimeScale(25);
    ASSERT_TRUE(waitUntil([&] { return calls.codes().size() >= c.codes.size(); }, 20000));
    EXPECT_EQ(calls.codes(), c.codes);
    EXPECT_EQ(live.QMX_Stop(static_cast<unsigned char>(channel)), 0);
    live.QMX_Exit();
    platform::setTimeScale(1.0);
  }
}

TEST_F(LiveDevsimTest, MultiChannelRecorderAsksForItsChannelGroup) {
  struct Case {
    const char* minor;  // the device type follows from it
    int32_t group;
    const char* path;
    const char* videoChannels;
  };
  const Case cases[] = {
      {"436", -2, "/live/mpeg4/ch1", "video_ch=5 6 7 8"},  // type 39
      {"436", 0, "/live/mpeg4/ch1", "video_ch=1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16"},
      // Type 45 (4 channels) takes the format URL; the H.264 default sets two fields.
      {"542", 6, "/live/m.peg4", "video_ch=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.minor << " group " << c.group);
    DevSim sim({std::string("login.fields.Product-ID-Minor=\"") + c.minor + "\"",
                "login.omit=[\"Stream-Format\"]"});
    LoginBlock block{};
    block.bStreamFormat = 0;
    block.nChannelGroup = c.group;
    long channel = 0;
    ASSERT_EQ(login(sim, block, channel), 1) << block.nResult;
    ASSERT_TRUE(waitUntil([&] { return calls.bitsCount() >= 1; }, 15000));
    bool described = false, grouped = false;
    for (const auto& r : sim.requests()) {
      if (r.method == "DESCRIBE" && r.target.find(c.path) != std::string::npos &&
          r.target.find(c.path) + std::strlen(c.path) == r.target.size())
        described = true;
      if (r.method == "SET_PARAMETER" &&
          (r.head + r.body).find(c.videoChannels) != std::string::npos)
        grouped = true;
    }
    EXPECT_TRUE(described);
    EXPECT_TRUE(grouped);
    live.QMX_Exit();
    calls.clear();
  }
}

// The stream format a DESCRIBE target asks for: 0 MPEG-4, 1 MJPEG, 2 H.264, -1 none.
int formatAsked(const std::string& target) {
  const size_t at = target.find("/live/");
  if (at == std::string::npos) return -1;
  const std::string codec = target.substr(at + 6, target.find_first_of("_/", at + 6) - at - 6);
  if (codec == "mpeg4" || codec == "m.peg4") return 0;
  if (codec == "mjpeg") return 1;
  if (codec == "h264" || codec == "h.264") return 2;
  return -1;
}

// The stock simulator is a 16-channel recorder whose one stream is MPEG-4,
// while its login and capabilities name H.264: whatever format the viewer
// wants, the stream asked for and the decoder fed are MPEG-4, and pictures come.
TEST_F(LiveDevsimTest, StockRecorderIsAskedForAndDecodedAsMpeg4) {
  DevSim sim;
  ASSERT_NE(sim.port(), 0);
  struct Case {
    const char* name;
    uint8_t format;
  };
  const Case cases[] = {{"automatic", kStreamAuto},
                        {"H.264", kStreamH264},
                        {"MPEG-4", kStreamMpeg4},
                        {"MJPEG", kStreamMjpeg}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    const size_t before = sim.requests().size();
    LoginBlock block{};
    block.bStreamFormat = c.format;
    long channel = 0;
    ASSERT_EQ(login(sim, block, channel), 1) << block.nResult;
    EXPECT_EQ(block.wWebServer, 39);
    EXPECT_EQ(block.bStreamFormat, kStreamMpeg4);
    std::vector<std::string> described;
    const auto requests = sim.requests();
    for (size_t i = before; i < requests.size(); ++i)
      if (requests[i].method == "DESCRIBE") described.push_back(requests[i].target);
    ASSERT_EQ(described.size(), 1u);
    EXPECT_NE(described[0].find("/live/mpeg4/ch1"), std::string::npos) << described[0];

    ASSERT_TRUE(
        waitUntil([&] { return calls.imageCount() >= 3 && calls.bitsCount() >= 3; }, 15000));
    std::lock_guard g(calls.lock);
    EXPECT_EQ(calls.bits.back().bCodecClass, kCodecClassMpeg4);
    EXPECT_EQ(calls.images.back().nWidth, 320);
    EXPECT_EQ(calls.images.back().nHeight, 240);
    live.QMX_Exit();
  }
}

// For every device type of the current families the format the login answers
// (the one the pictures are decoded by) is the format of the stream asked for.
TEST_F(LiveDevsimTest, AnsweredFormatIsTheFormatOfTheStreamAsked) {
  struct Case {
    const char* minor;  // the device type follows from it
    int type;
  };
  const Case cases[] = {
      {"436", 39},  {"439", 40},  {"542", 45}, {"541", 46},    {"545", 47},
      {"430H", 52}, {"431H", 53}, {"817", 61}, {"542R", 70},   {"542G", 78},
      {"569", 27},  {"562", 26},  {"856", 24}, {"QMR416", 63}, {"839", 82},
  };
  for (const Case& c : cases) {
    DevSim sim({std::string("login.fields.Product-ID-Minor=\"") + c.minor + "\""});
    ASSERT_NE(sim.port(), 0);
    for (uint8_t format : {kStreamAuto, kStreamH264, kStreamMpeg4}) {
      SCOPED_TRACE(testing::Message() << "type " << c.type << " format " << int(format));
      const size_t before = sim.requests().size();
      LoginBlock block{};
      block.bStreamFormat = format;
      long channel = 0;
      ASSERT_EQ(login(sim, block, channel), 1) << block.nResult;
      EXPECT_EQ(block.wWebServer, c.type);
      int asked = -1;
      const auto requests = sim.requests();
      for (size_t i = before; i < requests.size(); ++i)
        if (requests[i].method == "DESCRIBE") asked = formatAsked(requests[i].target);
      EXPECT_EQ(asked, block.bStreamFormat);
      live.QMX_Exit();
    }
  }
}

TEST_F(LiveDevsimTest, SilentClockDialogueHoldsUpNoChannel) {
  // Device A stamps no time and never answers the clock request; device B is fine.
  DevSim a(camera({"rtsp.extension=false",
                   "faults=[{\"path\": \"Config.cgi\", \"query\": \"Network.SNTP\", "
                   "\"kind\": \"no_answer\"}]"}));
  DevSim b(camera());
  livetest::Recorder other;
  LoginBlock blockA{};
  blockA.bStreamFormat = 1;
  long channelA = 0;
  ASSERT_EQ(login(a, blockA, channelA), 1) << blockA.nResult;

  long channelB = 0;
  ASSERT_EQ(loginAnother(b, other, channelB), 1);
  // A's clock request is out and unanswered ...
  ASSERT_TRUE(waitUntil(
      [&] {
        for (const auto& r : a.requests())
          if ((r.query + r.body).find("Network.SNTP") != std::string::npos) return true;
        return false;
      },
      10000));
  // ... while both channels go on delivering pictures.
  const size_t aBefore = calls.imageCount(), bBefore = other.imageCount();
  EXPECT_TRUE(waitUntil(
      [&] { return calls.imageCount() > aBefore + 10 && other.imageCount() > bBefore + 10; },
      5000));
  live.QMX_Exit();  // before `other` goes: its callbacks must not outlive it
}

TEST_F(LiveDevsimTest, SlowChannelSequenceHoldsUpNoChannel) {
  // Recorder A (four channels) shows channel 2 and follows the channel sequence;
  // it takes its time over every request for the next channel. Camera B is fine.
  DevSim a({"login.fields.Product-ID-Minor=\"542\"", "login.omit=[\"Stream-Format\"]",
            "rtsp.faults=[{\"kind\": \"slow_setparam\", \"after\": 1, \"seconds\": 30}]"});
  DevSim b(camera());
  LoginBlock blockA{};
  blockA.bStreamFormat = 0;
  blockA.nChannelGroup = 2;
  blockA.nFollowUp = 1;
  long channelA = 0;
  ASSERT_EQ(login(a, blockA, channelA), 1) << blockA.nResult;

  livetest::Recorder other;
  long channelB = 0;
  ASSERT_EQ(loginAnother(b, other, channelB), 1);
  // A's sequence period runs out and its next-channel request goes unanswered ...
  ASSERT_TRUE(waitUntil(
      [&] {
        int asked = 0;
        for (const auto& r : a.requests())
          if (r.method == "SET_PARAMETER" &&
              (r.head + r.body).find("video_ch=") != std::string::npos)
            ++asked;
        return asked >= 2;
      },
      15000));
  // ... while B goes on delivering pictures.
  const size_t bBefore = other.imageCount();
  EXPECT_TRUE(waitUntil([&] { return other.imageCount() > bBefore + 10; }, 5000));
  live.QMX_Exit();
}

}  // namespace
