/*
 * Turns captured video and audio frames into the stream, index and group files. recordWrite builds
 * each frame's bytes and hands them to a RecordSink, either straight to descriptors or into memory
 * until flush. RecordWriterState carries counters, offsets and the stream header from call to
 * call, so one state belongs to one recording. For each segment the order is recordWrite per
 * frame, then recordEnd to complete the header, then recordSwitch before the next segment's first
 * frame. A frame reaches all its files or none: on failure both sink and state go back to where
 * they stood.
 */
#include "streamcore/recfile/record_writer.h"

#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "streamcore/recfile/file_io.h"
#include "streamcore/recfile/recfile.h"

namespace recfile {
namespace {

// Longest note whose extension still lets the u16 header length hold.
constexpr size_t kMaxNoteLength = 0xFFFF - kStreamHeaderSize - kExtWrapSize - 2;

// What one frame added to a file, so a failed frame can be taken back out
// without asking where the file stood before it.
struct Written {
  int fd = kNoFile;
  off_t bytes = 0;
  // Counts back from the descriptor's current position, so nothing may move it after the frame's
  // last write: at 1,000 with 84 bytes added, the file is cut to 916. The check on `end` also
  // covers lseek's -1 for a descriptor that cannot seek.
  void takeBack() const {
    if (fd < 0 || bytes == 0) return;
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    if (end < bytes) return;
    if (::ftruncate(fd, end - bytes) != 0) {
      // Not a regular file: nothing to cut, the position is all we can restore.
    }
    ::lseek(fd, end - bytes, SEEK_SET);
  }
};

// The server kind marks only a segment's first frame; later ones get the plain MPEG-4 kind. An
// unknown format gives 0, for which typeWordOf returns 0 too.
uint8_t videoFrameKind(const RecordFrameSource& f, bool firstOfSegment) {
  switch (f.bStreamFormat) {
    case 0:
      return (f.family == kFamilyServer && firstOfSegment) ? kFrameKindMpeg4Server
                                                           : kFrameKindMpeg4;
    case 1:
      return kFrameKindJpeg;
    case 2:
      return kFrameKindH264;
    default:
      return 0;
  }
}

// A text that fills the field gets no closing zero: 20 characters into 16 bytes leave 16
// characters, so readers must bound by the field size. Null gives all zeros.
void copyPadded(char* out, size_t size, const char* text) {
  std::memset(out, 0, size);
  if (text) std::memcpy(out, text, ::strnlen(text, size));
}

// True when there is no group file or its counters were rewritten.
bool writeGroupCounters(int groupFd, const RecordWriterState& s) {
  if (groupFd < 0) return true;
  uint8_t counters[8];
  common::putLe32(counters, s.dwGroupFrames);
  // Segments are numbered from 0, hence the 1 added: in segment 1 the count is 2. Only the first 8
  // bytes are rewritten; the text length behind them stays.
  common::putLe32(counters + 4, s.dwSegmentNo + 1);
  return writeAllAt(groupFd, counters, sizeof counters, 0);
}

}  // namespace

void parseHostAddress(const char* host, uint8_t out[4]) {
  std::memset(out, 0, 4);
  if (!host) return;
  const char* p = host;
  for (int part = 0; part < 4; ++part) {
    unsigned value = 0;
    while (*p >= '0' && *p <= '9') value = value * 10 + static_cast<unsigned>(*p++ - '0');
    out[part] = static_cast<uint8_t>(value);
    p = std::strchr(p, '.');
    if (!p) return;
    ++p;
  }
}

namespace {

// Each frame straight to the descriptors, taken back with a truncation when a
// later file of the frame fails.
class DirectSink final : public RecordSink {
 public:
  // The initialisers must stand in the order of the RecordFile values, because the other methods
  // index written_ by them.
  DirectSink(int streamFd, int indexFd, int groupFd) : written_{{streamFd}, {indexFd}, {groupFd}} {}
  bool has(RecordFile file) const override { return written_[file].fd >= 0; }
  // A count left over from the frame before would make takeBackFrame cut that good frame as well.
  void beginFrame() override {
    for (Written& w : written_) w.bytes = 0;
  }
  bool append(RecordFile file, iovec* pieces, int count) override {
    return writeAllPieces(written_[file].fd, pieces, count, written_[file].bytes);
  }
  void takeBackFrame() override {
    for (const Written& w : written_) w.takeBack();
  }

 private:
  Written written_[kRecordFileCount];
};

}  // namespace

int recordWrite(int streamFd, int indexFd, int groupFd, RecordWriterState& state,
                const RecordFrameSource& frame) {
  if (streamFd < 0) return 0;
  DirectSink sink(streamFd, indexFd, groupFd);
  return recordWrite(sink, state, frame);
}

// The reserved capacity is the budget fits() measures against, so it is set once here and kept
// when the buffers are cleared.
BufferedRecordFiles::BufferedRecordFiles() {
  files_[kStreamFile].buffer.reserve(kStreamBufferBytes);
  files_[kIndexFile].buffer.reserve(kOtherBufferBytes);
  files_[kGroupFile].buffer.reserve(kOtherBufferBytes);
}

// Drops whatever the buffer still holds, so flush must come before attaching another descriptor.
// Writing continues from the descriptor's current position, or from 0 if it has none.
void BufferedRecordFiles::attach(RecordFile file, int fd) {
  File& f = files_[file];
  f.fd = fd;
  f.buffer.clear();
  f.frameMark = 0;
  const off_t at = fd >= 0 ? ::lseek(fd, 0, SEEK_CUR) : 0;
  f.committed = at > 0 ? at : 0;
}

bool BufferedRecordFiles::pending() const {
  for (const File& f : files_)
    if (!f.buffer.empty()) return true;
  return false;
}

// To be asked before recordWrite, with a flush when it says no: append does not check and would
// let the buffer grow. A payload of 200,000 bytes needs 201,024 free in the stream buffer.
bool BufferedRecordFiles::fits(size_t payloadBytes) const {
  // Room for the frame's headers too (a segment's first frame carries the
  // stream header and its extensions).
  constexpr size_t kHeaders = 1024;
  const File& s = files_[kStreamFile];
  const File& i = files_[kIndexFile];
  const File& g = files_[kGroupFile];
  return s.buffer.size() + payloadBytes + kHeaders <= s.buffer.capacity() &&
         i.buffer.size() + kIndexRecordSize <= i.buffer.capacity() &&
         g.buffer.size() + kIndexRecordSize + kHeaders <= g.buffer.capacity();
}

// The buffers are emptied on failure too, so false means that every frame since the last
// successful flush is gone from all files.
bool BufferedRecordFiles::flush() {
  bool ok = true;
  for (File& f : files_) {
    if (f.fd < 0 || f.buffer.empty()) continue;
    if (!writeAllAt(f.fd, f.buffer.data(), f.buffer.size(), f.committed)) {
      ok = false;
      break;
    }
  }
  // Runs only once all writes are known to have succeeded or one has failed, so the files move
  // together. With 1,000 bytes committed and 500 buffered, a file ends at 1,500, or is cut back to
  // 1,000 even if its own write succeeded; otherwise index records could point at frames that are
  // not there.
  for (File& f : files_) {
    if (f.fd >= 0) {
      if (ok) {
        f.committed += static_cast<off_t>(f.buffer.size());
      } else if (::ftruncate(f.fd, f.committed) != 0) {
        // Not a regular file: nothing to cut.
      }
      ::lseek(f.fd, f.committed, SEEK_SET);
    }
    f.buffer.clear();
    f.frameMark = 0;
  }
  return ok;
}

void BufferedRecordFiles::beginFrame() {
  for (File& f : files_) f.frameMark = f.buffer.size();
}

// May return false with some pieces already copied; recordWrite then calls takeBackFrame, which
// shrinks each buffer to its mark.
bool BufferedRecordFiles::append(RecordFile file, iovec* pieces, int count) {
  std::vector<uint8_t>& b = files_[file].buffer;
  try {
    for (int i = 0; i < count; ++i) {
      const auto* p = static_cast<const uint8_t*>(pieces[i].iov_base);
      b.insert(b.end(), p, p + pieces[i].iov_len);
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void BufferedRecordFiles::takeBackFrame() {
  for (File& f : files_) f.buffer.resize(f.frameMark);
}

int recordWrite(RecordSink& sink, RecordWriterState& state, const RecordFrameSource& frame) {
  if (!sink.has(kStreamFile)) return 0;
  const bool video = frame.bPacketKind == 1;
  const uint8_t* payload = video ? frame.pCurrVideoRec : frame.pAudioFrame;
  const uint32_t length = video ? frame.dwImageStrmLen : frame.dwAudioStrmLen;
  if (!payload && length > 0) return 0;
  // What no reader of the system would take is not written.
  if (video && length > kMaxVideoFrameSize) return 0;

  // Taken before any counter moves. Sink and state must be restored together, or the next frame's
  // sequence and offset would not match the files.
  const RecordWriterState saved = state;
  sink.beginFrame();
  auto fail = [&] {
    sink.takeBackFrame();
    state = saved;
    return 0;
  };

  ++state.dwSegmentFrames;
  ++state.dwGroupFrames;
  const uint32_t sequence = state.dwSegmentFrames;
  const bool first = sequence == 1;
  // A step above 30000 in either direction counts as a clock jump and adds 33 instead: 40 adds 40,
  // -3600000 adds 33. The value is widened first so that the smallest int has an absolute value.
  // recordSwitch leaves the sum alone, so it runs on across segments.
  if (!first && video) {
    const int64_t step = std::llabs(static_cast<int64_t>(frame.nImageTimeStampItva));
    state.dwRecordDuration += step > 30000 ? 33u : static_cast<uint32_t>(step);
  }

  // At most six pieces are used: stream header, extension, note, terminator, frame header and
  // payload.
  iovec iov[7];
  int pieces = 0;
  uint8_t streamHeader[kStreamHeaderSize];
  uint8_t extension[kExtWrapSize + 2];
  uint8_t terminator[kTerminatorSize];
  common::putLe16(terminator, kTerminator);
  // The stream header goes out in the same append as the first frame, so a failed first frame
  // leaves no header behind.
  if (first) {
    StreamFileHeader& h = state.stFileHeader;
    h = StreamFileHeader{};
    state.stFrameHeader = FrameRecordHeader{};
    h.magic = kMagic;
    copyPadded(h.modelTag, sizeof h.modelTag, modelTagOfFamily(frame.family).data());
    if (frame.bDeviceTimeValid == 1) h.deviceStart = frame.stDeviceTime;
    h.firstTimeStamp = frame.dwImageTimeStamp;
    parseHostAddress(frame.chHost, h.deviceAddress);
    h.version = kVersionReference;
    h.streamKind = streamKindOf(frame.bMedia, frame.bStreamFormat, frame.family);
    h.constantOne = 1;
    copyPadded(h.userName, sizeof h.userName, frame.chUser);
    h.extensionFlags = kExtWrap;
    size_t extensionBytes = kExtWrapSize;
    common::putLe32(extension, frame.family == kFamilyServer ? kWrapServer : kWrapOther);
    common::putLe32(extension + 4, 0);
    const size_t noteLength =
        frame.chRecordNote ? ::strnlen(frame.chRecordNote, kMaxNoteLength) : 0;
    if (noteLength > 0) {
      h.extensionFlags |= kExtNote;
      common::putLe16(extension + kExtWrapSize, static_cast<uint16_t>(noteLength));
      extensionBytes += 2 + noteLength;
    }
    // Leaves out the terminator, which the offsets below add: a header length of 100 puts the
    // first frame at 102. kMaxNoteLength keeps this sum within 16 bits.
    h.headerLength = static_cast<uint16_t>(kStreamHeaderSize + extensionBytes);
    encodeStreamHeader(h, streamHeader);
    iov[pieces++] = {streamHeader, sizeof streamHeader};
    iov[pieces++] = {extension, noteLength > 0 ? sizeof extension : kExtWrapSize};
    if (noteLength > 0) iov[pieces++] = {const_cast<char*>(frame.chRecordNote), noteLength};
    iov[pieces++] = {terminator, sizeof terminator};
    state.dwFileBytes += h.headerLength + kTerminatorSize;
    state.dwNextFrameOffset = h.headerLength + kTerminatorSize;
  }

  FrameRecordHeader& fh = state.stFrameHeader;
  fh = FrameRecordHeader{};
  fh.mask = kFieldSequence | kFieldLength | kFieldTimeStamp | kFieldFrameKind | kFieldTime |
            kFrameClosingFields;
  fh.sequence = sequence;
  fh.length = length;
  fh.timeStamp = video ? frame.dwImageTimeStamp : frame.dwAudioTimeStamp;
  fh.frameKind = video ? videoFrameKind(frame, first) : frame.bAudioFormat;
  // Without a device clock there is no time to convert; 0 says so.
  fh.time = frame.bDeviceTimeValid == 1 ? secondsSince1900Wrapped(frame.stDeviceTime) : 0;
  if (video) {
    fh.mask |= kFieldWidth | kFieldHeight | kFieldFrameByte;
    fh.width = frame.wVideoWidth;
    fh.height = frame.wVideoHeight;
    fh.frameByte = 10;
    if (frame.nIsNeedCompose2Field == 1) {
      fh.mask |= kFieldPictureBits;
      fh.pictureBits = 1;
    }
  }
  uint8_t frameHeader[kMaxFrameHeaderSize];
  const size_t frameHeaderSize = encodeFrameHeader(fh, frameHeader);
  // encodeFrameHeader puts these three only into the bytes, so they are copied back into the
  // state. In a 34-byte header the length is 32 and the checksum sits at 30, just before the
  // 2-byte terminator.
  fh.magic = kMagic;
  fh.headerLength = static_cast<uint16_t>(frameHeaderSize - kTerminatorSize);
  fh.checksum = common::getLe16(frameHeader + frameHeaderSize - 4);
  iov[pieces++] = {frameHeader, frameHeaderSize};
  if (length > 0) iov[pieces++] = {const_cast<uint8_t*>(payload), length};
  if (!sink.append(kStreamFile, iov, pieces)) return fail();

  IndexRecord index{};
  index.segment = state.dwSegmentNo;
  index.sequence = sequence;
  // Must be read before the offset advances below. The field has 32 bits, so the caller has to
  // switch segments before a stream file reaches 4 GiB.
  index.offset = state.dwNextFrameOffset;
  index.typeWord = typeWordOf(fh.frameKind, frame.bFrameType);
  if (frame.bDeviceTimeValid == 1) index.deviceTime = frame.stDeviceTime;
  index.statusMarkB = frame.bStatusMaskBValid ? 1 : 0;
  index.statusMarkA = frame.bStatusMaskAValid ? 1 : 0;
  state.dwNextFrameOffset += static_cast<uint32_t>(frameHeaderSize) + length;
  state.dwFileBytes += static_cast<uint32_t>(frameHeaderSize) + length;

  uint8_t record[kIndexRecordSize];
  encodeIndexRecord(index, record);
  if (sink.has(kIndexFile)) {
    iovec one = {record, sizeof record};
    if (!sink.append(kIndexFile, &one, 1)) return fail();
  }

  if (sink.has(kGroupFile)) {
    uint8_t groupHeader[kGroupHeaderSize];
    iovec group[3];
    int groupPieces = 0;
    // The download's first frame also writes the 12-byte header and 37-byte text, so records start
    // at 49. The counters are provisional until recordSwitch or recordEnd rewrites them.
    if (state.dwGroupFrames == 1) {
      encodeGroupHeader({0, 1, static_cast<uint32_t>(kGroupVersionText.size())}, groupHeader);
      group[groupPieces++] = {groupHeader, sizeof groupHeader};
      group[groupPieces++] = {const_cast<char*>(kGroupVersionText.data()),
                              kGroupVersionText.size()};
    }
    // Only the sequence differs from the index file's record, which must already be appended:
    // after a first segment of 100 frames, the next segment's third frame is 3 there and 103 here.
    common::putLe32(record + 4, state.dwGroupFrames);
    group[groupPieces++] = {record, sizeof record};
    if (!sink.append(kGroupFile, group, groupPieces)) return fail();
  }
  return 1;
}

// Clears the frame count and header that recordEnd needs, so the old segment must be ended first.
// dwGroupFrames is kept, as it counts the whole download.
int recordSwitch(int groupFd, RecordWriterState& state) {
  state.dwSegmentFrames = 0;
  state.dwNextFrameOffset = 0;
  state.dwFileBytes = 0;
  state.stFileHeader = StreamFileHeader{};
  state.stFrameHeader = FrameRecordHeader{};
  ++state.dwSegmentNo;
  return writeGroupCounters(groupFd, state) ? 1 : 0;
}

// Buffered frames must be flushed first: a later flush would write the unfinished header over this
// one, and the note length is read back from the file.
int recordEnd(int streamFd, int groupFd, RecordWriterState& state, uint32_t lastTimeStamp) {
  if (streamFd < 0) return 0;
  // A segment without frames has no header in its file; writing the blank
  // image would only put 80 bytes that no reader accepts into it.
  if (state.dwSegmentFrames > 0) {
    StreamFileHeader& h = state.stFileHeader;
    h.lastTimeStamp = lastTimeStamp;
    h.frameCount = state.dwSegmentFrames;
    uint8_t bytes[kStreamHeaderSize];
    encodeStreamHeader(h, bytes);
    if (!writeAllAt(streamFd, bytes, sizeof bytes, 0)) return 0;

    off_t at = kStreamHeaderSize;
    // Extensions lie in ascending bit order, so `at` has to step over each one present to find the
    // next.
    for (uint32_t bit = 1; bit <= kExtDuration; bit <<= 1) {
      if (!(h.extensionFlags & bit)) continue;
      if (bit == kExtWrap) {
        uint8_t wrap[kExtWrapSize] = {};
        common::putLe32(wrap, state.dwTimeStampWrap);
        if (!writeAllAt(streamFd, wrap, sizeof wrap, at)) return 0;
        at += kExtWrapSize;
      } else if (bit == kExtCameraMask) {
        at += kExtCameraMaskSize;
      } else if (bit == kExtNote) {
        // The state does not keep the note's length, so it comes from the file; a 10-byte note
        // moves `at` by 12.
        uint8_t n[2];
        if (!readAllAt(streamFd, n, sizeof n, at)) return 0;
        at += 2 + common::getLe16(n);
      } else if (bit == kExtDuration) {
        uint8_t duration[kExtDurationSize];
        common::putLe32(duration, state.dwRecordDuration);
        if (!writeAllAt(streamFd, duration, sizeof duration, at)) return 0;
        at += kExtDurationSize;
      }
    }
  }
  return writeGroupCounters(groupFd, state) ? 1 : 0;
}

}  // namespace recfile
