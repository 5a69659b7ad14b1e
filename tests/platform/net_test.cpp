#include "platform/net/net.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

namespace net = platform::net;

namespace {

sockaddr_in boundLoopback(net::Socket s) {
  sockaddr_in a = net::makeAddress(INADDR_LOOPBACK, 0);
  EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t length = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
  return a;
}

// Both ends of one TCP connection on 127.0.0.1.
struct Connection {
  net::Socket near = net::kNoSocket;
  net::Socket far = net::kNoSocket;
  Connection() {
    net::Socket listener = net::openSocket(net::Kind::Tcp);
    const sockaddr_in at = boundLoopback(listener);
    EXPECT_EQ(::listen(listener, 1), 0);
    near = net::openSocket(net::Kind::Tcp);
    EXPECT_EQ(net::connectWithin(near, at, 5000), net::Wait::Ready);
    far = ::accept(listener, nullptr, nullptr);
    net::closeSocket(listener);
  }
  ~Connection() {
    net::closeSocket(near);
    net::closeSocket(far);
  }
};

}  // namespace

TEST(PeerClosed, OnlyAClosedConnectionWithNothingLeftToRead) {
  Connection c;
  ASSERT_NE(c.far, net::kNoSocket);
  EXPECT_FALSE(net::peerClosed(c.near));  // open, nothing sent yet

  ASSERT_EQ(net::sendSome(c.far, "ab", 2), 2);
  net::closeSocket(c.far);
  ASSERT_EQ(net::waitReadable(c.near, 5000), net::Wait::Ready);
  EXPECT_FALSE(net::peerClosed(c.near));  // its last bytes are still to be read

  char bytes[4];
  EXPECT_EQ(net::recvSome(c.near, bytes, sizeof bytes), 2);  // the look took nothing
  ASSERT_EQ(net::waitReadable(c.near, 5000), net::Wait::Ready);
  EXPECT_TRUE(net::peerClosed(c.near));
  EXPECT_TRUE(net::peerClosed(c.near));  // and it stays so: nothing was consumed
  EXPECT_FALSE(net::peerClosed(net::kNoSocket));
}

// An empty datagram reads as 0 bytes, as a closed connection does; a datagram
// socket has no connection to close.
TEST(PeerClosed, AnEmptyDatagramIsNoClose) {
  net::Socket receiver = net::openSocket(net::Kind::Udp);
  net::Socket sender = net::openSocket(net::Kind::Udp);
  const sockaddr_in at = boundLoopback(receiver);
  ASSERT_EQ(net::sendTo(sender, "", 0, at), 0);
  ASSERT_EQ(net::waitReadable(receiver, 5000), net::Wait::Ready);
  EXPECT_FALSE(net::peerClosed(receiver));
  char byte;
  EXPECT_EQ(net::recvSome(receiver, &byte, 1), 0);  // the datagram was still there
  net::closeSocket(sender);
  net::closeSocket(receiver);
}
