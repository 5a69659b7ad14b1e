// Capturehub's private state: the four recording slots and the library
// settings, and the steps that write a slot's file pair.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "capturehub/capturehub.h"
#include "platform/time/time.h"
#include "streamcore/recfile/recfile.h"

namespace capturehub {

inline constexpr int kSlotCount = 4;
// Any frame live assembly can deliver is recorded: the payload limit is the
// system's largest video frame, and a frame record is its fixed header and
// that payload.
inline constexpr uint32_t kMaxPayload = recfile::kMaxVideoFrameSize;
inline constexpr uint32_t kFrameBufferSize = recfile::kLocalFrameHeaderSize + kMaxPayload;
inline constexpr uint32_t kSplitSizeSmall = 0x2000000;  // 32 MiB
inline constexpr uint32_t kSplitSizeLarge = 0xC800000;  // 200 MiB
// Stream header: 80 bytes, the 8-byte wrap extension, the duration, the terminator.
inline constexpr uint16_t kHeaderLength = 92;
inline constexpr uint32_t kFirstFrameOffset = 94;
inline constexpr uint32_t kDurationOffset = 88;
// Paths of this many UTF-16 characters or more are refused.
inline constexpr size_t kMaxPathChars = 260;
inline constexpr size_t kMaxFolderChars = 259;
// When a pair of the same second and channel exists, numbered names are tried.
inline constexpr int kMaxNameAttempts = 100;

// Video frame kinds, whose time stamps make up the recorded duration.
inline bool isVideoFrameKind(uint8_t kind) {
  return kind == 1 || kind == 2 || kind == 4 || kind == 5 || kind == 8;
}

struct RecorderSlot {
  int channel = 0;                     // 1-4, names the files
  recfile::StreamFileHeader header{};  // image of the current stream file's header
  char modelTag[4] = {};
  platform::SystemTime deviceTime{};
  char name[128] = {};
  uint16_t deviceType = 0;
  uint8_t headerExtension[8] = {};
  uint16_t terminator = recfile::kTerminator;
  uint8_t streamKind = 0;
  int initialised = 0;
  std::mutex lock;  // serialises a frame's writing with EndRecord and FreeRes
  RecFrameInfo frame{};
  int streamFd = -1;
  int indexFd = -1;
  std::filesystem::path streamPath;
  std::filesystem::path indexPath;
  std::u16string streamPathText;  // as GetFileName hands it out
  std::atomic<int> recording{0};
  int firstFile = 0;
  int newPair = 0;
  int splitRequest = 0;
  // A video frame of a predicted stream could not be written: the frames that
  // refer to it wait for the next key frame.
  bool waitKeyFrame = false;
  uint32_t frames = 0;
  uint32_t size = 0;
  recfile::IndexRecord index{};
  uint32_t firstTimeStamp = 0;
  uint32_t lastTimeStamp = 0;
  uint32_t frameCount = 0;
  uint32_t lastVideoTimeStamp = 0;
  bool hasLastVideoTimeStamp = false;
  uint32_t duration = 0;
  platform::SystemTime startTime{};
  platform::SystemTime endTime{};
  platform::SystemTime lastFrameTime{};
};

// A slot is shared by whoever is using it: RecDllClose drops the library's
// reference, and the slot goes when the last frame in intake (or export call)
// lets go of it.
using SlotRef = std::shared_ptr<RecorderSlot>;

struct Library {
  std::mutex folderLock;
  std::u16string folder;  // [own: folderLock]
  std::atomic<SlotRef> slots[kSlotCount];
  std::atomic<int> smallRam{0};
  // The handheld's local time; tests put a fixed clock here.
  std::atomic<platform::SystemTime (*)()> clock{&platform::localTime};
};
Library& library();
inline platform::SystemTime localNow() {
  return library().clock.load()();
}

// The slot of channel 1-4, or null; it stays valid while the reference is held.
SlotRef slotOf(int ch);

// Pair handling; every function expects the slot's lock to be held (or the
// slot not to be writing, as at StartRecord).
bool openPair(RecorderSlot& slot, const platform::SystemTime& now);
// False when the stream header could not be rewritten (the files are closed
// all the same).
bool closePair(RecorderSlot& slot, bool updateHeader);
// Closes the pair with header update and opens a new one; when either fails
// the recording stops.
bool splitPair(RecorderSlot& slot);
// Takes the files back to `streamSize` and `indexSize` bytes.
void truncatePair(RecorderSlot& slot, uint32_t streamSize, uint32_t indexSize);

int recordFirstTimeLocked(RecorderSlot& slot);
// Bytes written (header and payload), 0 when the file is not open or the
// write failed (nothing of the frame is left in the file then).
uint32_t addStreamDataLocked(RecorderSlot& slot, const RecFrameInfo& info, const uint8_t* data,
                             const platform::SystemTime& now);
int recordUsualLocked(RecorderSlot& slot, const uint8_t* data, const platform::SystemTime& now);
// False when the recording's header could not be rewritten.
bool endRecordingLocked(RecorderSlot& slot, bool updateHeader);

}  // namespace capturehub
