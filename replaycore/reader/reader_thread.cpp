#include "replaycore/reader/reader_thread.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/log/log.h"
#include "replaycore/playback_manager.h"
#include "replaycore/reader/index_walk.h"
#include "replaycore/session/session_open.h"
#include "streamcore/protocol.h"

namespace replaycore {
namespace {

// With nothing to do, the thread looks again after this long unless woken.
constexpr uint32_t kIdleWaitMs = 20;
// An audio interval above this is a gap; it counts as 512 ms.
constexpr uint32_t kAudioGapMs = 3000;
constexpr uint32_t kAudioGapPlayMs = 512;
// Family-5 devices stamp frames with a 90 kHz clock.
constexpr uint32_t kTicksPerMs = 90;
constexpr uint16_t kVersionWithMsTimeStamps = 23;
// Family-5 frames begin with a device header of 32 bytes, or 104 when it
// carries picture information (marked by 0x53 at byte 20).
constexpr uint16_t kDeviceHeaderShort = 32;
constexpr uint16_t kDeviceHeaderLong = 104;
constexpr uint8_t kPictureInfoMark = 0x53;
// Behind a damaged frame, at most this much of the stream file (or this many
// index entries) is looked through for the next good frame in one pass, so a
// recording with a large hole does not hold up the other channels.
constexpr int64_t kResyncBytesPerPass = 1 << 20;
constexpr uint32_t kResyncEntriesPerPass = 4096;

uint32_t absDiff(uint32_t a, uint32_t b) {
  return a > b ? a - b : b - a;
}

platform::SystemTime plusSeconds(const platform::SystemTime& t, uint32_t seconds) {
  int64_t base = 0;
  if (!platform::toUnixSeconds(t, base)) return t;
  return platform::fromUnixSeconds(base + seconds, t.wMilliseconds);
}

class Pass {
 public:
  explicit Pass(PlaybackCore& core) : core_(core) {}
  // Runs one pass; false when the thread must end.
  bool run();
  bool progress() const { return progress_; }

 private:
  void removeStopped();
  bool resetReader(PlaybackReader& r, VideoPin& pin);
  void replay(PlaybackReader& r, VideoPin& pin);
  bool atEnd(const PlaybackReader& r) const;
  int readFrame(PlaybackReader& r);
  int readForward(PlaybackReader& r, ParsedFrameHeader& h, size_t& headerSize, int64_t& frameAt);
  int readBackward(PlaybackReader& r, ParsedFrameHeader& h, size_t& headerSize, int64_t& frameAt);
  bool resync(PlaybackReader& r);
  int endOfData(PlaybackReader& r, int64_t frameAt);
  void takeTimeStamps(PlaybackReader& r, const uint8_t* payload);
  bool push(PlaybackReader& r, VideoPin& pin);
  void raisePendingEnd(PlaybackReader& r, VideoPin& pin);

  PlaybackCore& core_;
  bool progress_ = false;
};

VideoPin* pinOf(PlaybackCore& core, const PlaybackReader& r) {
  if (r.slot < 1 || r.slot > kPlaybackChannelCount) return nullptr;
  return core.playbackPins[r.slot].get();
}

void Pass::removeStopped() {
  for (PlaybackReader* r : core_.readers.chain()) {
    if (r->playState != 3) continue;
    if (VideoPin* pin = pinOf(core_, *r)) {
      if (pin->LockFillBuffer()) {
        pin->resetForRemoval();
        pin->unlockFillBuffer();
      }
    }
    std::shared_ptr<platform::Event> removed = r->removeEvent;
    core_.readers.remove(r->slot);
    removed->set();
    progress_ = true;
    return;  // one per pass
  }
}

void Pass::replay(PlaybackReader& r, VideoPin& pin) {
  r.replayMark = false;
  pin.controls.endReached = false;
  r.stream.empty();
  r.framePending = false;
  r.endPending = 0;
  r.dataEnded = false;
  r.resyncFrom = r.damagedAt = -1;
  r.resyncEntry = 0;
  r.haveVideoTimeStamp = r.haveAudioTimeStamp = false;
  pin.controls.currentEntry = 1;
  if (r.direction == 1) {
    positionAtEnd(r);
  } else {
    r.currentEntry = r.request.dwStartIndex - 1;
    r.stream.filePosition = r.startOffset;
  }
  platform::trace("QMXPB CH%d: Replay is ok\n", r.slot);
  progress_ = true;
}

bool Pass::resetReader(PlaybackReader& r, VideoPin& pin) {
  if (!pin.LockFillBuffer()) return true;  // tried again in the next pass
  pin.controls.resetRequest = false;
  r.framePending = false;
  r.endPending = 0;
  r.dataEnded = false;
  r.resyncFrom = r.damagedAt = -1;
  r.resyncEntry = 0;
  r.previousVideoTimeStamp = r.currentVideoTimeStamp = 0;
  r.previousAudioTimeStamp = r.currentAudioTimeStamp = 0;
  r.haveVideoTimeStamp = r.haveAudioTimeStamp = false;
  r.interval = 0;
  r.referenceState = 0;
  pin.recreateSemaphores();
  r.currentEntry = pin.controls.currentEntry.load();

  const uint8_t kind = r.streamKind();
  const bool forward = r.direction == 0;
  if (streamKindMjpeg(kind) || streamKindFamily1Mpeg4(kind)) {
    uint32_t offset = 0;
    r.stream.empty();
    r.index.clear();
    if (SeekIndexEntry(r.index, &r.segment, r.currentEntry, &offset) == 1) {
      r.stream.filePosition = offset;
      const int loaded = forward
                             ? QueueForwardBuffByReader(r.streamFd.get(), r.stream, r.startOffset)
                             : ReloadBuffByReader(r.streamFd.get(), r.stream, r.startOffset);
      if (loaded != 1) {
        platform::trace("QMXPB CH%d: reset, reading at entry %u failed\n", r.slot, r.currentEntry);
        r.playState = 3;
      }
    } else {
      platform::trace("QMXPB CH%d: reset, entry %u not in the index\n", r.slot, r.currentEntry);
      r.playState = 3;
    }
  } else if (streamKindPredicted(kind)) {
    ++r.currentEntry;
    if (PositionBackward(r) != 1) {
      platform::trace("QMXPB CH%d: reset, no key frame before entry %u\n", r.slot, r.currentEntry);
    } else if (forward) {
      r.currentEntry = r.currentEntry > 1 ? r.currentEntry - 1 : 1;
    } else {
      // Backward play steps back before each frame: one ahead of the key frame
      // found, so that it is the first picture going backwards.
      ++r.currentEntry;
    }
  }
  pin.setRunning();
  pin.unlockFillBuffer();
  progress_ = true;
  return true;
}

bool Pass::atEnd(const PlaybackReader& r) const {
  if (r.dataEnded) return true;
  uint32_t limit = r.request.dwEndIndex;
  if (r.speed != 0) {
    // Fast play ends at the last picture it can show, and never beyond the range.
    const uint32_t last =
        streamKindPredicted(r.streamKind()) ? r.lastKeySequence : r.lastVideoSequence;
    if (last < limit) limit = last;
  }
  if (r.direction == 0) return r.currentEntry >= limit;
  return r.currentEntry <= r.request.dwStartIndex;
}

// The end of the readable data (a file cut short, or damage that runs to its
// end) ends the play as the last entry does: reading stops until a seek, a
// replay or a change of direction, and the direction's end event goes out
// once the pin has shown the frames read before it (a receiver that acts on
// the event loses none of them). Played without the index, the end is the
// end of the stream.
int Pass::endOfData(PlaybackReader& r, int64_t frameAt) {
  r.dataEnded = true;
  r.resyncFrom = r.damagedAt = -1;
  r.resyncEntry = 0;
  if (frameAt >= 0) {
    r.stream.empty();
    r.stream.filePosition = frameAt;
  }
  if (r.request.bIndexOff == 0)
    r.endPending = r.direction == 0 ? QMXPB_CALL_PLAY_FORWARD_END : QMXPB_CALL_PLAY_REWIND_END;
  else if (r.request.bIndexOff == 1)
    r.endPending = QMXPB_CALL_END_OF_STREAM;
  platform::trace("QMXPB CH%d: no more readable frames after entry %u\n", r.slot, r.currentEntry);
  progress_ = true;
  return 0;
}

void Pass::raisePendingEnd(PlaybackReader& r, VideoPin& pin) {
  if (r.endPending == 0 || !pin.ringDrained()) return;
  const int code = r.endPending;
  r.endPending = 0;
  // As at the last entry, play in the same direction starts again.
  pin.controls.endReached = true;
  if (code == QMXPB_CALL_PLAY_FORWARD_END || code == QMXPB_CALL_PLAY_REWIND_END)
    pin.raiseEnd(r.oemPath.c_str(), code);
  else
    core_.raiseEvent(r.slot, code, nullptr);
  progress_ = true;
}

void Pass::takeTimeStamps(PlaybackReader& r, const uint8_t* payload) {
  const ParsedFrameHeader& h = r.frame;
  if (r.currentEntry == 1) {
    r.previousVideoTimeStamp = r.currentVideoTimeStamp = 0;
    r.previousAudioTimeStamp = r.currentAudioTimeStamp = 0;
    r.haveVideoTimeStamp = r.haveAudioTimeStamp = false;
    r.interval = 0;
  }
  if (isVideoFrameKind(h.frameKind))
    r.audioFrame = false;
  else if (isAudioFrameKind(h.frameKind))
    r.audioFrame = true;

  uint32_t ts = h.timeStamp;
  if (r.family == kFamilyTimeStamp90kHz) {
    bool fromPayload = false;
    if (ts == 0) {
      uint32_t ticks = 0;
      if (streamcore::ReadStreamTime(payload, h.length, &ticks, nullptr) > 0) ts = ticks;
      fromPayload = true;
    }
    if (fromPayload || r.header.version < kVersionWithMsTimeStamps) ts /= kTicksPerMs;
  }
  if (!r.audioFrame) {
    r.previousVideoTimeStamp = r.currentVideoTimeStamp;
    r.currentVideoTimeStamp = ts;
    r.interval = r.haveVideoTimeStamp ? absDiff(ts, r.previousVideoTimeStamp) : 0;
    r.haveVideoTimeStamp = true;
  } else {
    r.previousAudioTimeStamp = r.currentAudioTimeStamp;
    r.currentAudioTimeStamp = ts;
    r.interval = r.haveAudioTimeStamp ? absDiff(ts, r.previousAudioTimeStamp) : 0;
    if (r.interval > kAudioGapMs) r.interval = kAudioGapPlayMs;
    r.haveAudioTimeStamp = true;
  }
}

// Forward reading met a frame that is not whole (damaged, or cut by the end
// of the file) at r.damagedAt. With an index, reading goes on at the first
// entry behind it that is a whole key frame: the frames between are predicted
// from pictures the damage took, and a decoder fed them (or the damaged frame
// before them) shows rubbish or nothing at all, up to the end of the file.
// Without one, it goes on at the next good frame header. True with the stream
// buffer loaded there; false while the search goes on in the next pass, or at
// the end of the readable data (damage that runs to the end of the file).
bool Pass::resync(PlaybackReader& r) {
  progress_ = true;
  int64_t at = 0;
  int found = kScanNone;
  if (r.hasIndex) {
    if (r.resyncEntry == 0) r.resyncEntry = r.currentEntry + 1;
    found = FindWholeKeyFrame(r, r.damagedAt, &r.resyncEntry, kResyncEntriesPerPass, &at);
  } else {
    found = FindFrameHeader(r.streamFd.get(), r.resyncFrom, fileSize(r.streamFd.get()),
                            kResyncBytesPerPass, &at);
    if (found == kScanMore) r.resyncFrom = at;
  }
  if (found == kScanMore) return false;
  const int64_t damagedAt = r.damagedAt;
  r.resyncFrom = r.damagedAt = -1;
  r.resyncEntry = 0;
  if (found != kScanFound) {
    endOfData(r, damagedAt);
    return false;
  }
  StreamBuffer& b = r.stream;
  b.empty();
  b.filePosition = at;
  if (QueueForwardBuffByReader(r.streamFd.get(), b, r.startOffset) != 1) {
    endOfData(r, damagedAt);
    return false;
  }
  r.freshDecoder = true;
  platform::trace("QMXPB CH%d: damaged frame at %lld, reading on at %lld\n", r.slot,
                  static_cast<long long>(damagedAt), static_cast<long long>(at));
  return true;
}

// Forward: the next frame, whole in the stream buffer. 1 read; 0 nothing
// this pass (the end of the readable data, or damage still being stepped over).
int Pass::readForward(PlaybackReader& r, ParsedFrameHeader& h, size_t& headerSize,
                      int64_t& frameAt) {
  StreamBuffer& b = r.stream;
  bool resynced = false;
  if (r.resyncFrom >= 0) {
    if (!resync(r)) return 0;
    resynced = true;
  } else if (PositionForward(r) != 1) {
    return endOfData(r, b.fill > 0 ? b.fileOffset + b.readOffset : -1);
  }
  for (;;) {
    b.savedReadOffset = b.readOffset;
    frameAt = b.fileOffset + static_cast<int64_t>(b.readOffset);
    if (ParseFrameHeader(b.data.get() + b.readOffset, b.unread(), h, &headerSize) == 1 &&
        h.length <= kMaxFramePayload) {
      b.readOffset += headerSize;
      if (b.unread() >= h.length) return 1;
      // The payload runs past the buffer: load on, keeping what is there.
      QueueForwardBuffByReader(r.streamFd.get(), b, r.startOffset);
      if (b.unread() >= h.length) return 1;
    }
    r.damagedAt = frameAt;
    r.resyncFrom = frameAt + 1;
    // One step over damage per pass; a longer search goes on in the next.
    if (resynced || !resync(r)) return 0;
    resynced = true;
  }
}

// Backward (with an index): the frame of the entry the walk chose. A frame
// there that is not whole is stepped over: the walk goes on towards the start.
int Pass::readBackward(PlaybackReader& r, ParsedFrameHeader& h, size_t& headerSize,
                       int64_t& frameAt) {
  StreamBuffer& b = r.stream;
  if (PositionBackward(r) != 1) return endOfData(r, -1);
  frameAt = b.fileOffset + static_cast<int64_t>(b.readOffset);
  bool whole = ParseFrameHeader(b.data.get() + b.readOffset, b.unread(), h, &headerSize) == 1 &&
               h.length <= kMaxFramePayload;
  if (whole && b.unread() < headerSize + h.length) {
    b.empty();
    b.filePosition = frameAt;
    whole = ReloadBuffByReader(r.streamFd.get(), b, r.startOffset) == 1 &&
            ParseFrameHeader(b.data.get(), b.unread(), h, &headerSize) == 1 &&
            b.unread() >= headerSize + h.length;
  }
  if (!whole) {
    const uint32_t start = r.request.dwStartIndex < 1 ? 1 : r.request.dwStartIndex;
    if (r.currentEntry <= start) return endOfData(r, -1);
    platform::trace("QMXPB CH%d: damaged frame at entry %u stepped over\n", r.slot, r.currentEntry);
    r.freshDecoder = true;
    progress_ = true;
    return 0;
  }
  b.readOffset += headerSize;
  return 1;
}

// Reads the next frame into the stream buffer. 1 a frame was read (pending
// unless it is one that is never delivered); 0 none this pass.
int Pass::readFrame(PlaybackReader& r) {
  StreamBuffer& b = r.stream;
  int64_t frameAt = -1;
  ParsedFrameHeader h;
  size_t headerSize = 0;
  const int read = r.direction == 0 ? readForward(r, h, headerSize, frameAt)
                                    : readBackward(r, h, headerSize, frameAt);
  if (read != 1) return read;
  r.frame = h;
  r.frameHeaderSize = headerSize;
  r.currentEntry = (h.mask & recfile::kFieldSequence) ? h.sequence : 0;
  // A rebuilt index counts the whole frames, which need not be the frames'
  // own sequence numbers where damage took some.
  if (r.index.rebuilt()) {
    if (const uint32_t entry = r.index.entryAt(frameAt)) r.currentEntry = entry;
  }
  const uint8_t* payload = b.data.get() + b.readOffset;
  takeTimeStamps(r, payload);

  if (r.direction == 1) {
    const uint8_t kind = playbackFrameKind(r.streamKind(), h.frameKind);
    if (kind == kKindMpeg4Family1 && r.speed <= 2) {
      if (GetMP4RefFlag(r) != 1) r.referenceState = 0;
    } else {
      r.referenceState = 0;
    }
  }

  // Frames marked with the swapped magic are never delivered; nor is audio,
  // which this library does not play.
  if (((h.mask & recfile::kFieldMagic) && h.magic == recfile::kMagicSwapped) || r.audioFrame) {
    b.readOffset += h.length;
    return 1;
  }
  r.framePending = true;
  return 1;
}

bool Pass::push(PlaybackReader& r, VideoPin& pin) {
  // A full ring is never waited for: the other channels go on, and the pin
  // wakes this thread when it frees a slot.
  if (!pin.takeFreeSlot()) return false;
  StreamBuffer& b = r.stream;
  const ParsedFrameHeader& h = r.frame;
  const uint8_t* payload = b.data.get() + b.readOffset;
  PinFrameSlot& s = pin.writeSlot();

  s.family = r.family;
  try {
    if (s.payload.size() < h.length + kPayloadPadding) s.payload.resize(h.length + kPayloadPadding);
  } catch (const std::bad_alloc&) {
    s.payload.clear();
  }
  if (s.payload.size() >= h.length + kPayloadPadding) {
    std::memcpy(s.payload.data(), payload, h.length);
    std::memset(s.payload.data() + h.length, 0, kPayloadPadding);
    s.payloadLength = h.length;
  } else {
    s.payloadLength = 0;
  }
  const uint8_t streamKind = r.streamKind();
  const uint8_t frameKind = playbackFrameKind(streamKind, h.frameKind);
  const bool backward = r.direction == 1;
  if (backward && frameKind == kKindMpeg4Family1 && r.speed <= 2 && r.referenceLength > 0) {
    s.reference.swap(r.reference);
    s.referenceLength = r.referenceLength;
    r.referenceLength = 0;
  } else {
    s.referenceLength = 0;
  }
  std::memset(s.path, 0, sizeof s.path);
  std::memcpy(s.path, r.oemPath.data(), std::min(r.oemPath.size(), sizeof s.path - 1));
  s.entry = r.currentEntry;
  s.freshDecoder = r.freshDecoder;
  r.freshDecoder = false;
  s.streamKind = streamKind;
  s.frameKind = frameKind;
  s.payloadOffset = 0;
  if (r.family == kFamilyTimeStamp90kHz &&
      (h.frameKind == kKindMpeg4 || h.frameKind == kKindJpeg || h.frameKind == kKindMpeg4Family1))
    s.payloadOffset = (h.length > 20 && (payload[20] & 0x7F) == kPictureInfoMark)
                          ? kDeviceHeaderLong
                          : kDeviceHeaderShort;
  s.width = h.width;
  s.height = h.height;
  s.referenceState = r.referenceState;
  s.downloadFlag = 0;
  s.percent = 0;
  if (r.frameCount > 0 && r.currentEntry >= 2) {
    const uint64_t percent = static_cast<uint64_t>(r.currentEntry) * 100 / r.frameCount;
    s.percent = static_cast<uint8_t>(percent > 100 ? 100 : percent);
  }
  s.videoSystem = h.videoSystem;
  s.d1 = h.d1;
  s.twoFields = h.pictureBits & 1;
  s.channelByte = h.camera;
  s.frameCount = r.frameCount;
  s.startIndex = r.request.dwStartIndex;
  s.endIndex = r.request.dwEndIndex;
  std::memset(s.headerText, 0, sizeof s.headerText);
  std::memcpy(s.headerText, r.headerText.data(),
              std::min(r.headerText.size(), sizeof s.headerText - 1));
  s.eventBits = h.eventBits;

  if (r.currentEntry == 1) r.firstVideoTimeStamp = r.currentVideoTimeStamp;
  const uint32_t elapsedSeconds = (r.currentVideoTimeStamp - r.firstVideoTimeStamp) / 1000;
  s.deviceTimeValid = r.startTimeValid ? 1 : 0;
  s.deviceTime = {};
  if (r.startTimeValid)
    s.deviceTime =
        h.deviceTime.wYear != 0 ? h.deviceTime : plusSeconds(r.startTime, elapsedSeconds);
  s.secondTimeValid = r.secondTimeValid ? 1 : 0;
  s.secondTime = {};
  if (r.secondTimeValid)
    s.secondTime = (h.mask & recfile::kFieldTime) && h.secondTime.wYear != 0
                       ? h.secondTime
                       : plusSeconds(r.secondTime, elapsedSeconds);
  s.previousTimeStamp = r.previousVideoTimeStamp;
  s.timeStamp = r.currentVideoTimeStamp;
  s.interval = r.interval;
  s.duration = r.duration;
  s.callbacks = r.callbacks;

  pin.controls.endIndex = r.request.dwEndIndex;
  pin.controls.lastVideoSequence = r.lastVideoSequence;
  pin.controls.lastKeySequence = r.lastKeySequence;
  pin.controls.audioOn = r.audioOn.load();
  pin.controls.pictureFormat = r.request.bPictureFormat;
  pin.commitWrite();

  b.readOffset += h.length;
  r.framePending = false;
  return true;
}

bool Pass::run() {
  removeStopped();
  for (PlaybackReader* rp : core_.readers.chain()) {
    PlaybackReader& r = *rp;
    VideoPin* pin = pinOf(core_, r);
    if (!pin) continue;
    raisePendingEnd(r, *pin);
    const uint8_t state = r.playState;
    if (state == 1 || state == 3) continue;
    if (r.replayMark && state == 0) replay(r, *pin);
    bool reset = false;
    if (pin->controls.resetRequest) {
      if (!resetReader(r, *pin)) return false;
      reset = true;
      if (r.playState == 3) continue;
    }
    if (!r.framePending && !reset && atEnd(r)) continue;
    if (!r.framePending) {
      if (readFrame(r) != 1) continue;
      progress_ = true;
    }
    if (r.framePending && push(r, *pin)) progress_ = true;
  }
  return true;
}

}  // namespace

bool CReaderThread::Create(const std::shared_ptr<PlaybackCore>& core) {
  if (core->readerThread.running()) return true;
  std::shared_ptr<PlaybackCore> keep = core;
  const bool started = core->readerThread.start(
      "replay reader", [keep](platform::Event& close) { Run(*keep, close); });
  if (!started) platform::trace("QMXPB: the reader thread could not start\n");
  return started;
}

bool CReaderThread::Stop(PlaybackCore& core) {
  return core.readerThread.stop(kStopWaitMs);
}

int CReaderThread::Run(PlaybackCore& core, platform::Event& close) {
  for (;;) {
    const int got = platform::waitAny({&close, &core.listLock}, kListLockWaitMs);
    if (got == 0) return 1;
    if (got != 1) {
      platform::trace("???#%d QMXPB: Lock list error. \n", 0);
      return 0;
    }
    Pass pass(core);
    const bool goOn = pass.run();
    core.listLock.set();
    if (!goOn) return 0;
    // A pass that moved something goes round again after a breath that lets
    // Add take the list; an idle one waits to be woken.
    if (pass.progress())
      platform::sleepMs(1);
    else
      platform::waitAny({&close, &core.readerWake}, kIdleWaitMs);
  }
}

}  // namespace replaycore
