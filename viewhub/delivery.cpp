// Streamcore's four callbacks: compressed frames to the recorder, pictures to the
// program's frame callback (with the channel-state messages), audio, and the
// connection and device events.
#include <cstdlib>
#include <cstring>

#include "capturehub/capturehub.h"
#include "common/device_types.h"
#include "common/helpers.h"
#include "platform/sync/sync.h"
#include "viewhub/hub_state.h"
#include "viewhub/status_text.h"

namespace viewhub {
namespace {

constexpr uint32_t kTypeWordKeyFrame = 4097;
constexpr uint32_t kTypeWordNoPrediction = 0;  // JPEG
constexpr uint8_t kDisplaySeveralCameras = 0x80;
constexpr uint8_t kDisplayFlag = 0x40;
constexpr uint8_t kDisplayCameraBits = 0x1F;

bool isAudioKind(uint8_t kind) {
  return kind == 3 || kind == 6 || kind == 7;
}

// Stream kinds the engine gives the audio of a channel in audio-only mode: 6,
// and 0 for the audio of an H.264 stream. No video frame will come to end such
// a channel's key-frame wait.
bool isAudioOnlyStream(uint8_t streamKind) {
  return streamKind == 6 || streamKind == 0;
}

void post(uint32_t msg, uintptr_t wParam, intptr_t lParam) {
  platform::postMessage(hub().msgTarget.load(), msg, wParam, lParam);
}

void fillFrameInfo(const RawImageInfoBlock& picture, const ChannelSession& s,
                   const LoginBlock& copy, int slot, FrameInfoBlock& frame) {
  std::memset(&frame, 0, sizeof(frame));
  frame.pImage = picture.pImage;
  frame.wWidth = static_cast<uint16_t>(picture.nWidth);
  frame.wHeight = static_cast<uint16_t>(picture.nHeight);
  const bool maskWanted = common::IsMultiChannelStreamType(s.wDeviceType) ||
                          common::IsKeyCodeRecorderType(s.wDeviceType) ||
                          (picture.bStatusByte & (kDisplaySeveralCameras | kDisplayFlag)) == 0;
  frame.wCovertMask = maskWanted ? picture.wVcoverMask : 0;
  frame.wSecondMask = picture.wVlossMask;
  frame.bSubChannel = static_cast<uint8_t>(picture.nDevcmdSubChannel);
  frame.bCutMode = static_cast<uint8_t>(picture.nDevcmdCutMode);
  frame.bDisplayValue = static_cast<uint8_t>(copy.nDisplayCovert);
  frame.bDisplayState = picture.bStatusByte;
  frame.bStreamStatus = picture.bStreamFlag;
  frame.bChannel = static_cast<uint8_t>(slot);
  frame.bFrameRate = picture.ftStreamFrameRate > 0 && picture.ftStreamFrameRate < 256
                         ? static_cast<uint8_t>(picture.ftStreamFrameRate)
                         : 0;
  frame.stDeviceTime = picture.stDeviceTime;
}

// The camera a recorder shows full screen, and whether it takes PTZ commands,
// reported to the program as 2029 with wParam 3; bit 0x40 of the display state
// as wParam 5 (set) and 2 (clear).
void trackDisplayState(const RawImageInfoBlock& picture, ChannelSession& s, const LoginBlock& copy,
                       int slot) {
  const uint16_t type = s.wDeviceType;
  if (type == common::kDeviceTypeQuadView || !common::IsRecorderType(type) ||
      common::IsLegacyRecorderType(type))
    return;
  const bool multi = common::IsMultiChannelStreamType(type);
  const bool oneCamera =
      multi ? picture.nDevcmdCutMode == 0 : (picture.bStatusByte & kDisplaySeveralCameras) == 0;
  uint8_t& ptz = s.bPtzCameraShown;
  auto refresh = flag(s.bCameraRefresh);

  if (!oneCamera) {
    if (ptz || refresh) {
      ptz = 0;
      refresh = 0;
      post(WM_LIVE_CHANNEL_STATE, kChannelStateCameraShown, slot);
    }
  } else {
    int n = multi ? picture.nDevcmdSubChannel : (picture.bStatusByte & kDisplayCameraBits);
    // Only cameras of the table can be looked up; others count as none.
    if (n < 0 || n > kLoginCameraRows) n = 0;
    if (n > 0 && !common::IsPtzProtocolCode(copy.cameras[n - 1].bProtocol)) n = 0;
    if (n > 0 && (!ptz || refresh)) {
      refresh = 0;
      ptz = 1;
      s.bCameraShown = static_cast<uint8_t>(n);
      post(WM_LIVE_CHANNEL_STATE, kChannelStateCameraShown, slot);
    } else if (n > 0) {
      if (s.bCameraShown != n) {
        s.bCameraShown = static_cast<uint8_t>(n);
        post(WM_LIVE_CHANNEL_STATE, kChannelStateCameraShown, slot);
      }
    } else if (ptz || refresh) {
      ptz = 0;
      refresh = 0;
      s.bCameraShown = 0;
      post(WM_LIVE_CHANNEL_STATE, kChannelStateCameraShown, slot);
    } else if (s.bCameraShown != 0) {
      s.bCameraShown = 0;
      post(WM_LIVE_CHANNEL_STATE, kChannelStateCameraShown, slot);
    }
  }

  if (!multi) {
    const uint8_t now = picture.bStatusByte & kDisplayFlag;
    const uint8_t before = s.bPrevDisplayFlags & kDisplayFlag;
    if (now && !before) post(WM_LIVE_CHANNEL_STATE, kChannelStateFlagSet, slot);
    if (!now && before) post(WM_LIVE_CHANNEL_STATE, kChannelStateFlagClear, slot);
    s.bPrevDisplayFlags = picture.bStatusByte;
  }
}

void deliverEvent(SessionHolder& holder, long slot, const char* text) {
  DeviceEventRecord& record = *holder.session.pEventRecord;
  std::memset(&record, 0, sizeof(record));
  statustext::ParseStatusText(text, '\n', statustext::kDeviceEvent, &record);
  if (!common::IsValidPackedDateTime(record.stTime)) record.bMaskValid = 0;

  Hub& h = hub();
  {
    // The callback runs under the lock, as the list callback does: once a
    // registration (of another callback or of none) returns, the one it
    // replaced has ended and is never called again, so its owner may go.
    std::lock_guard lock(h.callbackMutex);
    const CallbackPair callback = h.eventCallback;
    if (callback.pfn)
      reinterpret_cast<LiveEventCallback>(callback.pfn)(static_cast<int>(slot), callback.user, 0);
  }

  platform::MsgTarget target = h.msgTarget.load();
  if (!target) return;
  // The receiver gets a copy of its own: the next event overwrites the session's
  // record and Logout frees it, both possibly before the message is read.
  auto* copy = static_cast<DeviceEventRecord*>(std::malloc(sizeof(DeviceEventRecord)));
  if (!copy) return;
  *copy = record;
  if (!platform::postMessage(target, WM_DEVICE_EVENT, static_cast<uintptr_t>(slot),
                             reinterpret_cast<intptr_t>(copy)))
    std::free(copy);
}

// One text of the worker into the waiting query's list. A page says how far
// the list has come ("Percent=", 100 when the wanted entries are in); the
// worker ends with "Percent=-1" after a list shorter than wanted, or alone
// when the recorder could not be asked at all.
void takeSearchPage(PendingSearchList& pending, const char* text) {
  if (pending.ended || !text) return;
  const bool page = std::strstr(text, "Current.Count=") != nullptr;
  if (page) {
    NetworkBkList& list = *pending.list;
    statustext::ParseStatusText(text, '\n', statustext::kSearchList, &list);
    pending.pageSeen = true;
    // Each page names only its own count; the list holds every page's entries.
    int32_t entries = 0;
    for (NetworkBkEntry* e = list.list.pHead; e; e = e->pNext) ++entries;
    list.list.nCount = entries;
  }
  const char* percent = std::strstr(text, "Percent=");
  const int value = percent ? std::atoi(percent + 8) : 0;
  if (value < 0 || value >= 100) pending.ended = true;
  pending.changed.notify_all();
}

void deliverList(long code, const char* text) {
  Hub& h = hub();
  // The list parse and the callback run under the lock, so a new registration
  // waits until the buffer it replaces is no longer written.
  std::lock_guard lock(h.callbackMutex);
  if (code == QMX_CALL_SEARCH_LIST && h.pendingSearch) takeSearchPage(*h.pendingSearch, text);
  if (!h.listCallback.pfn) return;
  void* list = nullptr;
  if (code == QMX_CALL_LOG_LIST && h.logList) {
    statustext::ParseStatusText(text, '\n', statustext::kLogList, h.logList);
    list = h.logList;
  } else if (code == QMX_CALL_SEARCH_LIST && h.searchList) {
    statustext::ParseStatusText(text, '\n', statustext::kSearchList, h.searchList);
    list = h.searchList;
  }
  if (list) reinterpret_cast<LiveListCallback>(h.listCallback.pfn)(h.listCallback.user, list);
}

}  // namespace
}  // namespace viewhub

using namespace viewhub;

int QMX_GetBits(unsigned char channel, long bitsInfo, long) {
  Hub& h = hub();
  auto* frame = reinterpret_cast<BitsInfoBlock*>(bitsInfo);
  std::shared_ptr<SessionHolder> holder = sessionOf(channel);
  if (!holder || !frame || h.noRecorderFeed.load()) return 0;
  ChannelSession& s = holder->session;
  if (!flag(s.bStarted) || flag(s.bClosing) || flag(s.bLost)) return 0;
  if (!frame->pData || frame->wWidth == 0 || frame->wHeight == 0) return 0;

  const bool audio = isAudioKind(frame->bCodecClass);
  auto keyWait = flag(s.bKeyFrameWait);
  if (keyWait) {
    if (audio && !isAudioOnlyStream(frame->bKindFormat)) return 0;
    if (!audio && frame->dwFrameType != kTypeWordKeyFrame &&
        frame->dwFrameType != kTypeWordNoPrediction)
      return 0;
    keyWait = 0;
  }
  if (!audio) {
    s.abLastFlagPair[0] = frame->bAlarmFlag;
    s.abLastFlagPair[1] = frame->bMotionFlag;
  }
  unsigned char flags[2] = {s.abLastFlagPair[0], s.abLastFlagPair[1]};
  if (channel > kMaxDecodedSlot) return 0;
  Get_BitsImage_Handle(channel, const_cast<unsigned char*>(frame->pData), frame, flags);
  return 0;
}

int QMX_GetRawImage(unsigned char channel, long rawImageInfo, long) {
  // Pictures nobody takes (delivery paused, or not started yet) are dropped at
  // once. This runs on the engine's one compose thread with its callback lock
  // held: a wait here would hold up the pictures, sound and recording of every
  // channel, not only this one.
  if (hub().dropPictures.load()) return 0;
  std::shared_ptr<SessionHolder> holder = sessionOf(channel);
  const auto* picture = reinterpret_cast<const RawImageInfoBlock*>(rawImageInfo);
  if (!holder || !picture) return 0;
  ChannelSession& s = holder->session;
  if (!flag(s.bStarted)) return 0;
  if (picture->nWidth <= 0 || picture->nHeight <= 0 || !flag(s.bShown) || !holder->loginBlock ||
      !holder->frameSemaphore)
    return 0;

  holder->frameSemaphore->acquire();
  // Logout may have begun while this thread waited.
  if (flag(s.bClosing) || !flag(s.bStarted)) {
    holder->frameSemaphore->release();
    return 0;
  }
  LoginBlock& copy = *holder->loginBlock;
  s.dwImageWidth = static_cast<uint32_t>(picture->nWidth);
  s.dwImageHeight = static_cast<uint32_t>(picture->nHeight);
  copy.wImageWidth = static_cast<uint16_t>(picture->nWidth);
  copy.wImageHeight = static_cast<uint16_t>(picture->nHeight);
  s.dwCutMode = static_cast<uint32_t>(picture->nDevcmdCutMode);
  s.dwSubChannel = static_cast<uint32_t>(picture->nDevcmdSubChannel);

  const CallbackPair callback = s.frameCallback;
  FrameInfoBlock frame;
  if (callback.pfn) fillFrameInfo(*picture, s, copy, channel, frame);
  trackDisplayState(*picture, s, copy, channel);
  if (callback.pfn) reinterpret_cast<LiveFrameCallback>(callback.pfn)(callback.user, &frame);
  holder->frameSemaphore->release();
  return 0;
}

int QMX_GetCallError(long channel, long code, long text, long) {
  std::shared_ptr<SessionHolder> holder = sessionOf(channel);
  const bool live = holder && !flag(holder->session.bClosing);
  const auto* message = reinterpret_cast<const char*>(text);
  switch (code) {
    case QMX_CALL_DISCONNECT:
      if (!live) break;
      if (common::IsSingleChannelType(holder->session.wDeviceType))
        flag(holder->session.bKeyFrameWait) = 1;
      if (hub().msgTarget.load()) post(WM_LIVE_LOGIN_STATE, kLoginStateLost + channel, channel);
      markLost(*holder, static_cast<int>(channel));
      break;
    case QMX_CALL_ADJUST_CONNECT:
      if (!live) break;
      holder->session.bTransport = kTransportTcp;
      markLost(*holder, static_cast<int>(channel));
      break;
    case QMX_CALL_LIFETIME_END:
      if (!live) break;
      if (hub().msgTarget.load()) post(WM_LIVE_LOGIN_STATE, kLoginStateLifetimeEnd + channel, 0);
      break;
    case QMX_CALL_VIRIDARIDUVE_DISCONNECT:
      if (!live) break;
      markLost(*holder, static_cast<int>(channel));
      break;
    case QMX_CALL_VIRIDARIDUVE_GOLIVE:
      if (live && holder->session.pEventRecord) deliverEvent(*holder, channel, message);
      break;
    case QMX_CALL_LOG_LIST:
      if (holder) deliverList(code, message);
      break;
    case QMX_CALL_SEARCH_LIST:
      deliverList(code, message);
      break;
    default:  // QMX_CALL_TIMEOUT5S and unknown codes
      break;
  }
  return 0;
}
