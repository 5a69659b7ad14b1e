// Module life of the NAT library: initialisation, the exports before it, the log
// file, the client id and the local port table.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "punchlink/log_scramble.h"
#include "punchlink/natt.h"
#include "punchlink/punchlink.h"
#include "punchlink/relay.h"
#include "punchlink/settings.h"

using namespace punchlink;

namespace {

constexpr uint8_t kScramble = 0x3C;

// Restores the text of a log whose scramble counter started at `start`.
std::string unscramble(const std::string& bytes, int start) {
  std::string out = bytes;
  int k = start;
  for (char& c : out) {
    c = char(uint8_t(c) ^ k ^ kScramble);
    k = k == 10 ? 0 : k + 1;
  }
  return out;
}

class Module : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        std::filesystem::temp_directory_path() / ("punchlink_module_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    setenv("XDG_STATE_HOME", dir_.c_str(), 1);
    NattSettings s;
    s.serverName = "127.0.0.1";
    s.logScramble = kScramble;
    installSettings(s);
  }
  // A relay for `host` on a traversed link that stands in as one end of a socket
  // pair; returns the port it bound, 0 when it did not start.
  uint16_t startRelay(const std::string& host, std::shared_ptr<SharedSocket>& link) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 0;
    farEnds_.push_back(pair[1]);
    RelayParams p;
    p.dvr = link = std::make_shared<SharedSocket>(pair[0]);
    p.nTargetDVRPort = 1;
    p.host = host;
    auto created = std::make_shared<Event>(false);
    auto bound = std::make_shared<uint16_t>(0);
    if (!spawnThread("relay", [p, created, bound] { ThreadProc_VirtualServer(p, created, bound); }))
      return 0;
    return created->wait(5000) ? *bound : 0;
  }
  void TearDown() override {
    for (int s : farEnds_) close(s);
    DLL_NATSocket_DeInit();
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path logPath() const { return dir_ / "orbisview" / "NATT_DBG.dbg"; }
  std::string logBytes() const {
    std::ifstream in(logPath(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The counter carries on from earlier tests of this process: find where it stood.
  std::string logText() const {
    std::string bytes = logBytes();
    for (int k = 0; k <= 10; ++k) {
      std::string t = unscramble(bytes, k);
      if (t.rfind("- NATT dll ", 0) == 0) return t;
    }
    return {};
  }
  std::filesystem::path dir_;
  std::vector<int> farEnds_;
};

TEST_F(Module, ExportsBeforeInitialisation) {
  int sock = -1;
  EXPECT_EQ(DLL_NATSocket_DeInit(), NATT_NOT_INITIALIZED);
  EXPECT_EQ(DLL_NATSocket_ResetConnection(), NATT_NOT_INITIALIZED);
  EXPECT_EQ(DLL_NATSocket_CloseNATSocket(), NATT_NOT_INITIALIZED);
  EXPECT_EQ(DLL_NATSocket_OpenNATSocket("rec1", &sock, 3000), NATT_NOT_INITIALIZED);
  // Arguments are checked first.
  EXPECT_EQ(DLL_NATSocket_HostNameConnect(5, "rec1", 80, 2999), NATT_BAD_PARAMETER);
  EXPECT_EQ(DLL_NATSocket_HostNameConnect(5, "rec1", 80, 3000), NATT_NOT_INITIALIZED);
  EXPECT_EQ(DLL_NATSocket_GetVirtualServerPortForHostName("rec1"), -1);
  EXPECT_EQ(DLL_NATSocket_GetVirtualServerPortForHostName(nullptr), -1);
  EXPECT_STREQ(DLL_NATSocket_ErrorCodeToStr(2), "NAT_TRAVERSAL: Initialization required!");
}

TEST_F(Module, InitialisesOnceAndAgainAfterDeInit) {
  EXPECT_EQ(DLL_NATSocket_Init(1), NATT_INIT_OK);
  EXPECT_EQ(DLL_NATSocket_Init(1), NATT_ALREADY_INIT);
  EXPECT_EQ(DLL_NATSocket_DeInit(), NATT_DEINIT_OK);
  EXPECT_EQ(DLL_NATSocket_DeInit(), NATT_NOT_INITIALIZED);
  EXPECT_EQ(DLL_NATSocket_Init(0), NATT_INIT_OK);
  EXPECT_EQ(DLL_NATSocket_ResetConnection(), NATT_RESET_OK);
  EXPECT_EQ(DLL_NATSocket_CloseNATSocket(), NATT_CLOSE_OK);
}

TEST_F(Module, EventsStartUnsignalledAfterReinitialisation) {
  ASSERT_EQ(DLL_NATSocket_Init(1), NATT_INIT_OK);
  // De-initialisation closes every connection through the close event.
  ASSERT_EQ(DLL_NATSocket_DeInit(), NATT_DEINIT_OK);
  EXPECT_TRUE(S().evCloseConnection.isSet());
  ASSERT_EQ(DLL_NATSocket_Init(1), NATT_INIT_OK);
  // Left set, it would end every relay that a new traversal starts.
  EXPECT_FALSE(S().evCloseConnection.isSet());
  EXPECT_FALSE(S().evConnectOK.isSet());
  EXPECT_FALSE(S().evConnectFail.isSet());
}

TEST_F(Module, ClientIdIsAdapterHexUnderscoreNumber) {
  ASSERT_EQ(DLL_NATSocket_Init(1), NATT_INIT_OK);
  EXPECT_TRUE(std::regex_match(std::string(S().cfg.clientId), std::regex("[0-9a-f]{12}_[0-9]+")))
      << S().cfg.clientId;
}

TEST_F(Module, LogIsPrivateScrambledAndCutAt255Bytes) {
  // A log left from an earlier run with a wider mode becomes private again.
  std::filesystem::create_directories(logPath().parent_path());
  { std::ofstream(logPath()) << "old"; }
  chmod(logPath().c_str(), 0644);
  ASSERT_EQ(DLL_NATSocket_Init(1), NATT_INIT_OK);
  NattLog(0, "%s\n", std::string(300, 'a').c_str());
  NattLog(4, "%s", std::string(247, 'b').c_str());
  NattLog(9, "never written\n");
  struct stat st {};
  ASSERT_EQ(stat(logPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::string bytes = logBytes();
  EXPECT_EQ(bytes.find("NATT dll"), std::string::npos) << "log is written in clear";
  std::string text = logText();
  ASSERT_EQ(text.rfind("- NATT dll v1.1.12.090402 start...\n", 0), 0u) << text;
  EXPECT_EQ(text.find("old"), std::string::npos);
  // "- " and 300 'a's are cut to 255 bytes, the newline with them.
  EXPECT_NE(text.find("- " + std::string(253, 'a') + "[ERROR] "), std::string::npos);
  // "[ERROR] " and 247 'b's make exactly 255 bytes: written whole, and last.
  const std::string whole = "[ERROR] " + std::string(247, 'b');
  ASSERT_GE(text.size(), whole.size());
  EXPECT_EQ(text.substr(text.size() - whole.size()), whole);
  EXPECT_EQ(text.find("never written"), std::string::npos);
  EXPECT_EQ(text.find("DozivAzizar"), std::string::npos);
}

TEST_F(Module, LogSwitchOffWritesNothing) {
  ASSERT_EQ(DLL_NATSocket_Init(0), NATT_INIT_OK);
  NattLog(0, "something\n");
  EXPECT_TRUE(logBytes().empty());
}

TEST_F(Module, LocalPortTableTakesSystemPortsFirstAndSkipsPortsInUse) {
  ASSERT_EQ(DLL_NATSocket_Init(1), NATT_INIT_OK);
  S().localPortIndex = 0;
  EXPECT_EQ(GetLocalPortToUse(), 0);
  EXPECT_EQ(GetLocalPortToUse(), 0);
  EXPECT_EQ(GetLocalPortToUse(), 443);
  MarkLocalPortInUse(53);
  MarkLocalPortInUse(0);     // changes nothing
  MarkLocalPortInUse(9999);  // not in the table
  EXPECT_EQ(GetLocalPortToUse(), 80);
  ReleaseLocalPort(53);
  EXPECT_EQ(GetLocalPortToUse(), 110);
  EXPECT_EQ(GetLocalPortToUse(), 8080);
  EXPECT_EQ(GetLocalPortToUse(), 25);
  EXPECT_EQ(GetLocalPortToUse(), 23);
  // The table does not wrap.
  EXPECT_EQ(GetLocalPortToUse(), 0);
  EXPECT_EQ(GetLocalPortToUse(), 0);
}

TEST_F(Module, RelayClimbsPastABusyPortAndTheNextRelayStartsAboveIt) {
  // A port held by another listener on 127.0.0.1 is where the relays start.
  int busy = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(listen(busy, 1), 0);
  socklen_t len = sizeof(a);
  getsockname(busy, reinterpret_cast<sockaddr*>(&a), &len);
  farEnds_.push_back(busy);
  const uint16_t busyPort = ntohs(a.sin_port);
  ASSERT_LT(busyPort, 65000);

  NattSettings s;
  s.serverName = "127.0.0.1";
  s.firstRelayPort = busyPort;
  installSettings(s);
  ASSERT_EQ(DLL_NATSocket_Init(0), NATT_INIT_OK);
  std::shared_ptr<SharedSocket> linkA, linkB;
  uint16_t first = startRelay("hostA", linkA);
  ASSERT_NE(first, 0);
  EXPECT_GT(first, busyPort);  // never shares the busy port
  EXPECT_EQ(S().cfg.nextVirtualServerPort, uint32_t(first) + 1);
  uint16_t second = startRelay("hostB", linkB);
  ASSERT_NE(second, 0);
  EXPECT_GT(second, first);
  EXPECT_EQ(DLL_NATSocket_GetVirtualServerPortForHostName("hostA"), first);
  EXPECT_EQ(DLL_NATSocket_GetVirtualServerPortForHostName("hostB"), second);

  // The traversed link ends: its relay and entries go, the other relay stays.
  linkA->shutdown();
  for (int i = 0; i < 3000 && DLL_NATSocket_GetVirtualServerPortForHostName("hostA") != -1; ++i)
    usleep(20000);
  EXPECT_EQ(DLL_NATSocket_GetVirtualServerPortForHostName("hostA"), -1);
  EXPECT_EQ(DLL_NATSocket_GetVirtualServerPortForHostName("hostB"), second);
  linkB->shutdown();
}

}  // namespace
