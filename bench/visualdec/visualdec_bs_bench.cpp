// Visualdec against libavcodec's MPEG-4 decoder (one thread each) on
// advanced-simple streams: B pictures with quarter-sample, four-vector and MPEG
// quantisation tools, interlaced D1 with B pictures, and global motion
// compensation. Decode only; pictures leave both decoders unconverted.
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
}

#include "decoders/mpeg4/visualdec.h"
#include "tests/visualdec/visualdec_split.h"

namespace {

using visualdec_test::Packet;

struct Kind {
  const char* name;
  int width, height;
  const char* args;  // encoder and its options
};

// Panning over a larger picture, so that global motion has something to follow.
const Kind kKinds[] = {
    {"asp_cif", 352, 288, "-c:v mpeg4 -bf 2 -g 12 -q:v 4 -flags +qpel+mv4 -mpeg_quant 1"},
    {"asp_d1", 720, 576, "-c:v mpeg4 -bf 2 -g 12 -q:v 4 -flags +qpel+mv4 -mpeg_quant 1"},
    {"interlaced_d1", 720, 576,
     "-c:v mpeg4 -bf 2 -g 12 -q:v 4 -flags +ildct+ilme -alternate_scan 1"},
    {"gmc_cif", 352, 288, "-c:v libxvid -gmc 1 -bf 2 -g 12 -q:v 4"},
    {"gmc_d1", 720, 576, "-c:v libxvid -gmc 1 -bf 2 -g 12 -q:v 4"},
};

// Streams are made once per run with the ffmpeg command line in the temp folder.
const std::vector<Packet>& stream(int kind) {
  static std::map<int, std::vector<Packet>> cache;
  auto it = cache.find(kind);
  if (it != cache.end()) return it->second;
  const Kind& k = kKinds[kind];
  const std::string path = (std::filesystem::temp_directory_path() /
                            (std::string("visualdec_bs_bench_") + k.name + ".m4v"))
                               .string();
  if (!std::filesystem::exists(path)) {
    const std::string size = std::to_string(k.width) + ":" + std::to_string(k.height);
    const std::string cmd =
        "ffmpeg -v error -y -f lavfi -i \"testsrc2=size=" + std::to_string(2 * k.width) + "x" +
        std::to_string(2 * k.height) + ":rate=25,crop=" + size + ":x='t*60':y='t*30'\"" +
        " -frames:v 48 -pix_fmt yuv420p -threads 1 " + k.args + " -f m4v '" + path + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "ffmpeg failed: %s\n", cmd.c_str());
  }
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> es((std::istreambuf_iterator<char>(in)), {});
  return cache[kind] = visualdec_test::splitPictures(es, false);
}

void BM_Visualdec(benchmark::State& state) {
  const Kind& k = kKinds[state.range(0)];
  const auto& packets = stream(static_cast<int>(state.range(0)));
  std::vector<uint8_t> out(static_cast<size_t>(k.width) * k.height * 4);
  for (auto _ : state) {
    CMPEG4Ipp5Dec dec;
    dec.m_bPFromLastI = 0;
    for (const Packet& p : packets) {
      uint16_t w, h;
      // A colour space outside the table decodes without converting.
      benchmark::DoNotOptimize(dec.QMX_Decoder(static_cast<_COLOR_SPACE>(99), p.data(),
                                               static_cast<uint32_t>(p.size()), out.data(),
                                               out.size(), &w, &h, DECODE_NONE));
    }
  }
  state.SetLabel(k.name);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(packets.size()));
}

void BM_Libavcodec(benchmark::State& state) {
  const Kind& k = kKinds[state.range(0)];
  const auto& packets = stream(static_cast<int>(state.range(0)));
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MPEG4);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  for (auto _ : state) {
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    ctx->thread_count = 1;
    avcodec_open2(ctx, codec, nullptr);
    auto drain = [&]() {
      while (avcodec_receive_frame(ctx, frame) == 0) av_frame_unref(frame);
    };
    for (const Packet& p : packets) {
      av_new_packet(pkt, static_cast<int>(p.size()));
      std::copy(p.begin(), p.end(), pkt->data);
      avcodec_send_packet(ctx, pkt);
      av_packet_unref(pkt);
      drain();
    }
    avcodec_send_packet(ctx, nullptr);
    drain();
    avcodec_free_context(&ctx);
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  state.SetLabel(k.name);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(packets.size()));
}

#define KINDS ->DenseRange(0, 4)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_Visualdec) KINDS;
BENCHMARK(BM_Libavcodec) KINDS;

}  // namespace

BENCHMARK_MAIN();
