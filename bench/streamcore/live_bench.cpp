// Four channels of 1280x720 H.264 at 25 frames/s from the device simulator on
// loopback, delivered as decoded 32-bit pictures through CQMX_LIVE, side by side
// with four ffmpeg processes decoding the same streams to nothing.
//
// Reported: CPU milliseconds per delivered picture for both, and heap
// allocations (malloc family and operator new) per delivered picture and per
// received packet (estimated from the payload size) while the channels stream.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "rtsp/peer_process.h"
#include "streamcore/login_block.h"
#include "streamcore/streamcore.h"

namespace {

std::atomic<bool> gCounting{false};
std::atomic<uint64_t> gAllocations{0};
std::atomic<uint64_t> gPictures{0};
std::atomic<uint64_t> gVideoBytes{0};

double cpuMs(int who) {
  rusage u{};
  getrusage(who, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

int onBits(unsigned char, long block, long) {
  const auto* b = reinterpret_cast<const BitsInfoBlock*>(block);
  gVideoBytes.fetch_add(b->dwLength, std::memory_order_relaxed);
  return 1;
}

int onImage(unsigned char, long, long) {
  gPictures.fetch_add(1, std::memory_order_relaxed);
  return 1;
}

constexpr int kChannels = 4;
constexpr int kSeconds = 10;

void BM_FourChannels720p(benchmark::State& state) {
  testpeer::PeerProcess peer;
  // Type 34 (a Product-ID-Minor of 198) streams whole frames: no field weaving,
  // so both sides do the same work.
  if (!peer.start({"/usr/bin/python3", std::string(ORBIS_SOURCE_DIR) + "/tools/devsim/devsim.py",
                   "--port", "0", "--set", "rtsp.width=1280", "--set", "rtsp.height=720", "--set",
                   "login.fields.Product-ID-Minor=\"198\"", "--set",
                   "login.omit=[\"Stream-Format\"]"})) {
    state.SkipWithError("device simulator did not start");
    return;
  }
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(peer.port()) + "/live/h264";

  for (auto _ : state) {
    // Ours.
    CQMX_LIVE live;
    QMX_CALLBACKS cb{};
    cb.pfnGetRawImage = &onImage;
    cb.pfnGetBits = &onBits;
    live.QMX_Initial(reinterpret_cast<long>(&cb));
    for (int i = 0; i < kChannels; ++i) {
      LoginBlock block{};
      std::snprintf(block.chHost, sizeof block.chHost, "127.0.0.1");
      std::snprintf(block.chUser, sizeof block.chUser, "admin");
      std::snprintf(block.chPassword, sizeof block.chPassword, "1234");
      block.wPort = static_cast<uint16_t>(peer.port());
      block.bStreamFormat = 2;
      long channel = 0;
      if (live.QMX_Login(reinterpret_cast<long>(&channel), reinterpret_cast<long>(&block),
                         sizeof block, 0) != 1) {
        state.SkipWithError("login failed");
        return;
      }
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));  // decoders and buffers settle
    gPictures = 0;
    gAllocations = 0;
    gVideoBytes = 0;
    const double before = cpuMs(RUSAGE_SELF);
    gCounting = true;
    std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
    gCounting = false;
    const double ours = cpuMs(RUSAGE_SELF) - before;
    const uint64_t pictures = gPictures;
    const uint64_t allocations = gAllocations;
    // The simulator fills RTP payloads up to 1400 bytes: a frame of n bytes came
    // in about n / 1400 + 1 packets.
    const double packets = gVideoBytes / 1400.0 + static_cast<double>(pictures);
    live.QMX_Exit();

    // ffmpeg on the same streams.
    const int frames = 25 * kSeconds;
    const double childBefore = cpuMs(RUSAGE_CHILDREN);
    std::string cmd;
    for (int i = 0; i < kChannels; ++i)
      cmd += "ffmpeg -loglevel error -rtsp_transport tcp -i " + url + " -an -frames:v " +
             std::to_string(frames) + " -f null - & ";
    cmd += "wait";
    std::system(cmd.c_str());
    const double theirs = cpuMs(RUSAGE_CHILDREN) - childBefore;

    state.counters["ours_cpu_ms_per_picture"] = pictures ? ours / pictures : 0;
    state.counters["ffmpeg_cpu_ms_per_picture"] = theirs / (frames * kChannels);
    state.counters["ours_pictures"] = static_cast<double>(pictures);
    state.counters["allocations_per_picture"] =
        pictures ? static_cast<double>(allocations) / pictures : 0;
    state.counters["allocations_per_packet"] = packets > 0 ? allocations / packets : 0;
  }
}
BENCHMARK(BM_FourChannels720p)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

// Counting allocator hooks: every heap allocation of the process while counting.
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);

void* malloc(size_t n) {
  if (gCounting.load(std::memory_order_relaxed))
    gAllocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
void* calloc(size_t a, size_t b) {
  if (gCounting.load(std::memory_order_relaxed))
    gAllocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(a, b);
}
void* realloc(void* p, size_t n) {
  if (gCounting.load(std::memory_order_relaxed))
    gAllocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}
int posix_memalign(void** out, size_t alignment, size_t n) {
  if (gCounting.load(std::memory_order_relaxed))
    gAllocations.fetch_add(1, std::memory_order_relaxed);
  void* p = __libc_memalign(alignment, n);
  if (!p) return 12;  // ENOMEM
  *out = p;
  return 0;
}
}

BENCHMARK_MAIN();
