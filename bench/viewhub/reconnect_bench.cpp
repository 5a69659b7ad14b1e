// Time from a device's return to the first picture delivered again, with the
// real live engine and the device simulator on loopback, in real time. The
// device is stopped mid-stream and started again 20 seconds after the loss was
// reported: the channel is then in the slow pace, where the reconnect thread
// asks every 30 seconds, so the Part's bound is that wait plus one pass and the
// login itself.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/msg/msg.h"
#include "streamcore/protocol_devsim.h"
#include "streamcore/streamcore.h"
#include "viewhub/viewhub.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Pictures {
  std::mutex mutex;
  size_t count = 0;
  Clock::time_point last;
  static void onFrame(void* user, FrameInfoBlock*) {
    auto* self = static_cast<Pictures*>(user);
    std::lock_guard lock(self->mutex);
    ++self->count;
    self->last = Clock::now();
  }
  size_t seen() {
    std::lock_guard lock(mutex);
    return count;
  }
};

std::unique_ptr<protocol_test::Child> startSim(uint16_t& port) {
  auto child = std::make_unique<protocol_test::Child>();
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   protocol_test::sourceDir() + "/tools/devsim/devsim.py",
                                   "--port",
                                   std::to_string(port),
                                   "--set",
                                   "login.fields.Product-ID-Minor=560",
                                   "--set",
                                   R"(rtsp={"width":352,"height":240})"};
  if (!child->start(argv)) return nullptr;
  const std::string line = child->readLine();
  if (line.rfind("PORT ", 0) != 0) return nullptr;
  port = static_cast<uint16_t>(std::atoi(line.c_str() + 5));
  return child;
}

bool waitFor(platform::MessageQueue& queue, uintptr_t wParam, int seconds) {
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  platform::Message m{};
  while (Clock::now() < until)
    if (queue.take(m, 100) && m.msg == WM_LIVE_LOGIN_STATE && m.wParam == wParam) return true;
  return false;
}

void BM_RestartToFirstPicture(benchmark::State& state) {
  static CQMX_LIVE engine;
  for (auto _ : state) {
    uint16_t port = 0;
    auto sim = startSim(port);
    if (!sim) return state.SkipWithError("the simulator did not start");
    LiveDllInitial(nullptr, nullptr, &engine);
    platform::MessageQueue queue;
    LiveRegisterMsgHwnd(&queue);
    LoginParams p{};
    p.bChannelGroup = 1;
    p.bStreamFormat = 2;
    p.wPort = port;
    std::strcpy(p.chHost, "127.0.0.1");
    std::strcpy(p.chUser, "admin");
    std::strcpy(p.chPassword, "1234");
    int audioFirst = 0;
    const int slot = Login(0, nullptr, &p, audioFirst, 0);
    if (slot < 1) return state.SkipWithError("login failed");
    Pictures pictures;
    CallbackPair pair{reinterpret_cast<void*>(&Pictures::onFrame), &pictures};
    StartRun(static_cast<unsigned char>(slot), &pair, nullptr);
    while (pictures.seen() < 10) std::this_thread::sleep_for(std::chrono::milliseconds(10));

    sim.reset();
    if (!waitFor(queue, 0x10000u + slot, 60)) return state.SkipWithError("no loss reported");
    std::this_thread::sleep_for(std::chrono::seconds(20));
    sim = startSim(port);
    const Clock::time_point restarted = Clock::now();
    const size_t before = pictures.seen();
    if (!waitFor(queue, 0x20000u + slot, 90)) return state.SkipWithError("no re-login");
    const Clock::time_point relogged = Clock::now();
    while (pictures.seen() == before) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Clock::time_point first;
    {
      std::lock_guard lock(pictures.mutex);
      first = pictures.last;
    }
    const double seconds = std::chrono::duration<double>(first - restarted).count();
    state.SetIterationTime(seconds);
    state.counters["restart_to_relogin_s"] =
        std::chrono::duration<double>(relogged - restarted).count();
    state.counters["restart_to_picture_s"] = seconds;
    // The slow pace: 30 s between attempts, checked on passes 1 s apart.
    state.counters["pace_bound_s"] = 31;
    Logout(static_cast<unsigned char>(slot));
    LiveDllClose();
    LiveRegisterMsgHwnd(nullptr);
  }
  engine.QMX_Exit();
}
BENCHMARK(BM_RestartToFirstPicture)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
