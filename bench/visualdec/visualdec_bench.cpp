// Visualdec against libavcodec's MPEG-4 decoder (one thread each) on the same
// streams, decode only and decode plus BGR24 conversion: simple-profile streams
// at three sizes, and a camera-like advanced-simple D1 stream (B pictures,
// quarter samples, four vectors, moving content with sensor noise).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <tuple>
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

enum Profile { kSimple = 0, kAdvancedSimple = 1 };

// Encoder input and options of each profile's stream.
std::string ffmpegArgs(int width, int height, int profile) {
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  if (profile == kSimple)
    return "-f lavfi -i testsrc2=size=" + size +
           ":rate=25 -frames:v 48 -pix_fmt yuv420p -c:v mpeg4 -bf 0 -g 12 -q:v 4";
  // A camera's view: the scene drifts and every frame carries a little noise; one
  // key frame a second, at a bit rate such cameras use for D1.
  return "-f lavfi -i \"testsrc2=size=" + std::to_string(2 * width) + "x" +
         std::to_string(2 * height) + ":rate=25,crop=" + std::to_string(width) + ":" +
         std::to_string(height) + ":x='t*40':y='t*20',noise=alls=4:allf=t\"" +
         " -frames:v 48 -pix_fmt yuv420p -c:v mpeg4 -bf 2 -g 25 -flags +qpel+mv4 -b:v 3M";
}

// Streams are made once per run with the ffmpeg command line in the temp folder.
const Stream& stream(int width, int height, int profile) {
  static std::map<std::tuple<int, int, int>, Stream> cache;
  auto it = cache.find({width, height, profile});
  if (it != cache.end()) return it->second;
  const std::string path = (std::filesystem::temp_directory_path() /
                            ("visualdec_bench_" + std::string(profile == kSimple ? "sp_" : "asp_") +
                             std::to_string(width) + "x" + std::to_string(height) + ".m4v"))
                               .string();
  if (!std::filesystem::exists(path)) {
    const std::string cmd = "ffmpeg -v error -y " + ffmpegArgs(width, height, profile) +
                            " -threads 1 -f m4v '" + path + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "ffmpeg failed: %s\n", cmd.c_str());
  }
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> es((std::istreambuf_iterator<char>(in)), {});
  Stream s;
  s.width = width;
  s.height = height;
  s.packets = visualdec_test::splitPictures(es, false);
  return cache[{width, height, profile}] = std::move(s);
}

const Stream& stream(const benchmark::State& state) {
  return stream(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
                static_cast<int>(state.range(2)));
}

const char* profileLabel(const benchmark::State& state) {
  return state.range(2) == kSimple ? "simple" : "advanced-simple";
}

void visualdecRun(benchmark::State& state, bool convert) {
  const Stream& s = stream(state);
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
  state.SetLabel(profileLabel(state));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(s.packets.size()));
}

void libavcodecRun(benchmark::State& state, bool convert) {
  const Stream& s = stream(state);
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
    auto drain = [&]() {
      while (avcodec_receive_frame(ctx, frame) == 0) {
        if (convert) {
          // Bottom-up rows, as the decoder library delivers BGR24.
          uint8_t* dst[1] = {out.data() + static_cast<size_t>(s.width) * 3 * (s.height - 1)};
          int stride[1] = {-s.width * 3};
          sws_scale(sws, frame->data, frame->linesize, 0, s.height, dst, stride);
        }
        av_frame_unref(frame);
      }
    };
    for (const Packet& p : s.packets) {
      av_new_packet(pkt, static_cast<int>(p.size()));
      std::copy(p.begin(), p.end(), pkt->data);
      avcodec_send_packet(ctx, pkt);
      av_packet_unref(pkt);
      drain();
    }
    // B streams hold one picture back: it is decoded, so it is delivered too.
    avcodec_send_packet(ctx, nullptr);
    drain();
    avcodec_free_context(&ctx);
  }
  sws_freeContext(sws);
  av_frame_free(&frame);
  av_packet_free(&pkt);
  state.SetLabel(profileLabel(state));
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

#define SIZES                             \
  ->Args({352, 288, kSimple})             \
      ->Args({720, 576, kSimple})         \
      ->Args({1280, 720, kSimple})        \
      ->Args({720, 576, kAdvancedSimple}) \
      ->Unit(benchmark::kMillisecond)
BENCHMARK(BM_Visualdec_Decode) SIZES;
BENCHMARK(BM_Libavcodec_Decode) SIZES;
BENCHMARK(BM_Visualdec_DecodeBgr24) SIZES;
BENCHMARK(BM_Libavcodec_DecodeBgr24) SIZES;

}  // namespace

BENCHMARK_MAIN();
