#include "streamcore/live/dvr_live.h"

#include <chrono>

#include "platform/log/log.h"
#include "platform/time/time.h"

using namespace live;

namespace {
constexpr uint32_t kDeleteAckWaitMs = 30000;
// How often a wait for the session list lock looks at the stop event.
constexpr uint32_t kListLockSliceMs = 20;
}  // namespace

CDVRLive::CDVRLive(LiveContext* context) : m_pLiveContext(context) {}

CDVRLive::~CDVRLive() {
  StopThreads();
  m_LiveReaderList.RemoveAll();
  m_Decoders.DeleteAll();
}

CDVRLive::LockResult CDVRLive::LockList(uint32_t timeoutMs) {
  if (m_ListOwner.load() == std::this_thread::get_id()) return LockResult::TimedOut;
  const uint64_t start = platform::tickMs64();
  for (;;) {
    if (m_hStopEvent.isSet()) return LockResult::Stopped;
    if (m_ListLock.try_lock_for(
            std::chrono::milliseconds(platform::realWaitMs(kListLockSliceMs)))) {
      // The stop event wins over the lock, as in a wait on both.
      if (!m_hStopEvent.isSet()) {
        m_ListOwner.store(std::this_thread::get_id());
        return LockResult::Taken;
      }
      m_ListLock.unlock();
      return LockResult::Stopped;
    }
    if (timeoutMs != platform::kInfinite && platform::tickMs64() - start >= timeoutMs)
      return LockResult::TimedOut;
  }
}

void CDVRLive::UnlockList() {
  m_ListOwner.store(std::thread::id{});
  m_ListLock.unlock();
}

int CDVRLive::Run(int* number, std::unique_ptr<LiveChannel> channel) {
  if (!channel) return 0;
  if (LockList() != LockResult::Taken) return 0;
  channel->nListNumber = number ? *number : 0;
  LiveChannel* added = channel.get();
  if (!m_LiveReaderList.Add(channel)) {
    UnlockList();
    return 0;  // the refused channel is deleted as `channel` goes
  }
  added->rec.dwChannel = static_cast<uint32_t>(added->nListNumber);
  if (number) *number = added->nListNumber;
  UnlockList();
  if (m_LiveReaderList.total() >= 1) m_hListNotEmptyEvent.set();
  StartThreads();
  return 1;
}

bool CDVRLive::StartThreads() {
  if (m_hStopEvent.isSet()) return false;
  if (!m_NetworkThread.running()) {
    if (!m_NetworkThread.start("live-network",
                               [this](platform::Event& stop) { NetworkThread(stop); }))
      return false;
  }
  if (!m_ComposeThread.running()) {
    if (!m_ComposeThread.start("live-compose",
                               [this](platform::Event& stop) { ComposeThread(stop); }))
      return false;
  }
  return true;
}

bool CDVRLive::StopThreads() {
  m_hStopEvent.set();
  bool ended = true;
  if (!m_ComposeThread.stop(platform::Thread::kDefaultStopMs)) {
    platform::trace("live: compose thread did not end in time\n");
    ended = false;
  }
  if (!m_NetworkThread.stop(platform::Thread::kDefaultStopMs)) {
    platform::trace("live: network thread did not end in time\n");
    ended = false;
  }
  return ended;
}

void CDVRLive::NetworkThread(platform::Event&) {
  while (NetworkPass()) {
  }
}

void CDVRLive::ComposeThread(platform::Event&) {
  while (ComposeProcess(0) != -1) {
  }
}

int CDVRLive::DeleteChannelDecoders(int channel) {
  m_nDeleteChannel = channel;
  m_hDeleteRequest.set();
  const int which = platform::waitAny({&m_hStopEvent, &m_hDeleteAck}, kDeleteAckWaitMs);
  if (which == 0) return -1;
  if (which == 1) return 1;
  return 0;
}

void CDVRLive::ServeDeleteRequest() {
  const int channel = m_nDeleteChannel;
  for (auto& slot : m_Ring) {
    if (slot.dwChannel == static_cast<uint32_t>(channel)) {
      slot.bVideoReady = 0;
      slot.bAudioReady = 0;
    }
  }
  m_Decoders.DeleteChannel(channel);
  m_hDeleteAck.set();
}
