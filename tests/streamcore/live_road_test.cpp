// The live road against peers that behave as real devices and servers do:
// pictures and audio over one TCP connection, a peer that closes its
// connection, pictures of several slices, a low login frame rate, audio of a
// device given as 0xFFFF, 1080p key frames of hundreds of kilobytes, and the
// IMA ADPCM audio of the older video servers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "live_fixture.h"
#include "rtsp/peer_process.h"
#include "streamcore/live/channel_login.h"
#include "streamcore/live/dvr_live.h"
#include "streamcore/live/reader_channel.h"
#include "streamcore/login_block.h"
#include "streamcore/protocol/base/audio_codec.h"
#include "streamcore/streamcore.h"

namespace {

using protocol_test::DevSim;

using livetest::peerScript;
using livetest::waitUntil;

// libavcodec's complaints while a test runs: a missing parameter set, error
// concealment, a damaged slice. The decoders log nothing on a clean stream.
struct DecoderLog {
  static std::mutex lock;
  static std::vector<std::string> lines;
  static void callback(void*, int level, const char* format, va_list args) {
    if (level > AV_LOG_INFO) return;
    char text[256];
    std::vsnprintf(text, sizeof text, format, args);
    std::lock_guard g(lock);
    lines.emplace_back(text);
  }
  static void start() {
    std::lock_guard g(lock);
    lines.clear();
    av_log_set_callback(&callback);
  }
  static std::vector<std::string> stop() {
    av_log_set_callback(&av_log_default_callback);
    std::lock_guard g(lock);
    return lines;
  }
};
std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& line : lines) all += line;
  return all;
}
std::mutex DecoderLog::lock;
std::vector<std::string> DecoderLog::lines;

// What the callbacks received, copied during each call.
struct Delivered {
  struct Bits {
    bool video;
    uint32_t frameWord;
    int32_t subChannel;
    uint8_t codecClass;
    std::vector<uint8_t> data;
    uint32_t timeStamp;
  };
  struct Picture {
    int width, height;
    float frameRate;
    uint32_t timeStamp;
  };
  struct Audio {
    std::vector<uint8_t> pcm;
    platform::WaveFormat format;
    uint32_t timeStamp;
  };
  std::mutex lock;
  std::vector<Bits> bits;
  std::vector<Picture> pictures;
  std::vector<Audio> audio;
  std::vector<long> codes;

  QMX_CALLBACKS callbacks() {
    QMX_CALLBACKS cb{};
    cb.pfnGetBits = [](unsigned char, long block, long user) {
      auto* self = reinterpret_cast<Delivered*>(user);
      const auto* b = reinterpret_cast<const BitsInfoBlock*>(block);
      const bool video = b->dwFrameType != kFrameWordMuLaw &&
                         b->dwFrameType != kFrameWordImaAdpcm && b->bCodecClass != 3 &&
                         b->bCodecClass != 6 && b->bCodecClass != 7;
      std::lock_guard g(self->lock);
      self->bits.push_back({video, b->dwFrameType, b->nSubChannel, b->bCodecClass,
                            std::vector<uint8_t>(b->pData, b->pData + b->dwLength),
                            b->dwTimeStamp});
      return 1;
    };
    cb.pfnGetRawImage = [](unsigned char, long block, long user) {
      auto* self = reinterpret_cast<Delivered*>(user);
      const auto* p = reinterpret_cast<const RawImageInfoBlock*>(block);
      std::lock_guard g(self->lock);
      self->pictures.push_back({p->nWidth, p->nHeight, p->ftFrameRate, p->dwTimeStamp});
      return 1;
    };
    cb.pfnGetRawAudio = [](unsigned char, long block, long user) {
      auto* self = reinterpret_cast<Delivered*>(user);
      const auto* a = reinterpret_cast<const RawAudioInfoBlock*>(block);
      std::lock_guard g(self->lock);
      self->audio.push_back(
          {std::vector<uint8_t>(a->pData, a->pData + a->dwLength), a->wfx, a->dwTimeStamp});
      return 1;
    };
    cb.pfnGetCallError = [](long, long code, long, long user) {
      auto* self = reinterpret_cast<Delivered*>(user);
      std::lock_guard g(self->lock);
      self->codes.push_back(code);
      return 1;
    };
    cb.dwUserData = reinterpret_cast<long>(this);
    return cb;
  }
  size_t pictureCount() {
    std::lock_guard g(lock);
    return pictures.size();
  }
  size_t audioCount() {
    std::lock_guard g(lock);
    return audio.size();
  }
  std::vector<long> codeList() {
    std::lock_guard g(lock);
    return codes;
  }
};

// The slices (NAL units of types 1 and 5) an encoded frame holds.
int sliceCount(const Delivered::Bits& b) {
  if (!b.video) return 0;
  const std::vector<uint8_t>& f = b.data;
  int slices = 0;
  for (size_t i = 0; i + 3 < f.size(); ++i) {
    if (f[i] != 0 || f[i + 1] != 0 || f[i + 2] != 1) continue;
    const int type = f[i + 3] & 0x1F;
    slices += type == 1 || type == 5 ? 1 : 0;
  }
  return slices;
}

// A frame whose slice is its picture's first (first_mb_in_slice 0, a single
// 1 bit after the NAL header).
bool startsPicture(const Delivered::Bits& b) {
  const std::vector<uint8_t>& f = b.data;
  for (size_t i = 0; i + 4 < f.size(); ++i) {
    if (f[i] != 0 || f[i + 1] != 0 || f[i + 2] != 1) continue;
    const int type = f[i + 3] & 0x1F;
    if (type == 1 || type == 5) return (f[i + 4] & 0x80) != 0;
  }
  return false;
}

class LiveRoadTest : public ::testing::Test {
 protected:
  void TearDown() override {
    live.QMX_Exit();
    platform::setTimeScale(1.0);
  }

  int login(uint16_t port, LoginBlock& block, long& channel) {
    QMX_CALLBACKS cb = got.callbacks();
    if (live.QMX_Initial(reinterpret_cast<long>(&cb)) != 1) return -1000;
    std::snprintf(block.chHost, sizeof block.chHost, "127.0.0.1");
    if (!block.chUser[0]) std::snprintf(block.chUser, sizeof block.chUser, "admin");
    if (!block.chPassword[0]) std::snprintf(block.chPassword, sizeof block.chPassword, "1234");
    block.wPort = port;
    return live.QMX_Login(reinterpret_cast<long>(&channel), reinterpret_cast<long>(&block),
                          sizeof block, 0);
  }
  bool startPeer(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{"/usr/bin/python3", peerScript(), "--port", "0"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return peer.start(argv);
  }

  Delivered got;
  testpeer::PeerProcess peer;
  CQMX_LIVE live;
};

// A camera of the current family (type 26) whose login leaves the format to us.
std::vector<std::string> camera(std::vector<std::string> more = {}) {
  more.push_back("login.fields.Product-ID-Minor=\"562\"");
  more.push_back("login.omit=[\"Stream-Format\"]");
  return more;
}

TEST_F(LiveRoadTest, EveryPictureArrivesWithAudioOnOverTcp) {
  // One receive call often completes a picture and an audio frame; the picture
  // must keep its own stream channel (1 here), or it reaches a decoder that never
  // saw the stream's parameter sets.
  DevSim sim(camera());
  ASSERT_NE(sim.port(), 0);
  for (uint8_t format : {kStreamH264, kStreamMjpeg}) {
    SCOPED_TRACE(format == kStreamH264 ? "h264" : "mjpeg");
    {
      std::lock_guard g(got.lock);
      got.bits.clear();
      got.pictures.clear();
      got.audio.clear();
    }
    DecoderLog::start();
    LoginBlock block{};
    block.bStreamFormat = format;
    block.bMedia = kMediaVideoAudio;
    block.bPixelFormat = kPixelI420;
    long channel = 0;
    ASSERT_EQ(login(sim.port(), block, channel), 1) << block.nResult;
    ASSERT_EQ(block.bMedia, kMediaVideoAudio);
    ASSERT_TRUE(
        waitUntil([&] { return got.pictureCount() >= 40 && got.audioCount() >= 40; }, 30000));
    ASSERT_EQ(live.QMX_Stop(static_cast<unsigned char>(channel)), 1);
    EXPECT_EQ(live.QMX_Exit(), 1);
    const std::vector<std::string> complaints = DecoderLog::stop();

    std::lock_guard g(got.lock);
    size_t pictureFrames = 0, audioFrames = 0;
    for (const Delivered::Bits& b : got.bits) {
      if (b.video) {
        EXPECT_EQ(b.subChannel, 1);
        pictureFrames += format == kStreamMjpeg || sliceCount(b) > 0 ? 1 : 0;
      } else {
        EXPECT_EQ(b.subChannel, 0);
        ++audioFrames;
      }
    }
    EXPECT_GT(audioFrames, 0u);
    // Every picture the stream carried was decoded and delivered. The counts may
    // differ by one at either end: a picture decoded before encoded delivery
    // began, or one delivered encoded as the channel stopped.
    EXPECT_LE(got.pictures.size(), pictureFrames + 1);
    EXPECT_GE(got.pictures.size() + 1, pictureFrames);
    EXPECT_TRUE(complaints.empty()) << joined(complaints);
  }
}

TEST_F(LiveRoadTest, PicturesOfSeveralSlicesDecodeWhole) {
  // Four slices to a picture, as camera encoders make them: each slice is a
  // frame of its own for delivery and recording, but the decoder gets the
  // picture whole, without concealment, and gives one picture for it.
  DevSim sim(camera({R"(rtsp={"width":640,"height":480,"h264_slices":4})"}));
  ASSERT_NE(sim.port(), 0);
  DecoderLog::start();
  LoginBlock block{};
  block.bStreamFormat = kStreamH264;
  block.bPixelFormat = kPixelBgr32;
  long channel = 0;
  ASSERT_EQ(login(sim.port(), block, channel), 1) << block.nResult;
  ASSERT_TRUE(waitUntil([&] { return got.pictureCount() >= 30; }, 30000));
  ASSERT_EQ(live.QMX_Stop(static_cast<unsigned char>(channel)), 1);
  EXPECT_EQ(live.QMX_Exit(), 1);
  const std::vector<std::string> complaints = DecoderLog::stop();

  std::lock_guard g(got.lock);
  size_t sliceFrames = 0, pictureStarts = 0;
  for (const Delivered::Bits& b : got.bits) {
    const int slices = sliceCount(b);
    if (slices == 0) continue;
    EXPECT_EQ(slices, 1);  // the frame rule: one NAL unit to a frame
    ++sliceFrames;
    pictureStarts += startsPicture(b) ? 1 : 0;
  }
  EXPECT_GE(sliceFrames, 4 * pictureStarts - 3);
  EXPECT_LE(got.pictures.size(), pictureStarts + 1);
  EXPECT_GE(got.pictures.size() + 1, pictureStarts);
  for (const Delivered::Picture& p : got.pictures) {
    EXPECT_EQ(p.width, 640);
    EXPECT_EQ(p.height, 480);
  }
  EXPECT_TRUE(complaints.empty()) << joined(complaints);
}

TEST_F(LiveRoadTest, GStreamerZeroLatencyStreamDecodesWithoutConcealment) {
  // x264's zero-latency tuning as GStreamer's RTSP server runs it, four slices
  // to a picture, to a device given as 0xFFFF (which never tells its time: its
  // encoded frames leave all the same, stamped by the RTP clock).
  ASSERT_TRUE(startPeer({"--slices", "4", "--width", "640", "--height", "480"}));
  DecoderLog::start();
  LoginBlock block{};
  block.wWebServer = 0xFFFF;
  block.bPixelFormat = kPixelBgr32;
  long channel = 0;
  ASSERT_EQ(login(static_cast<uint16_t>(peer.port()), block, channel), 1) << block.nResult;
  ASSERT_TRUE(waitUntil([&] { return got.pictureCount() >= 30; }, 30000));
  ASSERT_EQ(live.QMX_Stop(static_cast<unsigned char>(channel)), 1);
  EXPECT_EQ(live.QMX_Exit(), 1);
  const std::vector<std::string> complaints = DecoderLog::stop();

  std::lock_guard g(got.lock);
  for (const Delivered::Picture& p : got.pictures) {
    EXPECT_EQ(p.width, 640);
    EXPECT_EQ(p.height, 480);
  }
  size_t slices = 0;
  for (const Delivered::Bits& b : got.bits) slices += sliceCount(b);
  EXPECT_GT(slices, 0u);
  EXPECT_TRUE(complaints.empty()) << joined(complaints);
}

TEST_F(LiveRoadTest, LowLoginFrameRateLimitsDeliveredPictures) {
  // 25 pictures a second asked down to 10: two pictures in five are delivered,
  // by their time stamps, and the record says how many arrive a second. Every
  // frame is still delivered encoded (recordings keep them all).
  DevSim sim(camera());
  ASSERT_NE(sim.port(), 0);
  LoginBlock block{};
  block.bStreamFormat = kStreamH264;
  block.bPixelFormat = kPixelI420;
  block.nFrameRate = 10;
  long channel = 0;
  ASSERT_EQ(login(sim.port(), block, channel), 1) << block.nResult;
  // Past the limiter's first second, when the rate is first measured.
  ASSERT_TRUE(waitUntil(
      [&] {
        std::lock_guard g(got.lock);
        return got.pictures.size() >= 20 && got.pictures.back().frameRate > 0.0f;
      },
      30000));
  ASSERT_EQ(live.QMX_Stop(static_cast<unsigned char>(channel)), 1);

  std::lock_guard g(got.lock);
  size_t slices = 0;
  for (const Delivered::Bits& b : got.bits) slices += sliceCount(b) > 0 ? 1 : 0;
  const double share = static_cast<double>(got.pictures.size()) / static_cast<double>(slices);
  EXPECT_GT(share, 0.3);
  EXPECT_LT(share, 0.55);
  EXPECT_GT(got.pictures.back().frameRate, 0.0f);
  EXPECT_LE(got.pictures.back().frameRate, 30.0f);
}

TEST_F(LiveRoadTest, LowLoginFrameRateHoldsWhenTheDeviceClockIsSet) {
  // The engine's clock dialogue sets the camera's clock to UTC and its time
  // zone, here eight hours ahead or back, and the stream's times jump with it.
  // The pictures of a JPEG stream (no key frames to start the spacing again)
  // asked down to 10 a second still come at about 10 a second of the stream.
  for (const char* offset : {"480", "-480"}) {
    SCOPED_TRACE(offset);
    {
      std::lock_guard g(got.lock);
      got.pictures.clear();
    }
    DevSim sim(camera({std::string(R"(config={"Network.SNTP.GMTOffset": ")") + offset + "\"}"}));
    ASSERT_NE(sim.port(), 0);
    LoginBlock block{};
    block.bStreamFormat = kStreamMjpeg;
    block.bPixelFormat = kPixelI420;
    block.nFrameRate = 10;
    long channel = 0;
    ASSERT_EQ(login(sim.port(), block, channel), 1) << block.nResult;
    ASSERT_TRUE(waitUntil([&] { return got.pictureCount() >= 5; }, 30000));
    ASSERT_EQ(live::SetDeviceClock("127.0.0.1", sim.port(), "admin", "1234"), 1);
    // The time stamps of the pictures after the jump.
    auto afterJump = [&] {
      std::lock_guard g(got.lock);
      std::vector<uint32_t> times;
      for (size_t i = 1; i < got.pictures.size(); ++i) {
        const uint32_t step = got.pictures[i].timeStamp - got.pictures[i - 1].timeStamp;
        if (!times.empty() || (step > 3600000 && step < UINT32_MAX - 3600000))
          times.push_back(got.pictures[i].timeStamp);
      }
      return times;
    };
    ASSERT_TRUE(waitUntil(
        [&] {
          const std::vector<uint32_t> t = afterJump();
          return t.size() >= 2 && t.back() - t.front() >= 3000;
        },
        30000));
    ASSERT_EQ(live.QMX_Stop(static_cast<unsigned char>(channel)), 1);
    live.QMX_Exit();
    const std::vector<uint32_t> t = afterJump();
    const double perSecond = (t.size() - 1) * 1000.0 / (t.back() - t.front());
    EXPECT_GT(perSecond, 7.0);
    EXPECT_LT(perSecond, 13.0);
  }
}

TEST_F(LiveRoadTest, AudioOfADeviceGivenAs0xFFFFPlays) {
  // Its URL asks for H.264 with G.711 mu-law; the payload type says which audio
  // came, so the raw-audio callback gets the samples (a sine, not silence).
  ASSERT_TRUE(startPeer());
  LoginBlock block{};
  block.wWebServer = 0xFFFF;
  long channel = 0;
  ASSERT_EQ(login(static_cast<uint16_t>(peer.port()), block, channel), 1) << block.nResult;
  ASSERT_EQ(block.bMedia, kMediaVideoAudio);
  ASSERT_TRUE(waitUntil([&] { return got.audioCount() >= 5; }, 15000));
  std::lock_guard g(got.lock);
  for (const Delivered::Audio& a : got.audio) {
    ASSERT_GT(a.pcm.size(), 0u);
    EXPECT_EQ(a.format.nSamplesPerSec, 8000u);
    EXPECT_EQ(a.format.wBitsPerSample, 8);
    const auto [low, high] = std::minmax_element(a.pcm.begin(), a.pcm.end());
    EXPECT_GT(*high - *low, 32);
  }
}

TEST_F(LiveRoadTest, KeyFramesOfHundredsOfKilobytesAt1080p) {
  // A grainy 1080p stream at 20 Mbit/s, a key frame every 25 pictures: its key
  // frames are 650 KB and 310 KB in turn. Every one is assembled and decoded, so
  // the pictures go on past several key frames (a key frame that did not fit
  // would stop them until the next one, and the first would show nothing). The
  // stream carries no stream-information extension: a picture item wider than
  // 1280 refuses the packet, so such devices send none.
  DevSim sim(camera({R"(rtsp={"width":1920,"height":1080,"noise":20,"h264_kbps":20000,)"
                     R"("extension":false})"}));
  ASSERT_NE(sim.port(), 0);
  DecoderLog::start();
  LoginBlock block{};
  block.bStreamFormat = kStreamH264;
  block.bPixelFormat = kPixelI420;  // 1080p in 32 or 24 bits is larger than the shared buffer
  long channel = 0;
  ASSERT_EQ(login(sim.port(), block, channel), 1) << block.nResult;
  ASSERT_TRUE(waitUntil([&] { return got.pictureCount() >= 55; }, 60000))
      << got.pictureCount() << " pictures, call errors " << ::testing::PrintToString(got.codeList())
      << joined(DecoderLog::stop());
  ASSERT_EQ(live.QMX_Stop(static_cast<unsigned char>(channel)), 1);
  EXPECT_EQ(live.QMX_Exit(), 1);
  const std::vector<std::string> complaints = DecoderLog::stop();
  std::lock_guard g(got.lock);
  for (const Delivered::Picture& p : got.pictures) {
    EXPECT_EQ(p.width, 1920);
    EXPECT_EQ(p.height, 1080);
  }
  EXPECT_TRUE(complaints.empty()) << joined(complaints);
}

TEST_F(LiveRoadTest, ServerAudioIsDecodedAsTheDevicesEncodeIt) {
  // The older video servers send IMA ADPCM whose difference the devices compute
  // as step x (2n + 1) / 8: the delivered PCM is that decoder's, sample for
  // sample, not the standard's shifted sum.
  DevSim sim({"login.fields.Product-ID=\"842\"", "login.omit=[\"Stream-Format\"]", "server={}"});
  ASSERT_NE(sim.port(), 0);
  LoginBlock block{};
  block.bStreamFormat = kStreamMpeg4;
  block.bMedia = kMediaVideoAudio;
  long channel = 0;
  ASSERT_EQ(login(sim.port(), block, channel), 1) << block.nResult;
  auto encodedAudio = [&] {
    size_t n = 0;
    for (const Delivered::Bits& b : got.bits) n += b.frameWord == kFrameWordImaAdpcm ? 1 : 0;
    return n;
  };
  ASSERT_TRUE(waitUntil(
      [&] {
        std::lock_guard g(got.lock);
        return encodedAudio() >= 5;
      },
      20000));
  ASSERT_EQ(live.QMX_Stop(static_cast<unsigned char>(channel)), 1);

  // Decoded audio starts before encoded delivery does (that waits for the
  // device time): frames pair by their time stamps.
  std::lock_guard g(got.lock);
  size_t compared = 0, differing = 0;
  for (const Delivered::Bits& b : got.bits) {
    if (b.frameWord != kFrameWordImaAdpcm) continue;
    const Delivered::Audio* decoded = nullptr;
    for (const Delivered::Audio& a : got.audio)
      if (a.timeStamp == b.timeStamp) decoded = &a;
    if (!decoded) continue;
    const std::vector<uint8_t>& f = b.data;
    ASSERT_GT(f.size(), 64u);
    const size_t codes = f.size() - 64;
    std::vector<int16_t> samples(codes * 2);
    streamcore::ImaAdpcmDecode(codes, f.data() + 64, samples.data(), f[62],
                               static_cast<int16_t>(f[60] | (f[61] << 8)));
    const std::vector<uint8_t>& pcm = decoded->pcm;
    ASSERT_EQ(pcm.size(), samples.size() * 2);
    ++compared;
    for (size_t s = 0; s < samples.size(); ++s) {
      const int16_t delivered = static_cast<int16_t>(pcm[2 * s] | (pcm[2 * s + 1] << 8));
      differing += delivered != samples[s] ? 1 : 0;
    }
  }
  EXPECT_GE(compared, 4u);
  EXPECT_EQ(differing, 0u);
}

// A channel whose device closes its TCP connection: the silence report comes at
// 10 s and the removal at 18 s as always, and meanwhile the network thread does
// not spin on the closed socket.
TEST(LiveRoadClose, ClosedConnectionIsNotPolledWhileTheChannelWaitsForRemoval) {
  DevSim sim(camera({R"(rtsp.faults=[{"kind":"close","after":10}])"}));
  ASSERT_NE(sim.port(), 0);
  Delivered got;
  CDVRLive dvr(nullptr);
  LoginBlock block{};
  std::snprintf(block.chHost, sizeof block.chHost, "127.0.0.1");
  std::snprintf(block.chUser, sizeof block.chUser, "admin");
  std::snprintf(block.chPassword, sizeof block.chPassword, "1234");
  block.wPort = sim.port();
  block.bStreamFormat = kStreamMjpeg;
  live::SetLoginDefaults(block);
  int number = 0;
  std::unique_ptr<live::LiveChannel> channel;
  ASSERT_EQ(live::AddChannel(dvr, &number, block, got.callbacks(), channel), 1) << block.nResult;
  ASSERT_EQ(dvr.Run(&number, std::move(channel)), 1);
  ASSERT_TRUE(waitUntil([&] { return got.pictureCount() >= 5; }, 15000));

  // The device closes after its tenth picture; from then on, 18 s of the sped-up
  // clock pass before the removal. A thread that spun would make tens of
  // thousands of passes in that time; one that waits makes one a second.
  platform::setTimeScale(50);
  const uint64_t before = dvr.network().passes();
  ASSERT_TRUE(waitUntil(
      [&] {
        const std::vector<long> codes = got.codeList();
        return !codes.empty() && codes.back() == QMX_CALL_DISCONNECT;
      },
      20000));
  const uint64_t passes = dvr.network().passes() - before;
  platform::setTimeScale(1.0);
  EXPECT_EQ(got.codeList(), (std::vector<long>{QMX_CALL_TIMEOUT5S, QMX_CALL_DISCONNECT}));
  EXPECT_LT(passes, 500u);
}

}  // namespace
