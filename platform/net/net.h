// POSIX sockets as the protocol libraries need them. "No socket" is -1, since
// descriptor 0 is valid here. Every blocking wait polls (no select limit on
// descriptor numbers) and also watches an optional stop event, which ends the wait
// at once. Sends never raise SIGPIPE.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/sync/sync.h"

namespace platform::net {

using Socket = int;
inline constexpr Socket kNoSocket = -1;

enum class Kind { Tcp, Udp };
enum class Wait { Ready, TimedOut, Error, Stopped };

Socket openSocket(Kind kind);
// Closes and sets the socket to kNoSocket; harmless on kNoSocket.
void closeSocket(Socket& s);
bool setNonBlocking(Socket s, bool on = true);

// Waits for readability / writability. A null stop event waits on the socket alone.
Wait waitReadable(Socket s, uint32_t timeoutMs, Event* stop = nullptr);
Wait waitWritable(Socket s, uint32_t timeoutMs, Event* stop = nullptr);

// Non-blocking connect, outcome read with SO_ERROR (a refused connect is reported
// as writable on Linux, so writability alone proves nothing).
Wait connectWithin(Socket s, const sockaddr_in& to, uint32_t timeoutMs, Event* stop = nullptr);

// One send/receive; -1 on error (errno kept), 0 from recvSome means the peer closed.
// sendSome uses MSG_NOSIGNAL.
long sendSome(Socket s, const void* data, size_t size);
long recvSome(Socket s, void* buffer, size_t size);
long sendTo(Socket s, const void* data, size_t size, const sockaddr_in& to);
long recvFrom(Socket s, void* buffer, size_t size, sockaddr_in& from);
// True when `s` is a stream socket whose peer closed its side and nothing is left
// to read; it takes nothing. A readable socket that gives no bytes may be a
// closed connection or a wake-up with nothing behind it: this tells them apart.
// Datagram sockets are never closed by their peer.
bool peerClosed(Socket s);

// Dotted-decimal text only (no lookup): false when `text` is not a valid IPv4 address.
bool parseIPv4(const std::string& text, uint16_t port, sockaddr_in& out);
// Dotted text or a name looked up with getaddrinfo (first IPv4 answer).
bool resolveIPv4(const std::string& host, uint16_t port, sockaddr_in& out);
std::string formatIPv4(const sockaddr_in& addr);  // "a.b.c.d"
sockaddr_in makeAddress(uint32_t hostOrderIp, uint16_t port);

// First non-loopback IPv4 address of this machine ("" when none), and the first
// adapter's hardware address (false when none).
std::string localIPv4();
bool firstAdapterMac(uint8_t mac[6]);

// Recorders behind NAT are reached by the name a rendezvous server knows them
// by, through a traversal that a library above installs for the whole process
// (the download library does, over Punchlink, when its object is made). Every
// connection to such a recorder goes through it: the protocol readers' and the
// RTSP session's alike. The connector connects the caller's fresh TCP socket:
// 1 connected, 0 not.
using NatConnector = int (*)(Socket s, const char* name, uint16_t port, int timeoutMs);
// A traversal may ask the server, punch and validate before it connects.
inline constexpr int kNatConnectTimeoutMs = 30000;
void setNatConnector(NatConnector connector);
// Connects `s` to the recorder named `name` through the installed traversal and
// makes it non-blocking. False at once when none is installed.
bool connectThroughNat(Socket s, const std::string& name, uint16_t port, int timeoutMs);

}  // namespace platform::net
