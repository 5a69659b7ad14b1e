#include "streamcore/live/dvr_live.h"

#include "platform/log/log.h"
#include "platform/thread/thread.h"

CDVRLive::CDVRLive(LiveContext* context) : m_pLiveContext(context) {}

CDVRLive::~CDVRLive() {
  StopThreads();
  m_SessionList.channels().RemoveAll();
  m_Delivery.DeleteAllDecoders();
}

int CDVRLive::Run(int* number, std::unique_ptr<live::LiveChannel> channel) {
  if (!m_SessionList.Add(number, std::move(channel))) return 0;
  StartThreads();
  return 1;
}

bool CDVRLive::StartThreads() {
  if (m_hStopEvent.isSet()) return false;
  return m_Network.start() && m_Delivery.start();
}

bool CDVRLive::StopThreads() {
  m_hStopEvent.set();
  bool ended = true;
  if (!m_Delivery.stop(platform::Thread::kDefaultStopMs)) {
    platform::trace("live: compose thread did not end in time\n");
    ended = false;
  }
  if (!m_Network.stop(platform::Thread::kDefaultStopMs)) {
    platform::trace("live: network thread did not end in time\n");
    ended = false;
  }
  return ended;
}
