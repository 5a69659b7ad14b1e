// The network thread: one pass watches every channel's sockets, lets each reader
// receive, runs the silence, removal and lifetime timers, hands complete frames
// to the compose ring and removes the channels that are to go.
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/log/log.h"
#include "platform/time/time.h"
#include "streamcore/live/dvr_live.h"

using namespace live;

namespace {

constexpr uint64_t kSilenceReportMs = 10000;
constexpr uint64_t kNoVideoRemoveMs = 18000;
constexpr uint64_t kRateReportMs = 2000;
constexpr uint64_t kClockSyncRetryMs = 2000;
constexpr uint32_t kSelectMs = 1000;
constexpr size_t kKeptErrorText = 123;

bool isCgiFamily(uint8_t family) {
  return family == FAMILY_CGI || family == FAMILY_CGI_MULTI;
}

void callError(const QMX_CALLBACKS& cb, long channel, long code, const char* text) {
  if (cb.pfnGetCallError)
    cb.pfnGetCallError(channel, code, reinterpret_cast<long>(text), cb.dwUserData);
}

}  // namespace

bool CDVRLive::NetworkPass() {
  // 1. Sleep while there is nothing to read.
  if (m_LiveReaderList.total() == 0) {
    const int which =
        platform::waitAny({&m_hStopEvent, &m_hListNotEmptyEvent}, platform::kInfinite);
    if (which != 1) return false;
    m_hListNotEmptyEvent.reset();
  }
  if (m_hStopEvent.isSet()) return false;

  // 3. Collect the sockets to watch.
  SocketSet readSet, writeSet;
  if (LockList() != LockResult::Taken) return false;
  for (LiveChannel* c = m_LiveReaderList.head(); c; c = c->pNext) {
    ChannelRec& r = c->rec;
    bool rateReport = false;
    if (r.bUseRtsp && r.bTransport == 0 &&
        (!r.swRtcp.started() || r.swRtcp.elapsedMs() >= kRateReportMs)) {
      r.swRtcp.restart();
      rateReport = true;
    }
    c->collectSockets(readSet, writeSet, rateReport);
  }
  UnlockList();

  // 4. One wait over all channels.
  if (!readSet.empty() || !writeSet.empty()) {
    const int rc = waitSockets(readSet, writeSet, kSelectMs, &m_hStopEvent);
    if (rc < 0 && m_hStopEvent.isSet()) return false;
  }

  // 5. Serve every channel.
  if (LockList() != LockResult::Taken) return false;
  int lastRender = 1;
  bool anyMarked = false;
  for (LiveChannel* c = m_LiveReaderList.head(); c; c = c->pNext) {
    ChannelRec& r = c->rec;
    const bool received = c->receive(readSet, writeSet);
    c->updateBitRate();
    const uint64_t now = platform::tickMs64();

    if (received || !r.swTimeout.started()) r.swTimeout.restart(now);
    if (r.swTimeout.elapsedMs(now) >= kSilenceReportMs) {
      // A UDP channel that still measures no frames has lost its stream for good.
      if (r.bTransport == 1 && r.ftImgTC_FrameRate == 0.0f) {
        r.bAdjustConnectFlag = 1;
        r.bRemoveFlag = 1;
        r.bRenderError = 1;
      }
      r.swTimeout.restart(now);
      callError(r.callbacks, static_cast<long>(r.dwChannel), QMX_CALL_TIMEOUT5S, nullptr);
    }

    // Removal waits for video; an audio-only channel never has any, so its audio
    // keeps it (it would otherwise be dropped every 18 s while it streams).
    const bool kept = received && (r.bPacketKind == 1 || r.bMedia == 2);
    if (kept || !r.swNoData.started()) r.swNoData.restart(now);
    if (r.swNoData.elapsedMs(now) >= kNoVideoRemoveMs) {
      r.swNoData.restart(now);
      r.bRemoveFlag = 1;
      r.bRenderError = 1;
    }

    if (r.dwLifeTime != 0) {
      if (!r.swLifeTime.started()) {
        r.swLifeTime.restart(now);
      } else if (r.swLifeTime.elapsedMs(now) >= r.dwLifeTime) {
        r.swLifeTime.restart(now);
        r.bRemoveFlag = 1;
        r.bLifeTimeEnd = 1;
      }
    }

    lastRender = Render(*c);
    if (lastRender == -1) break;
    c->perPass();
    anyMarked = anyMarked || r.bRemoveFlag;
  }
  UnlockList();
  if (lastRender == -1) return false;

  // 7. Remove what is to go. A channel marked after this pass's serve step is
  // found by the next one.
  if (anyMarked) RemoveMarkedChannels();
  return !m_hStopEvent.isSet();
}

void CDVRLive::RemoveMarkedChannels() {
  if (LockList() != LockResult::Taken) return;
  LiveChannel* next = nullptr;
  for (LiveChannel* c = m_LiveReaderList.head(); c; c = next) {
    next = c->pNext;
    ChannelRec& r = c->rec;
    if (!r.bRemoveFlag) continue;

    DeleteChannelDecoders(static_cast<int>(r.dwChannel));

    const long channel = static_cast<long>(r.dwChannel);
    const bool adjust = r.bAdjustConnectFlag, renderError = r.bRenderError,
               lifeTimeEnd = r.bLifeTimeEnd;
    const bool viridAriduve = r.nExConnectLevel == 1;
    const bool goLive = r.nCallErrorCode == 1;
    const QMX_CALLBACKS cb = r.callbacks;
    char kept[kKeptErrorText + 1] = {};
    if (goLive) {
      std::memcpy(kept, r.chCallErrorText, kKeptErrorText);
      kept[kKeptErrorText] = 0;
    }
    auto removed = r.hRemoveEvent;
    m_LiveReaderList.Remove(c);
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
  UnlockList();
}

int CDVRLive::Render(LiveChannel& channel) {
  ChannelRec& r = channel.rec;
  if (r.bFamily == FAMILY_CGI_MULTI && r.nDevcmdCutMode == 0 && r.bPacketKind == 1 &&
      r.stream.nVideoChannel != r.nDevcmdSubChannel)
    return 1;
  if (!r.bImageFrameReady && !r.bAudioFrameReady) return 1;

  // Device clock: older firmware of types 22 and 23 stamps no time; the others get
  // their clock set until the stream shows a valid time.
  if ((r.wWebServer == 22 || r.wWebServer == 23) && std::strcmp(r.chFirmwareVersion, "1042") < 0) {
    r.bDeviceTimeValid = 1;
  } else if (!r.bDeviceTimeValid && r.nExConnectLevel == 0 && isCgiFamily(r.bFamily) &&
             (!r.swClockSync.started() || r.swClockSync.elapsedMs() >= kClockSyncRetryMs)) {
    r.swClockSync.restart();
    channel.syncDeviceClock();
  }

  if (isCgiFamily(r.bFamily) && !r.bDeviceTimeValid) r.bEncodedDeliveryStart = 0;
  if (r.bVideoOff) r.bDecodeStart = 0;

  const int which = platform::waitAny({&m_hStopEvent, &m_FreeSlots}, platform::kInfinite);
  if (which != 1) return -1;

  FillSlot(m_Ring[m_dwWriteIndex], channel);
  m_dwWriteIndex = (m_dwWriteIndex + 1) % kRingSlots;
  m_FilledSlots.release();
  return 1;
}

void CDVRLive::FillSlot(ComposeSlot& s, LiveChannel& channel) {
  ChannelRec& r = channel.rec;
  s.dwChannel = r.dwChannel;
  s.nDevcmdCutMode = static_cast<uint32_t>(r.nDevcmdCutMode);
  s.dwExtraValue = r.dwExtraValue;
  s.wWebServer = r.wWebServer;
  s.bFamily = r.bFamily;
  std::memcpy(s.chUser, r.chUser, sizeof s.chUser);
  std::memcpy(s.chHost, r.chHost, sizeof s.chHost);
  std::memcpy(s.chProductId, r.chProductId, sizeof s.chProductId);

  s.bVideoReady = r.bImageFrameReady;
  s.bDecodeStart = r.bDecodeStart;
  s.bEncodedDeliveryStart = r.bEncodedDeliveryStart;
  s.bAudioReady = r.bAudioFrameReady;
  s.bVideoOff = r.bVideoOff;
  s.bAudioOff = r.bAudioOff;
  s.bStreamStarted = r.bStreamStarted;
  s.bFrameType = r.bFrameType;
  s.bStreamFormat = r.bStreamFormat;
  s.bPixelFormat = r.bPixelFormat;
  s.bAudioFormat = r.bAudioFormat;
  s.bMedia = r.bMedia;
  s.bResolution = r.bResolution;
  s.bQuality = r.bQuality;
  s.bVideoSystem = r.bVideoSystem;
  s.bDeinterlace = r.bDeinterlace;
  s.bDecodeOption = r.bDecodeOption;
  s.bImageFlip = r.bImageFlip;
  s.dwFieldMode = r.bFieldMode;
  s.dwMarkerFrame = r.bMarkerFrame;
  // A marker frame carries no picture and is not recorded.
  if (r.bMarkerFrame) s.bEncodedDeliveryStart = 0;

  s.bDeviceTimeValid = r.bDeviceTimeValid;
  s.stDeviceTime = r.stDeviceTime;
  s.stream = r.stream;
  s.ftImgTC_FrameRate = r.ftImgTC_FrameRate;
  s.ftFrameRate = r.ftFrameRate;
  s.ftImgTC_BitRate = r.ftImgTC_BitRate;
  s.dwVideoTimeStamp = r.dwImageTimeStamp;
  s.dwAudioTimeStamp = r.dwAudioTimeStamp;
  s.wWidth = r.wVideoWidth;
  s.wHeight = r.wVideoHeight;
  s.nIsNeedCompose2Field = static_cast<uint32_t>(r.nIsNeedCompose2Field);
  s.wPayloadOffset = r.wPictureHdrOffset;
  if (r.bPacketKind != 0) {
    r.nMultiSubChannel = r.stream.nVideoChannel;
    s.dwSubChannel = static_cast<uint32_t>(r.stream.nVideoChannel);
  } else {
    s.dwSubChannel = 0;
  }

  s.dwVideoLength = 0;
  if (r.bImageFrameReady) {
    if (r.pCurrVideoRec && r.dwImageStrmLen > 0 && r.dwImageStrmLen <= kMaxVideoFrame) {
      if (!s.pVideo) s.pVideo.reset(new (std::nothrow) uint8_t[kMaxVideoFrame]);
      if (s.pVideo) {
        std::memcpy(s.pVideo.get(), r.pCurrVideoRec, r.dwImageStrmLen);
        s.dwVideoLength = r.dwImageStrmLen;
      }
    }
    if (s.dwVideoLength == 0) s.bVideoReady = 0;
    if (s.wPayloadOffset > s.dwVideoLength) s.wPayloadOffset = 0;
  }
  s.dwAudioLength = 0;
  if (r.bAudioFrameReady) {
    if (r.pAudioFrame && r.dwAudioStrmLen > 0 && r.dwAudioStrmLen <= kMaxAudioFrame) {
      if (!s.pAudio) s.pAudio.reset(new (std::nothrow) uint8_t[kMaxAudioFrame]);
      if (s.pAudio) {
        std::memcpy(s.pAudio.get(), r.pAudioFrame, r.dwAudioStrmLen);
        s.dwAudioLength = r.dwAudioStrmLen;
      }
    }
    if (s.dwAudioLength == 0) s.bAudioReady = 0;
  }
  s.callbacks = r.callbacks;
}
