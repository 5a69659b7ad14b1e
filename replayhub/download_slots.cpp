// Download slots: a download started through Replaycore, its reports (records
// from our own Replaycore object, status texts through QMXPB_GetCallError)
// turned into window messages, the play callback that may free disk space.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/text/text.h"
#include "replayhub/hub_state.h"
#include "viewhub/status_text.h"

namespace replayhub {

namespace {

// The disk-full status of a DownloadInfo.
constexpr int kStatusDiskFull = static_cast<int>(replaycore::DownloadStatus::DiskFull);

// Ids are turned into n by subtracting 100, so an id outside the download range ends here as null.
// The load takes no mutex, and the pointer returned does not keep the slot alive.
PlaybackSlot* downloadSlot(PlaybackRegistry& registry, int n) {
  if (n < 1 || n > kReplayhubSlots) return nullptr;
  return registry.downloadSlots[n].load();
}

// The caller holds the registry mutex and passes an n within the array; neither is checked here.
// The exchange takes the slot out of the registry before its records are deleted, and a second
// call finds null and leaves downloadCount alone.
void freeDownloadSlot(PlaybackRegistry& registry, int n) {
  PlaybackSlot* slot = registry.downloadSlots[n].exchange(nullptr);
  if (!slot) return;
  // The request is kept as an untyped pointer, so it must be cast back to its real type before the
  // delete.
  delete static_cast<DownloadRequest*>(slot->pDownloadRequest);
  delete slot->pDownloadInfo;
  delete slot;
  registry.downloadCount.fetch_sub(1);
}

void setTarget(PlaybackSlot& slot, const DownloadRequest& request) {
  const std::u16string wide = platform::utf8ToUtf16(
      std::string_view(request.chTargetPath, strnlen(request.chTargetPath, 260)));
  // At most 259 units go into the zeroed field, which leaves a terminator behind even the longest
  // path.
  const size_t n = std::min<size_t>(wide.size(), 259);
  std::memset(slot.wchTargetPath, 0, sizeof slot.wchTargetPath);
  std::memcpy(slot.wchTargetPath, wide.data(), n * sizeof(char16_t));
}

// Posts a status the slot's DownloadInfo now holds; 1 when a play callback
// made room after a full disk.
int postDownloadStatus(PlaybackRegistry& registry, PlaybackSlot& slot, int status) {
  const platform::MsgTarget window = registry.messageWindow.load();
  // Without a window the disk-full callback is not asked either, because this return comes first.
  if (status == 0 || !window) return 0;
  const uintptr_t id = slot.dwDownloadId;
  if (status == kStatusDiskFull) {
    if (registry.playCallbackSet) {
      auto fn = reinterpret_cast<PlaybackPlayCallback>(registry.playCallback.pfn);
      // A nonzero answer means room was made: the 1 goes back to the reporter and the window hears
      // nothing. With 0, or no callback, the window gets the disk-full message, which carries no
      // record.
      if (fn(registry.playCallback.user, kStatusDiskFull) != 0) return 1;
    }
    platform::postMessage(window, WM_DOWNLOAD_DISK_FULL, id, 0);
    return 0;
  }
  // Every status goes out as a copy the receiver owns: the next status
  // overwrites the slot's own record while the window may still be reading.
  auto* copy = static_cast<DownloadInfo*>(std::calloc(1, sizeof(DownloadInfo)));
  // Out of memory, this one status is dropped; the slot's own record still holds it.
  if (!copy) return 0;
  std::memcpy(copy, slot.pDownloadInfo, sizeof(DownloadInfo));
  // The copy comes from calloc, so the receiver has to release it with free.
  platform::postMessage(window, WM_DOWNLOAD_STATUS, id, reinterpret_cast<intptr_t>(copy));
  return 0;
}

}  // namespace

void freeDownloadSlots(PlaybackRegistry& registry) {
  std::lock_guard hold(registry.mutex);
  for (int n = 1; n <= kReplayhubSlots; ++n) freeDownloadSlot(registry, n);
}

// Returns the status it stored, which postDownloadStatus then acts on. NoRecordData and DiskFull
// change nothing but bStatus.
int ApplyDownloadProgress(const replaycore::DownloadProgress& progress, DownloadInfo& info) {
  using replaycore::DownloadStatus;
  // The fields its status text would set, and only those: a report leaves
  // what earlier ones wrote (the first file's path, the total time).
  auto setTime = [](const platform::SystemTime& from, platform::SystemTime& to) {
    // Copied field by field so that the target's day of week and milliseconds stay as they were.
    to.wYear = from.wYear;
    to.wMonth = from.wMonth;
    to.wDay = from.wDay;
    to.wHour = from.wHour;
    to.wMinute = from.wMinute;
    to.wSecond = from.wSecond;
  };
  auto setPath = [&] {
    // A path too long for the field is cut by bytes, with one byte kept for the terminator.
    const size_t n = std::min(progress.filePath.size(), sizeof(info.chFilePath) - 1);
    std::memcpy(info.chFilePath, progress.filePath.data(), n);
    info.chFilePath[n] = '\0';
  };
  // Null when the report has no valid server time; the time written by an earlier report then
  // stays.
  const platform::SystemTime* server = progress.serverTimeValid ? &progress.serverTime : nullptr;
  switch (progress.status) {
    case DownloadStatus::NoRecordData:
    case DownloadStatus::DiskFull:
      break;
    case DownloadStatus::Normal:
      if (server) setTime(*server, info.stServerTimeNormal);
      info.nPercent = progress.percent;
      break;
    case DownloadStatus::First: {
      setPath();
      platform::SystemTime span = progress.totalTime;
      // The total is a length of time, not a date, so year and month are cleared: one day and two
      // hours is stored as day 1, hour 2.
      span.wYear = span.wMonth = 0;
      setTime(span, info.stTotalTime);
      if (server) setTime(*server, info.stServerTimeFirst);
      info.nPercent = progress.percent;
      break;
    }
    case DownloadStatus::SwitchFile:
      setPath();
      info.nPercent = progress.percent;
      break;
    case DownloadStatus::End:
      if (server) setTime(*server, info.stServerTimeEnd);
      info.nPercent = progress.percent;
      break;
    default:
      // An unknown status is stored as 0, and postDownloadStatus posts nothing for 0.
      info.bStatus = 0;
      return 0;
  }
  info.bStatus = static_cast<uint8_t>(progress.status);
  return info.bStatus;
}

int downloadEvent(PlaybackRegistry& registry, int n, long code, const char* text) {
  PlaybackSlot* slot = downloadSlot(registry, n);
  if (!slot || !slot->pDownloadInfo || code != QMXPB_CALL_DL_NOTIFY) return 0;
  // The text is parsed straight into the slot's record, so fields of earlier texts are still there
  // when postDownloadStatus copies it.
  const int status =
      statustext::ParseStatusText(text, '\n', statustext::kDownloadInfo, slot->pDownloadInfo);
  return postDownloadStatus(registry, *slot, status);
}

int downloadProgress(PlaybackRegistry& registry, int n,
                     const replaycore::DownloadProgress& progress) {
  PlaybackSlot* slot = downloadSlot(registry, n);
  if (!slot || !slot->pDownloadInfo) return 0;
  // The record is filled while the arguments are evaluated, so it is complete before
  // postDownloadStatus copies it.
  return postDownloadStatus(registry, *slot, ApplyDownloadProgress(progress, *slot->pDownloadInfo));
}

}  // namespace replayhub

using namespace replayhub;

// Reserves a slot, publishes it, and only then starts the download. The returned slot pointer is
// the handle for PlaybackDLPlayNext. A null return with result 0 can mean that QMXPB_DL_Add was
// never reached; otherwise result is that call's answer.
void* PlaybackDLStart(platform::MsgTarget window, DownloadRequest* request, int, int, int& result) {
  result = 0;
  PlaybackRegistry* registry = hub().registry.load();
  CQMX_PB* pb = hub().replaycore.load();
  if (!registry || !pb || !request) return nullptr;
  int n = 0;
  PlaybackSlot* slot = nullptr;
  {
    std::lock_guard hold(registry->mutex);
    for (int i = 1; i <= kReplayhubSlots && !n; ++i) {
      if (!registry->downloadSlots[i].load()) n = i;
    }
    if (!n) return nullptr;
    slot = new (std::nothrow) PlaybackSlot{};
    auto* info = new (std::nothrow) DownloadInfo{};
    auto* copy = new (std::nothrow) DownloadRequest(*request);
    // Any of the three allocations may have failed; deleting a null pointer does nothing, so one
    // path cleans up all cases.
    if (!slot || !info || !copy) {
      delete slot;
      delete info;
      delete copy;
      return nullptr;
    }
    slot->pDownloadInfo = info;
    slot->pDownloadRequest = copy;
    std::snprintf(slot->chName, sizeof slot->chName, "Download%d", n);
    // Published with its records attached, because reports look the slot up without the mutex.
    registry->downloadSlots[n] = slot;
    registry->downloadCount.fetch_add(1);
  }
  if (window) registry->messageWindow = window;

  // Slot 3 gets id 103, and the callbacks subtract 100 to find it again. The id is stored in the
  // slot before the download is added, since posted messages carry it.
  long id = 100 + n;
  slot->dwDownloadId = static_cast<uint32_t>(id);
  result = pb->QMXPB_DL_Add(reinterpret_cast<long>(&id), reinterpret_cast<long>(request),
                            sizeof(DownloadRequest), 0);
  if (result != 1) {
    std::lock_guard hold(registry->mutex);
    freeDownloadSlot(*registry, n);
    return nullptr;
  }
  *static_cast<DownloadRequest*>(slot->pDownloadRequest) = *request;
  // Like the request kept above, the target path is taken after QMXPB_DL_Add has returned, so both
  // show the request as it stands then.
  setTarget(*slot, *request);
  slot->dwRunning = 1;
  // QMXPB_GetRawImage drops this download's pictures unless the flag is set, and only a
  // dwPlayWhileLoad of exactly 1 sets it.
  slot->bPicturesWanted = request->dwPlayWhileLoad == 1 ? 1 : 0;
  slot->bState = slot->bPreviousState = 0;
  return slot;
}

int PlaybackDLPlayNext(int channel, void* slotPointer, const char* path) {
  PlaybackRegistry* registry = hub().registry.load();
  CQMX_PB* pb = hub().replaycore.load();
  auto* slot = static_cast<PlaybackSlot*>(slotPointer);
  if (!registry || !pb || !slot || !path) return 0;
  const int n = static_cast<int>(slot->dwDownloadId) - 100;
  if (downloadSlot(*registry, n) != slot || !slot->pDownloadRequest) return 0;
  // Titles of the file before must not show up with the next one. They stay cleared even when the
  // new download is refused.
  for (auto& title : slot->pDownloadInfo->chTitles) title[0] = '\0';
  // Works on a copy so that the kept request still describes the earlier download if the new one
  // is refused.
  DownloadRequest copy = *static_cast<DownloadRequest*>(slot->pDownloadRequest);
  copy.bChannel = static_cast<uint8_t>(channel);
  std::memset(copy.chTargetPath, 0, sizeof copy.chTargetPath);
  // Copies one byte less than the zeroed field holds, so the path stays terminated.
  std::strncpy(copy.chTargetPath, path, sizeof copy.chTargetPath - 1);
  long id = slot->dwDownloadId;
  const int result = pb->QMXPB_DL_Add(reinterpret_cast<long>(&id), reinterpret_cast<long>(&copy),
                                      sizeof(DownloadRequest), 0);
  if (result == 1) {
    *static_cast<DownloadRequest*>(slot->pDownloadRequest) = copy;
    setTarget(*slot, copy);
    slot->dwRunning = 1;
    slot->bState = slot->bPreviousState = 0;
    return 1;
  }
  // With -16 the slot stays allocated and its request unchanged. After any other failure of
  // QMXPB_DL_Add the slot is freed and the caller's pointer must not be used again.
  if (result == -16) return -16;
  std::lock_guard hold(registry->mutex);
  freeDownloadSlot(*registry, n);
  return 0;
}

void PlaybackSetPlayCallback(CallbackPair* pair) {
  PlaybackRegistry* registry = hub().registry.load();
  if (!registry || !pair || !pair->pfn) return;
  std::lock_guard hold(registry->mutex);
  // The first registration wins; later ones are ignored until there is a new registry.
  if (registry->playCallbackSet) return;
  registry->playCallback = *pair;
  // Set after the pair is stored, because postDownloadStatus tests the flag without the mutex and
  // then calls through the pair.
  registry->playCallbackSet = true;
}

int PlaybackIsFileInDL(const char16_t* path) {
  PlaybackRegistry* registry = hub().registry.load();
  if (!registry || !path) return 0;
  size_t length = 0;
  while (path[length]) ++length;
  // An empty path would compare equal to every taken slot, as the loop below would have nothing to
  // check.
  if (length == 0) return 0;
  std::lock_guard hold(registry->mutex);
  for (int n = 1; n <= kReplayhubSlots; ++n) {
    PlaybackSlot* slot = registry->downloadSlots[n].load();
    if (!slot) continue;
    // Stored paths have at most 259 units, so a longer one cannot match, and i stays inside the
    // slot's array.
    bool same = length < 260;
    for (size_t i = 0; same && i < length; ++i) {
      const char16_t a = path[i], b = slot->wchTargetPath[i];
      // Case is ignored for ASCII only; tolower is not defined for values beyond an unsigned char,
      // so other units must be equal as they are.
      same = (a < 128 ? std::tolower(a) : a) == (b < 128 ? std::tolower(b) : b);
    }
    if (same) return 1;
  }
  return 0;
}

// The download half of PlaybackStop.
void replayhub::stopDownloadSlot(int id, int final, void* infoOut) {
  PlaybackRegistry* registry = hub().registry.load();
  if (!registry) return;
  const int n = id - 100;
  PlaybackSlot* slot = downloadSlot(*registry, n);
  if (!slot) return;
  // A stop that is not final only changes the slot's state: the download goes on and the slot
  // stays allocated.
  if (final == 0) {
    slot->bPreviousState = slot->bState;
    slot->bState = kSlotStopped;
    return;
  }
  // The writer thread ends inside DL_Stop, so no status text reaches the slot
  // once it is freed.
  if (slot->dwRunning) {
    if (CQMX_PB* pb = hub().replaycore.load()) pb->QMXPB_DL_Stop(id);
  }
  // Taken before the slot is freed, so the caller gets the last record; infoOut must have room for
  // a whole DownloadInfo.
  if (infoOut && slot->pDownloadInfo)
    std::memcpy(infoOut, slot->pDownloadInfo, sizeof(DownloadInfo));
  std::lock_guard hold(registry->mutex);
  freeDownloadSlot(*registry, n);
}
