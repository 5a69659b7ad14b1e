// Viewhub over the real live engine, logged in to the device simulator on
// loopback.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "platform/msg/msg.h"
#include "streamcore/protocol_devsim.h"
#include "viewhub/viewhub.h"

namespace {

using protocol_test::DevSim;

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

TEST(ViewhubDevsim, RefusedLoginReturnsTheEnginesReason) {
  DevSim sim;
  ASSERT_NE(sim.port(), 0);
  ASSERT_EQ(LiveDllInitial(nullptr, nullptr, nullptr), 1);
  LoginParams p = paramsFor(sim.port(), 0);
  std::strcpy(p.chPassword, "wrong");
  int audioFirst = 0;
  const int result = Login(0, nullptr, &p, audioFirst, 0);
  EXPECT_LT(result, 0);
  EXPECT_EQ(GetLoginParams(1), nullptr);
  LiveDllClose();
}

}  // namespace
