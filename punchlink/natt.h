// The library's shared state and the steps that its stages call on each other.
// One connection attempt runs at a time; its threads carry the Attempt they were
// started for, so a late thread of an old attempt can never complete a new one.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/net/net.h"
#include "platform/sync/sync.h"
#include "punchlink/packets.h"
#include "punchlink/punchlink.h"
#include "punchlink/settings.h"

namespace punchlink {

using platform::Event;
using platform::net::kNoSocket;
using platform::net::Socket;

inline constexpr const char* kVersionText = "v1.1.12.090402";
inline constexpr uint32_t kPacketTimeoutMs = 30000;
inline constexpr uint32_t kMainCommandTimeoutMs = 420000;
inline constexpr uint32_t kValidationTimeoutMs = 180000;
inline constexpr int kPeerSendBuffer = 204800;
inline constexpr int kMaxRedirectsPerCall = 3;
// Bounds for the wait time-out a forwarded request may set.
inline constexpr uint32_t kMinServerWaitMs = 1000;
inline constexpr uint32_t kMaxServerWaitMs = 180000;

enum NattFailReason : int {
  FAIL_NONE = 0,
  FAIL_SOCKET = 1,
  FAIL_API = 2,
  FAIL_RESOLVE_SERVER = 4,
  FAIL_CONNECT_SERVER = 5,
  FAIL_SERVER_DROPPED = 6,
  FAIL_REGISTER = 7,
  FAIL_SERVER_FULL = 10,
  FAIL_REDIRECT = 11,
  FAIL_TARGET_ERROR = 12,
  FAIL_REQUEST_FAILED = 13,
  FAIL_CONNECT_TARGET = 14,
  FAIL_TARGET_NOT_EXIST = 16,
  FAIL_TARGET_REJECT = 17,
  FAIL_VIEWER_LINK = 18,
  FAIL_DVR_LINK = 19,
};
NattResult resultForReason(int reason);

enum NattStatus : int {
  NATT_STATUS_IDLE = 0,
  NATT_STATUS_REQUESTING = 1,
  NATT_STATUS_DIRECT_CONNECT = 2,
  NATT_STATUS_INCOMING = 3,
};

enum ConnectWay : int { WAY_LISTEN = 1, WAY_PARALLEL = 2, WAY_PUNCH = 3, WAY_LOCAL_ADDR = 4 };

// Shared state says beside each field what guards it:
//   [main]  S().mainLock (a recursive lock; take it, copy, let go);
//   [init]  written by the initialisation (DLL_NATSocket_Init, NattInit) before
//           the attempt's threads start, read-only until the next one;
//   [own]   a lock or event named at the field;
// atomics and events guard themselves. The program calls the module-life
// exports (Init, DeInit) from one thread.

// A socket that several threads use. Whoever ends the connection shuts it down,
// which wakes every blocked user; the descriptor is closed when the last user lets
// go, so no thread can ever write to a reused descriptor.
struct SharedSocket {
  explicit SharedSocket(Socket s) : fd(s) {}
  ~SharedSocket();
  SharedSocket(const SharedSocket&) = delete;
  SharedSocket& operator=(const SharedSocket&) = delete;
  void shutdown();
  bool isDead() const { return dead.load(); }
  // Sends one whole frame; frames of different threads never interleave.
  bool sendFrame(const void* data, size_t size, uint32_t timeoutMs);
  // Sends a run of whole frames gathered from pieces (headers and payloads in
  // place); the run is written whole before any other thread's frame.
  bool sendFrames(iovec* pieces, size_t count, uint32_t timeoutMs);

  const Socket fd;
  std::mutex sendLock;  // held for a whole frame or run of frames on fd
  std::atomic<bool> dead{false};
  // A local relay connection that the recorder has ended while the relay still
  // held data for its reader: the relay's dispatcher writes that data and then
  // shuts the socket down; nothing more goes to the recorder from it.
  std::atomic<bool> farEndClosed{false};
  // A local relay connection that the dispatcher gave up on: set before the
  // shutdown, so that its sender thread, once woken, tells the recorder behind
  // the data it has sent.
  std::atomic<bool> closeOwed{false};
  Event closed{true};
};

struct Attempt {
  explicit Attempt(uint64_t g) : generation(g) {}
  const uint64_t generation;
  Event abort{true};      // set when the attempt is reset or cancelled
  Event peerNamed{true};  // the server has named the peer's address
  std::mutex peerLock;
  std::vector<uint32_t> peers;  // [own: peerLock] addresses the server named, network order
  std::atomic<uint16_t> holeLocalPort{0};
  std::atomic<uint32_t> deadlineTick{0};  // validation waits end here

  void namePeer(const char* dotted);
  bool peerIsNamed(uint32_t addr);
};

struct LocalPortEntry {
  uint16_t port;
  bool inUse;
};

// NattConfig: settings and session values.
struct NattConfig {
  Socket natSocketResult = kNoSocket;   // [main]
  char serverName[256] = {};            // [init]
  char serverAddress[32] = {};          // [main] resolved at first use, rewritten by a redirect
  char registrationName[32] = {};       // [init]
  char clientId[64] = {};               // [init]
  char registrationPassword[32] = {};   // [init]
  Socket mainServerSocket = kNoSocket;  // [main]
  Socket holeSocket = kNoSocket;        // [main]
  Socket listenSocket = kNoSocket;      // [main]
  std::atomic<uint32_t> connectTimeoutMs{20000};
  std::atomic<uint32_t> waitTimeoutMs{30000};
  std::atomic<bool> logOn{true};  // read by every log line of every thread
  LocalPortEntry localPortTable[9] = {{0, false},    {0, false},  {443, false},  // [main]
                                      {53, false},   {80, false}, {110, false},
                                      {8080, false}, {25, false}, {23, false}};
  uint32_t nextVirtualServerPort = 80;  // [main]
  // What the server told the main and the hole session at registration; read
  // through serverInfo().
  ServerInfoPkt mainServerInfo = {};  // [main]
  ServerInfoPkt holeServerInfo = {};  // [main]
};

struct NattState {
  NattConfig cfg;
  NattSettings settings;  // [init]
  std::atomic<bool> serverResolved{false};

  platform::StoppableLock mainLock;
  std::mutex mainSendLock;  // held for one whole packet on the main session

  std::atomic<bool> initialised{false};
  std::atomic<bool> busy{false};
  std::atomic<int> status{NATT_STATUS_IDLE};
  std::atomic<int> failReason{FAIL_NONE};

  std::atomic<uint64_t> thMain{0}, thListen{0}, thMakeHole{0}, thServerRequestMakeHole{0},
      thTimeoutB{0};
  std::atomic<bool> swapRequested{false};
  std::atomic<bool> listenSocketConnected{false};

  char localIP[32] = {};  // [main] this host's address toward the server; read through localIp()
  std::atomic<uint16_t> mainLocalPort{0}, holeLocalPort{0};
  int localPortIndex = 0;  // [main] next entry of cfg.localPortTable to try
  std::atomic<int> parallelFinished{0}, punchFinished{0};

  std::map<std::string, int32_t> registry;                                // [main] SocketRegistry
  std::map<std::string, std::shared_ptr<SharedSocket>> localConnections;  // [main] beside -9994
  std::map<std::string, std::shared_ptr<SharedSocket>> relayListeners;    // [main] beside -9998
  std::set<uint16_t> expectedRelayClients;  // [main] local ports the library connects from

  std::shared_ptr<Attempt> attempt;         // [main]
  std::shared_ptr<SharedSocket> natShared;  // [main]
  uint64_t nextGeneration = 1;              // [main]

  Event evCloseConnection{true};
  Event evConnectFail{false};
  Event evMainRegistered{true};
  Event evAttemptOver{false};
  Event evPunchDone{false};
  Event evListenReady{false};
  Event evConnectOK{true};
  Event evParallelAllDone{false};
  Event evPunchAllDone{false};

  std::mutex errTextLock;
  char errText[160] = {};  // [own: errTextLock] the text DLL_NATSocket_ErrorCodeToStr hands out

  // Threads of the library that have not ended yet.
  std::atomic<int> liveThreads{0};
  std::atomic<uint64_t> nextThreadToken{1};
};

NattState& S();

// Module life (module.cpp).
bool NattInit(const NattSettings& settings);
void NattDeInit();
void ResetAllStatus();
bool ResolveServerName();
void recordFailure(int reason);
// Records the reason and ends the attempt, unless it is no longer the current one
// or a validated connection already exists.
void failAttempt(const std::shared_ptr<Attempt>& a, int reason);
void signalConnectFail(const std::shared_ptr<Attempt>& a);
std::shared_ptr<Attempt> currentAttempt();
// Copies of [main] fields for threads that only read them.
ServerInfoPkt serverInfo(bool mainSession);
std::string localIp();
// Starts a library thread; its token goes into `handle` when given, and is cleared
// there when the thread ends (unless a reset stopped tracking it).
bool spawnThread(const char* name, std::function<void()> body,
                 std::atomic<uint64_t>* handle = nullptr);
uint32_t secureRandom32();

// The log (log.cpp).
void NattLog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool openLog(const std::string& path, uint8_t scramble);
void closeLog();

// Sockets (sockets.cpp).
Socket makePeerSocket(bool sendBuffer);
bool bindAnyPort(Socket s, uint16_t port);
void shutdownSocket(Socket s);
bool sendAll(Socket s, const void* data, size_t size, uint32_t timeoutMs, Event* stop = nullptr);
// Sends what the socket takes now, without waiting: `pieces` and `count` move
// past what went out. False on an error other than a full socket (errno kept).
bool sendGatheredNow(Socket s, iovec*& pieces, size_t& count);
// sendAll for data in pieces; `pieces` is consumed as it goes.
bool sendAllGathered(Socket s, iovec* pieces, size_t count, uint32_t timeoutMs,
                     Event* stop = nullptr);
// Reads exactly `size` bytes: >0 done, 0 peer closed or timed out, <0 error/stopped.
long recvExact(Socket s, void* buffer, size_t size, uint32_t timeoutMs, Event* stop = nullptr);
bool localAddress(Socket s, std::string& ip, uint16_t& port);
bool peerAddress(Socket s, sockaddr_in& out);
bool setBlocking(Socket s);
bool socketAlive(Socket s);

// Rendezvous session (session.cpp).
long RecvServerPacket(Socket s, uint8_t* buffer, uint32_t timeoutMs);
bool CreateSocketToServer(Socket s, bool mainSession);
bool SendRegisterPkt(Socket s, uint16_t localPort);
bool HandleRegisterResult(const RegisterResultPkt& result);
bool StartMainTCPClient();
bool HandleServerCommand(Socket s, const uint8_t* packet, long size);
bool StartConnectRequest(const char* targetHost);
void ThreadProc_OpenNATSocket(std::string host);
void CancelConnection();
uint16_t GetLocalPortToUse();
void MarkLocalPortInUse(uint16_t port);
void ReleaseLocalPort(uint16_t port);
bool sendOnMainSession(const void* data, size_t size);
// Creates the hole socket, binds it from the port table and registers the hole
// session; the socket is stored as the hole socket. kNoSocket on failure.
Socket openHoleSession(const std::shared_ptr<Attempt>& a);

// Peer side (peer.cpp).
void Handle_SrvReqDirectConnect(const TcpDirectConnectPkt& pkt, const std::shared_ptr<Attempt>& a);
void ThreadProc_Listen(std::shared_ptr<Attempt> a, uint64_t token);
// Validates a fresh connection and, when it wins the attempt, holds it until the
// close event. Returns true when this connection became the attempt's result. The
// socket is consumed either way.
bool validateAndHold(Socket s, const std::shared_ptr<Attempt>& a, ConnectWay way,
                     uint16_t localPort);
bool TellServerConnected(int way);
// Ports of the requester's parallel connect `index` (0-9) in pass 0 or 1, and of
// the target's punch `index` (0-19); zero ports when the prediction leaves the
// port range.
struct PortPair {
  uint16_t local;
  uint16_t remote;
};
PortPair parallelConnectPorts(int pass, int index, uint32_t basePort, uint32_t targetPort);
uint16_t punchPort(uint32_t peerPublicPort, int index);
void pulseWakeEvents();

// Target side (target.cpp).
void ThreadProc_ServerRequestMakeHole(ServerRequestMakeHolePkt pkt, std::shared_ptr<Attempt> a);

// Relay (relay.cpp).
void clearRegistryAndRelays();

}  // namespace punchlink
