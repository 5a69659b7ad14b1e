// The peer connection: validation of a fresh connection, the requester's parallel
// connects, the listening thread of both sides, and the steps that make a validated
// connection the result of the attempt.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/time/time.h"
#include "punchlink/natt.h"
#include "punchlink/wire_bytes.h"

namespace punchlink {

namespace net = platform::net;

namespace {

uint32_t remainingMs(const std::shared_ptr<Attempt>& a) {
  uint32_t deadline = a->deadlineTick.load();
  if (deadline == 0) return kValidationTimeoutMs;
  int32_t left = static_cast<int32_t>(deadline - platform::tickMs());
  if (left <= 0) return 0;
  return std::min<uint32_t>(static_cast<uint32_t>(left), kValidationTimeoutMs);
}

bool sendVerdict(Socket s, int32_t verdict) {
  uint8_t bytes[4];
  common::putLeI32(bytes, verdict);
  return sendAll(s, bytes, 4, kPacketTimeoutMs);
}

// The peer must be one the server named for this attempt. The requester's listener
// may accept the target's punch before the server names it, so it waits for that.
bool peerAllowed(Socket s, const std::shared_ptr<Attempt>& a) {
  sockaddr_in peer{};
  if (!peerAddress(s, peer)) return false;
  if (!a->peerIsNamed(peer.sin_addr.s_addr)) {
    platform::waitAny({&a->peerNamed, &a->abort}, remainingMs(a));
  }
  if (a->peerIsNamed(peer.sin_addr.s_addr)) return true;
  NattLog(4, "Connection from (%s) that the server did not name, drop!!\n",
          net::formatIPv4(peer).c_str());
  return false;
}

// Claims the attempt for this connection: only a current, open attempt can be
// completed, and only once. The verdict goes out under the same lock, so the
// recorder keeps exactly the connection that the viewer keeps.
std::shared_ptr<SharedSocket> claim(Socket s, const std::shared_ptr<Attempt>& a, ConnectWay way) {
  NattState& st = S();
  platform::LockGuard lock(st.mainLock);
  if (a != st.attempt || a->abort.isSet() || st.evConnectOK.isSet()) return nullptr;
  if (!sendVerdict(s, PACKET_TAG_GF_ACK_OK)) {
    NattLog(4, "!!!ValidateTarget send error: (%d)%s\n", errno, "");
    return nullptr;
  }
  // The server hears of the connection before anyone sees it made: the threads
  // that wake on it end the main session.
  TellServerConnected(way);
  auto shared = std::make_shared<SharedSocket>(s);
  st.cfg.natSocketResult = s;
  st.natShared = shared;
  st.evConnectOK.set();
  a->abort.set();  // every other thread of the attempt stops
  st.parallelFinished = 0;
  st.punchFinished = 0;
  st.status = NATT_STATUS_IDLE;
  if (way == WAY_LISTEN) st.listenSocketConnected = true;
  return shared;
}

}  // namespace

PortPair parallelConnectPorts(int pass, int index, uint32_t basePort, uint32_t targetPort) {
  uint32_t local = pass == 0 ? basePort : basePort + 10u + uint32_t(index);
  uint32_t remote = pass == 0 ? targetPort + uint32_t(index) : targetPort + 18u;
  // Predicted ports beyond the port range are skipped, not wrapped.
  if (local == 0 || local > 65535 || remote == 0 || remote > 65535) return {0, 0};
  return {uint16_t(local), uint16_t(remote)};
}

uint16_t punchPort(uint32_t peerPublicPort, int index) {
  uint32_t port = peerPublicPort + uint32_t(index);
  return port == 0 || port > 65535 ? 0 : uint16_t(port);
}

void pulseWakeEvents() {
  NattState& st = S();
  st.evAttemptOver.set();
  st.evPunchDone.set();
  st.evListenReady.set();
  platform::sleepMs(10);
  st.evAttemptOver.reset();
  st.evPunchDone.reset();
  st.evListenReady.reset();
}

bool TellServerConnected(int way) {
  NattLog(0,
          "\n\n###################################\n## ^_^ connected to target!! (%d) "
          "##\n###################################\n\n",
          way);
  NattLog(2, "Tell server that I've connected to destination client.\n");
  ConnectedToTargetOkPkt ok{PACKET_TYPE_CONNECTED_TO_TARGET_OK, serverInfo(true).dwSerial,
                            serverInfo(false).dwSerial};
  uint8_t bytes[sizeof(ok)];
  encode(ok, bytes);
  if (!sendOnMainSession(bytes, sizeof(bytes))) {
    NattLog(4, "Failed to send ConnedtToTargetClientOKPkt to server!!\n");
    return false;
  }
  return true;
}

bool validateAndHold(Socket s, const std::shared_ptr<Attempt>& a, ConnectWay way,
                     uint16_t localPort) {
  NattState& st = S();
  if (s == kNoSocket) {
    NattLog(4, "INVALID_SOCKET in ValidateTarget!\n");
    return false;
  }
  auto drop = [&] {
    shutdownSocket(s);
    net::closeSocket(s);
    return false;
  };
  if (!peerAllowed(s, a)) return drop();

  // The key must not be guessable, and neither it nor the answer goes to the log.
  uint32_t key = secureRandom32();
  uint32_t expected = st.settings.keyAnswer(key);
  NattLog(0, "Send KEY to DVR...\n");
  uint8_t bytes[4];
  common::putLe32(bytes, key);
  if (!sendAll(s, bytes, 4, kPacketTimeoutMs, &a->abort)) {
    NattLog(4, "!!!ValidateTarget send error: (%d)%s\n", errno, "");
    return drop();
  }
  NattLog(0, "Receive KEY-ack from DVR...\n");
  // Four bytes, however the peer splits them; a silent peer holds this thread no
  // longer than the attempt lasts.
  if (recvExact(s, bytes, 4, remainingMs(a), &a->abort) != 4) {
    NattLog(4, "!!!ValidateTarget recv error: (%d)%s", errno, "");
    return drop();
  }
  NattLog(0, "Get KEY-ACK from DVR...\n");
  if (common::getLe32(bytes) != expected) {
    NattLog(4, "Wrong KEY-ACK!!!\n");
    sendVerdict(s, PACKET_TAG_GF_ACK_FAIL);
    return drop();
  }
  NattLog(0, "Verify OK, Send ACK to DVR...\n");
  std::shared_ptr<SharedSocket> shared = claim(s, a, way);
  if (!shared) {
    // Another connection won this attempt, or the attempt is over.
    sendVerdict(s, PACKET_TAG_GF_ACK_FAIL);
    return drop();
  }

  MarkLocalPortInUse(localPort);
  {
    platform::LockGuard lock(st.mainLock);
    shutdownSocket(st.cfg.listenSocket);
    shutdownSocket(st.cfg.holeSocket);
  }
  pulseWakeEvents();
  if (!setBlocking(s)) {
    NattLog(4, "Error on ioctlsocket 5!!(%d)%s\n", errno, "");
    recordFailure(FAIL_SOCKET);
    shared->shutdown();
    return true;
  }
  {
    platform::LockGuard lock(st.mainLock);
    shutdownSocket(st.cfg.mainServerSocket);
  }
  // Hold the connection until the close event, or until it dies.
  for (;;) {
    int w = platform::waitAny({&st.evCloseConnection, &shared->closed}, 10000);
    if (w != platform::kWaitTimeout) break;
    if (!socketAlive(s)) break;
  }
  ReleaseLocalPort(localPort);
  shared->shutdown();
  return true;
}

namespace {

struct ParallelRecord {
  uint16_t basePort;
  uint32_t targetSerial;
  std::string targetAddr;
  uint32_t targetPort;
  int index;
  int pass;
};

void ParallelConnectionAction(ParallelRecord r, std::shared_ptr<Attempt> a) {
  NattState& st = S();
  PortPair ports = parallelConnectPorts(r.pass, r.index, r.basePort, r.targetPort);
  uint32_t local = ports.local, remote = ports.remote;
  int logLocal = r.pass == 0 ? 0 : 10 + r.index;
  int logRemote = r.pass == 0 ? r.index : 18;
  bool failed = false;
  Socket s = kNoSocket;
  sockaddr_in to{};
  do {
    // Predicted ports beyond the port range are skipped, not wrapped.
    if (local == 0 || remote == 0) break;
    if (!net::parseIPv4(r.targetAddr, static_cast<uint16_t>(remote), to)) break;
    s = makePeerSocket(true);
    if (s == kNoSocket) {
      NattLog(5, "Error on WSASocket!!(%d)%s\n", errno, "");
      failAttempt(a, FAIL_SOCKET);
      failed = true;
      break;
    }
    if (!bindAnyPort(s, static_cast<uint16_t>(local))) {
      int error = errno;
      NattLog(5, "Error on bind 2!!(%d)%s\n", error, "");
      // The second pass guesses local ports next to the hole session's; another
      // program's connection may hold one. That guess is skipped like a remote
      // port that refuses: only the pass as a whole decides.
      if (r.pass != 0 && error == EADDRINUSE) break;
      failAttempt(a, FAIL_SOCKET);
      failed = true;
      break;
    }
    if (st.evConnectOK.isSet()) break;
    net::Wait w = net::connectWithin(s, to, 2000, &a->abort);
    if (w == net::Wait::TimedOut || w == net::Wait::Error) {
      // A predicted port that times out or refuses is no failure: the pass as a
      // whole decides.
      NattLog(0, "C%d>%d", logLocal, logRemote);
      break;
    }
    if (w != net::Wait::Ready || st.evConnectOK.isSet()) break;
    NattLog(0, "\n!!! Connected to (%s:%d), verifying...!!! \n", r.targetAddr.c_str(), int(remote));
    if (!setBlocking(s)) {
      NattLog(4, "Error on ioctlsocket 7!!(%d)%s\n", errno, "");
      failAttempt(a, FAIL_SOCKET);
      failed = true;
      break;
    }
    Socket mine = s;
    s = kNoSocket;  // validateAndHold consumes it
    if (validateAndHold(mine, a, WAY_PARALLEL, static_cast<uint16_t>(local)))
      NattLog(0, "\n!!! 1Connect to client #%u (%s:%d) successfully !!!(C%d>%d)\n", r.targetSerial,
              r.targetAddr.c_str(), int(remote), logLocal, logRemote);
    else
      NattLog(4, "!!!ValidateTarget fail in ParallelConnectionAction!!!\n");
  } while (false);

  if (++st.parallelFinished == 10) st.evParallelAllDone.set();
  if (failed) signalConnectFail(a);
  if (s != kNoSocket) {
    shutdownSocket(s);
    net::closeSocket(s);
  }
}

// One pass of ten connects; true when the attempt got its connection.
enum class PassResult { Connected, Nothing, Failed };
PassResult runPass(ParallelRecord record, const std::shared_ptr<Attempt>& a) {
  NattState& st = S();
  st.parallelFinished = 0;
  st.evParallelAllDone.reset();
  for (int i = 0; i < 10; ++i) {
    if (st.evConnectOK.isSet()) break;
    record.index = i;
    if (!spawnThread("ParallelConnectionAction",
                     [record, a] { ParallelConnectionAction(record, a); })) {
      NattLog(5, "create parallel connect thread fail!\n ");
      failAttempt(a, FAIL_API);
      return PassResult::Failed;
    }
  }
  int w = platform::waitAny({&st.evConnectOK, &st.evParallelAllDone}, st.cfg.waitTimeoutMs);
  if (w == 0 || st.evConnectOK.isSet()) return PassResult::Connected;
  if (w == 1) return PassResult::Nothing;
  return PassResult::Failed;
}

}  // namespace

void Handle_SrvReqDirectConnect(const TcpDirectConnectPkt& pkt, const std::shared_ptr<Attempt>& a) {
  NattState& st = S();
  NattLog(3, "Server notify to connecting to client #%u (%s:%d), Start connecting...\n",
          pkt.dwTargetSerial, pkt.szTargetAddr, int(pkt.nTargetPort));
  a->namePeer(pkt.szTargetAddr);
  ParallelRecord record{
      a->holeLocalPort.load(), pkt.dwTargetSerial, pkt.szTargetAddr, pkt.nTargetPort, 0, 0};
  bool failed = false;
  PassResult r = runPass(record, a);
  if (r == PassResult::Nothing) {
    NattLog(0, "Cannot establish connection, switch to SYM->SYM algorithm\n");
    record.pass = 1;
    r = runPass(record, a);
  }
  if (r == PassResult::Failed) failed = true;
  if (r == PassResult::Nothing) {
    st.status = NATT_STATUS_IDLE;
    NattLog(0,
            "Cannot establish connection after all runs, request server to swap A/B position...\n");
    RequestSwapABPositionPkt swap{};
    swap.ePacketType = PACKET_TYPE_REQUEST_SWAP_AB_POSITION;
    swap.dwMainSerial = serverInfo(true).dwSerial;
    swap.dwHoleSerial = serverInfo(false).dwSerial;
    swap.dwZero = 0;
    swap.dwTargetSerial = pkt.dwTargetSerial;
    wire::copyText(swap.szRequesterId, st.cfg.clientId);
    wire::copyText(swap.szTargetHost, pkt.szTargetName);
    st.swapRequested = true;
    // This side's waiters wake before the swap goes out: once it is out, the
    // swapped request can arrive at once and its waits must not see these events.
    {
      platform::LockGuard lock(st.mainLock);
      shutdownSocket(st.cfg.listenSocket);
      shutdownSocket(st.cfg.holeSocket);
    }
    pulseWakeEvents();
    uint8_t bytes[sizeof(swap)];
    encode(swap, bytes);
    if (!sendOnMainSession(bytes, sizeof(bytes))) {
      NattLog(4, "Failed to send RequestSwapABPositionPkt to server!!\n");
      st.swapRequested = false;
      failAttempt(a, FAIL_SERVER_DROPPED);
      failed = true;
    } else {
      st.parallelFinished = 0;
      st.punchFinished = 0;
      st.status = NATT_STATUS_IDLE;
    }
  }
  NattLog(0, "Handle_SrvReqDirectConnect end\n");
  if (failed) signalConnectFail(a);
}

void ThreadProc_Listen(std::shared_ptr<Attempt> a, uint64_t token) {
  NattState& st = S();
  uint16_t port = a->holeLocalPort.load();
  Socket s = makePeerSocket(true);
  bool stored = false;
  do {
    if (s == kNoSocket) {
      NattLog(5, "Error on WSASocket!!(%d)%s\n", errno, "");
      failAttempt(a, FAIL_SOCKET);
      break;
    }
    if (!bindAnyPort(s, port)) {
      NattLog(5, "Error on bind 1 !!(%d)%s\n", errno, "");
      failAttempt(a, FAIL_SOCKET);
      break;
    }
    if (st.evConnectOK.isSet() || a->abort.isSet()) break;
    {
      platform::LockGuard lock(st.mainLock);
      if (a->abort.isSet()) break;
      st.cfg.listenSocket = s;
      stored = true;
    }
    if (::listen(s, 1) != 0) {
      NattLog(4, "Error on listen!!(%d)%s\n", errno, "");
      break;
    }
    NattLog(0, "Client #%u start listen on (%s:%u)\n", serverInfo(false).dwSerial,
            localIp().c_str(), unsigned(port));
    st.evListenReady.set();
    for (;;) {
      if (net::waitReadable(s, platform::kInfinite, &a->abort) != net::Wait::Ready) break;
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      Socket c = ::accept4(s, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
        break;
      }
      NattLog(0, "!!! One connection connected from (%s:%u) , verifying...  !!!\n",
              net::formatIPv4(from).c_str(), unsigned(ntohs(from.sin_port)));
      if (validateAndHold(c, a, WAY_LISTEN, port)) {
        NattLog(0, "!!! Accept connection from (%s:%u) !!!\n", net::formatIPv4(from).c_str(),
                unsigned(ntohs(from.sin_port)));
        break;
      }
      NattLog(4, "!!!ValidateTarget fail in Listen!!!\n");
    }
  } while (false);

  {
    platform::LockGuard lock(st.mainLock);
    if (stored && st.cfg.listenSocket == s) st.cfg.listenSocket = kNoSocket;
    if (st.thListen == token) {
      st.thListen = 0;
      st.listenSocketConnected = false;
    }
    shutdownSocket(s);
    net::closeSocket(s);
  }
  NattLog(0, "ThreadProc_Listen end\n");
}

}  // namespace punchlink
