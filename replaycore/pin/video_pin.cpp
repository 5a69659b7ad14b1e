/*
 * Moves frames from the reader thread to the image callback through a ring counted by two
 * semaphores. The producer takes a free count, fills the slot at the write index and commits it as
 * a filled count. The pin's thread loops over fillStep, which waits until the head frame is due,
 * takes the filled count, delivers the picture and gives the free count back. A step runs under
 * the fill-step lock, so another thread that holds it finds no frame half delivered. Nothing is
 * delivered until setRunning is called.
 */
#include "replaycore/pin/video_pin.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/log/log.h"
#include "platform/time/time.h"

namespace replaycore {
namespace {

// Idle steps (no frame, paused, locked) wait this long unless woken earlier.
constexpr int kIdleWaitMs = 10;
// A picture due later than this is looked at again meanwhile.
constexpr int64_t kLongestWaitMs = 1000;

// The result is a length of time, not a date: wDay holds the number of days, and year and month
// stay 0.
platform::SystemTime spanAsTime(const DurationSpan& d) {
  platform::SystemTime t{};
  t.wDay = static_cast<uint16_t>(d.days);
  t.wHour = d.hours;
  t.wMinute = d.minutes;
  t.wSecond = d.seconds;
  t.wMilliseconds = d.milliseconds;
  return t;
}

}  // namespace

// Mirrors the initialisers in the struct. A field added there needs its default here too, or its
// value carries over into the next recording.
void PinControls::clear() {
  for (auto& o : options) o = 0;
  audioOn = false;
  playState = 0;
  speed = 0;
  direction = 0;
  endReached = false;
  stepDone = false;
  hasIndex = false;
  currentEntry = 0;
  videoOff = false;
  resetRequest = false;
  pictureFormat = 1;
  endIndex = 0;
  timeStamp = 0;
  lastVideoSequence = 0;
  lastKeySequence = 0;
  reanchor = true;
}

VideoPin::VideoPin(int channel, bool download, PinHost& host)
    : channel_(channel), download_(download), host_(host) {}

VideoPin::~VideoPin() {
  stopThread();
}

// A timeout and a closing pin both return false with the lock not held, so unlockFillBuffer may
// follow only a true result.
bool VideoPin::LockFillBuffer() {
  if (fillLock_.lock(kLockWaitMs, &closing_) == platform::StoppableLock::Result::Acquired)
    return true;
  platform::trace("???#%d QMXPB CH%d: Wait m_hListenLockEvent error. \n", 0, channel_);
  return false;
}

void VideoPin::unlockFillBuffer() {
  fillLock_.unlock();
}

// Drains both counts before refilling, then frees one slot fewer than the ring has: 29 for a ring
// of 30. With one slot held back, the write index cannot catch up with the slot being delivered.
void VideoPin::emptyRingCounts() {
  while (filled_.tryAcquire()) {
  }
  while (free_.tryAcquire()) {
  }
  free_.release(ringSize_.load() - 1);
  writeIndex_ = 0;
  readIndex_ = 0;
  headDue_ = false;
}

void VideoPin::sizeRing(int ringSize) {
  if (ringSize < 2 || ringSize > kRingSlots) ringSize = kRingSlots;
  ringSize_ = ringSize;
  emptyRingCounts();
}

void VideoPin::recreateSemaphores() {
  emptyRingCounts();
}

void VideoPin::resetRing() {
  emptyRingCounts();
  controls.clear();
  for (PinFrameSlot& slot : ring_) {
    slot.release();
    slot = PinFrameSlot{};
  }
  pacing_.restart();
}

void VideoPin::resetForRemoval() {
  for (PinFrameSlot& slot : ring_) slot.release();
  emptyRingCounts();
  decoder_.deleteAll();
  pacing_.restart();
}

void VideoPin::Reset() {
  controls.clear();
  decoder_.resetMpeg4();
  pacing_.restart();
  headDue_ = false;
}

bool VideoPin::takeFreeSlot() {
  return free_.tryAcquire();
}

// The count is released after the slot is filled, because from then on the pin's thread may read
// it.
void VideoPin::commitWrite() {
  writeIndex_ = (writeIndex_ + 1) % ringSize_.load();
  filled_.release();
  wake_.set();
}

void VideoPin::setRunning() {
  running_.set();
  wake_.set();
}

// A step already past its running check still delivers its frame. A caller on another thread that
// needs the pictures to end at once must hold the fill-step lock.
void VideoPin::clearRunning() {
  running_.reset();
}

bool VideoPin::startThread(std::shared_ptr<void> keepAlive) {
  if (thread_.running()) return true;
  // An earlier stopThread leaves closing_ set, and with it set the lock wait in fillStep would end
  // the new thread.
  closing_.reset();
  std::shared_ptr<VideoPin> self = shared_from_this();
  const bool started = thread_.start(
      "replay pin " + std::to_string(channel_), [self, keepAlive](platform::Event& stop) {
        for (;;) {
          const int waitMs = self->fillStep(stop);
          if (waitMs < 0) return;
          if (waitMs > 0) platform::waitAny({&stop, &self->closing_, &self->wake_}, waitMs);
        }
      });
  if (!started) platform::trace("QMXPB CH%d: the video thread could not start\n", channel_);
  return started;
}

bool VideoPin::stopThread() {
  closing_.set();
  return thread_.stop(kStopWaitMs);
}

int VideoPin::fillStep(platform::Event& stop) {
  if (stop.isSet()) return -1;
  platform::LockGuard guard(fillLock_, platform::kInfinite, &closing_);
  if (!guard.owns()) return -1;
  if (!running_.isSet()) return kIdleWaitMs;
  const uint8_t state = controls.playState;
  if (state == kPlayStatePause) return kIdleWaitMs;
  const bool step = state == kPlayStateStep;
  if (step && controls.stepDone) return kIdleWaitMs;
  // The exchange takes and clears the request in one operation, so one set just afterwards is kept
  // for the next step. The waiting head then gets a new due time.
  if (controls.reanchor.exchange(false)) {
    pacing_.restart();
    headDue_ = false;
  }
  if (filled_.count() <= 0) return kIdleWaitMs;

  PinFrameSlot& slot = ring_[readIndex_];
  const int64_t now = static_cast<int64_t>(platform::perfCounter());
  if (!step) {
    if (!headDue_) {
      const uint32_t wanted = wantedInterval(slot.interval, slot.streamKind, controls.speed,
                                             controls.audioOn, controls.hasIndex);
      headDeadlineUs_ = pacing_.due(wanted, now);
      headDue_ = true;
    }
    if (now < headDeadlineUs_) {
      // Rounds up so the wait does not end before the deadline: 1500 microseconds left give 2 ms,
      // and 1 microsecond gives 1 ms instead of a busy loop.
      const int64_t ms = (headDeadlineUs_ - now + 999) / 1000;
      return static_cast<int>(ms > kLongestWaitMs ? kLongestWaitMs : ms);
    }
  }
  // Taken only once the frame is due, so until then it stays in the ring and a reset between two
  // steps can still drop it.
  if (!filled_.tryAcquire()) return kIdleWaitMs;
  if (step) {
    // Exactly one picture per step command, shown at once; play after it
    // starts a new timeline.
    controls.stepDone = true;
    pacing_.restart();
  } else {
    pacing_.shown(headDeadlineUs_);
  }
  headDue_ = false;

  deliver(slot);

  // The slot goes back to the producer only after deliver has returned, since its payload may be
  // overwritten as soon as it counts as free.
  readIndex_ = (readIndex_ + 1) % ringSize_.load();
  free_.release();
  host_.wakeReader();
  return 0;
}

void VideoPin::raiseEnd(const char* path, long code) {
  char text[300];
  std::snprintf(text, sizeof text, "File.Path=%s\n", path);
  host_.raiseEvent(reportedChannel(), code, text);
}

void VideoPin::deliver(PinFrameSlot& slot) {
  controls.timeStamp = slot.timeStamp;
  controls.currentEntry = slot.entry;
  controls.endIndex = slot.endIndex;
  const bool forward = controls.direction == 0;

  // Whether this picture ends the play. Its end event goes out after the
  // picture, so whoever acts on the event has seen the picture already.
  long endCode = 0;
  // Once endReached is set, no further end event goes out until a control clears it. Example: with
  // endIndex 900 and last video frame 898, normal forward playback ends at 898, while a download
  // pin goes on to 900.
  if (!controls.endReached) {
    if (forward && slot.entry >= slot.endIndex) {
      endCode = QMXPB_CALL_PLAY_FORWARD_END;
    } else if (forward && !download_) {
      // Recordings with sound end at their last video frame, which need not
      // be the last entry of the index; fast play ends at the last key frame.
      // Stepping or paused at normal speed still shows every picture.
      const bool byKeyFrames = controls.speed != 0 && streamKindPredicted(slot.streamKind);
      const uint32_t last =
          byKeyFrames ? controls.lastKeySequence.load() : controls.lastVideoSequence.load();
      if (slot.entry == last) endCode = QMXPB_CALL_PLAY_FORWARD_END;
    } else if (!forward && slot.entry <= slot.startIndex) {
      endCode = QMXPB_CALL_PLAY_REWIND_END;
    }
  }
  if (endCode != 0) {
    controls.endReached = true;
    if (endCode == QMXPB_CALL_PLAY_FORWARD_END) slot.percent = 100;
  }

  DecodeRequest request;
  request.videoOff = controls.videoOff;
  request.bgr24 = controls.pictureFormat != 0;
  for (int i = 0; i < 3; ++i) request.options[i] = controls.options[i];
  request.backward = !forward;
  request.speed = controls.speed;
  DecodedPicture picture;
  // A failed decode does not hold the frame back: the callback still gets its index, times and
  // texts, with width and height 0 when there are no pixels.
  if (decoder_.decode(slot, request, picture) != 1)
    platform::trace("QMXPB CH%d: skip frame %u\n", channel_, slot.entry);

  PBRawImageInfoBlock block{};
  block.pImage = picture.pixels;
  block.nWidth = picture.pixels ? picture.width : 0;
  block.nHeight = picture.pixels ? picture.height : 0;
  block.bPlayPercent = slot.percent;
  block.bDeviceTimeValid = slot.deviceTimeValid;
  block.bSecondTimeValid = slot.secondTimeValid;
  block.bVideoSystem = slot.videoSystem;
  block.bD1 = slot.d1;
  block.bChannelByte = slot.channelByte;
  block.dwIndexEntry = slot.entry;
  if (slot.deviceTimeValid) block.stDeviceTime = slot.deviceTime;
  if (slot.secondTimeValid) block.stSecondTime = slot.secondTime;
  block.stDuration = spanAsTime(slot.duration);
  static_assert(sizeof block.chPath == sizeof slot.path);
  std::memcpy(block.chPath, slot.path, sizeof block.chPath);
  block.chPath[sizeof block.chPath - 1] = 0;
  static_assert(sizeof block.chHeaderText == sizeof slot.headerText);
  std::memcpy(block.chHeaderText, slot.headerText, sizeof block.chHeaderText);
  block.chHeaderText[sizeof block.chHeaderText - 1] = 0;
  block.bEventBits = slot.eventBits;

  if (slot.callbacks.pfnImage)
    slot.callbacks.pfnImage(reportedChannel(), reinterpret_cast<long>(&block), slot.callbacks.lUser,
                            download_ ? channel_ : 0);
  if (endCode != 0) raiseEnd(slot, endCode);
}

}  // namespace replaycore
