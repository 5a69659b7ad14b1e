// Cost of local recording on the compose thread: four channels of H.264 at
// 25 frames/s (I frames 100-140 KB, P frames 5-20 KB, one I frame per 25)
// written through Capturehub, against plain write loops of the same bytes.
//
// Counters: MB/s of file bytes, time per frame (median and 99th percentile),
// heap allocations per frame. System calls per frame: run under
// `strace -f -c -e trace=%file,%desc` and divide by the frames recorded.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "capturehub/capturehub.h"
#include "platform/text/text.h"
#include "streamcore/streamcore.h"

namespace fs = std::filesystem;

// Every allocation of the process, so the recording path can show it makes none.
// (GCC takes the replaced operators' free() for a mismatch.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
static std::atomic<uint64_t> gAllocations{0};
void* operator new(size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) {
  return operator new(size);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
  std::free(p);
}

namespace {

constexpr int kChannels = 4;
constexpr int kSeconds = 10;
constexpr int kFramesPerChannel = 25 * kSeconds;
constexpr size_t kFrameHeader = 42;
constexpr size_t kIndexRecord = 36;

struct Frame {
  int channel;
  uint32_t length;
  bool key;
  uint32_t timeStamp;
};

// The frames of all four channels in arrival order, with one shared payload
// buffer large enough for the biggest.
struct Schedule {
  std::vector<Frame> frames;
  std::vector<uint8_t> payload;
  uint64_t fileBytes = 0;  // frame records and index records
  Schedule() {
    std::mt19937 rng(7);
    std::uniform_int_distribution<uint32_t> iSize(100 * 1024, 140 * 1024);
    std::uniform_int_distribution<uint32_t> pSize(5 * 1024, 20 * 1024);
    for (int i = 0; i < kFramesPerChannel; ++i)
      for (int ch = 1; ch <= kChannels; ++ch) {
        const bool key = i % 25 == 0;
        const uint32_t length = key ? iSize(rng) : pSize(rng);
        frames.push_back({ch, length, key, static_cast<uint32_t>(i * 40)});
        fileBytes += kFrameHeader + length + kIndexRecord;
      }
    payload.resize(140 * 1024);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 31 + 7);
  }
};

const Schedule& schedule() {
  static const Schedule s;
  return s;
}

fs::path benchFolder() {
  const char* base = std::getenv("CAPTUREHUB_BENCH_DIR");
  fs::path dir = base ? fs::path(base) : fs::temp_directory_path();
  dir /= "capturehub-bench-" + std::to_string(::getpid());
  fs::create_directories(dir);
  return dir;
}

void clearFolder(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir)) fs::remove(e.path());
}

void reportLatency(benchmark::State& state, std::vector<double>& ns, uint64_t allocations,
                   uint64_t frames) {
  std::sort(ns.begin(), ns.end());
  state.counters["median_us"] = ns[ns.size() / 2] / 1000.0;
  state.counters["p99_us"] = ns[std::min(ns.size() - 1, ns.size() * 99 / 100)] / 1000.0;
  state.counters["allocs_per_frame"] =
      static_cast<double>(allocations) / static_cast<double>(frames);
  state.SetBytesProcessed(static_cast<int64_t>(schedule().fileBytes * state.iterations()));
  state.counters["frames"] = static_cast<double>(frames);
}

void BM_RecordFourChannels(benchmark::State& state) {
  const Schedule& s = schedule();
  const fs::path dir = benchFolder();
  const std::u16string folder = platform::utf8ToUtf16(dir.string());
  RecDllInitial(nullptr, folder.c_str());
  for (int ch = 1; ch <= kChannels; ++ch) RecInitial(ch, 40, "10.0.0.1", nullptr, 0);

  std::vector<double> ns;
  ns.reserve(s.frames.size() * 64);
  uint64_t allocations = 0, frames = 0;
  for (auto _ : state) {
    state.PauseTiming();
    clearFolder(dir);
    for (int ch = 1; ch <= kChannels; ++ch) StartRecord(ch, 0);
    state.ResumeTiming();
    for (const Frame& f : s.frames) {
      BitsInfoBlock b{};
      b.pData = s.payload.data();
      b.dwLength = f.length;
      std::memcpy(b.chModelTag, "560", 3);
      b.bCodecClass = 8;
      b.bKindFormat = 7;
      b.wWidth = 1280;
      b.wHeight = 720;
      b.dwTimeStamp = f.timeStamp;
      b.dwFrameType = f.key ? 4097 : 4098;
      b.nSubChannel = f.channel;
      unsigned char flags[2] = {0, 0};
      const uint64_t before = gAllocations.load(std::memory_order_relaxed);
      const auto t0 = std::chrono::steady_clock::now();
      Get_BitsImage_Handle(f.channel, const_cast<uint8_t*>(s.payload.data()), &b, flags);
      const auto t1 = std::chrono::steady_clock::now();
      // The first frame of each file opens it; count only steady-state frames.
      if (!f.key || f.timeStamp != 0)
        allocations += gAllocations.load(std::memory_order_relaxed) - before;
      ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
      ++frames;
    }
    for (int ch = 1; ch <= kChannels; ++ch) EndRecord(ch, 0, 1);
  }
  reportLatency(state, ns, allocations, frames);
  RecDllClose();
  fs::remove_all(dir);
}
BENCHMARK(BM_RecordFourChannels)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same frame and index records from a prepared buffer with one write()
// each, into four stream and four index files: what the recorder cannot beat.
void BM_RawWritePerFrame(benchmark::State& state) {
  const Schedule& s = schedule();
  const fs::path dir = benchFolder();
  std::vector<uint8_t> record(kFrameHeader + s.payload.size(), 0x5A);
  const uint8_t index[kIndexRecord] = {};
  std::vector<double> ns;
  uint64_t frames = 0;
  for (auto _ : state) {
    state.PauseTiming();
    clearFolder(dir);
    int streams[kChannels + 1], indexes[kChannels + 1];
    for (int ch = 1; ch <= kChannels; ++ch) {
      const std::string base = (dir / ("raw_" + std::to_string(ch))).string();
      streams[ch] = ::open((base + ".qmx").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      indexes[ch] = ::open((base + ".idx").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    state.ResumeTiming();
    for (const Frame& f : s.frames) {
      const auto t0 = std::chrono::steady_clock::now();
      if (::write(streams[f.channel], record.data(), kFrameHeader + f.length) < 0) std::abort();
      if (::write(indexes[f.channel], index, sizeof index) < 0) std::abort();
      const auto t1 = std::chrono::steady_clock::now();
      ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
      ++frames;
    }
    for (int ch = 1; ch <= kChannels; ++ch) ::close(streams[ch]), ::close(indexes[ch]);
  }
  reportLatency(state, ns, 0, frames);
  fs::remove_all(dir);
}
BENCHMARK(BM_RawWritePerFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

// All the bytes into one file in 1 MiB writes, as dd would.
void BM_RawSequentialWrite(benchmark::State& state) {
  const Schedule& s = schedule();
  const fs::path dir = benchFolder();
  std::vector<uint8_t> chunk(1 << 20, 0x5A);
  for (auto _ : state) {
    state.PauseTiming();
    clearFolder(dir);
    const int fd = ::open((dir / "raw.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    state.ResumeTiming();
    uint64_t left = s.fileBytes;
    while (left > 0) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
      if (::write(fd, chunk.data(), n) < 0) std::abort();
      left -= n;
    }
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(s.fileBytes * state.iterations()));
  fs::remove_all(dir);
}
BENCHMARK(BM_RawSequentialWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
