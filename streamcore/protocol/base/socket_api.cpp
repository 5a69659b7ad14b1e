/*
 * Opens IPv4 sockets and moves bytes over them, giving callers blocking-style calls built from
 * timed waits. connect or bind first turns the host into an address, then leaves an open handle in
 * the caller's variable, which send, sendto and recv work on. These methods report failure as 0,
 * so a caller cannot tell a timeout from a network error. The timed waits are handed the object's
 * stop_, while hosts marked for NAT leave this path early and go to the installed connector.
 */
#include "streamcore/protocol/base/socket_api.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "platform/sync/sync.h"
#include "streamcore/protocol/base/trace_hook.h"

namespace streamcore {

namespace net = platform::net;

namespace {

constexpr uint32_t kSendToWaitMs = 5000;
// The pause comes only between tries, so three busy ports cost two pauses, 66 ms in all.
constexpr int kBindTries = 3;
constexpr uint32_t kBindRetryMs = 33;

// Zero and negative timeouts both become 0, which keeps a negative value from turning into a huge
// unsigned wait.
uint32_t secondsToMs(int timeoutSec) {
  return timeoutSec <= 0 ? 0 : uint32_t(timeoutSec) * 1000u;
}

int traceContext() {
  return int(gettid());
}

// Drawn from a seeded generator: a clock-derived port lets an observer predict it,
// and two sockets opened in the same millisecond would collide.
uint16_t randomLocalPort() {
  // One generator per thread, so concurrent callers need no lock around it.
  thread_local std::mt19937 generator{std::random_device{}()};
  return uint16_t(50000 + std::uniform_int_distribution<int>(0, 9999)(generator));
}

bool hasNatPrefix(const std::string& host) {
  return host.compare(0, 4, kNatHostPrefix) == 0;
}

// A TCP connection through the installed traversal, or 0 (the socket closed).
int connectThroughNat(Socket& s, const std::string& host, uint16_t port, int type) {
  // Traversal covers TCP only; a UDP request fails here before a socket is opened.
  if (type != kSocketTcp) return 0;
  // The prefix is optional because nat == 1 also leads here with a bare name. The length limit
  // applies to the name after the prefix is cut.
  std::string name = hasNatPrefix(host) ? host.substr(4) : host;
  if (name.empty() || name.size() > kMaxNatNameLength) return 0;
  if (s == kNoSocket) s = net::openSocket(net::Kind::Tcp);
  if (s == kNoSocket) return 0;
  // The limit here is the fixed kNatConnectTimeoutMs; the caller's timeoutSec and stop_ do not
  // reach this call.
  if (net::connectThroughNat(s, name, port, kNatConnectTimeoutMs)) return 1;
  net::closeSocket(s);
  return 0;
}

}  // namespace

void SetNatConnector(NatConnector connector) {
  net::setNatConnector(connector);
}

// Tests only the characters: "300.1" gives 2 and "cam1" gives 1. Empty text also gives 2, so the
// callers here refuse an empty host beforehand.
int IsIPAddress(const std::string& text) {
  for (const char c : text) {
    if (!(c == '.' || (c >= '0' && c <= '9'))) return 1;
  }
  return 2;
}

int GetHostByName(const std::string& host, uint16_t port, sockaddr_in& out) {
  if (host.empty() || host.size() > kMaxHostLength) return 0;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0 || !list) {
    if (rc != 0) {
      // getaddrinfo returns its own error codes; errno holds the cause only when the code is
      // EAI_SYSTEM.
      TraceHook(nullptr, 1,
                "#?%d SocketAPI.GetHostByName: gethostbyname faild, WSAGetLastError is %d. \n",
                traceContext(), rc == EAI_SYSTEM ? errno : rc);
    }
    return 0;
  }
  int found = 0;
  // Takes the first IPv4 entry. The port is filled in here because the lookup was made without a
  // service name.
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET || ai->ai_addrlen < sizeof(sockaddr_in)) continue;
    std::memcpy(&out, ai->ai_addr, sizeof out);
    out.sin_port = htons(port);
    found = 1;
    break;
  }
  freeaddrinfo(list);
  return found;
}

// Shared by connect and bind; traceFailure lets connect log a failed lookup while bind stays
// quiet.
int SocketAPI::formDestination(const std::string& host, uint16_t port, sockaddr_in& to,
                               bool traceFailure) {
  if (IsIPAddress(host) == 2) {
    // Digits and dots are taken as they stand; a malformed one cannot be reached.
    return net::parseIPv4(host, port, to) ? 1 : 0;
  }
  if (GetHostByName(host, port, to)) return 1;
  if (traceFailure)
    TraceHook(nullptr, 1, "#?%d SocketAPI.connect: GetHostByName faild. \n", traceContext());
  return 0;
}

int SocketAPI::connect(Socket& s, const std::string& host, uint16_t port, int type, int timeoutSec,
                       int nat) {
  if (host.empty()) return 0;
  if (type != kSocketTcp && type != kSocketUdp) return 1;
  // Without traversal a TCP connect would go to 0.0.0.0, which Linux treats as
  // this machine: NAT hosts go through the installed connector or fail.
  if (nat == 1 || hasNatPrefix(host)) return connectThroughNat(s, host, port, type);

  sockaddr_in to{};
  if (!formDestination(host, port, to, true)) return 0;

  // UDP is only opened, not tied to the address; sendto takes the destination on each call. The
  // lookup above still makes an unresolvable host fail early.
  if (type == kSocketUdp) {
    if (s == kNoSocket) s = net::openSocket(net::Kind::Udp);
    return s == kNoSocket ? 0 : 1;
  }

  if (s == kNoSocket) s = net::openSocket(net::Kind::Tcp);
  if (s == kNoSocket) return 0;
  // Must come before connectWithin: on a blocking socket the connect call itself could outlast the
  // timeout.
  if (!net::setNonBlocking(s)) {
    net::closeSocket(s);
    return 0;
  }
  const net::Wait w = net::connectWithin(s, to, secondsToMs(timeoutSec), stop_);
  if (w == net::Wait::Ready) return 1;
  if (w == net::Wait::Error) {
    TraceHook(nullptr, 1, "?#%d SocketAPI.connect: WSAGetLastError is %d. \n", traceContext(),
              errno);
  }
  net::closeSocket(s);
  return 0;
}

int SocketAPI::bind(Socket& s, const std::string& localAddress, uint16_t& localPort,
                    std::string& host, uint16_t port, int type, int timeoutSec, int nat) {
  if (host.empty()) return 0;
  if (type != kSocketTcp && type != kSocketUdp) return 1;
  if (nat == 1 || hasNatPrefix(host)) return 0;

  sockaddr_in to{};
  if (!formDestination(host, port, to, false)) return 0;
  // Hands the resolved address back through host, so later calls with the same string skip the
  // name lookup.
  if (IsIPAddress(host) != 2) host = net::formatIPv4(to);

  sockaddr_in local{};
  if (localAddress.empty()) {
    local = net::makeAddress(INADDR_ANY, 0);
  } else if (!net::parseIPv4(localAddress, 0, local)) {
    return 0;
  }
  // localPort is both input and result: 0 asks for a random port, and the caller reads back the
  // one in use.
  if (localPort == 0) localPort = randomLocalPort();

  if (s == kNoSocket) s = net::openSocket(type == kSocketTcp ? net::Kind::Tcp : net::Kind::Udp);
  if (s == kNoSocket) return 0;

  // Only a failed ::bind is retried. A port the caller asked for is tried once, then replaced by
  // random ones, so localPort may differ on return.
  for (int attempt = 0; attempt < kBindTries; ++attempt) {
    local.sin_port = htons(localPort);
    if (::bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0) {
      if (type == kSocketUdp) return 1;
      if (net::setNonBlocking(s) &&
          net::connectWithin(s, to, secondsToMs(timeoutSec), stop_) == net::Wait::Ready) {
        return 1;
      }
      // The port was bound but the peer did not answer, so another local port would not help.
      break;
    }
    if (attempt + 1 < kBindTries) {
      platform::sleepMs(kBindRetryMs);
      localPort = randomLocalPort();
    }
  }
  net::closeSocket(s);
  return 0;
}

// All or nothing: the result is length, or 0 even if some bytes have already left. The timeout
// restarts for each wait, so a slow peer can stretch the whole call beyond timeoutSec.
int SocketAPI::send(Socket s, const void* data, int length, int timeoutSec) {
  if (s == kNoSocket || !data || length <= 0) return 0;
  const auto* bytes = static_cast<const uint8_t*>(data);
  int sent = 0;
  while (sent < length) {
    if (net::waitWritable(s, secondsToMs(timeoutSec), stop_) != net::Wait::Ready) return 0;
    const long n = net::sendSome(s, bytes + sent, size_t(length - sent));
    if (n < 0) {
      // Writable yet full can happen when another writer raced us; wait again.
      if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return 0;
    }
    sent += int(n);
  }
  return sent;
}

int SocketAPI::sendto(Socket s, const void* data, int length, std::string& host, uint16_t port) {
  if (s == kNoSocket || !data || length <= 0 || host.empty()) return 0;
  sockaddr_in to{};
  if (IsIPAddress(host) == 2) {
    if (!net::parseIPv4(host, port, to)) return 0;
  } else {
    if (!GetHostByName(host, port, to)) return 0;
    // The caller's host becomes the numeric address, so a stream of datagrams costs one lookup,
    // not one per call.
    host = net::formatIPv4(to);
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  int sent = 0;
  while (sent < length) {
    if (net::waitWritable(s, kSendToWaitMs, stop_) != net::Wait::Ready) return 0;
    const long n = net::sendTo(s, bytes + sent, size_t(length - sent), to);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return 0;
    }
    sent += int(n);
  }
  return sent;
}

// Makes a single read and returns what has arrived, possibly less than size; callers needing a
// full record must loop. A peer's orderly close also gives 0, just like a timeout.
int SocketAPI::recv(Socket s, void* buffer, int size, int timeoutSec) {
  if (s == kNoSocket || !buffer || size <= 0) return 0;
  if (net::waitReadable(s, secondsToMs(timeoutSec), stop_) != net::Wait::Ready) return 0;
  const long n = net::recvSome(s, buffer, size_t(size));
  return n > 0 ? int(n) : 0;
}

// On failure both out and m_strLocalIP keep their earlier values.
int SocketAPI::GetLocalIP(std::string& out) {
  const std::string address = net::localIPv4();
  if (address.empty()) return 0;
  m_strLocalIP = address;
  out = address;
  return 1;
}

}  // namespace streamcore
