// Live view of recorders behind NAT (an older family's stream and a current
// recorder's RTSP session), through the program's own libraries as the program
// loads them: the live engine and the download library (which installs
// the connect through Punchlink when its object is made) as shared libraries,
// against the rendezvous server and recorder peer of tools/rendezvous and the
// device simulator behind the peer, all on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "punchlink_loopback.h"
#include "replaycore/replaycore.h"
#include "streamcore/login_block.h"
#include "streamcore/protocol_devsim.h"
#include "streamcore/streamcore.h"

namespace {

using protocol_test::DevSim;

// The encoded frames the engine delivers, counted as they arrive.
struct Frames {
  std::mutex lock;
  std::condition_variable arrived;
  size_t count = 0;

  static int onBits(unsigned char, long, long user) {
    auto* self = reinterpret_cast<Frames*>(user);
    std::lock_guard hold(self->lock);
    ++self->count;
    self->arrived.notify_all();
    return 1;
  }
  // A bound that only guards against a hang: frames come 15 a second.
  bool waitFor(size_t wanted) {
    std::unique_lock hold(lock);
    return arrived.wait_for(hold, std::chrono::seconds(60), [&] { return count >= wanted; });
  }
};

// The search-list texts the engine's query worker sends, kept as they come.
struct ListTexts {
  std::mutex lock;
  std::condition_variable arrived;
  std::vector<std::string> texts;

  static int onCallError(long, long code, long text, long user) {
    if (code != QMX_CALL_SEARCH_LIST || !text) return 0;
    auto* self = reinterpret_cast<ListTexts*>(user);
    std::lock_guard hold(self->lock);
    self->texts.emplace_back(reinterpret_cast<const char*>(text));
    self->arrived.notify_all();
    return 0;
  }
  // The list's last text: its page that completes it, or the end text.
  bool waitForEnd() {
    std::unique_lock hold(lock);
    return arrived.wait_for(hold, std::chrono::seconds(60), [&] {
      return !texts.empty() && (texts.back().find("Percent=100") != std::string::npos ||
                                texts.back().find("Percent=-1") != std::string::npos);
    });
  }
};

// A login of the recorder "rec1" behind its peer, at the port of the service
// behind it.
LoginBlock natLogin(uint16_t port) {
  LoginBlock block{};
  std::snprintf(block.chHost, sizeof block.chHost, "NAT:rec1");
  block.wPort = port;
  return block;
}

class LiveNat : public punchlink_test::Loopback {
 protected:
  // The rendezvous server, and the recorder peer "rec1" in front of `sim`.
  void startLab(const DevSim& sim) {
    ASSERT_NE(sim.port(), 0);
    startServer();
    startRecorder({"--service-port", std::to_string(sim.port())});
    // The loaded Punchlink initialised itself with its defaults; aim it at
    // the loopback server instead.
    DLL_NATSocket_DeInit();
    initLibrary();
  }
};

TEST_F(LiveNat, ALiveLoginToANatHostGoesThroughTheTraversal) {
  // A family-2 recorder: its login, configuration and stream all go over
  // connections the engine opens to the "NAT:" host.
  DevSim sim({"login.legacy=true", "login.banner=false", "login.fields.Product-ID=\"529K\"",
              "login.fields.Firmware-Version=\"1046\"",
              "login.omit=[\"Stream-Format\", \"Video-System\"]", "dvr2.fps=15"});
  startLab(sim);
  if (HasFatalFailure()) return;

  // The program makes the download library's object when its main window
  // starts, before any live view.
  CQMX_PB playback;
  Frames frames;
  QMX_CALLBACKS callbacks{&Frames::onBits, nullptr, nullptr, nullptr,
                          reinterpret_cast<long>(&frames)};
  CQMX_LIVE live;
  ASSERT_EQ(live.QMX_Initial(reinterpret_cast<long>(&callbacks)), 1);

  LoginBlock block = natLogin(sim.port());
  std::snprintf(block.chUser, sizeof block.chUser, "admin");
  std::snprintf(block.chPassword, sizeof block.chPassword, "1234");
  long channel = 0;
  ASSERT_EQ(live.QMX_Login(reinterpret_cast<long>(&channel), reinterpret_cast<long>(&block),
                           sizeof block, 0),
            1)
      << "result " << block.nResult;
  EXPECT_EQ(block.wWebServer, 7);

  // The connections went through the rendezvous server to the recorder named
  // "rec1", the login reached the device behind it, and its pictures came back.
  const std::string request = server_->waitLine("EVENT request");
  EXPECT_NE(request.find("rec1"), std::string::npos) << request;
  const auto requests = sim.waitForRequests(1);
  ASSERT_FALSE(requests.empty());
  EXPECT_NE(requests[0].path.find("Login.cgi"), std::string::npos) << requests[0].path;
  EXPECT_TRUE(frames.waitFor(3));
  live.QMX_Exit();

  // The recorder's list, which a worker of the engine fetches on connections
  // of its own, comes through the traversal too. (The engine serves one
  // caller's callbacks at a time.)
  ListTexts list;
  QMX_CALLBACKS listCallbacks{nullptr, nullptr, nullptr, &ListTexts::onCallError,
                              reinterpret_cast<long>(&list)};
  CQMX_LIVE lister;
  ASSERT_EQ(lister.QMX_Initial(reinterpret_cast<long>(&listCallbacks)), 1);
  std::string url = "http://NAT:rec1:" + std::to_string(sim.port()) +
                    "/cgi-bin/power/NetworkBk.cgi?action=query&type=search_list&command=latest&"
                    "hdd_num=1&list_num=10&list_type=ALL";
  char authorization[] = "admin:1234";
  tagQMX_Request query{url.data(), 0};
  char answer[64] = {};
  unsigned long answerLength = sizeof answer;
  ASSERT_EQ(lister.QMX_Request(0, authorization, &query, answer, &answerLength), 1);
  ASSERT_TRUE(list.waitForEnd());
  EXPECT_NE(list.texts.front().find("Current.Count=10"), std::string::npos) << list.texts.front();
  EXPECT_NE(list.texts.back().find("Percent=100"), std::string::npos) << list.texts.back();
  lister.QMX_Exit();
}

// A current-family recorder streams over RTSP: the session's connection goes
// through the traversal too, carries its RTP interleaved, and pictures arrive
// whichever transport was asked for.
TEST_F(LiveNat, ARecordersRtspStreamComesThroughTheTraversal) {
  DevSim sim({}, "first_run_recorder.json");
  startLab(sim);
  if (HasFatalFailure()) return;
  CQMX_PB playback;

  struct Case {
    const char* name;
    uint8_t transport;  // asked: 0 TCP, 1 UDP
  };
  for (const Case& c : {Case{"asked for TCP", 0}, Case{"asked for UDP", 1}}) {
    SCOPED_TRACE(c.name);
    Frames frames;
    QMX_CALLBACKS callbacks{&Frames::onBits, nullptr, nullptr, nullptr,
                            reinterpret_cast<long>(&frames)};
    CQMX_LIVE live;
    ASSERT_EQ(live.QMX_Initial(reinterpret_cast<long>(&callbacks)), 1);
    LoginBlock block = natLogin(sim.port());
    block.bTransport = c.transport;
    block.bStreamFormat = 255;
    long channel = 0;
    ASSERT_EQ(live.QMX_Login(reinterpret_cast<long>(&channel), reinterpret_cast<long>(&block),
                             sizeof block, 0),
              1)
        << "result " << block.nResult;
    EXPECT_EQ(block.bTransport, 0) << "a NAT host streams over its relayed TCP connection";
    EXPECT_TRUE(frames.waitFor(10));
    bool described = false;
    for (const auto& r : sim.requests()) described = described || r.method == "DESCRIBE";
    EXPECT_TRUE(described) << "the RTSP dialogue did not reach the recorder behind the peer";
    live.QMX_Exit();
  }
}

}  // namespace
