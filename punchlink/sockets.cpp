// Socket steps shared by every stage. All peer sockets of an attempt share one
// local port, so each carries SO_REUSEADDR and SO_REUSEPORT.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "punchlink/natt.h"

namespace punchlink {

namespace net = platform::net;

SharedSocket::~SharedSocket() {
  Socket s = fd;
  net::closeSocket(s);
}

void SharedSocket::shutdown() {
  dead = true;
  ::shutdown(fd, SHUT_RDWR);
  closed.set();
}

bool SharedSocket::sendFrame(const void* data, size_t size, uint32_t timeoutMs) {
  std::lock_guard<std::mutex> lock(sendLock);
  if (dead) return false;
  return sendAll(fd, data, size, timeoutMs, &closed);
}

bool SharedSocket::sendFrames(iovec* pieces, size_t count, uint32_t timeoutMs) {
  std::lock_guard<std::mutex> lock(sendLock);
  if (dead) return false;
  return sendAllGathered(fd, pieces, count, timeoutMs, &closed);
}

Socket makePeerSocket(bool sendBuffer) {
  Socket s = net::openSocket(net::Kind::Tcp);
  if (s == kNoSocket) return kNoSocket;
  int on = 1;
  bool ok = ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0 &&
            ::setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) == 0;
  if (ok && sendBuffer) {
    int size = kPeerSendBuffer;
    ok = ::setsockopt(s, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)) == 0;
  }
  if (!ok) {
    NattLog(5, "Error on setsockopt!!(%d)%s\n", errno, "");
    net::closeSocket(s);
  }
  return s;
}

bool bindAnyPort(Socket s, uint16_t port) {
  sockaddr_in a = net::makeAddress(INADDR_ANY, port);
  return ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
}

void shutdownSocket(Socket s) {
  if (s != kNoSocket) ::shutdown(s, SHUT_RDWR);
}

bool sendAll(Socket s, const void* data, size_t size, uint32_t timeoutMs, Event* stop) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    // Send first and wait only when the socket is full: a wait before every send
    // costs a system call per relay frame.
    ssize_t n = ::send(s, p, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      p += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINPROGRESS) {
      NattLog(4, "!!!send error: (%d):%s", errno, "");
      return false;
    }
    net::Wait w = net::waitWritable(s, timeoutMs, stop);
    if (w == net::Wait::TimedOut) {
      NattLog(4, "!!!Timeout on send select(): (%d)%s\n", 0, "");
      return false;
    }
    if (w != net::Wait::Ready) {
      NattLog(4, "!!!Error on send select() for socket %d: (%d)%s\n", s, errno, "");
      return false;
    }
  }
  return true;
}

bool sendGatheredNow(Socket s, iovec*& pieces, size_t& count) {
  while (count > 0 && pieces->iov_len == 0) {
    ++pieces;
    --count;
  }
  while (count > 0) {
    msghdr m{};
    m.msg_iov = pieces;
    m.msg_iovlen = std::min<size_t>(count, IOV_MAX);
    ssize_t n = ::sendmsg(s, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS;
    }
    // Step past what went out; a piece sent in part keeps its rest.
    size_t left = static_cast<size_t>(n);
    while (count > 0 && left >= pieces->iov_len) {
      left -= pieces->iov_len;
      ++pieces;
      --count;
    }
    if (left > 0) {
      pieces->iov_base = static_cast<uint8_t*>(pieces->iov_base) + left;
      pieces->iov_len -= left;
    }
    while (count > 0 && pieces->iov_len == 0) {
      ++pieces;
      --count;
    }
  }
  return true;
}

bool sendAllGathered(Socket s, iovec* pieces, size_t count, uint32_t timeoutMs, Event* stop) {
  for (;;) {
    if (!sendGatheredNow(s, pieces, count)) {
      NattLog(4, "!!!send error: (%d):%s", errno, "");
      return false;
    }
    if (count == 0) return true;
    net::Wait w = net::waitWritable(s, timeoutMs, stop);
    if (w == net::Wait::TimedOut) {
      NattLog(4, "!!!Timeout on send select(): (%d)%s\n", 0, "");
      return false;
    }
    if (w != net::Wait::Ready) {
      NattLog(4, "!!!Error on send select() for socket %d: (%d)%s\n", s, errno, "");
      return false;
    }
  }
}

long recvExact(Socket s, void* buffer, size_t size, uint32_t timeoutMs, Event* stop) {
  uint8_t* p = static_cast<uint8_t*>(buffer);
  size_t got = 0;
  while (got < size) {
    net::Wait w = net::waitReadable(s, timeoutMs, stop);
    if (w == net::Wait::TimedOut) return 0;
    if (w != net::Wait::Ready) return -1;
    long n = net::recvSome(s, p + got, size - got);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return n;
    got += static_cast<size_t>(n);
  }
  return static_cast<long>(got);
}

bool localAddress(Socket s, std::string& ip, uint16_t& port) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) return false;
  ip = net::formatIPv4(a);
  port = ntohs(a.sin_port);
  return true;
}

bool peerAddress(Socket s, sockaddr_in& out) {
  socklen_t len = sizeof(out);
  return ::getpeername(s, reinterpret_cast<sockaddr*>(&out), &len) == 0;
}

bool setBlocking(Socket s) {
  return net::setNonBlocking(s, false);
}

bool socketAlive(Socket s) {
  int type = 0, err = 0;
  socklen_t len = sizeof(type);
  if (::getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return false;
  len = sizeof(err);
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return false;
  return err == 0;
}

}  // namespace punchlink
