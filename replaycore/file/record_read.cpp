#include "replaycore/file/record_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <limits>

#include "decoders/h264/h264_frame_type.h"
#include "decoders/mpeg4/mpeg4_frame_type.h"
#include "platform/text/text.h"
#include "replaycore/replaycore.h"

namespace replaycore {

using namespace recfile;

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int openForReading(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  // A folder or a device named like a recording is not one.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int64_t fileSize(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return -1;
  return st.st_size;
}

ssize_t readAt(int fd, uint8_t* out, size_t size, int64_t offset) {
  if (offset < 0) return -1;
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out + done, size - done, offset + static_cast<int64_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

DurationSpan spanOfMilliseconds(uint32_t ms) {
  DurationSpan d;
  const uint32_t seconds = ms / 1000;
  d.days = ms / 86400000u;
  d.hours = static_cast<uint16_t>(seconds % 86400 / 3600);
  d.minutes = static_cast<uint16_t>(seconds % 3600 / 60);
  d.seconds = static_cast<uint16_t>(seconds % 60);
  d.milliseconds = static_cast<uint16_t>(ms % 1000);
  return d;
}

platform::SystemTime timeOf1900Seconds(uint32_t seconds) {
  // 1900-01-01 to 1970-01-01: 70 years with 17 leap days.
  constexpr int64_t kUnixFrom1900 = 2208988800;
  return platform::fromUnixSeconds(static_cast<int64_t>(seconds) - kUnixFrom1900);
}

int LoadMainHeader(int fd, int64_t* position, uint8_t header80[kStreamHeaderSize],
                   MainHeaderExt& ext) {
  ext = MainHeaderExt{};
  if (position) *position = 0;
  if (readAt(fd, header80, kStreamHeaderSize, 0) != static_cast<ssize_t>(kStreamHeaderSize))
    return -1;
  int64_t at = kStreamHeaderSize;
  const uint16_t headerLength = common::getLe16(header80 + 2);
  const uint32_t flags = common::getLe32(header80 + 76);
  auto read = [&](uint8_t* out, size_t n) {
    if (readAt(fd, out, n, at) != static_cast<ssize_t>(n)) return false;
    at += static_cast<int64_t>(n);
    return true;
  };
  if (headerLength > kStreamHeaderSize) {
    uint8_t word[kExtWrapSize];
    if (flags & kExtMarker) ext.marker = true;
    if (flags & kExtWrap) {
      if (!read(word, kExtWrapSize)) return -1;
      ext.hasWrap = true;
      ext.wrap = common::getLe32(word);
      ext.wrapHigh = common::getLe32(word + 4);
    }
    if (flags & kExtCameraMask) {
      if (!read(word, kExtCameraMaskSize)) return -1;
      ext.hasCameraMask = true;
      ext.cameraMask = common::getLe32(word);
    }
    if (flags & kExtNote) {
      if (!read(word, 2)) return -1;
      const uint16_t n = common::getLe16(word);
      // The note must lie inside the header the length announces.
      if (at + n > headerLength) return -2;
      ext.text.resize(n);
      if (n > 0 && !read(reinterpret_cast<uint8_t*>(ext.text.data()), n)) return -1;
      ext.hasText = true;
    }
    if (flags & kExtDuration) {
      if (!read(word, kExtDurationSize)) return -1;
      ext.hasDuration = true;
      ext.durationMs = common::getLe32(word);
      ext.duration = spanOfMilliseconds(ext.durationMs);
    }
  }
  // The first frame begins at header length + 2: a terminator anywhere else
  // would let the flags and the length tell two different stories.
  if (headerLength >= kStreamHeaderSize && at != headerLength) return -2;
  uint8_t terminator[2];
  if (!read(terminator, 2)) return -1;
  if (position) *position = at;
  if (common::getLe16(terminator) != kTerminator) return -2;
  ext.firstFrameOffset = static_cast<uint32_t>(at);
  return 1;
}

int ParseFrameHeader(const uint8_t* bytes, size_t available, ParsedFrameHeader& out, size_t* size) {
  out = ParsedFrameHeader{};
  FrameRecordHeader h;
  const size_t total = decodeFrameHeader(bytes, available, h);
  if (total == 0) return 0;
  const size_t fieldsEnd = total - kTerminatorSize;
  if ((h.mask & kFieldMagic) && h.magic != kMagic && h.magic != kMagicSwapped) return 0;
  if (h.mask & kFieldChecksum) {
    const size_t checksumAt = frameFieldOffset(h.mask, kFieldChecksum);
    if (byteSum16(bytes, checksumAt) != h.checksum) return 0;
  }
  if ((h.mask & kFieldHeaderLength) && h.headerLength != fieldsEnd) return 0;
  const uint16_t terminator = common::getLe16(bytes + fieldsEnd);
  if (terminator != kTerminator) return 0;
  out.mask = h.mask;
  out.sequence = h.sequence;
  out.length = h.length;
  out.width = h.width;
  out.height = h.height;
  out.timeStamp = h.timeStamp;
  out.camera = h.camera;
  out.streamByte = h.streamByte;
  out.frameKind = h.frameKind;
  if (h.time != 0) out.secondTime = timeOf1900Seconds(h.time);
  if (h.deviceTime != 0) out.deviceTime = timeOf1900Seconds(h.deviceTime);
  out.frameByte = h.frameByte;
  out.eventBits = h.eventBits;
  out.pictureBits = h.pictureBits;
  out.checksum = h.checksum;
  out.magic = h.magic;
  out.headerLength = static_cast<uint16_t>(fieldsEnd);
  out.terminator = terminator;
  out.videoSystem = (h.height == 480 || h.height == 240 || h.height == 228) ? 0 : 1;
  out.d1 = (h.width == 720 || h.width == 704 || h.width == 640) ? 1 : 0;
  if (size) *size = total;
  return 1;
}

int LoadFrameHeader(int fd, int64_t* position, ParsedFrameHeader& out, size_t* size) {
  out = ParsedFrameHeader{};
  if (!position) return 0;
  uint8_t bytes[kFrameHeaderReadSize];
  const ssize_t got = readAt(fd, bytes, sizeof bytes, *position);
  if (got < 0) return 0;
  size_t headerSize = 0;
  if (ParseFrameHeader(bytes, static_cast<size_t>(got), out, &headerSize) == 1) {
    *position += static_cast<int64_t>(headerSize);
    if (size) *size = headerSize;
    return 1;
  }
  // A header that would be whole with more bytes: the file ends inside it.
  if (got >= 4) {
    const uint32_t mask = common::getLe32(bytes);
    if (!(mask & ~kKnownFieldMask) &&
        static_cast<size_t>(got) < frameFieldsEnd(mask) + kTerminatorSize)
      return -1;
    return 0;
  }
  return -1;
}

bool frameRecordFits(int fd, int64_t size, uint32_t offset, uint32_t sequence) {
  if (static_cast<int64_t>(offset) >= size) return false;
  int64_t at = offset;
  ParsedFrameHeader h;
  if (LoadFrameHeader(fd, &at, h, nullptr) != 1) return false;
  if (sequence != 0 && (h.mask & kFieldSequence) && h.sequence != sequence) return false;
  if (h.length > kMaxFramePayload) return false;
  return at + static_cast<int64_t>(h.length) <= size;
}

std::string streamPathOf(const PlayRequest& request) {
  size_t length = 0;
  while (length < std::size(request.wchPath) && request.wchPath[length]) ++length;
  return platform::utf16ToUtf8(std::u16string_view(request.wchPath, length));
}

std::string indexPathOf(const std::string& streamPath) {
  std::filesystem::path p(streamPath);
  p.replace_extension(".idx");
  return p.string();
}

namespace {

// Whether index record `n` carries its own entry number and points at a whole
// frame of that sequence in the stream file.
bool recordBelongs(int indexFd, int streamFd, int64_t streamSize, uint32_t n, IndexRecord* out) {
  uint8_t bytes[kIndexRecordSize];
  if (readAt(indexFd, bytes, sizeof bytes, static_cast<int64_t>(n - 1) * kIndexRecordSize) !=
      static_cast<ssize_t>(sizeof bytes))
    return false;
  const IndexRecord r = decodeIndexRecord(bytes);
  if (out) *out = r;
  return r.sequence == n && frameRecordFits(streamFd, streamSize, r.offset, n);
}

// The last entry, searching down from `top`, whose record belongs to the
// stream; 0 when none does.
uint32_t lastBelongingEntry(int indexFd, int streamFd, int64_t streamSize, uint32_t top) {
  for (uint32_t n = top; n >= 1; --n)
    if (recordBelongs(indexFd, streamFd, streamSize, n, nullptr)) return n;
  return 0;
}

}  // namespace

int OpenIndexFile(UniqueFd& index, const PlayRequest& request, IndexFacts& facts) {
  facts = IndexFacts{};
  const std::string streamPath = streamPathOf(request);
  UniqueFd stream(openForReading(streamPath));
  if (!stream) return -1;
  uint8_t header[kStreamHeaderSize];
  MainHeaderExt ext;
  const int loaded = LoadMainHeader(stream.get(), nullptr, header, ext);
  if (loaded < 1) return loaded;
  // Recognised by content: a file of another kind that happens to parse as a
  // header is not opened as a recording.
  const uint16_t magic = common::getLe16(header);
  if (magic != kMagic && magic != kMagicSwapped) return -1;
  const int64_t streamSize = fileSize(stream.get());
  const uint32_t headerCount = common::getLe32(header + 48);

  UniqueFd idx(openForReading(indexPathOf(streamPath)));
  if (!idx) return -2;
  const int64_t indexSize = fileSize(idx.get());
  const int64_t records = indexSize / static_cast<int64_t>(kIndexRecordSize);
  facts.streamSize = streamSize;
  facts.indexSize = indexSize;

  if (headerCount > 0 && headerCount <= records) {
    uint8_t bytes[kIndexRecordSize];
    if (readAt(idx.get(), bytes, sizeof bytes,
               static_cast<int64_t>(headerCount - 1) * kIndexRecordSize) !=
        static_cast<ssize_t>(sizeof bytes))
      return 0;
    if (decodeIndexRecord(bytes).sequence != headerCount) return 0;
    // Recognised by content: the first record points at the first frame, and
    // the last record that lies inside the stream file at a frame of its own
    // sequence. A stream cut short still passes (it plays up to where it ends).
    if (!recordBelongs(idx.get(), stream.get(), streamSize, 1, nullptr)) return 0;
    uint32_t lo = 1, hi = headerCount;
    while (lo < hi) {  // the last entry whose offset lies inside the stream file
      const uint32_t mid = lo + (hi - lo + 1) / 2;
      if (readAt(idx.get(), bytes, sizeof bytes,
                 static_cast<int64_t>(mid - 1) * kIndexRecordSize) !=
          static_cast<ssize_t>(sizeof bytes))
        return 0;
      if (static_cast<int64_t>(decodeIndexRecord(bytes).offset) < streamSize)
        lo = mid;
      else
        hi = mid - 1;
    }
    uint32_t last = lo;
    if (lo > 1 && !recordBelongs(idx.get(), stream.get(), streamSize, lo, nullptr)) {
      // The frame there may be the one the stream file was cut in.
      if (lo - 1 > 1 && !recordBelongs(idx.get(), stream.get(), streamSize, lo - 1, nullptr))
        return 0;
      last = lo - 1;
    }
    // Entries behind the last whole frame name data the file no longer holds:
    // played or counted, they would stall the play and overstate the length.
    facts.frameCount = last;
    facts.cut = last < headerCount;
  } else {
    // No count in the header (the recording was never closed), or an index
    // shorter than the count: the usable entries end at the last record that
    // points at a whole frame of the stream.
    const uint32_t top =
        static_cast<uint32_t>(records > headerCount && headerCount > 0 ? headerCount : records);
    const uint32_t last =
        top > 0 ? lastBelongingEntry(idx.get(), stream.get(), streamSize, top) : 0;
    if (last == 0) return headerCount == 0 ? -2 : 0;
    facts.frameCount = last;
    facts.derived = true;
  }
  index = std::move(idx);
  return 1;
}

namespace {

// Stream files are scanned for headers in blocks of this size.
constexpr size_t kScanBlock = 64 * 1024;
// A rebuilt record's type word is probed from this much of the payload: the
// parameter sets and the first slice or VOP header come first in a frame.
constexpr size_t kTypeProbeBytes = 4096;

// The three closing fields every writer of the system sets, and no bit whose
// field a reader could not step over.
bool mayBeFrameMask(uint32_t mask) {
  return (mask & kFrameClosingFields) == kFrameClosingFields && !(mask & ~kKnownFieldMask);
}

// Whether `bytes` (at file offset `at`) begin a good header of a frame that
// ends inside the file.
bool wholeFrameAt(const uint8_t* bytes, size_t available, int64_t at, int64_t size,
                  ParsedFrameHeader& h, size_t* headerSize) {
  if (available < 4 || !mayBeFrameMask(common::getLe32(bytes))) return false;
  if (ParseFrameHeader(bytes, available, h, headerSize) != 1) return false;
  if (h.length > kMaxFramePayload) return false;
  return at + static_cast<int64_t>(*headerSize) + h.length <= size;
}

uint32_t rebuiltTypeWord(const ParsedFrameHeader& h, const uint8_t* payload, size_t available) {
  uint8_t probed = 0;
  const auto n = static_cast<uint32_t>(std::min<size_t>(available, h.length));
  if (h.frameKind == kFrameKindH264)
    h264scan::GetH264FrameType(payload, n, &probed);
  else if (h.frameKind == kFrameKindMpeg4 || h.frameKind == kFrameKindMpeg4Server)
    mpeg4scan::GetMpeg4FrameType(payload, n, &probed);
  return typeWordOf(h.frameKind, probed);
}

}  // namespace

int FindFrameHeader(int fd, int64_t from, int64_t size, int64_t budget, int64_t* at) {
  std::unique_ptr<uint8_t[]> block(new uint8_t[kScanBlock + kFrameHeaderReadSize]);
  int64_t pos = from < 0 ? 0 : from;
  while (pos < size) {
    if (budget <= 0) {
      if (at) *at = pos;
      return kScanMore;
    }
    const ssize_t got = readAt(fd, block.get(), kScanBlock + kFrameHeaderReadSize, pos);
    if (got <= 0) return kScanNone;
    // Each place is looked at once: a header that may run past this block
    // is looked at with the next one, unless the file ends here.
    const bool last =
        static_cast<size_t>(got) < kScanBlock + kFrameHeaderReadSize || pos + got >= size;
    const size_t places =
        last ? static_cast<size_t>(got) : static_cast<size_t>(got) - kFrameHeaderReadSize;
    for (size_t i = 0; i < places; ++i) {
      ParsedFrameHeader h;
      size_t headerSize = 0;
      if (wholeFrameAt(block.get() + i, static_cast<size_t>(got) - i, pos + static_cast<int64_t>(i),
                       size, h, &headerSize)) {
        if (at) *at = pos + static_cast<int64_t>(i);
        return kScanFound;
      }
    }
    if (last) return kScanNone;
    pos += static_cast<int64_t>(places);
    budget -= static_cast<int64_t>(places);
  }
  return kScanNone;
}

uint32_t WalkStreamFrames(int fd, int64_t from, int64_t size, uint32_t nextEntry,
                          std::vector<uint8_t>& records) {
  uint8_t bytes[kFrameHeaderReadSize + kTypeProbeBytes];
  uint32_t added = 0;
  int64_t at = from;
  // Index records hold 32-bit offsets and entry numbers.
  constexpr int64_t kLastOffset = std::numeric_limits<uint32_t>::max();
  while (at < size && at <= kLastOffset &&
         nextEntry + added < std::numeric_limits<uint32_t>::max()) {
    const ssize_t got = readAt(fd, bytes, sizeof bytes, at);
    if (got <= 0) break;
    ParsedFrameHeader h;
    size_t headerSize = 0;
    if (!wholeFrameAt(bytes, static_cast<size_t>(got), at, size, h, &headerSize)) {
      int64_t next = 0;
      if (FindFrameHeader(fd, at + 1, size, std::numeric_limits<int64_t>::max(), &next) !=
          kScanFound)
        break;
      at = next;
      continue;
    }
    IndexRecord r{};
    r.sequence = nextEntry + added;
    r.offset = static_cast<uint32_t>(at);
    r.typeWord = rebuiltTypeWord(h, bytes + headerSize, static_cast<size_t>(got) - headerSize);
    r.deviceTime = h.deviceTime.wYear != 0 ? h.deviceTime : h.secondTime;
    const size_t end = records.size();
    records.resize(end + kIndexRecordSize);
    encodeIndexRecord(r, records.data() + end);
    ++added;
    at += static_cast<int64_t>(headerSize) + h.length;
  }
  return added;
}

bool RebuildIndex(int streamFd, int indexFd, int opened, uint32_t firstFrameOffset,
                  uint32_t headerFrameCount, IndexFacts& facts) {
  const int64_t streamSize = fileSize(streamFd);
  if (streamSize < 0) return false;
  if (opened == 1 && !facts.derived) return true;  // the index file covers the recording
  if (opened == 1) {
    // The index file ends where the recording once ended, or where the index
    // itself was cut: frames behind its last record are added to it.
    uint8_t bytes[kIndexRecordSize];
    const int64_t lastAt = static_cast<int64_t>(facts.frameCount - 1) * kIndexRecordSize;
    if (readAt(indexFd, bytes, sizeof bytes, lastAt) != static_cast<ssize_t>(sizeof bytes))
      return true;
    int64_t behind = decodeIndexRecord(bytes).offset;
    ParsedFrameHeader h;
    if (LoadFrameHeader(streamFd, &behind, h, nullptr) != 1) return true;
    behind += h.length;
    std::vector<uint8_t> more;
    if (WalkStreamFrames(streamFd, behind, streamSize, facts.frameCount + 1, more) == 0)
      return true;
    std::vector<uint8_t> records(static_cast<size_t>(facts.frameCount) * kIndexRecordSize);
    if (readAt(indexFd, records.data(), records.size(), 0) != static_cast<ssize_t>(records.size()))
      return true;
    records.insert(records.end(), more.begin(), more.end());
    facts.frameCount = static_cast<uint32_t>(records.size() / kIndexRecordSize);
    facts.rebuilt = std::move(records);
    facts.streamSize = streamSize;
    return true;
  }
  std::vector<uint8_t> records;
  const uint32_t frames = WalkStreamFrames(streamFd, firstFrameOffset, streamSize, 1, records);
  if (frames == 0) return false;
  facts.frameCount = frames;
  facts.derived = headerFrameCount == 0;
  // A last whole frame that is not the header's last: the file was cut.
  int64_t lastAt = decodeIndexRecord(records.data() + records.size() - kIndexRecordSize).offset;
  ParsedFrameHeader last;
  if (headerFrameCount > 0 && LoadFrameHeader(streamFd, &lastAt, last, nullptr) == 1 &&
      (last.mask & kFieldSequence) && last.sequence < headerFrameCount)
    facts.cut = true;
  facts.streamSize = streamSize;
  facts.indexSize = 0;
  facts.rebuilt = std::move(records);
  return true;
}

IndexReader::IndexReader() : buffer_(new uint8_t[kIndexBufferSize]) {}

void IndexReader::attachRecords(std::vector<uint8_t> records, int64_t streamSize) {
  fd_ = -1;
  records_ = std::move(records);
  frameCount_ = static_cast<uint32_t>(records_.size() / kIndexRecordSize);
  indexSize_ = static_cast<int64_t>(records_.size());
  streamSize_ = streamSize;
  base_ = 0;
  clear();
}

uint32_t IndexReader::entryAt(int64_t offset) const {
  if (!rebuilt()) return 0;
  // Rebuilt records lie in file order.
  uint32_t lo = 1, hi = frameCount_;
  while (lo <= hi && hi >= 1) {
    const uint32_t mid = lo + (hi - lo) / 2;
    const int64_t at =
        common::getLe32(records_.data() + static_cast<size_t>(mid - 1) * kIndexRecordSize + 8);
    if (at == offset) return mid;
    if (at < offset)
      lo = mid + 1;
    else
      hi = mid - 1;
  }
  return 0;
}

void IndexReader::attach(int fd, uint32_t frameCount, int64_t indexSize, int64_t streamSize,
                         uint32_t base) {
  fd_ = fd;
  records_.clear();
  frameCount_ = frameCount;
  indexSize_ = indexSize;
  streamSize_ = streamSize;
  base_ = base;
  clear();
}

void IndexReader::clear() {
  fill_ = 0;
  readOffset_ = 0;
  fileOffset_ = 0;
}

bool IndexReader::holds(int64_t p) const {
  return fill_ > 0 && p >= fileOffset_ &&
         p + static_cast<int64_t>(kIndexRecordSize) <= fileOffset_ + static_cast<int64_t>(fill_);
}

bool IndexReader::LoadIdxBuffForward(int64_t p) {
  if (holds(p)) {
    readOffset_ = static_cast<size_t>(p - fileOffset_);
    return true;
  }
  const ssize_t got = readAt(fd_, buffer_.get(), kIndexBufferSize, p);
  if (got <= 0) {
    clear();
    return false;
  }
  fileOffset_ = p;
  fill_ = static_cast<size_t>(got);
  readOffset_ = 0;
  return holds(p);
}

bool IndexReader::LoadIdxBuffBackward(int64_t p) {
  if (holds(p)) {
    readOffset_ = static_cast<size_t>(p - fileOffset_);
    return true;
  }
  // The record at p becomes the last whole record of the buffer.
  int64_t start = p - static_cast<int64_t>(kIndexBufferSize - kIndexRecordSize);
  if (start < 0) start = 0;
  const ssize_t got = readAt(fd_, buffer_.get(), kIndexBufferSize, start);
  if (got <= 0) {
    clear();
    return false;
  }
  fileOffset_ = start;
  fill_ = static_cast<size_t>(got);
  readOffset_ = static_cast<size_t>(p - start);
  return holds(p);
}

bool IndexReader::entry(uint32_t n, IndexRecord& out, bool backwards, bool anyOffset) {
  if (n < 1 || n > frameCount_) return false;
  const int64_t p = static_cast<int64_t>(base_) + static_cast<int64_t>(n - 1) * kIndexRecordSize;
  if (p + static_cast<int64_t>(kIndexRecordSize) > indexSize_) return false;
  if (rebuilt()) {
    out = decodeIndexRecord(records_.data() + p);
  } else {
    if (fd_ < 0) return false;
    if (!(backwards ? LoadIdxBuffBackward(p) : LoadIdxBuffForward(p))) return false;
    out = decodeIndexRecord(buffer_.get() + readOffset_);
  }
  // An offset outside the stream file cannot be a frame of it.
  return anyOffset || static_cast<int64_t>(out.offset) < streamSize_;
}

int FindKeyFrame(IndexReader& index, uint32_t* n, uint32_t* offset) {
  if (!n || !offset) return 0;
  uint32_t k = *n == 0 ? 1 : *n;
  if (k > index.frameCount()) k = index.frameCount();
  for (; k >= 1; --k) {
    IndexRecord r;
    if (!index.entry(k, r, true)) return 0;
    if (r.typeWord == kTypeKeyFrame) {
      *n = k;
      *offset = r.offset;
      return 1;
    }
  }
  return 0;
}

int SeekIndexEntry(IndexReader& index, uint32_t* segment, uint32_t n, uint32_t* offset) {
  IndexRecord r;
  if (!index.entry(n == 0 ? 1 : n, r)) return 0;
  if (segment) *segment = r.segment;
  if (offset) *offset = r.offset;
  return 1;
}

StreamBuffer::StreamBuffer() : data(new uint8_t[kStreamBufferSize]) {}

namespace {

int fillFrom(int fd, StreamBuffer& b, size_t keep, int64_t from) {
  const ssize_t got = readAt(fd, b.data.get() + keep, kStreamBufferSize - keep, from);
  if (got < 0 || (got == 0 && keep == 0)) {
    b.empty();
    return 0;
  }
  b.fill = keep + static_cast<size_t>(got);
  b.fileOffset = from - static_cast<int64_t>(keep);
  b.filePosition = from + got;
  b.readOffset = 0;
  return got > 0 ? 1 : 0;
}

}  // namespace

int QueueForwardBuffByReader(int fd, StreamBuffer& b, int64_t startOffset) {
  if (b.filePosition < 0) b.filePosition = startOffset;
  size_t keep = 0;
  if (b.fill > 0 && b.readOffset < b.fill) {
    // The unread tail (a frame cut at the buffer's end) moves to the front.
    keep = b.fill - b.readOffset;
    std::memmove(b.data.get(), b.data.get() + b.readOffset, keep);
  }
  return fillFrom(fd, b, keep, b.filePosition);
}

int ReloadBuffByReader(int fd, StreamBuffer& b, int64_t startOffset) {
  if (b.filePosition < 0) b.filePosition = startOffset;
  return fillFrom(fd, b, 0, b.filePosition);
}

}  // namespace replaycore
