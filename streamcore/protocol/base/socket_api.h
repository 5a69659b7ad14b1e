// The socket helper through which the protocol code opens, feeds and reads every
// device connection. Connected TCP sockets are non-blocking, and every send and
// receive first waits for readiness with a time-out in whole seconds, so no
// thread hangs on a silent device. Give the helper the calling thread's stop
// event and a stop ends any of those waits at once.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/net/net.h"

namespace streamcore {

using platform::net::kNoSocket;
using platform::net::Socket;

inline constexpr int kSocketTcp = 1;
inline constexpr int kSocketUdp = 2;

// Hosts reached through NAT traversal carry this prefix (only at the start of
// the host counts). The name after it is what the rendezvous server knows.
inline constexpr char kNatHostPrefix[] = "NAT:";
inline constexpr size_t kMaxHostLength = 127;
inline constexpr size_t kMaxNatNameLength = 63;
using platform::net::kNatConnectTimeoutMs;

// Installs the process's NAT traversal (see platform::net::setNatConnector): the
// download library does so when its object is made, and from then on every
// connection to a NAT host, the live engine's too, goes through it. Without
// one, NAT hosts fail at once.
using NatConnector = platform::net::NatConnector;
void SetNatConnector(NatConnector connector);

// 2 when every character is a digit or a dot (the empty text included), else 1.
int IsIPAddress(const std::string& text);
// Looks the host up (dotted text or name; at most 127 characters) and fills the
// IPv4 address record with the first answer and `port`. 1 found, 0 not.
int GetHostByName(const std::string& host, uint16_t port, sockaddr_in& out);

class SocketAPI {
 public:
  explicit SocketAPI(platform::Event* stop = nullptr) : stop_(stop) {}

  // `s` is the caller's field: kNoSocket means "create one". TCP: 1 when
  // connected within `timeoutSec`; on failure the socket is closed and the field
  // becomes kNoSocket. UDP: creates the socket and returns 1. Another type: 1.
  int connect(Socket& s, const std::string& host, uint16_t port, int type, int timeoutSec,
              int nat = 0);

  // Binds to `localAddress` ("" for any) and `localPort` (0: a random port in
  // 50000-59999, written back), then for TCP connects as above. A looked-up host
  // name is written back as dotted text. Three tries with fresh random ports
  // when the port is taken. 0 on failure with the field kNoSocket.
  int bind(Socket& s, const std::string& localAddress, uint16_t& localPort, std::string& host,
           uint16_t port, int type, int timeoutSec, int nat = 0);

  // The whole length sent (waiting for writability before each piece), or 0 on
  // a time-out, an error, a closed peer or a stop. Never closes the socket.
  int send(Socket s, const void* data, int length, int timeoutSec);
  // Sends to `host` (a name is looked up and written back as dotted text). The
  // bytes sent, or 0.
  int sendto(Socket s, const void* data, int length, std::string& host, uint16_t port);
  // One receive of at most `size` bytes after waiting for readability: the bytes
  // received, or 0 on a time-out, an error, a closed connection or a stop.
  int recv(Socket s, void* buffer, int size, int timeoutSec);

  // This machine's first non-loopback IPv4 address as dotted text; 1, or 0 when
  // it has none.
  int GetLocalIP(std::string& out);

  std::string m_strLocalIP;

 private:
  // Resolves `host` for connect and bind; 0 and a trace on failure.
  int formDestination(const std::string& host, uint16_t port, sockaddr_in& to, bool traceFailure);
  platform::Event* stop_;
};

}  // namespace streamcore
