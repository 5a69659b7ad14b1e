// Module life of the NAT library: initialisation, the exports before it, the log
// file, the client id and the local port table.
#include <gtest/gtest.h>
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
  void TearDown() override {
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

}  // namespace
