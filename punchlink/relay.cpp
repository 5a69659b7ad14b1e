// The local relay ("virtual server"): one listening socket on 127.0.0.1 per host,
// whose local connections travel as framed streams over the one traversed socket.
#include "punchlink/relay.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/time/time.h"
#include "punchlink/natt.h"
#include "punchlink/wire_bytes.h"

namespace punchlink {

namespace net = platform::net;

std::string keyFor(const std::string& host, int code) {
  return host + "_" + std::to_string(code);
}
std::string gfKey(Socket dvr, uint32_t serial) {
  return std::to_string(dvr) + "_" + std::to_string(serial) + "_" +
         std::to_string(REG_CODE_GF_SOCKET);
}

bool sendCloseFrame(SharedSocket& dvr, uint32_t serial) {
  uint8_t frame[12];
  encodeFrameHeader({PACKET_TAG_CORRESPONDING_VIRTUAL_SERVER_SOCKET_CLOSED, serial}, frame);
  common::putLe32(frame + 8, serial);
  return dvr.sendFrame(frame, sizeof(frame), kPacketTimeoutMs);
}

namespace {

constexpr uint32_t kKeepAlivePeriodMs = 150000;
constexpr size_t kSenderBatch = 64;

// The serial of a new local connection of the traversed socket `dvr`: the tick,
// as the recorder expects, unless an open connection of that socket holds it
// already (two connections in one tick, or one that has outlived a round of the
// 32-bit tick); then the next value that none holds. Two open connections with
// one serial would take each other's bytes. [main]
uint32_t newSerial(const NattState& st, Socket dvr) {
  uint32_t serial = platform::tickMs();
  while (st.localConnections.count(gfKey(dvr, serial)) != 0) ++serial;
  return serial;
}

void ThreadProc_VirtualServerGlanceframeToDVRSender(RelayParams p, std::shared_ptr<SharedSocket> gf,
                                                    std::shared_ptr<Event> created) {
  NattState& st = S();
  NattLog(0, "ThreadProc_VirtualServerGlanceframeToDVRSender Start...\n");
  uint32_t serial;
  std::string key;
  {
    platform::LockGuard lock(st.mainLock);
    serial = newSerial(st, p.dvr->fd);
    NattLog(0, "\n#### dwSocketGFSN = %ld\n\n", long(serial));
    key = gfKey(p.dvr->fd, serial);
    st.registry[key] = gf->fd;
    st.localConnections[key] = gf;

    uint8_t frame[kRelayHeaderSize + sizeof(VirtualServerHandshakePkt)];
    encodeFrameHeader({static_cast<int32_t>(sizeof(frame)), serial}, frame);
    VirtualServerHandshakePkt hs{PACKET_TYPE_VIRTUAL_SERVER_HANDSHAKE, p.nTargetDVRPort, gf->fd,
                                 serial, 0};
    encode(hs, frame + kRelayHeaderSize);
    NattLog(0,
            "Send VirtualServerHandshakePkt(%d bytes) to DVR, nTargetDVRPort:%d "
            "sockConnectToGF:%d...\n",
            int(sizeof(frame)), int(p.nTargetDVRPort), gf->fd);
    if (!p.dvr->sendFrame(frame, sizeof(frame), kPacketTimeoutMs)) {
      NattLog(4, "Send VirtualServerHandshakePkt to DVR failed : (%d)%s\n", errno, "");
      recordFailure(FAIL_DVR_LINK);
      NattLog(0, "Close stSock.sockDVR #%d!!\n", p.dvr->fd);
      p.dvr->shutdown();
    } else {
      NattLog(0, "Start forwarding data from socket #%d(sockGF) to #%d(sockDVR)...\n", gf->fd,
              p.dvr->fd);
      created->set();
    }
  }

  bool localEnded = false;  // the local side closed or failed
  if (!p.dvr->isDead()) {
    // What the local connection has ready is read at once and sent as a run of
    // whole frames of at most 4088 payload bytes: one read and one gathered send
    // for many frames, the payloads going out from where they were read.
    std::vector<uint8_t> in(kSenderBatch * kRelayMaxPayload);
    std::vector<uint8_t> headers(kSenderBatch * kRelayHeaderSize);
    std::vector<iovec> pieces(2 * kSenderBatch);
    for (;;) {
      long n = ::recv(gf->fd, in.data(), in.size(), MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (net::waitReadable(gf->fd, platform::kInfinite, &st.evCloseConnection) !=
            net::Wait::Ready)
          break;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        // The recorder has ended this connection: what its reader still sends
        // has nowhere to go.
        if (gf->farEndClosed) continue;
        size_t count = 0;
        for (size_t off = 0; off < size_t(n); off += kRelayMaxPayload) {
          size_t chunk = std::min(kRelayMaxPayload, size_t(n) - off);
          uint8_t* header = headers.data() + (count / 2) * kRelayHeaderSize;
          encodeFrameHeader({static_cast<int32_t>(chunk + kRelayHeaderSize), serial}, header);
          pieces[count++] = {header, kRelayHeaderSize};
          pieces[count++] = {in.data() + off, chunk};
        }
        if (!p.dvr->sendFrames(pieces.data(), count, kPacketTimeoutMs)) {
          NattLog(4, "!!!2send error: (%d)%s", errno, "");
          recordFailure(FAIL_DVR_LINK);
          platform::LockGuard lock(st.mainLock);
          NattLog(0, "Close stSock.sockDVR #%d!!\n", p.dvr->fd);
          p.dvr->shutdown();
          break;
        }
        if (gf->isDead() || st.evCloseConnection.isSet()) break;
        continue;
      }
      {
        platform::LockGuard lock(st.mainLock);
        NattLog(4, "!!!13recv error on sock %d (nRecvBytes=%ld): (%d)%s", gf->fd, n, errno, "");
        NattLog(0, "One socket connected to GF core #%d dropped!! \n", gf->fd);
      }
      localEnded = true;
      break;
    }
  }

  // The recorder hears of the end from here, once, behind what this connection
  // sent before: when the local side ended, or when the dispatcher gave up on
  // its reader. A connection the recorder already closed needs no close frame
  // back, nor one that the relay's end or a close from the recorder shut down.
  // The frame may wait behind other connections' uploads, so it is sent without
  // the main lock: closing one connection must not hold up the others.
  const bool alive = !gf->isDead();  // read before closeOwed, which is set first
  const bool owed = gf->closeOwed;
  if (!gf->farEndClosed && !p.dvr->isDead() && (owed || (localEnded && alive))) {
    if (!owed)
      NattLog(0,
              "One socket connected to GF core #%d dropped, send stSock.sockGF closed message "
              "out to DVR... \n",
              gf->fd);
    if (!sendCloseFrame(*p.dvr, serial)) {
      NattLog(4, "!!!2send error on socket %d: (%d)%s", p.dvr->fd, errno, "");
      // A recorder link that cannot take the relay's own close frame ends the
      // relay, as the dispatcher's failures do.
      if (owed) {
        recordFailure(FAIL_DVR_LINK);
        platform::LockGuard lock(st.mainLock);
        NattLog(0, "Close stSock.sockDVR #%d!!\n", p.dvr->fd);
        p.dvr->shutdown();
      }
    }
  }
  if (localEnded) recordFailure(FAIL_VIEWER_LINK);

  platform::LockGuard lock(st.mainLock);
  auto it = st.registry.find(key);
  if (it != st.registry.end() && it->second == gf->fd) {
    st.registry.erase(it);
    st.localConnections.erase(key);
    NattLog(0, "Close stSock.sockGF #%d!!\n", gf->fd);
  }
  gf->shutdown();
  NattLog(0, "ThreadProc_VirtualServerGlanceframeToDVRSender end\n");
}

}  // namespace

long DoRecvBridgedData(Socket s, uint8_t* buffer, uint32_t& serial, uint32_t timeoutMs, Event* stop,
                       FrameKind& kind) {
  uint8_t header[kRelayHeaderSize];
  long n = recvExact(s, header, 4, timeoutMs, stop);
  if (n <= 0) {
    NattLog(4, "!!! DoRecvBridgedData recv 1 error: (%d):%s", errno, "");
    return n;
  }
  n = recvExact(s, header + 4, 4, timeoutMs, stop);
  if (n <= 0) {
    NattLog(4, "!!!DoRecvBridgedData recv 2 error: (%d):%s", errno, "");
    return n;
  }
  BridgedFrameHeader h = decodeFrameHeader(header);
  serial = h.dwSerial;
  FrameShape shape = classifyFrame(h);
  kind = shape.kind;
  if (shape.kind == FrameKind::Invalid) {
    // Larger than the buffer, or empty: outside the protocol, the relay ends.
    NattLog(4, "Bad relay frame size %d!!\n", int(h.nSize));
    return 0;
  }
  if (shape.payloadBytes > 0) {
    n = recvExact(s, buffer, shape.payloadBytes, timeoutMs, stop);
    if (n <= 0) {
      NattLog(4, "!!!DoRecvBridgedData 3 error: (%d):%s", errno, "");
      return n;
    }
  }
  switch (shape.kind) {
    case FrameKind::Closed:
      NattLog(0, "Get Size = PACKET_TAG_CORRESPONDING_VIRTUAL_SERVER_SOCKET_CLOSED!\n");
      return PACKET_TAG_CORRESPONDING_VIRTUAL_SERVER_SOCKET_CLOSED;
    case FrameKind::Handshake:
      NattLog(0, "Get Size = PACKET_TAG_VIRTUAL_SERVER_HANDSHAKE!\n");
      return PACKET_TAG_VIRTUAL_SERVER_HANDSHAKE;
    case FrameKind::KeepAlive:
      NattLog(0, "Get Size = PACKET_TAG_KEEP_ALIVE!\n");
      return PACKET_TAG_KEEP_ALIVE;
    default:
      return static_cast<long>(shape.payloadBytes);
  }
}

void ThreadProc_VirtualServer(RelayParams p, std::shared_ptr<Event> created,
                              std::shared_ptr<uint16_t> boundPort) {
  NattState& st = S();
  Socket s = makePeerSocket(false);
  std::shared_ptr<SharedSocket> listener;
  do {
    if (s == kNoSocket) {
      NattLog(5, "Error on WSASocket!!(%d)%s\n", errno, "");
      recordFailure(FAIL_SOCKET);
      break;
    }
    // SO_REUSEPORT would let two relays share a port; each relay needs its own.
    int off = 0, size = kPeerSendBuffer;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &off, sizeof(off));
    if (::setsockopt(s, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)) != 0) {
      NattLog(5, "15Error on setsockopt!!(%d)%s\n", errno, "");
      recordFailure(FAIL_SOCKET);
      net::closeSocket(s);
      break;
    }
    uint32_t port;
    bool bound = false;
    {
      platform::LockGuard lock(st.mainLock);
      for (port = st.cfg.nextVirtualServerPort; port >= 1 && port <= 65535; ++port) {
        sockaddr_in a = net::makeAddress(INADDR_LOOPBACK, static_cast<uint16_t>(port));
        if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
          bound = true;
          break;
        }
        NattLog(
            4,
            "Error on virtual server bind!! port %d has been used!! will try add port... (%d)%s\n",
            int(port), errno, "");
      }
      if (!bound) {
        NattLog(5, "Error on virtual server bind!!all trying failed, no port to use!! (%d)%s\n",
                errno, "");
        recordFailure(FAIL_SOCKET);
        net::closeSocket(s);
        break;
      }
      if (::listen(s, SOMAXCONN) != 0) {
        NattLog(4, "Error on listen!!(%d)%s\n", errno, "");
        recordFailure(FAIL_SOCKET);
        net::closeSocket(s);
        break;
      }
      NattLog(0, "Virtual server start listen on port (%u)\n", unsigned(port));
      listener = std::make_shared<SharedSocket>(s);
      p.listener = listener;
      st.registry[keyFor(p.host, REG_CODE_VIRTUAL_SERVER_LISTEN_SOCKET)] = s;
      st.relayListeners[keyFor(p.host, REG_CODE_VIRTUAL_SERVER_LISTEN_SOCKET)] = listener;
      st.registry[keyFor(p.host, REG_CODE_VIRTUAL_SERVER_PORT)] = static_cast<int32_t>(port);
      st.cfg.nextVirtualServerPort = port + 1;
      *boundPort = static_cast<uint16_t>(port);
    }
    // The dispatcher needs the listener to end this relay; it starts with it.
    if (!spawnThread("ThreadProc_VirtualServerDVRToGlanceframeDispatcher",
                     [p] { ThreadProc_VirtualServerDVRToGlanceframeDispatcher(p); })) {
      NattLog(5, "!!! ThreadProc_VirtualServerDVRToGlanceframeDispatcher create failed!!!!\n");
      break;
    }
    created->set();

    for (int count = 1;; ++count) {
      if (net::waitReadable(s, platform::kInfinite, &listener->closed) != net::Wait::Ready) {
        NattLog(4, "!!! Virtual Server sockListen (%d) WSAAccept failed !!! (%d) %s\n", s, errno,
                "");
        break;
      }
      sockaddr_in from{};
      socklen_t len = sizeof(from);
      Socket c = ::accept4(s, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
        NattLog(4, "!!! Virtual Server sockListen (%d) WSAAccept failed !!! (%d) %s\n", s, errno,
                "");
        break;
      }
      // Only connections that the library itself made reach the recorder: any
      // other local process could otherwise use the traversed link.
      bool expected;
      {
        platform::LockGuard lock(st.mainLock);
        expected = from.sin_addr.s_addr == htonl(INADDR_LOOPBACK) &&
                   st.expectedRelayClients.erase(ntohs(from.sin_port)) == 1;
      }
      if (!expected) {
        NattLog(4, "Virtual server refuses connection from (%s:%u)\n",
                net::formatIPv4(from).c_str(), unsigned(ntohs(from.sin_port)));
        net::closeSocket(c);
        continue;
      }
      NattLog(0, "!! Virtual Server accept connection #%d from (%s:%u) !!!\n", count,
              net::formatIPv4(from).c_str(), unsigned(ntohs(from.sin_port)));
      auto gf = std::make_shared<SharedSocket>(c);
      auto senderCreated = std::make_shared<Event>(false);
      if (!spawnThread("ThreadProc_VirtualServerGlanceframeToDVRSender", [p, gf, senderCreated] {
            ThreadProc_VirtualServerGlanceframeToDVRSender(p, gf, senderCreated);
          })) {
        NattLog(5, "!!! ThreadProc_VirtualServerGlanceframeToDVRSender create failed!!!!\n");
        gf->shutdown();
        break;
      }
      // A relay that ends meanwhile (the sender shuts the traversed socket down
      // when its handshake fails) must not keep this thread waiting.
      if (platform::waitAny({senderCreated.get(), &listener->closed, &p.dvr->closed},
                            st.cfg.waitTimeoutMs) != 0) {
        NattLog(4, "ThreadProc_VirtualServerGlanceframeToDVRSender hThreadCreateOK timeout!!!\n");
        gf->shutdown();
        break;
      }
      platform::sleepMs(100);
    }
  } while (false);

  platform::LockGuard lock(st.mainLock);
  std::string listenKey = keyFor(p.host, REG_CODE_VIRTUAL_SERVER_LISTEN_SOCKET);
  auto it = st.relayListeners.find(listenKey);
  if (listener && it != st.relayListeners.end() && it->second == listener) {
    st.relayListeners.erase(it);
    st.registry.erase(listenKey);
  }
  if (listener) {
    listener->shutdown();
    // Only this relay's port entry goes: a newer relay of the host keeps its own.
    auto portIt = st.registry.find(keyFor(p.host, REG_CODE_VIRTUAL_SERVER_PORT));
    if (portIt != st.registry.end() && uint32_t(portIt->second) == *boundPort)
      st.registry.erase(portIt);
  }
  NattLog(0, "ThreadProc_VirtualServer end\n");
}

void ThreadProc_SendKeepAliveToDVR(std::shared_ptr<SharedSocket> dvr) {
  NattLog(0, "ThreadProc_SendKeepAliveToDVR start...\n");
  NattLog(0, "nPeriod = %d\n", int(kKeepAlivePeriodMs));
  for (;;) {
    // Ends at once when the traversed socket is shut down.
    if (dvr->closed.wait(kKeepAlivePeriodMs)) break;
    NattLog(1, "Send Keep-Alive to DVR.\n");
    uint8_t frame[8];
    encodeFrameHeader({PACKET_TAG_KEEP_ALIVE, static_cast<uint32_t>(PACKET_TAG_KEEP_ALIVE)}, frame);
    if (!dvr->sendFrame(frame, sizeof(frame), kPacketTimeoutMs)) {
      NattLog(4, "Send keep-alive to DVR failed : %s\n", "");
      break;
    }
  }
  NattLog(0, "ThreadProc_SendKeepAliveToDVR end\n");
}

void clearRegistryAndRelays() {
  NattState& st = S();
  platform::LockGuard lock(st.mainLock);
  // The relays' listeners go with their entries; otherwise they would outlive every
  // way to find them.
  for (auto& [key, listener] : st.relayListeners) listener->shutdown();
  for (auto& [key, conn] : st.localConnections) conn->shutdown();
  st.relayListeners.clear();
  st.localConnections.clear();
  st.registry.clear();
  st.expectedRelayClients.clear();
}

}  // namespace punchlink
