#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/log.h"
#include "platform/sync/sync.h"
#include "platform/time/time.h"
#include "streamcore/protocol/base/socket_api.h"

namespace streamcore {
namespace {

// Longer than any test runs: a wait with this time-out that ends was ended by
// something else.
constexpr int kForeverSec = 3600;

// A socket bound to 127.0.0.1 on an ephemeral port (listening for TCP).
struct Peer {
  int fd = -1;
  uint16_t port = 0;
  Peer(int type, int backlog = 8) {
    fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    if (type == SOCK_STREAM) {
      EXPECT_EQ(listen(fd, backlog), 0);
    }
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Peer() {
    if (fd >= 0) close(fd);
  }
  // Accepts one connection within `ms`, -1 when none came.
  int acceptWithin(int ms) const {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return -1;
    return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
  }
};

uint16_t unusedPort() {
  Peer p(SOCK_STREAM);
  return p.port;  // closed again when p goes: nothing listens there now
}

uint16_t localPortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

struct Closer {
  Socket& s;
  ~Closer() { platform::net::closeSocket(s); }
};

TEST(SocketApi, IsIPAddress) {
  struct Case {
    const char* text;
    int result;
  };
  const Case cases[] = {{"127.0.0.1", 2}, {"", 2},          {"...", 2},    {"999.1", 2},
                        {"localhost", 1}, {"10.0.0.1 ", 1}, {"NAT:abc", 1}};
  for (const Case& c : cases) EXPECT_EQ(IsIPAddress(c.text), c.result) << c.text;
}

TEST(SocketApi, GetHostByName) {
  sockaddr_in a{};
  ASSERT_EQ(GetHostByName("localhost", 554, a), 1);
  EXPECT_EQ(platform::net::formatIPv4(a), "127.0.0.1");
  EXPECT_EQ(ntohs(a.sin_port), 554);
  EXPECT_EQ(a.sin_family, AF_INET);
  EXPECT_EQ(GetHostByName("", 80, a), 0);
  EXPECT_EQ(GetHostByName(std::string(128, 'a'), 80, a), 0) << "longer than 127 characters";
}

TEST(SocketApi, ConnectSendReceiveAndPeerClose) {
  Peer server(SOCK_STREAM);
  Socket s = kNoSocket;
  Closer closer{s};
  SocketAPI api;
  ASSERT_EQ(api.connect(s, "127.0.0.1", server.port, kSocketTcp, 5), 1);
  ASSERT_NE(s, kNoSocket);
  EXPECT_TRUE(fcntl(s, F_GETFL) & O_NONBLOCK) << "connected sockets stay non-blocking";
  const int peer = server.acceptWithin(2000);
  ASSERT_GE(peer, 0);

  EXPECT_EQ(api.send(s, "0123456789", 10, 5), 10);
  char buffer[32] = {};
  ASSERT_EQ(::recv(peer, buffer, sizeof buffer, 0), 10);
  EXPECT_EQ(std::string(buffer, 10), "0123456789");

  ASSERT_EQ(::send(peer, "abc", 3, 0), 3);
  EXPECT_EQ(api.recv(s, buffer, sizeof buffer, 5), 3);
  EXPECT_EQ(api.recv(s, buffer, 0, 5), 0);

  close(peer);
  EXPECT_EQ(api.recv(s, buffer, sizeof buffer, 5), 0) << "closed by the peer";
  EXPECT_NE(s, kNoSocket) << "recv leaves closing to its caller";
}

TEST(SocketApi, ConnectByNameAndReuseOfAnOpenSocket) {
  Peer server(SOCK_STREAM);
  Socket s = platform::net::openSocket(platform::net::Kind::Tcp);
  const Socket given = s;
  Closer closer{s};
  SocketAPI api;
  ASSERT_EQ(api.connect(s, "localhost", server.port, kSocketTcp, 5), 1);
  EXPECT_EQ(s, given) << "an open socket is used as it is";
  EXPECT_GE(server.acceptWithin(2000), 0);
}

TEST(SocketApi, RefusedConnectFailsAtOnceAndClosesTheField) {
  const uint16_t port = unusedPort();
  std::vector<std::string> lines;
  platform::setTraceSink([&](std::string_view line) { lines.emplace_back(line); });
  Socket s = kNoSocket;
  SocketAPI api;
  // A time-out longer than any test: only the refusal can end this connect.
  EXPECT_EQ(api.connect(s, "127.0.0.1", port, kSocketTcp, kForeverSec), 0);
  platform::setTraceSink(nullptr);
  EXPECT_EQ(s, kNoSocket);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("SocketAPI.connect: WSAGetLastError is 111"), std::string::npos)
      << lines[0];
}

// A listener whose accept queue is full drops further handshakes, so a connect
// to it only ends by its time-out.
TEST(SocketApi, ConnectTimeOutIsBounded) {
  Peer server(SOCK_STREAM, 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    const int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in to = platform::net::makeAddress(INADDR_LOOPBACK, server.port);
    connect(c, reinterpret_cast<sockaddr*>(&to), sizeof to);
    fillers.push_back(c);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  Socket s = kNoSocket;
  SocketAPI api;
  // The time-out runs on the platform clock, sped up here: the connect ends
  // once about a second of that clock has passed, not before.
  platform::setTimeScale(50);
  const uint32_t start = platform::tickMs();
  EXPECT_EQ(api.connect(s, "127.0.0.1", server.port, kSocketTcp, 1), 0);
  EXPECT_GE(platform::tickMs() - start, 900u);
  platform::setTimeScale(1.0);
  EXPECT_EQ(s, kNoSocket);
  for (int c : fillers) close(c);
}

TEST(SocketApi, NatHostsAndEmptyHostsFailWithoutASocket) {
  // Something listens on every address of this port: a NAT host must not reach it
  // through 0.0.0.0.
  const int any = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = platform::net::makeAddress(INADDR_ANY, 0);
  ASSERT_EQ(::bind(any, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(any, 4), 0);
  const uint16_t port = localPortOf(any);

  struct Case {
    const char* host;
    int nat;
    int type;
  };
  const Case cases[] = {{"NAT:recorder-7", 0, kSocketTcp},
                        {"recorder-7", 1, kSocketTcp},
                        {"127.0.0.1", 1, kSocketTcp},
                        {"NAT:x", 0, kSocketUdp},
                        {"", 0, kSocketTcp},
                        {"", 0, kSocketUdp}};
  for (const Case& c : cases) {
    SocketAPI api;
    Socket s = kNoSocket;
    // A time-out longer than any test: these fail without waiting at all.
    EXPECT_EQ(api.connect(s, c.host, port, c.type, kForeverSec, c.nat), 0) << c.host;
    EXPECT_EQ(s, kNoSocket) << c.host;

    uint16_t localPort = 0;
    std::string host = c.host;
    EXPECT_EQ(api.bind(s, "", localPort, host, port, c.type, 5, c.nat), 0) << c.host;
    EXPECT_EQ(s, kNoSocket) << c.host;
  }
  pollfd p{any, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 100), 0) << "no connection arrived";
  close(any);
}

TEST(SocketApi, OtherTypesDoNothing) {
  SocketAPI api;
  Socket s = kNoSocket;
  EXPECT_EQ(api.connect(s, "127.0.0.1", 1, 3, 1), 1);
  EXPECT_EQ(s, kNoSocket);
}

TEST(SocketApi, UdpConnectAndSendTo) {
  Peer receiver(SOCK_DGRAM);
  SocketAPI api;
  Socket s = kNoSocket;
  Closer closer{s};
  ASSERT_EQ(api.connect(s, "127.0.0.1", receiver.port, kSocketUdp, 1), 1);
  ASSERT_NE(s, kNoSocket);

  std::string host = "localhost";
  EXPECT_EQ(api.sendto(s, "search", 6, host, receiver.port), 6);
  EXPECT_EQ(host, "127.0.0.1") << "a looked-up name is written back";
  char buffer[16] = {};
  pollfd p{receiver.fd, POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 2000), 1);
  EXPECT_EQ(::recv(receiver.fd, buffer, sizeof buffer, 0), 6);
  EXPECT_EQ(std::string(buffer, 6), "search");

  std::string empty;
  EXPECT_EQ(api.sendto(s, "x", 1, empty, receiver.port), 0);
}

TEST(SocketApi, BindDrawsARandomPortAndConnects) {
  Peer server(SOCK_STREAM);
  SocketAPI api;
  Socket s = kNoSocket;
  Closer closer{s};
  uint16_t localPort = 0;
  std::string host = "localhost";
  ASSERT_EQ(api.bind(s, "127.0.0.1", localPort, host, server.port, kSocketTcp, 5), 1);
  EXPECT_GE(localPort, 50000);
  EXPECT_LE(localPort, 59999);
  EXPECT_EQ(localPortOf(s), localPort);
  EXPECT_EQ(host, "127.0.0.1");
  EXPECT_GE(server.acceptWithin(2000), 0);
}

TEST(SocketApi, BindRetriesWithANewPortWhenTaken) {
  Peer server(SOCK_STREAM);
  Peer taken(SOCK_STREAM);  // holds its port
  SocketAPI api;
  Socket s = kNoSocket;
  Closer closer{s};
  uint16_t localPort = taken.port;
  std::string host = "127.0.0.1";
  ASSERT_EQ(api.bind(s, "127.0.0.1", localPort, host, server.port, kSocketTcp, 5), 1);
  EXPECT_NE(localPort, taken.port);
  EXPECT_GE(localPort, 50000);
  EXPECT_LE(localPort, 59999);
  EXPECT_EQ(localPortOf(s), localPort) << "the new port is written back";
}

TEST(SocketApi, BindUdpAndBadLocalAddress) {
  SocketAPI api;
  Socket s = kNoSocket;
  Closer closer{s};
  uint16_t localPort = 0;
  std::string host = "127.0.0.1";
  ASSERT_EQ(api.bind(s, "", localPort, host, 9, kSocketUdp, 1), 1);
  EXPECT_EQ(localPortOf(s), localPort);

  Socket t = kNoSocket;
  uint16_t port2 = 0;
  EXPECT_EQ(api.bind(t, "not-an-address", port2, host, 9, kSocketUdp, 1), 0);
  EXPECT_EQ(t, kNoSocket);
}

TEST(SocketApi, BindThenRefusedConnectClosesTheField) {
  SocketAPI api;
  Socket s = kNoSocket;
  uint16_t localPort = 0;
  std::string host = "127.0.0.1";
  EXPECT_EQ(api.bind(s, "127.0.0.1", localPort, host, unusedPort(), kSocketTcp, 5), 0);
  EXPECT_EQ(s, kNoSocket);
}

TEST(SocketApi, PeerClosingMidSendFailsTheSendOnly) {
  Peer server(SOCK_STREAM);
  SocketAPI api;
  Socket s = kNoSocket;
  Closer closer{s};
  ASSERT_EQ(api.connect(s, "127.0.0.1", server.port, kSocketTcp, 5), 1);
  const int peer = server.acceptWithin(2000);
  ASSERT_GE(peer, 0);
  // Reset rather than a clean close, so the next writes see the broken pipe.
  linger l{1, 0};
  setsockopt(peer, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(peer);

  std::vector<char> block(64 * 1024, 'x');
  int result = 1;
  for (int i = 0; i < 100 && result != 0; ++i)
    result = api.send(s, block.data(), int(block.size()), 2);
  EXPECT_EQ(result, 0);  // and the process is still here: no SIGPIPE
}

// A receive that ends came back through the peer's byte or the stop event.
TEST(SocketApi, StopEventEndsABlockedReceive) {
  Peer server(SOCK_STREAM);
  platform::Event stop(true);
  SocketAPI api(&stop);
  Socket s = kNoSocket;
  Closer closer{s};
  ASSERT_EQ(api.connect(s, "127.0.0.1", server.port, kSocketTcp, 5), 1);
  const int peer = server.acceptWithin(2000);
  ASSERT_GE(peer, 0);

  // A receive waits for what the peer sends.
  char buffer[16] = {};
  std::thread first([&] { EXPECT_EQ(api.recv(s, buffer, sizeof buffer, kForeverSec), 1); });
  ASSERT_EQ(::send(peer, "a", 1, MSG_NOSIGNAL), 1);
  first.join();
  EXPECT_EQ(buffer[0], 'a');

  // With nothing coming only the stop event can end the wait: it returns 0.
  std::thread second([&] { EXPECT_EQ(api.recv(s, buffer, sizeof buffer, kForeverSec), 0); });
  stop.set();
  second.join();

  // A stop that is already set ends send and connect waits as well.
  EXPECT_EQ(api.send(s, "x", 1, 5), 0);
  Socket other = kNoSocket;
  EXPECT_EQ(api.connect(other, "127.0.0.1", server.port, kSocketTcp, 5), 0);
  EXPECT_EQ(other, kNoSocket);
  close(peer);
}

TEST(SocketApi, GetLocalIPIsANonLoopbackAddressWhenThereIsOne) {
  SocketAPI api;
  std::string ip = "unchanged";
  if (api.GetLocalIP(ip) == 0) {
    EXPECT_EQ(ip, "unchanged");
    GTEST_SKIP() << "this machine has no non-loopback IPv4 address";
  }
  sockaddr_in a{};
  ASSERT_TRUE(platform::net::parseIPv4(ip, 0, a)) << ip;
  EXPECT_NE(ntohl(a.sin_addr.s_addr) >> 24, 127u);
  EXPECT_EQ(api.m_strLocalIP, ip);
}

}  // namespace
}  // namespace streamcore
