/*
 * Plays a recording from its index and stream files, even while the download is still writing
 * them. run() waits for the writer's first frame, then repeats one cycle: apply a replay or seek,
 * pick the next index entry with readNext(), load its frame with readEntry(), and pass it to the
 * pin with handOver(). Entries count from 1, and entry_ is the position the next step starts from,
 * 0 being before the first. pending_ marks a loaded frame the pin has not taken yet, so a full
 * ring repeats the handover and not the read. shared_ supplies the growing frame count and the end
 * flag.
 */
#include "replaycore/download/playback_load.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "platform/log/log.h"
#include "replaycore/pin/pin_frame.h"
#include "replaycore/session/session_open.h"
#include "streamcore/recfile/recfile.h"

namespace replaycore {
namespace {

// Nothing to do yet (no new entry, a full ring, a pause): look again after
// this long unless woken earlier.
constexpr uint32_t kRetryMs = 100;
// A pacing interval above this is a gap in the recording.
constexpr uint32_t kLongestIntervalMs = 5000;
// Stands in for the real distance across a gap, so playback does not sit the gap out: 7000 ms
// between two frames becomes 33.
constexpr uint32_t kGapIntervalMs = 33;
constexpr uint32_t kGroupVerify = 0xffffffffu;
constexpr uint16_t kVersionWithMsTimeStamps = 23;
constexpr uint32_t kTicksPerMs = 90;
constexpr uint16_t kDeviceHeaderShort = 32;
constexpr uint16_t kDeviceHeaderLong = 104;
constexpr uint8_t kPictureInfoMark = 0x53;
constexpr uint32_t kNoEnd = 0xFFFFFFFFu;

// Family 0 means "unknown tag" to the callers, so no row may use it.
struct TagRow {
  const char* tag;
  int family;
};
// The model tags a download's stream file may carry. Unlike local playback,
// "560" and "43X" are families of their own here.
constexpr TagRow kTags[] = {{"847B", 1}, {"847K", 1}, {"521U", 2}, {"572Z", 3}, {"572N", 4},
                            {"842", 5},  {"521Y", 5}, {"560", 6},  {"43X", 7}};

// The tag field holds four characters without a terminator, so it is copied into five zeroed bytes
// before comparing. The match is exact: "842" and a zero byte give family 5, "842X" gives 0.
int familyOfDownloadTag(const char tag[4]) {
  char text[5] = {};
  std::memcpy(text, tag, 4);
  for (const TagRow& row : kTags)
    if (std::strcmp(text, row.tag) == 0) return row.family;
  return 0;
}

// Entries are counted from 1, so k must be at least 1: entry 3 lies two records behind `first`.
// The offset is computed in 64 bits to hold for long index files. A short read returns false,
// which callers take as an entry that is not written yet.
bool readRecord(int fd, uint32_t first, uint32_t k, recfile::IndexRecord& out) {
  uint8_t bytes[recfile::kIndexRecordSize];
  const int64_t at = first + static_cast<int64_t>(k - 1) * recfile::kIndexRecordSize;
  if (readAt(fd, bytes, sizeof bytes, at) != static_cast<ssize_t>(sizeof bytes)) return false;
  out = recfile::decodeIndexRecord(bytes);
  return true;
}

// Backward play meets falling time stamps; a plain unsigned subtraction would turn those into huge
// intervals.
uint32_t absDiff(uint32_t a, uint32_t b) {
  return a > b ? a - b : b - a;
}

}  // namespace

// Returns the offset of the first index record, which is the fixed header plus the version text
// whose length stands at byte 8. 0 means failure, and readNext() then uses the usual position.
uint32_t LoadGRPHead1(int fd) {
  uint8_t words[recfile::kGroupHeaderSize];
  if (readAt(fd, words, sizeof words, 0) != static_cast<ssize_t>(sizeof words)) return 0;
  const uint32_t textLength = common::getLe32(words + 8);
  // The version text is a short line; a length beyond reason is a broken file.
  if (textLength == 0 || textLength > 256) return 0;
  char text[257] = {};
  if (readAt(fd, reinterpret_cast<uint8_t*>(text), textLength, sizeof words) !=
      static_cast<ssize_t>(textLength))
    return 0;
  char version[257] = {};
  unsigned verify = 0;
  // Both fields must be found, so a text without the Verify part fails as well. The 256-character
  // limit matches the buffer, leaving room for the terminator.
  if (std::sscanf(text, "Version=%256[^,]%*cVerify=%x", version, &verify) != 2 ||
      verify != kGroupVerify) {
    platform::trace("???#%d QMXPB PL: LoadGRPHead1() error. \n", 0);
    return 0;
  }
  return static_cast<uint32_t>(sizeof words) + textLength;
}

// Returns false only when a record cannot be read. When no key frame lies up to `last` it returns
// true and leaves *k as it was, so the caller has to check the entry it gets.
bool ScanGroupKeyFrameForward(int fd, uint32_t first, uint32_t last, uint32_t* k) {
  for (uint32_t n = std::max<uint32_t>(*k, 1); n <= last; ++n) {
    recfile::IndexRecord r;
    if (!readRecord(fd, first, n, r)) return false;
    if (r.typeWord == recfile::kTypeKeyFrame) {
      *k = n;
      return true;
    }
  }
  return true;
}

// Unlike the forward scan, finding no key frame is a failure here. A start of 0 fails at once, and
// the loop ends at 0 before the unsigned counter could wrap.
bool ScanGroupKeyFrameBackward(int fd, uint32_t first, uint32_t* k) {
  for (uint32_t n = *k; n >= 1; --n) {
    recfile::IndexRecord r;
    if (!readRecord(fd, first, n, r)) return false;
    if (r.typeWord == recfile::kTypeKeyFrame) {
      *k = n;
      return true;
    }
  }
  return false;
}

PlaybackLoader::PlaybackLoader(PlayLoad& load, std::shared_ptr<VideoPin> pin,
                               QMXPB_CALLBACKS callbacks)
    : shared_(load.shared),
      controls_(load.controls),
      newData_(load.newData),
      wake_(load.wake),
      pin_(std::move(pin)),
      callbacks_(callbacks) {}

// Puts the position back to the start for a replay. The open files and the stream header stay, as
// they serve the same recording again.
void PlaybackLoader::Reset() {
  pending_ = false;
  haveVideoTime_ = haveAudioTime_ = false;
  lastVideoTime_ = lastAudioTime_ = 0;
  interval_ = 0;
  entry_ = 0;
  percent_ = 0;
}

// Which event ended the wait does not matter: run() tests its conditions afresh on the next pass.
void PlaybackLoader::idle(platform::Event& stop, uint32_t ms) {
  platform::waitAny({&stop, &wake_}, ms);
}

// Segment 0 is the base name with ".qmx", segment 2 is the base name with "_2.qmx". Each file is
// opened once and stays open in segments_, which owns the descriptor; callers must not close the
// number they get.
int PlaybackLoader::segmentFd(uint32_t segment) {
  auto it = segments_.find(segment);
  if (it != segments_.end()) return it->second.get();
  const std::string path =
      segment == 0 ? base_ + ".qmx" : base_ + "_" + std::to_string(segment) + ".qmx";
  UniqueFd fd(openForReading(path));
  if (!fd) {
    platform::trace("???#%d QMXPB PL: CreatePLFile() error. \n", 0);
    return -1;
  }
  const int raw = fd.get();
  segments_.emplace(segment, std::move(fd));
  segmentPath_ = path;
  return raw;
}

// Moves the position to the last key frame at or before the requested entry, because decoding has
// to begin on one. False ends run(). When the fill lock is not free, resetRequest stays set, so
// the next pass tries again.
bool PlaybackLoader::resetToSeekTarget() {
  VideoPin& pin = *pin_;
  if (!pin.LockFillBuffer()) return true;  // tried again next pass
  pin.controls.resetRequest = false;
  // A frame loaded before the seek belongs to the old position and is discarded. Forgetting the
  // times makes the first frame after the seek start with interval 0.
  pending_ = false;
  haveVideoTime_ = haveAudioTime_ = false;
  interval_ = 0;
  pin.recreateSemaphores();
  uint32_t k = std::max<uint32_t>(pin.controls.currentEntry.load(), 1);
  platform::trace("PL: Reset, update idx=%lu. \n", static_cast<unsigned long>(k));
  const uint32_t available = shared_.frames.load();
  if (k > available) k = available;
  // Asked for entry 50 with a key frame at 41, forward play gets entry_ 40 and backward play 42,
  // so either direction's next step lands on 41.
  bool ok = group_ && k >= 1 && ScanGroupKeyFrameBackward(group_.get(), firstEntry_, &k);
  if (ok) {
    // Forward play reads the key frame next; backward play steps back onto it.
    entry_ = controls_.direction == 0 ? k - 1 : k + 1;
  } else if (!group_ || available == 0) {
    // Nothing on disk yet: play from the first frame once it is.
    entry_ = 0;
    ok = true;
  }
  // Runs on the failure path too, so the pin is never left locked.
  pin.setRunning();
  pin.unlockFillBuffer();
  if (!ok) platform::trace("#%d PL: error. \n", 0);
  return ok;
}

// An index record that cannot be read yet gives kNotYet and is tried again; any failure after that
// gives kFailed and ends run(). entry_ moves only once the whole payload is loaded.
PlaybackLoader::Read PlaybackLoader::readEntry(uint32_t k) {
  recfile::IndexRecord r;
  if (!readRecord(group_.get(), firstEntry_, k, r)) return kNotYet;
  const int fd = segmentFd(r.segment);
  if (fd < 0) return kFailed;
  // The main header is read once, from the first segment played, and serves all later frames.
  if (!headerRead_) {
    int64_t position = 0;
    MainHeaderExt ext;
    if (LoadMainHeader(fd, &position, headerBytes_, ext) < 1) {
      platform::trace("???#%d QMXPB: error. \n", 0);
      return kFailed;
    }
    header_ = recfile::decodeStreamHeader(headerBytes_);
    family_ = familyOfDownloadTag(header_.modelTag);
    if (family_ == 0) {
      platform::trace("???#%d QMXPB: error. \n", 0);
      return kFailed;
    }
    headerText_ = ext.text.substr(0, kSlotTextSize - 1);
    headerRead_ = true;
  }
  int64_t at = r.offset;
  ParsedFrameHeader h;
  // The header call moves `at` on to the payload. The length is checked before it sizes the
  // buffer, so a damaged header cannot demand a huge allocation.
  if (LoadFrameHeader(fd, &at, h, nullptr) != 1 || h.length > kMaxFramePayload) {
    platform::trace("???#%d QMXPB PL: error. \n", 0);
    return kFailed;
  }
  try {
    if (payload_.size() < h.length + kPayloadPadding) payload_.resize(h.length + kPayloadPadding);
  } catch (const std::bad_alloc&) {
    return kFailed;
  }
  if (readAt(fd, payload_.data(), h.length, at) != static_cast<ssize_t>(h.length)) {
    platform::trace("???#%d QMXPB PL: error. \n", 0);
    return kFailed;
  }
  // The buffer is reused and may hold bytes of a longer earlier frame, so the padding is zeroed
  // for each frame; handOver() copies it along.
  std::memset(payload_.data() + h.length, 0, kPayloadPadding);
  frame_ = h;
  entry_ = k;

  if (isAudioFrameKind(h.frameKind))
    audioFrame_ = true;
  else if (isVideoFrameKind(h.frameKind))
    audioFrame_ = false;
  // Older streams of this family count 90 ticks per millisecond: 9000 becomes 100 ms.
  uint32_t ts = h.timeStamp;
  if (family_ == kFamilyTimeStamp90kHz && header_.version < kVersionWithMsTimeStamps)
    ts /= kTicksPerMs;
  // Sound and picture keep separate clocks, so an audio entry between two video frames does not
  // shorten the video interval.
  uint32_t& last = audioFrame_ ? lastAudioTime_ : lastVideoTime_;
  bool& have = audioFrame_ ? haveAudioTime_ : haveVideoTime_;
  interval_ = have ? absDiff(ts, last) : 0;
  if (interval_ > kLongestIntervalMs) interval_ = kGapIntervalMs;
  last = ts;
  have = true;

  const uint32_t available = shared_.frames.load();
  // Entry 50 of 200 gives 25. While the download runs the count keeps growing, so the value may
  // fall again. The product is taken in 64 bits because a large k times 100 would overflow 32.
  percent_ = (k >= 2 && available > 0)
                 ? static_cast<uint8_t>(std::min<uint64_t>(uint64_t{k} * 100 / available, 100))
                 : 0;
  pending_ = true;
  return kRead;
}

// Opens the index on first use, then picks the entry by direction and speed. kNotYet leaves entry_
// alone, so the same step is repeated later.
PlaybackLoader::Read PlaybackLoader::readNext(uint32_t available, bool ended) {
  if (!group_) {
    group_ = UniqueFd(openForReading(shared_.groupPath));
    if (!group_) {
      platform::trace("???#%d QMXPB PL: CreatePLFile() error. \n", 0);
      return kFailed;
    }
    firstEntry_ = LoadGRPHead1(group_.get());
    if (firstEntry_ == 0) {
      // Traced; the entries are where the writer always puts them.
      firstEntry_ =
          static_cast<uint32_t>(recfile::kGroupHeaderSize + recfile::kGroupVersionText.size());
    }
    // Drops the path's four-character ending; segment names are built from the rest.
    base_ = shared_.groupPath.substr(0, shared_.groupPath.size() - 4);
  }
  // Until the download has ended the newest entry stays unread.
  const uint32_t last = ended ? available : (available > 0 ? available - 1 : 0);
  uint32_t k = entry_;
  // With 10 entries and the download still running, `last` is 9, so a reader at entry 9 waits
  // until an eleventh... entry count of 11 or the end flag lets it read 10.
  if (controls_.direction == 0) {
    if (k + 1 > last) return kNotYet;
    if (controls_.speed == 0) {
      ++k;
    } else {
      // At other speeds forward play jumps from key frame to key frame.
      uint32_t n = k + 1;
      if (!ScanGroupKeyFrameForward(group_.get(), firstEntry_, last, &n)) return kNotYet;
      // An unchanged n means either that k + 1 is a key frame or that the scan found none, so the
      // record itself has to decide.
      if (n == k + 1) {
        recfile::IndexRecord r;
        if (!readRecord(group_.get(), firstEntry_, n, r) || r.typeWord != recfile::kTypeKeyFrame)
          return kNotYet;
      }
      k = n;
    }
  } else {
    // Backward play also shows key frames only, and entry 1 is where it stops.
    if (k <= 1) return kNotYet;
    uint32_t n = std::min(k - 1, last);
    if (n == 0 || !ScanGroupKeyFrameBackward(group_.get(), firstEntry_, &n)) return kNotYet;
    k = n;
  }
  frameEndIndex_ = ended ? available : kNoEnd;
  return readEntry(k);
}

// True means the frame is done with, shown or dropped. False leaves pending_ set, so run() offers
// the same frame again, unless *stopped tells it to quit.
bool PlaybackLoader::handOver(platform::Event& stop, bool* stopped) {
  VideoPin& pin = *pin_;
  if (audioFrame_) {
    // No audio output exists for recordings: sound is dropped here.
    pending_ = false;
    return true;
  }
  if (stop.isSet()) {
    platform::trace("#%d PL: Get CloseEvent ok. \n", 0);
    *stopped = true;
    return false;
  }
  // The order matters: a free slot is claimed first, then filled, and commitWrite() comes last, so
  // the slot is complete when it is passed on.
  if (!pin.takeFreeSlot()) return false;
  PinFrameSlot& s = pin.writeSlot();
  const ParsedFrameHeader& h = frame_;
  s.family = family_;
  try {
    if (s.payload.size() < h.length + kPayloadPadding) s.payload.resize(h.length + kPayloadPadding);
    std::memcpy(s.payload.data(), payload_.data(), h.length + kPayloadPadding);
    s.payloadLength = h.length;
  } catch (const std::bad_alloc&) {
    // Without memory the slot still goes out, with an empty payload, so the position and times
    // keep moving.
    s.payloadLength = 0;
  }
  s.referenceLength = 0;
  std::memset(s.path, 0, sizeof s.path);
  std::memcpy(s.path, segmentPath_.data(), std::min(segmentPath_.size(), sizeof s.path - 1));
  s.entry = entry_;
  s.streamKind = header_.streamKind;
  s.frameKind = playbackFrameKind(header_.streamKind, h.frameKind);
  // The payload is copied whole; this only tells where the picture data begins. The top bit of
  // byte 20 is ignored, so 0x53 and 0xD3 both select 104, and a payload of 20 bytes or fewer gets
  // 32 without that byte being read.
  s.payloadOffset = 0;
  if (family_ == kFamilyTimeStamp90kHz &&
      (h.frameKind == kKindMpeg4 || h.frameKind == kKindJpeg || h.frameKind == kKindMpeg4Family1))
    s.payloadOffset = (h.length > 20 && (payload_[20] & 0x7F) == kPictureInfoMark)
                          ? kDeviceHeaderLong
                          : kDeviceHeaderShort;
  s.width = h.width;
  s.height = h.height;
  s.referenceState = 0;
  s.downloadFlag = 1;
  s.percent = percent_;
  s.videoSystem = h.videoSystem;
  s.d1 = h.d1;
  s.twoFields = h.pictureBits & 1;
  s.channelByte = h.camera;
  s.frameCount = shared_.frames.load();
  s.startIndex = 1;
  s.endIndex = frameEndIndex_;
  std::memset(s.headerText, 0, sizeof s.headerText);
  std::memcpy(s.headerText, headerText_.data(),
              std::min(headerText_.size(), sizeof s.headerText - 1));
  s.eventBits = h.eventBits;
  // A frame without its own time, year 0, falls back to the recording's start time. An implausible
  // time is handed on as zeros with the valid flag off.
  const platform::SystemTime& when = h.secondTime.wYear != 0 ? h.secondTime : header_.deviceStart;
  s.deviceTimeValid = IsPlausibleSystemTime(when) ? 1 : 0;
  s.deviceTime = s.deviceTimeValid ? when : platform::SystemTime{};
  s.secondTimeValid = 0;
  s.secondTime = {};
  // The min() keeps the subtraction from wrapping below zero: time 10 with interval 33 gives 0.
  s.previousTimeStamp = lastVideoTime_ - std::min(interval_, lastVideoTime_);
  s.timeStamp = lastVideoTime_;
  s.interval = interval_;
  const platform::SystemTime& span = shared_.span;
  s.duration = DurationSpan{span.wDay, span.wHour, span.wMinute, span.wSecond, 0};
  s.callbacks = callbacks_;
  pin.commitWrite();
  pending_ = false;
  return true;
}

// Returns 1 when handOver() sees the stop event, and 0 when the wait at the top ends on it or when
// a seek or a read fails.
int PlaybackLoader::run(platform::Event& stop) {
  VideoPin& pin = *pin_;
  for (;;) {
    // The writer sets the new-data event at its first frame on disk and never
    // clears it.
    if (platform::waitAny({&stop, &newData_}, platform::kInfinite) != 1) {
      platform::trace("#%d PL: get m_hStopPDEvent ok.\n", 0);
      return 0;
    }
    if (!shared_.ready) {
      idle(stop, kRetryMs);
      continue;
    }
    if (controls_.state == kPlayStatePause) {
      idle(stop, kRetryMs);
      continue;
    }
    // Handled before the seek, so a seek requested together with a replay overrides the return to
    // the start.
    if (controls_.endReached && controls_.state == kPlayStatePlay) {
      controls_.endReached = false;
      pin.controls.endReached = false;
      Reset();
      platform::trace("PL: Replay is ok. \n");
    }
    if (pin.controls.resetRequest && !resetToSeekTarget()) return 0;

    if (!pending_) {
      // The end flag is read before the count, so a count used as final is never older than the
      // flag.
      const bool ended = shared_.ended;
      const Read r = readNext(shared_.frames.load(), ended);
      if (r == kFailed) return 0;
      if (r == kNotYet) {
        idle(stop, kRetryMs);
        continue;
      }
    }
    bool stopped = false;
    if (!handOver(stop, &stopped)) {
      if (stopped) return 1;
      idle(stop, kRetryMs);
    }
  }
}

}  // namespace replaycore
