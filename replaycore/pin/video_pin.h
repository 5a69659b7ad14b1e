// A video output pin: the consumer end of one channel. The reader thread fills
// its ring of frame slots; the pin's thread takes one frame at a time, waits
// until the frame is due (by its time stamp at normal speed, by a fixed
// interval at the fast speeds), decodes it and hands the picture to the image
// callback, and raises the forward-end and rewind-end events.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/sync/sync.h"
#include "platform/thread/thread.h"
#include "replaycore/pin/pacing.h"
#include "replaycore/pin/picture_decode.h"
#include "replaycore/pin/pin_frame.h"

namespace replaycore {

// What a pin needs of its owner.
class PinHost {
 public:
  // The manager's event callback.
  virtual void raiseEvent(long channel, long code, const char* text) = 0;
  // A ring slot became free: the reader thread may have a frame to push.
  virtual void wakeReader() = 0;

 protected:
  ~PinHost() = default;
};

// Fields the control operations, the reader thread and the pin's thread all
// touch. Each is atomic; changes that must not be seen half-done are made
// under the pin's fill-step lock.
struct PinControls {
  std::atomic<uint8_t> options[3] = {};  // picture options 1-3
  std::atomic<bool> audioOn{false};
  std::atomic<uint8_t> playState{0};
  std::atomic<uint8_t> speed{0};
  std::atomic<uint8_t> direction{0};
  std::atomic<bool> endReached{false};
  std::atomic<bool> stepDone{false};
  std::atomic<bool> hasIndex{false};
  // The entry of the last frame taken; ExtraControl writes the seek target here.
  std::atomic<uint32_t> currentEntry{0};
  std::atomic<bool> videoOff{false};
  std::atomic<bool> resetRequest{false};
  std::atomic<uint8_t> pictureFormat{1};
  std::atomic<uint32_t> endIndex{0};  // the base of seek percentages
  std::atomic<uint32_t> timeStamp{0};
  std::atomic<uint32_t> lastVideoSequence{0};
  std::atomic<uint32_t> lastKeySequence{0};
  // Pacing starts again from the next picture (set by every play control).
  std::atomic<bool> reanchor{true};

  void clear();
};

class VideoPin : public std::enable_shared_from_this<VideoPin> {
 public:
  static constexpr int kRingSlots = 50;
  static constexpr uint32_t kLockWaitMs = 15000;
  static constexpr uint32_t kStopWaitMs = 10000;

  VideoPin(int channel, bool download, PinHost& host);
  ~VideoPin();
  VideoPin(const VideoPin&) = delete;
  VideoPin& operator=(const VideoPin&) = delete;

  int channel() const { return channel_; }
  bool download() const { return download_; }
  // The channel as callbacks report it: n, or 100 + n for a download pin.
  long reportedChannel() const { return download_ ? kDownloadChannelBase + channel_ : channel_; }

  PinControls controls;

  // Raises the direction's end event (text "File.Path=<path>\n") for this
  // pin's channel: at the last entry and at the end of the readable data.
  void raiseEnd(const char* path, long code);

  // The fill-step lock. The pin's thread holds it for every step that takes a
  // frame, so whoever holds it sees the pin between two frames. Waits up to
  // 15 s; fails when the pin is closing. Recursive: a callback on the pin's
  // thread may call a control operation.
  bool LockFillBuffer();
  void unlockFillBuffer();

  // Ring operations, for the holder of the fill-step lock (or while the
  // thread does not run).
  // Records the ring size (50 or 30) and empties the ring.
  void sizeRing(int ringSize);
  // Empties the ring, keeping its size and the frames' buffers.
  void recreateSemaphores();
  // A new recording: empties the ring, clears the control fields and frees
  // every slot's buffers.
  void resetRing();
  // A recording removed: frees the payloads, empties the ring, drops the
  // decoders.
  void resetForRemoval();
  // Clears the control fields, keeps the ring, drops the MPEG-4 decoder.
  void Reset();
  int ringSize() const { return ringSize_.load(); }
  // Every frame pushed has been delivered (its slot is free again).
  bool ringDrained() const { return free_.count() >= ringSize_.load() - 1; }

  // Producer side, on the reader thread: a free slot is taken without waiting
  // (false: the ring is full), filled, then committed.
  bool takeFreeSlot();
  PinFrameSlot& writeSlot() { return ring_[writeIndex_]; }
  void commitWrite();

  void setRunning();
  void clearRunning();
  bool running() const { return running_.isSet(); }
  // Wakes the pin's thread from an idle wait (a control changed something).
  void wake() { wake_.set(); }

  // Starts the thread when none runs. It keeps the pin and `keepAlive` (what
  // the host's callbacks need) alive until it ends, also when it had to be
  // left running at a stop.
  bool startThread(std::shared_ptr<void> keepAlive);
  // False when the thread did not end in time and was left to finish alone.
  bool stopThread();
  bool threadRunning() const { return thread_.running(); }

 private:
  // One step of the thread: the milliseconds to wait before the next (0: go
  // on at once), or -1 to end.
  int fillStep(platform::Event& stop);
  void deliver(PinFrameSlot& slot);
  void raiseEnd(const PinFrameSlot& slot, long code) { raiseEnd(slot.path, code); }
  void emptyRingCounts();

  const int channel_;
  const bool download_;
  PinHost& host_;

  platform::StoppableLock fillLock_;
  platform::Event closing_{true};  // set when the thread is asked to end
  platform::Event running_{true};
  platform::Event wake_{false};
  platform::Semaphore free_{0, kRingSlots - 1};
  platform::Semaphore filled_{0, kRingSlots - 1};
  std::atomic<int> ringSize_{30};
  int writeIndex_ = 0;  // reader thread (or the lock holder)
  int readIndex_ = 0;   // pin thread (or the lock holder)
  std::array<PinFrameSlot, kRingSlots> ring_;

  PictureDecoder decoder_;  // pin thread (or the lock holder)

  // Pacing, on the pin's thread, and the due time of the frame waiting at the
  // ring's head (microseconds of the platform clock).
  PacingClock pacing_;
  bool headDue_ = false;
  int64_t headDeadlineUs_ = 0;

  platform::Thread thread_;
};

}  // namespace replaycore
