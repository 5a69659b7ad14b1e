// Recording slots: their life, frame intake, key-frame gating and splits.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cwctype>

#include "capturehub/recorder_slot.h"
#include "common/helpers.h"
#include "decoders/mpeg4/mpeg4_frame_type.h"
#include "platform/log/log.h"
#include "streamcore/streamcore.h"

namespace capturehub {

using namespace recfile;

Library& library() {
  static Library lib;
  return lib;
}

SlotRef slotOf(int ch) {
  if (ch < 1 || ch > kSlotCount) return nullptr;
  return library().slots[ch - 1].load();
}

bool endRecordingLocked(RecorderSlot& slot, bool updateHeader) {
  slot.endTime = slot.lastFrameTime;
  bool written = true;
  if (slot.recording) {
    slot.recording = 0;
    written = closePair(slot, updateHeader);
  }
  slot.newPair = 0;
  slot.frames = 0;
  slot.size = 0;
  closePair(slot, false);
  return written;
}

namespace {

// Which frames may open a file of the given stream kind.
bool startsFile(uint8_t streamKind, uint32_t typeWord) {
  switch (streamKind) {
    case 0:
    case 3:
      return typeWord == kTypeJpeg;
    case 1:
    case 2:
    case 4:
    case 5:
    case 7:
    case 8:
      return typeWord == kTypeKeyFrame;
    default:
      return true;  // audio only
  }
}

// Audio frames carry their audio kind where video frames carry their codec.
bool isAudioCodecClass(uint8_t codecClass) {
  return codecClass == kFrameKindImaAdpcm || codecClass == kFrameKindMuLaw ||
         codecClass == kFrameKindPcm16;
}

// The stream kind a frame belongs to. The engine hands the audio frames of an
// H.264 channel in audio-only mode over with kind 0, which is MJPEG video to
// playback (audio off) and to the gate (no audio frame would ever open the
// file); they are audio only.
uint8_t streamKindOf(const BitsInfoBlock& b) {
  constexpr uint8_t kKindMjpeg = 0;
  constexpr uint8_t kKindAudioOnly = 6;
  if (b.bKindFormat == kKindMjpeg && isAudioCodecClass(b.bCodecClass)) return kKindAudioOnly;
  return b.bKindFormat;
}

// MPEG-4 of the older recorder families comes without a type word (0, the
// word of frames without prediction) and with a codec class of its own. The
// file stores what playback reads: frame kind 1 (MPEG-4) and the key-frame
// and predicted-frame words, found in the frame itself.
RecFrameInfo frameInfoOf(const BitsInfoBlock& b, const uint8_t* data) {
  RecFrameInfo f{};
  f.dwLength = b.dwLength;
  f.wWidth = b.wWidth;
  f.wHeight = b.wHeight;
  f.dwTimeStamp = b.dwTimeStamp;
  f.bChannel = static_cast<uint8_t>(b.nSubChannel);
  f.bStreamByte = b.bQuality;
  f.bFrameKind = b.bCodecClass;
  f.bFlagsA = static_cast<uint8_t>((b.bVlossFlag ? 1 : 0) | (b.bAlarmFlag ? 2 : 0) |
                                   (b.bMotionFlag ? 4 : 0));
  f.bFlagsB = static_cast<uint8_t>((b.nCompose2Field ? 1 : 0) | (b.bInterlaced ? 2 : 0));
  f.dwTypeWord = b.dwFrameType;
  if (b.bCodecClass == kCodecClassMpeg4Dvr) {
    f.bFrameKind = kFrameKindMpeg4;
    uint8_t probed = 0;
    if (f.dwTypeWord == 0 && data)
      f.dwTypeWord = mpeg4scan::GetMpeg4FrameType(data, b.dwLength, &probed) && probed == 1
                         ? kTypeKeyFrame
                         : kTypePFrame;
  }
  if (b.bDeviceTimeValid) f.stDeviceTime = b.stDeviceTime;
  return f;
}

}  // namespace

int recordUsualLocked(RecorderSlot& slot, const uint8_t* data, const platform::SystemTime& now) {
  RecFrameInfo& info = slot.frame;
  if (slot.frames == 0 && !startsFile(slot.streamKind, info.dwTypeWord)) return 1;
  // Predicted frames after a frame that could not be written would decode
  // against a picture the file does not hold.
  if (slot.waitKeyFrame && info.dwTypeWord == kTypePFrame) return 1;
  // A payload beyond the frame buffer is refused whole; the files stay as they
  // were, and the refusal is reported.
  if (info.dwLength > kMaxPayload || (!data && info.dwLength > 0)) {
    const bool predicted = info.dwTypeWord == kTypeKeyFrame || info.dwTypeWord == kTypePFrame;
    if (predicted) slot.waitKeyFrame = true;
    platform::trace("???#%d REC CH%d: frame of %u bytes (type %u) not recorded%s\n", __LINE__,
                    slot.channel, static_cast<unsigned>(info.dwLength),
                    static_cast<unsigned>(info.dwTypeWord),
                    predicted ? ", waiting for the next key frame" : "");
    return 0;
  }
  if (info.dwTypeWord == kTypeKeyFrame) slot.waitKeyFrame = false;

  const uint32_t streamBefore = slot.size;
  const uint32_t indexBefore = slot.frames * static_cast<uint32_t>(kIndexRecordSize);
  const uint32_t lastTimeStampBefore = slot.lastTimeStamp;
  const uint32_t durationBefore = slot.duration;
  const uint32_t lastVideoBefore = slot.lastVideoTimeStamp;
  const bool hasLastVideoBefore = slot.hasLastVideoTimeStamp;
  ++slot.frames;
  info.dwSequence = slot.frames;
  info.dwMask = kLocalFrameMask;
  slot.index.sequence = slot.frames;
  slot.index.offset = slot.size;
  slot.index.typeWord = info.dwTypeWord;

  // The frame goes first and its index record after it, so that at any moment
  // (a crash included) every index record points at a whole frame.
  const uint32_t written = addStreamDataLocked(slot, info, data, now);
  bool ok = written > 0;
  if (ok) {
    uint8_t record[kIndexRecordSize];
    encodeIndexRecord(slot.index, record);
    size_t done = 0;
    while (done < sizeof record) {
      ssize_t n = ::write(slot.indexFd, record + done, sizeof record - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ok = done == sizeof record;
  }
  if (!ok) {
    // Disk full or another write error: keep the pair whole up to the last
    // frame, close it with its header complete and stop recording.
    truncatePair(slot, streamBefore, indexBefore);
    --slot.frames;
    slot.size = streamBefore;
    slot.lastTimeStamp = lastTimeStampBefore;
    slot.duration = durationBefore;
    slot.lastVideoTimeStamp = lastVideoBefore;
    slot.hasLastVideoTimeStamp = hasLastVideoBefore;
    endRecordingLocked(slot, true);
    return 0;
  }
  slot.size += written;

  const uint32_t limit = library().smallRam ? kSplitSizeSmall : kSplitSizeLarge;
  if (slot.size >= limit && !splitPair(slot)) return 0;
  return 1;
}

// Frame intake, on Streamcore's compose thread.
void intakeFrame(int ch, const uint8_t* data, const BitsInfoBlock& frame,
                 const unsigned char flags[2]) {
  const SlotRef slot = slotOf(ch);
  if (!slot) return;
  const RecFrameInfo info = frameInfoOf(frame, data);
  const uint8_t streamKind = streamKindOf(frame);

  std::lock_guard<std::mutex> hold(slot->lock);
  std::memcpy(slot->modelTag, frame.chModelTag, 4);
  if (common::IsValidPackedDateTime(frame.stDeviceTime)) slot->deviceTime = frame.stDeviceTime;
  if (streamKind != slot->streamKind && slot->recording && slot->frames > 0) slot->splitRequest = 1;
  slot->streamKind = streamKind;

  const platform::SystemTime now = localNow();
  slot->lastFrameTime = now;
  if (!slot->recording) return;
  if (slot->splitRequest) {
    slot->splitRequest = 0;
    if (!splitPair(*slot)) return;
  }
  if ((slot->firstFile || slot->newPair) && !recordFirstTimeLocked(*slot)) return;
  slot->frame = info;
  slot->index = IndexRecord{};
  slot->index.deviceTime = now;
  slot->index.statusMarkB = flags ? flags[0] : 0;
  slot->index.statusMarkA = flags ? flags[1] : 0;
  slot->index.extra[0] = info.bChannel;
  recordUsualLocked(*slot, data, now);
}

void freeResources(RecorderSlot& slot) {
  // Frames still arriving must not reach descriptors that are closed (and may
  // already belong to other files), so recording ends here too.
  slot.recording = 0;
  closePair(slot, false);
  slot.initialised = 0;
}

}  // namespace capturehub

using namespace capturehub;

int RecDllInitial(void*, const char16_t* folder) {
  // Slots left from an earlier initialisation are closed, not dropped: their
  // files would stay open and their memory lost.
  RecDllClose();
  Library& lib = library();
  {
    std::lock_guard<std::mutex> hold(lib.folderLock);
    lib.folder = folder ? std::u16string(folder) : std::u16string();
    if (lib.folder.size() > kMaxFolderChars) lib.folder.resize(kMaxFolderChars);
    while (lib.folder.size() > 1 && (lib.folder.back() == u'/' || lib.folder.back() == u'\\'))
      lib.folder.pop_back();
  }
  return 1;
}

int RecDllClose() {
  for (int ch = 1; ch <= kSlotCount; ++ch) {
    const SlotRef slot = library().slots[ch - 1].exchange(nullptr);
    if (!slot) continue;
    // A frame already in intake holds the slot and finds it no longer
    // recording once it has the lock.
    std::lock_guard<std::mutex> hold(slot->lock);
    if (slot->initialised) freeResources(*slot);
    closePair(*slot, false);
  }
  return 1;
}

int RecInitial(int ch, unsigned short deviceType, const char* name, const char*, int) {
  if (ch < 1 || ch > kSlotCount) return 0;
  std::atomic<SlotRef>& entry = library().slots[ch - 1];
  SlotRef slot = entry.load();
  if (!slot) {
    auto fresh = std::make_shared<RecorderSlot>();
    fresh->channel = ch;
    if (entry.compare_exchange_strong(slot, fresh)) slot = std::move(fresh);
  }
  std::lock_guard<std::mutex> hold(slot->lock);
  slot->deviceTime = platform::SystemTime{};
  slot->deviceType = deviceType;
  std::memset(slot->name, 0, sizeof slot->name);
  if (name) std::strncpy(slot->name, name, sizeof slot->name - 1);
  slot->initialised = 1;
  return 1;
}

void RecReset(int ch, unsigned short deviceType, const char*, int) {
  const SlotRef slot = slotOf(ch);
  if (!slot) return;
  std::lock_guard<std::mutex> hold(slot->lock);
  slot->deviceTime = platform::SystemTime{};
  slot->deviceType = deviceType;
  if (slot->recording && slot->frames > 0) slot->splitRequest = 1;
}

void RecSetWinceRam(int small) {
  library().smallRam = small != 0;
}

int StartRecord(int ch, unsigned char) {
  const SlotRef slot = slotOf(ch);
  if (!slot) return 0;
  // Frames are not written while recording is off, but the lock also keeps a
  // second StartRecord or an EndRecord from meeting this one half way.
  std::lock_guard<std::mutex> hold(slot->lock);
  if (slot->recording) return 1;  // already recording: the running pair is kept
  const platform::SystemTime now = localNow();
  if (!openPair(*slot, now)) return 0;
  slot->firstFile = 1;
  slot->waitKeyFrame = false;
  slot->newPair = 0;
  slot->splitRequest = 0;
  slot->frames = 0;
  slot->size = 0;
  slot->startTime = now;
  slot->recording = 1;
  return 1;
}

int EndRecord(int ch, int freeSlot, int updateHeader) {
  const SlotRef slot = slotOf(ch);
  if (!slot) return 0;
  bool initialised;
  bool written;
  {
    std::lock_guard<std::mutex> hold(slot->lock);
    written = endRecordingLocked(*slot, updateHeader != 0);
    initialised = slot->initialised != 0;
  }
  if (freeSlot && initialised) FreeRes(ch, 1);
  // A header that could not be completed is a failed write of the recording.
  return written ? 1 : 0;
}

void FreeRes(int ch, int lock) {
  const SlotRef slot = slotOf(ch);
  if (!slot) return;
  if (lock) {
    std::lock_guard<std::mutex> hold(slot->lock);
    freeResources(*slot);
  } else {
    freeResources(*slot);
  }
}

int IsRecording(int ch) {
  const SlotRef slot = slotOf(ch);
  return slot ? slot->recording.load() : 0;
}

int GetFileName(int ch, char16_t* out) {
  const SlotRef slot = slotOf(ch);
  if (!slot || !out) return 0;
  std::lock_guard<std::mutex> hold(slot->lock);
  if (!slot->recording) return 0;
  const std::u16string& path = slot->streamPathText;
  const size_t n = path.size() < kMaxPathChars ? path.size() : kMaxPathChars - 1;
  std::memcpy(out, path.data(), n * sizeof(char16_t));
  out[n] = 0;
  return 1;
}

int IsFileRecord(const char16_t* path) {
  // An empty path names no file; it must not match every recording.
  if (!path || !*path) return 0;
  std::u16string_view wanted(path);
  auto fold = [](char16_t c) {
    return static_cast<char16_t>(std::towlower(static_cast<wint_t>(c)));
  };
  for (int ch = 1; ch <= kSlotCount; ++ch) {
    const SlotRef slot = slotOf(ch);
    if (!slot) continue;
    std::lock_guard<std::mutex> hold(slot->lock);
    if (!slot->recording) continue;
    const std::u16string& mine = slot->streamPathText;
    if (mine.size() < wanted.size()) continue;
    bool same = true;
    for (size_t i = 0; i < wanted.size() && same; ++i) same = fold(mine[i]) == fold(wanted[i]);
    if (same) return 1;
  }
  return 0;
}

void Get_BitsImage_Handle(int ch, unsigned char* data, BitsInfoBlock* frame,
                          unsigned char flags[2]) {
  if (!frame) return;
  intakeFrame(ch, data, *frame, flags);
}

unsigned long AddStreamData(int ch, RecFrameInfo* info, unsigned char* data, unsigned long) {
  const SlotRef slot = slotOf(ch);
  if (!slot || !info) return 0;
  std::lock_guard<std::mutex> hold(slot->lock);
  return addStreamDataLocked(*slot, *info, data, localNow());
}

int RecordFirstTime(int ch) {
  const SlotRef slot = slotOf(ch);
  if (!slot) return 0;
  std::lock_guard<std::mutex> hold(slot->lock);
  return recordFirstTimeLocked(*slot);
}

int RecordUsual(int ch, unsigned char* data) {
  const SlotRef slot = slotOf(ch);
  if (!slot) return 0;
  std::lock_guard<std::mutex> hold(slot->lock);
  return recordUsualLocked(*slot, data, localNow());
}

int IsPermitManual(int) {
  return 1;
}
int IsPermitRecord() {
  return 1;
}
int RefreshTimeRange(int) {
  return 1;
}
int TimerToCheckDisk(void*, int, int*, int) {
  return -1;
}
int RecDiskStatusChange(int, char, void*) {
  return -2;
}
int StartUserRecord(int, int) {
  return 0;
}
int GetPictureSavePath(int, char16_t*) {
  return 0;
}
int HasSchedule(int, void**) {
  return 0;
}
void* GetDiskList() {
  return nullptr;
}
void RecWaitInitialEnd() {}
void RegisterMsgHwnd(void*) {}
void SetRecordParams(const char16_t*, void*, int) {}
void StopManualRecord(int, int) {}
void StopScheduleRecord(int) {}
void UpdatePath(const char16_t*, char, void*, void*) {}
void UpdateTitle(int, const char16_t*) {}
