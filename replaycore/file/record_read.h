// Reading the recording file set: the stream file's main header and frame
// headers, the index file and its look-ups, and the buffers a playing
// recording is read through. Readers never write to the files.
//
// Every number read from a file is checked before it is used: extension and
// note lengths against the header, payload lengths against the frame limit,
// index offsets against the stream file's size, index entries against the
// recording's range.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/time/time.h"
#include "replaycore/file/record_layout.h"

struct PlayRequest;

namespace replaycore {

// A file descriptor closed with its holder.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Opens a file for reading; -1 when it cannot be opened or is not a regular file.
int openForReading(const std::string& path);
// The size of an open file, or -1.
int64_t fileSize(int fd);
// Reads up to `size` bytes at `offset`, resuming after short reads; the bytes
// read, or -1 on an error.
ssize_t readAt(int fd, uint8_t* out, size_t size, int64_t offset);

// A recording's length as days, hours, minutes, seconds and milliseconds.
struct DurationSpan {
  uint32_t days = 0;
  uint16_t hours = 0;
  uint16_t minutes = 0;
  uint16_t seconds = 0;
  uint16_t milliseconds = 0;
};
DurationSpan spanOfMilliseconds(uint32_t ms);

// What the extensions behind the 80-byte main header hold.
struct MainHeaderExt {
  bool marker = false;  // flag 0x1
  bool hasWrap = false;
  uint32_t wrap = 0;  // flag 0x2: the time-stamp wrap value
  uint32_t wrapHigh = 0;
  bool hasCameraMask = false;
  uint32_t cameraMask = 0;  // flag 0x4
  bool hasText = false;
  std::string text;  // flag 0x8, at most 65535 bytes
  bool hasDuration = false;
  uint32_t durationMs = 0;  // flag 0x10
  DurationSpan duration;
  uint32_t firstFrameOffset = 0;  // header length + 2
};

// The fields of one frame header as the reader uses them (zero when absent).
struct ParsedFrameHeader {
  uint32_t mask = 0;
  uint32_t sequence = 0;
  uint32_t length = 0;
  uint16_t width = 0;
  uint16_t height = 0;
  uint32_t timeStamp = 0;
  uint8_t camera = 0;                 // 0x20
  uint8_t streamByte = 0;             // 0x40
  uint8_t frameKind = 0;              // 0x80
  platform::SystemTime secondTime{};  // 0x100, when not 0
  platform::SystemTime deviceTime{};  // 0x2000, when not 0
  uint8_t frameByte = 0;              // 0x400
  uint8_t eventBits = 0;              // 0x800
  uint8_t pictureBits = 0;            // 0x1000 (bit 0: two fields to weave)
  uint16_t checksum = 0;
  uint16_t magic = 0;
  uint16_t headerLength = 0;
  uint16_t terminator = 0;
  uint8_t videoSystem = 0;  // 0 for heights 480, 240, 228; else 1
  uint8_t d1 = 0;           // 1 for widths 720, 704, 640
};

// Seconds since 1900-01-01 as a calendar time.
platform::SystemTime timeOf1900Seconds(uint32_t seconds);

// Reads the main header and its extensions from offset 0 into `header80` and
// `ext`; `position` (optional) gets the bytes consumed. 1 read and terminated
// where the header length says; -1 a failed or short read; -2 the terminator
// is not 0xFFFF, or the extensions do not fit the header length.
int LoadMainHeader(int fd, int64_t* position, uint8_t header80[recfile::kStreamHeaderSize],
                   MainHeaderExt& ext);

// Parses a frame header in memory (`available` bytes). 1 valid, with the
// header's bytes (terminator included) in *size; 0 invalid or cut short.
int ParseFrameHeader(const uint8_t* bytes, size_t available, ParsedFrameHeader& out, size_t* size);

// Reads the frame header at *position. 1 valid (*position moves behind the
// terminator, to the payload); 0 a failed read or an invalid header; -1 the
// file ends before the header does. *position stays where it was unless the
// result is 1.
int LoadFrameHeader(int fd, int64_t* position, ParsedFrameHeader& out, size_t* size);

// Checks a frame record in the file: its header parses at `offset` and its
// payload ends inside the file. With `sequence` non-zero the header's sequence
// (when it has one) must equal it.
bool frameRecordFits(int fd, int64_t fileSize, uint32_t offset, uint32_t sequence);

// The request's stream file path (UTF-16, at most 260 units) as UTF-8.
std::string streamPathOf(const PlayRequest& request);
// The index file beside a stream file: same folder and name, extension ".idx".
std::string indexPathOf(const std::string& streamPath);

// The open index of a recording and how many of its entries are usable.
struct IndexFacts {
  uint32_t frameCount = 0;  // entries 1..frameCount are readable and in range
  bool derived = false;     // the header did not give it (a recording cut short)
  // The stream file ends before the recording's last frame (a copy cut
  // short): the header's last time stamp and length are not what it holds.
  bool cut = false;
  int64_t streamSize = 0;
  int64_t indexSize = 0;
  // The records, 36 bytes each, when they had to be rebuilt from the stream
  // file; empty while the index file serves as it is.
  std::vector<uint8_t> rebuilt;
};

// Opens the request's stream file, reads its main header and opens its index.
// 1 the index belongs to the stream file (its index handle in `index`); 0 the
// index's records do not match the stream file; -1 the stream file cannot be
// opened, its header read, or its magic is not the format's; -2 no frame count and no usable index,
// or no index file. A recording whose header was never completed (a crash), or whose stream file
// ends before the frames its index names, takes its frame count from the last index record that
// points at a whole frame.
int OpenIndexFile(UniqueFd& index, const PlayRequest& request, IndexFacts& facts);

// Damage in the stream file. A frame header is taken for a good one only when
// it closes with magic, header length and checksum, all three hold, and its
// payload ends inside the file: bytes that are not a header pass all of that
// about once in 2^80 places.
inline constexpr int kScanFound = 1;
inline constexpr int kScanNone = 0;
inline constexpr int kScanMore = -2;
// The first good frame header at or after `from` in a file of `size` bytes,
// looking through at most `budget` bytes. kScanFound with its offset in *at;
// kScanNone when none comes before the end of the file; kScanMore when the
// budget ran out first (*at: where to look on).
int FindFrameHeader(int fd, int64_t from, int64_t size, int64_t budget, int64_t* at);

// Walks the stream file's frames from the frame header at `from` and appends
// one 36-byte index record per whole frame to `records`, entry numbers going
// on from `nextEntry`, past damage to the next good header. The type words
// come from the frame kinds and, for MPEG-4 and H.264, a probe of the
// payload, as the writers make them. Returns the number of records added.
uint32_t WalkStreamFrames(int fd, int64_t from, int64_t size, uint32_t nextEntry,
                          std::vector<uint8_t>& records);

// Completes what OpenIndexFile found (its result in `opened`, the index file
// in `indexFd` when it opened): where the index file is missing, empty or does
// not belong to the stream file, its records are rebuilt from the stream
// file's frames; where it ends before the stream file does (a recording or an
// index cut short), the frames behind its last record are added. Rebuilt
// records stay in memory (facts.rebuilt): the files are never written. An
// index file that belongs and covers the recording is left as it is. False
// when the stream file holds no whole frame.
bool RebuildIndex(int streamFd, int indexFd, int opened, uint32_t firstFrameOffset,
                  uint32_t headerFrameCount, IndexFacts& facts);

// The reader's window on its index: 36-byte records of entries 1..frameCount,
// read from the index file through a 51,200-byte buffer, or held in memory
// where they were rebuilt from the stream file.
class IndexReader {
 public:
  IndexReader();
  void attach(int fd, uint32_t frameCount, int64_t indexSize, int64_t streamSize, uint32_t base);
  // Serves the entries from rebuilt records (36 bytes each).
  void attachRecords(std::vector<uint8_t> records, int64_t streamSize);
  uint32_t frameCount() const { return frameCount_; }
  uint32_t base() const { return base_; }
  // Rebuilt entries count the whole frames in file order, where a frame's
  // own sequence may have gaps (frames lost in damage): the entry of a frame
  // is found by its offset. 0 when no entry points at `offset`.
  bool rebuilt() const { return !records_.empty(); }
  uint32_t entryAt(int64_t offset) const;
  // Reads entry n (1-based). The buffer is loaded ahead of n when walking
  // forwards and behind it when walking backwards. False for an entry out of
  // range, a failed read, or (unless `anyOffset`) a record whose offset lies
  // outside the stream file.
  bool entry(uint32_t n, recfile::IndexRecord& out, bool backwards = false, bool anyOffset = false);
  // Forgets the buffered records.
  void clear();

  // Loads from byte position p as the index buffer's forward or backward
  // load does; true when the record at p is whole in the buffer afterwards.
  bool LoadIdxBuffForward(int64_t p);
  bool LoadIdxBuffBackward(int64_t p);

 private:
  bool holds(int64_t p) const;
  int fd_ = -1;
  uint32_t frameCount_ = 0;
  int64_t indexSize_ = 0;
  int64_t streamSize_ = 0;
  uint32_t base_ = 0;
  std::unique_ptr<uint8_t[]> buffer_;
  std::vector<uint8_t> records_;  // rebuilt: every record, in entry order
  size_t fill_ = 0;
  size_t readOffset_ = 0;
  int64_t fileOffset_ = 0;
};

// From entry *n backwards (down to 1) the first key frame (type word 4097):
// 1 with its entry in *n and its offset; 0 none or a read failure.
int FindKeyFrame(IndexReader& index, uint32_t* n, uint32_t* offset);
// Entry n (the first for n = 0): 1 with its segment and offset; 0 otherwise.
int SeekIndexEntry(IndexReader& index, uint32_t* segment, uint32_t n, uint32_t* offset);

// The stream buffer a recording is read through, and the file position of the
// next byte to load.
struct StreamBuffer {
  StreamBuffer();
  std::unique_ptr<uint8_t[]> data;
  size_t fill = 0;
  size_t readOffset = 0;
  size_t savedReadOffset = 0;
  int64_t fileOffset = 0;  // of data[0]
  int64_t filePosition = 0;
  void empty() {
    fill = 0;
    readOffset = 0;
  }
  size_t unread() const { return fill > readOffset ? fill - readOffset : 0; }
  // Whether a file offset lies in the loaded bytes.
  bool holds(int64_t offset) const {
    return fill > 0 && offset >= fileOffset && offset < fileOffset + static_cast<int64_t>(fill);
  }
};

// Forward loading: the unread bytes are read again at the front (so a frame
// cut at the buffer's end comes whole), then the buffer is filled from the
// file position. 1 loaded; 0 nothing read or a failed read.
int QueueForwardBuffByReader(int fd, StreamBuffer& buffer, int64_t startOffset);
// Loads the buffer anew from the file position (the start offset when the
// position is negative). 1 loaded; 0 nothing read or a failed read.
int ReloadBuffByReader(int fd, StreamBuffer& buffer, int64_t startOffset);

}  // namespace replaycore
