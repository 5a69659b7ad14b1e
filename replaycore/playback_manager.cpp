/*
 * Carries out play, seek and download commands by changing state that the reader thread and the
 * pins' threads act on. Add opens a recording into a reader, prepares the channel's pin, enters
 * the reader in the shared list and then starts the threads. Later control calls write the wanted
 * state to the reader and its pin, then wake both threads. Changes that must fall between two
 * pictures are made under the pin's fill-step lock. Downloads go through a single job guarded by
 * its own mutex.
 */
#include "replaycore/playback_manager.h"

#include "platform/log/log.h"
#include "replaycore/reader/reader_thread.h"
#include "replaycore/session/session_open.h"

namespace replaycore {
namespace {

constexpr uint32_t kAddListWaitMs = 15000;
constexpr uint32_t kStopWaitMs = 5000;
constexpr int kRingWithAudio = 50;
constexpr int kRingVideoOnly = 30;

bool validChannel(int channel) {
  return channel >= 1 && channel <= kPlaybackChannelCount;
}

// Holds a pin's fill-step lock for a scope.
class PinLock {
 public:
  // Taking the lock can fail, so a scope that relies on it must ask owns() first; the destructor
  // releases only what was taken.
  explicit PinLock(VideoPin& pin) : pin_(pin), owns_(pin.LockFillBuffer()) {}
  ~PinLock() {
    if (owns_) pin_.unlockFillBuffer();
  }
  PinLock(const PinLock&) = delete;
  PinLock& operator=(const PinLock&) = delete;
  bool owns() const { return owns_; }

 private:
  VideoPin& pin_;
  bool owns_;
};

}  // namespace

PlaybackCore::PlaybackCore() = default;

// Returns a copy, so the caller can call out without holding the mutex, and a concurrent
// setCallbacks does not change the block in use.
QMXPB_CALLBACKS PlaybackCore::callbacks() {
  std::lock_guard hold(callbackMutex_);
  return callbacks_;
}

void PlaybackCore::setCallbacks(const QMXPB_CALLBACKS& block) {
  std::lock_guard hold(callbackMutex_);
  callbacks_ = block;
}

void PlaybackCore::setProgressSink(DownloadProgressSink sink, long user) {
  std::lock_guard hold(callbackMutex_);
  progressSink_ = sink;
  progressUser_ = user;
}

// The sink and callbacks are copied under the mutex but called after it is released. A callback
// that sets new callbacks would otherwise block on the mutex its own thread holds.
int PlaybackCore::reportDownload(long channel, const DownloadProgress& progress) {
  DownloadProgressSink sink;
  long user;
  QMXPB_CALLBACKS block;
  {
    std::lock_guard hold(callbackMutex_);
    sink = progressSink_;
    user = progressUser_;
    block = callbacks_;
  }
  if (sink) return sink(channel, progress, user);
  if (!block.pfnEvent) return 0;
  const std::string text = DownloadStatusText(progress);
  return block.pfnEvent(channel, QMXPB_CALL_DL_NOTIFY, reinterpret_cast<long>(text.c_str()),
                        block.lUser);
}

void PlaybackCore::raiseEvent(long channel, long code, const char* text) {
  const QMXPB_CALLBACKS block = callbacks();
  if (block.pfnEvent) block.pfnEvent(channel, code, reinterpret_cast<long>(text), block.lUser);
}

CDVRPlayback::CDVRPlayback() : core_(std::make_shared<PlaybackCore>()) {
  for (int n = 1; n <= kPlaybackChannelCount; ++n) {
    // The pin keeps only a plain reference to the core, because the core owns the pin. A running
    // pin thread holds the core through the pointer given to startThread.
    core_->playbackPins[n] = std::make_shared<VideoPin>(n, false, *core_);
    core_->downloadPins[n] = std::make_shared<VideoPin>(n, true, *core_);
  }
}

CDVRPlayback::~CDVRPlayback() {
  Exit();
}

// A null block takes the callbacks away and still succeeds.
int CDVRPlayback::Initial(const QMXPB_CALLBACKS* block) {
  core_->setCallbacks(block ? *block : QMXPB_CALLBACKS{});
  return 1;
}

bool CDVRPlayback::startReaderThread() {
  return CReaderThread::Create(core_);
}

// Channel 0 asks for a free one. Its number is written back before the recording is opened, so it
// stays changed when a later step fails. A channel that already has a reader is refused.
int CDVRPlayback::Add(long* channel, PlayRequest* request, const QMXPB_CALLBACKS* callbacks) {
  if (!channel || !request) return 0;
  PlaybackCore& core = *core_;
  long ch = *channel;
  if (ch == 0) {
    ch = core.readers.findFree(kPlaybackChannelCount);
    if (ch == 0) return 0;
    *channel = ch;
  }
  if (!validChannel(static_cast<int>(ch))) return 0;
  if (core.readers.get(static_cast<int>(ch))) return 0;
  std::shared_ptr<VideoPin> pin = core.playbackPins[ch];
  if (!pin) return 0;

  auto reader = std::make_shared<PlaybackReader>();
  reader->slot = static_cast<int>(ch);
  reader->callbacks = callbacks ? *callbacks : core.callbacks();
  {
    // The pin is emptied and stopped before the recording is opened. The lock is not held during
    // the opening, but the pin delivers nothing meanwhile because its running event is clear.
    PinLock lock(*pin);
    if (!lock.owns()) return 0;
    pin->resetRing();
    pin->clearRunning();
  }
  const int opened = openRecording(*request, *reader);
  if (opened != 1) return opened;

  {
    PinLock lock(*pin);
    if (!lock.owns()) return -1;
    PinControls& c = pin->controls;
    c.playState = request->bPlayState;
    c.speed = request->bSpeed;
    c.direction = request->bDirection;
    // The stream kind is known only after the opening, so the ring is sized here. One slot is held
    // back, which leaves 49 usable with sound and 29 without.
    pin->sizeRing(streamKindHasAudio(reader->streamKind()) ? kRingWithAudio : kRingVideoOnly);
    c.hasIndex = reader->hasIndex;
    c.endIndex = request->dwEndIndex;
    c.pictureFormat = request->bPictureFormat;
    c.audioOn = reader->audioOn.load();
    c.lastVideoSequence = reader->lastVideoSequence;
    c.lastKeySequence = reader->lastKeySequence;
    c.reanchor = true;
  }

  // The result is the index of the event that ended the wait: 0 means closing, 1 means the list is
  // ours, and anything else fails with -1.
  const int got = platform::waitAny({&core.closeEvent, &core.listLock}, kAddListWaitMs);
  if (got == 0) return 0;
  if (got != 1) return -1;
  const bool added = core.readers.add(reader);
  // Given back before the result is looked at, so a refused reader does not leave the list locked.
  core.listLock.set();
  if (!added) return 0;

  pin->startThread(core_);
  pin->setRunning();
  startReaderThread();
  core.wakeReader();
  return 1;
}

// Does not take the reader out of the list itself. It marks the reader with playState 3, wakes the
// reader thread and waits up to 5 s for removeEvent. A 0 from that wait means the removal was not
// confirmed in time; the mark stays.
int CDVRPlayback::Stop(int channel) {
  PlaybackCore& core = *core_;
  std::shared_ptr<PlaybackReader> reader = core.readers.get(channel);
  if (!validChannel(channel) || !reader) return 0;
  std::shared_ptr<VideoPin> pin = core.playbackPins[channel];
  std::shared_ptr<platform::Event> removed = reader->removeEvent;
  {
    if (!pin) return 0;
    PinLock lock(*pin);
    if (!lock.owns()) return 0;
    // No picture of the channel goes out from here on.
    pin->clearRunning();
    reader->playState = 3;
  }
  core.wakeReader();
  // Dropped before the wait so this call does not keep the reader alive; the event has its own
  // reference.
  reader.reset();
  return platform::waitAny({&core.closeEvent, removed.get()}, kStopWaitMs) == 1 ? 1 : 0;
}

int CDVRPlayback::PlayControl(int channel, uint8_t state, uint8_t direction, uint8_t speed) {
  if (!validChannel(channel)) return 0;
  PlaybackCore& core = *core_;
  std::shared_ptr<PlaybackReader> reader = core.readers.get(channel);
  std::shared_ptr<VideoPin> pin = core.playbackPins[channel];
  if (!reader || !pin) return 0;
  PlaybackReader& r = *reader;
  PinControls& c = pin->controls;

  const uint8_t oldDirection = r.direction;
  const uint8_t oldSpeed = r.speed;
  // Values out of range keep the current setting: direction 2 during backward play leaves it at 1,
  // and kKeepValue does the same for speed.
  const uint8_t newState = state <= kPlayStateRewind ? state : r.playState.load();
  const uint8_t newDirection = direction <= 1 ? direction : oldDirection;
  const uint8_t newSpeed = speed == kKeepValue ? oldSpeed : speed;
  if (!r.hasIndex && (newDirection == 1 || newSpeed == 3 || newSpeed == 4)) {
    platform::trace("QMXPB CH%d: PlayControl, It don't support. \n", channel);
    return 0;
  }

  // Only a change of direction, or between normal and fast speed, needs a reset: 0 to 2 does, 1 to
  // 2 does not. Without an index there is none.
  const bool resetDue =
      r.hasIndex && (newDirection != oldDirection || (oldSpeed == 0) != (newSpeed == 0));
  PinLock lock(*pin);
  if (resetDue && !lock.owns()) return 0;

  // In the same direction the end stays reached and only replayMark is set. Turning round clears
  // it, so the other direction can raise its own end event.
  if (c.endReached) {
    if (newDirection == oldDirection) {
      r.replayMark = true;
    } else {
      c.endReached = false;
      r.replayMark = false;
    }
  }
  // Sound goes with normal forward play only. No audio output exists, but the
  // flag decides whether the fast speeds keep their own picture intervals.
  const bool normal = newState == kPlayStatePlay && newDirection == 0 && newSpeed == 0;
  if (r.audioOn && !normal)
    r.audioOn = false;
  else if (!r.audioOn && normal && r.audioMode == 1 && streamKindHasAudio(r.streamKind()))
    r.audioOn = true;

  // Rewind is stored as pause, so the seek to 0 below finds a paused channel and shows one picture
  // of the start.
  r.playState = newState == kPlayStateRewind ? kPlayStatePause : newState;
  r.direction = newDirection;
  r.speed = newSpeed;
  c.playState = r.playState.load();
  c.direction = newDirection;
  c.speed = newSpeed;
  c.audioOn = r.audioOn.load();
  if (newState == kPlayStateStep) c.stepDone = false;
  c.reanchor = true;
  if (resetDue) {
    // With running clear, fillStep sends out none of the frames queued for the old direction or
    // speed.
    pin->clearRunning();
    c.resetRequest = true;
  }
  if (newState == kPlayStateRewind && seek(r, *pin, 0) != 1) return 0;
  pin->wake();
  core.wakeReader();
  return 1;
}

int CDVRPlayback::seek(PlaybackReader& r, VideoPin& pin, long percent) {
  PinControls& c = pin.controls;
  c.endReached = false;
  r.replayMark = false;
  PinLock lock(pin);
  if (!lock.owns()) return 0;
  if (percent < 0) percent = 0;
  if (percent > 100) percent = 100;
  // The product is formed in 64 bits because an end index above 42,949,672 times 100 would
  // overflow 32. Example: endIndex 250 at 33 percent gives 82. A target of 0 becomes 1, unless
  // endIndex itself is 0.
  const uint32_t frames = c.endIndex;
  uint32_t target =
      static_cast<uint32_t>(static_cast<uint64_t>(frames) * static_cast<uint32_t>(percent) / 100);
  if (target != frames && target < 2) target = 1;
  // deliver overwrites currentEntry with each frame, so the target is written under the lock and
  // the pin stopped before the lock is released; otherwise the next frame would replace it.
  c.currentEntry.exchange(target);
  pin.clearRunning();
  c.resetRequest = true;
  // A paused channel shows one picture of its new position and stays paused.
  const uint8_t state = r.playState;
  if (state == kPlayStatePause || state == kPlayStateStep) {
    r.playState = kPlayStateStep;
    c.playState = kPlayStateStep;
    c.stepDone = false;
  }
  c.reanchor = true;
  pin.wake();
  core_->wakeReader();
  return 1;
}

// Type 0 seeks to a percentage and types 1 to 3 set a picture option, of which the low 8 bits are
// kept: 256 becomes 0. Other types return 1 without effect.
int CDVRPlayback::ExtraControl(int channel, long type, long value) {
  if (!validChannel(channel)) return 0;
  std::shared_ptr<PlaybackReader> reader = core_->readers.get(channel);
  std::shared_ptr<VideoPin> pin = core_->playbackPins[channel];
  if (!reader || !pin) return 0;
  if (type >= 1 && type <= 3) {
    pin->controls.options[type - 1] = static_cast<uint8_t>(value);
    return 1;
  }
  if (type == 0) return seek(*reader, *pin, value);
  return 1;
}

int CDVRPlayback::AVControl(int channel, uint8_t flags) {
  if (!validChannel(channel)) return 0;
  std::shared_ptr<PlaybackReader> reader = core_->readers.get(channel);
  std::shared_ptr<VideoPin> pin = core_->playbackPins[channel];
  if (!reader || !pin) return 0;
  const uint8_t kind = reader->streamKind();
  // Asking for something the stream lacks refuses the whole call: flags 3 on a recording without
  // sound returns 0 and leaves videoOff as it was.
  if ((flags & 1) && !streamKindHasAudio(kind)) return 0;
  if ((flags & 2) && !streamKindHasVideo(kind)) return 0;
  // Audio wanted or not changes nothing more: there is no audio output.
  pin->controls.videoOff = (flags & 2) == 0;
  return 1;
}

int CDVRPlayback::DLAdd(long* id, DownloadRequest* request, long length, uint8_t flag) {
  if (length != static_cast<long>(sizeof(DownloadRequest)) || !request || !id) return 0;
  std::lock_guard hold(jobMutex_);
  // One job at a time: while one is held, the call returns 1 and the new request is not looked at.
  if (job_) return 1;
  auto job = std::make_shared<CDWLoadPlayback>(core_);
  const long n = *id - kDownloadChannelBase;
  if (n < 1 || n > kPlaybackChannelCount) return 0;
  job->channel = static_cast<uint32_t>(n);
  job->segmentBytes = downloadSegmentBytes;
  const int result = job->Run(request, flag);
  if (result == 1) job_ = std::move(job);
  return result;
}

int CDVRPlayback::DLStop() {
  std::lock_guard hold(jobMutex_);
  if (!job_) return 0;
  const int result = job_->Stop();
  // The job is kept when its Stop does not return 1, so DLStop can be called again.
  if (result == 1) job_.reset();
  return result;
}

int CDVRPlayback::DLExtraControl(long id, long type, long value) {
  std::lock_guard hold(jobMutex_);
  if (!job_) return 0;
  const long n = id - kDownloadChannelBase;
  if (n < 1 || n > kPlaybackChannelCount || !core_->downloadPins[n]) return 0;
  VideoPin& pin = *core_->downloadPins[n];
  if (type >= 1 && type <= 3) {
    pin.controls.options[type - 1] = static_cast<uint8_t>(value);
    return 1;
  }
  return type == 0 ? job_->Seek(value) : 1;
}

int CDVRPlayback::DLControl(uint8_t state, uint8_t direction, uint8_t speed) {
  std::lock_guard hold(jobMutex_);
  return job_ ? job_->PlayControl(state, direction, speed) : 0;
}

int CDVRPlayback::DLAVControl(long id, long flags) {
  const long n = id - kDownloadChannelBase;
  if (n < 1 || n > kPlaybackChannelCount || !core_->downloadPins[n]) return 0;
  core_->downloadPins[n]->controls.videoOff = (flags & 2) == 0;
  return 1;
}

// The download job ends first. closeEvent then releases waits in Add and Stop, and the reader
// thread is stopped before the pins whose rings it fills. Pins already gone are skipped, so the
// destructor can call this after an explicit Exit. Afterwards Add fails for want of a pin.
int CDVRPlayback::Exit() {
  {
    std::lock_guard hold(jobMutex_);
    // Stopped here, not by the last reference: that may be its own writer's.
    if (job_) job_->Stop();
    job_.reset();
  }
  PlaybackCore& core = *core_;
  core.closeEvent.set();
  CReaderThread::Stop(core);
  for (int n = 1; n <= kPlaybackChannelCount; ++n) {
    for (auto* pins : {&core.playbackPins, &core.downloadPins}) {
      std::shared_ptr<VideoPin>& pin = (*pins)[n];
      if (!pin) continue;
      // A thread left running keeps its pin (and the core) itself.
      pin->stopThread();
      pin.reset();
    }
  }
  core.readers.clear();
  return 1;
}

}  // namespace replaycore
