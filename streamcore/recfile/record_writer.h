// Streamcore's writer of the recording file set (recfile.h): the three
// recording operations behind a reader's RecordWrite, RecordSwitch and
// RecordEnd. The caller opens the files (descriptors; kNoFile skips a file)
// and calls these on one thread per channel.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "platform/time/time.h"
#include "streamcore/recfile/calendar.h"
#include "streamcore/recfile/frame_header.h"
#include "streamcore/recfile/index_record.h"
#include "streamcore/recfile/stream_header.h"

namespace recfile {

inline constexpr int kNoFile = -1;

// The writer's state, kept per channel in its media record and zero at the
// start of a recording.
struct RecordWriterState {
  StreamFileHeader stFileHeader;    // image of the segment's 80-byte header
  FrameRecordHeader stFrameHeader;  // values of the last frame header written
  uint32_t dwSegmentNo;
  uint32_t dwSegmentFrames;
  uint32_t dwGroupFrames;
  uint32_t dwNextFrameOffset;
  uint32_t dwFileBytes;
  uint32_t dwRecordDuration;
  uint32_t dwTimeStampWrap;
};

// What the writer reads of the channel's media record for one frame.
struct RecordFrameSource {
  int family;                // protocol family of wWebServer (kFamily*)
  uint8_t bMedia;            // 0 video, 1 video and audio, 2 audio
  uint8_t bStreamFormat;     // 0 MPEG-4, 1 MJPEG, 2 H.264
  uint8_t bAudioFormat;      // audio frame kind: 3, 6 or 7
  uint8_t bPacketKind;       // 1 video frame, else audio
  const char* chHost;        // may be null
  const char* chUser;        // may be null
  const char* chRecordNote;  // may be null
  platform::SystemTime stDeviceTime;
  uint8_t bDeviceTimeValid;
  uint8_t bFrameType;  // 1 intra, 2 predicted, 3 parameter sets
  int32_t nIsNeedCompose2Field;
  uint8_t bStatusMaskAValid;
  uint8_t bStatusMaskBValid;
  const uint8_t* pCurrVideoRec;
  uint32_t dwImageStrmLen;
  uint16_t wVideoWidth;
  uint16_t wVideoHeight;
  uint32_t dwImageTimeStamp;
  int32_t nImageTimeStampItva;
  const uint8_t* pAudioFrame;
  uint32_t dwAudioStrmLen;
  uint32_t dwAudioTimeStamp;
};

// Appends the current frame: the segment's stream header first when this is
// its first frame, then the frame header and payload, one index record, and
// (with a group file) the group header at the very first frame and one group
// record. Returns 1; 0 when the stream file is absent, when a video frame is
// longer than kMaxVideoFrameSize (nothing written), or when a write fails:
// then every file is cut back to where it stood before the call and the state
// is unchanged, so the files end at the last whole frame.
int recordWrite(int streamFd, int indexFd, int groupFd, RecordWriterState& state,
                const RecordFrameSource& frame);

// The three files of a recording as recordWrite sees them.
enum RecordFile { kStreamFile = 0, kIndexFile = 1, kGroupFile = 2, kRecordFileCount = 3 };

// Where recordWrite's bytes go. A frame is appended piece by piece to its
// files; when one of them fails, everything the frame appended is taken back,
// so the files only ever end at a whole frame.
class RecordSink {
 public:
  virtual bool has(RecordFile file) const = 0;
  virtual void beginFrame() = 0;
  // Appends the pieces whole, or returns false.
  virtual bool append(RecordFile file, iovec* pieces, int count) = 0;
  virtual void takeBackFrame() = 0;

 protected:
  ~RecordSink() = default;
};

// recordWrite through a sink (see the descriptor form above for the result).
int recordWrite(RecordSink& sink, RecordWriterState& state, const RecordFrameSource& frame);

// A recording's files written through buffers of their own, so that a steady
// stream of small frames costs one write per buffer-full instead of three per
// frame. The buffers always hold whole frames; flush writes them out stream
// file first, then the index, then the group file, so no index record ever
// names bytes that are not in the stream file yet (a crash loses the unflushed
// frames, never the consistency of the set). The header rewrites of
// recordSwitch and recordEnd go to the files directly: flush before them.
class BufferedRecordFiles final : public RecordSink {
 public:
  static constexpr size_t kStreamBufferBytes = 256 * 1024;
  static constexpr size_t kOtherBufferBytes = 64 * 1024;

  BufferedRecordFiles();
  // Gives `file` a descriptor (kNoFile: none) whose writes begin at its
  // current position. Its buffer must be empty (flushed).
  void attach(RecordFile file, int fd);
  int fd(RecordFile file) const { return files_[file].fd; }
  bool pending() const;
  // Whether a frame of `payloadBytes` still fits the stream buffer without
  // making it grow.
  bool fits(size_t payloadBytes) const;
  // Writes out the buffers. False when a write failed: every file is then cut
  // back to where the previous flush left it and the buffered frames are
  // dropped.
  bool flush();

  bool has(RecordFile file) const override { return files_[file].fd >= 0; }
  void beginFrame() override;
  bool append(RecordFile file, iovec* pieces, int count) override;
  void takeBackFrame() override;

 private:
  struct File {
    int fd = kNoFile;
    off_t committed = 0;  // the file's size after the last flush
    std::vector<uint8_t> buffer;
    size_t frameMark = 0;  // the buffer's size when the current frame began
  };
  File files_[kRecordFileCount];
};

// Starts a new segment; the next recordWrite begins a new stream header in
// whatever stream file it is given. Updates the group header's counters.
// Returns 1; 0 when the group header's counters cannot be rewritten (the
// segment is switched all the same: its files are already the new ones).
int recordSwitch(int groupFd, RecordWriterState& state);

// Completes the segment's header (last time stamp, frame count, extensions)
// and the group header's counters. Returns 1; 0 when the stream file is absent
// or either header cannot be rewritten.
int recordEnd(int streamFd, int groupFd, RecordWriterState& state, uint32_t lastTimeStamp);

// IPv4 address bytes from a dotted host text: each of at most four parts as a
// decimal number (a part that is not one gives 0, missing parts stay 0).
void parseHostAddress(const char* host, uint8_t out[4]);

// Adapters for a media record that keeps the writer's fields under their own
// names (stFileHeader, dwSegmentNo, ..., pCurrVideoRec, dwAudioTimeStamp).
template <class Rec>
RecordFrameSource recordSourceOf(const Rec& r, int family) {
  RecordFrameSource s{};
  s.family = family;
  s.bMedia = r.bMedia;
  s.bStreamFormat = r.bStreamFormat;
  s.bAudioFormat = r.bAudioFormat;
  s.bPacketKind = r.bPacketKind;
  s.chHost = r.chHost;
  s.chUser = r.chUser;
  s.chRecordNote = r.chRecordNote;
  s.stDeviceTime = r.stDeviceTime;
  s.bDeviceTimeValid = r.bDeviceTimeValid;
  s.bFrameType = r.bFrameType;
  s.nIsNeedCompose2Field = r.nIsNeedCompose2Field;
  s.bStatusMaskAValid = r.bStatusMaskAValid;
  s.bStatusMaskBValid = r.bStatusMaskBValid;
  s.pCurrVideoRec = reinterpret_cast<const uint8_t*>(r.pCurrVideoRec);
  s.dwImageStrmLen = r.dwImageStrmLen;
  s.wVideoWidth = r.wVideoWidth;
  s.wVideoHeight = r.wVideoHeight;
  s.dwImageTimeStamp = r.dwImageTimeStamp;
  s.nImageTimeStampItva = r.nImageTimeStampItva;
  s.pAudioFrame = reinterpret_cast<const uint8_t*>(r.pAudioFrame);
  s.dwAudioStrmLen = r.dwAudioStrmLen;
  s.dwAudioTimeStamp = r.dwAudioTimeStamp;
  return s;
}

// The header images may be kept as the structs above or as byte images of
// the file layout (80 bytes, and at least kMaxFrameHeaderSize for the frame).
template <class Rec>
RecordWriterState recordStateOf(const Rec& r) {
  RecordWriterState s{};
  if constexpr (std::is_same_v<std::remove_cvref_t<decltype(r.stFileHeader)>, StreamFileHeader>) {
    s.stFileHeader = r.stFileHeader;
    s.stFrameHeader = r.stFrameHeader;
  } else {
    static_assert(sizeof(r.stFileHeader) >= kStreamHeaderSize);
    s.stFileHeader = decodeStreamHeader(r.stFileHeader);
    decodeFrameHeader(r.stFrameHeader, sizeof(r.stFrameHeader), s.stFrameHeader);
  }
  s.dwSegmentNo = r.dwSegmentNo;
  s.dwSegmentFrames = r.dwSegmentFrames;
  s.dwGroupFrames = r.dwGroupFrames;
  s.dwNextFrameOffset = r.dwNextFrameOffset;
  s.dwFileBytes = r.dwFileBytes;
  s.dwRecordDuration = r.dwRecordDuration;
  s.dwTimeStampWrap = r.dwTimeStampWrap;
  return s;
}

template <class Rec>
void storeRecordState(Rec& r, const RecordWriterState& s) {
  if constexpr (std::is_same_v<std::remove_cvref_t<decltype(r.stFileHeader)>, StreamFileHeader>) {
    r.stFileHeader = s.stFileHeader;
    r.stFrameHeader = s.stFrameHeader;
  } else {
    static_assert(sizeof(r.stFrameHeader) >= kMaxFrameHeaderSize);
    encodeStreamHeader(s.stFileHeader, r.stFileHeader);
    std::memset(r.stFrameHeader, 0, sizeof(r.stFrameHeader));
    if (s.stFrameHeader.mask != 0) encodeFrameHeader(s.stFrameHeader, r.stFrameHeader);
  }
  r.dwSegmentNo = s.dwSegmentNo;
  r.dwSegmentFrames = s.dwSegmentFrames;
  r.dwGroupFrames = s.dwGroupFrames;
  r.dwNextFrameOffset = s.dwNextFrameOffset;
  r.dwFileBytes = s.dwFileBytes;
  r.dwRecordDuration = s.dwRecordDuration;
  r.dwTimeStampWrap = s.dwTimeStampWrap;
}

}  // namespace recfile
