// A download job: logs in to the recorder, picks the download reader by the
// device's product, asks for the time range and runs the writer thread, which
// receives the stream, writes the recording file set in segments and reports
// progress to the manager as DownloadProgress records (status texts for a
// caller of the event callback).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/sync/sync.h"
#include "platform/thread/thread.h"
#include "replaycore/download/download_reader.h"
#include "replaycore/download/playback_load.h"
#include "replaycore/replaycore.h"
#include "streamcore/recfile/recfile.h"

namespace replaycore {

class PlaybackCore;

// One segment of the download's file set.
struct DownloadSegment {
  uint32_t number = 0;  // 0 for the first
  std::string streamPath;
  int streamFd = -1;
  std::string indexPath;
  int indexFd = -1;
  uint32_t bytesWritten = 0;
};

// Segments begin anew once the current one holds this much.
inline constexpr uint32_t kSegmentBytes = 500u * 1048576u;

// Held through a shared pointer: a writer thread that does not stop in time
// (stuck in a caller's callback or on a stalled disk) keeps the job, its
// reader and its files until it ends, and closes them then.
class CDWLoadPlayback : public std::enable_shared_from_this<CDWLoadPlayback> {
 public:
  explicit CDWLoadPlayback(std::shared_ptr<PlaybackCore> core);
  ~CDWLoadPlayback();
  CDWLoadPlayback(const CDWLoadPlayback&) = delete;
  CDWLoadPlayback& operator=(const CDWLoadPlayback&) = delete;

  int Init();
  // 1 started (the request written back with the chosen target path); 0
  // failure; another value is the recorder's answer code.
  int Run(DownloadRequest* request, uint8_t mode);
  // Ends the writer thread and closes the files; 1, or 0 without a reader.
  // A writer that does not end within its bound is left to end by itself:
  // it tells nothing more, and the files close when it ends.
  int Stop();
  // Play control of a download played while it arrives (255 keeps a value);
  // 0 without a reader or when the pin cannot be reset.
  int PlayControl(uint8_t state, uint8_t direction, uint8_t speed);
  // Forgets the play position of a download played while it arrives.
  int Reset();
  // Seeks the played download to `percent` of the frames on disk (the seek of
  // DL_ExtraControl); 0 when nothing is played or the pin cannot be held.
  int Seek(long percent);
  // Opens the next segment's files. 1, or 0 when they cannot be made.
  int CreateDWFile();

  uint32_t channel = 16;  // download channel n (reported as 100 + n)
  uint32_t segmentBytes = kSegmentBytes;

  // The free space of a folder in MB; false when it cannot be asked. A test
  // may replace it.
  std::function<bool(const std::string& folder, uint64_t* freeMB)> freeSpace;

  // For tests: the reader the job runs (null before Run).
  DownloadReader* reader() const { return reader_.get(); }

  // Writes reach the files at least this often.
  static constexpr uint32_t kFlushEveryMs = 1000;
  // The free space is asked after every flush, when our own bytes have
  // reached the disk, and at least this often for what others write there.
  static constexpr uint32_t kFreeSpaceCheckMs = 1000;

 private:
  enum class Received { Nothing, Frame, Stopped };

  // The writer thread and its steps, in the order of a pass.
  void writerLoop(platform::Event& stop);
  // Waits for the stream and lets the reader assemble; ends the download
  // (bRemoveFlag) after 15 s without data or without a video frame.
  Received receiveStep(platform::Event& stop);
  // Opens the first segment, or, when the current one is full and the frame
  // may open a segment, ends it and opens the next with this frame. False
  // when the frame is not written (a failure, or a switch without a key frame).
  bool segmentStep();
  // Writes the completed frame into the current segment; false on failure.
  bool writeFrame();
  // Percent, status texts and the play thread's state after a frame written;
  // ends the download once the range is complete.
  void reportProgress();
  // Whether the free space is to be asked in this pass.
  bool freeSpaceCheckDue();
  // Tells a full disk once; the callback's answer decides whether to go on.
  void checkDiskSpace(platform::Event& stop);
  // Completes the current segment and tells the end of the download: with
  // 100 percent only when it ran to its end, else with the percent reached.
  void endDownload();
  // Ends the download after a write the disk refused (a frame, a flush, a
  // segment's end record or the next one's files), with its trace line; it
  // cannot report 100.
  void writeFailed(const char* trace);
  bool startPlayLoad();
  void stopPlayLoad();
  // Writes out the buffered frames and tells the play thread; false when the
  // disk refused them (the writer's state is then back at the last flush).
  bool commit();
  // Reports the download's status (with its path, percent and the last
  // frame's device time) to the manager's progress sink or event callback;
  // its answer, or 0 when nobody takes it.
  int notify(DownloadStatus status);
  int checkFreeSpace();
  void closeFiles(bool removeFiles);

  std::shared_ptr<PlaybackCore> core_;
  std::unique_ptr<DownloadReader> reader_;
  DownloadRequest request_{};
  std::string base_;    // the target path without ".qmx"
  std::string folder_;  // the target's folder
  std::string groupPath_;
  int groupFd_ = -1;
  std::vector<DownloadSegment> segments_;
  uint32_t nextSegment_ = 0;
  uint32_t framesWritten_ = 0;
  int lastPercent_ = -1;
  int percent_ = 0;
  bool temporaryTarget_ = false;
  bool diskFull_ = false;
  // A frame reached the requested end time (writer thread only).
  bool rangeComplete_ = false;
  // A write, flush, switch or end record of the download failed: what it
  // left on disk is short of what arrived (writer thread only).
  bool writeFailed_ = false;
  platform::Thread writer_;
  // Set by Stop when the writer did not end in time: the caller has been told
  // the job is over, so the writer sends no further status text.
  std::atomic<bool> abandoned_{false};

  recfile::BufferedRecordFiles files_;
  recfile::RecordWriterState committed_{};
  // The writer thread's clocks (that thread only).
  uint32_t lastFlushTick_ = 0;
  uint32_t quietSince_ = 0;     // the stream last had data
  uint32_t lastVideoTick_ = 0;  // the reader last completed a video frame
  uint32_t lastSpaceCheckTick_ = 0;
  bool spaceCheckDue_ = true;  // a flush since the free space was last asked

  std::shared_ptr<PlayLoad> play_ = std::make_shared<PlayLoad>();
  std::shared_ptr<VideoPin> pin_;  // the download pin, while the download is played
  platform::Thread loader_;
};

// Whether a frame begins the next segment of a download: the current one
// holds `segmentBytesWritten` of its `segmentLimit`, and the frame is a key
// frame or not.
bool SegmentSwitchDue(uint32_t segmentBytesWritten, uint32_t segmentLimit, bool keyFrame);

// Checks a caller's target path and makes it the path to write: the base name
// (without ".qmx") of a file set none of whose files exists, numbered by the
// file set's free-name rule when the caller's is taken. An empty target
// gives "test<n>" in the library's own private folder. Empty on refusal: a
// relative path, one without ".qmx", one with a ".." component, a folder that
// does not exist, or a target that is a symbolic link.
std::string ResolveDownloadTarget(const std::string& target, uint32_t channel, bool* temporary);

}  // namespace replaycore
