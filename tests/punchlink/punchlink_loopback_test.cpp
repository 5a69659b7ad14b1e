// Traversal and relay against the rendezvous server and recorder peers on loopback:
// bytes both ways, close frames, validation, swaps, keep-alives and drops.
#include "punchlink_loopback.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>

#include "punchlink/natt.h"

using namespace punchlink_test;

namespace {

TEST_F(Loopback, BytesFlowBothWaysOverInterleavedConnections) {
  startServer();
  startRecorder();
  initLibrary();
  int socks[3];
  for (int& s : socks) ASSERT_EQ(connectHost(s), NATT_CONNECTED);
  EXPECT_GT(DLL_NATSocket_GetVirtualServerPortForHostName("rec1"), 0);
  // One traversal serves all three connections.
  EXPECT_EQ(server_->linesWith("EVENT request").size(), 1u);
  EXPECT_EQ(recorder_->waitCount("EVENT handshake ", 3), 3u);

  // Chunks of many sizes, including ones larger than a relay frame, interleaved
  // across the connections.
  const size_t sizes[] = {1, 7, 4088, 4089, 10000, 65536, 3};
  for (size_t size : sizes) {
    std::vector<std::vector<uint8_t>> sent(3);
    for (int c = 0; c < 3; ++c) {
      sent[c].resize(size);
      for (size_t i = 0; i < size; ++i) sent[c][i] = uint8_t(i * 31 + c * 7 + size);
      ASSERT_TRUE(writeAll(socks[c], sent[c].data(), size));
    }
    for (int c = 2; c >= 0; --c) {
      std::vector<uint8_t> got(size);
      ASSERT_EQ(readAll(socks[c], got.data(), size), size)
          << "connection " << c << " size " << size;
      EXPECT_EQ(got, sent[c]) << "connection " << c << " size " << size;
    }
  }
}

TEST_F(Loopback, LocalCloseSendsCloseFrameAndRecorderCloseEndsLocalConnection) {
  // The recorder relays to a service of this test, which closes on its own.
  int service;
  const uint16_t servicePort = startWithService(service);
  ASSERT_NE(servicePort, 0);
  int first, second;
  ASSERT_EQ(connectHost(first, "rec1", servicePort), NATT_CONNECTED);
  int firstPeer = accept(service, nullptr, nullptr);
  ASSERT_GE(firstPeer, 0);
  sockets_.push_back(firstPeer);
  ASSERT_EQ(connectHost(second, "rec1", servicePort), NATT_CONNECTED);
  int secondPeer = accept(service, nullptr, nullptr);
  ASSERT_GE(secondPeer, 0);
  sockets_.push_back(secondPeer);

  // Viewer side closes: the recorder gets {-99999, serial, serial}.
  shutdown(first, SHUT_WR);
  std::string frame = recorder_->waitLine("EVENT close_frame");
  ASSERT_FALSE(frame.empty());
  EXPECT_EQ(fieldOf(frame, "serial"), fieldOf(frame, "payload"));
  EXPECT_TRUE(seesEnd(firstPeer, 5000));

  // Recorder side closes: the local connection ends, the other one still works.
  shutdown(secondPeer, SHUT_RDWR);
  EXPECT_TRUE(seesEnd(second, 5000));
  // A later call for the host joins the existing relay, whose recorder port is the
  // one given first: the port of this call goes unused.
  int third;
  ASSERT_EQ(connectHost(third, "rec1", echoPort_), NATT_CONNECTED);
  EXPECT_EQ(server_->linesWith("EVENT request").size(), 1u);
  pollfd ready{service, POLLIN, 0};
  ASSERT_EQ(poll(&ready, 1, 5000), 1) << "the relay did not reach the port given first";
  int thirdPeer = accept(service, nullptr, nullptr);
  ASSERT_GE(thirdPeer, 0);
  sockets_.push_back(thirdPeer);
  ASSERT_TRUE(writeAll(third, "ping", 4));
  char buf[4];
  ASSERT_EQ(readAll(thirdPeer, buf, 4), 4u);
  EXPECT_EQ(std::string(buf, 4), "ping");
}

TEST_F(Loopback, SilentPeerDoesNotHoldTheAttemptPastTheCallersTimeOut) {
  startServer();
  startRecorder({"--silent-validation"});
  initLibrary();
  auto start = std::chrono::steady_clock::now();
  int s;
  EXPECT_EQ(connectHost(s, "rec1", 0, 4000), NATT_TIMEOUT);
  // Well short of the 180 s a validation answer may take, well above what a
  // loaded machine adds to the caller's 4 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  // Every thread of the attempt, the one validating the silent peer too, ends
  // soon after: none waits out the 180 s of a validation answer.
  for (int i = 0; i < 6000 && punchlink::S().liveThreads > 0; ++i) usleep(10000);
  EXPECT_EQ(punchlink::S().liveThreads.load(), 0);
}

TEST_F(Loopback, WrongValidationAnswerIsRefusedAndTheNextPeerAccepted) {
  startServer();
  startRecorder({"--wrong-answers", "1"});
  initLibrary();
  int s;
  ASSERT_EQ(connectHost(s), NATT_CONNECTED);
  auto verdicts = recorder_->linesWith("EVENT verdict");
  ASSERT_GE(verdicts.size(), 2u);
  EXPECT_EQ(fieldOf(verdicts.front(), "value"), -99995);
  EXPECT_FALSE(recorder_->waitLine("EVENT verdict value=-99996").empty());
  ASSERT_TRUE(writeAll(s, "x", 1));
  char c;
  EXPECT_EQ(readAll(s, &c, 1), 1u);
}

TEST_F(Loopback, SplitAnswerIsAccepted) {
  startServer();
  startRecorder({"--split-answer"});
  initLibrary();
  int s;
  EXPECT_EQ(connectHost(s), NATT_CONNECTED);
}

TEST_F(Loopback, RequesterConnectsWhenTheTargetDoesNotPunch) {
  startServer();
  startRecorder({"--no-punch"});
  initLibrary();
  int s;
  ASSERT_EQ(connectHost(s), NATT_CONNECTED);
  EXPECT_FALSE(server_->waitLine("EVENT connected").empty());
}

TEST_F(Loopback, FailedPassesAskForASwapAndTheViewerConnectsAsTarget) {
  // The server names a port where nobody listens, and the recorder does not punch:
  // both passes find nothing, the viewer asks to swap, the recorder requests the
  // viewer, and the viewer takes the connection as the target side.
  startServer({"--direct-port", std::to_string(freeLoopbackPort()), "--wrong-serials"});
  startRecorder({"--no-punch"});
  initLibrary();
  int s;
  ASSERT_EQ(connectHost(s), NATT_CONNECTED);
  // The viewer as target echoes the three serials of the forwarded request as
  // they came, whatever they are.
  auto sent = server_->linesWith("EVENT make_hole_sent");
  ASSERT_EQ(sent.size(), 2u);
  ASSERT_EQ(server_->waitCount("EVENT about_to_make_hole", 2), 2u);
  auto echoed = server_->linesWith("EVENT about_to_make_hole");
  const std::string& toViewer = sent[1];
  bool found = false;
  for (const std::string& e : echoed)
    if (fieldOf(e, "serial3") == fieldOf(toViewer, "serial3")) {
      found = true;
      EXPECT_EQ(fieldOf(e, "serial1"), fieldOf(toViewer, "serial1"));
      EXPECT_EQ(fieldOf(e, "peer_serial"), fieldOf(toViewer, "peer_serial"));
    }
  EXPECT_TRUE(found);
  std::string swap = server_->waitLine("EVENT swap");
  ASSERT_FALSE(swap.empty());
  EXPECT_EQ(fieldOf(swap, "size"), 148);
  EXPECT_EQ(fieldOf(swap, "zero"), 0);
  EXPECT_EQ(punchlink_test::textOf(swap, "target"), "rec1");
  EXPECT_FALSE(recorder_->waitLine("EVENT request_result result=3").empty());
  EXPECT_FALSE(server_->waitLine("EVENT about_to_make_hole").empty());
  EXPECT_FALSE(server_->waitLine("EVENT listen_ready").empty());
  ASSERT_TRUE(writeAll(s, "swap", 4));
  char buf[4];
  ASSERT_EQ(readAll(s, buf, 4), 4u);
  EXPECT_EQ(std::string(buf, 4), "swap");
}

TEST_F(Loopback, TargetSideThatNoCallerWaitsForCancelsAfterTheServersWait) {
  // The swapped request reaches the viewer while no HostNameConnect waits for it;
  // the recorder then never connects. The server's wait (clamped up to 1000 ms)
  // limits the target side, which cancels at the server.
  startServer({"--direct-port", std::to_string(freeLoopbackPort()), "--wait-override", "200"});
  startRecorder({"--no-punch", "--swap-passive"});
  initLibrary();
  int sock = -1;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(DLL_NATSocket_OpenNATSocket("rec1", &sock, 20000), NATT_TARGET_FAIL);
  EXPECT_EQ(sock, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  std::string cancel = server_->waitLine("EVENT cancel");
  ASSERT_FALSE(cancel.empty());
  EXPECT_EQ(fieldOf(cancel, "size"), 8);
}

TEST_F(Loopback, RelayRefusesConnectionsItDidNotMake) {
  startServer();
  startRecorder();
  initLibrary();
  int s;
  ASSERT_EQ(connectHost(s), NATT_CONNECTED);
  int32_t port = DLL_NATSocket_GetVirtualServerPortForHostName("rec1");
  ASSERT_GT(port, 0);
  int stranger = newSocket();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  ASSERT_EQ(connect(stranger, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  EXPECT_TRUE(seesEnd(stranger, 5000));
  EXPECT_EQ(recorder_->linesWith("EVENT handshake ").size(), 1u);
}

TEST_F(Loopback, OversizeFrameDropsTheRelay) {
  startServer();
  startRecorder({"--oversize-frame"});
  initLibrary();
  int s;
  ASSERT_EQ(connectHost(s), NATT_CONNECTED);
  EXPECT_TRUE(seesEnd(s, 5000));
  EXPECT_FALSE(recorder_->waitLine("EVENT relay_ended").empty());
  for (int i = 0; i < 3000 && DLL_NATSocket_GetVirtualServerPortForHostName("rec1") != -1; ++i)
    usleep(20000);
  EXPECT_EQ(DLL_NATSocket_GetVirtualServerPortForHostName("rec1"), -1);
}

TEST_F(Loopback, CloseForgetsEveryRelay) {
  startServer();
  startRecorder();
  initLibrary();
  int s;
  ASSERT_EQ(connectHost(s), NATT_CONNECTED);
  EXPECT_EQ(DLL_NATSocket_CloseNATSocket(), NATT_CLOSE_OK);
  EXPECT_EQ(DLL_NATSocket_GetVirtualServerPortForHostName("rec1"), -1);
  EXPECT_TRUE(seesEnd(s, 5000));
}

// One byte through the relay and back from the recorder's echo.
bool echoes(int s) {
  char c = 'k';
  return writeAll(s, &c, 1) && readAll(s, &c, 1) == 1 && c == 'k';
}

// The relay's keep-alive period (150 s) and silence limit (180 s) are scaled
// only once the connection stands: the peers answer the connection's steps in
// real time, and a scaled 30 s server wait would end before they have. A socket
// wait keeps the scale it began with, so an echo after the change starts the
// relay's silence wait anew on the scaled clock.
TEST_F(Loopback, AnsweredKeepAlivesKeepTheIdleRelayUp) {
  startServer();
  startRecorder();
  initLibrary();
  int s;
  ASSERT_EQ(connectHost(s, "rec1", 0, 300000), NATT_CONNECTED);
  // An answer must come back within the 30 s between a keep-alive and the
  // silence limit: one second of real time at this scale, even under load.
  const uint64_t start = platform::tickMs64();
  platform::setTimeScale(30);
  ASSERT_TRUE(echoes(s));
  ASSERT_EQ(recorder_->waitCount("EVENT keepalive_frame", 2, 60000), 2u);
  const uint64_t elapsed = platform::tickMs64() - start;
  auto keepAlives = recorder_->linesWith("EVENT keepalive_frame");
  // One keep-alive per period, never more.
  EXPECT_LE(keepAlives.size(), elapsed / 150000 + 1);
  for (auto& k : keepAlives) EXPECT_EQ(fieldOf(k, "serial"), -99997);
  // Two periods have passed, beyond the silence limit: answered keep-alives
  // kept the idle relay up.
  EXPECT_TRUE(echoes(s));
}

TEST_F(Loopback, SilentRecorderDropsTheRelay) {
  startServer();
  startRecorder({"--no-keepalive-answer"});
  initLibrary();
  int s;
  ASSERT_EQ(connectHost(s, "rec1", 0, 300000), NATT_CONNECTED);
  // 180 s of silence becomes 1.8 s.
  platform::setTimeScale(100);
  ASSERT_TRUE(echoes(s));
  EXPECT_TRUE(seesEnd(s, 30000));
  for (int i = 0; i < 3000 && DLL_NATSocket_GetVirtualServerPortForHostName("rec1") != -1; ++i)
    usleep(20000);
  EXPECT_EQ(DLL_NATSocket_GetVirtualServerPortForHostName("rec1"), -1);
}

}  // namespace

namespace {

// Bytes that depend on their place in the stream, so a lost, repeated or
// swapped relay frame shows.
uint8_t patternByte(size_t i, uint8_t seed) {
  return uint8_t((i ^ (i >> 8) ^ (i >> 16)) + seed);
}

// Reads until the peer ends the connection or `limit` bytes have come. The
// bound only guards against a hang.
std::vector<uint8_t> readUntilEnd(int s, size_t limit) {
  std::vector<uint8_t> got;
  std::vector<uint8_t> buf(1 << 16);
  while (got.size() < limit) {
    pollfd pfd{s, POLLIN, 0};
    if (poll(&pfd, 1, 120000) <= 0) break;
    ssize_t n = recv(s, buf.data(), std::min(buf.size(), limit - got.size()), 0);
    if (n <= 0) break;
    got.insert(got.end(), buf.begin(), buf.begin() + n);
  }
  return got;
}

std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> data(size);
  for (size_t i = 0; i < size; ++i) data[i] = patternByte(i, seed);
  return data;
}

// Writes `size` bytes of the pattern, ending the stream after them with `end`.
bool sendPattern(int s, size_t size, uint8_t seed, bool end) {
  const std::vector<uint8_t> data = pattern(size, seed);
  const bool sent = writeAll(s, data.data(), size);
  if (end) shutdown(s, SHUT_WR);
  return sent;
}

// How many of `got` match the pattern from the start.
size_t matchingPrefix(const std::vector<uint8_t>& got, uint8_t seed) {
  size_t i = 0;
  while (i < got.size() && got[i] == patternByte(i, seed)) ++i;
  return i;
}

}  // namespace

// The relay serves every local connection of a recorder from one stream of
// frames. A local reader that takes nothing must not hold up the others: what
// its socket cannot take waits for it, up to a bound and for a while; a
// connection whose backlog passes the bound, or whose reader takes nothing for
// that while, is closed.
TEST_F(Loopback, AReaderThatTakesNothingHoldsUpNoOtherConnection) {
  int service;
  const uint16_t servicePort = startWithService(service);
  ASSERT_NE(servicePort, 0);

  struct Case {
    const char* name;
    size_t heldBytes;  // what the recorder sends the reader that takes nothing
    bool heldWhole;    // that reader finds all of it once it reads
    bool heldEnds;     // the service ends the held stream after its last byte
    // The clock runs this much faster once the connections stand, and the held
    // reader reads only after the relay has closed its connection.
    double stalledScale;
  };
  const Case cases[] = {
      // The recorder ends the connection after its last byte: the relay still
      // hands over what it holds, then the end.
      {"within the bound, then ended by the recorder", size_t(2) << 20, true, true, 0},
      {"past the bound", size_t(24) << 20, false, true, 0},
      // Within the bound, but nothing taken for the relay's 30 s limit (1 s of
      // real time at this scale; the flowing reader never stalls that long).
      {"within the bound, taken by nobody", size_t(1) << 20, false, false, 30},
  };
  // Below the relay's bound: the flowing reader keeps up, but a loaded machine
  // may hold it back for a moment while the recorder sends at loopback speed.
  const size_t flowingBytes = size_t(3) << 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t handshakes = recorder_->linesWith("EVENT handshake ").size();
    // The held connection's own receive buffer is small, so the relay's
    // socket toward it fills soon.
    int held, heldPeer, flowing, flowingPeer;
    ASSERT_TRUE(openThrough(service, servicePort, held, heldPeer, 16384));
    ASSERT_TRUE(openThrough(service, servicePort, flowing, flowingPeer));
    ASSERT_EQ(recorder_->waitCount("EVENT handshake ", handshakes + 2), handshakes + 2);
    const long heldSerial = fieldOf(recorder_->linesWith("EVENT handshake ")[handshakes], "serial");
    // The held stream goes first, so its frames reach the relay ahead of or
    // among the flowing ones; the flowing stream starts once the held one has
    // sent its first 2 MiB.
    const size_t head = std::min(c.heldBytes, size_t(2) << 20);
    std::promise<void> headSent;
    auto sendHeld = [&] {
      const std::vector<uint8_t> data = pattern(c.heldBytes, 1);
      bool sent = writeAll(heldPeer, data.data(), head);
      headSent.set_value();
      sent = sent && writeAll(heldPeer, data.data() + head, c.heldBytes - head);
      if (c.heldEnds) shutdown(heldPeer, SHUT_WR);
      return sent;
    };
    if (c.stalledScale > 0) platform::setTimeScale(c.stalledScale);
    auto heldWriter = std::async(std::launch::async, sendHeld);
    ASSERT_EQ(headSent.get_future().wait_for(std::chrono::seconds(120)), std::future_status::ready);
    auto flowingWriter =
        std::async(std::launch::async, sendPattern, flowingPeer, flowingBytes, 2, true);

    const std::vector<uint8_t> flowed = readUntilEnd(flowing, flowingBytes);
    EXPECT_EQ(flowed.size(), flowingBytes);
    EXPECT_EQ(matchingPrefix(flowed, 2), flowed.size());
    EXPECT_TRUE(flowingWriter.get());

    const std::string closeFrame = "EVENT close_frame serial=" + std::to_string(heldSerial) + " ";
    if (c.stalledScale > 0) {
      // The relay gave up on the reader that took nothing.
      EXPECT_FALSE(recorder_->waitLine(closeFrame).empty());
      platform::setTimeScale(1);
    }
    // Now the held reader reads: all of it and the end, or a true prefix and
    // the end.
    const std::vector<uint8_t> heldGot = readUntilEnd(held, c.heldBytes + 1);
    EXPECT_EQ(matchingPrefix(heldGot, 1), heldGot.size());
    heldWriter.wait();
    if (c.heldWhole) {
      EXPECT_EQ(heldGot.size(), c.heldBytes);
      EXPECT_TRUE(recorder_->linesWith(closeFrame).empty());
    } else {
      EXPECT_LT(heldGot.size(), c.heldBytes);
      // The recorder learns that the relay closed the connection.
      EXPECT_FALSE(recorder_->waitLine(closeFrame).empty());
    }
  }
  expectStillServed(service, servicePort);
}

namespace {

uint16_t localPortOf(int s) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Whether the relay has taken the local connection from `port` and given it a
// serial. Under the main lock.
bool relayHolds(uint16_t port) {
  for (const auto& [key, conn] : punchlink::S().localConnections) {
    sockaddr_in peer{};
    socklen_t len = sizeof(peer);
    if (getpeername(conn->fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
        ntohs(peer.sin_port) == port)
      return true;
  }
  return false;
}

bool writableNow(int s) {
  pollfd pfd{s, POLLOUT, 0};
  return poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLOUT);
}

}  // namespace

// Serials of local connections come from the millisecond tick. Connections
// that open in one tick, or in a tick that has come round again, must still
// get serials of their own: two open connections with one serial take each
// other's bytes.
TEST_F(Loopback, ConnectionsOpenedInOneTickEachGetOnlyTheirOwnBytes) {
  startServer();
  startRecorder();
  initLibrary();
  int first;
  ASSERT_EQ(connectHost(first), NATT_CONNECTED);
  // From here a millisecond lasts ten seconds. The relay pauses after each
  // connection it takes, on the same clock: the test steps the clock past the
  // pause by whole rounds of the 32-bit tick, so each connection reads the
  // tick read here.
  platform::setTimeScale(1e-4);
  constexpr uint64_t kRound = uint64_t{1} << 32;
  const uint64_t tick = platform::tickMs64();
  auto relayTakes = [&](uint16_t port) {
    for (int i = 0; i < 20000; ++i) {
      {
        platform::LockGuard lock(punchlink::S().mainLock);
        if (relayHolds(port)) return true;
        // Once the relay has accepted the connection it waits, on the clock
        // too, for the connection's start: a step then would end that wait.
        if (punchlink::S().expectedRelayClients.count(port) != 0)
          platform::advanceTime(kRound - (platform::tickMs64() - tick) % kRound);
      }
      usleep(1000);
    }
    return false;
  };
  ASSERT_TRUE(relayTakes(localPortOf(first)));
  ASSERT_EQ(recorder_->waitCount("EVENT handshake ", 1), 1u);
  const size_t handshakes = 1;
  int socks[4] = {first, -1, -1, -1};
  for (int i = 1; i < 4; ++i) {
    ASSERT_EQ(connectHost(socks[i]), NATT_CONNECTED);
    ASSERT_TRUE(relayTakes(localPortOf(socks[i]))) << "connection " << i;
  }
  platform::setTimeScale(1);

  const size_t size = 10000;  // more than two relay frames
  for (int c = 0; c < 4; ++c) {
    const std::vector<uint8_t> sent = pattern(size, uint8_t(c + 1));
    ASSERT_TRUE(writeAll(socks[c], sent.data(), size));
  }
  for (int c = 3; c >= 0; --c) {
    std::vector<uint8_t> got(size);
    EXPECT_EQ(readAll(socks[c], got.data(), size), size) << "connection " << c;
    EXPECT_EQ(got, pattern(size, uint8_t(c + 1))) << "connection " << c;
  }
  // The recorder saw three new connections, with serials of their own taken
  // from that one tick.
  ASSERT_EQ(recorder_->waitCount("EVENT handshake ", handshakes + 3, 10000), handshakes + 3);
  const auto lines = recorder_->linesWith("EVENT handshake ");
  std::vector<uint32_t> serials;
  for (size_t i = handshakes; i < lines.size(); ++i)
    serials.push_back(uint32_t(fieldOf(lines[i], "serial")));
  for (size_t i = 0; i < serials.size(); ++i) {
    EXPECT_LT(uint32_t(serials[i] - uint32_t(tick)), 4u) << serials[i];
    for (size_t j = 0; j < i; ++j) EXPECT_NE(serials[i], serials[j]);
  }
}

// Every local connection of a recorder shares one traversed link. Once the
// recorder takes no more of one connection's upload, the link fills, and the
// close frame of another connection cannot go at once: it must wait without
// holding up the data of the others, and reach the recorder behind what its
// connection had sent, once the link drains.
TEST_F(Loopback, ACloseFrameThatMustWaitHoldsUpNoOtherConnection) {
  int service;
  const uint16_t servicePort = startWithService(service);
  ASSERT_NE(servicePort, 0);

  struct Case {
    const char* name;
    // The relay closes the connection, whose reader falls past the bound;
    // otherwise the viewer closes it.
    bool relayGivesUp;
  };
  const Case cases[] = {
      {"the relay gives up on a reader that takes nothing", true},
      {"the viewer closes its connection", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t handshakes = recorder_->linesWith("EVENT handshake ").size();
    int up, upPeer, closing, closingPeer, flowing[2], flowingPeer[2];
    ASSERT_TRUE(openThrough(service, servicePort, up, upPeer));
    ASSERT_TRUE(
        openThrough(service, servicePort, closing, closingPeer, c.relayGivesUp ? 16384 : 0));
    for (int i = 0; i < 2; ++i)
      ASSERT_TRUE(openThrough(service, servicePort, flowing[i], flowingPeer[i]));
    ASSERT_EQ(recorder_->waitCount("EVENT handshake ", handshakes + 4), handshakes + 4);
    const auto lines = recorder_->linesWith("EVENT handshake ");
    const long upSerial = fieldOf(lines[handshakes], "serial");
    const std::string closeFrame =
        "EVENT close_frame serial=" + std::to_string(fieldOf(lines[handshakes + 1], "serial")) +
        " ";
    // The relay's 30 s limit for a send to the recorder must not end the
    // stalled upload while the case runs: five minutes at this scale.
    platform::setTimeScale(0.1);

    std::vector<std::future<bool>> work;
    std::atomic<bool> stopUpload{false};
    // Whatever ends the case, nothing stays blocked on these sockets.
    struct Unblock {
      std::vector<int> sockets;
      std::atomic<bool>& stop;
      ~Unblock() {
        stop = true;
        for (int s : sockets) shutdown(s, SHUT_RDWR);
      }
    } unblock{
        {up, upPeer, closing, closingPeer, flowing[0], flowingPeer[0], flowing[1], flowingPeer[1]},
        stopUpload};

    // The recorder's service takes none of the upload: the recorder stops
    // reading the link, which then fills.
    work.push_back(std::async(std::launch::async, [&] {
      const std::vector<uint8_t> chunk(1 << 16, 'u');
      while (!stopUpload)
        if (!writeAll(up, chunk.data(), chunk.size())) return false;
      shutdown(up, SHUT_WR);
      return true;
    }));
    ASSERT_FALSE(recorder_->waitLine("EVENT relay_stalled serial=" + std::to_string(upSerial) + " ")
                     .empty());
    bool full = false;
    for (int i = 0; i < 20000 && !full; ++i) {
      int link;
      {
        platform::LockGuard lock(punchlink::S().mainLock);
        link = punchlink::S().natShared ? punchlink::S().natShared->fd : -1;
      }
      full = link >= 0 && !writableNow(link) && !writableNow(up);
      if (!full) usleep(1000);
    }
    ASSERT_TRUE(full) << "the upload did not fill the link";

    const std::vector<uint8_t> ownBytes = pattern(3000, 7);
    if (c.relayGivesUp) {
      // Bytes of the connection's own wait in the link when the relay closes it.
      ASSERT_TRUE(writeAll(closing, ownBytes.data(), ownBytes.size()));
      work.push_back(std::async(std::launch::async, sendPattern, closingPeer, size_t(24) << 20,
                                uint8_t(1), false));
      ASSERT_EQ(work.back().wait_for(std::chrono::seconds(120)), std::future_status::ready)
          << "the relay stopped taking the recorder's data";
      EXPECT_TRUE(work.back().get());
    } else {
      shutdown(closing, SHUT_WR);
    }

    // Two connections' downloads, interleaved in the link, arrive whole while
    // the close frame waits. Each stays below the relay's bound: a loaded
    // machine may hold a reader back for a moment.
    const size_t flowBytes = size_t(3) << 20;
    for (int i = 0; i < 2; ++i)
      work.push_back(std::async(std::launch::async, sendPattern, flowingPeer[i], flowBytes,
                                uint8_t(2 + i), true));
    auto secondFlow = std::async(std::launch::async, readUntilEnd, flowing[1], flowBytes);
    const std::vector<uint8_t> firstGot = readUntilEnd(flowing[0], flowBytes);
    const std::vector<uint8_t> secondGot = secondFlow.get();
    EXPECT_EQ(firstGot.size(), flowBytes);
    EXPECT_EQ(matchingPrefix(firstGot, 2), firstGot.size());
    EXPECT_EQ(secondGot.size(), flowBytes);
    EXPECT_EQ(matchingPrefix(secondGot, 3), secondGot.size());
    EXPECT_TRUE(recorder_->linesWith(closeFrame).empty()) << "the link drained too early";

    // The service takes the upload now: the link drains, and the close frame
    // arrives, behind the connection's own bytes.
    auto drained = std::async(std::launch::async, readUntilEnd, upPeer, size_t(1) << 40);
    stopUpload = true;
    EXPECT_FALSE(recorder_->waitLine(closeFrame).empty());
    const std::vector<uint8_t> closingGot = readUntilEnd(closingPeer, ownBytes.size() + 1);
    EXPECT_EQ(closingGot, c.relayGivesUp ? ownBytes : std::vector<uint8_t>{});
    EXPECT_FALSE(drained.get().empty());
    for (auto& w : work) EXPECT_TRUE(!w.valid() || w.get());
    EXPECT_TRUE(recorder_->linesWith("EVENT handshake_rejected").empty());
    platform::setTimeScale(1);
  }
  expectStillServed(service, servicePort);
}
