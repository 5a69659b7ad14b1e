// Talk-back through CQMX_LIVE: a tone made by the ffmpeg command line, captured
// through the platform's fake microphone, reaches the simulated device as
// mu-law that matches ffmpeg's own mu-law of the tone; a channel muted by the
// talk-back mask keeps its connection busy with silence; switching off closes
// the connection and the microphone, switching on opens both again.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "live_fixture.h"
#include "platform/audio/audio.h"

namespace {

using protocol_test::DevSim;
using protocol_test::RecordedRequest;

using livetest::waitUntil;

// The standard G.711 mu-law expansion.
int16_t muLawToPcm(uint8_t code) {
  code = static_cast<uint8_t>(~code);
  const int exponent = (code >> 4) & 7;
  const int mantissa = code & 0x0F;
  int magnitude = ((mantissa << 3) + 0x84) << exponent;
  magnitude -= 0x84;
  return static_cast<int16_t>((code & 0x80) ? -magnitude : magnitude);
}

std::vector<uint8_t> runFfmpeg(const std::string& args) {
  const std::string command = "ffmpeg -hide_banner -loglevel error " + args;
  std::vector<uint8_t> out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  uint8_t buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
    out.insert(out.end(), buffer, buffer + n);
  pclose(pipe);
  return out;
}

// Everything the simulator's audio endpoint received so far, per connection in
// arrival order (pieces of one connection are recorded as they come).
std::string talkBytes(const DevSim& sim) {
  std::string all;
  for (const RecordedRequest& r : sim.requests()) {
    if (r.method != "TALK") continue;
    for (size_t k = 0; k + 1 < r.bytes.size(); k += 2)
      all.push_back(static_cast<char>(std::stoi(r.bytes.substr(k, 2), nullptr, 16)));
  }
  return all;
}

size_t count(const DevSim& sim, const char* method, const char* path = nullptr) {
  size_t n = 0;
  for (const RecordedRequest& r : sim.requests())
    if (r.method == method && (!path || r.path == path)) ++n;
  return n;
}

class LiveTalkbackTest : public livetest::LiveFixture {
 protected:
  void SetUp() override {
    setenv("ORBISVIEW_AUDIO", "fake", 1);
    ASSERT_EQ(initial(), 1);
  }
  void TearDown() override {
    LiveFixture::TearDown();
    unsetenv("ORBISVIEW_AUDIO");
  }
  int login(const DevSim& sim, long& channel, bool talk = false) {
    LoginBlock block{};
    block.bStreamFormat = 1;
    block.nTalkBackOn = talk ? 1 : 0;
    block.nTalkBackToChannel = talk ? 1 : 0;
    return loginTo(sim, block, channel);
  }
};

TEST_F(LiveTalkbackTest, ToneArrivesAsMuLawAndOffClosesTheMicrophone) {
  const std::vector<uint8_t> pcm = runFfmpeg(
      "-f lavfi -i sine=frequency=440:sample_rate=8000:duration=2 -ac 1 -f s16le -acodec "
      "pcm_s16le -");
  const std::vector<uint8_t> reference = runFfmpeg(
      "-f lavfi -i sine=frequency=440:sample_rate=8000:duration=2 -ac 1 -f mulaw -acodec "
      "pcm_mulaw -");
  ASSERT_EQ(pcm.size(), 32000u);
  ASSERT_EQ(reference.size(), 16000u);

  DevSim a({"login.fields.Product-ID-Minor=\"562\""});
  DevSim b({"login.fields.Product-ID-Minor=\"562\""});
  ASSERT_NE(a.port(), 0);
  ASSERT_NE(b.port(), 0);
  long one = 0, two = 0;
  ASSERT_EQ(login(a, one), 1);
  ASSERT_EQ(login(b, two), 1);

  ASSERT_EQ(live.QMX_ExtraControl(static_cast<unsigned char>(one), 3, 1, 0, 0), 1);
  ASSERT_EQ(live.QMX_ExtraControl(static_cast<unsigned char>(two), 3, 1, 0, 0), 1);
  EXPECT_EQ(count(a, "POST", "/cgi-bin/supervisor/Audio.cgi"), 1u);
  // Only channel `one` is talked to: `two` keeps its connection busy with silence.
  ASSERT_EQ(live.QMX_ExtraControl(0, 4, 1L << (one - 1), 0, 0), 1);

  // One capture buffer (125 ms) at a time, each once the one before has arrived.
  for (size_t at = 0; at < pcm.size(); at += 2000) {
    platform::FakeAudio::capture(pcm.data() + at, 2000);
    ASSERT_TRUE(waitUntil([&] { return talkBytes(a).size() >= (at + 2000) / 2; }, 10000)) << at;
  }
  const std::string got = talkBytes(a);
  ASSERT_EQ(got.size(), reference.size());
  double signal = 0, noise = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    const double want = muLawToPcm(reference[i]);
    const double have = muLawToPcm(static_cast<uint8_t>(got[i]));
    signal += want * want;
    noise += (want - have) * (want - have);
  }
  EXPECT_GT(10 * std::log10(signal / std::max(noise, 1e-9)), 35.0);

  ASSERT_TRUE(waitUntil([&] { return talkBytes(b).size() >= 16000; }, 10000));
  const std::string silence = talkBytes(b);
  EXPECT_EQ(silence.size() % 1000, 0u);
  EXPECT_EQ(silence.find_first_not_of('\0'), std::string::npos);

  // Off: both connections close, and the microphone with them ...
  ASSERT_EQ(live.QMX_ExtraControl(static_cast<unsigned char>(one), 3, 0, 0, 0), 1);
  ASSERT_EQ(live.QMX_ExtraControl(static_cast<unsigned char>(two), 3, 0, 0, 0), 1);
  ASSERT_TRUE(waitUntil([&] { return count(a, "STREAM") == 1 && count(b, "STREAM") == 1; }, 10000));
  // ... so what it would hear now is never sent.
  const std::vector<uint8_t> loud(2000, 0x40);
  platform::FakeAudio::capture(loud.data(), loud.size());

  // On again: a new connection and a new capture.
  ASSERT_EQ(live.QMX_ExtraControl(static_cast<unsigned char>(one), 3, 1, 0, 0), 1);
  EXPECT_EQ(count(a, "POST", "/cgi-bin/supervisor/Audio.cgi"), 2u);
  std::vector<uint8_t> quiet(2000, 0);
  for (size_t i = 0; i < quiet.size(); i += 2) quiet[i] = 0x10;  // 16 in every sample
  platform::FakeAudio::capture(quiet.data(), quiet.size());
  ASSERT_TRUE(waitUntil([&] { return talkBytes(a).size() >= 17000; }, 10000));
  const std::string after = talkBytes(a).substr(16000);
  ASSERT_EQ(after.size(), 1000u);
  for (char c : after) ASSERT_EQ(muLawToPcm(static_cast<uint8_t>(c)), 16);
  live.QMX_Exit();
}

// A login that asks for talk-back opens the connection itself; a device that
// refuses it leaves talk-back off and the login standing.
TEST_F(LiveTalkbackTest, LoginWithTalkBack) {
  DevSim sim({"login.fields.Product-ID-Minor=\"562\""});
  DevSim refusing({"login.fields.Product-ID-Minor=\"562\"",
                   "faults=[{\"path\": \"Audio.cgi\", \"kind\": \"error_answer\"}]"});
  long channel = 0, other = 0;
  ASSERT_EQ(login(sim, channel, true), 1);
  EXPECT_EQ(count(sim, "POST", "/cgi-bin/supervisor/Audio.cgi"), 1u);
  const std::vector<uint8_t> tone = [] {
    std::vector<uint8_t> p(2000);
    for (size_t i = 0; i < p.size(); i += 2) p[i + 1] = static_cast<uint8_t>(i % 64);
    return p;
  }();
  platform::FakeAudio::capture(tone.data(), tone.size());
  EXPECT_TRUE(waitUntil([&] { return talkBytes(sim).size() >= 1000; }, 10000));

  ASSERT_EQ(login(refusing, other, true), 1);
  EXPECT_EQ(count(refusing, "POST", "/cgi-bin/supervisor/Audio.cgi"), 1u);
  EXPECT_EQ(count(refusing, "TALK"), 0u);
  EXPECT_EQ(live.QMX_ExtraControl(static_cast<unsigned char>(other), 3, 1, 0, 0), 0);
  live.QMX_Exit();
}

}  // namespace
