// The playback manager behind CQMX_PB: the 32 video pins, the playing
// recordings, the reader thread and the caller's callbacks, and the control
// operations on them.
#pragma once

#include <array>
#include <memory>
#include <mutex>

#include "platform/sync/sync.h"
#include "platform/thread/thread.h"
#include "replaycore/download/download_job.h"
#include "replaycore/pin/video_pin.h"
#include "replaycore/replaycore.h"
#include "replaycore/session/playback_reader.h"

namespace replaycore {

// Everything the threads share. Owned through shared pointers, so a thread
// that had to be left running at Exit keeps what it uses.
class PlaybackCore : public PinHost {
 public:
  PlaybackCore();

  // Pins of playback channels 1-16 and download channels 1-16 (index 0 unused).
  std::array<std::shared_ptr<VideoPin>, kPlaybackChannelCount + 1> playbackPins;
  std::array<std::shared_ptr<VideoPin>, kPlaybackChannelCount + 1> downloadPins;

  ReaderList readers;
  // Ends the waits of Add and Stop.
  platform::Event closeEvent{true, false};
  // Taken by the reader thread for a whole pass and by Add while it enters a
  // reader, so the thread never walks a reader half built.
  platform::Event listLock{false, true};
  // Something changed that the reader thread may act on (a free ring slot, a
  // control, a new or removed recording).
  platform::Event readerWake{false, false};
  platform::Thread readerThread;  // its stop event is the thread's m_hCloseEvent

  QMXPB_CALLBACKS callbacks();
  void setCallbacks(const QMXPB_CALLBACKS& block);
  void setProgressSink(DownloadProgressSink sink, long user);
  // Hands a download's report to the progress sink, or else its status text
  // to the event callback; the answer of whichever took it, 0 when none did.
  int reportDownload(long channel, const DownloadProgress& progress);

  void raiseEvent(long channel, long code, const char* text) override;
  void wakeReader() override { readerWake.set(); }

 private:
  std::mutex callbackMutex_;  // guards the three below
  QMXPB_CALLBACKS callbacks_{};
  DownloadProgressSink progressSink_ = nullptr;
  long progressUser_ = 0;
};

class CDVRPlayback {
 public:
  CDVRPlayback();
  ~CDVRPlayback();
  CDVRPlayback(const CDVRPlayback&) = delete;
  CDVRPlayback& operator=(const CDVRPlayback&) = delete;

  int Initial(const QMXPB_CALLBACKS* block);
  int Add(long* channel, PlayRequest* request, const QMXPB_CALLBACKS* callbacks);
  int Stop(int channel);
  int PlayControl(int channel, uint8_t state, uint8_t direction, uint8_t speed);
  int ExtraControl(int channel, long type, long value);
  int AVControl(int channel, uint8_t flags);
  int Exit();

  int DLAdd(long* id, DownloadRequest* request, long length, uint8_t flag);
  int DLStop();
  int DLExtraControl(long id, long type, long value);
  int DLControl(uint8_t state, uint8_t direction, uint8_t speed);
  int DLAVControl(long id, long flags);
  // Where downloads begin a new segment (a test makes them small).
  uint32_t downloadSegmentBytes = kSegmentBytes;

  const std::shared_ptr<PlaybackCore>& core() const { return core_; }

 private:
  int seek(PlaybackReader& reader, VideoPin& pin, long percent);
  bool startReaderThread();

  std::shared_ptr<PlaybackCore> core_;
  // Guards job_: the download exports may come from any thread.
  std::mutex jobMutex_;
  // Shared with the job's writer thread, which may outlive a stop.
  std::shared_ptr<CDWLoadPlayback> job_;
};

}  // namespace replaycore
