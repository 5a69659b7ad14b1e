// Playback slots: opening a recording into a slot, its play controls, and the
// pictures Replaycore decodes for it.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "platform/sync/sync.h"
#include "platform/text/text.h"
#include "replayhub/hub_state.h"
#include "streamcore/recfile/recfile.h"
#include "viewhub/status_text.h"

namespace replayhub {

// Built on the first call, which C++ makes once even when several threads arrive together.
Hub& hub() {
  static Hub h;
  return h;
}

// Index 0 is refused because slots count from 1. The lookup takes no lock, and the pointer is good
// only until the slot is freed.
PlaybackSlot* playbackSlot(long index) {
  PlaybackRegistry* registry = hub().registry.load();
  if (!registry || index < 1 || index > kReplayhubSlots) return nullptr;
  return registry->slots[index].load();
}

// The caller holds the registry mutex and has checked the index. An empty slot is left alone, so
// closing can run this over the whole range.
void freePlaybackSlot(PlaybackRegistry& registry, int index) {
  PlaybackSlot* slot = registry.slots[index].load();
  if (!slot) return;
  CQMX_PB* core = hub().replaycore.load();
  // Replaycore holds the channel between two pictures and removes it before
  // the slot goes, so no picture callback still reads it.
  if (slot->dwRunning && core) core->QMXPB_Stop(static_cast<unsigned char>(index));
  // Cleared before the deletes so that playbackSlot no longer hands the pointer out.
  registry.slots[index] = nullptr;
  delete slot->pPlayRequest;
  delete slot;
}

namespace {

// A picture a pin delivers while the drop switch is on waits this long first.
constexpr uint32_t kDropSleepMs = 2000;
constexpr int kTitleBytes = 64;

bool playbackIndex(int index) {
  return index >= 1 && index <= kReplayhubSlots;
}

CQMX_PB* core() {
  return hub().replaycore.load();
}

void playControl(int index, uint8_t state, uint8_t direction, uint8_t speed) {
  if (CQMX_PB* pb = core())
    pb->QMXPB_PlayControl(static_cast<unsigned char>(index), state, direction, speed);
}

// The recording's main header; zeros when the file is shorter.
bool readMainHeader(const char16_t* wide, uint8_t header[recfile::kStreamHeaderSize]) {
  // The path may fill all 260 units without a terminator, so the count stops there.
  size_t n = 0;
  while (n < 260 && wide[n]) ++n;
  const std::string path = platform::utf16ToUtf8(std::u16string_view(wide, n));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::memset(header, 0, recfile::kStreamHeaderSize);
  size_t got = 0;
  // One read may return fewer bytes than asked for, so it repeats until the header is full. End of
  // file or a read error ends the loop and still counts as success; only a failed open returns
  // false.
  while (got < recfile::kStreamHeaderSize) {
    const ssize_t r = ::read(fd, header + got, recfile::kStreamHeaderSize - got);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  return true;
}

}  // namespace

}  // namespace replayhub

using namespace replayhub;

// Hands out the lowest free slot and its number, without opening anything. PlaybackStart takes the
// path from the slot's wchFilePath, so that must be filled in between the two calls.
void* PlaybackInitial(int, int* index, unsigned char, int, int) {
  PlaybackRegistry* registry = hub().registry.load();
  if (!registry) return nullptr;
  std::lock_guard hold(registry->mutex);
  for (int n = 1; n <= kReplayhubSlots; ++n) {
    if (registry->slots[n].load()) continue;
    auto* slot = new (std::nothrow) PlaybackSlot{};
    auto* request = new (std::nothrow) PlayRequest{};
    if (!slot || !request) {
      delete slot;
      delete request;
      return nullptr;
    }
    slot->pPlayRequest = request;
    // Stored with its request already attached, under the mutex that keeps two callers from taking
    // the same number.
    registry->slots[n] = slot;
    if (index) *index = n;
    return slot;
  }
  return nullptr;
}

void PlaybackSetCallback(CallbackPair* pair) {
  PlaybackRegistry* registry = hub().registry.load();
  if (!registry || !pair || !pair->pfn) return;
  std::lock_guard hold(registry->mutex);
  if (registry->frameCallbackSet) return;
  registry->frameCallback = *pair;
  // Set last: QMXPB_GetRawImage checks this flag without the mutex before it copies the pair.
  registry->frameCallbackSet = true;
}

int PlaybackStart(int index, platform::MsgTarget window, int&, int, int&, int) {
  PlaybackRegistry* registry = hub().registry.load();
  if (!registry) return 0;
  // A null window keeps the one registered earlier.
  if (window) registry->messageWindow = window;
  // An index above 100 names a slot by its offset: 103 gives slot 3.
  const int n = index > 100 ? index - 100 : index;
  PlaybackSlot* slot = playbackSlot(n);
  if (!slot || !slot->pPlayRequest) return 0;
  slot->dwRunning = 0;
  uint8_t header[recfile::kStreamHeaderSize];
  if (!readMainHeader(slot->wchFilePath, header)) return 0;

  PlayRequest& request = *slot->pPlayRequest;
  // Begins from a blank request, so no range or play state of an earlier start is carried over.
  request = PlayRequest{};
  std::memcpy(request.wchPath, slot->wchFilePath, sizeof request.wchPath);
  request.wchPath[259] = 0;
  // Audio mode 1 asks for sound and 2 turns it off; openRecording would make its own choice only
  // for 0. The choice needs the stream kind, which is why the header is read before the channel is
  // added.
  request.bAudioMode = recfile::streamKindHasAudio(header[58]) ? 1 : 2;
  request.bIndexOff = 0;
  request.bPictureFormat = 1;
  slot->bState = slot->bPreviousState = kSlotPlaying;
  slot->bLastPercent = 0;

  CQMX_PB* pb = core();
  if (!pb) return 0;
  // Wanted before the channel is added: a picture thread that already runs
  // (the pane played before) may deliver the first picture before Add returns.
  slot->bPicturesWanted = 1;
  long channel = index;
  if (pb->QMXPB_Add(reinterpret_cast<long>(&channel), reinterpret_cast<long>(&request), 0, 0) !=
      1) {
    // No channel was added, so the early permission for pictures is taken back.
    slot->bPicturesWanted = 0;
    return 0;
  }
  // Set only once the channel exists: PlaybackPause refuses a slot without it, and
  // freePlaybackSlot uses it to decide whether there is a channel to stop.
  slot->dwRunning = 1;
  return 1;
}

int PlaybackPlay(int index) {
  if (!hub().registry.load() || index > 100) return 0;
  PlaybackSlot* slot = playbackSlot(index);
  if (!slot) return 0;
  // A slot that already plays gets no new command. From any other state play goes on with state,
  // direction and speed all 0, so backward play is not resumed here.
  if (slot->bState != kSlotPlaying) {
    slot->bState = slot->bPreviousState = kSlotPlaying;
    playControl(index, 0, 0, 0);
  }
  return 1;
}

// Works as a toggle: the first call saves the state and pauses, the next one restores the saved
// state and sends the matching play command.
int PlaybackPause(int index) {
  if (!hub().registry.load() || index > 100) return 0;
  PlaybackSlot* slot = playbackSlot(index);
  if (!slot || !slot->dwRunning) return 0;
  // A recording that reached its end cannot be paused; PlaybackSetPos first has to put the slot
  // back to playing.
  if (slot->bState == kSlotError || slot->bState == kSlotEnded) return 0;
  if (slot->bState == kSlotPaused) {
    // Restored before the command is chosen, since the choice depends on it: a saved state of 3
    // resumes with direction 1, which is backward play, while 0 and 2 resume with direction 0.
    slot->bState = slot->bPreviousState;
    if (slot->bState == 0 || slot->bState == 2)
      playControl(index, 0, 0, 0);
    else if (slot->bState == 3)
      playControl(index, 0, 1, 0);
    else
      playControl(index, kKeepValue, kKeepValue, kKeepValue);
    return 1;
  }
  slot->bPreviousState = slot->bState;
  slot->bState = kSlotPaused;
  playControl(index, kPlayStatePause, kKeepValue, kKeepValue);
  return 1;
}

void PlaybackStop(int index, int final, void* infoOut) {
  PlaybackRegistry* registry = hub().registry.load();
  if (index > 100 && index <= 100 + kReplayhubSlots) {
    stopDownloadSlot(index, final, infoOut);
    return;
  }
  if (!registry || !playbackIndex(index)) return;
  PlaybackSlot* slot = playbackSlot(index);
  if (!slot) return;
  // A stop that is not final pauses the channel and sends the same command as PlaybackSetPos with
  // 0 percent. The slot and its channel stay.
  if (final == 0) {
    slot->bPreviousState = slot->bState;
    slot->bState = kSlotStopped;
    playControl(index, kPlayStatePause, kKeepValue, kKeepValue);
    if (CQMX_PB* pb = core()) pb->QMXPB_ExtraControl(static_cast<unsigned char>(index), 0, 0, 0, 0);
    return;
  }
  // freePlaybackSlot relies on this lock, which also keeps PlaybackInitial from scanning the slots
  // meanwhile. Pointers to the slot are dead afterwards.
  std::lock_guard hold(registry->mutex);
  freePlaybackSlot(*registry, index);
}

void PlaybackSetPos(unsigned char index, int percent) {
  CQMX_PB* pb = core();
  if (!pb) return;
  if (index >= 100) {
    pb->QMXPB_DL_ExtraControl(index, 0, percent, 0);
    return;
  }
  // A refused seek leaves the slot's state alone.
  if (pb->QMXPB_ExtraControl(index, 0, percent, 0, 0) != 1) return;
  // A recording that played to its end plays on from where the seek put it:
  // its slot plays again, so that Pause pauses it.
  PlaybackSlot* slot = playbackSlot(index);
  if (slot && (slot->bState == kSlotError || slot->bState == kSlotEnded))
    slot->bState = slot->bPreviousState = kSlotPlaying;
}

int PlayImageFlip(unsigned char index, int flip) {
  if (!hub().registry.load()) return 0;
  CQMX_PB* pb = core();
  if (!pb) return 0;
  const int done = index <= 100 ? pb->QMXPB_ExtraControl(index, 3, flip, 0, 0)
                                : pb->QMXPB_DL_ExtraControl(index, 3, flip, 0);
  // Any answer other than 1 is reported as 0.
  return done == 1 ? 1 : 0;
}

int PlaybackHandleError(unsigned char index, unsigned short type) {
  if (!hub().registry.load()) return 1;
  PlaybackSlot* slot = playbackSlot(index);
  if (!slot) return 1;
  switch (type) {
    case QMXPB_CALL_PLAY_FORWARD_END:
      // Reaching the end in forward play is stored as kSlotError; PlaybackPause and PlaybackSetPos
      // treat it just like kSlotEnded.
      slot->bState = kSlotError;
      return 1;
    case QMXPB_CALL_END_OF_STREAM:
      slot->bState = kSlotEnded;
      return 5;
    // Replaycore no longer raises it (a cut or damaged file ends with the
    // play-end events); kept for outside callers that pass it themselves.
    case QMXPB_CALL_BREAK_FILE:
      // This frees the slot, so it must not be touched after the call.
      PlaybackStop(index, 1, nullptr);
      return 2;
    default:
      return 1;
  }
}

// Either pointer may be null. When there is no such slot the outputs are not written, so the
// caller should set them beforehand.
void PlaybackGetStatus(int index, unsigned char* state, unsigned char* previous, unsigned char*) {
  if (index > 100) return;
  PlaybackSlot* slot = playbackSlot(index);
  if (!slot) return;
  if (state) *state = slot->bState;
  if (previous) *previous = slot->bPreviousState;
}

void PlaybackSetStatus(int index) {
  if (index > 100) return;
  // Only the stored state goes back; no command is sent to Replaycore.
  if (PlaybackSlot* slot = playbackSlot(index)) slot->bState = slot->bPreviousState;
}

const char16_t* PlaybackGetFileName(int index) {
  if (index >= 100) return nullptr;
  PlaybackSlot* slot = playbackSlot(index);
  // Points into the slot itself, so it is valid only until the slot is freed.
  return slot ? slot->wchFilePath : nullptr;
}

void PlaySpeedModify(int dropAll) {
  // One switch for the whole process: any nonzero value drops the pictures of every slot.
  hub().dropPictures = dropAll;
}

int QMXPB_GetRawImage(long index, long picture, long, long) {
  if (hub().dropPictures) {
    // The sleep holds up the thread that delivers the picture.
    platform::sleepMs(kDropSleepMs);
    return 0;
  }
  PlaybackRegistry* registry = hub().registry.load();
  const auto* image = reinterpret_cast<const PBRawImageInfoBlock*>(picture);
  PlaybackSlot* slot = nullptr;
  if (index < 100) {
    slot = playbackSlot(index);
  } else if (registry && index - 100 >= 1 && index - 100 <= kReplayhubSlots) {
    // A download played while it arrives.
    slot = registry->downloadSlots[index - 100].load();
  }
  // The callback flag is tested before the pair is copied below; that order matches
  // PlaybackSetCallback, which stores the pair first.
  if (!registry || !slot || !slot->bPicturesWanted || !registry->frameCallbackSet || !image ||
      !image->pImage)
    return 0;

  FrameInfoBlock block{};
  // The image is passed on by pointer, not copied, and the block itself lives on this stack, so a
  // receiver that needs either later must copy it during the callback.
  block.pImage = image->pImage;
  block.wWidth = static_cast<uint16_t>(image->nWidth);
  block.wHeight = static_cast<uint16_t>(image->nHeight);
  block.bSubChannel = image->bChannelByte;
  block.bPlayPercent = image->bPlayPercent;
  slot->bLastPercent = image->bPlayPercent;
  const platform::SystemTime& span = image->stDuration;
  // Days count as 24 hours: 1 day, 2 hours, 3 minutes and 4 seconds give 93784.
  block.nPlaySeconds =
      ((static_cast<int32_t>(span.wDay) * 24 + span.wHour) * 60 + span.wMinute) * 60 + span.wSecond;
  block.stDeviceTime = image->stDeviceTime;
  if (image->chHeaderText[0]) {
    // The extra zero byte ends the text even when it fills the whole field.
    char text[sizeof image->chHeaderText + 1] = {};
    std::memcpy(text, image->chHeaderText, sizeof image->chHeaderText);
    // Cleared first so that a title absent from the new text does not linger from an earlier
    // picture.
    std::memset(slot->chTitles, 0, sizeof slot->chTitles);
    statustext::ParseStatusText(text, '\n', statustext::kTitles, slot->chTitles);
    for (int n = 0; n < 16; ++n)
      if (slot->chTitles[n][0])
        statustext::Utf8ToAnsi(slot->chTitles[n], block.chTitles[n], kTitleBytes);
  }
  const CallbackPair pair = registry->frameCallback;
  reinterpret_cast<PlaybackFrameCallback>(pair.pfn)(pair.user, &block);
  return 0;
}
