#include "platform/net/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/time/time.h"

namespace platform::net {
namespace {

// Waits for `events` on `s` and the stop event's descriptor. The time-out runs on
// the platform clock, so scaled test clocks shorten it like every other wait.
Wait waitFor(Socket s, short events, uint32_t timeoutMs, Event* stop) {
  if (s == kNoSocket) {
    errno = EBADF;
    return Wait::Error;
  }
  if (stop && stop->isSet()) return Wait::Stopped;

  pollfd fds[2] = {{s, events, 0}, {-1, POLLIN, 0}};
  nfds_t count = 1;
  if (stop) {
    fds[1].fd = stop->pollFd();
    if (fds[1].fd >= 0) count = 2;
  }

  const bool forever = timeoutMs == kInfinite;
  const uint32_t realMs = forever ? 0 : realWaitMs(timeoutMs);
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    int waitMs = -1;
    if (!forever) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      const int64_t spent =
          (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
      waitMs = spent >= realMs ? 0 : static_cast<int>(realMs - spent);
    }
    const int n = poll(fds, count, waitMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wait::Error;
    }
    if (count == 2 && (fds[1].revents & POLLIN)) return Wait::Stopped;
    if (n == 0) return Wait::TimedOut;
    if (fds[0].revents & POLLNVAL) {
      errno = EBADF;
      return Wait::Error;
    }
    // POLLERR and POLLHUP count as ready: the next call on the socket reports the
    // error or the end of the stream, which is what the caller needs to see.
    if (fds[0].revents) return Wait::Ready;
  }
}

}  // namespace

Socket openSocket(Kind kind) {
  const int type = kind == Kind::Tcp ? SOCK_STREAM : SOCK_DGRAM;
  const int s = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  return s < 0 ? kNoSocket : s;
}

void closeSocket(Socket& s) {
  if (s == kNoSocket) return;
  close(s);
  s = kNoSocket;
}

bool setNonBlocking(Socket s, bool on) {
  const int flags = fcntl(s, F_GETFL, 0);
  if (flags < 0) return false;
  const int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  return wanted == flags || fcntl(s, F_SETFL, wanted) == 0;
}

Wait waitReadable(Socket s, uint32_t timeoutMs, Event* stop) {
  return waitFor(s, POLLIN, timeoutMs, stop);
}

Wait waitWritable(Socket s, uint32_t timeoutMs, Event* stop) {
  return waitFor(s, POLLOUT, timeoutMs, stop);
}

Wait connectWithin(Socket s, const sockaddr_in& to, uint32_t timeoutMs, Event* stop) {
  const int flags = fcntl(s, F_GETFL, 0);
  if (flags < 0) return Wait::Error;
  if (!(flags & O_NONBLOCK) && fcntl(s, F_SETFL, flags | O_NONBLOCK) != 0) return Wait::Error;
  struct RestoreFlags {
    Socket s;
    int flags;
    ~RestoreFlags() {
      const int saved = errno;
      fcntl(s, F_SETFL, flags);
      errno = saved;
    }
  } restore{s, flags};

  int rc;
  do {
    rc = connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return Wait::Ready;
  if (errno != EINPROGRESS && errno != EALREADY) return Wait::Error;

  const Wait w = waitWritable(s, timeoutMs, stop);
  if (w != Wait::Ready) return w;
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return Wait::Error;
  if (err != 0) {
    errno = err;
    return Wait::Error;
  }
  return Wait::Ready;
}

long sendSome(Socket s, const void* data, size_t size) {
  ssize_t n;
  do {
    n = send(s, data, size, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n;
}

long recvSome(Socket s, void* buffer, size_t size) {
  ssize_t n;
  do {
    n = recv(s, buffer, size, 0);
  } while (n < 0 && errno == EINTR);
  return n;
}

bool peerClosed(Socket s) {
  int type = 0;
  socklen_t length = sizeof type;
  if (s == kNoSocket || getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &length) != 0 ||
      type != SOCK_STREAM)
    return false;
  char byte;
  ssize_t n;
  do {
    n = recv(s, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n == 0;
}

long sendTo(Socket s, const void* data, size_t size, const sockaddr_in& to) {
  ssize_t n;
  do {
    n = sendto(s, data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  } while (n < 0 && errno == EINTR);
  return n;
}

long recvFrom(Socket s, void* buffer, size_t size, sockaddr_in& from) {
  ssize_t n;
  do {
    socklen_t len = sizeof from;
    std::memset(&from, 0, sizeof from);
    n = recvfrom(s, buffer, size, 0, reinterpret_cast<sockaddr*>(&from), &len);
  } while (n < 0 && errno == EINTR);
  return n;
}

bool parseIPv4(const std::string& text, uint16_t port, sockaddr_in& out) {
  in_addr addr{};
  // inet_pton takes strict dotted-decimal only; inet_aton's shorthand forms
  // ("10.1", "0x7f.1") would let odd device settings through.
  if (inet_pton(AF_INET, text.c_str(), &addr) != 1) return false;
  std::memset(&out, 0, sizeof out);
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  out.sin_addr = addr;
  return true;
}

bool resolveIPv4(const std::string& host, uint16_t port, sockaddr_in& out) {
  if (host.empty()) return false;
  if (parseIPv4(host, port, out)) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || !list) return false;
  bool found = false;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET || ai->ai_addrlen < sizeof(sockaddr_in)) continue;
    std::memcpy(&out, ai->ai_addr, sizeof out);
    out.sin_port = htons(port);
    found = true;
    break;
  }
  freeaddrinfo(list);
  return found;
}

std::string formatIPv4(const sockaddr_in& addr) {
  char text[INET_ADDRSTRLEN] = {};
  if (!inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text)) return {};
  return text;
}

sockaddr_in makeAddress(uint32_t hostOrderIp, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(hostOrderIp);
  return a;
}

std::string localIPv4() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::string result;
  for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET) continue;
    if (ifa->ifa_flags & IFF_LOOPBACK) continue;
    if (!(ifa->ifa_flags & IFF_UP)) continue;
    sockaddr_in a;
    std::memcpy(&a, ifa->ifa_addr, sizeof a);
    result = formatIPv4(a);
    break;
  }
  freeifaddrs(list);
  return result;
}

bool firstAdapterMac(uint8_t mac[6]) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* ifa = list; ifa && !found; ifa = ifa->ifa_next) {
    if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_PACKET) continue;
    if (ifa->ifa_flags & IFF_LOOPBACK) continue;
    sockaddr_ll ll;
    std::memcpy(&ll, ifa->ifa_addr, sizeof ll);
    if (ll.sll_halen != 6) continue;
    static constexpr uint8_t kZero[6] = {};
    if (std::memcmp(ll.sll_addr, kZero, 6) == 0) continue;
    std::memcpy(mac, ll.sll_addr, 6);
    found = true;
  }
  freeifaddrs(list);
  return found;
}

namespace {
std::atomic<NatConnector> gNatConnector{nullptr};
}  // namespace

void setNatConnector(NatConnector connector) {
  gNatConnector.store(connector);
}

bool connectThroughNat(Socket s, const std::string& name, uint16_t port, int timeoutMs) {
  const NatConnector connector = gNatConnector.load();
  if (!connector || s == kNoSocket || name.empty()) return false;
  return connector(s, name.c_str(), port, timeoutMs) == 1 && setNonBlocking(s);
}

}  // namespace platform::net
