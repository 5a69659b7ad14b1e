#include "decoders/h264/slicedec.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#include "decoders/h264/slicedec_order.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/pixfmt.h>
}

namespace slicedec {

// libavcodec's H.264 decoder, set up for a live stream: one thread and low delay.
// Chunk mode lets a packet hold any run of whole NAL units: a picture is finished
// as soon as its last macroblock row has been decoded, whether it came in one
// packet (a whole access unit) or one slice per packet. The display-order stage
// decides which finished picture leaves in which call.
struct Engine {
  AVCodecContext* ctx = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  AVBufferRef* input = nullptr;  // padded copy of the bytes being decoded, kept between calls
  DisplayOrder order;
  const AVFrame* picture = nullptr;  // the picture of the last call, owned by `order`

  static void bandDecoded(AVCodecContext* c, const AVFrame* src, int*, int y, int, int height) {
    static_cast<Engine*>(c->opaque)->order.bandDecoded(c, src, y, height);
  }

  bool open() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec || !order.ok()) return false;
    ctx = avcodec_alloc_context3(codec);
    packet = av_packet_alloc();
    frame = av_frame_alloc();
    if (!ctx || !packet || !frame) return false;
    ctx->thread_count = 1;
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ctx->flags2 |= AV_CODEC_FLAG2_CHUNKS;
    ctx->opaque = this;
    ctx->draw_horiz_band = bandDecoded;
    return avcodec_open2(ctx, codec, nullptr) == 0;
  }

  ~Engine() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    av_buffer_unref(&input);
    avcodec_free_context(&ctx);
  }

  int receiveAll() {
    for (;;) {
      const int status = avcodec_receive_frame(ctx, frame);
      if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return 0;
      if (status < 0) return status;
      order.decoderOutput(frame);
    }
  }

  // Everything the decoder holds goes to the display-order stage, and the decoder
  // starts afresh (keeping the parameter sets): before an IDR picture, which no
  // later picture may precede, and at the end of a stream, which the caller
  // marks with an end-of-sequence or end-of-stream NAL unit.
  void drain() {
    if (avcodec_send_packet(ctx, nullptr) == 0) receiveAll();
    avcodec_flush_buffers(ctx);
    order.decoderFlushed();
  }

  // Decodes the bytes; 1 when `picture` is to be delivered, 0 when none, or the
  // engine's negative status. `deliver` false leaves decoded pictures for later
  // calls.
  int decode(const uint8_t* data, uint32_t len, bool deliver) {
    picture = nullptr;
    // The decoder's input must be followed by zeroed padding, so the bytes go
    // through a padded buffer of ours. The buffer is reused while nothing else
    // holds it (the decoder takes its own reference for as long as it needs the
    // bytes): a steady stream then allocates no buffer per frame.
    if (len > static_cast<uint32_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE))
      return AVERROR(EINVAL);
    const size_t need = static_cast<size_t>(len) + AV_INPUT_BUFFER_PADDING_SIZE;
    if (!input || input->size < need || !av_buffer_is_writable(input)) {
      av_buffer_unref(&input);
      input = av_buffer_alloc(need + need / 4);  // room for the next, slightly larger frame
      if (!input) return AVERROR(ENOMEM);
    }
    std::memcpy(input->data, data, len);
    std::memset(input->data + len, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    const InputScan scan = scanInput(data, len);
    // A decoder that reorders nothing holds no picture: no need to start it
    // afresh, unless a picture it began never came whole (damaged or cut
    // short). It then takes every later slice for one more of that picture,
    // refuses it, and shows nothing again; an IDR picture is where it can
    // start over.
    const bool flush =
        scan.idrStarts && scan.startsFirst && (ctx->has_b_frames > 0 || order.pictureUnfinished());
    if (flush) drain();
    order.noteInput(data, len, scan);
    // Lent to the packet for the call only: it is taken back, never released through it.
    packet->buf = input;
    packet->data = input->data;
    packet->size = static_cast<int>(len);
    int status = avcodec_send_packet(ctx, packet);
    packet->buf = nullptr;
    packet->data = nullptr;
    packet->size = 0;
    if (status < 0) return status;
    status = receiveAll();
    if (status < 0) return status;
    if (scan.endOfStream) drain();
    if (!deliver) return 0;
    picture = order.next(ctx->flags & AV_CODEC_FLAG_UNALIGNED ? AV_FRAME_CROP_UNALIGNED : 0);
    return picture ? 1 : 0;
  }
};

namespace {

// Offset of the first 00 00 00 01 whose NAL unit type is not 30 or 31, or -1.
int64_t firstStartCode(const uint8_t* data, uint32_t len) {
  for (uint32_t i = 0; i + 5 <= len; ++i) {
    if (data[i] || data[i + 1] || data[i + 2] || data[i + 3] != 1) continue;
    const uint8_t type = data[i + 4] & 0x1F;
    if (type != 30 && type != 31) return i;
  }
  return -1;
}

constexpr int kAssumedWidth = 1280;
constexpr int kAssumedHeight = 1024;

bool isYuv420(int format) {
  return format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P;
}

}  // namespace
}  // namespace slicedec

using slicedec::Engine;

int CH264Ipp5Dec::Create(CH264Ipp5Dec** slot) {
  if (!slot || *slot) return 0;
  *slot = new (std::nothrow) CH264Ipp5Dec();
  return 1;
}

int CH264Ipp5Dec::Delete(CH264Ipp5Dec** slot) {
  if (!slot || !*slot) return 0;
  delete *slot;
  *slot = nullptr;
  return 1;
}

CH264Ipp5Dec::CH264Ipp5Dec() {
  Engine* e = new (std::nothrow) Engine();
  if (e && e->open()) {
    m_pEngine = e;
  } else {
    delete e;  // left without an engine: every decode then reports a failure
  }
}

CH264Ipp5Dec::~CH264Ipp5Dec() {
  delete m_pEngine;
}

CH264Ipp5Dec& CH264Ipp5Dec::operator=(const CH264Ipp5Dec& other) {
  m_nWidth = other.m_nWidth;
  m_nHeight = other.m_nHeight;
  m_nWidthCopy = other.m_nWidthCopy;
  m_nHeightCopy = other.m_nHeightCopy;
  m_nOwnerTag = other.m_nOwnerTag;
  return *this;
}

int CH264Ipp5Dec::FirstDecoder(const uint8_t*, uint32_t) {
  return 1;
}
int CH264Ipp5Dec::GetFrame(const uint8_t*, uint32_t) {
  return 1;
}

int CH264Ipp5Dec::QMX_Decoder(_COLOR_SPACE cs, const uint8_t* data, uint32_t len, uint8_t* out,
                              uint16_t* width, uint16_t* height, DecodeFlags flags) {
  return decode(cs, data, len, out, 0, true, width, height, flags);
}

int CH264Ipp5Dec::QMX_Decoder(_COLOR_SPACE cs, const uint8_t* data, uint32_t len, uint8_t* out,
                              size_t outCapacity, uint16_t* width, uint16_t* height,
                              DecodeFlags flags) {
  return decode(cs, data, len, out, outCapacity, false, width, height, flags);
}

int CH264Ipp5Dec::decode(_COLOR_SPACE cs, const uint8_t* data, uint32_t len, uint8_t* out,
                         size_t outCapacity, bool capacityFromSize, uint16_t* width,
                         uint16_t* height, uint8_t flags) {
  if (!data) return 0;
  const int64_t start = slicedec::firstStartCode(data, len);
  if (start < 0) return 0;

  // The caller's size, when given, replaces what we remember.
  if (width && *width) m_nWidth = static_cast<int16_t>(*width);
  if (height && *height) m_nHeight = static_cast<int16_t>(*height);
  m_nWidthCopy = m_nWidth;
  m_nHeightCopy = m_nHeight;
  auto report = [&] {
    if (width) *width = static_cast<uint16_t>(m_nWidth);
    if (height) *height = static_cast<uint16_t>(m_nHeight);
  };
  if (capacityFromSize) {
    const int assumedW =
        m_nWidth && m_nHeight ? static_cast<uint16_t>(m_nWidth) : slicedec::kAssumedWidth;
    const int assumedH =
        m_nWidth && m_nHeight ? static_cast<uint16_t>(m_nHeight) : slicedec::kAssumedHeight;
    outCapacity =
        decoder_output::outputBytes(cs, assumedW, decoder_output::deliveredHeight(assumedH));
  }

  if (!m_pEngine) {
    report();
    return -1;
  }
  int status = m_pEngine->decode(data + start, static_cast<uint32_t>(len - start), true);
  if (status <= 0) {
    report();
    // -3 has its own meaning; an engine status that happens to equal it is moved.
    return status == -3 ? -1 : status;
  }
  const AVFrame* f = m_pEngine->picture;
  if (f->width <= 0 || f->height <= 0) {
    report();
    return -3;
  }
  if (!slicedec::isYuv420(f->format) || f->width > 0x7FFF || f->height > 0x7FFF) {
    // The profiles the devices send decode to 4:2:0 with 8 bits; anything else is
    // beyond the output stage.
    report();
    return -1;
  }
  m_nWidth = static_cast<int16_t>(f->width);
  m_nHeight = static_cast<int16_t>(f->height);

  const decoder_output::PlaneView view{f->data[0], f->linesize[0], f->data[1], f->linesize[1],
                                       f->data[2], f->linesize[2], f->width,   f->height};
  int outW = 0, outH = 0;
  int result = 1;
  if (cs == CS_BGR24 || cs == CS_BGR32 || cs == CS_I420) {
    if (!decoder_output::deliverPicture(cs, view, flags, out, outCapacity, &outW, &outH))
      result = 0;
  }
  m_nHeight = static_cast<int16_t>(decoder_output::deliveredHeight(f->height));
  report();
  return result;
}

int CH264Ipp5Dec::GetInfo(const uint8_t* data, uint32_t len, uint16_t* width, uint16_t* height,
                          uint32_t*) {
  if (!m_pEngine || !data) return 0;
  const int64_t start = slicedec::firstStartCode(data, len);
  // Pictures this decodes stay for the next QMX_Decoder call.
  if (start >= 0) m_pEngine->decode(data + start, static_cast<uint32_t>(len - start), false);
  const AVCodecContext* ctx = m_pEngine->ctx;
  if (ctx->width <= 0 || ctx->height <= 0) return 0;
  if (width && height) {
    *width = static_cast<uint16_t>(ctx->width);
    *height = static_cast<uint16_t>(ctx->height);
  }
  return 1;
}

static_assert(offsetof(CH264Ipp5Dec, m_nWidth) == 0);
static_assert(offsetof(CH264Ipp5Dec, m_nHeight) == 2);
static_assert(offsetof(CH264Ipp5Dec, m_nWidthCopy) == 4);
static_assert(offsetof(CH264Ipp5Dec, m_nHeightCopy) == 6);
static_assert(offsetof(CH264Ipp5Dec, m_nOwnerTag) == 8);
