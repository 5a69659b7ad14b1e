// The exported class. All state is process-wide: the library lock that
// serialises initialisation, logins and exit, and the LiveContext.
#include <cstdio>
#include <cstring>
#include <memory>
#include <shared_mutex>
#include <vector>

#include "platform/log/log.h"
#include "platform/sync/sync.h"
#include "streamcore/live/broadcast_search.h"
#include "streamcore/live/channel_login.h"
#include "streamcore/live/channel_request.h"
#include "streamcore/live/dvr_live.h"
#include "streamcore/live/image_resize.h"
#include "streamcore/live/live_context.h"
#include "streamcore/live/talkback_switch.h"
#include "streamcore/login_block.h"
#include "streamcore/streamcore.h"

namespace {

constexpr uint32_t kDllLockWaitMs = 20000;
constexpr uint32_t kStopWaitMs = 20000;

// Serialises initialisation, logins and exit: auto-reset, created signalled.
platform::Event& dllFunLockEvent() {
  static platform::Event event(false, true);
  return event;
}
LiveContext* g_pLiveContext = nullptr;

// The channel exports may run on other threads while QMX_Exit tears the engine
// down: each holds this shared for its whole run, and QMX_Exit frees the engine
// only while holding it alone (its stop event has ended their waits by then).
std::shared_mutex& engineUseLock() {
  static std::shared_mutex lock;
  return lock;
}

// Engines whose threads could not be stopped at exit (see QMX_Exit).
std::vector<CDVRLive*>& abandonedEngines() {
  // Never destroyed: the threads may still use these engines while the process ends.
  static auto* engines = new std::vector<CDVRLive*>;
  return *engines;
}

CDVRLive* liveOf() {
  return g_pLiveContext ? g_pLiveContext->pDVRLive : nullptr;
}

QMX_CALLBACKS readCallbacks(long pointer) {
  QMX_CALLBACKS cb{};
  if (pointer) std::memcpy(&cb, reinterpret_cast<const void*>(pointer), sizeof cb);
  return cb;
}

// Runs `body` on the channel under the session list lock; 0 when the lock is not
// obtained, else body's result. The caller holds engineUseLock shared.
template <typename Body>
int underListLock(Body body) {
  CDVRLive* dvr = liveOf();
  if (!dvr) return 0;
  if (dvr->LockList() != CDVRLive::LockResult::Taken) return 0;
  const int result = body(*dvr);
  dvr->UnlockList();
  return result;
}

}  // namespace

// The context is process-wide and starts empty; a second object must not orphan
// a running engine, so construction leaves it as it is.
CQMX_LIVE::CQMX_LIVE() {
  dllFunLockEvent();
}

CQMX_LIVE::~CQMX_LIVE() = default;

CQMX_LIVE& CQMX_LIVE::operator=(const CQMX_LIVE&) {
  return *this;
}

int CQMX_LIVE::QMX_Initial(long callbacks) {
  if (!dllFunLockEvent().wait(kDllLockWaitMs)) return 0;
  if (g_pLiveContext) {
    dllFunLockEvent().set();
    return 0;
  }
  auto* context = new (std::nothrow) LiveContext{};
  if (!context) {
    dllFunLockEvent().set();
    return 0;
  }
  auto* dvr = new (std::nothrow) CDVRLive(nullptr);
  if (!dvr) {
    delete context;
    dllFunLockEvent().set();
    return 0;
  }
  dvr->setContext(context);
  dvr->setCallbacks(readCallbacks(callbacks));
  context->pDVRLive = dvr;
  live::CreateCommandTable(*context);
  g_pLiveContext = context;
  dllFunLockEvent().set();
  return 1;
}

int CQMX_LIVE::QMX_Login(long channel, long loginBlock, long, long callbacks) {
  if (!channel || !loginBlock) return 0;
  if (!dllFunLockEvent().wait()) return 0;
  int result = 0;
  if (CDVRLive* dvr = liveOf()) {
    if (callbacks) dvr->setCallbacks(readCallbacks(callbacks));
    auto& block = *reinterpret_cast<LoginBlock*>(loginBlock);
    auto* number = reinterpret_cast<long*>(channel);
    live::SetLoginDefaults(block);
    int n = (*number >= 0 && *number <= live::LiveReaderList::kMaxChannels)
                ? static_cast<int>(*number)
                : -1;
    std::unique_ptr<live::LiveChannel> created;
    if (n >= 0 && live::AddChannel(*dvr, &n, block, dvr->callbacks(), created) == 1) {
      result = dvr->Run(&n, std::move(created));
      if (result == 1) *number = n;
      // A login with talk-back on starts the microphone.
      if (result == 1 && dvr->LockList() == CDVRLive::LockResult::Taken) {
        live::LiveChannel* c = dvr->channels().Find(n);
        if (c && c->rec().bAudioOut == 1) dvr->StartTalkback();
        dvr->UnlockList();
      }
    }
  }
  dllFunLockEvent().set();
  return result;
}

int CQMX_LIVE::QMX_Stop(unsigned char channel) {
  std::shared_lock use(engineUseLock());
  CDVRLive* dvr = liveOf();
  if (!dvr) return 0;
  if (dvr->LockList() != CDVRLive::LockResult::Taken) return 0;
  std::shared_ptr<platform::Event> removed;
  if (live::LiveChannel* c = dvr->channels().Find(channel)) {
    removed = c->rec().hRemoveEvent;
    c->rec().bRemoveFlag = 1;
  }
  dvr->UnlockList();
  if (!removed) return 0;
  const int which = platform::waitAny({&dvr->stopEvent(), removed.get()}, kStopWaitMs);
  return which == 1 ? 1 : 0;
}

int CQMX_LIVE::QMX_AVControl(unsigned char channel, unsigned char flags) {
  std::shared_lock use(engineUseLock());
  return underListLock([&](CDVRLive& dvr) {
    live::LiveChannel* c = dvr.channels().Find(channel);
    if (!c) return 0;
    streamcore::MediaDataRec& r = c->rec();
    const uint8_t media = r.bMedia;
    r.bAudioOff = (!(flags & 0x01) && (media == kMediaVideoAudio || media == kMediaAudio)) ? 1 : 0;
    r.bVideoOff = (!(flags & 0x02) && (media == kMediaVideo || media == kMediaVideoAudio)) ? 1 : 0;
    return 1;
  });
}

int CQMX_LIVE::QMX_ExtraControl(unsigned char channel, long type, long value, long, long) {
  std::shared_lock use(engineUseLock());
  // Talk-back opens a connection to the device: not under the list lock.
  if (type == 3) {
    CDVRLive* dvr = liveOf();
    return dvr ? live::SwitchTalkback(*dvr, channel, value) : 0;
  }
  return underListLock([&](CDVRLive& dvr) {
    if (type == 4) {
      // Talk-back mask over every channel; numbers above 32 have no bit.
      for (live::LiveChannel* c = dvr.channels().head(); c; c = c->pNext) {
        streamcore::MediaDataRec& r = c->rec();
        if (r.bAudioOut != 1) continue;
        const uint32_t n = r.dwChannel;
        const bool on = n >= 1 && n <= 32 && (static_cast<uint32_t>(value) >> (n - 1)) & 1u;
        r.bTalkBackOther = on ? 0 : 1;
      }
      return 1;
    }
    if (type < 0 || type > 5) return 0;
    for (live::LiveChannel* c = dvr.channels().head(); c; c = c->pNext) {
      streamcore::MediaDataRec& r = c->rec();
      if (r.dwChannel != channel) continue;
      switch (type) {
        case 0:
          r.bDeinterlace = static_cast<uint8_t>(value);
          break;
        case 1:
          r.bDecodeOption = static_cast<uint8_t>(value);
          break;
        case 2:
          r.dwExtraValue = static_cast<uint32_t>(value);
          break;
        case 5:
          r.bImageFlip = static_cast<uint8_t>(value);
          break;
      }
      return 1;
    }
    return 1;
  });
}

int CQMX_LIVE::QMX_SearchBroadcast(long command, long devices, long count, long) {
  // No lock: a search takes seconds and touches no channel. Exit waits for it.
  std::shared_lock use(engineUseLock());
  if (!g_pLiveContext) return 0;
  live::BroadcastSearch* search = live::SearchOf(*g_pLiveContext);
  if (!search) return 0;
  return search->Run(static_cast<uint8_t>(command & 0xFF),
                     reinterpret_cast<live::DeviceSearchRecord*>(devices),
                     reinterpret_cast<long*>(count));
}

int CQMX_LIVE::QMX_ResizeImage(unsigned char pixelFormat, unsigned char interpolation, long source,
                               short sourceWidth, short sourceHeight, long destination,
                               short destinationWidth, short destinationHeight, long sourceStep,
                               long destinationStep) {
  return live::ResizeImage(pixelFormat, interpolation, reinterpret_cast<const uint8_t*>(source),
                           sourceWidth, sourceHeight, reinterpret_cast<uint8_t*>(destination),
                           destinationWidth, destinationHeight, static_cast<int32_t>(sourceStep),
                           static_cast<int32_t>(destinationStep));
}

int CQMX_LIVE::QMX_Request(unsigned char channel, char* authorization, tagQMX_Request* request,
                           char* answer, unsigned long* answerLength) {
  if (!request) return 0;
  std::shared_lock use(engineUseLock());
  CDVRLive* dvr = liveOf();
  if (!dvr) return 0;
  return live::RouteRequest(*dvr, channel, authorization, *request, answer, answerLength);
}

int CQMX_LIVE::QMX_Exit() {
  if (!dllFunLockEvent().wait(kDllLockWaitMs)) return 0;
  int result = 0;
  if (g_pLiveContext) {
    CDVRLive* dvr = g_pLiveContext->pDVRLive;
    if (dvr && !dvr->StopThreads()) {
      // A thread stuck in a caller's callback could not be stopped and runs on
      // by itself: the engine it uses must stay. It is kept, reachable, for good.
      platform::trace("live: engine kept for a thread that did not stop\n");
      abandonedEngines().push_back(dvr);
      dvr = nullptr;
    }
    std::unique_lock alone(engineUseLock());
    live::DestroyContextParts(*g_pLiveContext);
    delete dvr;
    delete g_pLiveContext;
    g_pLiveContext = nullptr;
    result = 1;
  }
  dllFunLockEvent().set();
  return result;
}

namespace {
int doNothing() {
  return 1;
}
}  // namespace

int CQMX_LIVE::QMX_Run(unsigned char) {
  return doNothing();
}
int CQMX_LIVE::QMX_LoginInit(unsigned char, long) {
  return doNothing();
}
// The live front library sends legacy PTZ moves and recorder keys through here.
int CQMX_LIVE::QMX_RemoCtrlDev(unsigned char channel, long request) {
  std::shared_lock use(engineUseLock());
  CDVRLive* dvr = liveOf();
  if (!dvr || !request) return 0;
  return live::SendRemoteControl(*dvr, channel, reinterpret_cast<const uint8_t*>(request));
}
int CQMX_LIVE::QMX_SetSysCap(unsigned char, long, long, long) {
  return doNothing();
}
int CQMX_LIVE::QMX_GetSysCap(unsigned char, long, long, long) {
  return doNothing();
}
int CQMX_LIVE::QMX_SetDeviceCommand(unsigned char, long) {
  return doNothing();
}
int CQMX_LIVE::QMX_Request_(unsigned char, long, long, long, long) {
  return doNothing();
}
int CQMX_LIVE::QMX_DebugTrace(unsigned char) {
  return doNothing();
}
int CQMX_LIVE::QMX_UpgradeFwRun(long) {
  return doNothing();
}
int CQMX_LIVE::QMX_UpgradeFwStop() {
  return doNothing();
}
