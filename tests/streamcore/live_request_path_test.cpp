// The request path without a channel, and the serial-key plan of multi-channel
// recorders.
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "protocol_devsim.h"
#include "streamcore/live/request_path.h"
#include "streamcore/protocol/base/command_table.h"
#include "streamcore/protocol/dvr/log_query_worker.h"

namespace live {
namespace {

using protocol_test::DevSim;

// Drives the engine's request path without a live channel, from plain text work up to whole
// requests. The helpers are called directly first: URL clean-up, the answer writer, and
// PlanSerialKey, which turns a key and a recorder's state into channels to send and a next state.
// The later tests pair a simulator with a Context and check the return code, the answer and what
// the simulator received. An answer's length goes in as capacity and comes out as bytes written,
// so it is reset before each reuse.
TEST(RequestPath, UrlsMadeReadyForSending) {
  struct Case {
    const char* url;
    bool ok;
    const char* out;
    int nat;
  };
  const Case cases[] = {
      {"http://10.0.0.5:8080/cgi-bin/user/Config.cgi?action=get", true,
       "http://10.0.0.5:8080/cgi-bin/user/Config.cgi?action=get", 0},
      {"http://NAT:rec1:80/cgi-bin/a.cgi", true, "http://rec1:80/cgi-bin/a.cgi", 1},
      {"NAT:rec1/cgi-bin/a.cgi", true, "http://rec1/cgi-bin/a.cgi", 1},
      // "NAT:" elsewhere in the text is only text.
      {"http://host/cgi-bin/a.cgi?name=NAT:x", true, "http://host/cgi-bin/a.cgi?name=NAT:x", 0},
      {"http://host/cgi-bin/a.cgi?x=1\r\nX-Evil: 1", false, "", 0},
      {"http://host/cgi-bin/a.cgi?x=1\n", false, "", 0},
      {"ftp://host/x", false, "", 0},
      {"http://host:0/x", false, "", 0},
      {"http://host:70000/x", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::string out;
    // Starts at a value no case expects, so the function has to set it for a plain host too.
    int nat = -1;
    EXPECT_EQ(NormaliseRequestUrl(c.url, out, nat), c.ok);
    // A refused URL leaves nothing to compare; the empty text and 0 in those rows are fillers.
    if (!c.ok) continue;
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(nat, c.nat);
  }
  std::string host;
  uint32_t port = 0;
  // The URL names no port, so the HTTP default of 80 has to be filled in.
  ASSERT_TRUE(RequestHostPort("http://cam.example/cgi-bin/x", host, port));
  EXPECT_EQ(host, "cam.example");
  EXPECT_EQ(port, 80u);
}

TEST(RequestPath, AnswersAreWrittenWholeOrNotAtAll) {
  char buffer[8];
  std::memset(buffer, 'x', sizeof buffer);
  // The OK answer is five bytes, one more than this capacity. The refusal must set the length to 0
  // and leave the buffer untouched.
  unsigned long length = 4;
  EXPECT_FALSE(WriteAnswer(kRequestAnswerOk, buffer, &length));
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(buffer[0], 'x');
  // An exact fit is accepted: the terminator is an extra and does not count towards the space
  // needed.
  length = 5;
  ASSERT_TRUE(WriteAnswer(kRequestAnswerOk, buffer, &length));
  EXPECT_EQ(length, 5u);
  EXPECT_EQ(std::string(buffer, 5), "0\nOK\n");
  EXPECT_EQ(buffer[5], 'x');  // no room for a terminator: none written
  length = sizeof buffer;
  ASSERT_TRUE(WriteAnswer(kRequestAnswerOk, buffer, &length));
  EXPECT_EQ(buffer[5], '\0');
}

struct KeyCase {
  const char* name;
  int key;
  SerialKeyState now;
  const char* channels;
  int32_t cut;
  int32_t sub;
};

// Builds the state a key is pressed in. As the cases below use it, cut mode 0 shows the single
// channel in sub, 1 to 4 a quad, 5 and 6 the first and last nine of sixteen, and 7 all sixteen.
// Quad n covers channels 4n-3 to 4n, so quad 3 is 9 to 12.
SerialKeyState on(uint16_t type, int32_t cut, int32_t sub, int32_t multi, uint8_t single = 0,
                  uint8_t quad = 0) {
  SerialKeyState s;
  s.wWebServer = type;
  s.nDevcmdCutMode = cut;
  s.nDevcmdSubChannel = sub;
  s.nMultiSubChannel = multi;
  s.bSingleSequenceOn = single;
  s.bQuadSequenceOn = quad;
  return s;
}

TEST(RequestPath, SerialKeysSelectTheRecordersChannels) {
  // The device type decides how many channels there are: here 39 and 75 have 16, 40, 46 and 68
  // have 8, and 45 has 4. Stepping wraps at that count, while a type without a group stays on its
  // channel. Keys 119 to 122 pick a place within the current quad; from single channel 6 that is
  // quad 2, so key 120 gives its second channel, 6.
  const KeyCase cases[] = {
      {"single channel 7", 61, on(39, 7, 0, 3), "7", 0, 7},
      {"all sixteen", 16, on(39, 0, 4, 4), "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16", 7, 0},
      {"next after the last of 16", 22, on(75, 0, 16, 16), "1", 0, 1},
      {"next", 22, on(40, 0, 3, 3), "4", 0, 4},
      {"previous below the first of 8", 23, on(46, 0, 1, 1), "8", 0, 8},
      {"previous below the first of a key-code recorder's 8", 23, on(68, 0, 1, 1), "8", 0, 8},
      {"next on a type without group", 22, on(17, 0, 2, 2), "2", 0, 2},
      {"nine of 16 from five", 25, on(39, 5, 0, 1), "8 9 10 11 12 13 14 15 16", 6, 0},
      {"nine of 16", 25, on(39, 7, 0, 1), "1 2 3 4 5 6 7 8 9", 5, 0},
      {"nine of 8", 25, on(40, 1, 0, 1), "1 2 3 4 5 6 7 8", 5, 0},
      {"nine on 4: nothing", 25, on(45, 1, 0, 1), "", 1, 0},
      {"next quad of 16 after 3", 26, on(39, 3, 0, 1), "13 14 15 16", 4, 0},
      {"next quad of 16 after 4", 26, on(39, 4, 0, 1), "1 2 3 4", 1, 0},
      {"next quad of 8", 26, on(40, 1, 0, 1), "5 6 7 8", 2, 0},
      {"quad of 4 shown: nothing", 26, on(45, 1, 0, 1), "", 1, 0},
      {"quad three", 117, on(39, 0, 2, 2), "9 10 11 12", 3, 0},
      {"second of the single channel's quad", 120, on(39, 0, 6, 6), "6", 0, 6},
      {"third of quad two", 121, on(39, 2, 0, 1), "7", 0, 7},
      {"fourth of quad four", 122, on(39, 4, 0, 1), "16", 0, 16},
      {"in nine: nothing", 119, on(39, 5, 0, 1), "", 5, 0},
      {"no single channel: the first quad", 119, on(39, 0, 40, 1), "1", 0, 1},
  };
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    SerialKeyPlan plan;
    // A key that has no effect in the current view still succeeds, with an empty channel list and
    // the cut mode kept.
    ASSERT_TRUE(PlanSerialKey(c.key, c.now, plan));
    EXPECT_EQ(plan.channels, c.channels);
    EXPECT_EQ(plan.next.nDevcmdCutMode, c.cut);
    EXPECT_EQ(plan.next.nDevcmdSubChannel, c.sub);
  }
  SerialKeyPlan plan;
  // These two are not serial keys at all, which is reported by false and not by an empty plan.
  EXPECT_FALSE(PlanSerialKey(17, on(39, 0, 1, 1), plan));
  EXPECT_FALSE(PlanSerialKey(124, on(39, 0, 1, 1), plan));
}

TEST(RequestPath, SequenceKeysToggle) {
  SerialKeyPlan plan;
  // Key 37 switches the single-channel sequence on (sending the current
  // channel) and off (sending nothing).
  ASSERT_TRUE(PlanSerialKey(37, on(39, 0, 5, 5, 0, 1), plan));
  EXPECT_EQ(plan.channels, "5");
  EXPECT_EQ(plan.next.bSingleSequenceOn, 1);
  EXPECT_EQ(plan.next.bQuadSequenceOn, 0);
  // The state passed in lies inside the plan being written, so the old flags must be read before
  // the plan is overwritten.
  ASSERT_TRUE(PlanSerialKey(37, plan.next, plan));
  EXPECT_EQ(plan.channels, "");
  EXPECT_EQ(plan.next.bSingleSequenceOn, 0);
  // Key 123 likewise for the quad sequence; any other key ends both.
  ASSERT_TRUE(PlanSerialKey(123, on(39, 0, 5, 5, 1, 0), plan));
  // The quad sequence begins at quad one, although channel 5 was on show.
  EXPECT_EQ(plan.channels, "1 2 3 4");
  EXPECT_EQ(plan.next.bQuadSequenceOn, 1);
  EXPECT_EQ(plan.next.bSingleSequenceOn, 0);
  // Both flags go in set, a state the two sequence keys do not produce, to show that another key
  // clears each of them.
  ASSERT_TRUE(PlanSerialKey(60, on(39, 1, 0, 1, 1, 1), plan));
  EXPECT_EQ(plan.next.bQuadSequenceOn, 0);
  EXPECT_EQ(plan.next.bSingleSequenceOn, 0);
}

TEST(RequestPath, KeyTwentySixThreeTimesWalksTheQuads) {
  SerialKeyState s = on(52, 1, 0, 1);
  std::vector<std::string> sent;
  for (int i = 0; i < 3; ++i) {
    SerialKeyPlan plan;
    ASSERT_TRUE(PlanSerialKey(26, s, plan));
    sent.push_back(plan.channels);
    // The next state has to be carried over by the caller. Starting in quad 1, the three presses
    // give quads 2, 3 and 4.
    s = plan.next;
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"5 6 7 8", "9 10 11 12", "13 14 15 16"}));
}

// A context with the command table, as QMX_Initial makes it.
struct Context {
  LiveContext context{};
  streamcore::DeviceCommandTable table{nullptr};
  Context() {
    // The table is loaded first and matched second, and the context gets only a pointer to it, so
    // the two must live together.
    table.LoadCtrlFile();
    table.MatchDevices();
    context.pDeviceCommandTable = &table;
  }
  // The destructor body runs before the members are destroyed, so a log query still under way is
  // stopped while the context and the table exist.
  ~Context() { streamcore::StopLogQuery(&context); }
};

std::string url(const DevSim& sim, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(sim.port()) + path;
}

TEST(RequestWithoutChannel, CurrentDeviceAnswersDirectly) {
  DevSim sim;
  Context c;
  char answer[4096];
  unsigned long length = sizeof answer;
  ASSERT_EQ(RequestWithoutChannel(
                &c.context, 2, "admin:1234",
                url(sim, "/cgi-bin/user/Config.cgi?action=get&category=DVR.Misc.*").c_str(), answer,
                &length, {}),
            1);
  // rfind with position 0 tests for a prefix: the rest of the category follows in the answer and
  // is not compared.
  EXPECT_EQ(std::string(answer, length).rfind("0\nOK\nDVR.Misc.Interface.BaudRate=9600\n", 0), 0u);

  // A set of a camera's serial device is remembered for the remote-control keys.
  length = sizeof answer;
  ASSERT_EQ(RequestWithoutChannel(
                &c.context, 2, "admin:1234",
                url(sim, "/cgi-bin/user/Config.cgi?action=set&DVR.Device.CH3.Protocol=P-D").c_str(),
                answer, &length, {}),
            1);
  streamcore::ChannelDeviceEntry e;
  // The 2 is the one passed as second argument of the request, and the 3 comes from CH3 in the
  // URL.
  ASSERT_TRUE(c.table.CameraDevice(2, 3, e));
  EXPECT_EQ(e.bDeviceIndex, 18);

  // An answer larger than the caller's buffer is refused, not cut.
  char small[16];
  // Sixteen bytes would hold the status lines but not the whole configuration.
  length = sizeof small;
  EXPECT_EQ(
      RequestWithoutChannel(&c.context, 0, "admin:1234",
                            url(sim, "/cgi-bin/user/Config.cgi?action=get&category=*").c_str(),
                            small, &length, {}),
      -1);
  EXPECT_EQ(length, 0u);

  // The device's own error.
  length = sizeof answer;
  EXPECT_EQ(RequestWithoutChannel(&c.context, 0, "admin:1234",
                                  url(sim, "/cgi-bin/user/Config.cgi?action=explode").c_str(),
                                  answer, &length, {}),
            -1);
}

TEST(RequestWithoutChannel, NetworkBackupQueryOfACurrentDeviceGoesToTheDevice) {
  DevSim sim({R"(lists={"search_list":"Count=1\nItem1=a\n"})"});
  Context c;
  char answer[4096];
  unsigned long length = sizeof answer;
  ASSERT_EQ(RequestWithoutChannel(
                &c.context, 0, "admin:1234",
                url(sim, "/cgi-bin/supervisor/NetworkBk.cgi?action=query&type=search_list").c_str(),
                answer, &length, {}),
            1);
  EXPECT_EQ(std::string(answer, length), "0\nOK\nCount=1\nItem1=a\n");
  auto requests = sim.requests();
  // A login comes first, then the query itself. The text after the question mark travels as the
  // body of a POST and no longer in the URL.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/Login.cgi");
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].body, "action=query&type=search_list");
}

TEST(RequestWithoutChannel, RefusedBeforeAnythingIsSent) {
  DevSim sim;
  Context c;
  char answer[256];
  unsigned long length = sizeof answer;
  // A line break in the URL could add a header to the request, so it is refused with 0 before any
  // connection, as is a null URL; the empty request list confirms it.
  EXPECT_EQ(
      RequestWithoutChannel(&c.context, 0, "admin:1234",
                            (url(sim, "/cgi-bin/user/Config.cgi?action=get") + "\r\nX: 1").c_str(),
                            answer, &length, {}),
      0);
  EXPECT_EQ(RequestWithoutChannel(&c.context, 0, "admin:1234", nullptr, answer, &length, {}), 0);
  EXPECT_TRUE(sim.requests().empty());
}

// With these settings the simulator poses as a recorder whose NetworkBk.cgi requests are handled
// by the request path itself, where those of the default simulator are passed on to the device.
std::vector<std::string> recorder(std::vector<std::string> more = {}) {
  more.push_back("dvr2.fps=10");
  more.push_back("login.fields.Product-ID=\"529K\"");
  return more;
}

TEST(RequestWithoutChannel, RecorderDisksAnsweredHere) {
  DevSim sim(recorder());
  Context c;
  char answer[256];
  unsigned long length = sizeof answer;
  ASSERT_EQ(RequestWithoutChannel(
                &c.context, 0, "admin:1234",
                url(sim, "/cgi-bin/supervisor/NetworkBk.cgi?action=query&type=hdd").c_str(), answer,
                &length, {}),
            1);
  EXPECT_EQ(std::string(answer, length), "0\nOK\nACTIVE=1\nHDD=1\nHDD=3\n\n");
  bool cookie = false;
  for (const auto& r : sim.requests()) {
    // The flag stays false if the disk page was never asked for, so the check covers both the
    // request and its cookie at the front of the query.
    if (r.path == "/GetDvrHDD.cgi") cookie = r.query.find("Cookie=") == 0;
  }
  EXPECT_TRUE(cookie);

  length = sizeof answer;
  EXPECT_EQ(RequestWithoutChannel(
                &c.context, 0, "admin:1234",
                url(sim, "/cgi-bin/supervisor/NetworkBk.cgi?action=download&x=1").c_str(), answer,
                &length, {}),
            -3);
  // Unlike the other failures, an unknown action returns -3 together with a text and its length.
  EXPECT_EQ(std::string(answer, length), kAnswerUnknownAction);

  // The disk answer above is 27 bytes long, so eight cannot hold it and the call fails as a whole.
  char tiny[8];
  length = sizeof tiny;
  EXPECT_EQ(RequestWithoutChannel(
                &c.context, 0, "admin:1234",
                url(sim, "/cgi-bin/supervisor/NetworkBk.cgi?action=query&type=hdd").c_str(), tiny,
                &length, {}),
            -1);

  length = sizeof answer;
  // A refused login gives 0, which tells it apart from the -1 for an answer that does not fit.
  EXPECT_EQ(RequestWithoutChannel(
                &c.context, 0, "admin:wrong",
                url(sim, "/cgi-bin/supervisor/NetworkBk.cgi?action=query&type=hdd").c_str(), answer,
                &length, {}),
            0);
}

// The recorder's search list arrives later, through the event callback.
struct ListReports {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::pair<long, std::string>> texts;
  static int callback(long, long code, long text, long user) {
    auto* self = reinterpret_cast<ListReports*>(user);
    std::lock_guard g(self->lock);
    // The text is copied under the lock, so the test can read it after the callback has returned.
    // A null text is kept as an empty string, because a std::string must not be built from null.
    self->texts.emplace_back(code, text ? reinterpret_cast<const char*>(text) : "");
    self->changed.notify_all();
    return 1;
  }
};

TEST(RequestWithoutChannel, RecorderSearchListThroughTheWorker) {
  DevSim sim(recorder());
  Context c;
  ListReports reports;
  QMX_CALLBACKS callbacks{};
  callbacks.pfnGetCallError = &ListReports::callback;
  // The callback is static, so the address of the record travels as user data and is cast back
  // there.
  callbacks.dwUserData = reinterpret_cast<long>(&reports);
  char answer[64];
  unsigned long length = sizeof answer;
  ASSERT_EQ(RequestWithoutChannel(&c.context, 1, "admin:1234",
                                  url(sim,
                                      "/cgi-bin/supervisor/NetworkBk.cgi?action=query&type=search_"
                                      "list&list_num=5&list_type=all&hdd_num=1")
                                      .c_str(),
                                  answer, &length, callbacks),
            1);
  // The immediate answer only says that the query was accepted; the list itself is not part of it.
  EXPECT_EQ(std::string(answer, length), "0\nOK\n");
  std::unique_lock g(reports.lock);
  // The condition is tested before the first wait, so a list that finished before this point is
  // not missed. The 30 seconds only limit how long a failure takes.
  ASSERT_TRUE(reports.changed.wait_for(g, std::chrono::seconds(30), [&] {
    for (const auto& t : reports.texts)
      if (t.second.find("Percent=100") != std::string::npos) return true;
    return false;
  }));
  // The lock is still held here, so a late callback cannot change the vector during the read.
  EXPECT_EQ(reports.texts.front().first, QMX_CALL_SEARCH_LIST);
}

}  // namespace
}  // namespace live
