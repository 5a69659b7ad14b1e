// Visualdec against libavcodec's MPEG-4 decoder (one thread each) on the same
// simple-profile streams, decode only and decode plus BGR24 conversion.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

#include "decoders/mpeg4/visualdec.h"
#include "tests/visualdec/visualdec_split.h"

namespace {

using visualdec_test::Packet;

struct Stream {
  int width = 0, height = 0;
  std::vector<Packet> packets;
};

// Streams are made once per run with the ffmpeg command line in the temp folder.
const Stream& stream(int width, int height) {
  static std::map<std::pair<int, int>, Stream> cache;
  auto it = cache.find({width, height});
  if (it != cache.end()) return it->second;
  const std::string path =
      (std::filesystem::temp_directory_path() /
       ("visualdec_bench_" + std::to_string(width) + "x" + std::to_string(height) + ".m4v"))
          .string();
  if (!std::filesystem::exists(path)) {
    const std::string cmd =
        "ffmpeg -v error -y -f lavfi -i testsrc2=size=" + std::to_string(width) + "x" +
        std::to_string(height) +
        ":rate=25 -frames:v 48 -pix_fmt yuv420p -c:v mpeg4 -bf 0 -g 12 -q:v 4 -f m4v '" + path +
        "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "ffmpeg failed: %s\n", cmd.c_str());
  }
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> es((std::istreambuf_iterator<char>(in)), {});
  Stream s;
  s.width = width;
  s.height = height;
  s.packets = visualdec_test::splitPictures(es, false);
  return cache[{width, height}] = std::move(s);
}

void visualdecRun(benchmark::State& state, bool convert) {
  const Stream& s = stream(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  std::vector<uint8_t> out(static_cast<size_t>(s.width) * s.height * 4);
  for (auto _ : state) {
    CMPEG4Ipp5Dec dec;
    dec.m_bPFromLastI = 0;
    for (const Packet& p : s.packets) {
      uint16_t w, h;
      // A colour space outside the table decodes without converting.
      const _COLOR_SPACE cs = convert ? CS_BGR24 : static_cast<_COLOR_SPACE>(99);
      benchmark::DoNotOptimize(dec.QMX_Decoder(cs, p.data(), static_cast<uint32_t>(p.size()),
                                               out.data(), out.size(), &w, &h, DECODE_NONE));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(s.packets.size()));
}

void libavcodecRun(benchmark::State& state, bool convert) {
  const Stream& s = stream(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  std::vector<uint8_t> out(static_cast<size_t>(s.width) * s.height * 4);
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MPEG4);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  SwsContext* sws = sws_getContext(s.width, s.height, AV_PIX_FMT_YUV420P, s.width, s.height,
                                   AV_PIX_FMT_BGR24, SWS_POINT, nullptr, nullptr, nullptr);
  for (auto _ : state) {
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->thread_count = 1;
    avcodec_open2(ctx, codec, nullptr);
    for (const Packet& p : s.packets) {
      av_new_packet(pkt, static_cast<int>(p.size()));
      std::copy(p.begin(), p.end(), pkt->data);
      avcodec_send_packet(ctx, pkt);
      av_packet_unref(pkt);
      while (avcodec_receive_frame(ctx, frame) == 0) {
        if (convert) {
          // Bottom-up rows, as the decoder library delivers BGR24.
          uint8_t* dst[1] = {out.data() + static_cast<size_t>(s.width) * 3 * (s.height - 1)};
          int stride[1] = {-s.width * 3};
          sws_scale(sws, frame->data, frame->linesize, 0, s.height, dst, stride);
        }
        av_frame_unref(frame);
      }
    }
    avcodec_free_context(&ctx);
  }
  sws_freeContext(sws);
  av_frame_free(&frame);
  av_packet_free(&pkt);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(s.packets.size()));
}

void BM_Visualdec_Decode(benchmark::State& st) {
  visualdecRun(st, false);
}
void BM_Libavcodec_Decode(benchmark::State& st) {
  libavcodecRun(st, false);
}
void BM_Visualdec_DecodeBgr24(benchmark::State& st) {
  visualdecRun(st, true);
}
void BM_Libavcodec_DecodeBgr24(benchmark::State& st) {
  libavcodecRun(st, true);
}

#define SIZES ->Args({352, 288})->Args({720, 576})->Args({1280, 720})->Unit(benchmark::kMillisecond)
BENCHMARK(BM_Visualdec_Decode) SIZES;
BENCHMARK(BM_Libavcodec_Decode) SIZES;
BENCHMARK(BM_Visualdec_DecodeBgr24) SIZES;
BENCHMARK(BM_Libavcodec_DecodeBgr24) SIZES;

}  // namespace

BENCHMARK_MAIN();
