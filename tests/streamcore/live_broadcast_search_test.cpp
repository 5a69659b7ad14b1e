// LAN search against the simulator's responder: on loopback with an injected
// address and ports, and in a pair of network namespaces made for the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/time/time.h"
#include "protocol_devsim.h"
#include "streamcore/live/broadcast_search.h"
#include "streamcore/protocol/base/byte_util.h"
#include "streamcore/streamcore.h"

namespace live {
namespace {

using protocol_test::DevSim;
using protocol_test::RecordedRequest;

// A UDP port free at this moment on loopback.
uint16_t freeUdpPort() {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

const char* kDevices =
    R"([{"mac":"00:0f:7c:00:00:01","kind":3,"ip":"10.0.0.5","port":80,"ip2":"10.0.0.1",)"
    R"("ip3":"8.8.8.8","ip4":"0.0.0.0"},)"
    R"({"mac":"00:0f:7c:00:00:02","kind":1,"ip":"10.0.0.6","port":8080},)"
    R"({"mac":"00:0f:7c:00:00:03","kind":2,"ip":"10.0.0.7","port":81}])";

std::vector<std::string> lanPackets(const DevSim& sim) {
  std::vector<std::string> out;
  for (const RecordedRequest& r : sim.requests()) {
    if (r.method == "LAN") out.push_back(r.bytes);
  }
  return out;
}

class SearchOnLoopback : public ::testing::Test {
 protected:
  void start(const std::string& extra = "") {
    request_ = freeUdpPort();
    reply_ = freeUdpPort();
    sim_ = std::make_unique<DevSim>(std::vector<std::string>{
        "lan_search={\"port\":" + std::to_string(request_) +
        ",\"reply_port\":" + std::to_string(reply_) + ",\"devices\":" + kDevices + extra + "}"});
    ASSERT_NE(sim_->port(), 0);
    SearchSettings s;
    s.broadcastAddress = "127.0.0.1";
    s.requestPort = request_;
    s.replyPort = reply_;
    installSearchSettings(s);
    // Five seconds of collection pass in a fraction of that.
    platform::setTimeScale(20);
  }
  void TearDown() override {
    platform::setTimeScale(1);
    installSearchSettings(SearchSettings{});
  }
  DeviceSearchRecord target(const char* mac, const char* user = "admin",
                            const char* password = "1234") {
    DeviceSearchRecord r{};
    std::snprintf(r.chMac, sizeof r.chMac, "%s", mac);
    std::snprintf(r.chUser, sizeof r.chUser, "%s", user);
    std::snprintf(r.chPassword, sizeof r.chPassword, "%s", password);
    return r;
  }

  uint16_t request_ = 0, reply_ = 0;
  std::unique_ptr<DevSim> sim_;
  BroadcastSearch search_{nullptr};
};

TEST_F(SearchOnLoopback, SearchFindsEveryDevice) {
  start();
  std::vector<DeviceSearchRecord> records(30);
  long count = 30;
  ASSERT_EQ(search_.Run(1, records.data(), &count), 1);
  ASSERT_EQ(count, 3);
  // The request, byte for byte: the command text, code 1, nothing else.
  auto packets = lanPackets(*sim_);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0], "514d5f534541524348" + std::string(14, '0') + "01" + std::string(118, '0'));
  bool first = false;
  for (int i = 0; i < 3; ++i) {
    const DeviceSearchRecord& r = records[i];
    if (std::string(r.chMac) != "00:0f:7c:00:00:01") continue;
    first = true;
    EXPECT_EQ(r.bKind, 3);
    EXPECT_STREQ(r.chAddress, "10.0.0.5");
    EXPECT_EQ(r.wPort, 80);
    EXPECT_STREQ(r.chAddress2, "10.0.0.1");
    EXPECT_STREQ(r.chAddress3, "8.8.8.8");
    EXPECT_STREQ(r.chAddress4, "0.0.0.0");
  }
  EXPECT_TRUE(first);
}

// The export: no search before initialisation, then the same search.
TEST_F(SearchOnLoopback, ThroughTheExport) {
  start();
  CQMX_LIVE live;
  std::vector<DeviceSearchRecord> records(8);
  long count = 8;
  EXPECT_EQ(live.QMX_SearchBroadcast(1, reinterpret_cast<long>(records.data()),
                                     reinterpret_cast<long>(&count), 0),
            0);
  ASSERT_EQ(live.QMX_Initial(0), 1);
  ASSERT_EQ(live.QMX_SearchBroadcast(0x101, reinterpret_cast<long>(records.data()),
                                     reinterpret_cast<long>(&count), 0),
            1);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(live.QMX_Exit(), 1);
}

// The caller's count stands when the array fills up (which ends the search
// early), when it is above the 128 records a search takes (nothing is sent),
// and when nobody answers.
TEST_F(SearchOnLoopback, CountOfAFullArrayATooLargeOneAndNoAnswer) {
  struct Case {
    const char* name;
    const char* devices;  // behind the simulator's usual devices
    long capacity;
    int result;
    bool nothingSent;
  };
  const Case cases[] = {
      {"full array ends the search early", "", 2, 1, false},
      {"capacity above 128 sends nothing", "", 129, 0, true},
      {"no answer leaves the count", R"(,"devices":[{"mac":"00:0f:7c:00:00:09","silent":true}])", 4,
       0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.devices);
    std::vector<DeviceSearchRecord> records(static_cast<size_t>(c.capacity));
    long count = c.capacity;
    EXPECT_EQ(search_.Run(1, records.data(), &count), c.result);
    EXPECT_EQ(count, c.capacity);
    if (c.nothingSent) {
      EXPECT_TRUE(lanPackets(*sim_).empty());
    }
  }
}

TEST_F(SearchOnLoopback, SetAddressIsAnsweredByTheDeviceWithItsNewAddress) {
  start();
  DeviceSearchRecord r = target("00:0F:7C:00:00:02");
  std::snprintf(r.chAddress, sizeof r.chAddress, "10.0.0.77");
  std::snprintf(r.chAddress2, sizeof r.chAddress2, "255.255.255.0");
  r.wPort = 8081;
  long count = 1;
  ASSERT_EQ(search_.Run(2, &r, &count), 1);
  EXPECT_STREQ(r.chAddress, "10.0.0.77");
  EXPECT_EQ(r.wPort, 8081);
  EXPECT_STREQ(r.chMac, "00:0f:7c:00:00:02");
  auto packets = lanPackets(*sim_);
  ASSERT_EQ(packets.size(), 1u);
  const std::string& p = packets[0];
  EXPECT_EQ(p.substr(0, 18), "514d5f5345545f4950");  // "QM_SET_IP"
  EXPECT_EQ(p.substr(32, 2), "02");
  EXPECT_EQ(p.substr(36, 12), "000f7c000002");
  EXPECT_EQ(p.substr(48, 10), "61646d696e");  // "admin"
  EXPECT_EQ(p.substr(112, 8), "0a00004d");    // 10.0.0.77
  EXPECT_EQ(p.substr(144, 4), "911f");        // 8081
  EXPECT_EQ(p.substr(148, 4), "0000");        // no checksum but for code 4
}

TEST_F(SearchOnLoopback, RefusedPasswordAndForeignAnswers) {
  start(R"(,"stranger":"00:0f:7c:00:00:66")");
  // The addressed device refuses (its answer is not marked): 0.
  DeviceSearchRecord wrong = target("00:0f:7c:00:00:01", "admin", "nope");
  long count = 1;
  EXPECT_EQ(search_.Run(3, &wrong, &count), 0);
  // Another device's marked answer to a reset does not count for the addressed one.
  DeviceSearchRecord reset = target("00:0f:7c:00:00:03");
  ASSERT_EQ(search_.Run(3, &reset, &count), 1);
  EXPECT_STREQ(reset.chMac, "00:0f:7c:00:00:03");
  EXPECT_STREQ(reset.chAddress, "10.0.0.7");
  // A MAC that is not one sends nothing.
  DeviceSearchRecord bad = target("not-a-mac");
  EXPECT_EQ(search_.Run(2, &bad, &count), 0);
  EXPECT_EQ(lanPackets(*sim_).size(), 2u);
}

TEST_F(SearchOnLoopback, CommandCarriesItsChecksum) {
  start();
  DeviceSearchRecord r = target("00:0f:7c:00:00:01");
  std::snprintf(r.chAddress, sizeof r.chAddress, "10.0.0.5");
  long count = 1;
  ASSERT_EQ(search_.Run(4, &r, &count), 1);
  auto packets = lanPackets(*sim_);
  ASSERT_EQ(packets.size(), 1u);
  std::vector<uint8_t> bytes(76);
  for (size_t i = 0; i < 76; ++i) bytes[i] = uint8_t(std::stoi(packets[0].substr(2 * i, 2), 0, 16));
  uint32_t sum = 0;
  for (int i = 0; i < 74; i += 2) sum = (sum + (bytes[i] | bytes[i + 1] << 8)) & 0xFFFF;
  EXPECT_EQ(bytes[74] | bytes[75] << 8, static_cast<int>(~sum & 0xFFFF));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes.data()), 6), "QM_CMD");
}

TEST_F(SearchOnLoopback, RawTextCommand) {
  start();
  DeviceSearchRecord r{};
  std::snprintf(r.chCommand, sizeof r.chCommand, "QM_BLINK");
  std::snprintf(r.chMac, sizeof r.chMac, "00:0f:7c:00:00:02");
  std::snprintf(r.chArgument, sizeof r.chArgument, "LED=ON;TIME=30;EXTRA=1");
  long count = 1;
  EXPECT_EQ(search_.Run(7, &r, &count), 0);  // no device answers an unaddressed text
  auto packets = lanPackets(*sim_);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].substr(0, 16), "514d5f424c494e4b");  // "QM_BLINK"
  EXPECT_EQ(packets[0].substr(32, 2), "07");
  // At offset 56, twenty bytes of the argument.
  EXPECT_EQ(packets[0].substr(112, 40), "4c45443d4f4e3b54494d453d33303b4558545241");
}

// A pair of network namespaces joined by a veth: the devices in one, the
// search in the other, with the default ports and the subnet's broadcast.
class SearchInNamespaces : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
    if (std::system("command -v ip >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs ip";
    prefix_ = "ls" + std::to_string(getpid() % 100000);
    lab("down");
    if (!lab("up")) {
      lab("down");
      GTEST_SKIP() << "network namespaces cannot be made here";
    }
    up_ = true;
  }
  void TearDown() override {
    if (home_ >= 0) {
      setns(home_, CLONE_NEWNET);
      close(home_);
    }
    devices_.stop();
    if (up_) lab("down");
    installSearchSettings(SearchSettings{});
    platform::setTimeScale(1);
  }
  // The simulated devices in the one namespace, this thread in the other.
  void devicesAndViewer() {
    record_ = "/tmp/" + prefix_ + "_lan.jsonl";
    ASSERT_NE(
        simulatorIn("b", devices_, {"--record", record_}, {},
                    std::string("lan_search={\"bind\":\"0.0.0.0\",\"devices\":") + kDevices + "}"),
        0);
    ASSERT_NO_FATAL_FAILURE(enterViewer());
  }
  // The simulator in namespace <prefix>`ns` (a or b); its port, 0 when it did
  // not start.
  uint16_t simulatorIn(const char* ns, protocol_test::Child& child,
                       std::vector<std::string> options, const std::string& scenario,
                       const std::string& setting = "") {
    std::vector<std::string> argv = {"/bin/ip", "netns", "exec", prefix_ + ns};
    for (std::string& a : protocol_test::devsimCommand(
             std::move(options),
             setting.empty() ? std::vector<std::string>{} : std::vector{setting}, scenario))
      argv.push_back(std::move(a));
    return protocol_test::startDevsim(child, argv);
  }
  void enterViewer() {
    home_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int ns = open(("/var/run/netns/" + prefix_ + "a").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(ns, 0);
    ASSERT_EQ(setns(ns, CLONE_NEWNET), 0);  // this thread alone moves
    close(ns);
  }
  bool lab(const char* action) {
    const std::string script = protocol_test::sourceDir() + "/tests/streamcore/lan_search_lab.sh";
    return std::system((script + " " + action + " " + prefix_ + " >/dev/null 2>&1").c_str()) == 0;
  }

  std::string prefix_;
  std::string record_;
  bool up_ = false;
  int home_ = -1;
  protocol_test::Child devices_;
};

TEST_F(SearchInNamespaces, DefaultPortsAcrossALink) {
  ASSERT_NO_FATAL_FAILURE(devicesAndViewer());

  SearchSettings s;
  s.broadcastAddress = "10.77.0.255";
  installSearchSettings(s);
  platform::setTimeScale(20);
  BroadcastSearch search(nullptr);
  std::vector<DeviceSearchRecord> records(30);
  long count = 30;
  ASSERT_EQ(search.Run(1, records.data(), &count), 1);
  EXPECT_EQ(count, 3);
  DeviceSearchRecord reset{};
  std::snprintf(reset.chMac, sizeof reset.chMac, "00:0f:7c:00:00:02");
  std::snprintf(reset.chUser, sizeof reset.chUser, "admin");
  std::snprintf(reset.chPassword, sizeof reset.chPassword, "1234");
  EXPECT_EQ(search.Run(3, &reset, &count), 1);
  std::remove(record_.c_str());
}

// The viewer's namespace has a link and no default route, so the limited
// broadcast (the program's own setting) has no way out: the request goes out
// on the link's broadcast address instead, and the devices there answer.
TEST_F(SearchInNamespaces, WithoutADefaultRouteTheLinksBroadcastIsUsed) {
  ASSERT_NO_FATAL_FAILURE(devicesAndViewer());

  installSearchSettings(SearchSettings{});  // 255.255.255.255, the default ports
  platform::setTimeScale(20);
  BroadcastSearch search(nullptr);
  std::vector<DeviceSearchRecord> records(30);
  long count = 30;
  ASSERT_EQ(search.Run(1, records.data(), &count), 1);
  EXPECT_EQ(count, 3);
  std::remove(record_.c_str());
}

// scripts/run.sh starts the first-run simulators beside the program: they
// answer its own search (the limited broadcast and the default ports, or a
// link's broadcast where there is no default route) with their loopback
// address and port, and answer nobody on another machine of the LAN.
TEST_F(SearchInNamespaces, TheFirstRunSimulatorsAnswerTheProgramOnTheirMachineOnly) {
  ASSERT_NO_FATAL_FAILURE(enterViewer());
  installSearchSettings(SearchSettings{});
  platform::setTimeScale(20);
  struct Case {
    const char* name;
    const char* simulatorsIn;  // the namespace of the simulators; the viewer is in a
    bool defaultRoute;
    bool found;
  };
  const Case cases[] = {
      {"beside the program, no default route", "a", false, true},
      {"beside the program, the limited broadcast", "a", true, true},
      {"another machine of the LAN", "b", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.defaultRoute) {
      ASSERT_EQ(std::system(("ip -n " + prefix_ + "a route replace default dev " + prefix_ +
                             "va >/dev/null 2>&1")
                                .c_str()),
                0);
    }
    const std::string record = "/tmp/" + prefix_ + "_first_run.jsonl";
    std::remove(record.c_str());
    protocol_test::Child camera, recorder;
    const uint16_t cameraPort =
        simulatorIn(c.simulatorsIn, camera, {"--record", record}, "first_run_camera.json");
    const uint16_t recorderPort =
        simulatorIn(c.simulatorsIn, recorder, {}, "first_run_recorder.json");
    ASSERT_NE(cameraPort, 0);
    ASSERT_NE(recorderPort, 0);

    BroadcastSearch search(nullptr);
    std::vector<DeviceSearchRecord> records(30);
    long count = 30;
    const int result = search.Run(1, records.data(), &count);
    std::ifstream requests(record);
    const std::string seen((std::istreambuf_iterator<char>(requests)), {});
    EXPECT_NE(seen.find("\"method\": \"LAN\""), std::string::npos) << "the request arrived";
    std::remove(record.c_str());
    if (!c.found) {
      EXPECT_EQ(result, 0);
      continue;
    }
    ASSERT_EQ(result, 1);
    ASSERT_EQ(count, 2);
    std::vector<std::string> found;
    for (int i = 0; i < 2; ++i)
      found.push_back(std::string(records[i].chAddress) + ":" + std::to_string(records[i].wPort) +
                      " kind " + std::to_string(records[i].bKind));
    std::sort(found.begin(), found.end());
    std::vector<std::string> want = {"127.0.0.1:" + std::to_string(cameraPort) + " kind 17",
                                     "127.0.0.1:" + std::to_string(recorderPort) + " kind 113"};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(found, want);
  }
}

TEST(SearchPacket, RepliesOfAnySizeAreReadSafely) {
  SearchPacket p;
  uint8_t bytes[80] = {};
  EXPECT_FALSE(ReadSearchPacket(bytes, 75, p));
  EXPECT_FALSE(ReadSearchPacket(bytes, 77, p));
  EXPECT_TRUE(ReadSearchPacket(bytes, 76, p));
  bytes[17] = 4;
  bytes[56] = 192;
  bytes[57] = 168;
  bytes[58] = 1;
  bytes[59] = 20;
  bytes[72] = 0x50;
  ASSERT_TRUE(ReadSearchPacket(bytes, 76, p));
  DeviceSearchRecord r{};
  FillSearchRecord(p, true, r);
  EXPECT_EQ(r.bKind, 4);
  EXPECT_STREQ(r.chAddress, "192.168.1.20");
  EXPECT_EQ(r.wPort, 80);
  uint8_t back[76];
  WriteSearchPacket(p, back);
  EXPECT_EQ(std::memcmp(back, bytes, 76), 0);
}

}  // namespace
}  // namespace live
