// The display-order stage of Slicedec: which decoded picture leaves the decoder in
// which call.
//
// libavcodec hands out a picture only once its reorder buffer holds more pictures
// than the stream's declared reorder depth (max_num_reorder_frames), which keeps a
// B stream two calls behind and holds its last pictures until the stream is
// drained. This stage sees each picture as soon as its last rows are decoded and
// delivers it as soon as display order allows: the IDR picture at once, and a
// picture whose order count follows the last delivered one with nothing able to
// come between. Everything else leaves in libavcodec's own order and timing, so
// the pictures shown and their order stay libavcodec's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace slicedec {

// What the NAL units of one input say about picture boundaries.
struct InputScan {
  bool hasSlice = false;
  bool hasParameterSet = false;  // a sequence or picture parameter set
  bool pictureStarts = false;    // a slice with first_mb_in_slice 0
  bool startsFirst = false;      // ... before any other slice of the input
  bool idrStarts = false;        // the first picture starting here is an IDR picture
  bool endOfStream = false;      // an end-of-sequence or end-of-stream NAL unit
};

// Reads the NAL unit types (and of slices the first bit of first_mb_in_slice)
// behind every 00 00 01 of the input.
InputScan scanInput(const uint8_t* data, size_t len);

class DisplayOrder {
 public:
  DisplayOrder();
  ~DisplayOrder();
  DisplayOrder(const DisplayOrder&) = delete;
  DisplayOrder& operator=(const DisplayOrder&) = delete;

  bool ok() const { return parser_ && parserCtx_; }

  // Before the input goes to the decoder (after the flush it may ask for): its
  // order count and where pictures begin.
  void noteInput(const uint8_t* data, size_t len, const InputScan& scan);
  // From the decoder's band callback: the rows [y, y + height) of `src` are done.
  void bandDecoded(const AVCodecContext* ctx, const AVFrame* src, int y, int height);
  // A picture the decoder hands out (moved from; the caller's frame is left empty).
  void decoderOutput(AVFrame* frame);
  // The decoder was drained (what it held went through decoderOutput) and flushed.
  void decoderFlushed();

  // The picture to deliver in this call, with the stream's cropping applied, or
  // null. It stays valid until the next call of any member.
  const AVFrame* next(int cropFlags);

  // A picture began and its last rows were never decoded.
  bool pictureUnfinished() const { return !starts_.empty(); }

 private:
  struct Held {
    AVFrame* frame = nullptr;  // our reference; the decoder's output shares its buffers
    bool known = false;        // order count known
    int64_t poc = 0;
    int64_t sequence = 0;  // order counts compare only within one sequence
    bool leads = false;    // an IDR picture that began a decoder holding nothing
    bool delivered = false;
  };
  struct Start {
    bool known = false;
    int64_t poc = 0;
    bool idr = false;
    bool leads = false;          // begins the input, with nothing held by the decoder
    bool sequenceBegun = false;  // the flush before it began the new sequence
  };
  struct Due {
    AVFrame* frame = nullptr;
    bool known = false;
    int64_t poc = 0;
    int64_t sequence = 0;
  };

  bool stepFollows(int64_t poc) const;
  void forget(size_t index);

  AVCodecParserContext* parser_ = nullptr;
  AVCodecContext* parserCtx_ = nullptr;
  // Parameter sets that came without a slice, parsed with the next slice: the
  // parser complains of every input that holds no picture.
  std::vector<uint8_t> pendingHeaders_;
  std::deque<Start> starts_;  // pictures begun but not yet complete, oldest first
  std::deque<Held> held_;     // complete pictures the decoder has not handed out
  std::deque<Due> due_;       // handed out by the decoder, not yet delivered
  AVFrame* out_ = nullptr;    // the picture of the current call
  int64_t sequence_ = 0;      // a flush or an IDR picture begins a new one
  bool flushedBeforeInput_ = false;
  bool lastKnown_ = false;  // the last delivered picture's place
  int64_t lastPoc_ = 0;
  int64_t lastSequence_ = 0;
  int64_t seen_ = 0;         // pictures with a known order count
  bool oddPocSeen_ = false;  // the encoder counts frames in steps of 1
};

}  // namespace slicedec
