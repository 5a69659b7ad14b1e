// Download readers: they ask a recorder for one time range and assemble its
// answer stream into video and audio frames for the download writer thread.
// They are Streamcore's CGI reader class with three operations of their own:
// Init, the download request (the class's login operation, which the job
// calls to start the download) and the receive-and-assemble step. Every other
// operation, the record writing included, is Streamcore's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/time/time.h"
#include "replaycore/probe/stream_probe.h"
#include "streamcore/protocol.h"

namespace replaycore {

// What the job prepares for the reader and the writer thread.
struct DownloadWindow {
  platform::SystemTime start{};
  platform::SystemTime end{};
  // The requested span: year and month 0, then days, hours, minutes, seconds.
  platform::SystemTime span{};
  uint32_t durationMs = 0;
  uint64_t accumulatedMs = 0;  // intervals of the video frames written so far
  uint8_t number = 0;
  uint8_t channel = 0;
  uint32_t minFreeMB = 0;
};

// The stream formats this library reads (the recorder's choice follows its
// product, see the job).
enum class DownloadFormat : uint8_t {
  ProgramStream,    // MPEG-4 in program-stream packets, every 16-bit word swapped
  Mpeg4Elementary,  // MPEG-4 elementary stream with user-data frame headers
  H264Marked,       // H.264 with NAL 30/31 frame headers
  DvrBlocks,        // family-2 recorders: the program stream in length-prefixed blocks
};

class DownloadReader : public streamcore::CgiLiveReader {
 public:
  explicit DownloadReader(DownloadFormat format);
  ~DownloadReader() override;

  int Init() override;
  // The download request for the window (sent as the reader's login): 1 the
  // stream follows on the stream socket; 0 failure; another number is the
  // recorder's answer code.
  int Login(streamcore::MediaDataHolder& holder) override;
  // The family-2 recorders' start of a download: the device information with
  // the session cookie, the video connection, then the download request on
  // the command connection, which becomes the stream connection.
  int LoginDvr(streamcore::MediaDataHolder& holder);
  // One receive step: at most one receive of up to 64 KB, at most one
  // frame completed (bImageFrameReady / bAudioFrameReady). 1 or -1 go on; 0
  // the stream ended (bRemoveFlag set).
  int ComposeImageFrame(streamcore::MediaDataHolder& holder) override;

  // Bytes already received hold a further frame: the writer should not wait
  // on the socket before the next step.
  bool hasBufferedWork() const { return parseFirst_ || (closed_ && held() > 0); }
  DownloadFormat format() const { return format_; }
  // Whether the recorder ended the stream in order: it closed the connection
  // after all it announced or, when it announced no length (the family-2
  // blocks), after a whole block and a whole packet. A reset, a close short of
  // the announced length or inside a frame, and a broken stream are cuts.
  bool endedInOrder() const { return endedInOrder_; }

  DownloadWindow window;
  // Set when a frame that may open a segment was assembled; cleared by the
  // writer when it switches segments.
  uint8_t recordingStarted = 0;
  // Whether the frame the last step completed may open a segment (a key frame).
  bool opensSegment() const { return opensSegment_; }

 private:
  void addPending(const uint8_t* data, size_t length);
  enum Parse { kNeedMore, kFrame, kDropped, kBroken };
  Parse parseOne(streamcore::MediaDataHolder& holder);
  Parse parseMpeg4(streamcore::MediaDataHolder& holder);
  Parse parseH264(streamcore::MediaDataHolder& holder);
  Parse parseProgramStream(streamcore::MediaDataHolder& holder);
  // Received bytes into the parse buffer (word-swapped for the program stream).
  void takeReceived(const uint8_t* data, size_t length);
  // Family-2 blocks: whole blocks move, word-swapped, into the parse buffer.
  // False when a block announces more than a frame may hold.
  bool takeBlocks();
  Parse completeVideo(streamcore::MediaDataHolder& holder, const uint8_t* data, uint32_t length,
                      uint32_t timeStamp, const platform::SystemTime* deviceTime,
                      uint8_t frameType);
  Parse completeAudio(streamcore::MediaDataHolder& holder, const uint8_t* data, uint32_t length,
                      uint32_t timeStamp, const platform::SystemTime* deviceTime);
  int broken(streamcore::MediaDataHolder& holder, const char* trace, unsigned long a = 0,
             unsigned long b = 0);
  // The recorder closed the stream and nothing whole is left; `partial`:
  // bytes were left that made no frame.
  int closedEnd(streamcore::MediaDataRec& rec, bool partial);
  size_t held() const { return buffer_.size() - begin_; }
  // Where the search for the end of the frame at the buffer's head goes on:
  // behind what earlier steps searched in vain (less the `overlap` bytes a
  // header may straddle), never before `from`.
  size_t resumeEndScan(size_t from, size_t overlap) const {
    return endScanned_ > from + overlap ? endScanned_ - overlap : from;
  }
  const uint8_t* data() const { return buffer_.data() + begin_; }
  void consume(size_t n);
  void dropAll();
  size_t parseThreshold() const;
  // The recorder closed the stream after all it announced: the bytes after
  // the last frame header are a whole frame. Without an announced length a
  // close cannot be told from a cut.
  bool closedWhole(const streamcore::MediaDataRec& rec) const {
    return closed_ && rec.dwContentLength > 0 && bodyReceived_ >= rec.dwContentLength;
  }

  const DownloadFormat format_;
  std::vector<uint8_t> buffer_;  // received bytes from begin_ on
  size_t begin_ = 0;
  size_t endScanned_ = 0;      // bytes from begin_ on searched for a frame's end
  std::vector<uint8_t> step_;  // one receive
  bool closed_ = false;        // the recorder closed the stream
  bool endedInOrder_ = false;
  uint64_t bodyReceived_ = 0;    // answer bytes so far, the answer line included
  std::vector<uint8_t> blocks_;  // family-2 bytes not yet a whole block
  bool haveCarry_ = false;       // the program stream's odd byte, waiting for its pair
  uint8_t carry_ = 0;
  bool parseFirst_ = false;  // the last step completed a frame; more may follow
  bool opensSegment_ = false;
  bool haveVideoTime_ = false, haveAudioTime_ = false;
  uint32_t previousVideoTime_ = 0, previousAudioTime_ = 0;
  H264DecoderHolder sizeProbe_;
  std::string probedSps_;  // the sequence parameters of the last size probed
};

// Builds the request text of the window (the recorder's CGI path by type).
std::string DownloadRequestText(uint16_t deviceType, const DownloadWindow& window);

// Stream time of the recorders' frame headers: seconds since 1970 and
// microseconds to milliseconds from the stream epoch, and the device time.
uint32_t DownloadTimeStamp(uint32_t seconds, uint32_t microseconds);
platform::SystemTime DownloadDeviceTime(uint32_t seconds, uint32_t microseconds);

}  // namespace replaycore
