// What the tests of CQMX_LIVE against the simulators and peers share: a bounded
// wait on a condition, a login aimed at a peer on 127.0.0.1, the family-2
// recorder's scenario, and a fixture that holds the engine and what its
// callbacks received.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "live_test_channel.h"
#include "platform/time/time.h"
#include "protocol_devsim.h"
#include "streamcore/login_block.h"
#include "streamcore/streamcore.h"

namespace livetest {

// Polls `done` until it holds, for about `realMs` of real time at the most.
inline bool waitUntil(const std::function<bool()>& done, int realMs = 10000) {
  for (int i = 0; i < realMs / 5; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// The RTSP server of tools/ that the peer-process tests start.
inline std::string peerScript() {
  const char* src = std::getenv("ORBIS_SOURCE_DIR");
  return std::string(src ? src : ".") + "/tools/gst_rtsp_peer.py";
}

// A login to the peer on 127.0.0.1 at `port` with the simulators' account.
inline void aimAt(LoginBlock& block, uint16_t port) {
  std::snprintf(block.chHost, sizeof block.chHost, "127.0.0.1");
  std::snprintf(block.chUser, sizeof block.chUser, "admin");
  std::snprintf(block.chPassword, sizeof block.chPassword, "1234");
  block.wPort = port;
}

// A family-2 recorder: the generic login answers as these recorders do (items
// separated by ";", no status head), then the recorder's own requests; 15
// pictures a second unless `more` configures the recorder.
inline std::vector<std::string> familyTwoRecorder(const char* product, const char* firmware,
                                                  std::vector<std::string> more = {}) {
  more.push_back("login.legacy=true");
  more.push_back("login.banner=false");
  more.push_back(std::string("login.fields.Product-ID=\"") + product + "\"");
  more.push_back(std::string("login.fields.Firmware-Version=\"") + firmware + "\"");
  more.push_back("login.omit=[\"Stream-Format\", \"Video-System\"]");
  bool configured = false;
  for (const std::string& s : more) configured = configured || s.rfind("dvr2", 0) == 0;
  if (!configured) more.push_back("dvr2.fps=15");
  return more;
}

// The engine and the recorder of its callbacks; the engine ends and the clock
// runs at its own speed again after each test.
class LiveFixture : public ::testing::Test {
 protected:
  void TearDown() override {
    live.QMX_Exit();
    platform::setTimeScale(1.0);
  }

  // QMX_Initial with `calls` as the engine's callbacks.
  int initial() {
    QMX_CALLBACKS cb = calls.callbacks();
    return live.QMX_Initial(reinterpret_cast<long>(&cb));
  }
  // QMX_Login to `sim`; the channel delivers to `to` when given, else to the
  // engine's callbacks.
  int loginTo(const protocol_test::DevSim& sim, LoginBlock& block, long& channel,
              Recorder* to = nullptr) {
    aimAt(block, sim.port());
    QMX_CALLBACKS cb{};
    if (to) cb = to->callbacks();
    return live.QMX_Login(reinterpret_cast<long>(&channel), reinterpret_cast<long>(&block),
                          sizeof block, to ? reinterpret_cast<long>(&cb) : 0);
  }

  Recorder calls;
  CQMX_LIVE live;
};

}  // namespace livetest
