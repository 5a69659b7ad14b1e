// CQMX_LIVE against an RTSP server nobody here wrote (GStreamer's, started on
// 127.0.0.1): a current device given as type 0xFFFF skips the HTTP login, logs in
// over RTSP, delivers decoded pictures past the server's session time-out, and is
// reported disconnected once the server goes.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "live_fixture.h"
#include "rtsp/peer_process.h"

namespace {

using livetest::peerScript;
using livetest::waitUntil;

class LiveRtspPeerTest : public livetest::LiveFixture {
 protected:
  bool startPeer(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{"/usr/bin/python3", peerScript(), "--port", "0"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return peer.start(argv);
  }

  int login(LoginBlock& block, long& channel, const char* host = "127.0.0.1") {
    if (initial() != 1) return -1000;
    std::snprintf(block.chHost, sizeof block.chHost, "%s", host);
    block.wPort = static_cast<uint16_t>(peer.port());
    block.wWebServer = 0xFFFF;
    return live.QMX_Login(reinterpret_cast<long>(&channel), reinterpret_cast<long>(&block),
                          sizeof block, 0);
  }

  testpeer::PeerProcess peer;
};

TEST_F(LiveRtspPeerTest, WrongPasswordGivesTheUnauthorisedCode) {
  ASSERT_TRUE(startPeer({"--user", "viewer", "--password", "secret"}));
  LoginBlock block{};
  std::snprintf(block.chUser, sizeof block.chUser, "viewer");
  std::snprintf(block.chPassword, sizeof block.chPassword, "wrong");
  long channel = 0;
  EXPECT_EQ(login(block, channel), 0);
  EXPECT_EQ(block.nResult, -8);    // 401
  EXPECT_EQ(live.QMX_Stop(1), 0);  // nothing was left behind
}

TEST_F(LiveRtspPeerTest, StopRemovesTheChannelWithoutAReport) {
  ASSERT_TRUE(startPeer());
  LoginBlock block{};
  long channel = 3;
  // A "NAT:" host is reached only through the process's NAT traversal, which
  // this test has not installed: the session never connects to the address.
  EXPECT_EQ(login(block, channel, "NAT:127.0.0.1"), 0);
  EXPECT_EQ(block.nResult, -100);
  block = LoginBlock{};
  std::snprintf(block.chHost, sizeof block.chHost, "127.0.0.1");
  block.wPort = static_cast<uint16_t>(peer.port());
  block.wWebServer = 0xFFFF;
  ASSERT_EQ(live.QMX_Login(reinterpret_cast<long>(&channel), reinterpret_cast<long>(&block),
                           sizeof block, 0),
            1);
  EXPECT_EQ(channel, 3);
  EXPECT_EQ(block.bUserLevel, 3);
  EXPECT_EQ(block.wWebServer, 0xFFFF);
  EXPECT_EQ(block.bMedia, 1);  // the stream has video and audio tracks
  EXPECT_EQ(live.QMX_AVControl(3, 3), 1);
  EXPECT_EQ(live.QMX_AVControl(4, 3), 0);
  EXPECT_EQ(live.QMX_ExtraControl(3, 5, 1, 0, 0), 1);
  EXPECT_EQ(live.QMX_Stop(3), 1);
  EXPECT_EQ(live.QMX_Stop(3), 0);
  // The engine's threads have ended once this returns: a report of the removal
  // would have come before.
  live.QMX_Exit();
  EXPECT_TRUE(calls.codes().empty());
}

TEST_F(LiveRtspPeerTest, EachCodecAndTransportDeliversPicturesOfTheStreamSize) {
  ASSERT_TRUE(startPeer());
  struct Case {
    const char* name;
    uint8_t streamFormat, transport, pixelFormat;
  };
  const Case cases[] = {
      {"h264 tcp bgr24", 2, 0, 1},
      {"h264 udp i420", 2, 1, 2},
      {"mjpeg tcp bgr32", 1, 0, 0},
      {"mjpeg udp bgr24", 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard g(calls.lock);
      calls.images.clear();
      calls.errors.clear();
    }
    LoginBlock block{};
    block.bStreamFormat = c.streamFormat;
    block.bTransport = c.transport;
    block.bPixelFormat = c.pixelFormat;
    long channel = 0;
    ASSERT_EQ(login(block, channel), 1);
    EXPECT_EQ(block.bStreamFormat, c.streamFormat);
    ASSERT_TRUE(waitUntil([&] { return calls.imageCount() >= 3; }, 15000));
    {
      std::lock_guard g(calls.lock);
      EXPECT_EQ(calls.images.back().nWidth, 320);
      EXPECT_EQ(calls.images.back().nHeight, 240);
      EXPECT_EQ(calls.images.back().bResolutionCode, 0);
    }
    EXPECT_EQ(live.QMX_Stop(static_cast<unsigned char>(channel)), 1);
    EXPECT_EQ(live.QMX_Exit(), 1);
    EXPECT_TRUE(calls.codes().empty());
  }
}

TEST_F(LiveRtspPeerTest, PicturesOutliveTheSessionTimeOutThenDisconnect) {
  ASSERT_TRUE(startPeer({"--session-timeout", "2", "--user", "viewer", "--password", "secret"}));
  LoginBlock block{};
  std::snprintf(block.chUser, sizeof block.chUser, "viewer");
  std::snprintf(block.chPassword, sizeof block.chPassword, "secret");
  block.bPixelFormat = 1;
  long channel = 0;
  ASSERT_EQ(login(block, channel), 1);
  EXPECT_EQ(channel, 1);
  ASSERT_TRUE(waitUntil([&] { return calls.imageCount() >= 3; }, 15000));

  // Past the server's two-second session time-out pictures keep coming.
  std::this_thread::sleep_for(std::chrono::milliseconds(4500));
  const size_t before = calls.imageCount();
  ASSERT_TRUE(waitUntil([&] { return calls.imageCount() > before + 10; }, 5000));
  EXPECT_TRUE(calls.codes().empty());

  // The server goes: within 18 s (on a sped-up clock) the channel is reported lost.
  platform::setTimeScale(20);
  peer.stop();
  ASSERT_TRUE(waitUntil(
      [&] {
        auto codes = calls.codes();
        return !codes.empty() && codes.back() == QMX_CALL_DISCONNECT;
      },
      20000));
  EXPECT_EQ(live.QMX_Stop(1), 0);
}

}  // namespace
