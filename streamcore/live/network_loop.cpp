#include "streamcore/live/network_loop.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "platform/log/log.h"
#include "platform/time/time.h"
#include "streamcore/protocol/base/device_types.h"

namespace live {

namespace sc = streamcore;

namespace {

constexpr uint32_t kSilenceReportMs = 10000;
constexpr uint32_t kNoVideoRemoveMs = 18000;
constexpr uint32_t kRateReportMs = 2000;
constexpr uint32_t kClockSyncRetryMs = 2000;
constexpr uint32_t kSelectMs = 1000;
constexpr size_t kKeptErrorText = 123;

bool isCgiFamily(uint8_t family) {
  return family == sc::FAMILY_CGI || family == sc::FAMILY_CGI_MULTI;
}

void callError(const QMX_CALLBACKS& cb, long channel, long code, const char* text) {
  if (cb.pfnGetCallError)
    cb.pfnGetCallError(channel, code, reinterpret_cast<long>(text), cb.dwUserData);
}

// A frame into a slot's buffer, made at its first use with room for the largest
// frame: the bytes copied, 0 when there is no frame or it does not fit.
uint32_t copyFrame(const uint8_t* frame, uint32_t length, uint32_t limit,
                   std::unique_ptr<uint8_t[]>& buffer) {
  if (!frame || length == 0 || length > limit) return 0;
  if (!buffer) buffer.reset(new (std::nothrow) uint8_t[limit]);
  if (!buffer) return 0;
  std::memcpy(buffer.get(), frame, length);
  return length;
}

// One frame of the record into the slot: its kind's data and flags, the record's
// snapshot for the rest. A video frame names its stream channel, an audio frame
// none.
void fillSlot(ComposeSlot& s, sc::MediaDataRec& r, bool video) {
  static_cast<sc::FrameSnapshot&>(s) = r;
  s.kind = SlotKind::Frame;
  // A marker frame carries no picture and is not recorded.
  if (r.bUserDataOnly) s.bEncodedDeliveryStart = 0;
  s.dwVideoLength = 0;
  s.dwAudioLength = 0;
  if (video) {
    s.bAudioFrameReady = 0;
    s.dwVideoLength = copyFrame(r.pCurrVideoRec, r.dwImageStrmLen, kMaxVideoFrame, s.pVideo);
    if (s.dwVideoLength == 0) s.bImageFrameReady = 0;
    if (s.wPictureHdrOffset > s.dwVideoLength) s.wPictureHdrOffset = 0;
  } else {
    s.bImageFrameReady = 0;
    s.nMultiSubChannel = 0;
    s.dwAudioLength = copyFrame(r.pAudioFrame, r.dwAudioStrmLen, kMaxAudioFrame, s.pAudio);
    if (s.dwAudioLength == 0) s.bAudioFrameReady = 0;
  }
}

}  // namespace

bool NetworkLoop::start() {
  if (thread_.running()) return true;
  return thread_.start("live-network", [this](platform::Event&) {
    while (Pass()) {
    }
  });
}

bool NetworkLoop::stop(uint32_t timeoutMs) {
  return thread_.stop(timeoutMs);
}

bool NetworkLoop::Pass() {
  // Sleep while there is nothing to read.
  if (!list_.waitNotEmpty() || stop_.isSet()) return false;

  SocketSet readSet, writeSet;
  if (list_.Lock() != SessionList::LockResult::Taken) return false;
  collect(readSet, writeSet);
  list_.Unlock();

  // One wait over all channels. With nothing to watch (every peer has closed its
  // connection) the pass still waits: the timers that will remove those channels
  // need no busy loop.
  if (!readSet.empty() || !writeSet.empty()) {
    const int rc = waitSockets(readSet, writeSet, kSelectMs, &stop_);
    if (rc < 0 && stop_.isSet()) return false;
  } else if (stop_.wait(kSelectMs)) {
    return false;
  }
  passes_.fetch_add(1, std::memory_order_relaxed);

  if (list_.Lock() != SessionList::LockResult::Taken) return false;
  bool anyMarked = false;
  for (LiveChannel* c = list_.channels().head(); c; c = c->pNext) {
    serve(*c, readSet, writeSet);
    if (Render(*c) == -1) {
      if (list_.heldHere()) list_.Unlock();
      return false;
    }
    c->perPass();
    anyMarked = anyMarked || c->rec().bRemoveFlag;
  }
  list_.Unlock();

  // A channel marked after this pass's serve step is found by the next one.
  if (anyMarked && !removeMarked()) return false;
  return !stop_.isSet();
}

void NetworkLoop::collect(SocketSet& read, SocketSet& write) {
  // Talk-back: the microphone's next block, sent this pass to every channel
  // with talk-back on whose audio connection can take it.
  talkBlock_ = nullptr;
  bool talking = false;
  for (LiveChannel* c = list_.channels().head(); c && !talking; c = c->pNext)
    talking = c->rec().bAudioOut == 1;
  if (talking && talkback_) {
    talkback_->FillSendArea();
    const AudioOutDataRec* q = talkback_->pAudioOutDataRec();
    if (q->dwSendLength > 0) talkBlock_ = q;
  }

  for (LiveChannel* c = list_.channels().head(); c; c = c->pNext) {
    sc::MediaDataRec& r = c->rec();
    bool rateReport = false;
    if (r.bUseRtsp && r.bTransport == kTransportTcp &&
        (!r.swRtcp.started() || r.swRtcp.Elapsed(0) >= kRateReportMs)) {
      r.swRtcp.Elapsed(1);
      rateReport = true;
    }
    c->collectSockets(read, write, rateReport);
    if (r.hAudioOutSocket == platform::net::kNoSocket) continue;
    if (r.bAudioOut != 1) {
      platform::net::closeSocket(r.hAudioOutSocket);  // talk-back was switched off
    } else if (talkBlock_) {
      write.add(r.hAudioOutSocket);
    }
  }
}

void NetworkLoop::serve(LiveChannel& c, const SocketSet& read, const SocketSet& write) {
  sc::MediaDataRec& r = c.rec();
  const bool received = c.receive(read, write);
  if (talkBlock_ && r.bAudioOut == 1 && write.contains(r.hAudioOutSocket))
    c.sendAudioOut(talkBlock_->baStrmFrameBuff.data(), talkBlock_->dwSendLength);
  c.updateBitRate();

  if (received || !r.swTimeout.started()) r.swTimeout.Elapsed(1);
  if (r.swTimeout.Elapsed(0) >= kSilenceReportMs) {
    // A UDP channel that still measures no frames has lost its stream for good.
    if (r.bTransport == kTransportUdp && r.ftImgTC_FrameRate == 0.0f) {
      r.bAdjustConnectFlag = 1;
      r.bRemoveFlag = 1;
      r.bRenderError = 1;
    }
    r.swTimeout.Elapsed(1);
    callError(r, static_cast<long>(r.dwChannel), QMX_CALL_TIMEOUT5S, nullptr);
  }

  // Removal waits for video; an audio-only channel never has any, so its audio
  // keeps it (it would otherwise be dropped every 18 s while it streams).
  const bool kept = received && (r.bPacketKind == sc::kPacketVideo || r.bMedia == kMediaAudio);
  if (kept || !r.swNoData.started()) r.swNoData.Elapsed(1);
  if (r.swNoData.Elapsed(0) >= kNoVideoRemoveMs) {
    r.swNoData.Elapsed(1);
    r.bRemoveFlag = 1;
    r.bRenderError = 1;
  }

  if (r.dwLifeTime != 0) {
    if (!r.swLifeTime.started()) {
      r.swLifeTime.Elapsed(1);
    } else if (r.swLifeTime.Elapsed(0) >= r.dwLifeTime) {
      r.swLifeTime.Elapsed(1);
      r.bRemoveFlag = 1;
      r.bLifeTimeEnd = 1;
    }
  }
}

int NetworkLoop::Render(LiveChannel& channel) {
  sc::MediaDataRec& r = channel.rec();
  // The ready flags first: while a channel-sequence dialogue runs on its worker
  // the receive step leaves them clear, and the record's channel-group fields
  // belong to that dialogue.
  if (!r.bImageFrameReady && !r.bAudioFrameReady) return 1;
  // Each frame keeps its own stream channel. One receive call may complete a
  // video and an audio frame: the record's stream information is then the last
  // packet's, and only when that packet was video is it the picture's. A
  // picture given the audio's channel would reach a decoder that never saw its
  // stream's parameter sets.
  const int32_t videoChannel =
      r.bPacketKind == sc::kPacketAudio ? r.nImageStreamChannel : r.nStreamChannel;
  bool video = r.bImageFrameReady;
  // A multi-channel recorder showing one camera may still send frames of the
  // camera it showed before: those are not handed over.
  if (video && r.bFamily == sc::FAMILY_CGI_MULTI && r.nDevcmdCutMode == 0 &&
      videoChannel != r.nDevcmdSubChannel)
    video = false;
  const bool audio = r.bAudioFrameReady;
  if (!video && !audio) return 1;

  // Device clock: older firmware of some cameras stamps no time; the other
  // current devices get their clock set until the stream shows a valid time.
  if (sc::StampsNoDeviceTime(r.wWebServer, r.chFirmwareVersion)) {
    r.bDeviceTimeValid = 1;
  } else if (!r.bDeviceTimeValid && r.nExConnectLevel == kConnectNormal && isCgiFamily(r.bFamily) &&
             (!r.swClockSync.started() || r.swClockSync.Elapsed(0) >= kClockSyncRetryMs)) {
    r.swClockSync.Elapsed(1);
    channel.syncDeviceClock();
  }

  if (video) {
    r.nMultiSubChannel = videoChannel;
    if (handOver(r, true) == -1) return -1;
  }
  if (audio && handOver(r, false) == -1) return -1;
  return 1;
}

int NetworkLoop::handOver(sc::MediaDataRec& r, bool video) {
  ComposeSlot* slot = freeSlot();
  if (!slot) return -1;
  // No encoded frame leaves before the device time is known, while the stream
  // carries the device clock: it becomes valid once the clock is set. A device
  // that sends no clock would hold its frames back for good, so they leave
  // (recorded by the stream's own times). Decoding starts again at the next key
  // frame after video was off.
  if (isCgiFamily(r.bFamily) && !r.bDeviceTimeValid && r.bHdrTimePresent)
    r.bEncodedDeliveryStart = 0;
  if (r.bVideoOff) r.bDecodeStart = 0;
  fillSlot(*slot, r, video);
  ring_.publish();
  return 1;
}

ComposeSlot* NetworkLoop::freeSlot() {
  if (ComposeSlot* slot = ring_.tryAcquire()) return slot;
  // The ring is full: the delivery loop is behind (a slow callback, say). The
  // exports must not wait for it, so the list lock is not kept meanwhile.
  const bool held = list_.heldHere();
  if (held) list_.Unlock();
  ComposeSlot* slot = ring_.acquire(stop_);
  if (held && list_.Lock() != SessionList::LockResult::Taken) {
    if (slot) ring_.giveBack();
    return nullptr;
  }
  return slot;
}

bool NetworkLoop::handOffDecoderDeletion(uint32_t channel) {
  ComposeSlot* slot = freeSlot();
  if (!slot) return false;
  ring_.dropQueued(channel);
  slot->kind = SlotKind::DeleteDecoders;
  slot->dwChannel = channel;
  slot->bImageFrameReady = slot->bAudioFrameReady = 0;
  ring_.publish();
  return true;
}

bool NetworkLoop::removeMarked() {
  if (list_.Lock() != SessionList::LockResult::Taken) return false;
  LiveChannel* next = nullptr;
  for (LiveChannel* c = list_.channels().head(); c; c = next) {
    next = c->pNext;
    if (!c->rec().bRemoveFlag) continue;
    if (!handOffDecoderDeletion(c->rec().dwChannel)) {
      if (list_.heldHere()) list_.Unlock();
      return false;
    }
    // Only this thread removes channels, so `c` and `next` outlived a wait for
    // a slot without the lock; a channel added meanwhile is served next pass.
    sc::MediaDataRec& r = c->rec();
    const long channel = static_cast<long>(r.dwChannel);
    const bool adjust = r.bAdjustConnectFlag, renderError = r.bRenderError,
               lifeTimeEnd = r.bLifeTimeEnd;
    const bool viridAriduve = r.nExConnectLevel == kConnectViridAriduve;
    const bool goLive = r.nCallErrorCode == 1;
    const QMX_CALLBACKS cb = r;
    char kept[kKeptErrorText + 1] = {};
    if (goLive) {
      std::memcpy(kept, r.chCallErrorText, kKeptErrorText);
      kept[kKeptErrorText] = 0;
    }
    auto removed = r.hRemoveEvent;
    list_.channels().Remove(c);
    if (removed) removed->set();

    if (adjust) {
      callError(cb, channel, QMX_CALL_ADJUST_CONNECT, nullptr);
    } else if (renderError && !viridAriduve) {
      callError(cb, channel, QMX_CALL_DISCONNECT, nullptr);
    } else if (renderError && goLive) {
      // The kept text is device text: it is inserted as a value, never used as a format.
      char text[160];
      std::snprintf(text, sizeof text, "Status=normal\n%s", kept);
      callError(cb, channel, QMX_CALL_VIRIDARIDUVE_GOLIVE, text);
    } else if (renderError) {
      callError(cb, channel, QMX_CALL_VIRIDARIDUVE_DISCONNECT, nullptr);
    } else if (lifeTimeEnd) {
      callError(cb, channel, QMX_CALL_LIFETIME_END, nullptr);
    }
    // Otherwise QMX_Stop asked for the removal: no report.
  }
  list_.Unlock();
  return true;
}

}  // namespace live
