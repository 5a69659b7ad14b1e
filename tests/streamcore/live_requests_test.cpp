// QMX_Request and QMX_RemoCtrlDev on open channels, through CQMX_LIVE against
// the device simulator: the channel keys of a multi-channel recorder steering
// its stream, requests for another host never carrying a channel's
// credentials, family-2 requests translated while other channels keep
// delivering, and remote-control keys reaching a recorder's serial bus.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "live_fixture.h"
#include "streamcore/protocol/base/command_table.h"
#include "streamcore/protocol/base/remote_control.h"

namespace {

using protocol_test::DevSim;
using protocol_test::RecordedRequest;

using livetest::familyTwoRecorder;
using livetest::waitUntil;

class LiveRequestsTest : public livetest::LiveFixture {
 protected:
  void SetUp() override { ASSERT_EQ(initial(), 1); }

  int login(const DevSim& sim, LoginBlock& block, long& channel, livetest::Recorder& to) {
    return loginTo(sim, block, channel, &to);
  }

  // One request; the answer as text (empty unless the result is 1).
  int request(long channel, const std::string& url, std::string& answer,
              const char* authorization = "admin:1234", unsigned long capacity = 4096,
              uint8_t flag = 0) {
    std::vector<char> buffer(capacity + 1, '\x7f');
    unsigned long length = capacity;
    std::string text = url;
    tagQMX_Request r{text.data(), flag};
    const int result =
        live.QMX_Request(static_cast<unsigned char>(channel), const_cast<char*>(authorization), &r,
                         buffer.data(), &length);
    answer.assign(buffer.data(), result == 1 ? length : 0);
    if (result != 1) {
      // Nothing is written past what the caller gave, and nothing at all on failure.
      EXPECT_EQ(buffer[capacity], '\x7f');
    }
    return result;
  }

  static std::string base(const DevSim& sim) {
    return "http://127.0.0.1:" + std::to_string(sim.port());
  }
};

std::vector<std::string> setParameters(const DevSim& sim) {
  std::vector<std::string> out;
  for (const RecordedRequest& r : sim.requests()) {
    if (r.method != "SET_PARAMETER") continue;
    const std::string text = r.head + r.body;
    const size_t at = text.find("video_ch=");
    if (at == std::string::npos) continue;
    out.push_back(text.substr(at, text.find_first_of("\r\n", at) - at));
  }
  return out;
}

// The channel keys of a 16-channel recorder select what it puts into its stream;
// the answer is the current devices' "0\nOK\n".
TEST_F(LiveRequestsTest, ChannelKeysSteerAMultiChannelRecordersStream) {
  DevSim sim({"login.fields.Product-ID-Minor=\"436\"", "login.omit=[\"Stream-Format\"]"});
  ASSERT_NE(sim.port(), 0);
  LoginBlock block{};
  block.bStreamFormat = 0;
  block.nChannelGroup = 0;
  long channel = 0;
  ASSERT_EQ(login(sim, block, channel, calls), 1) << block.nResult;
  ASSERT_EQ(block.wWebServer, 39);
  ASSERT_TRUE(waitUntil([&] { return calls.bitsCount() >= 1; }, 15000));

  struct Case {
    int key;
    bool byHost;  // channel 0: the channel named by the URL's host and port
    const char* sent;
  };
  const Case cases[] = {
      {58, false, "video_ch=4"},
      {115, false, "video_ch=1 2 3 4"},
      {26, true, "video_ch=5 6 7 8"},
      {26, false, "video_ch=9 10 11 12"},
      {120, false, "video_ch=10"},
      {16, true, "video_ch=1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16"},
      {123, false, "video_ch=1 2 3 4"},
      {123, false, nullptr},  // the quad sequence goes off: nothing is sent
  };
  size_t seen = setParameters(sim).size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    char data[32];
    std::snprintf(data, sizeof data, "01 %x", c.key);
    std::string answer;
    const std::string url =
        base(sim) + "/cgi-bin/user/Serial.cgi?action=write&device=MASTER&data=" + data;
    ASSERT_EQ(request(c.byHost ? 0 : channel, url, answer), 1);
    EXPECT_EQ(answer, "0\nOK\n");
    const auto sent = setParameters(sim);
    if (!c.sent) {
      EXPECT_EQ(sent.size(), seen);
      continue;
    }
    ASSERT_EQ(sent.size(), seen + 1);
    EXPECT_EQ(sent.back(), c.sent);
    seen = sent.size();
  }
  // The stream goes on after its channel group changed.
  const size_t before = calls.bitsCount();
  EXPECT_TRUE(waitUntil([&] { return calls.bitsCount() > before + 2; }, 15000));

  // A key the channel does not steer goes to the device as it is, once.
  std::string answer;
  ASSERT_EQ(
      request(channel, base(sim) + "/cgi-bin/user/Serial.cgi?action=write&device=MASTER&data=01 30",
              answer),
      1);
  EXPECT_EQ(answer, "0\nOK\n");
  EXPECT_EQ(setParameters(sim).size(), seen);
  int posted = 0;
  for (const RecordedRequest& r : sim.requests())
    if (r.method == "POST" && r.path == "/cgi-bin/user/Serial.cgi") ++posted;
  EXPECT_EQ(posted, 1);
}

// A request that names another device goes there with the caller's own
// credentials, never with those of the channel it was aimed at; one with a line
// break goes nowhere.
TEST_F(LiveRequestsTest, RequestsForAnotherHostAndForgedLines) {
  DevSim sim({"login.fields.Product-ID-Minor=\"562\""});
  DevSim other({"login.fields.Product-ID-Minor=\"562\"", "users={\"guest\": \"pw\"}"});
  ASSERT_NE(sim.port(), 0);
  ASSERT_NE(other.port(), 0);
  LoginBlock block{};
  block.bStreamFormat = 1;
  long channel = 0;
  ASSERT_EQ(login(sim, block, channel, calls), 1) << block.nResult;

  std::string answer;
  EXPECT_EQ(request(channel, base(other) + "/cgi-bin/user/Config.cgi?action=get&category=Network.*",
                    answer, "guest:pw"),
            1);
  const auto there = other.requests();
  ASSERT_FALSE(there.empty());
  EXPECT_NE(there.back().head.find("Z3Vlc3Q6cHc="), std::string::npos);      // guest:pw
  EXPECT_EQ(there.back().head.find("YWRtaW46MTIzNA=="), std::string::npos);  // admin:1234

  for (const char* forged :
       {"/cgi-bin/user/Config.cgi?action=get\r\nX-Forged: 1", "/cgi-bin/user/Forged.cgi\n"}) {
    SCOPED_TRACE(forged);
    EXPECT_EQ(request(channel, base(sim) + forged, answer), 0);
    EXPECT_EQ(request(0, base(sim) + forged, answer), 0);
  }
  for (const RecordedRequest& r : sim.requests())
    EXPECT_EQ((r.target + r.head).find("Forged"), std::string::npos) << r.target;
  live.QMX_Exit();
}

// Family-2 recorders answer in the current devices' vocabulary through the
// export, by channel number or by host and port; a long request holds up no
// other channel; an answer larger than the caller's buffer is refused whole.
TEST_F(LiveRequestsTest, RecorderRequestsAreTranslated) {
  DevSim dvr(
      familyTwoRecorder("529K", "1046",
                        {"dvr2.fps=10",
                         "dvr2.faults=[{\"kind\": \"slow\", \"path\": \"/getrecordsetting.cgi\", "
                         "\"after\": 0, \"seconds\": 6}]"}));
  DevSim cam({"login.fields.Product-ID-Minor=\"562\""});
  ASSERT_NE(dvr.port(), 0);
  ASSERT_NE(cam.port(), 0);
  LoginBlock block{};
  long channel = 0;
  ASSERT_EQ(login(dvr, block, channel, calls), 1) << block.nResult;
  ASSERT_EQ(block.wWebServer, 7);
  livetest::Recorder camera;
  LoginBlock camBlock{};
  camBlock.bStreamFormat = 1;
  long camChannel = 0;
  ASSERT_EQ(login(cam, camBlock, camChannel, camera), 1) << camBlock.nResult;

  std::string answer;
  ASSERT_EQ(request(channel, base(dvr) + "/cgi-bin/user/Time.cgi?action=get", answer), 1);
  EXPECT_EQ(answer, "0\nOK\n2009/03/01 Sun 10:05:00\n");
  ASSERT_EQ(
      request(0,
              base(dvr) + "/cgi-bin/supervisor/"
                          "Time.cgi?action=set&year=2010&month=7&day=4&hour=13&minute=14&second=15",
              answer),
      1);
  ASSERT_EQ(request(0, base(dvr) + "/cgi-bin/user/Time.cgi?action=get", answer), 1);
  EXPECT_EQ(answer, "0\nOK\n2010/07/04 Sun 13:14:15\n");
  ASSERT_EQ(
      request(channel, base(dvr) + "/cgi-bin/user/Firmware.cgi?action=get&information=version",
              answer),
      1);
  EXPECT_EQ(answer, "0\nOK\nFirmware-Version=1046\n");
  // Too small for the whole answer: refused, nothing written.
  EXPECT_EQ(
      request(channel, base(dvr) + "/cgi-bin/user/Time.cgi?action=get", answer, "admin:1234", 10),
      -1);

  // The recorder takes its time over the record settings; the camera goes on.
  std::atomic<bool> done{false};
  int slowResult = 0;
  std::thread slow([&] {
    std::string a;
    slowResult =
        request(channel, base(dvr) + "/cgi-bin/user/Config.cgi?action=get&category=DVR.", a);
    done = true;
  });
  ASSERT_TRUE(waitUntil(
      [&] {
        for (const RecordedRequest& r : dvr.requests())
          if (r.path == "/GetRecordSetting.cgi") return true;
        return false;
      },
      10000));
  const size_t before = camera.imageCount();
  const bool delivered = waitUntil([&] { return camera.imageCount() > before + 3 || done; }, 5000);
  EXPECT_TRUE(delivered && !done) << "the camera stalled behind the recorder's request";
  slow.join();
  EXPECT_EQ(slowResult, 1);
  live.QMX_Exit();  // before `camera` goes
}

// QMX_RemoCtrlDev: every key of the recorder's own command set reaches its
// serial bus as the command table's packet; a key without a command, a request
// with two targets or none, and an unknown channel send nothing.
TEST_F(LiveRequestsTest, RemoteControlKeysReachTheRecordersBus) {
  // RETR: the recorder itself (its 529K command set) is the master on its bus.
  DevSim dvr(
      familyTwoRecorder("529K", "1046",
                        {"dvr2.fps=10",
                         "dvr2.device_info=\"LIFETIME=3600;MASTERNUM=1;MID=1;MTYPE=1;RETR=1;"
                         "VIDEOMODE=0;USERLEVEL=30;SLAVENUM=1;SID=4;STYPE=1;SPROTOCOL=1;\""}));
  ASSERT_NE(dvr.port(), 0);
  LoginBlock block{};
  long channel = 0;
  ASSERT_EQ(login(dvr, block, channel, calls), 1) << block.nResult;

  streamcore::DeviceCommandTable table(nullptr);
  ASSERT_EQ(table.LoadCtrlFile(), 1);
  table.MatchDevices();
  constexpr uint8_t kRecorder529 = 23;
  const streamcore::DeviceRecord* record = table.RecordOf(kRecorder529);
  ASSERT_NE(record, nullptr);
  table.bHostAddress = 1;  // MID of the simulator's device information

  auto busRequests = [&] {
    std::vector<RecordedRequest> out;
    for (const RecordedRequest& r : dvr.requests())
      if (r.path == "/RS485Cmd.cgi") out.push_back(r);
    return out;
  };
  auto send = [&](long ch, const streamcore::RemoteControlRequest& r) {
    uint8_t bytes[16];
    streamcore::WriteRemoteControlRequest(r, bytes);
    return live.QMX_RemoCtrlDev(static_cast<unsigned char>(ch), reinterpret_cast<long>(bytes));
  };

  size_t sent = 0;
  int keys = 0;
  for (int key = 0; key < streamcore::kKeySections; ++key) {
    SCOPED_TRACE(key);
    streamcore::RemoteControlRequest r;
    r.bHostNumber = 1;
    r.wKeyIndex = static_cast<uint16_t>(key);
    streamcore::SerialPacket expected;
    const int n = streamcore::ComposeSerialPacket(table, 60, record->aKeys[key], 1, expected);
    const int result = send(channel, r);
    const auto bus = busRequests();
    if (n == 0) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(bus.size(), sent);
      continue;
    }
    EXPECT_EQ(result, 1);
    ASSERT_EQ(bus.size(), sent + 1);
    sent = bus.size();
    ++keys;
    EXPECT_EQ(bus.back().target, "/RS485Cmd.cgi?Control=521K&MASTER=1&Cookie=5A3C9E01");
    EXPECT_EQ(bus.back().body,
              std::string(reinterpret_cast<const char*>(expected), expected[0] + 3u));
  }
  EXPECT_GT(keys, 10);

  streamcore::RemoteControlRequest both;
  both.bHostNumber = 1;
  both.bCameraNumber = 1;
  EXPECT_EQ(send(channel, both), 0);
  EXPECT_EQ(send(channel, streamcore::RemoteControlRequest{}), 0);
  streamcore::RemoteControlRequest host;
  host.bHostNumber = 1;
  host.wKeyIndex = 3;
  EXPECT_EQ(send(channel + 1, host), 0);
  EXPECT_EQ(live.QMX_RemoCtrlDev(static_cast<unsigned char>(channel), 0), 0);
  EXPECT_EQ(busRequests().size(), sent);
}

}  // namespace
