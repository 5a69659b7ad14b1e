// Replayhub's life, the event callback that turns Replaycore's events into
// window messages, and the exports kept with fixed answers.
#include <new>

#include "replayhub/hub_state.h"

using namespace replayhub;

int PlaybackDllInitail(void*, void* replaycoreObject) {
  Hub& h = hub();
  if (h.registry.load()) return 1;
  auto* registry = new (std::nothrow) PlaybackRegistry();
  if (!registry) return 0;
  CQMX_PB* pb = static_cast<CQMX_PB*>(replaycoreObject);
  if (!pb) pb = new (std::nothrow) CQMX_PB();
  if (!pb) {
    delete registry;
    return 0;
  }
  h.callbacks = QMXPB_CALLBACKS{&QMXPB_GetRawAudio, &QMXPB_GetRawImage, &QMXPB_GetCallError, 0};
  h.replaycore = pb;
  h.registry = registry;
  if (pb->QMXPB_Initial(reinterpret_cast<long>(&h.callbacks)) == 1) {
    // Our own object's downloads report as records: no text to parse back.
    pb->SetDownloadProgressSink(&downloadReport, 0);
    return 1;
  }
  h.registry = nullptr;
  h.replaycore = nullptr;
  delete registry;
  // An object that cannot start is of no use to the caller either.
  delete pb;
  return 0;
}

int PlaybackDllClose() {
  Hub& h = hub();
  PlaybackRegistry* registry = h.registry.load();
  if (registry) {
    std::lock_guard hold(registry->mutex);
    for (int n = 1; n <= kReplayhubSlots; ++n) freePlaybackSlot(*registry, n);
  }
  // The object goes before the registry: its threads end with it (a running
  // download too), so no late picture or event reaches a registry that is gone.
  delete h.replaycore.exchange(nullptr);
  h.registry = nullptr;
  if (registry) freeDownloadSlots(*registry);
  delete registry;
  return 1;
}

void RegMsgHwnd(platform::MsgTarget window) {
  PlaybackRegistry* registry = hub().registry.load();
  if (!registry) return;
  platform::MsgTarget none = nullptr;
  registry->messageWindow.compare_exchange_strong(none, window);
}

int replayhub::downloadReport(long channel, const replaycore::DownloadProgress& progress, long) {
  PlaybackRegistry* registry = hub().registry.load();
  if (!registry || channel < 100 || channel >= 200) return 0;
  return downloadProgress(*registry, static_cast<int>(channel - 100), progress);
}

int QMXPB_GetCallError(long index, long code, long text, long) {
  PlaybackRegistry* registry = hub().registry.load();
  if (!registry) return 0;
  if (index < 100) {
    platform::postMessage(registry->messageWindow.load(), WM_PLAY_ERROR, 1,
                          static_cast<intptr_t>((index << 16) | (code & 0xFFFF)));
    return 0;
  }
  if (index < 200) {
    return downloadEvent(*registry, static_cast<int>(index - 100), code,
                         reinterpret_cast<const char*>(text));
  }
  return 0;
}

int QMXPB_GetRawAudio(unsigned char, long, long) {
  return 0;
}

int PlaybackGetCount() {
  return 1;
}
int PlaybackbHasAudio(int) {
  return 1;
}
int PlaybackFast(int) {
  return 0;
}
int PlaybackRewind(int) {
  return 0;
}
int PlaybackGetDownloadInfo(unsigned char, void*) {
  return 0;
}
int PlaybackIsFileInList(const char16_t*) {
  return 0;
}
int PlaybackPlayLast(int, int*) {
  return 0;
}
int PlaybackPlayNext(int, int, int*) {
  return 0;
}
int PlaybackChangeFile(int, const char16_t*, int*) {
  return 0;
}
void PlaybackSnapshot(int) {}
void PlaybackSwitchAudio(unsigned char, int, int) {}
void PlaybackSwitchdisplay(unsigned char, unsigned char, unsigned char, int) {}
void SetAudioVolume(int) {}
void SetVolumeCtrl(int) {}
