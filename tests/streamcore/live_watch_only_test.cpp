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

#include "live_test_channel.h"
#include "platform/time/time.h"
#include "protocol_devsim.h"
#include "streamcore/login_block.h"
#include "streamcore/streamcore.h"

namespace {

using protocol_test::DevSim;

bool waitUntil(const std::function<bool()>& done, int realMs) {
  for (int i = 0; i < realMs / 5; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

constexpr int32_t kWatchOnly = 1;

class LiveWatchOnlyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QMX_CALLBACKS cb = calls.callbacks();
    ASSERT_EQ(live.QMX_Initial(reinterpret_cast<long>(&cb)), 1);
  }
  void TearDown() override {
    live.QMX_Exit();
    platform::setTimeScale(1.0);
  }
  int login(const DevSim& sim, long& channel) {
    LoginBlock block{};
    std::snprintf(block.chHost, sizeof block.chHost, "127.0.0.1");
    std::snprintf(block.chUser, sizeof block.chUser, "admin");
    std::snprintf(block.chPassword, sizeof block.chPassword, "1234");
    block.wPort = sim.port();
    block.nExConnectLevel = kWatchOnly;
    return live.QMX_Login(reinterpret_cast<long>(&channel), reinterpret_cast<long>(&block),
                          sizeof block, 0);
  }
  // The channel is still open: QMX_AVControl knows it.
  bool open(long channel) {
    return live.QMX_AVControl(static_cast<unsigned char>(channel), 3) == 1;
  }

  livetest::Recorder calls;
  CQMX_LIVE live;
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
       R"({"alive": 2, "start": true, "start_lines": ["Event=Alarm", "Camera=2"], "after": "alive"})",
       // Every line after "0" and "OK" is a status line, the go-live word's own too.
       QMX_CALL_VIRIDARIDUVE_GOLIVE, "Status=normal\nViridAriduve=Start\nEvent=Alarm\nCamera=2\n"},
      {"device code keeps the channel",
       R"({"alive": 2, "start": true, "start_head": ["-2"], "after": "alive"})", 0, ""},
      {"lost connection", R"({"alive": 2, "after": "close"})", QMX_CALL_VIRIDARIDUVE_DISCONNECT,
       ""},
      {"part longer than announced", R"({"alive": 1, "bad_part": "oversize", "after": "alive"})",
       QMX_CALL_VIRIDARIDUVE_DISCONNECT, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::setTimeScale(1.0);
    {
      std::lock_guard g(calls.lock);
      calls.errors.clear();
    }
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
