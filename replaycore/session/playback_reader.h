// A playing recording (one per playback channel) and the list that holds them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sync/sync.h"
#include "platform/time/time.h"
#include "replaycore/file/record_read.h"
#include "replaycore/replaycore.h"

namespace replaycore {

// Device families by the model tag of the main header.
inline constexpr int kFamilyTimeStamp90kHz = 5;

struct PlaybackReader {
  virtual ~PlaybackReader() = default;

  // Files. The reader thread alone reads through them once the reader is in
  // the list.
  UniqueFd indexFd;
  IndexReader index;
  uint32_t segment = 0;
  UniqueFd streamFd;
  StreamBuffer stream;
  int64_t streamSize = 0;
  uint32_t startOffset = 0;  // the stream file offset of the range's first frame

  int family = 6;
  int slot = 0;  // = the playback channel
  bool hasIndex = false;

  // Changed by the control operations, read by the reader thread.
  std::atomic<uint8_t> playState{0};
  std::atomic<uint8_t> direction{0};
  std::atomic<uint8_t> speed{0};
  std::atomic<bool> audioOn{false};
  std::atomic<bool> replayMark{false};
  std::atomic<uint8_t> audioMode{2};  // the request's audio mode, AVControl changes it

  uint32_t lastVideoSequence = 0;
  uint32_t lastKeySequence = 0;

  // Time stamps (reader thread).
  uint32_t previousVideoTimeStamp = 0;
  uint32_t currentVideoTimeStamp = 0;
  uint32_t previousAudioTimeStamp = 0;
  uint32_t currentAudioTimeStamp = 0;
  uint32_t interval = 0;
  uint32_t firstVideoTimeStamp = 0;
  bool haveVideoTimeStamp = false;
  bool haveAudioTimeStamp = false;

  // The key frame fetched for a family-1 MPEG-4 frame in backward play, and
  // what it is to that frame: 0 none, 1 the frame is itself a key frame, 2 a key
  // frame was fetched for it, 3 the one fetched before still serves.
  std::vector<uint8_t> reference;
  uint32_t referenceLength = 0;
  uint8_t referenceState = 0;

  bool framePending = false;
  bool audioFrame = false;
  // Forward reading met a damaged frame at `damagedAt` and looks for the next
  // whole frame to read on from: through the index from entry `resyncEntry`
  // (0: from the one behind the current entry), or without an index for a good
  // frame header from `resyncFrom` (-1: not looking).
  int64_t resyncFrom = -1;
  int64_t damagedAt = -1;
  uint32_t resyncEntry = 0;
  // The next video frame pushed follows damage that was stepped over: the
  // pin's decoder starts afresh with it, as at the first frame.
  bool freshDecoder = false;
  // The end-of-data event waiting for the pin to show what was read before it.
  int endPending = 0;
  // Reading met the end of the readable data before the range's end: nothing
  // more is read until a seek, a replay or a reset.
  bool dataEnded = false;

  PlayRequest request{};  // as Add completed it
  uint8_t headerBytes[recfile::kStreamHeaderSize] = {};
  recfile::StreamFileHeader header{};
  MainHeaderExt ext;
  uint32_t frameCount = 0;  // the header's, or what the index says of a cut recording
  uint32_t wrap = 0;
  DurationSpan duration;
  std::string oemPath;     // the request's path as 8-bit text (at most 259 bytes)
  std::string headerText;  // the note text, cut to what a frame slot holds

  // The frame in hand: its header, its header size and where it lies.
  ParsedFrameHeader frame;
  size_t frameHeaderSize = 0;
  uint32_t currentEntry = 0;

  bool startTimeValid = false;
  platform::SystemTime startTime{};
  bool secondTimeValid = false;
  platform::SystemTime secondTime{};

  std::shared_ptr<platform::Event> removeEvent = std::make_shared<platform::Event>(false);
  QMXPB_CALLBACKS callbacks{};

  uint8_t streamKind() const { return header.streamKind; }
};

// Up to 256 readers in slots 1-256, in a chain whose order the reader thread
// walks (the first reader added stays the head; later ones follow it, newest
// first).
class ReaderList {
 public:
  static constexpr int kSlots = 256;

  ReaderList() { chain_.reserve(kSlots); }
  // The lowest empty slot of 1..limit; 0 when all are taken.
  int findFree(int limit = kSlots) const;
  std::shared_ptr<PlaybackReader> get(int slot) const;
  // A reader with slot 0 takes the lowest free slot. False when the list is
  // full or the slot is taken.
  bool add(std::shared_ptr<PlaybackReader> reader);
  std::shared_ptr<PlaybackReader> remove(int slot);
  void clear();
  int count() const;
  // The chain, for the holder of the manager's list lock (the only one that
  // adds or removes readers while it walks).
  const std::vector<PlaybackReader*>& chain() const { return chain_; }

 private:
  mutable std::mutex mutex_;
  std::array<std::shared_ptr<PlaybackReader>, kSlots + 1> slots_;
  std::vector<PlaybackReader*> chain_;
  int count_ = 0;
};

}  // namespace replaycore
