// The target side of an attempt: the server forwarded another client's request.
// Try the requester's local address, punch holes toward its public address, listen,
// and tell the server when ready so that the requester connects.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/time/time.h"
#include "punchlink/natt.h"
#include "punchlink/wire_bytes.h"

namespace punchlink {

namespace net = platform::net;

namespace {

void ThreadProc_ConnectToTargetLocalAddr(ServerRequestMakeHolePkt pkt, std::shared_ptr<Attempt> a) {
  NattState& st = S();
  uint16_t port = a->holeLocalPort.load();
  Socket s = makePeerSocket(true);
  do {
    if (s == kNoSocket) {
      NattLog(5, "Error on WSASocket!!(%d)%s\n", errno, "");
      failAttempt(a, FAIL_SOCKET);
      break;
    }
    if (!bindAnyPort(s, port)) {
      NattLog(5, "Error on bind 4!!(%d)%s\n", errno, "");
      failAttempt(a, FAIL_SOCKET);
      break;
    }
    if (st.evConnectOK.isSet()) break;
    sockaddr_in to{};
    if (pkt.nPeerLocalPort == 0 || pkt.nPeerLocalPort > 65535 ||
        !net::parseIPv4(pkt.szPeerLocalAddr, static_cast<uint16_t>(pkt.nPeerLocalPort), to))
      break;
    net::Wait w = net::connectWithin(s, to, 500, &a->abort);
    if (w == net::Wait::TimedOut) {
      NattLog(0, "Connect to target local addr (%s:%d) Timeout.\n", pkt.szPeerLocalAddr,
              int(pkt.nPeerLocalPort));
      break;
    }
    if (w != net::Wait::Ready || st.evConnectOK.isSet()) break;
    NattLog(0, "!!! Connected while connect to target's local addr (%s:%d), verifying... !!!\n",
            pkt.szPeerLocalAddr, int(pkt.nPeerLocalPort));
    if (!setBlocking(s)) {
      NattLog(4, "Error on ioctlsocket 11!!(%d)%s\n", errno, "");
      failAttempt(a, FAIL_SOCKET);
      break;
    }
    Socket mine = s;
    s = kNoSocket;
    if (validateAndHold(mine, a, WAY_LOCAL_ADDR, port))
      NattLog(0,
              "!!! Connection established while connect to target's local or public address !!!\n");
    else
      NattLog(4, "!!!ValidateTarget fail in ConnectToTargetLocalAddr!!!\n");
  } while (false);
  if (s != kNoSocket) {
    shutdownSocket(s);
    net::closeSocket(s);
  }
}

struct PunchRecord {
  int index;
  uint16_t localPort;
  std::string peerAddr;
  uint32_t peerPort;
  uint32_t connectWaitMs;
};

void MakeHoleAction(PunchRecord r, std::shared_ptr<Attempt> a) {
  NattState& st = S();
  bool failed = false;
  Socket s = kNoSocket;
  uint16_t remote = punchPort(r.peerPort, r.index);
  do {
    sockaddr_in to{};
    if (remote == 0 || !net::parseIPv4(r.peerAddr, remote, to)) break;
    s = makePeerSocket(true);
    if (s == kNoSocket) {
      NattLog(5, "Error on WSASocket!!(%d)%s\n", errno, "");
      failAttempt(a, FAIL_SOCKET);
      failed = true;
      break;
    }
    if (!bindAnyPort(s, r.localPort)) {
      NattLog(5, "Error on bind 3!!(%d)%s\n", errno, "");
      failAttempt(a, FAIL_SOCKET);
      failed = true;
      break;
    }
    if (st.evConnectOK.isSet()) break;
    net::Wait w = net::connectWithin(s, to, r.connectWaitMs, &a->abort);
    if (w == net::Wait::TimedOut || w == net::Wait::Error) {
      // The outgoing SYN has opened the hole whether or not this connect lands.
      NattLog(0, "H%d", r.index);
      break;
    }
    if (w != net::Wait::Ready || st.evConnectOK.isSet()) break;
    NattLog(0, "!!! Connected while making hole to(%s:%d), verifying... !!!\n", r.peerAddr.c_str(),
            int(remote));
    if (!setBlocking(s)) {
      NattLog(4, "Error on ioctlsocket 9!!(%d)%s\n", errno, "");
      failAttempt(a, FAIL_SOCKET);
      failed = true;
      break;
    }
    Socket mine = s;
    s = kNoSocket;
    if (validateAndHold(mine, a, WAY_PUNCH, r.localPort))
      NattLog(0, "!!! Connection established while making hole to(%s:%d) (%d) !!!\n",
              r.peerAddr.c_str(), int(remote), r.index);
    else
      NattLog(4, "!!!ValidateTarget fail in MakeHoleAction!!!\n");
  } while (false);
  if (++st.punchFinished == 19) st.evPunchAllDone.set();
  if (failed) signalConnectFail(a);
  if (s != kNoSocket) {
    shutdownSocket(s);
    net::closeSocket(s);
  }
}

void ThreadProc_MakeHole(ServerRequestMakeHolePkt pkt, std::shared_ptr<Attempt> a) {
  NattState& st = S();
  uint16_t port = a->holeLocalPort.load();
  const ServerInfoPkt hole = serverInfo(false);
  NattLog(0, "Make hole from L:(%s:%d)P:(%s:%d) to (%s:%d)...\n", localIp().c_str(), port,
          hole.szPublicAddr, int(hole.nPublicPort), pkt.szPeerPublicAddr, int(pkt.nPeerPublicPort));
  bool failed = false;
  for (int i = 0; i < 20 && !st.evConnectOK.isSet(); ++i) {
    PunchRecord r{i, port, pkt.szPeerPublicAddr, pkt.nPeerPublicPort, i == 0 ? 3000u : 10u};
    if (!spawnThread("MakeHoleAction", [r, a] { MakeHoleAction(r, a); })) {
      NattLog(5, "Create parallel hole punch thread fail!\n ");
      failAttempt(a, FAIL_API);
      failed = true;
      break;
    }
  }
  if (!failed) {
    int w = platform::waitAny({&st.evConnectOK, &st.evPunchAllDone}, st.cfg.waitTimeoutMs);
    if (w == 1) st.evPunchDone.set();
    if (w == platform::kWaitTimeout) failed = true;
  }
  if (failed) signalConnectFail(a);
  NattLog(0, "ThreadProc_MakeHole end\n");
}

void ThreadProc_DoTimeoutWhenActAsClientB() {
  NattState& st = S();
  NattLog(0, "ThreadProc_DoTimeoutWhenActAsClientB start... (wait for %d ms)\n",
          int(st.cfg.waitTimeoutMs));
  if (st.evConnectOK.wait(st.cfg.waitTimeoutMs)) {
    NattLog(0, "ThreadProc_DoTimeoutWhenActAsClientB get g_hEvt_ConnectOK...\n");
  } else {
    NattLog(0, "ThreadProc_DoTimeoutWhenActAsClientB WAIT_TIMEOUT..\n");
    NattLog(0, "send CancelConnectionRequestPkt to server...\n");
    CancelConnectionRequestPkt cancel{PACKET_TYPE_CANCEL_CONNECTION_REQUEST, 0};
    uint8_t bytes[sizeof(cancel)];
    encode(cancel, bytes);
    if (!sendOnMainSession(bytes, sizeof(bytes))) {
      NattLog(4, "Failed to send CancelConnectionRequestPkt to server!!\n");
      recordFailure(FAIL_SERVER_DROPPED);
      platform::LockGuard lock(st.mainLock);
      shutdownSocket(st.cfg.mainServerSocket);
    } else {
      st.evConnectOK.set();
      ResetAllStatus();
    }
  }
  NattLog(0, "ThreadProc_DoTimeoutWhenActAsClientB end.\n");
}

}  // namespace

void ThreadProc_ServerRequestMakeHole(ServerRequestMakeHolePkt pkt, std::shared_ptr<Attempt> a) {
  NattState& st = S();
  NattLog(0, "ThreadProc_ServerRequestMakeHole start...\n");
  // Signals left from an earlier attempt would end this side's waits at once.
  st.evListenReady.reset();
  st.evPunchDone.reset();
  st.evAttemptOver.reset();
  st.evPunchAllDone.reset();
  st.punchFinished = 0;
  // The server's value governs every wait of this side; keep it within sane bounds.
  uint32_t wait = std::clamp(pkt.dwWaitTimeoutMs, kMinServerWaitMs, kMaxServerWaitMs);
  st.cfg.waitTimeoutMs = wait;
  a->deadlineTick = platform::tickMs() + wait;
  a->namePeer(pkt.szPeerPublicAddr);
  a->namePeer(pkt.szPeerLocalAddr);
  bool ok = false;
  Socket hole = kNoSocket;
  do {
    if (!st.busy && !st.thTimeoutB) {
      if (!spawnThread("ThreadProc_DoTimeoutWhenActAsClientB", ThreadProc_DoTimeoutWhenActAsClientB,
                       &st.thTimeoutB)) {
        NattLog(5, "Create ThreadProc_DoTimeoutWhenActAsClientB fail!!\n");
        failAttempt(a, FAIL_API);
        break;
      }
    }
    NattLog(0, "Server request make hole to #%u (%s:%u)\n", pkt.dwPeerSerial, pkt.szPeerPublicAddr,
            unsigned(pkt.nPeerPublicPort));
    hole = openHoleSession(a);
    if (hole == kNoSocket) break;
    NattLog(0, "Try connect to local addr of #%u (\"%s\"'s hole) P:(%s:%u) L:(%s:%u)...\n",
            pkt.dwPeerSerial, pkt.szPeerName, pkt.szPeerPublicAddr, unsigned(pkt.nPeerPublicPort),
            pkt.szPeerLocalAddr, unsigned(pkt.nPeerLocalPort));
    if (!spawnThread("ThreadProc_ConnectToTargetLocalAddr",
                     [pkt, a] { ThreadProc_ConnectToTargetLocalAddr(pkt, a); })) {
      NattLog(5, "Create ThreadProc_ConnectToTargetLocalAddr fail!!\n");
      failAttempt(a, FAIL_API);
      break;
    }
    HoleNoticePkt about{};
    about.ePacketType = PACKET_TYPE_ABOUT_TO_MAKE_HOLE;
    about.dwSerial1 = pkt.dwSerial1;
    about.dwPeerSerial = pkt.dwPeerSerial;
    about.dwSerial3 = pkt.dwSerial3;
    wire::copyText(about.szPeerName, pkt.szPeerName);
    if (st.evConnectOK.isSet()) {
      ok = true;
      break;
    }
    NattLog(2, "Tell server I'm about to punch hole...\n");
    uint8_t bytes[sizeof(HoleNoticePkt)];
    encode(about, bytes);
    if (!sendAll(hole, bytes, sizeof(bytes), kPacketTimeoutMs)) {
      NattLog(4, "Failed to send AboutToMakeHolePkt to server!!\n");
      failAttempt(a, FAIL_SERVER_DROPPED);
      break;
    }
    if (!spawnThread(
            "ThreadProc_Listen", [a, &st] { ThreadProc_Listen(a, st.thListen.load()); },
            &st.thListen) ||
        !spawnThread(
            "ThreadProc_MakeHole", [pkt, a] { ThreadProc_MakeHole(pkt, a); }, &st.thMakeHole)) {
      NattLog(5, "Error creating ThreadProc_Listen / ThreadProc_MakeHole!!\n");
      failAttempt(a, FAIL_API);
      break;
    }
    int w = platform::waitAny({&st.evConnectOK, &st.evListenReady, &st.evPunchDone}, wait);
    if (w == 0) {
      ok = true;
      break;
    }
    if (w == platform::kWaitTimeout) break;
    platform::Event* remaining = w == 1 ? &st.evPunchDone : &st.evListenReady;
    w = platform::waitAny({&st.evConnectOK, remaining}, wait);
    if (w == 0) {
      ok = true;
      break;
    }
    if (w == platform::kWaitTimeout) break;
    HoleNoticePkt ready{};
    ready.ePacketType = PACKET_TYPE_HOLE_LISTEN_READY;
    ready.dwSerial1 = 0;
    ready.dwPeerSerial = pkt.dwPeerSerial;
    ready.dwSerial3 = pkt.dwSerial3;
    wire::copyText(ready.szPeerName, pkt.szPeerName);
    if (st.evConnectOK.isSet()) {
      ok = true;
      break;
    }
    NattLog(2, "Tell server hole punch / listen ready, waiting for client connection...\n");
    encode(ready, bytes);
    if (!sendOnMainSession(bytes, sizeof(bytes))) {
      NattLog(4, "Send HoleListenReadyPkt to server failed : %s\n", "");
      failAttempt(a, FAIL_SERVER_DROPPED);
      break;
    }
    w = platform::waitAny({&st.evAttemptOver, &st.evConnectOK}, wait);
    if (w == platform::kWaitTimeout) {
      NattLog(2, "wait timeout in line %d!...\n", __LINE__);
      break;
    }
    ok = true;
  } while (false);

  if (!ok) {
    int incoming = NATT_STATUS_INCOMING;
    st.status.compare_exchange_strong(incoming, NATT_STATUS_IDLE);
    signalConnectFail(a);
  }
  {
    platform::LockGuard lock(st.mainLock);
    if (hole != kNoSocket) {
      if (st.cfg.holeSocket == hole) st.cfg.holeSocket = kNoSocket;
      shutdownSocket(hole);
      net::closeSocket(hole);
    }
    if (!st.swapRequested) shutdownSocket(st.cfg.mainServerSocket);
  }
  NattLog(0, "ThreadProc_ServerRequestMakeHole end\n");
}

}  // namespace punchlink
