// The connection exports: one traversal per host, then local connections through
// that host's relay.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/time/time.h"
#include "punchlink/natt.h"
#include "punchlink/relay.h"

namespace punchlink {

namespace net = platform::net;

namespace {

constexpr size_t kMaxHostName = 63;

struct BusyRelease {
  ~BusyRelease() {
    platform::LockGuard lock(S().mainLock);
    S().busy = false;
  }
};

int32_t registeredPort(const char* host) {
  NattState& st = S();
  platform::LockGuard lock(st.mainLock);
  auto it =
      st.registry.find(std::string(host) + "_" + std::to_string(REG_CODE_VIRTUAL_SERVER_PORT));
  return it == st.registry.end() ? -1 : it->second;
}

// Connects the caller's socket to the relay on `port`, announcing it to the relay
// first so that the relay knows the connection is ours.
int connectToRelay(int sock, uint16_t port, bool existing) {
  NattState& st = S();
  if (!net::setNonBlocking(sock, true)) {
    if (existing)
      NattLog(4, "Error on ioctlsocket 12!!socket=%d (%d)%s\n", sock, errno, "");
    else
      NattLog(4, "Error on ioctlsocket 13!!(%d)%s\n", errno, "");
    recordFailure(FAIL_SOCKET);
    return NATT_SOCKET_FAIL;
  }
  sockaddr_in local{};
  socklen_t len = sizeof(local);
  if (::getsockname(sock, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_port == 0) {
    sockaddr_in any = net::makeAddress(INADDR_LOOPBACK, 0);
    len = sizeof(local);
    if (::bind(sock, reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0 ||
        ::getsockname(sock, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
      NattLog(4, "Error connect to server!!(%d)%s\n", errno, "");
      recordFailure(FAIL_CONNECT_SERVER);
      return NATT_CONNECT_SERVER_FAIL;
    }
  }
  uint16_t localPort = ntohs(local.sin_port);
  {
    platform::LockGuard lock(st.mainLock);
    st.expectedRelayClients.insert(localPort);
  }
  sockaddr_in to = net::makeAddress(INADDR_LOOPBACK, port);
  int rc;
  do {
    rc = ::connect(sock, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  } while (rc != 0 && errno == EINTR);
  int result = NATT_CONNECTED;
  if (rc != 0 && errno != EINPROGRESS) {
    NattLog(4, "Error connect to server!!(%d)%s\n", errno, "");
    result = NATT_CONNECT_SERVER_FAIL;
  } else if (rc != 0) {
    net::Wait w = net::waitWritable(sock, 15000);
    int err = 0;
    socklen_t errLen = sizeof(err);
    if (w == net::Wait::TimedOut) {
      NattLog(4, "Connect to virtual server on port %d Timeout!\n", port);
      result = NATT_VIRTUAL_SERVER_ERROR;
    } else if (w != net::Wait::Ready) {
      NattLog(4, "Connect to virtual server on port %d Failed!(%d) : %s\n", port, errno, "");
      result = NATT_VIRTUAL_SERVER_ERROR;
    } else if (::getsockopt(sock, SOL_SOCKET, SO_ERROR, &err, &errLen) != 0 || err != 0) {
      NattLog(4, "DLL_NATSocket_HostNameConnect select error!!\n");
      result = NATT_TARGET_FAIL;
    }
  }
  if (result != NATT_CONNECTED) {
    recordFailure(FAIL_CONNECT_SERVER);
    platform::LockGuard lock(st.mainLock);
    st.expectedRelayClients.erase(localPort);
  }
  return result;
}

}  // namespace

}  // namespace punchlink

using namespace punchlink;

extern "C" {

int DLL_NATSocket_OpenNATSocket(const char* hostName, int* outSocket, int32_t timeoutMs) {
  NattState& st = S();
  if (!st.initialised) return NATT_NOT_INITIALIZED;
  if (!hostName || !outSocket || strnlen(hostName, kMaxHostName + 1) > kMaxHostName)
    return NATT_BAD_PARAMETER;
  uint32_t wait = timeoutMs > 0 ? static_cast<uint32_t>(timeoutMs) : 0;
  {
    platform::LockGuard lock(st.mainLock);
    st.localPortIndex = 0;
  }
  st.evConnectFail.reset();
  st.evCloseConnection.reset();
  // Each attempt reports its own failure, not one left from an earlier attempt.
  st.failReason = FAIL_NONE;
  std::string host(hostName);
  for (int redirects = 0;; ++redirects) {
    currentAttempt()->deadlineTick = platform::tickMs() + wait;
    if (!spawnThread("ThreadProc_OpenNATSocket", [host] { ThreadProc_OpenNATSocket(host); })) {
      NattLog(5, "Create ThreadProc_OpenNATSocket fail!!\n");
      recordFailure(FAIL_API);
      return NATT_API_FAIL;
    }
    int w = platform::waitAny({&st.evConnectOK, &st.evConnectFail}, wait);
    if (w == 0) {
      NattLog(0, "!!!!!!!!!!!!!!!!!112 ok...\n");
      platform::LockGuard lock(st.mainLock);
      if (st.cfg.natSocketResult == kNoSocket) {
        *outSocket = 0;
        return NATT_TARGET_FAIL;
      }
      *outSocket = st.cfg.natSocketResult;
      return NATT_CONNECTED;
    }
    if (w == platform::kWaitTimeout) {
      NattLog(0, "!!!!!!!!!!!!!!!!!113 WAIT_TIMEOUT...\n");
      CancelConnection();
      return NATT_TIMEOUT;
    }
    int reason = st.failReason.load();
    if (reason == FAIL_REDIRECT && redirects < kMaxRedirectsPerCall) {
      ResetAllStatus();
      platform::sleepMs(200);
      st.evConnectFail.reset();
      st.evCloseConnection.reset();
      st.failReason = FAIL_NONE;
      continue;
    }
    NattLog(0, "!!!!!!!!!!!!!!!!!!!111 Fail...(%d)\n", reason);
    ResetAllStatus();
    platform::sleepMs(500);
    // A server that keeps redirecting is a registration that never succeeds.
    return reason == FAIL_REDIRECT ? NATT_REGISTER_FAIL : resultForReason(reason);
  }
}

int DLL_NATSocket_HostNameConnect(int socket, const char* hostName, uint32_t port,
                                  uint32_t timeoutMs) {
  NattState& st = S();
  if (!hostName || port > 65535 || timeoutMs < 3000 || socket < 0 ||
      strnlen(hostName, kMaxHostName + 1) > kMaxHostName)
    return NATT_BAD_PARAMETER;
  if (!st.initialised) return NATT_NOT_INITIALIZED;
  {
    platform::LockGuard lock(st.mainLock);
    if (st.busy) return NATT_BUSY;
    st.busy = true;
  }
  BusyRelease release;

  platform::SystemTime now = platform::localTime();
  int32_t relayPort = registeredPort(hostName);
  NattLog(0, "Client call DLL_NATSocket_HostNameConnect with socket:%d hostname:%s port:%d\n",
          socket, hostName, int(port));
  NattLog(0, "Get nListenPortForThisHost:%d, Current time: %d/%d/%d %d:%d:%d\n", relayPort,
          now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond);
  if (relayPort > 0) return connectToRelay(socket, static_cast<uint16_t>(relayPort), true);

  st.cfg.connectTimeoutMs = timeoutMs - 2000;
  // The reset waits for the last attempt's threads, and they may need the main
  // lock to end: it runs outside the lock, and this call stays the busy one.
  ResetAllStatus();
  {
    platform::LockGuard lock(st.mainLock);
    shutdownSocket(st.cfg.mainServerSocket);
    st.cfg.natSocketResult = kNoSocket;
  }
  platform::sleepMs(100);

  NattLog(0, "Call DLL_NATSocket_OpenNATSocket !!!!...\n");
  int natSocket = kNoSocket;
  int32_t wait = timeoutMs > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int32_t>(timeoutMs);
  int result = DLL_NATSocket_OpenNATSocket(hostName, &natSocket, wait);
  NattLog(0, "Return from DLL_NATSocket_OpenNATSocket (%s)!!!!\n",
          DLL_NATSocket_ErrorCodeToStr(result));
  if (result != NATT_CONNECTED) return result;

  RelayParams params;
  {
    platform::LockGuard lock(st.mainLock);
    params.dvr = st.natShared;
  }
  if (!params.dvr || params.dvr->fd != natSocket) return NATT_TARGET_FAIL;
  params.nTargetDVRPort = port;
  params.host = hostName;

  auto created = std::make_shared<Event>(false);
  auto boundPort = std::make_shared<uint16_t>(0);
  if (!spawnThread("ThreadProc_VirtualServer", [params, created, boundPort] {
        ThreadProc_VirtualServer(params, created, boundPort);
      }))
    return NATT_API_FAIL;
  if (!created->wait(st.cfg.waitTimeoutMs)) {
    NattLog(4, "ThreadProc_VirtualServer hThreadCreateOK timeout!!!\n");
    return NATT_API_FAIL;
  }
  platform::sleepMs(200);

  result = connectToRelay(socket, *boundPort, false);
  if (result != NATT_CONNECTED) return result;
  if (!spawnThread("ThreadProc_SendKeepAliveToDVR",
                   [dvr = params.dvr] { ThreadProc_SendKeepAliveToDVR(dvr); }))
    return NATT_API_FAIL;
  return NATT_CONNECTED;
}

int32_t DLL_NATSocket_GetVirtualServerPortForHostName(const char* hostName) {
  if (!hostName) return -1;
  return registeredPort(hostName);
}

int DLL_NATSocket_CloseNATSocket(void) {
  NattState& st = S();
  if (!st.initialised) return NATT_NOT_INITIALIZED;
  if (st.busy) return NATT_BUSY;
  {
    platform::LockGuard lock(st.mainLock);
    st.cfg.natSocketResult = kNoSocket;
  }
  st.evCloseConnection.set();
  clearRegistryAndRelays();
  return NATT_CLOSE_OK;
}

}  // extern "C"
