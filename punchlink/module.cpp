// Module life: initialisation, settings, result texts, the reset of an attempt.
#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/files/files.h"
#include "platform/time/time.h"
#include "punchlink/natt.h"
#include "punchlink/wire_bytes.h"

namespace punchlink {

namespace net = platform::net;

namespace {

std::mutex gSettingsLock;
NattSettings gSettings;

constexpr const char* kResultTexts[] = {
    "General fail!",
    "Socket creation or initiation fail!",
    "Initialization required!",
    "Timeout!",
    "API call failed! (out of system resource?)",
    "Fail to register to server!",
    "All server full!",
    "Server error!",
    "Cannot resolve server name!",
    "Connect to server failed!",
    "Communication to server dropped!",
    "Target error!",
    "Cannot resolve target name!",
    "Cannot connect to target!",
    "Target not exist!",
    "Target reject connection request!",
    "Fail to connect to target!!",
    "Connection to target established.",
    "Fail to close connection socket!!",
    "Close connection OK.",
    "Fail on Initialization!!!",
    "Already initialed.",
    "Initialization OK.",
    "Fail on DeInitial!!!",
    "Deinitial OK.",
    "Fail on Reset!!!",
    "Reset OK.",
    "Wrong parameter in function call !",
    "Error connect to DVR!",
    "Error connect to Glanceframe!",
    "Error connect to VirtualServer!",
    "Another connection attempt is current processing!",
    "OK.",
};
static_assert(sizeof(kResultTexts) / sizeof(kResultTexts[0]) == 33);

struct ReasonMap {
  int reason;
  NattResult result;
};
constexpr ReasonMap kReasonResults[] = {
    {FAIL_SOCKET, NATT_SOCKET_FAIL},
    {FAIL_API, NATT_API_FAIL},
    {FAIL_RESOLVE_SERVER, NATT_RESOLVE_SERVER_FAIL},
    {FAIL_CONNECT_SERVER, NATT_CONNECT_SERVER_FAIL},
    {FAIL_SERVER_DROPPED, NATT_SERVER_DROPPED},
    {FAIL_REGISTER, NATT_REGISTER_FAIL},
    {FAIL_SERVER_FULL, NATT_SERVER_FULL},
    {FAIL_TARGET_ERROR, NATT_TARGET_ERROR},
    {FAIL_REQUEST_FAILED, NATT_RESOLVE_TARGET_FAIL},
    {FAIL_CONNECT_TARGET, NATT_CONNECT_TARGET_FAIL},
    {FAIL_TARGET_NOT_EXIST, NATT_TARGET_NOT_EXIST},
    {FAIL_TARGET_REJECT, NATT_TARGET_REJECT},
    {FAIL_VIEWER_LINK, NATT_VIEWER_ERROR},
    {FAIL_DVR_LINK, NATT_DVR_ERROR},
};

bool isDotted(const char* text) {
  sockaddr_in a{};
  return net::parseIPv4(text, 0, a);
}

}  // namespace

uint32_t defaultKeyAnswer(uint32_t key) {
  uint32_t x = key ^ 0x4E415454u;
  x = (x << 7) | (x >> 25);
  return x + 0x13579BDFu;
}

void installSettings(const NattSettings& settings) {
  std::lock_guard<std::mutex> lock(gSettingsLock);
  gSettings = settings;
}

NattSettings installedSettings() {
  std::lock_guard<std::mutex> lock(gSettingsLock);
  return gSettings;
}

NattState& S() {
  // Never destroyed: threads that outlive a de-initialisation (logged and left to
  // end by themselves) must still find the state.
  static NattState* state = new NattState;
  return *state;
}

NattResult resultForReason(int reason) {
  for (const auto& m : kReasonResults)
    if (m.reason == reason) return m.result;
  return NATT_TARGET_FAIL;
}

uint32_t secureRandom32() {
  uint32_t v = 0;
  while (getrandom(&v, sizeof(v), 0) != static_cast<ssize_t>(sizeof(v))) {
    if (errno != EINTR) break;
  }
  return v;
}

void recordFailure(int reason) {
  S().failReason = reason;
}

std::shared_ptr<Attempt> currentAttempt() {
  platform::LockGuard lock(S().mainLock);
  return S().attempt;
}

ServerInfoPkt serverInfo(bool mainSession) {
  NattState& st = S();
  platform::LockGuard lock(st.mainLock);
  return mainSession ? st.cfg.mainServerInfo : st.cfg.holeServerInfo;
}

std::string localIp() {
  NattState& st = S();
  platform::LockGuard lock(st.mainLock);
  return std::string(st.localIP, strnlen(st.localIP, sizeof(st.localIP)));
}

static bool attemptStillOpen(const std::shared_ptr<Attempt>& a) {
  NattState& st = S();
  platform::LockGuard lock(st.mainLock);
  return a == st.attempt && !a->abort.isSet() && !st.evConnectOK.isSet();
}

void failAttempt(const std::shared_ptr<Attempt>& a, int reason) {
  if (!attemptStillOpen(a)) return;
  if (reason != FAIL_NONE) recordFailure(reason);
}

void signalConnectFail(const std::shared_ptr<Attempt>& a) {
  if (S().swapRequested) return;
  if (a && !attemptStillOpen(a)) return;
  S().evConnectFail.set();
}

bool spawnThread(const char* name, std::function<void()> body, std::atomic<uint64_t>* handle) {
  NattState& st = S();
  uint64_t token = st.nextThreadToken++;
  if (handle) *handle = token;
  st.liveThreads++;
  try {
    std::thread([body = std::move(body), handle, token] {
      body();
      if (handle) {
        uint64_t expected = token;
        handle->compare_exchange_strong(expected, 0);
      }
      S().liveThreads--;
    }).detach();
  } catch (const std::system_error&) {
    st.liveThreads--;
    if (handle) *handle = 0;
    NattLog(5, "Error creating %s!\n", name);
    return false;
  }
  return true;
}

void Attempt::namePeer(const char* dotted) {
  sockaddr_in a{};
  if (!net::parseIPv4(dotted, 0, a)) return;
  {
    std::lock_guard<std::mutex> lock(peerLock);
    peers.push_back(a.sin_addr.s_addr);
  }
  peerNamed.set();
}

bool Attempt::peerIsNamed(uint32_t addr) {
  std::lock_guard<std::mutex> lock(peerLock);
  for (uint32_t p : peers)
    if (p == addr) return true;
  return false;
}

bool ResolveServerName() {
  NattState& st = S();
  NattLog(0, "Resolve server name \"%s\" ... \n", st.cfg.serverName);
  std::string address;
  if (isDotted(st.cfg.serverName)) {
    address = st.cfg.serverName;
  } else {
    sockaddr_in a{};
    if (!net::resolveIPv4(st.cfg.serverName, 0, a)) {
      NattLog(4, "\nCannot resolve server name \"%s\" to ip!!(%d)%s\n", st.cfg.serverName, errno,
              "");
      recordFailure(FAIL_RESOLVE_SERVER);
      return false;
    }
    address = net::formatIPv4(a);
    NattLog(0, "Get \"%s\" \n", address.c_str());
  }
  {
    platform::LockGuard lock(st.mainLock);
    wire::copyText(st.cfg.serverAddress, address.c_str());
  }
  st.serverResolved = true;
  return true;
}

bool NattInit(const NattSettings& settings) {
  NattState& st = S();
  NattConfig& c = st.cfg;
  st.settings = settings;
  wire::copyText(c.serverName, settings.serverName.c_str());
  wire::copyText(c.registrationName, settings.registrationName.c_str());
  wire::copyText(c.registrationPassword, settings.registrationPassword.c_str());
  c.connectTimeoutMs = 20000;
  c.waitTimeoutMs = 30000;
  st.serverResolved = false;
  {
    // A thread of the previous initialisation that was left to end by itself
    // may still look at these.
    platform::LockGuard lock(st.mainLock);
    wire::copyText(c.serverAddress, settings.serverAddress.c_str());
    c.nextVirtualServerPort = settings.firstRelayPort ? settings.firstRelayPort : 1;
    for (auto& e : c.localPortTable) e.inUse = false;
    c.mainServerInfo = {};
    c.mainServerInfo.ePacketType = PACKET_TYPE_SERVER_INFO_MAIN;
    c.holeServerInfo = {};
    c.holeServerInfo.ePacketType = PACKET_TYPE_SERVER_INFO_HOLE;
    c.natSocketResult = kNoSocket;
  }
  // The events start unsignalled at every initialisation, as when they were new;
  // a de-initialisation leaves the close event set.
  for (Event* e : {&st.evCloseConnection, &st.evConnectFail, &st.evMainRegistered,
                   &st.evAttemptOver, &st.evPunchDone, &st.evListenReady, &st.evConnectOK,
                   &st.evParallelAllDone, &st.evPunchAllDone})
    e->reset();
  {
    platform::LockGuard lock(st.mainLock);
    st.attempt = std::make_shared<Attempt>(st.nextGeneration++);
  }

  if (c.logOn) {
    std::string path = settings.logPath;
    if (path.empty()) path = (platform::userStateDir() / "NATT_DBG.dbg").string();
    openLog(path, settings.logScramble);
  }
  NattLog(0, "NATT dll %s start...\n", kVersionText);

  uint8_t mac[6];
  if (net::firstAdapterMac(mac)) {
    std::snprintf(c.clientId, sizeof(c.clientId), "%02x%02x%02x%02x%02x%02x", mac[0], mac[1],
                  mac[2], mac[3], mac[4], mac[5]);
    NattLog(0, "Get MAC for first adapter: %s\n", c.clientId);
  } else {
    // A machine without a hardware address still needs a client id of the same
    // shape; a random one keeps it unique at the server.
    NattLog(4, "Get MAC fail!!: (%d)%s\n", errno, "");
    uint32_t hi = secureRandom32() & 0xFFFF, lo = secureRandom32();
    std::snprintf(c.clientId, sizeof(c.clientId), "%04x%08x", hi, lo);
  }
  // A time-seeded generator gives two viewers started in the same second the same
  // id; the system's random source does not.
  size_t len = strnlen(c.clientId, sizeof(c.clientId));
  std::snprintf(c.clientId + len, sizeof(c.clientId) - len, "_%d",
                static_cast<int>(secureRandom32() & 0x7FFF));

  // Only a dotted server name is taken here. A lookup could stall the process that
  // loads the library; it runs when the first connection needs the server.
  if (isDotted(c.serverName)) ResolveServerName();
  return true;
}

void ResetAllStatus() {
  NattState& st = S();
  NattLog(0, "Reset all status !!!\n");
  {
    platform::LockGuard lock(st.mainLock);
    // The owning threads close these; shutting them down wakes them.
    shutdownSocket(st.cfg.listenSocket);
    shutdownSocket(st.cfg.holeSocket);
    st.attempt->abort.set();
  }
  st.evAttemptOver.set();
  st.evPunchDone.set();
  st.evListenReady.set();
  if (st.listenSocketConnected) {
    NattLog(0, "!!!g_bListenSocketConnected=TRUE  g_hThread_Listen=%d !!!\n",
            int(st.thListen.load()));
    st.listenSocketConnected = false;
    st.thListen = 0;
  }
  int sleeps = 0;
  while (st.thListen || st.thMakeHole || st.thServerRequestMakeHole) {
    NattLog(4,
            "!!!g_hThread_Listen=%d  g_hThread_MakeHole=%d  "
            "g_hThread_Handle_ServerRequestMakeHole=%d!!!\n",
            int(st.thListen.load()), int(st.thMakeHole.load()),
            int(st.thServerRequestMakeHole.load()));
    platform::sleepMs(20);
    if (++sleeps > 100) {
      // Threads cannot be ended by force safely; they see the aborted attempt and
      // end by themselves, and are no longer tracked.
      if (st.thListen.exchange(0)) NattLog(0, "Force Close Thread_Listen !!!\n");
      if (st.thMakeHole.exchange(0)) NattLog(0, "Force Close Thread_MakeHole !!!\n");
      if (st.thServerRequestMakeHole.exchange(0))
        NattLog(0, "Force Close Thread_Handle_ServerRequestMakeHole !!!\n");
      break;
    }
  }
  st.evAttemptOver.reset();
  st.evPunchDone.reset();
  st.evListenReady.reset();
  st.evConnectOK.reset();
  st.evConnectFail.reset();
  st.evPunchAllDone.reset();
  st.evParallelAllDone.reset();
  st.parallelFinished = 0;
  st.punchFinished = 0;
  st.status = NATT_STATUS_IDLE;
  st.swapRequested = false;
  platform::LockGuard lock(st.mainLock);
  st.cfg.natSocketResult = kNoSocket;
  st.natShared.reset();
  st.attempt = std::make_shared<Attempt>(st.nextGeneration++);
}

void NattDeInit() {
  NattState& st = S();
  NattLog(0, "!!!Deinit!!!\n");
  {
    platform::LockGuard lock(st.mainLock);
    shutdownSocket(st.cfg.mainServerSocket);
  }
  st.busy = false;
  DLL_NATSocket_CloseNATSocket();
  ResetAllStatus();
  for (int i = 0; st.thMain && i < 150; ++i) platform::sleepMs(20);
  if (st.thMain) NattLog(5, "Abnormal Terminate g_hThread_Main!!!\n");
  // Let the attempt's and relays' threads notice the shut-down sockets, so that a
  // following initialisation starts clean. Real time: they wake at once.
  for (int i = 0; st.liveThreads > 0 && i < 500; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (st.liveThreads > 0) NattLog(5, "%d threads still running at Deinit\n", st.liveThreads.load());
  NattLog(0, "WSACleanup -> %s\n", "ok");
  // The pause lets late socket work settle; a process that never started a
  // connection (most that load the library) must not wait for it at exit.
  if (st.nextThreadToken > 1) platform::sleepMs(1000);
  closeLog();
}

}  // namespace punchlink

using namespace punchlink;

extern "C" {

int DLL_NATSocket_Init(int logSwitch) {
  NattState& st = S();
  if (st.initialised) return NATT_ALREADY_INIT;
  st.cfg.logOn = logSwitch != 0;
  if (!NattInit(installedSettings())) {
    recordFailure(FAIL_API);
    return NATT_INIT_FAIL;
  }
  st.initialised = true;
  return NATT_INIT_OK;
}

int DLL_NATSocket_DeInit(void) {
  NattState& st = S();
  if (!st.initialised) return NATT_NOT_INITIALIZED;
  NattDeInit();
  st.initialised = false;
  return NATT_DEINIT_OK;
}

int DLL_NATSocket_ResetConnection(void) {
  NattState& st = S();
  if (!st.initialised) return NATT_NOT_INITIALIZED;
  ResetAllStatus();
  platform::LockGuard lock(st.mainLock);
  shutdownSocket(st.cfg.mainServerSocket);
  st.busy = false;
  st.cfg.natSocketResult = kNoSocket;
  return NATT_RESET_OK;
}

const char* DLL_NATSocket_ErrorCodeToStr(uint32_t code) {
  NattState& st = S();
  std::lock_guard<std::mutex> lock(st.errTextLock);
  if (code < 33)
    std::snprintf(st.errText, sizeof(st.errText), "NAT_TRAVERSAL: %s", kResultTexts[code]);
  else
    std::snprintf(st.errText, sizeof(st.errText),
                  "NAT_TRAVERSAL: err... I don't know about this error code...!? XD");
  return st.errText;
}

}  // extern "C"
