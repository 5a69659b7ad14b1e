#include "streamcore/live/dvr_live.h"

#include <new>

#include "platform/log/log.h"
#include "platform/thread/thread.h"

CDVRLive::CDVRLive(LiveContext* context) : m_pLiveContext(context) {}

CDVRLive::~CDVRLive() {
  StopThreads();
  m_pTalkbackRecorder.reset();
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

int CDVRLive::StartTalkback() {
  if (!m_pTalkbackRecorder) {
    m_pTalkbackRecorder.reset(new (std::nothrow) live::TalkbackRecorder());
    if (!m_pTalkbackRecorder) return 0;
  }
  if (!m_pTalkbackRecorder->recording() && m_pTalkbackRecorder->Start() != 1)
    platform::trace("live: the microphone did not open; talk-back stays silent\n");
  return 1;
}

void CDVRLive::StopTalkbackIfUnused() {
  if (!m_pTalkbackRecorder || !m_pTalkbackRecorder->recording()) return;
  for (live::LiveChannel* c = channels().head(); c; c = c->pNext)
    if (c->rec().bAudioOut == 1) return;
  // A microphone left recording after the user switched talk-back off would
  // listen on for nobody.
  m_pTalkbackRecorder->Stop();
}
