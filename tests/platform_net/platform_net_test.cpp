#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/net/net.h"
#include "platform/sync/sync.h"
#include "platform/time/time.h"

namespace platform::net {
namespace {

using Clock = std::chrono::steady_clock;

long msSince(Clock::time_point t) {
  return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

struct Listener {
  Socket fd = openSocket(Kind::Tcp);
  uint16_t port = 0;
  Listener() {
    sockaddr_in a = makeAddress(INADDR_LOOPBACK, 0);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd, 4), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { closeSocket(fd); }
};

TEST(Net, ParseAndFormatIPv4) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {{"127.0.0.1", true},  {"0.0.0.0", true},   {"255.255.255.255", true},
                        {"256.1.1.1", false}, {"10.1", false},     {"0x7f.0.0.1", false},
                        {"", false},          {"1.2.3.4 ", false}, {"localhost", false}};
  for (const Case& c : cases) {
    sockaddr_in a{};
    EXPECT_EQ(parseIPv4(c.text, 8080, a), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(formatIPv4(a), c.text);
      EXPECT_EQ(ntohs(a.sin_port), 8080);
      EXPECT_EQ(a.sin_family, AF_INET);
    }
  }
  EXPECT_EQ(formatIPv4(makeAddress(0x7F000001, 1)), "127.0.0.1");
  sockaddr_in a{};
  ASSERT_TRUE(resolveIPv4("localhost", 21, a));
  EXPECT_EQ(formatIPv4(a), "127.0.0.1");
  EXPECT_EQ(ntohs(a.sin_port), 21);
  EXPECT_FALSE(resolveIPv4("", 21, a));
}

TEST(Net, CloseIsIdempotentAndNoSocketWaitsFail) {
  Socket s = openSocket(Kind::Udp);
  ASSERT_NE(s, kNoSocket);
  EXPECT_TRUE(fcntl(s, F_GETFD) & FD_CLOEXEC);
  closeSocket(s);
  EXPECT_EQ(s, kNoSocket);
  closeSocket(s);
  EXPECT_EQ(waitReadable(kNoSocket, 10), Wait::Error);
}

TEST(Net, ConnectOutcomes) {
  Listener server;
  Socket s = openSocket(Kind::Tcp);
  EXPECT_EQ(connectWithin(s, makeAddress(INADDR_LOOPBACK, server.port), 2000), Wait::Ready);
  EXPECT_FALSE(fcntl(s, F_GETFL) & O_NONBLOCK) << "a blocking socket is left blocking";
  closeSocket(s);

  // Refused: the port was free a moment ago.
  uint16_t freePort;
  {
    Listener gone;
    freePort = gone.port;
  }
  s = openSocket(Kind::Tcp);
  errno = 0;
  EXPECT_EQ(connectWithin(s, makeAddress(INADDR_LOOPBACK, freePort), 2000), Wait::Error);
  EXPECT_EQ(errno, ECONNREFUSED);
  closeSocket(s);

  Event stop(true, true);
  s = openSocket(Kind::Tcp);
  EXPECT_EQ(connectWithin(s, makeAddress(INADDR_LOOPBACK, server.port), 2000, &stop),
            Wait::Stopped);
  closeSocket(s);
}

TEST(Net, WaitsEndOnStopTimeOutOrData) {
  Socket pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  Event stop(true);

  auto start = Clock::now();
  EXPECT_EQ(waitReadable(pair[0], 50, &stop), Wait::TimedOut);
  EXPECT_GE(msSince(start), 45);

  EXPECT_EQ(waitWritable(pair[0], 1000, &stop), Wait::Ready);

  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    stop.set();
  });
  // Only the stop can end this wait: nothing is sent, and the bound is far
  // beyond any delay a loaded machine puts between the set and the wake-up.
  EXPECT_EQ(waitReadable(pair[0], 60000, &stop), Wait::Stopped);
  setter.join();
  stop.reset();

  ASSERT_EQ(sendSome(pair[1], "hi", 2), 2);
  EXPECT_EQ(waitReadable(pair[0], 1000, &stop), Wait::Ready);
  char b[4];
  EXPECT_EQ(recvSome(pair[0], b, sizeof b), 2);

  closeSocket(pair[1]);
  EXPECT_EQ(waitReadable(pair[0], 1000), Wait::Ready) << "end of stream counts as readable";
  EXPECT_EQ(recvSome(pair[0], b, sizeof b), 0);
  EXPECT_EQ(sendSome(pair[0], "x", 1), -1) << "no SIGPIPE, an error instead";
  EXPECT_EQ(errno, EPIPE);
  closeSocket(pair[0]);
}

TEST(Net, TimeOutsRunOnThePlatformClock) {
  setTimeScale(1000.0);
  Socket pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const auto start = Clock::now();
  EXPECT_EQ(waitReadable(pair[0], 10000), Wait::TimedOut);  // 10 s of platform time
  setTimeScale(1.0);
  // 10 ms of real time; unscaled it would be the whole 10 s.
  EXPECT_LT(msSince(start), 5000);
  closeSocket(pair[0]);
  closeSocket(pair[1]);
}

TEST(Net, UdpRoundTrip) {
  Socket a = openSocket(Kind::Udp);
  Socket b = openSocket(Kind::Udp);
  sockaddr_in addr = makeAddress(INADDR_LOOPBACK, 0);
  ASSERT_EQ(::bind(b, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(b, reinterpret_cast<sockaddr*>(&addr), &len);
  EXPECT_EQ(sendTo(a, "ping", 4, addr), 4);
  ASSERT_EQ(waitReadable(b, 2000), Wait::Ready);
  char buffer[8];
  sockaddr_in from{};
  EXPECT_EQ(recvFrom(b, buffer, sizeof buffer, from), 4);
  EXPECT_EQ(formatIPv4(from), "127.0.0.1");
  closeSocket(a);
  closeSocket(b);
}

TEST(Net, LocalAddressAndMacWhenPresent) {
  const std::string ip = localIPv4();
  if (!ip.empty()) {
    sockaddr_in a{};
    ASSERT_TRUE(parseIPv4(ip, 0, a)) << ip;
    EXPECT_NE(ntohl(a.sin_addr.s_addr) >> 24, 127u);
  }
  uint8_t mac[6] = {};
  if (firstAdapterMac(mac)) {
    bool allZero = true;
    for (uint8_t m : mac) allZero &= m == 0;
    EXPECT_FALSE(allZero);
  }
}

// Both ends of one TCP connection on 127.0.0.1.
struct Connection {
  Listener listener;
  Socket near = openSocket(Kind::Tcp);
  Socket far = kNoSocket;
  Connection() {
    EXPECT_EQ(connectWithin(near, makeAddress(INADDR_LOOPBACK, listener.port), 5000), Wait::Ready);
    far = ::accept(listener.fd, nullptr, nullptr);
  }
  ~Connection() {
    closeSocket(near);
    closeSocket(far);
  }
};

TEST(PeerClosed, OnlyAClosedConnectionWithNothingLeftToRead) {
  Connection c;
  ASSERT_NE(c.far, kNoSocket);
  EXPECT_FALSE(peerClosed(c.near));  // open, nothing sent yet

  ASSERT_EQ(sendSome(c.far, "ab", 2), 2);
  closeSocket(c.far);
  ASSERT_EQ(waitReadable(c.near, 5000), Wait::Ready);
  EXPECT_FALSE(peerClosed(c.near));  // its last bytes are still to be read

  char bytes[4];
  EXPECT_EQ(recvSome(c.near, bytes, sizeof bytes), 2);  // the look took nothing
  ASSERT_EQ(waitReadable(c.near, 5000), Wait::Ready);
  EXPECT_TRUE(peerClosed(c.near));
  EXPECT_TRUE(peerClosed(c.near));  // and it stays so: nothing was consumed
  EXPECT_FALSE(peerClosed(kNoSocket));
}

// An empty datagram reads as 0 bytes, as a closed connection does; a datagram
// socket has no connection to close.
TEST(PeerClosed, AnEmptyDatagramIsNoClose) {
  Socket receiver = openSocket(Kind::Udp);
  Socket sender = openSocket(Kind::Udp);
  sockaddr_in at = makeAddress(INADDR_LOOPBACK, 0);
  ASSERT_EQ(::bind(receiver, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  socklen_t length = sizeof at;
  ::getsockname(receiver, reinterpret_cast<sockaddr*>(&at), &length);
  ASSERT_EQ(sendTo(sender, "", 0, at), 0);
  ASSERT_EQ(waitReadable(receiver, 5000), Wait::Ready);
  EXPECT_FALSE(peerClosed(receiver));
  char byte;
  EXPECT_EQ(recvSome(receiver, &byte, 1), 0);  // the datagram was still there
  closeSocket(sender);
  closeSocket(receiver);
}

}  // namespace
}  // namespace platform::net
