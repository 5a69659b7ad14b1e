// Replayhub's process-wide state: the registry of slots, the Replaycore object
// and the switches the callbacks read on Replaycore's threads.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "platform/msg/msg.h"
#include "replayhub/replayhub.h"

namespace replayhub {

struct PlaybackRegistry {
  // Guards the two callback pairs' registration and the slot allocation; the
  // callbacks read the atomics without it.
  std::mutex mutex;
  CallbackPair frameCallback{};
  std::atomic<bool> frameCallbackSet{false};
  std::atomic<platform::MsgTarget> messageWindow{nullptr};
  std::atomic<PlaybackSlot*> slots[kReplayhubSlots + 1] = {};  // index 0 unused
  // Download slots 1-16 (download ids 101-116); allocated and freed under mutex.
  std::atomic<PlaybackSlot*> downloadSlots[kReplayhubSlots + 1] = {};
  std::atomic<int> downloadCount{0};
  CallbackPair playCallback{};
  std::atomic<bool> playCallbackSet{false};
};

struct Hub {
  std::atomic<PlaybackRegistry*> registry{nullptr};
  std::atomic<CQMX_PB*> replaycore{nullptr};
  QMXPB_CALLBACKS callbacks{};
  std::atomic<int> dropPictures{0};
};

Hub& hub();
// The playback slot of an index 1-16, or null.
PlaybackSlot* playbackSlot(long index);
// Stops the slot's channel and frees the slot (PlaybackStop with final 1).
void freePlaybackSlot(PlaybackRegistry& registry, int index);
// Posts a download event of download slot n (1-16) from its status text; 1
// when a play callback made room after a full disk.
int downloadEvent(PlaybackRegistry& registry, int n, long code, const char* text);
// The same from a report of our own Replaycore object, without the text.
int downloadProgress(PlaybackRegistry& registry, int n,
                     const replaycore::DownloadProgress& progress);
// Writes a report into a DownloadInfo as its status text would be parsed
// into it; the status, 0 for none.
int ApplyDownloadProgress(const replaycore::DownloadProgress& progress, DownloadInfo& info);
// The progress sink of our own Replaycore object (download channels 101-116).
int downloadReport(long channel, const replaycore::DownloadProgress& progress, long user);
// Frees every download slot's records (the downloads have ended).
void freeDownloadSlots(PlaybackRegistry& registry);
// PlaybackStop for a download id 101-116.
void stopDownloadSlot(int id, int final, void* infoOut);

}  // namespace replayhub
