#include "decoders/h264/slicedec_order.h"

#include <climits>

namespace slicedec {

namespace {

constexpr int kNalSlice = 1;
constexpr int kNalIdrSlice = 5;
constexpr int kNalSequenceParameterSet = 7;
constexpr int kNalPictureParameterSet = 8;
constexpr int kNalEndOfSequence = 10;
constexpr int kNalEndOfStream = 11;

// Pictures kept for early delivery: the decoder hands a picture out before 16
// more have been decoded (its largest picture buffer), so a longer list only
// keeps pictures it will never hand out.
constexpr size_t kMaxHeld = 17;
constexpr size_t kMaxStarts = 4;
// Parameter sets are small; a run of inputs without a slice keeps only the latest.
constexpr size_t kMaxPendingHeaders = 4096;

const AVBuffer* bufferOf(const AVFrame* f) {
  return f && f->buf[0] ? f->buf[0]->buffer : nullptr;
}

}  // namespace

InputScan scanInput(const uint8_t* data, size_t len) {
  InputScan scan;
  bool sliceSeen = false;
  for (size_t i = 0; i + 3 < len; ++i) {
    if (data[i] || data[i + 1] || data[i + 2] != 1) continue;
    const int type = data[i + 3] & 0x1F;
    if (type == kNalEndOfSequence || type == kNalEndOfStream) scan.endOfStream = true;
    if (type == kNalSequenceParameterSet || type == kNalPictureParameterSet)
      scan.hasParameterSet = true;
    if (type != kNalSlice && type != kNalIdrSlice) continue;
    scan.hasSlice = true;
    // first_mb_in_slice is ue(v): its first bit is 1 exactly when it is 0.
    const bool first = i + 4 < len && (data[i + 4] & 0x80);
    if (first && !scan.pictureStarts) {
      scan.pictureStarts = true;
      scan.startsFirst = !sliceSeen;
      scan.idrStarts = type == kNalIdrSlice;
    }
    sliceSeen = true;
  }
  return scan;
}

DisplayOrder::DisplayOrder() {
  parser_ = av_parser_init(AV_CODEC_ID_H264);
  if (parser_) parser_->flags |= PARSER_FLAG_COMPLETE_FRAMES;
  parserCtx_ = avcodec_alloc_context3(nullptr);
}

DisplayOrder::~DisplayOrder() {
  while (!held_.empty()) forget(0);
  for (Due& d : due_) av_frame_free(&d.frame);
  av_frame_free(&out_);
  av_parser_close(parser_);
  avcodec_free_context(&parserCtx_);
}

void DisplayOrder::forget(size_t index) {
  av_frame_free(&held_[index].frame);
  held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(index));
}

void DisplayOrder::noteInput(const uint8_t* data, size_t len, const InputScan& scan) {
  const bool flushed = flushedBeforeInput_;
  flushedBeforeInput_ = false;
  // The parser keeps the parameter sets and order-count state of the stream, so it
  // sees every input; it reports the order count of the first slice it meets.
  if (!scan.hasSlice) {
    if (scan.hasParameterSet) {
      if (pendingHeaders_.size() + len > kMaxPendingHeaders) pendingHeaders_.clear();
      if (len <= kMaxPendingHeaders)
        pendingHeaders_.insert(pendingHeaders_.end(), data, data + len);
    }
    return;
  }
  if (!pendingHeaders_.empty()) {
    pendingHeaders_.insert(pendingHeaders_.end(), data, data + len);
    data = pendingHeaders_.data();
    len = pendingHeaders_.size();
  }
  parser_->output_picture_number = INT_MIN;
  uint8_t* unused = nullptr;
  int unusedSize = 0;
  av_parser_parse2(parser_, parserCtx_, &unused, &unusedSize, data, static_cast<int>(len),
                   AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
  pendingHeaders_.clear();
  if (!scan.pictureStarts) return;
  Start start;
  // Continuation slices ahead of the new picture make the parser read the older
  // picture's slice: the new picture's count is then unknown.
  start.known = scan.startsFirst && parser_->output_picture_number != INT_MIN;
  start.poc = parser_->output_picture_number;
  start.idr = scan.idrStarts;
  // The decoder holds nothing older: it was just drained, or it reorders nothing
  // and so handed every picture out at once.
  start.leads = scan.idrStarts && scan.startsFirst;
  start.sequenceBegun = flushed;
  // A picture that begins at the front of the input ends whatever began before
  // and never completed (the decoder conceals and hands it out on its own).
  if (scan.startsFirst) starts_.clear();
  if (starts_.size() == kMaxStarts) starts_.pop_front();
  starts_.push_back(start);
}

void DisplayOrder::bandDecoded(const AVCodecContext* ctx, const AVFrame* src, int y, int height) {
  if (y + height < ctx->height) return;
  if (!held_.empty() && bufferOf(held_.back().frame) == bufferOf(src)) return;
  Held h;
  h.frame = av_frame_alloc();
  if (!h.frame || av_frame_ref(h.frame, src) < 0) {
    av_frame_free(&h.frame);
    return;
  }
  if (!starts_.empty()) {
    const Start start = starts_.front();
    starts_.pop_front();
    h.known = start.known;
    h.poc = start.poc;
    h.leads = start.leads;
    // An IDR picture restarts the order counts.
    if (start.idr && !start.sequenceBegun) ++sequence_;
  }
  h.sequence = sequence_;
  if (h.known) {
    ++seen_;
    if (h.poc & 1) oddPocSeen_ = true;
  }
  if (held_.size() == kMaxHeld) forget(0);
  held_.push_back(h);
}

void DisplayOrder::decoderOutput(AVFrame* frame) {
  Due due;
  due.frame = av_frame_alloc();
  if (!due.frame) {
    av_frame_unref(frame);
    return;
  }
  av_frame_move_ref(due.frame, frame);
  const AVBuffer* id = bufferOf(due.frame);
  size_t i = 0;
  while (i < held_.size() && bufferOf(held_[i].frame) != id) ++i;
  if (i == held_.size()) {
    // Never seen whole (its last rows were lost and the decoder concealed them):
    // delivered in the decoder's order, with nothing known of its place.
    due_.push_back(due);
    return;
  }
  const Held h = held_[i];
  forget(i);
  // Pictures of an older sequence all leave before this one: those still held
  // (decoded before the stream could be shown, or passed over) never will.
  for (size_t k = 0; k < held_.size();) {
    if (held_[k].sequence < h.sequence)
      forget(k);
    else
      ++k;
  }
  if (h.known) {
    // The decoder hands out the pictures of a sequence in rising order count: an
    // earlier one still held was passed over and will not come.
    for (size_t k = 0; k < held_.size();) {
      const Held& e = held_[k];
      if (e.known && e.sequence == h.sequence && e.poc < h.poc && !e.delivered)
        forget(k);
      else
        ++k;
    }
  }
  if (h.delivered) {
    av_frame_free(&due.frame);
    return;
  }
  due.known = h.known;
  due.poc = h.poc;
  due.sequence = h.sequence;
  due_.push_back(due);
}

void DisplayOrder::decoderFlushed() {
  while (!held_.empty()) forget(0);
  starts_.clear();
  ++sequence_;
  flushedBeforeInput_ = true;
}

bool DisplayOrder::stepFollows(int64_t poc) const {
  if (poc == lastPoc_ + 1) return true;
  // Encoders that count frames in steps of 2 (the usual, leaving room for field
  // pairs) do so from their first pictures; once three counts were all even, a
  // count two above the last one has nothing that can come between.
  return !oddPocSeen_ && seen_ >= 3 && poc == lastPoc_ + 2;
}

const AVFrame* DisplayOrder::next(int cropFlags) {
  av_frame_free(&out_);
  if (!due_.empty()) {
    const Due d = due_.front();
    due_.pop_front();
    out_ = d.frame;
    lastKnown_ = d.known;
    lastPoc_ = d.poc;
    lastSequence_ = d.sequence;
    return out_;
  }
  // The earliest held picture in display order, when every held one has a count.
  Held* first = nullptr;
  for (Held& h : held_) {
    if (h.delivered || h.sequence != sequence_) continue;
    if (!h.known) return nullptr;
    if (!first || h.poc < first->poc) first = &h;
  }
  if (!first) return nullptr;
  // An IDR picture that began a decoder holding nothing follows everything
  // delivered before it; any other picture must follow the last delivered one
  // directly.
  const bool follows =
      first->leads || (lastKnown_ && lastSequence_ == first->sequence && stepFollows(first->poc));
  if (!follows) return nullptr;
  out_ = av_frame_clone(first->frame);
  if (!out_) return nullptr;
  if (av_frame_apply_cropping(out_, cropFlags) < 0) {
    av_frame_free(&out_);
    return nullptr;
  }
  first->delivered = true;
  lastKnown_ = true;
  lastPoc_ = first->poc;
  lastSequence_ = first->sequence;
  return out_;
}

}  // namespace slicedec
