// Channel login through CQMX_LIVE against the device simulator: the HTTP login,
// the capability and configuration dialogue that precedes the stream, and the
// failures that leave no channel behind.
#include <gtest/gtest.h>

#include <algorithm>

#include "protocol_devsim.h"
#include "streamcore/live/channel_login.h"
#include "streamcore/live/dvr_live.h"
#include "streamcore/login_block.h"
#include "streamcore/streamcore.h"

namespace {

using protocol_test::DevSim;

// Logs in through CQMX_LIVE against a device simulator and judges the engine by its result codes
// and by the requests the simulator recorded. The fixture initialises the engine before each test
// and shuts it down afterwards; login() fills the block the engine reads and writes its result
// into. The last test goes below that interface and fills a CDVRLive with idle channels to use up
// the numbers.
class LiveLoginTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(live.QMX_Initial(0), 1); }
  void TearDown() override { live.QMX_Exit(); }

  int login(uint16_t port, const char* user, const char* password, LoginBlock& block) {
    std::snprintf(block.chHost, sizeof block.chHost, "127.0.0.1");
    std::snprintf(block.chUser, sizeof block.chUser, "%s", user);
    std::snprintf(block.chPassword, sizeof block.chPassword, "%s", password);
    block.wPort = port;
    long channel = 0;
    // The interface takes addresses as long, so this relies on long being as wide as a pointer.
    return live.QMX_Login(reinterpret_cast<long>(&channel), reinterpret_cast<long>(&block),
                          sizeof block, 0);
  }

  CQMX_LIVE live;
};

TEST_F(LiveLoginTest, RefusedPasswordGivesMinus8AndNoChannel) {
  DevSim sim;
  ASSERT_NE(sim.port(), 0);
  LoginBlock block{};
  EXPECT_EQ(login(sim.port(), "admin", "wrong", block), 0);
  EXPECT_EQ(block.nResult, -8);
  // Number 1 is what a first channel would have got, so a failed stop shows that none was left
  // behind.
  EXPECT_EQ(live.QMX_Stop(1), 0);
  // Nothing after the refused login.
  const auto requests = sim.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].path.find("Login.cgi"), std::string::npos);
}

TEST_F(LiveLoginTest, CapabilitiesAndConfigurationAreReadBeforeTheStream) {
  DevSim sim;
  ASSERT_NE(sim.port(), 0);
  LoginBlock block{};
  block.bStreamFormat = 255;
  // The return value is not checked: this test is about the order of the requests, not the outcome
  // of the login.
  login(sim.port(), "admin", "1234", block);
  const auto requests = sim.waitForRequests(4);
  std::vector<std::string> seen;
  for (const auto& r : requests) seen.push_back(r.path + "?" + r.query + r.body);
  auto at = [&](const std::string& what) {
    return std::find_if(seen.begin(), seen.end(),
                        [&](const std::string& s) { return s.find(what) != std::string::npos; }) -
           seen.begin();
  };
  const auto loginAt = at("Login.cgi");
  const auto capabilityAt = at("action=get_capability");
  // The stock recorder streams MPEG-4 only (whatever its login names), and it
  // offers CIF.
  const auto resolutionAt = at("Video.I0.Mpeg4.Resolution=CIF");
  const auto configAt = at("category=*");
  // at() gives seen.size() for a text that never came. Checking the last position is enough, since
  // the strict comparisons below put the other three in front of it.
  ASSERT_LT(configAt, static_cast<long>(seen.size()));
  EXPECT_LT(loginAt, capabilityAt);
  EXPECT_LT(capabilityAt, resolutionAt);
  EXPECT_LT(resolutionAt, configAt);
}

struct Idle : live::LiveChannel {
  streamcore::MediaDataRec& rec() override { return record; }
  void collectSockets(live::SocketSet&, live::SocketSet&, bool) override {}
  bool receive(const live::SocketSet&, const live::SocketSet&) override { return true; }
  streamcore::MediaDataRec record;
};

TEST(LiveLoginNumberTest, NoFreeChannelNumberGivesMinus26) {
  CDVRLive dvr(nullptr);
  for (int i = 0; i < 256; ++i) {
    // Zero asks for the first free number, so the 256 runs take up the whole range.
    int n = 0;
    ASSERT_EQ(dvr.Run(&n, std::make_unique<Idle>()), 1);
  }
  LoginBlock block{};
  std::snprintf(block.chHost, sizeof block.chHost, "127.0.0.1");
  block.wPort = 9;
  block.wWebServer = 0xFFFF;
  int number = 0;
  std::unique_ptr<live::LiveChannel> channel;
  // No simulator is started here. The number is again 0, but with none left the call fails and the
  // channel pointer stays empty.
  EXPECT_EQ(live::AddChannel(dvr, &number, block, QMX_CALLBACKS{}, channel), 0);
  EXPECT_EQ(block.nResult, -26);
  EXPECT_EQ(channel, nullptr);
}

}  // namespace
