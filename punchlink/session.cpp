// The sessions with the rendezvous server: registration, the main session and its
// commands, the requester's hole session, the cancel and the local port table.
#include <arpa/inet.h>

#include <cerrno>
#include <cstring>

#include "platform/time/time.h"
#include "punchlink/natt.h"
#include "punchlink/wire_bytes.h"

namespace punchlink {

namespace net = platform::net;

// Reads one whole packet in two steps: the four-byte type, then as many bytes as packetSizeForType
// gives for it. Returns the full size, or 0 or less when the session must end. The callers here
// pass a buffer of kMaxPacketSize bytes. The time limit is handed to each of the three waits anew,
// so a call can last longer than timeoutMs.
long RecvServerPacket(Socket s, uint8_t* buffer, uint32_t timeoutMs) {
  net::Wait w = net::waitReadable(s, timeoutMs);
  if (w == net::Wait::TimedOut) {
    NattLog(4, "!!!Timeout on recv 1 select(): (%d)%s\n", 0, "");
    return 0;
  }
  if (w != net::Wait::Ready) {
    NattLog(4, "!!!Error on recv 1 select(): (%d)%s\n", errno, "");
    return 0;
  }
  long n = recvExact(s, buffer, 4, timeoutMs);
  if (n <= 0) {
    NattLog(4, "!!!2recv error: (%d):%s", errno, "");
    return n;
  }
  int32_t type = common::getLeI32(buffer);
  size_t total = packetSizeForType(type);
  if (total == 0) {
    // The size of an unknown packet is unknown too, so the stream cannot be
    // resynchronised: the session ends.
    NattLog(3, "1Get an unrecognized command!!\n");
    return 0;
  }
  // The total counts the type, which is in the buffer already: for a total of 20, 16 more bytes
  // are read. The packet then lies whole from offset 0, as decode expects it.
  n = recvExact(s, buffer + 4, total - 4, timeoutMs);
  if (n <= 0) {
    NattLog(4, "!!!3recv error: (%d):%s", errno, "");
    return n;
  }
  return static_cast<long>(total);
}

// Answers the server info packet, so the local address is known by now: the main session has just
// stored it, and the hole session has been checked against it.
bool SendRegisterPkt(Socket s, uint16_t localPort) {
  NattState& st = S();
  RegisterPkt p{};
  p.ePacketType = PACKET_TYPE_REGISTER;
  wire::copyText(p.szLocalAddr, localIp().c_str());
  p.nLocalPort = localPort;
  wire::copyText(p.szRegName, st.cfg.registrationName);
  wire::copyText(p.szClientId, st.cfg.clientId);
  wire::copyText(p.szPassword, st.cfg.registrationPassword);
  wire::copyText(p.szVersion, kVersionText);
  // Text and number come from the same constant, so the two cannot disagree.
  p.dwVersion = versionTextToNumber(kVersionText);
  NattLog(2, "Send register packet: client id \"%s\", name \"%s\", version %s\n", p.szClientId,
          p.szRegName, p.szVersion);
  uint8_t bytes[sizeof(RegisterPkt)];
  encode(p, bytes);
  return sendAll(s, bytes, sizeof(bytes), kPacketTimeoutMs);
}

// Returns true for result 7 alone. Results 8 and unknown ones leave the recorded failure as it
// was; the others record their own reason before the session ends.
bool HandleRegisterResult(const RegisterResultPkt& r) {
  NattState& st = S();
  switch (r.nResult) {
    case 0:
      NattLog(3, "Fail to regist to server: Wrong host name / password !!!\n");
      recordFailure(FAIL_REGISTER);
      return false;
    case 1:
      NattLog(3, "Fail to regist to server: User with Host name \"%s\" has already logged on!!!\n",
              st.cfg.clientId);
      recordFailure(FAIL_REGISTER);
      return false;
    case 3:
    case 6:
      recordFailure(FAIL_REGISTER);
      return false;
    // A redirect ends this session too. The new address is only stored, and the next
    // CreateSocketToServer picks it up.
    case 4: {
      NattLog(3, "Redirect to %s\n", r.szRedirectAddr);
      // Only an address is accepted: a name here would send the next lookup
      // wherever the server's text points.
      sockaddr_in a{};
      if (!net::parseIPv4(r.szRedirectAddr, 0, a)) {
        recordFailure(FAIL_REGISTER);
        return false;
      }
      {
        // Other threads copy the address under this lock and must not see it half written.
        platform::LockGuard lock(st.mainLock);
        wire::copyText(st.cfg.serverAddress, r.szRedirectAddr);
      }
      recordFailure(FAIL_REDIRECT);
      return false;
    }
    case 5:
      NattLog(3, "All Server Full, please try later!!\n");
      recordFailure(FAIL_SERVER_FULL);
      return false;
    case 7:
      NattLog(3, " ^.^ Register to server success  ^.^!\n");
      return true;
    case 8:
      NattLog(3, "Server notify Retry! (SQL server down?)\n");
      return false;
    default:
      return false;
  }
}

// Connects and registers either kind of session. The server speaks first: its info packet is
// answered with the registration, and the registration result ends the loop. On true the socket is
// registered and ready for commands. On false it is still open, and closing it is the caller's
// task.
bool CreateSocketToServer(Socket s, bool mainSession) {
  NattState& st = S();
  if (s == kNoSocket) return false;
  // FAIL_NONE means that the reason, if there is one, has been recorded already and must not be
  // overwritten. During a swap of roles the caller is not told of a failure.
  auto fail = [&](int reason) {
    if (reason != FAIL_NONE) recordFailure(reason);
    if (!st.swapRequested) st.evConnectFail.set();
    return false;
  };

  // The options must be on before connect gives an unbound socket its local port, or other sockets
  // could not share that port later.
  int on = 1;
  if (::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
      ::setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on)) != 0) {
    NattLog(5, "1Error on setsockopt!!(%d)%s\n", errno, "");
    return fail(FAIL_SOCKET);
  }
  // With a copy of its own, the slow lookup and connect run without the main lock, and a redirect
  // may rewrite the setting meanwhile.
  char address[32];
  {
    platform::LockGuard lock(st.mainLock);
    std::memcpy(address, st.cfg.serverAddress, sizeof(address));
  }
  uint16_t port = mainSession ? st.settings.serverMainPort : st.settings.serverHolePort;
  sockaddr_in to{};
  // The lookup runs only when the text is not a numeric address.
  if (!net::parseIPv4(address, port, to) && !net::resolveIPv4(address, port, to)) {
    NattLog(4, "Cannot resolve server:%s!!(%d)%s\n", address, errno, "");
    return fail(FAIL_RESOLVE_SERVER);
  }
  net::Wait w = net::connectWithin(s, to, st.cfg.connectTimeoutMs);
  if (w == net::Wait::TimedOut) {
    NattLog(0, "Connect to server (%s:%d)... Timeout!\n", address, port);
    return fail(FAIL_CONNECT_SERVER);
  }
  if (w != net::Wait::Ready) {
    NattLog(4, "Connect to server (%s:%d)... Failed!(%d) : %s\n", address, port, errno, "");
    return fail(FAIL_CONNECT_SERVER);
  }
  if (!setBlocking(s)) {
    NattLog(4, "Error on ioctlsocket 4!!(%d)%s\n", errno, "");
    return fail(FAIL_SOCKET);
  }

  uint8_t buffer[kMaxPacketSize];
  // Packets are taken by type, in whatever order they come. RecvServerPacket has already ended the
  // session on a type of unknown size, so the last branch sees only whole packets that have no
  // meaning at this stage, and skipping them keeps the stream in step.
  for (;;) {
    long n = RecvServerPacket(s, buffer, kPacketTimeoutMs);
    if (n <= 0) {
      NattLog(4, "!!!9recv error: (%d)%s", errno, "");
      return fail(FAIL_SERVER_DROPPED);
    }
    std::string socketIp;
    uint16_t localPort = 0;
    localAddress(s, socketIp, localPort);
    std::span<const uint8_t> bytes(buffer, static_cast<size_t>(n));
    int32_t type = common::getLeI32(buffer);
    // The packet's type, not mainSession, decides which server info and which local port are
    // filled in.
    if (type == PACKET_TYPE_SERVER_INFO_MAIN || type == PACKET_TYPE_SERVER_INFO_HOLE) {
      ServerInfoPkt info{};
      decode(bytes, info);
      if (type == PACKET_TYPE_SERVER_INFO_MAIN) {
        {
          platform::LockGuard lock(st.mainLock);
          st.cfg.mainServerInfo = info;
          wire::copyText(st.localIP, socketIp.c_str());
        }
        st.mainLocalPort = localPort;
      } else {
        {
          platform::LockGuard lock(st.mainLock);
          st.cfg.holeServerInfo = info;
        }
        st.holeLocalPort = localPort;
        // Both sessions must leave from the same local address. If the device has changed networks
        // since the main session connected, the address that session stored no longer matches, and
        // the hole session ends here.
        if (socketIp != localIp()) {
          NattLog(4, " g_szLocalIP !=szSocketAddress !\n");
          return fail(FAIL_SERVER_DROPPED);
        }
      }
      NattLog(3, "%s L:(%s:%u) P:(%s:%u)\n", info.szName, socketIp.c_str(), unsigned(localPort),
              info.szPublicAddr, unsigned(info.nPublicPort));
      if (!SendRegisterPkt(s, localPort)) {
        NattLog(4, "Failed to send register to server!\n");
        return fail(FAIL_SERVER_DROPPED);
      }
    } else if (type == PACKET_TYPE_REGISTER_RESULT) {
      RegisterResultPkt r{};
      decode(bytes, r);
      if (!HandleRegisterResult(r)) {
        NattLog(4, "%s connection register fail!!\n", mainSession ? "Main" : "Hole");
        // HandleRegisterResult has recorded the reason where there is one.
        return fail(FAIL_NONE);
      }
      if (mainSession)
        NattLog(0, "\"%s\" Connected to server : (%s:%d), local : (%s:%d) \n", st.cfg.clientId,
                address, port, socketIp.c_str(), localPort);
      return true;
    } else {
      NattLog(4, "recv an unrecognized message!!\n");
    }
  }
}

// Sends from any thread on the main session. The main lock is held throughout, because the
// session's thread closes the socket under it: without it, the descriptor could be closed, and its
// number reused, in the middle of a send. The main lock comes first and the send lock second;
// taking them the other way round elsewhere could deadlock.
bool sendOnMainSession(const void* data, size_t size) {
  NattState& st = S();
  platform::LockGuard lock(st.mainLock);
  if (st.cfg.mainServerSocket == kNoSocket) return false;
  std::lock_guard<std::mutex> send(st.mainSendLock);
  return sendAll(st.cfg.mainServerSocket, data, size, kPacketTimeoutMs);
}

// Runs one main session from start to end: it stops the previous one, connects, registers, then
// handles commands until the server is silent too long, the link fails or a command ends it.
static void ThreadProc_MainTCPClient() {
  NattState& st = S();
  NattLog(0, "ThreadProc_MainTCPClient start...\n");
  {
    platform::LockGuard lock(st.mainLock);
    // A previous session's socket is only shut down here. That wakes its thread, which closes the
    // socket itself; the pause below gives it time to do so.
    shutdownSocket(st.cfg.mainServerSocket);
  }
  platform::sleepMs(100);
  st.evMainRegistered.reset();
  if (!st.serverResolved && !ResolveServerName()) {
    // The address setting keeps its value; the connect below reports the failure.
  }

  Socket s = net::openSocket(net::Kind::Tcp);
  if (s == kNoSocket) {
    NattLog(5, "Error on WSASocket!!(%d)%s\n", errno, "");
    recordFailure(FAIL_SOCKET);
  } else {
    {
      platform::LockGuard lock(st.mainLock);
      // Stored before connecting, so that a cancel can shut the socket down while the connect or
      // the registration is still going on.
      st.cfg.mainServerSocket = s;
    }
    if (!CreateSocketToServer(s, true)) {
      NattLog(4, "Failed to connect to server!\n");
    } else {
      // StartConnectRequest waits for this event, so it is set only once the server has accepted
      // the registration.
      st.evMainRegistered.set();
      uint8_t buffer[kMaxPacketSize];
      for (;;) {
        // Every packet starts the limit afresh, keep-alive answers included, so a quiet session
        // lives on as long as those arrive.
        long n = RecvServerPacket(s, buffer, kMainCommandTimeoutMs);
        if (n <= 0) {
          NattLog(4, "!!!12recv error: (%d)%s", errno, "");
          break;
        }
        if (!HandleServerCommand(s, buffer, n)) break;
      }
    }
  }
  // Every way out passes here, also the end of a session that was registered.
  if (!st.swapRequested) st.evConnectFail.set();
  {
    platform::LockGuard lock(st.mainLock);
    // A newer session may have stored its own socket by now, and that entry must stay. Clearing
    // and closing happen under one lock, so sendOnMainSession finds either an open socket or none.
    if (st.cfg.mainServerSocket == s) st.cfg.mainServerSocket = kNoSocket;
    shutdownSocket(s);
    net::closeSocket(s);
    st.evMainRegistered.reset();
  }
  NattLog(0, "ThreadProc_MainTCPClient end\n");
}

// True means only that the thread was started. Whether the registration succeeds shows in
// evMainRegistered.
bool StartMainTCPClient() {
  NattState& st = S();
  char address[sizeof(st.cfg.serverAddress)];
  {
    platform::LockGuard lock(st.mainLock);
    std::memcpy(address, st.cfg.serverAddress, sizeof(address));
  }
  NattLog(0, "Start to connect to server main login (%s:%d)...\n", address,
          st.settings.serverMainPort);
  if (!spawnThread("ThreadProc_MainTCPClient", ThreadProc_MainTCPClient, &st.thMain)) {
    NattLog(5, "Error creating ThreadProc_MainTCPClient!\n");
    return false;
  }
  return true;
}

// False ends the main session. A command that cannot be served now is therefore skipped with true;
// only a packet too short for a type, or a thread that cannot be started, returns false.
bool HandleServerCommand(Socket, const uint8_t* packet, long size) {
  NattState& st = S();
  if (size < 4) return false;
  std::span<const uint8_t> bytes(packet, static_cast<size_t>(size));
  switch (common::getLeI32(packet)) {
    case PACKET_TYPE_SERVER_REQUEST_MAKE_HOLE: {
      NattLog(0, "Incoming connection request from server...\n");
      ServerRequestMakeHolePkt req{};
      decode(bytes, req);
      // The field may come without a terminator, so the count stops at its size. A name of 63
      // characters passes, one of 64 is refused.
      if (strnlen(req.szPeerName, sizeof(req.szPeerName)) > 63) {
        NattLog(4, "Peer name too long, skip!!\n");
        return true;
      }
      int idle = NATT_STATUS_IDLE;
      // Check and claim are one step: of two requests, only the one that finds the status idle
      // goes on.
      if (!st.status.compare_exchange_strong(idle, NATT_STATUS_INCOMING)) {
        NattLog(4, "3Status error, skip!!\n");
        return true;
      }
      // Cleared before the thread starts; clearing it afterwards could wipe out the success of the
      // new attempt.
      st.evConnectOK.reset();
      // Fetched here and not in the thread, so that the thread keeps this attempt even if a reset
      // opens another one meanwhile.
      std::shared_ptr<Attempt> a = currentAttempt();
      if (!spawnThread(
              "ThreadProc_ServerRequestMakeHole",
              [req, a] { ThreadProc_ServerRequestMakeHole(req, a); },
              &st.thServerRequestMakeHole)) {
        NattLog(5, "Error creating ThreadProc_ServerRequestMakeHole!!!!\n");
        recordFailure(FAIL_API);
        st.status = NATT_STATUS_IDLE;
        return false;
      }
      return true;
    }
    // The server turns the roles round: this side, until now the one being called, becomes the
    // requester. That makes sense only while an incoming request is being handled.
    case PACKET_TYPE_REQUEST_SWAP_AB_POSITION: {
      if (st.status != NATT_STATUS_INCOMING) {
        NattLog(4, "4Status error!!(%d)\n", st.status.load());
        return true;
      }
      RequestSwapABPositionPkt swap{};
      decode(bytes, swap);
      NattLog(3, "Server notify to switch AB, A:\"%s\"\n", swap.szRequesterId);
      if (std::strcmp(swap.szTargetHost, st.cfg.clientId) == 0) {
        ResetAllStatus();
        StartConnectRequest(swap.szRequesterId);
        // Set after the call, because StartConnectRequest clears the flag. While it is set,
        // failures of the sessions are not signalled through evConnectFail here, and the requester
        // thread leaves the main session open when it ends.
        st.swapRequested = true;
      }
      return true;
    }
    case PACKET_TYPE_CLIENT_KEEP_ALIVE:
      NattLog(1, "Get keep-alive ok ack...\n");
      return true;
    case PACKET_TYPE_CANCEL_CONNECTION_REQUEST:
      NattLog(4, "Get PACKET_TYPE_CANCEL_CONNECTION_REQUEST, Reset all!\n");
      // Once the connection is made, a late cancel no longer undoes it.
      if (!st.evConnectOK.isSet()) ResetAllStatus();
      return true;
    default:
      NattLog(3, "2Get an unrecognized command from server!!\n");
      return true;
  }
}

// Opens, binds and registers the hole session. The caller owns the returned socket and must close
// it; on kNoSocket everything has been closed here.
Socket openHoleSession(const std::shared_ptr<Attempt>& a) {
  NattState& st = S();
  Socket s = net::openSocket(net::Kind::Tcp);
  if (s == kNoSocket) {
    NattLog(5, "Error on WSASocket!!(%d)%s\n", errno, "");
    failAttempt(a, FAIL_SOCKET);
    return kNoSocket;
  }
  int on = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  ::setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &on, sizeof(on));
  {
    platform::LockGuard lock(st.mainLock);
    st.cfg.holeSocket = s;
  }
  bool bound = false;
  // Each try takes the next free table entry. With the index at 0 and the first two of nine
  // entries in use, tries one to seven get the other seven, and the eighth gets port 0.
  for (int i = 0; i < 9 && !bound; ++i) {
    uint16_t port = GetLocalPortToUse();
    NattLog(0, "\n!!!GetLocalPortToUse return %d...!!!\n\n", port);
    // Port 0 binds to a port the system chooses, with the reuse options already
    // set, so that the peer sockets can share it.
    if (bindAnyPort(s, port)) {
      NattLog(0, "Successfully bind hole socket to port %d...!!!\n", port);
      bound = true;
    } else {
      NattLog(0, "Bind hole socket to port %d fail, try next port in LocalPortTable...!!!\n", port);
    }
  }
  if (!bound) {
    NattLog(4, "All bind attempt fail on HoleSocket server bind!!  (%d)%s\n", errno, "");
    failAttempt(a, FAIL_SOCKET);
  } else if (!CreateSocketToServer(s, false)) {
    NattLog(4, "fail to connect to server hole port!\n");
    // Reused as the mark of failure, so that a failed registration goes through the same clean-up
    // as a failed bind.
    bound = false;
  }
  if (!bound) {
    platform::LockGuard lock(st.mainLock);
    if (st.cfg.holeSocket == s) st.cfg.holeSocket = kNoSocket;
    net::closeSocket(s);
    return kNoSocket;
  }
  // Kept with the attempt, since a later hole session overwrites the shared value.
  a->holeLocalPort = st.holeLocalPort.load();
  return s;
}

// The requester's side of an attempt: it opens the hole session, starts the listener, asks the
// server for the target, then waits for the direct-connect packet. Each break leads to the shared
// ending below, where ok and signalled tell whether the failure still has to be reported.
static void ThreadProc_RequestConnectToOtherClient(std::string target, std::shared_ptr<Attempt> a) {
  NattState& st = S();
  NattLog(0, "ThreadProc_RequestConnectToOtherClient start, want to connect to \"%s\"\n",
          target.c_str());
  bool ok = false, signalled = false;
  int reason = FAIL_NONE;
  Socket hole = openHoleSession(a);
  uint8_t buffer[kMaxPacketSize];
  do {
    if (hole == kNoSocket) break;
    // The listener is started before the request goes out, as the other side may act on it at
    // once.
    if (!spawnThread(
            "ThreadProc_Listen", [a, &st] { ThreadProc_Listen(a, st.thListen.load()); },
            &st.thListen)) {
      reason = FAIL_API;
      break;
    }
    ReqConnClientPkt req{};
    req.ePacketType = PACKET_TYPE_REQ_CONN_CLIENT;
    req.dwMainSerial = serverInfo(true).dwSerial;
    // The server is given one second more than this side's own connect limit: 5000 goes out as
    // 6000.
    req.dwTimeoutMs = st.cfg.connectTimeoutMs + 1000;
    wire::copyText(req.szTargetHost, target.c_str());
    NattLog(2, "Tell server I want to connect to \"%s\"...\n", target.c_str());
    uint8_t bytes[sizeof(req)];
    encode(req, bytes);
    if (!sendAll(hole, bytes, sizeof(bytes), kPacketTimeoutMs)) {
      NattLog(4, "Failed to send ReqConnClientPkt to server!!\n");
      reason = FAIL_SERVER_DROPPED;
      break;
    }
    long n = RecvServerPacket(hole, buffer, kPacketTimeoutMs);
    if (n <= 0 || common::getLeI32(buffer) != PACKET_TYPE_REQ_CONN_RESULT) {
      NattLog(4, "!!!10recv error: (%d)%s", errno, "");
      reason = FAIL_SERVER_DROPPED;
      break;
    }
    ReqConnClientResultPkt result{};
    decode(std::span<const uint8_t>(buffer, size_t(n)), result);
    int resultReason = FAIL_NONE;
    // Only result 3 lets the request go on.
    switch (result.nResult) {
      case 0:
        NattLog(3, "Connection request fail!\n");
        resultReason = FAIL_REQUEST_FAILED;
        break;
      case 1:
        NattLog(3, "Client \"%s\" not exist!\n", target.c_str());
        resultReason = FAIL_TARGET_NOT_EXIST;
        break;
      case 2:
        NattLog(3, "Connection request to \"%s\" is being rejected!\n", target.c_str());
        resultReason = FAIL_TARGET_REJECT;
        break;
      case 3:
        break;
      default:
        NattLog(3, "Connection request result error!!!\n");
        resultReason = FAIL_TARGET_ERROR;
        break;
    }
    if (resultReason != FAIL_NONE) {
      failAttempt(a, resultReason);
      ResetAllStatus();
      // The reset opened a new attempt; the caller still has to hear of this one.
      if (!st.swapRequested) st.evConnectFail.set();
      // Keeps the shared ending from running: after the reset, its status changes could hit a
      // newer attempt and set it back to idle.
      signalled = true;
      break;
    }
    NattLog(3, "Connection request to \"%s\" accepted, waiting for signal...\n", target.c_str());
    // If the connection already stands, no direct-connect packet is needed.
    if (st.evConnectOK.isSet()) {
      ok = true;
      break;
    }
    n = RecvServerPacket(hole, buffer, kPacketTimeoutMs);
    if (n <= 0) {
      NattLog(4, "!!!11recv error: (%d)%s", errno, "");
      reason = FAIL_SERVER_DROPPED;
      break;
    }
    int requesting = NATT_STATUS_REQUESTING;
    // Fails when another thread has moved the status on, for instance through a reset; this
    // attempt then stops.
    if (!st.status.compare_exchange_strong(requesting, NATT_STATUS_DIRECT_CONNECT)) {
      NattLog(4, "1Status error!!\n");
      break;
    }
    if (common::getLeI32(buffer) != PACKET_TYPE_TCP_DIRECT_CONNECT) {
      NattLog(4, "!!*pePacketType !=PACKET_TYPE_TCP_DIRECT_CONNECT!!\n");
      break;
    }
    TcpDirectConnectPkt direct{};
    decode(std::span<const uint8_t>(buffer, size_t(n)), direct);
    Handle_SrvReqDirectConnect(direct, a);
    // This says that the request has done its part, not that the peers are connected; the outcome
    // of the direct connect is not looked at here.
    ok = true;
  } while (false);

  // Only the two states this thread can have left behind go back to idle. A failed exchange writes
  // the actual status into expected, so it has to be set again before the second one.
  if (!ok && !signalled) {
    failAttempt(a, reason);
    int expected = NATT_STATUS_REQUESTING;
    st.status.compare_exchange_strong(expected, NATT_STATUS_IDLE);
    expected = NATT_STATUS_DIRECT_CONNECT;
    st.status.compare_exchange_strong(expected, NATT_STATUS_IDLE);
    signalConnectFail(a);
  }
  {
    platform::LockGuard lock(st.mainLock);
    // Except in a swap, the main session ends with the request, whether it succeeded or not. Its
    // own thread closes that socket, while the hole socket belongs to this thread and is closed
    // here.
    if (!st.swapRequested) shutdownSocket(st.cfg.mainServerSocket);
    if (hole != kNoSocket) {
      if (st.cfg.holeSocket == hole) st.cfg.holeSocket = kNoSocket;
      shutdownSocket(hole);
      net::closeSocket(hole);
    }
  }
  NattLog(0, "ThreadProc_RequestConnectToOtherClient end\n");
}

// Claims the status, makes sure that the main session is registered and starts the requester
// thread. It may block for up to waitTimeoutMs. True means that the request is under way, not that
// it succeeded.
bool StartConnectRequest(const char* targetHost) {
  NattState& st = S();
  if (!targetHost) return false;
  int idle = NATT_STATUS_IDLE;
  if (!st.status.compare_exchange_strong(idle, NATT_STATUS_REQUESTING)) {
    NattLog(4, "2Status error: Another connect attempt is processing!!\n");
    return false;
  }
  if (!st.evMainRegistered.isSet() && !StartMainTCPClient()) {
    st.evConnectFail.set();
    st.status = NATT_STATUS_IDLE;
    return false;
  }
  // Waits for the registration while the main session still tries. The failure
  // event is the caller's to see, so this wait does not consume it.
  uint32_t start = platform::tickMs();
  // Looks every 20 ms, so that a main session that has ended is noticed before the limit. The
  // unsigned difference stays right when the 32-bit tick wraps: from 4294967290 to 10 is 16 ms.
  while (!st.evMainRegistered.wait(20)) {
    if (!st.thMain || platform::tickMs() - start >= st.cfg.waitTimeoutMs) {
      st.status = NATT_STATUS_IDLE;
      return false;
    }
  }
  st.swapRequested = false;
  st.evConnectOK.reset();
  std::shared_ptr<Attempt> a = currentAttempt();
  // Copied for the thread, as the caller's text may be gone by the time it runs. A name of 70
  // characters is cut to its first 63.
  std::string target(targetHost, strnlen(targetHost, 63));
  if (!spawnThread("ThreadProc_RequestConnectToOtherClient",
                   [target, a] { ThreadProc_RequestConnectToOtherClient(target, a); })) {
    NattLog(5, "Error on create ThreadProc_RequestConnectToOtherClient!!(%d)%s\n", errno, "");
    recordFailure(FAIL_API);
    st.evConnectFail.set();
    st.status = NATT_STATUS_IDLE;
    return false;
  }
  return true;
}

void ThreadProc_OpenNATSocket(std::string host) {
  StartConnectRequest(host.c_str());
}

// Tells the server, then ends everything on this side even if that message could not be sent.
void CancelConnection() {
  NattState& st = S();
  NattLog(0, "send CancelConnectionRequestPkt to server...\n");
  CancelConnectionRequestPkt cancel{PACKET_TYPE_CANCEL_CONNECTION_REQUEST, 0};
  uint8_t bytes[sizeof(cancel)];
  encode(cancel, bytes);
  if (!sendOnMainSession(bytes, sizeof(bytes))) {
    NattLog(4, "Failed to send CancelConnectionRequestPkt to server!!\n");
    recordFailure(FAIL_SERVER_DROPPED);
  }
  // Set although nothing was connected: while it is set, a requester thread that has its answer
  // does not wait for the direct-connect packet, and HandleServerCommand ignores a cancel from the
  // server.
  st.evConnectOK.set();
  if (st.initialised) {
    ResetAllStatus();
    platform::LockGuard lock(st.mainLock);
    // This wakes the main session's thread, which then closes the socket itself.
    shutdownSocket(st.cfg.mainServerSocket);
    st.busy = false;
    st.cfg.natSocketResult = kNoSocket;
  }
}

// The index is shared and moves on with each call, so a port that failed to bind is not offered
// again straight away. With the index at 3 and entries 3 and 4 in use, entry 5 is returned and the
// index becomes 6. Past the last entry the result is 0. The port is not marked as used here; that
// takes MarkLocalPortInUse.
uint16_t GetLocalPortToUse() {
  NattState& st = S();
  platform::LockGuard lock(st.mainLock);
  auto& table = st.cfg.localPortTable;
  while (st.localPortIndex < 9 && table[st.localPortIndex].inUse) ++st.localPortIndex;
  if (st.localPortIndex >= 9) return 0;
  return table[st.localPortIndex++].port;
}

// Marks each entry with this port; a port the system chose is usually not in the table, and then
// nothing changes. Port 0 means no particular port and is skipped.
static void markPort(uint16_t port, bool inUse) {
  if (port == 0) return;
  NattState& st = S();
  platform::LockGuard lock(st.mainLock);
  for (auto& e : st.cfg.localPortTable)
    if (e.port == port) e.inUse = inUse;
}

void MarkLocalPortInUse(uint16_t port) {
  markPort(port, true);
}
void ReleaseLocalPort(uint16_t port) {
  markPort(port, false);
}

}  // namespace punchlink
