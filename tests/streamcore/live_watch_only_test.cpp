// Watch-only channels (connect level 1) through CQMX_LIVE against the
// simulator's status stream, on a sped-up clock: keep-alives hold the channel
// for minutes without video, a go-live part ends it with the device's status
// lines, a device code keeps it, and a lost connection is reported.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "live_fixture.h"

namespace {

using protocol_test::DevSim;

using livetest::waitUntil;

constexpr int32_t kWatchOnly = 1;

class LiveWatchOnlyTest : public livetest::LiveFixture {
 protected:
  void SetUp() override { ASSERT_EQ(initial(), 1); }
  int login(const DevSim& sim, long& channel) {
    LoginBlock block{};
    block.nExConnectLevel = kWatchOnly;
    return loginTo(sim, block, channel);
  }
  // The channel is still open: QMX_AVControl knows it.
  bool open(long channel) {
    return live.QMX_AVControl(static_cast<unsigned char>(channel), 3) == 1;
  }
};

TEST_F(LiveWatchOnlyTest, KeepAlivesHoldTheChannelForMinutes) {
  DevSim sim(
      {"login.fields.Product-ID-Minor=\"562\"", R"(viridariduve={"alive": -1, "interval": 0.01})"});
  long channel = 0;
  ASSERT_EQ(login(sim, channel), 1);
  bool asked = false;
  for (const auto& r : sim.requests()) asked = asked || r.path == "/cgi-bin/guest/ViridAriduve.cgi";
  EXPECT_TRUE(asked);

  // Keep-alives come every 0.2 s of this clock; silence would be reported after 10 s.
  platform::setTimeScale(20);
  const uint32_t start = platform::tickMs();
  ASSERT_TRUE(waitUntil([&] { return platform::tickMs() - start >= 120000; }, 60000));
  EXPECT_TRUE(open(channel));
  EXPECT_TRUE(calls.codes().empty());
  EXPECT_EQ(calls.imageCount(), 0u);
  EXPECT_EQ(calls.bitsCount(), 0u);
}

TEST_F(LiveWatchOnlyTest, GoLiveCodesAndLoss) {
  struct Case {
    const char* name;
    const char* stream;
    long code;         // the one report, 0 for none
    const char* text;  // its text
  };
  const Case cases[] = {
      {"go live",
       R"({"alive": 2, "start": true, "start_lines": ["Event=Alarm", "Camera=2"], "stamp": false,
           "after": "alive"})",
       // Every line after "0" and "OK" is a status line, the go-live word's own too.
       QMX_CALL_VIRIDARIDUVE_GOLIVE, "Status=normal\nViridAriduve=Start\nEvent=Alarm\nCamera=2\n"},
      {"device code keeps the channel",
       R"({"alive": 2, "start": true, "start_head": ["-2"], "after": "alive"})", 0, ""},
      // -1 is also what a read that found nothing gives: the keep-alives after it
      // must still be read.
      {"device code -1 keeps the channel",
       R"({"alive": 2, "start": true, "start_head": ["-1"], "after": "alive"})", 0, ""},
      {"lost connection", R"({"alive": 2, "after": "close"})", QMX_CALL_VIRIDARIDUVE_DISCONNECT,
       ""},
      {"part longer than announced", R"({"alive": 1, "bad_part": "oversize", "after": "alive"})",
       QMX_CALL_VIRIDARIDUVE_DISCONNECT, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::setTimeScale(1.0);
    calls.clear();
    DevSim sim({"login.fields.Product-ID-Minor=\"562\"", std::string("viridariduve=") + c.stream});
    long channel = 0;
    ASSERT_EQ(login(sim, channel), 1);
    platform::setTimeScale(20);
    if (c.code != 0) {
      ASSERT_TRUE(waitUntil([&] { return !calls.codes().empty(); }, 20000));
      std::lock_guard g(calls.lock);
      ASSERT_EQ(calls.errors.size(), 1u);
      EXPECT_EQ(calls.errors[0].channel, channel);
      EXPECT_EQ(calls.errors[0].code, c.code);
      EXPECT_EQ(calls.errors[0].text, c.text);
    } else {
      // A minute of this clock: the channel stands, nothing is reported.
      const uint32_t start = platform::tickMs();
      ASSERT_TRUE(waitUntil([&] { return platform::tickMs() - start >= 60000; }, 30000));
      EXPECT_TRUE(calls.codes().empty());
    }
    EXPECT_EQ(open(channel), c.code == 0);
    live.QMX_Stop(static_cast<unsigned char>(channel));
  }
}

}  // namespace
