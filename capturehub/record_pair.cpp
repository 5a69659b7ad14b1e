// The file pair of a recording slot: naming, opening, the stream header, the
// fixed 42-byte frame records, closing and splitting.
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "capturehub/recorder_slot.h"
#include "common/helpers.h"
#include "platform/log/log.h"
#include "platform/text/text.h"

namespace capturehub {
namespace {

using namespace recfile;

// Zeros standing in for the payload of a video-loss frame, whose declared
// length is kept while only its first bytes carry anything. Never written;
// left non-const so it costs zero-filled pages instead of file bytes.
uint8_t gZeros[kMaxPayload];
constexpr uint32_t kVideoLossKeptBytes = 6;

bool isServerTag(const char tag[4]) {
  return std::memcmp(tag, "842", 4) == 0;
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Creates a file that did not exist, so no recording is written over and no
// new file keeps the tail of an older one.
int createNew(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
}

}  // namespace

bool openPair(RecorderSlot& slot, const platform::SystemTime& now) {
  std::u16string folder;
  {
    std::lock_guard<std::mutex> hold(library().folderLock);
    folder = library().folder;
  }
  const int ch = slot.channel;
  char stem[64];
  std::snprintf(stem, sizeof stem, "%d%.2d%.2d%.2d%.2d%.2d_%d", now.wYear, now.wMonth, now.wDay,
                now.wHour, now.wMinute, now.wSecond, ch);
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    std::string name = stem;
    if (attempt > 0) name += "_" + std::to_string(attempt);
    const std::u16string streamText = folder + u"/" + platform::utf8ToUtf16(name + ".qmx");
    if (streamText.size() >= kMaxPathChars) return false;  // ".idx" is just as long
    const std::filesystem::path base = std::filesystem::path(platform::utf16ToUtf8(folder)) / name;
    std::filesystem::path streamPath = base;
    streamPath += ".qmx";
    std::filesystem::path indexPath = base;
    indexPath += ".idx";

    int streamFd = createNew(streamPath);
    if (streamFd < 0) {
      if (errno == EEXIST) continue;
      return false;
    }
    int indexFd = createNew(indexPath);
    if (indexFd < 0) {
      const int error = errno;
      ::close(streamFd);
      ::unlink(streamPath.c_str());
      if (error == EEXIST) continue;
      return false;
    }
    slot.streamFd = streamFd;
    slot.indexFd = indexFd;
    slot.streamPath = std::move(streamPath);
    slot.indexPath = std::move(indexPath);
    slot.streamPathText = streamText;
    return true;
  }
  return false;
}

bool closePair(RecorderSlot& slot, bool updateHeader) {
  bool written = true;
  // A file whose header was never written gets none now: the slot's image
  // belongs to an earlier file.
  if (slot.streamFd >= 0 && slot.size >= kFirstFrameOffset) {
    slot.header.frameCount = slot.frames;
    if (updateHeader) slot.header.lastTimeStamp = slot.lastTimeStamp;
    uint8_t bytes[kStreamHeaderSize];
    encodeStreamHeader(slot.header, bytes);
    uint8_t duration[4];
    common::putLe32(duration, slot.duration);
    written = recfile::writeAllAt(slot.streamFd, bytes, sizeof bytes, 0) &&
              recfile::writeAllAt(slot.streamFd, duration, sizeof duration, kDurationOffset);
    // The frames stay readable through the index, but the header's counts and
    // times are those of an unfinished file: a write failure like any other.
    if (!written)
      platform::trace("???#%d REC CH%d: header of the closed file not rewritten (%d)\n", __LINE__,
                      slot.channel, errno);
  }
  closeFd(slot.indexFd);
  closeFd(slot.streamFd);
  return written;
}

bool splitPair(RecorderSlot& slot) {
  const bool closed = closePair(slot, true);
  slot.frames = 0;
  slot.size = 0;
  // A header that could not be completed ends the recording as a failed frame
  // write does: whatever refused it would refuse the next pair too.
  if (!closed || !openPair(slot, localNow())) {
    slot.recording = 0;
    return false;
  }
  slot.newPair = 1;
  return true;
}

void truncatePair(RecorderSlot& slot, uint32_t streamSize, uint32_t indexSize) {
  if (slot.streamFd >= 0 && ::ftruncate(slot.streamFd, streamSize) == 0)
    ::lseek(slot.streamFd, streamSize, SEEK_SET);
  if (slot.indexFd >= 0 && ::ftruncate(slot.indexFd, indexSize) == 0)
    ::lseek(slot.indexFd, indexSize, SEEK_SET);
}

int recordFirstTimeLocked(RecorderSlot& slot) {
  slot.firstFile = 0;
  slot.newPair = 0;
  slot.frames = 0;
  slot.size = 0;

  StreamFileHeader& h = slot.header;
  h = StreamFileHeader{};
  h.magic = kMagic;
  h.headerLength = kHeaderLength;
  std::memcpy(h.modelTag, slot.modelTag, 4);
  if (common::IsValidPackedDateTime(slot.deviceTime)) h.deviceStart = slot.deviceTime;
  h.creationTime = localNow();
  h.version = kVersionLocal;
  h.streamKind = slot.streamKind;
  h.constantOne = 1;
  h.extensionFlags = kExtWrap | kExtDuration;
  common::putLe32(slot.headerExtension, isServerTag(slot.modelTag) ? kWrapServer : kWrapOther);
  common::putLe32(slot.headerExtension + 4, 0);
  slot.duration = 0;
  slot.lastVideoTimeStamp = 0;
  slot.hasLastVideoTimeStamp = false;
  slot.firstTimeStamp = slot.lastTimeStamp = slot.frameCount = 0;

  uint8_t bytes[kFirstFrameOffset];
  encodeStreamHeader(h, bytes);
  std::memcpy(bytes + kStreamHeaderSize, slot.headerExtension, sizeof slot.headerExtension);
  common::putLe32(bytes + kDurationOffset, 0);
  common::putLe16(bytes + kHeaderLength, slot.terminator);
  if (slot.streamFd >= 0 && recfile::writeAllAt(slot.streamFd, bytes, sizeof bytes, 0) &&
      ::lseek(slot.streamFd, kFirstFrameOffset, SEEK_SET) == kFirstFrameOffset) {
    slot.size = kFirstFrameOffset;
    return 1;
  }
  // Nothing usable was written: end the recording and leave no file behind
  // that a reader would have to reject.
  const std::filesystem::path streamPath = slot.streamPath;
  const std::filesystem::path indexPath = slot.indexPath;
  endRecordingLocked(slot, false);
  ::unlink(streamPath.c_str());
  ::unlink(indexPath.c_str());
  return 0;
}

uint32_t addStreamDataLocked(RecorderSlot& slot, const RecFrameInfo& info, const uint8_t* data,
                             const platform::SystemTime& now) {
  if (slot.streamFd < 0) return 0;
  if (info.dwLength > kMaxPayload || (!data && info.dwLength > 0)) return 0;

  const bool video = isVideoFrameKind(info.bFrameKind);
  const uint32_t savedDuration = slot.duration;
  const uint32_t savedLastVideo = slot.lastVideoTimeStamp;
  const bool savedHasLastVideo = slot.hasLastVideoTimeStamp;
  if (info.dwSequence == 1) {
    slot.firstTimeStamp = info.dwTimeStamp;
    slot.header.firstTimeStamp = info.dwTimeStamp;
    // The header went out with the first frame that arrived, which need not be
    // the first one kept; the stream may have changed kind in between (no
    // split then, the file had no frames). The kind is what playback decides
    // audio by, so it follows the frames the file really holds.
    slot.header.streamKind = slot.streamKind;
    uint8_t bytes[kStreamHeaderSize];
    encodeStreamHeader(slot.header, bytes);
    if (!recfile::writeAllAt(slot.streamFd, bytes, sizeof bytes, 0)) return 0;
    slot.lastVideoTimeStamp = info.dwTimeStamp;
    slot.hasLastVideoTimeStamp = true;
    slot.duration = 0;
  } else if (video) {
    if (slot.hasLastVideoTimeStamp) {
      const int64_t step = static_cast<int64_t>(info.dwTimeStamp) - slot.lastVideoTimeStamp;
      const uint64_t distance = static_cast<uint64_t>(step < 0 ? -step : step);
      slot.duration += distance > 30000 ? 33u : static_cast<uint32_t>(distance);
    }
    slot.lastVideoTimeStamp = info.dwTimeStamp;
    slot.hasLastVideoTimeStamp = true;
  }

  FrameRecordHeader fh{};
  fh.mask = kLocalFrameMask;
  fh.sequence = info.dwSequence;
  fh.length = info.dwLength;
  fh.width = info.wWidth;
  fh.height = info.wHeight;
  fh.timeStamp = info.dwTimeStamp;
  fh.camera = info.bChannel;
  fh.streamByte = info.bStreamByte;
  fh.frameKind = info.bFrameKind;
  fh.time = secondsSince1900(now);
  fh.frameByte = 0;
  fh.eventBits = info.bFlagsA;
  fh.pictureBits = info.bFlagsB;
  fh.deviceTime =
      common::IsValidPackedDateTime(info.stDeviceTime) ? secondsSince1900(info.stDeviceTime) : 0;
  uint8_t header[kMaxFrameHeaderSize];
  const size_t headerSize = encodeFrameHeader(fh, header);

  // Header and payload go out in one call; the payload is never copied.
  iovec iov[3];
  int pieces = 0;
  iov[pieces++] = {header, headerSize};
  if (info.bFlagsA & 1) {
    const uint32_t kept = info.dwLength < kVideoLossKeptBytes ? info.dwLength : kVideoLossKeptBytes;
    if (kept > 0) iov[pieces++] = {const_cast<uint8_t*>(data), kept};
    if (info.dwLength > kept) iov[pieces++] = {gZeros, info.dwLength - kept};
  } else if (info.dwLength > 0) {
    iov[pieces++] = {const_cast<uint8_t*>(data), info.dwLength};
  }
  off_t written = 0;
  if (!recfile::writeAllPieces(slot.streamFd, iov, pieces, written)) {
    slot.duration = savedDuration;
    slot.lastVideoTimeStamp = savedLastVideo;
    slot.hasLastVideoTimeStamp = savedHasLastVideo;
    return 0;
  }
  slot.lastTimeStamp = info.dwTimeStamp;
  return static_cast<uint32_t>(headerSize) + info.dwLength;
}

}  // namespace capturehub
