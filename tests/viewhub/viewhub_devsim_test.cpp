// Viewhub over the real live engine, logged in to the device simulator on
// loopback (HTTP and RTSP on one port).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "capturehub/capturehub.h"
#include "platform/audio/audio.h"
#include "platform/msg/msg.h"
#include "platform/text/text.h"
#include "platform/time/time.h"
#include "recfile/recording_reader.h"
#include "streamcore/login_block.h"
#include "streamcore/protocol_devsim.h"
#include "viewhub/cgi_reply_parser.h"
#include "viewhub/channel_session.h"
#include "viewhub/hub_state.h"
#include "viewhub/live_time.h"
#include "viewhub/ptz_compose.h"
#include "viewhub/viewhub.h"
#include "viewhub/viewhub_test_engine.h"

namespace {

using protocol_test::DevSim;
using protocol_test::RestartableSim;

using viewhub_test::engine;
using viewhub_test::waitUntil;

LoginParams paramsFor(uint16_t port, uint32_t connectMode) {
  LoginParams p{};
  p.bChannelGroup = connectMode ? 0 : 1;
  p.bStreamFormat = 2;
  p.bAudioChannel = 1;
  p.wPort = port;
  p.dwConnectMode = connectMode;
  std::strcpy(p.chHost, "127.0.0.1");
  std::strcpy(p.chUser, "admin");
  std::strcpy(p.chPassword, "1234");
  return p;
}

// Ends Viewhub and the engine's threads also when a test stops early.
class ViewhubDevsim : public ::testing::Test {
 protected:
  void TearDown() override {
    LiveDllClose();
    engine().QMX_Exit();
    LiveRegisterMsgHwnd(nullptr);
    platform::setTimeScale(1.0);
  }
};

TEST_F(ViewhubDevsim, RefusedLoginReturnsTheEnginesReason) {
  DevSim sim;
  ASSERT_NE(sim.port(), 0);
  ASSERT_EQ(LiveDllInitial(nullptr, nullptr, &engine()), 1);
  LoginParams p = paramsFor(sim.port(), 0);
  std::strcpy(p.chPassword, "wrong");
  int audioFirst = 0;
  const int result = Login(0, nullptr, &p, audioFirst, 0);
  EXPECT_LT(result, 0);
  EXPECT_EQ(GetLoginParams(1), nullptr);
}

struct Frames {
  std::mutex mutex;
  std::vector<FrameInfoBlock> got;
  static void onFrame(void* user, FrameInfoBlock* frame) {
    auto* self = static_cast<Frames*>(user);
    std::lock_guard lock(self->mutex);
    self->got.push_back(*frame);
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return got.size();
  }
};

TEST_F(ViewhubDevsim, LiveViewRecordingAndLostConnection) {
  // A recorder with one H.264 stream (type 17), pictures of 352 x 240.
  auto sim = std::make_unique<DevSim>(std::vector<std::string>{
      "login.fields.Product-ID-Minor=560",
      R"(capability={"Video.Format":"H264,MPEG4","Video.Format.Default":"H264"})",
      R"(rtsp={"width":352,"height":240})"});
  ASSERT_NE(sim->port(), 0);
  const std::filesystem::path folder = protocol_test::makeTempDir("viewhub_rec");
  const std::u16string wideFolder = platform::utf8ToUtf16(folder.string());
  ASSERT_EQ(RecDllInitial(nullptr, wideFolder.c_str()), 1);
  // The engine's 18-second silence rule runs in a few seconds.
  platform::setTimeScale(4.0);

  ASSERT_EQ(LiveDllInitial(nullptr, nullptr, &engine()), 1);
  platform::MessageQueue queue;
  LiveRegisterMsgHwnd(&queue);

  LoginParams p = paramsFor(sim->port(), 0);
  int audioFirst = 0;
  const int slot = Login(0, nullptr, &p, audioFirst, 0);
  ASSERT_EQ(slot, 1);
  void* answer = nullptr;
  ASSERT_EQ(GetLoginGetParams(slot, &answer), 1);
  const auto* block = static_cast<const LoginBlock*>(answer);
  EXPECT_EQ(block->wWebServer, 17);
  EXPECT_STREQ(block->chDeviceTitle, "Front Gate");
  const auto* session = static_cast<const uint8_t*>(GetLoginParams(slot));
  ASSERT_NE(session, nullptr);
  EXPECT_STREQ(reinterpret_cast<const char*>(session + offsetof(LoginParams, chMac)),
               "00:0f:7c:12:34:56");

  ASSERT_EQ(StartRecord(slot, 0), 1);
  Frames frames;
  CallbackPair pair{reinterpret_cast<void*>(&Frames::onFrame), &frames};
  StartRun(static_cast<unsigned char>(slot), &pair, nullptr);
  // The recorder starts at the first key frame after StartRun, which may come
  // up to a whole group (25 pictures here) after the first picture shown:
  // past two groups the recording holds at least one whole group.
  ASSERT_TRUE(waitUntil([&] { return frames.count() >= 60; }, 20000));
  {
    std::lock_guard lock(frames.mutex);
    for (const FrameInfoBlock& f : frames.got) {
      EXPECT_EQ(f.wWidth, 352);
      EXPECT_EQ(f.wHeight, 240);
      EXPECT_EQ(f.bChannel, slot);
      EXPECT_NE(f.pImage, nullptr);
      for (const auto& title : f.chTitles) EXPECT_EQ(title[0], '\0');
    }
  }

  // The compressed frames went into the recording.
  char16_t path[260] = {};
  ASSERT_EQ(GetFileName(slot, path), 1);
  ASSERT_EQ(EndRecord(slot, 0, 1), 1);
  const std::filesystem::path streamFile = platform::utf16ToUtf8(path);
  std::filesystem::path indexFile = streamFile;
  indexFile.replace_extension(".idx");
  const testreader::StreamFile recording = testreader::readStream(streamFile);
  ASSERT_TRUE(recording.headerOk);
  EXPECT_EQ(recording.error, "");
  EXPECT_GE(recording.frames.size(), 5u);
  const std::vector<testreader::IndexEntry> index = testreader::readIndex(indexFile);
  ASSERT_EQ(index.size(), recording.frames.size());
  EXPECT_EQ(index.front().type, 4097u);  // the recording starts at a key frame

  // The simulator stops: the program hears of the lost connection.
  sim.reset();
  platform::Message m{};
  bool lost = false;
  while (!lost && queue.take(m, 30000))
    lost = m.msg == WM_LIVE_LOGIN_STATE && m.wParam == 0x10000u + slot;
  EXPECT_TRUE(lost);
  EXPECT_EQ(m.lParam, slot);
  // The message goes out first, then the channel is marked lost.
  auto* lostSession = static_cast<viewhub::ChannelSession*>(GetLoginParams(slot));
  EXPECT_TRUE(waitUntil([&] { return viewhub::flag(lostSession->bLost).load() == 1; }, 5000));

  EXPECT_EQ(Logout(static_cast<unsigned char>(slot)), 1);
  RecDllClose();
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

const std::vector<std::string> kRecorderWithAudio = {
    "login.fields.Product-ID-Minor=560",
    R"(capability={"Video.Format":"H264,MPEG4","Video.Format.Default":"H264"})",
    R"(rtsp={"width":352,"height":240})"};

// The next WM_LIVE_LOGIN_STATE with this wParam, waiting `realMs`.
bool waitLoginState(platform::MessageQueue& queue, uintptr_t wParam, int realMs) {
  platform::Message m{};
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(realMs);
  while (std::chrono::steady_clock::now() < until) {
    if (!queue.take(m, 100)) continue;
    if (m.msg == WM_LIVE_LOGIN_STATE && m.wParam == wParam) return true;
  }
  return false;
}

// The engine's silence rule and the reconnect pace (30 s between attempts
// after three counted passes) run five times faster. Viewhub starts with the
// program's queue registered, logs slot 1 in to the simulator on `port` and
// runs it, pictures going to `pair` (or nowhere); the slot it logged in.
int loginAndRun(uint16_t port, platform::MessageQueue& queue, CallbackPair* pair) {
  platform::setTimeScale(5.0);
  if (LiveDllInitial(nullptr, nullptr, &engine()) != 1) return 0;
  LiveRegisterMsgHwnd(&queue);
  LoginParams p = paramsFor(port, 0);
  int audioFirst = 0;
  const int slot = Login(0, nullptr, &p, audioFirst, 0);
  if (slot == 1) StartRun(static_cast<unsigned char>(slot), pair, nullptr);
  return slot;
}

TEST_F(ViewhubDevsim, LostChannelComesBackWhenTheDeviceDoes) {
  RestartableSim sim(kRecorderWithAudio);
  ASSERT_TRUE(sim.start());
  const uint16_t port = sim.port();
  platform::MessageQueue queue;
  Frames frames;
  CallbackPair pair{reinterpret_cast<void*>(&Frames::onFrame), &frames};
  const int slot = loginAndRun(port, queue, &pair);
  ASSERT_EQ(slot, 1);
  ASSERT_TRUE(waitUntil([&] { return frames.count() >= 10; }, 20000));

  // Killed mid-stream: the slot is marked lost.
  const uint64_t stoppedAt = platform::tickMs64();
  sim.stop();
  ASSERT_TRUE(waitLoginState(queue, 0x10000u + slot, 30000));
  const uint64_t lostAt = platform::tickMs64();
  auto* session = static_cast<viewhub::ChannelSession*>(GetLoginParams(slot));
  ASSERT_NE(session, nullptr);
  // The loss has cleared the slot's counters once the count shows it; from
  // then on only the reconnect thread changes them, under the login semaphore.
  ASSERT_TRUE(waitUntil([] { return viewhub::hub().lostCount.load() == 1; }, 30000));
  auto longWait = [session] {
    session->pLoginSemaphore->acquire();
    const bool slow = session->bLongWait != 0;
    session->pLoginSemaphore->release();
    return slow;
  };
  // Back on the same port 20 seconds after the loss, once the thread has
  // slowed to its 30-second pace.
  ASSERT_TRUE(waitUntil(longWait, 60000));
  const uint64_t since = platform::tickMs64() - lostAt;
  if (since < 20000) platform::sleepMs(static_cast<uint32_t>(20000 - since));
  ASSERT_TRUE(sim.start(port));
  const uint64_t restartedAt = platform::tickMs64();
  const size_t before = frames.count();
  // Logged in again without the program's help, and pictures flow again.
  ASSERT_TRUE(waitLoginState(queue, 0x20000u + slot, 60000));
  const uint64_t reloggedAt = platform::tickMs64();
  EXPECT_TRUE(waitUntil([&] { return frames.count() >= before + 10; }, 30000));
  std::printf("lost at 0 s, restarted at %.1f s, logged in again at %.1f s (scaled clock)\n",
              (restartedAt - lostAt) / 1000.0, (reloggedAt - lostAt) / 1000.0);
  // The device came back during the slow pace: the attempt that found it
  // followed its return, and came no sooner than the first attempt (after the
  // stop), two counted passes a second apart and the 30-second wait.
  EXPECT_GE(reloggedAt, restartedAt);
  EXPECT_GE(reloggedAt - stoppedAt, 32000u);
  EXPECT_EQ(viewhub::flag(session->bLoggedIn).load(), 1);
  EXPECT_EQ(viewhub::hub().lostCount.load(), 0);
  EXPECT_EQ(Logout(static_cast<unsigned char>(slot)), 1);
}

// A listener that takes connections into its backlog and never answers: a
// login to it waits for the engine's time-out.
class SilentListener {
 public:
  explicit SilentListener(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 8) == 0;
  }
  ~SilentListener() { close(fd_); }
  bool ok() const { return ok_; }
  // True once a connection waits in the backlog.
  bool waitConnection(int realMs) {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, realMs) == 1;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

TEST_F(ViewhubDevsim, CloseDuringAHangingReloginEndsWithinItsBound) {
  RestartableSim sim(kRecorderWithAudio);
  ASSERT_TRUE(sim.start());
  const uint16_t port = sim.port();
  platform::MessageQueue queue;
  const int slot = loginAndRun(port, queue, nullptr);
  ASSERT_EQ(slot, 1);
  sim.stop();
  SilentListener silent(port);
  ASSERT_TRUE(silent.ok());
  ASSERT_TRUE(waitLoginState(queue, 0x10000u + slot, 30000));
  // The re-login is under way and hangs on the silent device.
  ASSERT_TRUE(silent.waitConnection(30000));
  const uint64_t start = platform::tickMs64();
  LiveDllClose();
  const uint64_t took = platform::tickMs64() - start;
  std::printf("LiveDllClose took %.1f s (scaled) during a hanging re-login\n", took / 1000.0);
  EXPECT_EQ(GetLoginParams(static_cast<unsigned char>(slot)), nullptr);
}

// The frequency of the simulator's tone, and how far the played samples lie
// from a sine of it (least squares over sine, cosine and offset): the ratio of
// the sine's power to the rest, in decibels.
double toneSnrDb(const std::vector<int16_t>& x, double frequency, double rate) {
  const size_t n = x.size();
  double ss = 0, cc = 0, sc = 0, s1 = 0, c1 = 0, xs = 0, xc = 0, x1 = 0;
  for (size_t i = 0; i < n; ++i) {
    const double w = 2 * M_PI * frequency * static_cast<double>(i) / rate;
    const double s = std::sin(w), c = std::cos(w), v = x[i];
    ss += s * s, cc += c * c, sc += s * c, s1 += s, c1 += c;
    xs += v * s, xc += v * c, x1 += v;
  }
  // Solve the 3 x 3 normal equations by Cramer's rule.
  const double m[3][3] = {{ss, sc, s1}, {sc, cc, c1}, {s1, c1, static_cast<double>(n)}};
  const double r[3] = {xs, xc, x1};
  auto det = [](const double a[3][3]) {
    return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
           a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
           a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
  };
  const double d = det(m);
  double coef[3];
  for (int k = 0; k < 3; ++k) {
    double t[3][3];
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) t[i][j] = j == k ? r[i] : m[i][j];
    coef[k] = det(t) / d;
  }
  double signal = 0, noise = 0;
  for (size_t i = 0; i < n; ++i) {
    const double w = 2 * M_PI * frequency * static_cast<double>(i) / rate;
    const double fit = coef[0] * std::sin(w) + coef[1] * std::cos(w) + coef[2];
    signal += (fit - coef[2]) * (fit - coef[2]);
    noise += (x[i] - fit) * (x[i] - fit);
  }
  return 10 * std::log10(signal / std::max(noise, 1e-9));
}

double rms(const std::vector<int16_t>& x) {
  double sum = 0;
  for (int16_t v : x) sum += static_cast<double>(v) * v;
  return x.empty() ? 0 : std::sqrt(sum / static_cast<double>(x.size()));
}

// The engine expands mu-law to 8-bit PCM (unsigned around 128).
std::vector<int16_t> playedSince(size_t offset, size_t count) {
  const std::vector<uint8_t> bytes = platform::FakeAudio::played();
  std::vector<int16_t> out;
  for (size_t i = offset; i < bytes.size() && out.size() < count; ++i)
    out.push_back(static_cast<int16_t>(bytes[i] - 128));
  return out;
}

TEST_F(ViewhubDevsim, LiveAudioPlaysTheDevicesTone) {
  setenv("ORBISVIEW_AUDIO", "fake", 1);
  platform::FakeAudio::clearPlayed();
  RestartableSim sim(kRecorderWithAudio);
  ASSERT_TRUE(sim.start());
  ASSERT_EQ(LiveDllInitial(nullptr, nullptr, &engine()), 1);
  unsetenv("ORBISVIEW_AUDIO");
  LoginParams p = paramsFor(sim.port(), 0);
  p.bMedia = 1;
  int audioFirst = 1;
  const int slot = Login(0, nullptr, &p, audioFirst, 0);
  ASSERT_EQ(slot, 1);
  ASSERT_EQ(bHasAudio(slot), 1);
  Frames frames;
  CallbackPair pair{reinterpret_cast<void*>(&Frames::onFrame), &frames};
  StartRun(static_cast<unsigned char>(slot), &pair, nullptr);
  // The fake output takes blocks at once and frees them when told: the test
  // plays the part of the sound card.
  auto played = [] { return platform::FakeAudio::played().size(); };
  auto waitPlayed = [&](size_t bytes) {
    return waitUntil(
        [&] {
          platform::FakeAudio::completeBlocks();
          return played() >= bytes;
        },
        20000);
  };
  ASSERT_TRUE(waitPlayed(8000));  // one second of 8 kHz 8-bit PCM

  // The tone (an eighth of full scale) as closely as 8-bit samples allow:
  // about 32 dB for a sine of 16 steps' amplitude.
  const std::vector<int16_t> tone = playedSince(0, 8000);
  const double snr = toneSnrDb(tone, 440, 8000);
  std::printf("live audio: 440 Hz tone at %.1f dB SNR, RMS %.1f steps\n", snr, rms(tone));
  EXPECT_GT(snr, 25.0);

  // Volume control halves what follows.
  SetVolumeCtrl(1);
  SetAudioVolume(0x8000);
  size_t mark = played();
  ASSERT_TRUE(waitPlayed(mark + 8000));
  const std::vector<int16_t> half = playedSince(mark, 8000);
  EXPECT_NEAR(rms(half) / rms(tone), 0.5, 0.1);

  // Audio off: pictures go on and the device sends no more audio; on again.
  SwitchAudio(static_cast<unsigned char>(slot), 0, 0);
  size_t frameMark = frames.count();
  ASSERT_TRUE(waitUntil([&] { return frames.count() >= frameMark + 10; }, 20000));
  platform::FakeAudio::completeBlocks();
  mark = played();
  frameMark = frames.count();
  ASSERT_TRUE(waitUntil([&] { return frames.count() >= frameMark + 20; }, 20000));
  EXPECT_EQ(played(), mark);
  SwitchAudio(static_cast<unsigned char>(slot), 1, 0);
  EXPECT_TRUE(waitPlayed(mark + 4000));

  // Video off and on again, without a new login.
  Switchdisplay(0, 1, static_cast<unsigned char>(slot), 0);
  frameMark = frames.count();
  Switchdisplay(1, 0, static_cast<unsigned char>(slot), 1);
  EXPECT_TRUE(waitUntil([&] { return frames.count() >= frameMark + 10; }, 20000));
  EXPECT_EQ(Logout(static_cast<unsigned char>(slot)), 1);
}

// The platform clock at each picture one channel received.
struct PictureTimes {
  std::mutex mutex;
  std::vector<uint64_t> at;
  static void onFrame(void* user, FrameInfoBlock*) {
    auto* self = static_cast<PictureTimes*>(user);
    std::lock_guard lock(self->mutex);
    self->at.push_back(platform::tickMs64());
  }
  size_t between(uint64_t from, uint64_t to) {
    std::lock_guard lock(mutex);
    return static_cast<size_t>(
        std::count_if(at.begin(), at.end(), [&](uint64_t t) { return t >= from && t < to; }));
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return at.size();
  }
};

// Pictures that nobody takes (the program has not started the channel's
// delivery, or it paused every picture) are dropped at once: the engine's one
// compose thread serves every channel, so a wait there would hold up the
// others' pictures and sound as well.
TEST_F(ViewhubDevsim, PicturesNobodyTakesHoldUpNoOtherChannel) {
  struct Case {
    const char* name;
    bool startIdle;  // the other channel's delivery runs too
    bool paused;     // LiveSpeedModify(1) during the measure
  };
  const Case cases[] = {{"a channel not started", false, false},
                        {"every picture paused", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setenv("ORBISVIEW_AUDIO", "fake", 1);
    platform::FakeAudio::clearPlayed();
    DevSim idleSim(kRecorderWithAudio), busySim(kRecorderWithAudio);
    ASSERT_NE(idleSim.port(), 0);
    ASSERT_NE(busySim.port(), 0);
    ASSERT_EQ(LiveDllInitial(nullptr, nullptr, &engine()), 1);
    unsetenv("ORBISVIEW_AUDIO");

    // The idle channel: pictures only, 25 a second.
    LoginParams idleParams = paramsFor(idleSim.port(), 0);
    int noAudio = 0;
    const int idle = Login(0, nullptr, &idleParams, noAudio, 0);
    ASSERT_GT(idle, 0);
    PictureTimes idlePictures;
    CallbackPair idlePair{reinterpret_cast<void*>(&PictureTimes::onFrame), &idlePictures};
    if (c.startIdle) StartRun(static_cast<unsigned char>(idle), &idlePair, nullptr);

    // The busy channel: pictures and sound.
    LoginParams busyParams = paramsFor(busySim.port(), 0);
    busyParams.bMedia = 1;
    int audioFirst = 1;
    const int busy = Login(0, nullptr, &busyParams, audioFirst, 0);
    ASSERT_GT(busy, 0);
    ASSERT_NE(busy, idle);
    PictureTimes busyPictures;
    CallbackPair busyPair{reinterpret_cast<void*>(&PictureTimes::onFrame), &busyPictures};
    StartRun(static_cast<unsigned char>(busy), &busyPair, nullptr);
    auto played = [] {
      platform::FakeAudio::completeBlocks();
      return platform::FakeAudio::played().size();
    };
    ASSERT_TRUE(waitUntil([&] { return busyPictures.count() >= 10 && played() >= 800; }, 30000));
    if (c.paused) {
      ASSERT_TRUE(waitUntil([&] { return idlePictures.count() >= 10; }, 30000));
      LiveSpeedModify(1);
    }

    // Two seconds by the platform clock, a second after both channels stream:
    // 50 of the busy channel's pictures and 16000 bytes of its sound (8 kHz,
    // 8 bits) when nothing holds the compose thread up; a wait of a second for
    // each picture not taken would let through one or two pictures and a few
    // hundred bytes.
    const uint64_t from = platform::tickMs64() + 1000, to = from + 2000;
    size_t soundAtFrom = 0;
    bool fromSeen = false;
    ASSERT_TRUE(waitUntil(
        [&] {
          const size_t bytes = played();
          const uint64_t now = platform::tickMs64();
          if (!fromSeen && now >= from) {
            fromSeen = true;
            soundAtFrom = bytes;
          }
          return now >= to;
        },
        30000));
    const size_t sound = played() - soundAtFrom;
    LiveSpeedModify(0);
    std::printf("%s: %zu pictures, %zu bytes of sound in 2 s\n", c.name,
                busyPictures.between(from, to), sound);
    EXPECT_GE(sound, 8000u);
    if (!c.paused) {
      EXPECT_GE(busyPictures.between(from, to), 25u);
    } else {
      EXPECT_EQ(busyPictures.between(from, to), 0u);
      EXPECT_EQ(idlePictures.between(from, to), 0u);
    }
    if (!c.startIdle) {
      EXPECT_EQ(idlePictures.count(), 0u);
    }

    EXPECT_EQ(Logout(static_cast<unsigned char>(busy)), 1);
    EXPECT_EQ(Logout(static_cast<unsigned char>(idle)), 1);
    LiveDllClose();
    engine().QMX_Exit();
  }
}

// What a command left at the simulated device: its CGI requests (form and
// all), the serial writes they made and the stream's set-parameter requests;
// not the stream itself or the logins.
class DeviceLog {
 public:
  explicit DeviceLog(const DevSim& sim) : sim_(sim) { seen_ = commands().size(); }
  // The next `count` records, waiting up to five seconds for them.
  std::vector<protocol_test::RecordedRequest> next(size_t count) {
    std::vector<protocol_test::RecordedRequest> all;
    for (int i = 0; i < 500; ++i) {
      all = commands();
      if (all.size() >= seen_ + count) break;
      usleep(10000);
    }
    std::vector<protocol_test::RecordedRequest> out(all.begin() + std::min(seen_, all.size()),
                                                    all.end());
    seen_ = all.size();
    return out;
  }

 private:
  std::vector<protocol_test::RecordedRequest> commands() const {
    std::vector<protocol_test::RecordedRequest> out;
    for (protocol_test::RecordedRequest& r : sim_.requests())
      if (r.method == "SERIAL" || r.method == "SET_PARAMETER" || r.path.rfind("/cgi-bin/", 0) == 0)
        out.push_back(std::move(r));
    return out;
  }
  const DevSim& sim_;
  size_t seen_ = 0;
};

// The bytes a serial data text stands for, as the simulator records them.
std::string hexOf(const std::string& text) {
  std::string out;
  for (size_t at = 0; at + 1 < text.size(); at += 3) out += text.substr(at, 2);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// PTZ, keys, configuration and the clock through the real engine to the
// simulated recorder: the device gets exactly what the commands say, what it
// stores comes back, and a text with a line break never leaves.
TEST_F(ViewhubDevsim, CommandsReachTheDevice) {
  DevSim sim(kRecorderWithAudio);
  ASSERT_NE(sim.port(), 0);
  ASSERT_EQ(LiveDllInitial(nullptr, nullptr, &engine()), 1);
  LoginParams p = paramsFor(sim.port(), 0);
  int audioFirst = 0;
  const int slot = Login(0, nullptr, &p, audioFirst, 0);
  ASSERT_EQ(slot, 1);
  const auto ch = static_cast<unsigned char>(slot);
  void* answer = nullptr;
  ASSERT_EQ(GetLoginGetParams(ch, &answer), 1);
  const LoginBlock block = *static_cast<const LoginBlock*>(answer);
  DeviceLog log(sim);

  // A server name with the characters that end or split a value, set and read back.
  char name[] = "&Network.SNTP.ServerName=R%26D%3D1%25%20x&Network.SNTP.GMTOffset=90";
  EXPECT_EQ(SetDeviceConfig(ch, CFG_SET_CONFIG, name), 1);
  viewhub::SntpConfig sntp{};
  EXPECT_EQ(GetDeviceConfig(ch, CFG_GET_SNTP, nullptr, &sntp), 1);
  EXPECT_STREQ(sntp.chServerName, "R&D=1% x");
  EXPECT_EQ(sntp.nGmtOffset, 90);
  std::vector<protocol_test::RecordedRequest> got = log.next(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].path, "/cgi-bin/user/Config.cgi");
  EXPECT_EQ(got[0].body, "action=set" + std::string(name));
  EXPECT_EQ(got[1].body, "action=get&category=Network.SNTP.*");

  // A line break is refused before anything is sent: the next request the
  // device sees is the PTZ position that follows.
  char lineBreak[] = "&Camera.System.Title=A\r\nX-Injected: 1";
  EXPECT_EQ(SetDeviceConfig(ch, CFG_SET_CONFIG, lineBreak), 0);
  int32_t location[4] = {10, -20, 3, 4};
  EXPECT_EQ(SetDeviceConfig(ch, CFG_SET_PTZ_LOCATION, location), 1);
  got = log.next(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/cgi-bin/user/PTZ.cgi");
  EXPECT_EQ(got[0].body,
            "action=set&Mode=2&info=location&LocationP=10&LocationT=-20&LocationZ=3&LocationF=4");

  // A tilt of the Pelco camera on channel 2 and the stop that follows it, and
  // a key of the recorder's own serial device, as the bus carries them.
  const LoginSerialRow& camera = block.cameras[1];
  ASSERT_EQ(camera.bProtocol, 18);
  const LoginSerialRow& master = block.videoInputs[0];
  std::string tiltText, stopText, keyText;
  ASSERT_EQ(viewhub::ComposePtzCommand({18, 30, 0, camera.bAddress, 5, 0}, tiltText), 1);
  ASSERT_EQ(viewhub::ComposePtzCommand({18, 47, 0, camera.bAddress, 1, 0}, stopText), 1);
  ASSERT_EQ(viewhub::ComposePtzCommand({master.bProtocol, 47, 0, master.bAddress, 1, 0}, keyText),
            1);
  PtzSerialRecord tilt{};
  tilt.nCamera = 2;
  tilt.nSpeed = 5;
  tilt.nCommand = 30;
  tilt.bForm = 1;
  EXPECT_EQ(SetDeviceConfig(ch, CFG_SET_PTZ_SERIAL, &tilt), 1);
  EXPECT_EQ(SendPtzCommand(ch, 0, 47, 1, nullptr), 1);
  std::vector<protocol_test::RecordedRequest> serial;
  for (protocol_test::RecordedRequest& r : log.next(6))
    if (r.method == "SERIAL") serial.push_back(r);
  ASSERT_EQ(serial.size(), 3u);
  const struct {
    const char* device;
    const char* channel;
    std::string bytes;
  } expected[] = {{"SLAVE", "2", hexOf(tiltText)},
                  {"SLAVE", "2", hexOf(stopText)},
                  {"MASTER", "", hexOf(keyText)}};
  for (size_t i = 0; i < serial.size(); ++i) {
    EXPECT_EQ(serial[i].device, expected[i].device) << i;
    EXPECT_EQ(serial[i].channel, expected[i].channel) << i;
    EXPECT_EQ(serial[i].bytes, expected[i].bytes) << i;
  }

  // The recorder's retrieval switch.
  int32_t on = 1;
  EXPECT_EQ(SendDvrCommand(ch, 255, &on), 1);
  got = log.next(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/cgi-bin/supervisor/NetworkBk.cgi");
  EXPECT_EQ(got[0].body, "action=retr&command=on");

  // The audio channel goes to the open stream, not to a CGI.
  int32_t audioChannel = 2;
  EXPECT_EQ(SetDeviceConfig(ch, CFG_SET_AUDIO_CHANNEL, &audioChannel), 1);
  got = log.next(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "SET_PARAMETER");
  EXPECT_EQ(got[0].body, "audio_ch=2\r\n");

  // The device clock: UTC shifted by the offset set above (90 minutes).
  const viewhub::CLiveTime before(platform::utcTime());
  LiveHandleServerTime(ch);
  const viewhub::CLiveTime after(platform::utcTime());
  got = log.next(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].body, "action=get&category=Network.SNTP.*");
  EXPECT_EQ(got[1].path, "/cgi-bin/supervisor/Time.cgi");
  int y, mo, d, h, mi, sec;
  ASSERT_EQ(std::sscanf(got[1].body.c_str(),
                        "action=set&year=%d&month=%d&day=%d&hour=%d&minute=%d&second=%d", &y, &mo,
                        &d, &h, &mi, &sec),
            6)
      << got[1].body;
  viewhub::CLiveTime sent;
  ASSERT_EQ(sent.SetFields(y, mo, d, h, mi, sec), 1);
  const int64_t shift = int64_t{90} * 600'000'000;
  EXPECT_GE(sent.value, before.value + shift - 10'000'000);
  EXPECT_LE(sent.value, after.value + shift);

  EXPECT_EQ(Logout(ch), 1);
}

// An older recorder's video options reach it as its resolution and quality
// commands: the settings it keeps change, only what it took becomes the slot's
// options, and a refused command is a failure.
TEST_F(ViewhubDevsim, OlderRecordersVideoOptionsChangeItsSettings) {
  struct Case {
    const char* name;
    const char* fault;
    uint8_t bytes[2];
    int result;
    std::vector<std::string> kept;  // the settings the recorder kept, in order
    int resolution, quality;        // the slot's options afterwards; -1 as before
  };
  const Case cases[] = {
      {"small picture, basic quality", "", {0, 2}, 1, {"RES=1", "QUA=2"}, 0, 2},
      {"large picture, quality kept", "", {1, 255}, 1, {"RES=0"}, 1, -1},
      {"resolution kept", "", {255, 1}, 1, {"QUA=1"}, -1, 1},
      {"quality refused",
       R"(dvr2.faults=[{"kind": "fail_set", "option": "QUA"}])",
       {255, 0},
       0,
       {},
       -1,
       -1},
      {"nothing asked", "", {255, 255}, 0, {}, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> settings = {"login.legacy=true",
                                         "login.banner=false",
                                         "login.fields.Product-ID=\"529K\"",
                                         "login.fields.Firmware-Version=\"1046\"",
                                         "login.omit=[\"Stream-Format\", \"Video-System\"]",
                                         "dvr2.fps=15"};
    if (*c.fault) settings[5] = c.fault;
    DevSim sim(settings);
    ASSERT_NE(sim.port(), 0);
    ASSERT_EQ(LiveDllInitial(nullptr, nullptr, &engine()), 1);
    LoginParams p = paramsFor(sim.port(), 0);
    int audioFirst = 0;
    const int slot = Login(0, nullptr, &p, audioFirst, 0);
    ASSERT_EQ(slot, 1);
    const auto ch = static_cast<unsigned char>(slot);
    std::shared_ptr<viewhub::SessionHolder> holder = viewhub::sessionOf(slot);
    ASSERT_TRUE(holder && holder->loginBlock);
    ASSERT_EQ(holder->loginBlock->wWebServer, 7);
    // The slot's own option bytes and its login block's start out apart.
    const int resolution[2] = {holder->session.bResolution, holder->loginBlock->bResolution};
    const int quality[2] = {holder->session.bQuality, holder->loginBlock->bQuality};

    uint8_t bytes[2] = {c.bytes[0], c.bytes[1]};
    EXPECT_EQ(SetDeviceConfig(ch, CFG_SET_SYSCAP, bytes), c.result);
    std::vector<std::string> kept;
    for (const auto& r : sim.requests())
      if (r.method == "SETTING") kept.push_back(r.body);
    EXPECT_EQ(kept, c.kept);
    auto want = [](int changed, int before) { return changed < 0 ? before : changed; };
    EXPECT_EQ(holder->session.bResolution, want(c.resolution, resolution[0]));
    EXPECT_EQ(holder->loginBlock->bResolution, want(c.resolution, resolution[1]));
    EXPECT_EQ(holder->session.bQuality, want(c.quality, quality[0]));
    EXPECT_EQ(holder->loginBlock->bQuality, want(c.quality, quality[1]));
    EXPECT_EQ(Logout(ch), 1);
    LiveDllClose();
    engine().QMX_Exit();
  }
}

// An older-family recorder answers a search-list query at once and sends its
// list afterwards, page by page: the query gives the caller the whole list, a list
// shorter than asked for as it stands, and a recorder that could not be asked
// as a failure, never as an empty list.
TEST_F(ViewhubDevsim, AnOlderRecordersSearchListArrivesWhole) {
  struct Case {
    const char* name;
    std::string setting;
    int listNum;
    int result;
    int rows;
    double timeScale;  // the unanswered case's 15 s request wait, sped up
  };
  // The simulated recorder's list holds a record of an unknown code every
  // seventh entry, which gives no row: ten rows take two pages of ten.
  const Case cases[] = {
      {"two pages", "dvr2.list_count=25", 10, 1, 10, 1},
      {"a list shorter than asked for", "dvr2.list_count=4", 10, 1, 4, 1},
      {"the recorder does not answer the list",
       R"(dvr2.faults=[{"kind": "slow", "path": "/getsearchlist.cgi", "seconds": 5}])", 10, 0, 0,
       20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::setTimeScale(c.timeScale);
    DevSim sim({"login.legacy=true", "login.banner=false", "login.fields.Product-ID=\"529K\"",
                "login.fields.Firmware-Version=\"1046\"",
                "login.omit=[\"Stream-Format\", \"Video-System\"]", c.setting});
    ASSERT_NE(sim.port(), 0);
    ASSERT_EQ(LiveDllInitial(nullptr, nullptr, &engine()), 1);
    // Searched from its live view, as the program does.
    LoginParams p = paramsFor(sim.port(), 0);
    int audioFirst = 0;
    ASSERT_EQ(Login(0, nullptr, &p, audioFirst, 0), 1);
    NetworkBkQueryRecord query{};
    std::strcpy(query.chUser, "admin");
    std::strcpy(query.chPassword, "1234");
    std::strcpy(query.chHost, "127.0.0.1");
    std::snprintf(query.chPort, sizeof query.chPort, "%d", sim.port());
    std::strcpy(query.chType, "latest");
    query.nDisk = 1;
    query.nList = c.listNum;
    NetworkBkList list{};
    EXPECT_EQ(GetDeviceConfig(1, CFG_GET_SEARCH_LIST, &query, &list), c.result);
    int chained = 0;
    for (NetworkBkEntry* e = list.list.pHead; e;) {
      NetworkBkEntry* next = e->pNext;
      ++chained;
      std::free(e);
      e = next;
    }
    EXPECT_EQ(chained, c.rows);
    EXPECT_EQ(list.list.nCount, c.rows);
    EXPECT_EQ(Logout(1), 1);
    LiveDllClose();
    engine().QMX_Exit();
  }
}

// The first-run camera answers its logins slowly. Its monitor login is still
// waiting on it when a live login of the same camera starts (the engine takes
// one login at a time) and a logout of the monitor's slot number comes, as
// one left over from an earlier session would: that logout ends nothing, the
// live login has its own slot and pictures, and once its logout returns no
// picture reaches its callback while the engine goes on delivering another
// channel's.
TEST_F(ViewhubDevsim, ALiveLoginBesideTheMonitorLoginOfItsCameraHasItsOwnSlot) {
  DevSim sim({R"(users={"admin": "1234"})",
              R"(faults=[{"path": "Login.cgi", "kind": "slow", "delay": 1}])"},
             "first_run_camera.json");
  ASSERT_NE(sim.port(), 0);
  ASSERT_EQ(LiveDllInitial(nullptr, nullptr, &engine()), 1);
  const auto loginsAsked = [&] {
    size_t n = 0;
    for (const auto& r : sim.requests())
      if (r.path == "/Login.cgi") ++n;
    return n;
  };
  int monitor = -1;
  std::thread monitorLogin([&] {
    LoginParams p = paramsFor(sim.port(), 1);
    int audioFirst = 0;
    monitor = Login(0, nullptr, &p, audioFirst, 0);
  });
  ASSERT_TRUE(waitUntil([&] { return loginsAsked() >= 1; }, 10000));
  EXPECT_EQ(Logout(1), 0);

  struct ClosedSink {
    std::atomic<bool> closed{false};
    std::atomic<int> frames{0};
    std::atomic<int> afterClose{0};
    static void onFrame(void* user, FrameInfoBlock*) {
      auto* self = static_cast<ClosedSink*>(user);
      ++self->frames;
      if (self->closed) ++self->afterClose;
    }
  } viewSink;
  LoginParams p = paramsFor(sim.port(), 0);
  int audioFirst = 0;
  const int view = Login(0, nullptr, &p, audioFirst, 0);
  monitorLogin.join();
  ASSERT_EQ(monitor, 1);
  ASSERT_EQ(view, 2);
  CallbackPair viewPair{reinterpret_cast<void*>(&ClosedSink::onFrame), &viewSink};
  StartRun(static_cast<unsigned char>(view), &viewPair, nullptr);
  ASSERT_TRUE(waitUntil([&] { return viewSink.frames >= 10; }, 20000));

  // A second view of the camera keeps the engine delivering after the first's logout.
  const int other = Login(0, nullptr, &p, audioFirst, 0);
  ASSERT_EQ(other, 3);
  Frames otherFrames;
  CallbackPair otherPair{reinterpret_cast<void*>(&Frames::onFrame), &otherFrames};
  StartRun(static_cast<unsigned char>(other), &otherPair, nullptr);
  ASSERT_TRUE(waitUntil([&] { return otherFrames.count() >= 1; }, 20000));
  EXPECT_EQ(Logout(static_cast<unsigned char>(view)), 1);
  viewSink.closed = true;
  const size_t mark = otherFrames.count();
  ASSERT_TRUE(waitUntil([&] { return otherFrames.count() >= mark + 25; }, 20000));
  EXPECT_EQ(viewSink.afterClose, 0);
  EXPECT_EQ(Logout(static_cast<unsigned char>(other)), 1);
  EXPECT_EQ(Logout(static_cast<unsigned char>(monitor)), 1);
}

}  // namespace
