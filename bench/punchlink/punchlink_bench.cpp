// Relay throughput against direct TCP on loopback (one and four connections), and
// the set-up time of a traversal by phase against the tools/rendezvous peers.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "platform/net/net.h"
#include "punchlink/natt.h"
#include "punchlink/relay.h"
#include "punchlink/wire_bytes.h"
#include "punchlink_peers.h"

using namespace punchlink;

namespace {

constexpr size_t kBytesPerConnection = 16 << 20;

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

int listenLoopback(uint16_t& port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(0);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  listen(s, 64);
  socklen_t len = sizeof(a);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return s;
}

void sendBytes(int s, size_t total) {
  std::vector<char> chunk(65536, 'r');
  while (total) {
    ssize_t n = send(s, chunk.data(), std::min(total, chunk.size()), MSG_NOSIGNAL);
    if (n <= 0) return;
    total -= size_t(n);
  }
}

// A sink that counts what arrives on every accepted connection.
struct Sink {
  std::atomic<size_t> bytes{0};
  int listener = -1;
  uint16_t port = 0;
  std::vector<std::thread> threads;
  Sink() { listener = listenLoopback(port); }
  void acceptN(int n) {
    for (int i = 0; i < n; ++i) {
      int c = accept(listener, nullptr, nullptr);
      threads.emplace_back([this, c] {
        std::vector<char> buf(65536);
        ssize_t n;
        while ((n = recv(c, buf.data(), buf.size(), 0)) > 0) bytes += size_t(n);
        close(c);
      });
    }
  }
  ~Sink() {
    close(listener);
    for (auto& t : threads) t.join();
  }
};

void waitFor(std::atomic<size_t>& counter, size_t total) {
  while (counter.load() < total) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

void BM_DirectTcp(benchmark::State& state) {
  const int connections = int(state.range(0));
  for (auto _ : state) {
    Sink sink;
    std::vector<int> clients;
    for (int i = 0; i < connections; ++i) {
      int c = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a = loopback(sink.port);
      connect(c, reinterpret_cast<sockaddr*>(&a), sizeof(a));
      clients.push_back(c);
    }
    sink.acceptN(connections);
    std::vector<std::thread> senders;
    for (int c : clients) senders.emplace_back(sendBytes, c, kBytesPerConnection);
    for (auto& t : senders) t.join();
    waitFor(sink.bytes, kBytesPerConnection * connections);
    for (int c : clients) close(c);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kBytesPerConnection * connections);
}

// The recorder end of the relay, reduced to counting payload bytes, reading in
// large pieces as a recorder would. The first frame of each serial is its
// handshake.
void recorderEnd(int s, std::atomic<size_t>* bytes) {
  std::vector<uint8_t> buf(1 << 18);
  size_t have = 0;
  std::vector<uint32_t> known;
  for (;;) {
    ssize_t n = recv(s, buf.data() + have, buf.size() - have, 0);
    if (n <= 0) return;
    have += size_t(n);
    size_t pos = 0;
    while (have - pos >= 8) {
      BridgedFrameHeader header = decodeFrameHeader(buf.data() + pos);
      FrameShape shape = classifyFrame(header);
      if (shape.kind == FrameKind::Invalid) return;
      if (have - pos < 8 + shape.payloadBytes) break;
      pos += 8 + shape.payloadBytes;
      if (shape.kind != FrameKind::Data) continue;
      if (std::find(known.begin(), known.end(), header.dwSerial) == known.end()) {
        known.push_back(header.dwSerial);
        continue;
      }
      *bytes += shape.payloadBytes;
    }
    std::memmove(buf.data(), buf.data() + pos, have - pos);
    have -= pos;
  }
}

void BM_Relay(benchmark::State& state) {
  const int connections = int(state.range(0));
  NattSettings settings;
  settings.firstRelayPort = 40000;
  installSettings(settings);
  DLL_NATSocket_Init(0);
  for (auto _ : state) {
    state.PauseTiming();
    // A loopback connection stands for the traversed one.
    uint16_t port;
    int l = listenLoopback(port);
    int viewerEnd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(port);
    connect(viewerEnd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    int recorder = accept(l, nullptr, nullptr);
    close(l);
    std::atomic<size_t> bytes{0};
    std::thread far(recorderEnd, recorder, &bytes);
    RelayParams p;
    p.dvr = std::make_shared<SharedSocket>(viewerEnd);
    p.nTargetDVRPort = 1;
    p.host = "bench";
    auto created = std::make_shared<Event>(false);
    auto bound = std::make_shared<uint16_t>(0);
    spawnThread("relay", [p, created, bound] { ThreadProc_VirtualServer(p, created, bound); });
    created->wait(5000);
    std::vector<int> clients;
    for (int i = 0; i < connections; ++i) {
      int c = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in local = loopback(0);
      bind(c, reinterpret_cast<sockaddr*>(&local), sizeof(local));
      socklen_t len = sizeof(local);
      getsockname(c, reinterpret_cast<sockaddr*>(&local), &len);
      {
        platform::LockGuard lock(S().mainLock);
        S().expectedRelayClients.insert(ntohs(local.sin_port));
      }
      sockaddr_in to = loopback(*bound);
      connect(c, reinterpret_cast<sockaddr*>(&to), sizeof(to));
      clients.push_back(c);
    }
    // The handshakes go out with the relay's 100 ms pause between connections.
    std::this_thread::sleep_for(std::chrono::milliseconds(150 * connections));
    state.ResumeTiming();

    std::vector<std::thread> senders;
    for (int c : clients) senders.emplace_back(sendBytes, c, kBytesPerConnection);
    for (auto& t : senders) t.join();
    waitFor(bytes, kBytesPerConnection * connections);

    state.PauseTiming();
    for (int c : clients) close(c);
    p.dvr->shutdown();
    shutdown(recorder, SHUT_RDWR);
    far.join();
    close(recorder);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kBytesPerConnection * connections);
  DLL_NATSocket_DeInit();
}

// The recorder end sending: after the handshake of the one local connection, the
// recorder sends `total` bytes as full frames, many per send as a recorder would.
void recorderSends(int s, size_t total) {
  uint8_t h[8];
  std::vector<uint8_t> hs(20);
  if (recv(s, h, 8, MSG_WAITALL) != 8 || recv(s, hs.data(), 20, MSG_WAITALL) != 20) return;
  uint32_t serial = decodeFrameHeader(h).dwSerial;
  std::vector<uint8_t> out(16 * kRelayBufferSize);
  size_t used = 0;
  for (size_t i = 0; i < 16; ++i) {
    encodeFrameHeader({int32_t(kRelayBufferSize), serial}, out.data() + used);
    std::memset(out.data() + used + 8, 'd', kRelayMaxPayload);
    used += kRelayBufferSize;
  }
  size_t sent = 0;
  while (sent < total) {
    size_t frames = std::min<size_t>(16, (total - sent + kRelayMaxPayload - 1) / kRelayMaxPayload);
    if (send(s, out.data(), frames * kRelayBufferSize, MSG_NOSIGNAL) <= 0) return;
    sent += frames * kRelayMaxPayload;
  }
}

void BM_RelayToViewer(benchmark::State& state) {
  NattSettings settings;
  settings.firstRelayPort = 42000;
  installSettings(settings);
  DLL_NATSocket_Init(0);
  const size_t total = (kBytesPerConnection / kRelayMaxPayload) * kRelayMaxPayload;
  for (auto _ : state) {
    state.PauseTiming();
    uint16_t port;
    int l = listenLoopback(port);
    int viewerEnd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(port);
    connect(viewerEnd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    int recorder = accept(l, nullptr, nullptr);
    close(l);
    RelayParams p;
    p.dvr = std::make_shared<SharedSocket>(viewerEnd);
    p.nTargetDVRPort = 1;
    p.host = "bench";
    auto created = std::make_shared<Event>(false);
    auto bound = std::make_shared<uint16_t>(0);
    spawnThread("relay", [p, created, bound] { ThreadProc_VirtualServer(p, created, bound); });
    created->wait(5000);
    int c = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local = loopback(0);
    bind(c, reinterpret_cast<sockaddr*>(&local), sizeof(local));
    socklen_t len = sizeof(local);
    getsockname(c, reinterpret_cast<sockaddr*>(&local), &len);
    {
      platform::LockGuard lock(S().mainLock);
      S().expectedRelayClients.insert(ntohs(local.sin_port));
    }
    sockaddr_in to = loopback(*bound);
    connect(c, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    state.ResumeTiming();

    std::thread far(recorderSends, recorder, total);
    std::vector<char> buf(1 << 16);
    size_t got = 0;
    while (got < total) {
      ssize_t n = recv(c, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      got += size_t(n);
    }
    far.join();

    state.PauseTiming();
    close(c);
    p.dvr->shutdown();
    close(recorder);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(total));
  DLL_NATSocket_DeInit();
}

// Whole traversals against the Python server and recorder: the phases are the
// main session's registration, the validated connection, and the relay.
void BM_SetUp(benchmark::State& state) {
  setenv("ORBIS_SOURCE_DIR", ORBIS_SOURCE_DIR, 0);
  punchlink_test::PeerProcess server("rendezvous_server.py", {});
  std::string ready = server.waitLine("READY");
  if (ready.empty()) {
    state.SkipWithError("rendezvous server did not start");
    return;
  }
  std::string mainPort = std::to_string(punchlink_test::fieldOf(ready, "main"));
  std::string holePort = std::to_string(punchlink_test::fieldOf(ready, "hole"));
  punchlink_test::PeerProcess recorder(
      "recorder_peer.py", {"--main-port", mainPort, "--hole-port", holePort, "--id", "rec1"});
  long echo = punchlink_test::fieldOf(recorder.waitLine("READY"), "echo");
  NattSettings settings;
  settings.serverName = settings.serverAddress = "127.0.0.1";
  settings.serverMainPort = uint16_t(std::stoi(mainPort));
  settings.serverHolePort = uint16_t(std::stoi(holePort));
  settings.firstRelayPort = 41000;
  installSettings(settings);
  DLL_NATSocket_Init(0);
  double registerMs = 0, connectMs = 0, totalMs = 0;
  for (auto _ : state) {
    NattState& st = S();
    int s = socket(AF_INET, SOCK_STREAM, 0);
    auto t0 = std::chrono::steady_clock::now();
    std::atomic<bool> done{false};
    double reg = 0, con = 0;
    std::thread watch([&] {
      bool registered = false;
      while (!done) {
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                        .count();
        if (!registered && st.evMainRegistered.isSet()) {
          registered = true;
          reg = ms;
        }
        if (registered && st.evConnectOK.isSet()) {
          con = ms;
          return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
    int r = DLL_NATSocket_HostNameConnect(s, "rec1", uint32_t(echo), 10000);
    totalMs +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    done = true;
    watch.join();
    registerMs += reg;
    connectMs += con;
    close(s);
    if (r != NATT_CONNECTED) {
      state.SkipWithError("traversal failed");
      break;
    }
    state.PauseTiming();
    DLL_NATSocket_CloseNATSocket();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    state.ResumeTiming();
  }
  double n = double(state.iterations());
  state.counters["register_ms"] = registerMs / n;
  state.counters["validated_ms"] = connectMs / n;
  state.counters["relay_ready_ms"] = totalMs / n;
  DLL_NATSocket_DeInit();
}

}  // namespace

BENCHMARK(BM_DirectTcp)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Relay)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RelayToViewer)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SetUp)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
