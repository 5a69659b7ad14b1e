// Library life, the sixteen login slots, Login (first login and re-login),
// Logout, StartRun and the small exports.
#include <strings.h>

#include <cstring>
#include <new>

#include "capturehub/capturehub.h"
#include "viewhub/hub_state.h"
#include "viewhub/login_records.h"

namespace viewhub {

Hub& hub() {
  static Hub instance;
  return instance;
}

std::shared_ptr<SessionHolder> sessionOf(long slot) {
  if (slot < 1 || slot > kViewhubSlots) return nullptr;
  Hub& h = hub();
  std::lock_guard lock(h.slotsMutex);
  const std::shared_ptr<SessionHolder>& holder = h.slots[slot];
  return holder && holder->ready ? holder : nullptr;
}

void markLost(SessionHolder& holder, int slot) {
  Hub& h = hub();
  if (!h.initialised || !h.wakeEvent) return;
  {
    std::lock_guard lock(h.lostMutex);
    ChannelSession& s = holder.session;
    flag(s.bLoggedIn) = 0;
    if (flag(s.bStarted).exchange(0)) s.bResumeRun = 1;
    flag(s.bLost) = 1;
    s.dwRetryCount = 0;
    s.bShortWait = 0;
    s.bLongWait = 0;
    if (!h.lostFlags[slot]) {
      h.lostFlags[slot] = 1;
      ++h.lostCount;
    }
  }
  h.wakeEvent->set();
}

void clearLostFlag(int slot) {
  Hub& h = hub();
  std::lock_guard lock(h.lostMutex);
  if (h.lostFlags[slot]) {
    h.lostFlags[slot] = 0;
    // The reconnect thread sleeps again once no channel is lost.
    if (--h.lostCount <= 0 && h.wakeEvent) h.wakeEvent->reset();
  }
}

std::shared_ptr<SessionHolder> loggedInSession(long slot) {
  std::shared_ptr<SessionHolder> holder = sessionOf(slot);
  if (!holder || !flag(holder->session.bLoggedIn) || flag(holder->session.bClosing)) return nullptr;
  return holder;
}

namespace {

constexpr int kOutOfMemory = -25;
// A re-login that reaches another device (its MAC differs) fails with this.
constexpr int kOtherDevice = -1;
constexpr uint32_t kFrameWaitMs = 5000;
// Logout waits no longer than this for a re-login of the slot: an attempt at a
// device that does not answer lasts many seconds, and Logout is called from
// the program's window thread.
constexpr uint32_t kReloginWaitMs = 100;
constexpr uint8_t kAvVideo = 2;
constexpr uint8_t kAvVideoAudio = 3;

// Streamcore keeps one process-wide state, which constructing a second object
// resets; so Viewhub makes at most one, and adopts it again after a close.
CQMX_LIVE* ownedLive() {
  static CQMX_LIVE* created = new (std::nothrow) CQMX_LIVE();
  return created;
}

void postMessage(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  platform::postMessage(hub().msgTarget.load(), msg, wParam, lParam);
}

// Steps shared by the first login and a re-login once the engine accepted it.
int finishLogin(int slot, SessionHolder& holder, const LoginBlock& block, bool first,
                int audioFirst) {
  Hub& h = hub();
  ChannelSession& s = holder.session;
  s.bTransport = block.bTransport;
  s.bStreamFormat = block.bStreamFormat;
  s.bStreamFormatInUse = block.bStreamFormat;
  s.bMedia = block.bMedia;
  s.bPixelFormat = block.bPixelFormat;
  s.wDeviceType = block.wWebServer;
  s.dwImageWidth = block.wImageWidth;
  s.dwImageHeight = block.wImageHeight;
  s.bChannelGroup = static_cast<uint8_t>(block.nChannelGroup);
  if (holder.loginBlock) {
    *holder.loginBlock = block;
    // Texts the program and the recorder read end inside their fields.
    LoginBlock& copy = *holder.loginBlock;
    for (char* text :
         {copy.chProductId, copy.chProductName, copy.chProductIdMinor, copy.chPropertiesOption})
      text[31] = '\0';
    copy.chCapability[sizeof(copy.chCapability) - 1] = '\0';
    copy.chDeviceTitle[sizeof(copy.chDeviceTitle) - 1] = '\0';
  }

  if (s.dwConnectMode == 0) {
    readCapability(block, s);
    char mac[32];
    formatMac(block, mac);
    std::memcpy(s.chMac, mac, sizeof(mac));
  }

  if (s.bMedia == kMediaVideoAudio) {
    flag(s.bHasAudio) = 1;
    if (first && audioFirst) {
      h.audioChannel = slot;
      s.bAvMode = kAvVideoAudio;
    }
  } else {
    flag(s.bHasAudio) = 0;
  }

  if (first && slot <= kMaxDecodedSlot) RecInitial(slot, s.wDeviceType, s.chHost, nullptr, 0);

  flag(s.bLoggedIn) = 1;
  flag(s.bLost) = 0;
  s.dwRetryCount = 0;
  s.bShortWait = 0;
  s.bLongWait = 0;
  s.bMacRefused = 0;
  // The program starts a channel once; one that ran before it was lost runs
  // again without its help, or its picture would stay frozen.
  if (!first && s.bResumeRun) {
    s.bResumeRun = 0;
    startChannel(holder, slot);
  }

  if (!first && h.msgTarget.load())
    postMessage(WM_LIVE_LOGIN_STATE, kLoginStateRelogged + slot, slot);
  return slot;
}

// The MAC text a re-login's answer names matches the one of the first login
// (compared over the new text's length, case aside).
bool sameDevice(const ChannelSession& s, const LoginBlock& block) {
  if (s.dwConnectMode != 0) return true;
  char mac[32];
  formatMac(block, mac);
  return strncasecmp(mac, s.chMac, std::strlen(mac)) == 0;
}

// Asks the engine for the channel; 1 when it runs, else the block's reason.
bool engineLogin(CQMX_LIVE& live, int slot, LoginBlock& block) {
  long channel = slot;
  if (live.QMX_Login(reinterpret_cast<long>(&channel), reinterpret_cast<long>(&block),
                     sizeof(block), 0) != 1)
    return false;
  if (live.QMX_Run(static_cast<unsigned char>(slot)) != 1) {
    live.QMX_Stop(static_cast<unsigned char>(slot));
    return false;
  }
  return true;
}

void releaseSlot(int slot, const std::shared_ptr<SessionHolder>& holder) {
  Hub& h = hub();
  std::lock_guard lock(h.slotsMutex);
  if (h.slots[slot] == holder) h.slots[slot].reset();
}

int relogin(CQMX_LIVE& live, int slot) {
  Hub& h = hub();
  std::shared_ptr<SessionHolder> holder = sessionOf(slot);
  if (!holder || flag(holder->session.bClosing)) return 0;
  ChannelSession& s = holder->session;
  LoginBlock block;
  buildReloginBlock(s, block);
  if (!engineLogin(live, slot, block)) return block.nResult;
  // Logout or LiveDllClose may have come while the engine logged in (a close
  // does not wait for an attempt past its bound): the channel goes again.
  if (flag(s.bClosing) || h.closing) {
    live.QMX_Stop(static_cast<unsigned char>(slot));
    return 0;
  }
  // Another device answers at the address now (a replaced camera, an address
  // given to another recorder): its pictures must not go on under the old
  // device's name and recording. The slot stays lost and the program hears it
  // once as a lost connection again.
  if (!sameDevice(s, block)) {
    live.QMX_Stop(static_cast<unsigned char>(slot));
    if (!s.bMacRefused && h.msgTarget.load())
      postMessage(WM_LIVE_LOGIN_STATE, kLoginStateLost + slot, slot);
    s.bMacRefused = 1;
    return kOtherDevice;
  }
  const int result = finishLogin(slot, *holder, block, false, 0);
  // A Logout that did not wait for this attempt sets closing before it looks at
  // the logged-in flag, which finishLogin set before this look: one of the two
  // stops the channel.
  if (flag(s.bClosing)) live.QMX_Stop(static_cast<unsigned char>(slot));
  return result;
}

int firstLogin(CQMX_LIVE& live, platform::MsgTarget window, LoginParams& params, int audioFirst) {
  Hub& h = hub();
  const bool monitoring = params.dwConnectMode != 0;

  std::shared_ptr<SessionHolder> holder;
  try {
    holder = std::make_shared<SessionHolder>();
  } catch (const std::bad_alloc&) {
    return kOutOfMemory;
  }
  ChannelSession& s = holder->session;
  s.bShown = 1;
  s.bQuality = 1;
  s.bPrevDisplayFlags = 0x40;

  LoginBlock block;
  buildFirstLoginBlock(params, s, block);

  // Monitoring logins carry no pictures, so they may use any slot; a viewing
  // login must get a channel that the engine decodes and the recorder records.
  int slot = 0;
  {
    std::lock_guard lock(h.slotsMutex);
    const int last = monitoring ? kViewhubSlots : kMaxDecodedSlot;
    for (int n = 1; n <= last; ++n) {
      if (!h.slots[n]) {
        slot = n;
        h.slots[n] = holder;
        break;
      }
    }
  }
  if (slot == 0) return 0;

  if (!engineLogin(live, slot, block)) {
    releaseSlot(slot, holder);
    return block.nResult;
  }
  params.bAudioChannel = block.bAudioChannel;
  params.bChannelGroup = static_cast<uint8_t>(block.nChannelGroup);

  // The copy area keeps only what a re-login needs.
  std::memset(&s, 0, sizeof(LoginParams));
  s.dwPassThrough = params.dwPassThrough;
  std::memcpy(s.chHost, params.chHost, sizeof(s.chHost));
  s.chHost[sizeof(s.chHost) - 1] = '\0';
  s.wPort = params.wPort;
  std::memcpy(s.chUser, params.chUser, sizeof(s.chUser));
  s.chUser[sizeof(s.chUser) - 1] = '\0';
  std::memcpy(s.chPassword, params.chPassword, sizeof(s.chPassword));
  s.chPassword[sizeof(s.chPassword) - 1] = '\0';
  s.dwConnectMode = params.dwConnectMode;

  try {
    // A monitoring login gets a login semaphore too: the reconnect thread and
    // Logout wait on it for every kind of login.
    holder->loginSemaphore = std::make_unique<platform::Semaphore>(1, 1);
    s.pLoginSemaphore = holder->loginSemaphore.get();
    if (!monitoring) {
      holder->event = std::make_unique<platform::Event>(true, false);
      holder->frameSemaphore = std::make_unique<platform::Semaphore>(1, 1);
      holder->loginBlock = std::make_unique<LoginBlock>();
      s.pEvent = holder->event.get();
      s.pFrameSemaphore = holder->frameSemaphore.get();
      s.pLoginBlock = holder->loginBlock.get();
      s.frameCallback = CallbackPair{};
      s.bAvMode = kAvVideo;
    } else {
      holder->eventRecord = std::make_unique<DeviceEventRecord>();
      s.pEventRecord = holder->eventRecord.get();
    }
  } catch (const std::bad_alloc&) {
    live.QMX_Stop(static_cast<unsigned char>(slot));
    releaseSlot(slot, holder);
    return kOutOfMemory;
  }

  if (window) h.msgTarget = window;
  flag(s.bClosing) = 0;
  flag(s.bShown) = 1;
  const int result = finishLogin(slot, *holder, block, true, audioFirst);
  {
    // LiveDllClose may have come while the engine logged in: it ends only the
    // sessions that are there, so this one goes again here.
    std::lock_guard lock(h.slotsMutex);
    if (!h.closing && h.slots[slot] == holder) {
      holder->ready = true;
      return result;
    }
  }
  live.QMX_Stop(static_cast<unsigned char>(slot));
  flag(s.bLoggedIn) = 0;
  // The sound it took goes with it: the slot's number may serve another login.
  int self = slot;
  h.audioChannel.compare_exchange_strong(self, 0);
  releaseSlot(slot, holder);
  return 0;
}

}  // namespace
}  // namespace viewhub

using namespace viewhub;

int LiveDllInitial(void*, void*, void* streamcoreObject) {
  Hub& h = hub();
  if (h.initialised) return 1;
  CQMX_LIVE* live = streamcoreObject ? static_cast<CQMX_LIVE*>(streamcoreObject) : ownedLive();
  if (!live) return 0;
  {
    std::lock_guard lock(h.callbackMutex);
    h.eventCallback = CallbackPair{};
    h.listCallback = CallbackPair{};
    h.searchList = nullptr;
    h.logList = nullptr;
  }
  h.callbacks = QMX_CALLBACKS{QMX_GetBits, QMX_GetRawAudio, QMX_GetRawImage, QMX_GetCallError, 0};
  // An adopted engine that is already set up keeps the callbacks it has (ours).
  live->QMX_Initial(reinterpret_cast<long>(&h.callbacks));
  // The wake event lives as long as the process: a Streamcore thread that marks
  // a channel lost while the library closes must never find it freed.
  if (!h.wakeEvent) {
    try {
      h.wakeEvent = std::make_unique<platform::Event>(true, false);
    } catch (const std::bad_alloc&) {
      return 0;
    }
  }
  h.wakeEvent->reset();
  {
    std::lock_guard lock(h.lostMutex);
    std::memset(h.lostFlags, 0, sizeof(h.lostFlags));
    h.lostCount = 0;
  }
  {
    std::lock_guard lock(h.slotsMutex);
    for (auto& slot : h.slots) slot.reset();
  }
  h.closing = false;
  h.audioChannel = 0;
  h.audioWanted = 1;
  h.live = live;
  if (!startReconnectThread()) {
    h.live = nullptr;
    return 0;
  }
  {
    // Without buffers or an output the library works on without audio.
    std::lock_guard lock(h.audioMutex);
    h.audioPlayer = LiveAudioPlayer::create();
  }
  h.initialised = true;
  return 1;
}

void LiveDllClose() {
  Hub& h = hub();
  if (!h.initialised) return;
  h.closing = true;
  // The thread goes first, within its bound: a re-login in progress holds its
  // slot's login semaphore, and Logout would otherwise wait for the whole
  // attempt. A thread left to end by itself stops the channel it logs in (it
  // sees the closing flag), so Logout does not wait for it.
  const bool threadEnded = stopReconnectThread();
  for (int slot = 1; slot <= kViewhubSlots; ++slot) {
    std::shared_ptr<SessionHolder> holder = sessionOf(slot);
    if (holder && (flag(holder->session.bLoggedIn) || flag(holder->session.bLost)))
      logoutSlot(slot, threadEnded ? platform::kInfinite : 0);
  }
  {
    std::lock_guard lock(h.slotsMutex);
    for (auto& slot : h.slots) slot.reset();
  }
  {
    std::lock_guard lock(h.lostMutex);
    std::memset(h.lostFlags, 0, sizeof(h.lostFlags));
    h.lostCount = 0;
  }
  {
    std::lock_guard lock(h.audioMutex);
    h.audioPlayer.reset();  // closes the output
  }
  // The engine object is neither exited nor destroyed: it lives until the
  // process ends and a later LiveDllInitial may adopt it.
  h.live = nullptr;
  h.initialised = false;
}

int Login(unsigned char ch, platform::MsgTarget window, LoginParams* params, int& audioFirst,
          int volume) {
  Hub& h = hub();
  CQMX_LIVE* live = h.live.load();
  if (!live) return 0;
  if (!params) return relogin(*live, ch);
  setPlayerVolume(volume);
  return firstLogin(*live, window, *params, audioFirst);
}

int Logout(unsigned char ch) {
  return logoutSlot(ch, kReloginWaitMs);
}

int viewhub::logoutSlot(int ch, uint32_t loginWaitMs) {
  Hub& h = hub();
  std::shared_ptr<SessionHolder> holder = sessionOf(ch);
  if (!holder) return 0;
  ChannelSession& s = holder->session;
  const bool held = holder->loginSemaphore && holder->loginSemaphore->acquire(loginWaitMs);
  if (flag(s.bClosing).exchange(1)) {
    if (held) holder->loginSemaphore->release();
    return 0;
  }
  flag(s.bStarted) = 0;
  int expected = ch;
  h.audioChannel.compare_exchange_strong(expected, 0);
  // A picture being delivered now finishes before the slot goes; later ones see
  // the closing flag and are dropped. The wait is bounded: a frame callback that
  // waits for the caller's own thread must not hold Logout forever (the
  // session stays alive for it either way).
  if (holder->frameSemaphore && holder->frameSemaphore->acquire(kFrameWaitMs))
    holder->frameSemaphore->release();
  // A re-login still talking to the device keeps the slot: were it freed now,
  // a new login could take the slot's engine channel while that attempt may
  // still open it. The reconnect thread sees the closing flag after its
  // attempt and ends the slot (a closing library ends every slot itself).
  if (!held && holder->loginSemaphore && !h.closing) return 1;
  endClosedSlot(ch, holder);
  if (held) holder->loginSemaphore->release();
  return 1;
}

void viewhub::endClosedSlot(int slot, const std::shared_ptr<SessionHolder>& holder) {
  ChannelSession& s = holder->session;
  CQMX_LIVE* live = hub().live.load();
  if (flag(s.bLoggedIn) && live) live->QMX_Stop(static_cast<unsigned char>(slot));
  flag(s.bLoggedIn) = 0;
  clearLostFlag(slot);
  releaseSlot(slot, holder);
}

void StartRun(unsigned char ch, CallbackPair* frameCallback, void*) {
  std::shared_ptr<SessionHolder> holder = sessionOf(ch);
  if (!holder || flag(holder->session.bClosing)) return;
  ChannelSession& s = holder->session;
  if (frameCallback) {
    // A picture being delivered finishes with the old callback.
    if (holder->frameSemaphore) holder->frameSemaphore->acquire();
    s.frameCallback = *frameCallback;
    if (holder->frameSemaphore) holder->frameSemaphore->release();
  }
  startChannel(*holder, ch);
}

void viewhub::startChannel(SessionHolder& holder, int ch) {
  ChannelSession& s = holder.session;
  if (CQMX_LIVE* live = hub().live.load()) {
    live->QMX_AVControl(static_cast<unsigned char>(ch), s.bAvMode);
    if (s.bImageFlip) live->QMX_ExtraControl(static_cast<unsigned char>(ch), 5, s.bImageFlip, 0, 0);
  }
  flag(s.bKeyFrameWait) = 1;
  s.abLastFlagPair[0] = s.abLastFlagPair[1] = 0;
  flag(s.bStarted) = 1;
}

void LiveRegCallback(int type, CallbackPair* pair, void* buffer) {
  Hub& h = hub();
  std::lock_guard lock(h.callbackMutex);
  if (type == 0) {
    if (pair) h.eventCallback = *pair;
    return;
  }
  h.listCallback = pair ? *pair : CallbackPair{};
  if (!buffer) return;
  if (type == 1) h.searchList = static_cast<NetworkBkList*>(buffer);
  if (type == 2) h.logList = static_cast<LogList*>(buffer);
}

void LiveRegisterMsgHwnd(platform::MsgTarget window) {
  hub().msgTarget = window;
}

void* GetLoginParams(unsigned char ch) {
  std::shared_ptr<SessionHolder> holder = sessionOf(ch);
  return holder ? &holder->session : nullptr;
}

int GetLoginGetParams(unsigned char ch, void** out) {
  std::shared_ptr<SessionHolder> holder = sessionOf(ch);
  if (!holder || !holder->loginBlock || !out) return 0;
  *out = holder->loginBlock.get();
  return 1;
}

int bHasAudio(unsigned char ch) {
  std::shared_ptr<SessionHolder> holder = sessionOf(ch);
  return holder ? flag(holder->session.bHasAudio).load() : 0;
}

int LiveImageFlip(unsigned char ch, int flip) {
  std::shared_ptr<SessionHolder> holder = sessionOf(ch);
  CQMX_LIVE* live = hub().live.load();
  if (!holder || !live) return 0;
  if (live->QMX_ExtraControl(ch, 5, flip, 0, 0) != 1) return 0;
  holder->session.bImageFlip = static_cast<uint8_t>(flip);
  return 1;
}

void LiveUpdateStatus(unsigned char ch, unsigned char flagValue) {
  std::shared_ptr<SessionHolder> holder = sessionOf(ch);
  if (holder && flagValue == 0) flag(holder->session.bCameraRefresh) = 1;
}

int LiveSearchBroadcast(void* list, long& count) {
  CQMX_LIVE* live = hub().live.load();
  if (!live) return 0;
  return live->QMX_SearchBroadcast(1, reinterpret_cast<long>(list), reinterpret_cast<long>(&count),
                                   0) == 1
             ? 1
             : 0;
}

int LiveResizeImage(unsigned char* src, unsigned short w, unsigned short h, unsigned char* dst,
                    unsigned short w2, unsigned short h2) {
  CQMX_LIVE* live = hub().live.load();
  if (!live) return 0;
  return live->QMX_ResizeImage(1, 1, reinterpret_cast<long>(src), static_cast<short>(w),
                               static_cast<short>(h), reinterpret_cast<long>(dst),
                               static_cast<short>(w2), static_cast<short>(h2), 0, 0) == 1
             ? 1
             : 0;
}

void LiveSpeedModify(int dropAll) {
  hub().dropPictures = dropAll;
}
void SetTestMode(int noRecorderFeed) {
  hub().noRecorderFeed = noRecorderFeed;
}
void SetMsgChannel(unsigned char ch) {
  hub().msgChannel = ch;
}

void LiveRegMapCallback(void*) {}
void LiveSetCloseAll(int) {}
void LiveSetDetectStatus(unsigned char, int) {}
void LiveSwitchMapEventShow(unsigned char, int) {}
void LiveSwitchMapImageShow(unsigned char, int) {}
void SetLoginParams(unsigned char, void*) {}
void SetMotionSettingSwitch(unsigned char, int, void*, unsigned short, unsigned short, void*) {}
void* LiveGetExtraInfo(unsigned char) {
  return nullptr;
}
void* LiveGetRawInfo(unsigned char) {
  return nullptr;
}
int SetServerExtraParam(unsigned char, unsigned char, void*) {
  return 0;
}
