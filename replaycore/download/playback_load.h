// Playing a download while it arrives: a thread of the download job reads back
// the frames the writer thread has put on disk, entry by entry through the
// group file, and feeds them into the job's download pin, whose thread decodes
// and delivers them as download channel 100 + n. It never reads an entry the
// writer has not flushed, and stays one entry behind the newest until the
// download has ended.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sync/sync.h"
#include "platform/time/time.h"
#include "replaycore/file/record_read.h"
#include "replaycore/pin/video_pin.h"
#include "replaycore/replaycore.h"

namespace replaycore {

// What the writer thread tells the play thread (shared between the two).
struct PlayLoadShared {
  // Group entries on disk, whole (the writer's flushed frame count).
  std::atomic<uint32_t> frames{0};
  std::atomic<int> percent{0};
  std::atomic<bool> ended{false};  // the download's last frame is on disk
  // The group file and the requested span are set once, before `ready`.
  std::atomic<bool> ready{false};
  std::string groupPath;
  platform::SystemTime span{};
  std::atomic<uint8_t> audioOn{0};
  std::atomic<uint8_t> audioWanted{0};  // 1 wanted, 2 switched off by the caller
  std::atomic<uint8_t> audioKind{0};
};

// The job's play control bytes.
struct PlayLoadControls {
  std::atomic<uint8_t> state{kPlayStatePlay};  // 0 play, 1 pause, 2 step, 3 pause and rewind
  std::atomic<uint8_t> direction{0};           // 0 forward, 1 backward
  std::atomic<uint8_t> speed{0};               // 0 normal, 1-4 fast
  std::atomic<bool> endReached{false};         // play again from the start
};

// Reads a group file's header: its three words and the version text, which
// must carry Verify=0xffffffff. The offset of the first entry, or 0.
uint32_t LoadGRPHead1(int fd);

// Key-frame scans over group entries 1..last (entry k lies at first + (k-1) * 36).
// Forward: from *k up to last, the first key frame; *k becomes its number (and
// stays when none is found). False on a failed or short read.
bool ScanGroupKeyFrameForward(int fd, uint32_t first, uint32_t last, uint32_t* k);
// Backward: from *k down to 1, the first key frame; false when there is none.
bool ScanGroupKeyFrameBackward(int fd, uint32_t first, uint32_t* k);

// What the job and its play thread share. The thread keeps it alive, also
// when a stop had to leave the thread running.
struct PlayLoad {
  PlayLoadShared shared;
  PlayLoadControls controls;
  platform::Event newData{true, false};  // set at the first frame on disk, never cleared
  platform::Event wake{false, false};    // new frames on disk, or a control changed
};

class PlaybackLoader {
 public:
  PlaybackLoader(PlayLoad& load, std::shared_ptr<VideoPin> pin, QMXPB_CALLBACKS callbacks);

  // The thread's body: 1 when it saw the stop event at a hand-over, 0 when it
  // ended on an error or the stop event elsewhere.
  int run(platform::Event& stop);
  // Forgets the position: the next frame is the first again.
  void Reset();

 private:
  enum Read { kRead, kNotYet, kFailed };
  Read readNext(uint32_t available, bool ended);
  Read readEntry(uint32_t entry);
  bool resetToSeekTarget();
  int segmentFd(uint32_t segment);
  bool handOver(platform::Event& stop, bool* stopped);
  void idle(platform::Event& stop, uint32_t ms);

  PlayLoadShared& shared_;
  PlayLoadControls& controls_;
  platform::Event& newData_;
  platform::Event& wake_;
  std::shared_ptr<VideoPin> pin_;
  QMXPB_CALLBACKS callbacks_;

  UniqueFd group_;
  uint32_t firstEntry_ = 0;
  std::string base_;  // the group path without ".grp"
  std::map<uint32_t, UniqueFd> segments_;
  std::string segmentPath_;
  bool headerRead_ = false;
  uint8_t headerBytes_[recfile::kStreamHeaderSize] = {};
  recfile::StreamFileHeader header_{};
  std::string headerText_;
  int family_ = 6;

  uint32_t entry_ = 0;  // the current entry, 1-based (0: before the first)
  ParsedFrameHeader frame_;
  std::vector<uint8_t> payload_;
  bool audioFrame_ = false;
  bool haveVideoTime_ = false, haveAudioTime_ = false;
  uint32_t lastVideoTime_ = 0, lastAudioTime_ = 0;
  uint32_t interval_ = 0;
  uint8_t percent_ = 0;
  bool pending_ = false;
  uint32_t frameEndIndex_ = 0;
};

}  // namespace replaycore
