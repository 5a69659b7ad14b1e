// Traversal through real NAT: network namespaces with two masquerading routers
// (nftables), the rendezvous server on the public side, the viewer (this process,
// moved into its namespace) behind one router and the recorder behind the other.
// Needs root; skips itself where namespaces cannot be made.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "punchlink/punchlink.h"
#include "punchlink/settings.h"
#include "punchlink_peers.h"

using punchlink_test::fieldOf;
using punchlink_test::PeerProcess;

namespace {

std::string labScript() {
  const char* src = std::getenv("ORBIS_SOURCE_DIR");
  return std::string(src ? src : ".") + "/tests/punchlink/punchlink_nat_lab.sh";
}

class RealNat : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
    if (std::system("command -v nft >/dev/null 2>&1 && command -v ip >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "needs ip and nft";
    prefix_ = "pl" + std::to_string(getpid() % 100000);
    std::system((labScript() + " down " + prefix_ + " >/dev/null 2>&1").c_str());
    if (std::system(
            (labScript() + " up " + prefix_ + " " + GetParam() + " >/dev/null 2>&1").c_str()) !=
        0) {
      std::system((labScript() + " down " + prefix_ + " >/dev/null 2>&1").c_str());
      GTEST_SKIP() << "network namespaces cannot be made here";
    }
    labUp_ = true;
    home_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int viewer = open(("/var/run/netns/" + prefix_ + "v").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(viewer, 0);
    // The library's threads start from this thread and inherit its namespace.
    ASSERT_EQ(setns(viewer, CLONE_NEWNET), 0);
    close(viewer);
    tmp_ = std::filesystem::temp_directory_path() / ("punchlink_nat_" + std::to_string(getpid()));
    std::filesystem::create_directories(tmp_);
    setenv("XDG_STATE_HOME", tmp_.c_str(), 1);
  }
  void TearDown() override {
    if (sock_ >= 0) close(sock_);
    DLL_NATSocket_DeInit();
    recorder_.reset();
    server_.reset();
    if (home_ >= 0) {
      setns(home_, CLONE_NEWNET);
      close(home_);
    }
    if (labUp_) std::system((labScript() + " down " + prefix_ + " >/dev/null 2>&1").c_str());
    if (!tmp_.empty() && !std::getenv("PUNCHLINK_KEEP_FILES")) std::filesystem::remove_all(tmp_);
  }

  std::string prefix_;
  bool labUp_ = false;
  int home_ = -1;
  int sock_ = -1;
  std::filesystem::path tmp_;
  std::unique_ptr<PeerProcess> server_, recorder_;
};

TEST_P(RealNat, ConnectsThroughPortPreservingNatAndFailsCleanlyWithRandomPorts) {
  const bool preserving = std::string(GetParam()) == "preserve";
  server_ = std::make_unique<PeerProcess>(
      "rendezvous_server.py", std::vector<std::string>{"--addr", "198.51.100.10"}, prefix_ + "pub");
  std::string ready = server_->waitLine("READY");
  ASSERT_FALSE(ready.empty());
  std::string mainPort = std::to_string(fieldOf(ready, "main"));
  std::string holePort = std::to_string(fieldOf(ready, "hole"));
  recorder_ = std::make_unique<PeerProcess>(
      "recorder_peer.py",
      std::vector<std::string>{"--server", "198.51.100.10", "--main-port", mainPort, "--hole-port",
                               holePort, "--id", "rec1"},
      prefix_ + "d");
  std::string recorderReady = recorder_->waitLine("READY");
  ASSERT_FALSE(recorderReady.empty());

  punchlink::NattSettings s;
  s.serverName = "198.51.100.10";
  s.serverAddress = "198.51.100.10";
  s.serverMainPort = uint16_t(std::stoi(mainPort));
  s.serverHolePort = uint16_t(std::stoi(holePort));
  s.firstRelayPort = 20000;
  punchlink::installSettings(s);
  ASSERT_EQ(DLL_NATSocket_Init(1), NATT_INIT_OK);

  sock_ = socket(AF_INET, SOCK_STREAM, 0);
  int r =
      DLL_NATSocket_HostNameConnect(sock_, "rec1", uint32_t(fieldOf(recorderReady, "echo")), 12000);
  if (!preserving) {
    // Predicted ports miss: the attempt ends with a failure code, not a hang.
    EXPECT_NE(r, NATT_CONNECTED);
    EXPECT_EQ(DLL_NATSocket_GetVirtualServerPortForHostName("rec1"), -1);
    return;
  }
  ASSERT_EQ(r, NATT_CONNECTED);
  // The server saw the viewer's private address inside the registration and its
  // router's public address on the wire: the traversal went through NAT.
  bool viewerSeen = false;
  for (const std::string& reg : server_->linesWith("EVENT register session=hole")) {
    if (punchlink_test::textOf(reg, "local") != "10.1.0.2") continue;
    viewerSeen = true;
    EXPECT_EQ(punchlink_test::textOf(reg, "public"), "198.51.100.1");
  }
  EXPECT_TRUE(viewerSeen);
  EXPECT_FALSE(server_->waitLine("EVENT connected").empty());
  fcntl(sock_, F_SETFL, fcntl(sock_, F_GETFL) & ~O_NONBLOCK);
  std::string text(20000, 'n');
  for (size_t i = 0; i < text.size(); ++i) text[i] = char('a' + i % 26);
  ASSERT_EQ(send(sock_, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size()));
  std::string got;
  char buf[4096];
  while (got.size() < text.size()) {
    pollfd pfd{sock_, POLLIN, 0};
    if (poll(&pfd, 1, 10000) <= 0) break;
    ssize_t n = recv(sock_, buf, sizeof(buf), 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  EXPECT_EQ(got, text);
}

INSTANTIATE_TEST_SUITE_P(Nat, RealNat, ::testing::Values("preserve", "random"));

}  // namespace
