// The live audio player over the platform's fake audio output, and the stream
// switches against a live engine of the test's own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/audio/audio.h"
#include "platform/time/time.h"
#include "viewhub/channel_session.h"
#include "viewhub/hub_state.h"
#include "viewhub/live_audio_player.h"
#include "viewhub/viewhub.h"
#include "viewhub_fakes.h"

namespace {

using platform::FakeAudio;
using viewhub::LiveAudioPlayer;

platform::WaveFormat pcm16(uint32_t rate, uint16_t channels = 1) {
  return {platform::kWaveFormatPcm,
          channels,
          rate,
          rate * 2 * channels,
          static_cast<uint16_t>(2 * channels),
          16,
          0};
}

std::vector<int16_t> samples(const std::vector<uint8_t>& bytes) {
  std::vector<int16_t> out(bytes.size() / 2);
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

class Player : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::setTimeScale(20);  // the 100 ms wait for a buffer passes in 5
    FakeAudio::clearPlayed();
    player = LiveAudioPlayer::create(platform::AudioBackend::Fake);
    ASSERT_NE(player, nullptr);
  }
  void TearDown() override {
    player.reset();
    platform::setTimeScale(1);
  }
  std::unique_ptr<LiveAudioPlayer> player;
  std::vector<uint8_t> packet = std::vector<uint8_t>(320, 0x11);
};

TEST_F(Player, RingOfTenBuffers) {
  const auto format = pcm16(8000);
  for (int i = 0; i < LiveAudioPlayer::kBufferCount; ++i)
    EXPECT_EQ(player->play(packet.data(), packet.size(), format), 1) << i;
  // The eleventh finds no free buffer within its wait and is dropped.
  EXPECT_EQ(player->play(packet.data(), packet.size(), format), 0);
  EXPECT_EQ(FakeAudio::played().size(), 10 * packet.size());
  // Played blocks give their buffers back.
  FakeAudio::completeBlocks();
  EXPECT_EQ(player->play(packet.data(), packet.size(), format), 1);
  // Empty and oversized packets are refused without taking a buffer.
  std::vector<uint8_t> big(LiveAudioPlayer::kBufferBytes + 1);
  EXPECT_EQ(player->play(big.data(), big.size(), format), 0);
  EXPECT_EQ(player->play(packet.data(), 0, format), 0);
}

TEST_F(Player, NewFormatReopensTheOutput) {
  for (int i = 0; i < LiveAudioPlayer::kBufferCount; ++i)
    ASSERT_EQ(player->play(packet.data(), packet.size(), pcm16(8000)), 1);
  // The ring is full, but the close for the new rate drops what was queued and
  // frees every buffer: the packet plays at once.
  EXPECT_EQ(player->play(packet.data(), packet.size(), pcm16(16000)), 1);
  EXPECT_TRUE(player->isOpen());
  for (int i = 1; i < LiveAudioPlayer::kBufferCount; ++i)
    EXPECT_EQ(player->play(packet.data(), packet.size(), pcm16(16000)), 1) << i;
  player->close();
  EXPECT_FALSE(player->isOpen());
}

TEST_F(Player, VolumeScalesOnlyUnderVolumeControl) {
  std::vector<int16_t> wave = {1000, -1000, 20000, -20000, 32767, -32768};
  std::vector<uint8_t> bytes(wave.size() * 2);
  std::memcpy(bytes.data(), wave.data(), bytes.size());
  const auto mono = pcm16(8000);
  ASSERT_EQ(player->play(bytes.data(), bytes.size(), mono), 1);

  // Volume control off: the volume is only stored.
  player->setVolume(0x8000u * 0x10001u);
  EXPECT_EQ(player->volume(), 0x80008000u);
  EXPECT_EQ(player->appliedVolume(), LiveAudioPlayer::kFullVolume);
  // On, and then a volume: both channels at 0x8000 (half).
  player->setVolumeControl(true);
  player->setVolume(0x8000u * 0x10001u);
  EXPECT_EQ(player->appliedVolume(), 0x80008000u);
  ASSERT_EQ(player->play(bytes.data(), bytes.size(), mono), 1);
  // Stereo: left and right each by their own half of the volume.
  player->setVolume(0xFFFFu | 0x4000u << 16);
  ASSERT_EQ(player->play(bytes.data(), bytes.size(), pcm16(8000, 2)), 1);

  const std::vector<int16_t> got = samples(FakeAudio::played());
  ASSERT_EQ(got.size(), 3 * wave.size());
  for (size_t i = 0; i < wave.size(); ++i) {
    EXPECT_EQ(got[i], wave[i]) << i;
    EXPECT_NEAR(got[wave.size() + i], wave[i] / 2, 1) << i;
    const double right = 0x4000 / 65535.0;
    EXPECT_NEAR(got[2 * wave.size() + i], i % 2 ? wave[i] * right : wave[i], 1) << i;
  }
}

CQMX_LIVE& engine() {
  static CQMX_LIVE object;
  return object;
}

class Switches : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ORBISVIEW_AUDIO", "fake", 1);
    FakeAudio::clearPlayed();
    fakeLive().reset();
    fakeRecorder().reset();
    ASSERT_EQ(LiveDllInitial(nullptr, nullptr, &engine()), 1);
    viewhub::stopReconnectThread();  // lost channels stay lost here
    fakeLive().onLogin = [](long, LoginBlock& b) {
      b.bMedia = 1;
      return 1;
    };
  }
  void TearDown() override {
    LiveDllClose();
    unsetenv("ORBISVIEW_AUDIO");
  }
  int login(int audioFirst, int volume = 0) {
    LoginParams p{};
    p.bChannelGroup = 1;
    p.bMedia = 1;
    std::strcpy(p.chHost, "127.0.0.1");
    int first = audioFirst;
    const int slot = Login(0, nullptr, &p, first, volume);
    StartRun(static_cast<unsigned char>(slot), nullptr, nullptr);
    return slot;
  }
  // The AV modes sent since the last look.
  static std::vector<std::pair<int, int>> sent() {
    std::vector<std::pair<int, int>> out = fakeLive().avControls;
    fakeLive().avControls.clear();
    return out;
  }
  static int audioChannel() { return viewhub::hub().audioChannel.load(); }
};

TEST_F(Switches, VideoAndAudioTurnOffAndOnWithoutALogin) {
  const int a = login(1);
  const int b = login(0);
  ASSERT_EQ(a, 1);
  ASSERT_EQ(b, 2);
  EXPECT_EQ(sent(), (std::vector<std::pair<int, int>>{{1, 3}, {2, 2}}));
  EXPECT_EQ(audioChannel(), 1);
  const size_t logins = fakeLive().logins.size();

  using V = std::vector<std::pair<int, int>>;
  struct Step {
    const char* name;
    void (*action)();
    V modes;
    int audio;
  } steps[] = {
      {"audio wanted off only", [] { SwitchAudio(0, 0, 0); }, {}, 1},
      {"hide the audio channel", [] { Switchdisplay(0, 1, 1, 0); }, {{1, 0}}, 0},
      {"show one only, without audio", [] { Switchdisplay(0, 0, 1, 1); }, {{2, 0}, {1, 2}}, 0},
      {"show all with audio", [] { Switchdisplay(1, 0, 0, 1); }, {{2, 3}}, 2},
      {"audio of channel 2 off", [] { SwitchAudio(2, 0, 0); }, {{2, 2}}, 0},
      {"audio of channel 1 on", [] { SwitchAudio(1, 1, 0); }, {{1, 3}}, 1},
      {"showing a shown channel does nothing", [] { Switchdisplay(1, 0, 1, 1); }, {}, 1},
      {"hide all", [] { Switchdisplay(0, 1, 0, 0); }, {{1, 0}, {2, 0}}, 0},
      {"wanted on globally, show one only",
       [] {
         SwitchAudio(2, 1, 1);
         Switchdisplay(0, 0, 2, 0);
       },
       {{2, 3}, {2, 3}},
       2},
      {"channel numbers above 16 do nothing",
       [] {
         Switchdisplay(1, 0, 17, 1);
         SwitchAudio(17, 1, 0);
       },
       {},
       2},
  };
  for (const Step& s : steps) {
    s.action();
    EXPECT_EQ(sent(), s.modes) << s.name;
    EXPECT_EQ(audioChannel(), s.audio) << s.name;
  }
  EXPECT_EQ(fakeLive().logins.size(), logins);

  // A lost channel keeps its mode for the re-login and sends nothing now.
  fakeLive().callbacks.pfnGetCallError(b, QMX_CALL_DISCONNECT, 0, 0);
  Switchdisplay(0, 1, static_cast<unsigned char>(b), 0);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(viewhub::sessionOf(b)->session.bAvMode, 0);
  EXPECT_EQ(audioChannel(), 0);
}

TEST_F(Switches, PacketsReachTheOutput) {
  const int slot = login(1, 0x4000);
  std::vector<int16_t> wave(160, 8000);
  RawAudioInfoBlock audio{};
  audio.pData = reinterpret_cast<uint8_t*>(wave.data());
  audio.dwLength = static_cast<uint32_t>(wave.size() * 2);
  audio.wfx = pcm16(8000);
  auto play = [&](int ch) {
    return fakeLive().callbacks.pfnGetRawAudio(static_cast<unsigned char>(ch),
                                               reinterpret_cast<long>(&audio), 0);
  };
  // The login's volume is stored; the output plays at its own until volume
  // control applies one.
  EXPECT_EQ(play(slot), 1);
  SetVolumeCtrl(1);
  SetAudioVolume(0x4000);
  EXPECT_EQ(play(slot), 1);
  const std::vector<int16_t> got = samples(FakeAudio::played());
  ASSERT_EQ(got.size(), 2 * wave.size());
  EXPECT_EQ(got[0], 8000);
  EXPECT_NEAR(got[wave.size()], 8000 * 0x4000 / 65535, 1);
  // An empty or not started slot plays nothing and answers 1.
  EXPECT_EQ(play(9), 1);
  LoginParams p{};
  std::strcpy(p.chHost, "127.0.0.1");
  int first = 0;
  const int idle = Login(0, nullptr, &p, first, 0);
  EXPECT_EQ(play(idle), 1);
  EXPECT_EQ(FakeAudio::played().size(), 2 * wave.size() * 2);
}

}  // namespace
