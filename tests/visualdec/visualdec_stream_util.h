// Helpers for the decoder tests: fixture loading, the libavcodec reference decoder
// and plane comparison (packet splitting is in visualdec_split.h).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "visualdec/visualdec_split.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/motion_vector.h>
#include <libavutil/video_enc_params.h>
}

namespace visualdec_test {

inline std::string fixturePath(const std::string& name) {
  const char* root = std::getenv("ORBIS_SOURCE_DIR");
  return std::string(root ? root : ".") + "/tests/data/mpeg4/" + name;
}

inline std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

struct Picture {
  int64_t pts = AV_NOPTS_VALUE;  // what the packet carried (decodeIndexed: its index)
  int width = 0, height = 0;
  int pictType = 0;                // AV_PICTURE_TYPE_*
  std::vector<uint8_t> y, cb, cr;  // tightly packed; chroma (w+1)/2 x (h+1)/2
  std::vector<AVMotionVector> mvs;
  std::vector<int> qp;  // per macroblock, raster order
};

// A libavcodec decoder (MPEG-4 / H.263, and H.264 or MJPEG for the playback
// tests) with one thread and its simple IDCT.
class ReferenceDecoder {
 public:
  explicit ReferenceDecoder(AVCodecID id) {
    const AVCodec* codec = avcodec_find_decoder(id);
    ctx_ = avcodec_alloc_context3(codec);
    ctx_->thread_count = 1;
    ctx_->idct_algo = FF_IDCT_SIMPLE;
    ctx_->flags2 |= AV_CODEC_FLAG2_EXPORT_MVS;
    ctx_->export_side_data |= AV_CODEC_EXPORT_DATA_VIDEO_ENC_PARAMS;
    if (avcodec_open2(ctx_, codec, nullptr) < 0) ok_ = false;
    frame_ = av_frame_alloc();
    pkt_ = av_packet_alloc();
  }
  ~ReferenceDecoder() {
    av_packet_free(&pkt_);
    av_frame_free(&frame_);
    avcodec_free_context(&ctx_);
  }
  bool ok() const { return ok_; }

  // Decodes one packet; returns the pictures it produced (in output order).
  std::vector<Picture> decode(const Packet* p, int64_t pts = AV_NOPTS_VALUE) {
    if (p) {
      av_new_packet(pkt_, static_cast<int>(p->size()));
      std::copy(p->begin(), p->end(), pkt_->data);
      pkt_->pts = pkt_->dts = pts;
      avcodec_send_packet(ctx_, pkt_);
      av_packet_unref(pkt_);
    } else {
      avcodec_send_packet(ctx_, nullptr);
    }
    std::vector<Picture> out;
    while (avcodec_receive_frame(ctx_, frame_) == 0) {
      out.push_back(toPicture(frame_));
      av_frame_unref(frame_);
    }
    return out;
  }

  std::vector<Picture> decodeAll(const std::vector<Packet>& packets) {
    std::vector<Picture> all;
    for (const Packet& p : packets)
      for (auto& pic : decode(&p)) all.push_back(std::move(pic));
    for (auto& pic : decode(nullptr)) all.push_back(std::move(pic));
    return all;
  }

  // Every picture keyed by the decode index of its packet: the decoder gives
  // them in display order, the decoders under test in decode order.
  std::map<int64_t, Picture> decodeIndexed(const std::vector<Packet>& packets) {
    std::map<int64_t, Picture> all;
    auto keep = [&all](std::vector<Picture> pictures) {
      for (auto& pic : pictures) all[pic.pts] = std::move(pic);
    };
    for (size_t i = 0; i < packets.size(); ++i) keep(decode(&packets[i], static_cast<int64_t>(i)));
    keep(decode(nullptr));
    return all;
  }

 private:
  static Picture toPicture(const AVFrame* f) {
    Picture pic;
    pic.pts = f->pts;
    pic.width = f->width;
    pic.height = f->height;
    pic.pictType = f->pict_type;
    const int cw = (f->width + 1) / 2, ch = (f->height + 1) / 2;
    auto copy = [](const uint8_t* src, int stride, int w, int h) {
      std::vector<uint8_t> v(static_cast<size_t>(w) * h);
      for (int r = 0; r < h; ++r)
        std::copy(src + r * stride, src + r * stride + w, v.begin() + r * w);
      return v;
    };
    pic.y = copy(f->data[0], f->linesize[0], f->width, f->height);
    pic.cb = copy(f->data[1], f->linesize[1], cw, ch);
    pic.cr = copy(f->data[2], f->linesize[2], cw, ch);
    if (const AVFrameSideData* sd = av_frame_get_side_data(f, AV_FRAME_DATA_MOTION_VECTORS)) {
      const auto* mv = reinterpret_cast<const AVMotionVector*>(sd->data);
      pic.mvs.assign(mv, mv + sd->size / sizeof(AVMotionVector));
    }
    if (const AVFrameSideData* sd = av_frame_get_side_data(f, AV_FRAME_DATA_VIDEO_ENC_PARAMS)) {
      const auto* par = reinterpret_cast<const AVVideoEncParams*>(sd->data);
      for (unsigned i = 0; i < par->nb_blocks; ++i)
        pic.qp.push_back(
            par->qp + av_video_enc_params_block(const_cast<AVVideoEncParams*>(par), i)->delta_qp);
    }
    return pic;
  }

  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* pkt_ = nullptr;
  bool ok_ = true;
};

inline double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double se = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = static_cast<double>(a[i]) - b[i];
    se += d * d;
  }
  if (se == 0) return 99.0;
  return 10 * std::log10(255.0 * 255.0 * a.size() / se);
}

// Largest sum of absolute differences over one n x n block of a w x h plane,
// each sample's difference first reduced by `slack`.
inline int worstBlockSad(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int w, int h,
                         int n = 16, int slack = 0) {
  if (a.size() != b.size() || a.size() < static_cast<size_t>(w) * h) return 1 << 30;
  int worst = 0;
  for (int by = 0; by < h; by += n)
    for (int bx = 0; bx < w; bx += n) {
      int sad = 0;
      for (int y = by; y < std::min(by + n, h); ++y)
        for (int x = bx; x < std::min(bx + n, w); ++x)
          sad += std::max(std::abs(a[y * w + x] - b[y * w + x]) - slack, 0);
      worst = std::max(worst, sad);
    }
  return worst;
}

}  // namespace visualdec_test
