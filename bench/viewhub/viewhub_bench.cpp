// Cost of one picture through QMX_GetRawImage to a frame callback that does
// nothing, and the heap allocations each picture makes (the aim is none).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include "viewhub/viewhub.h"
#include "viewhub_fakes.h"

namespace {
std::atomic<long> g_allocations{0};
}

// Counts every allocation of the process; frees go to the same malloc heap.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  ++g_allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace {

void onFrame(void*, FrameInfoBlock* frame) {
  benchmark::DoNotOptimize(frame->wWidth);
}

void BM_PictureDelivery(benchmark::State& state) {
  static CQMX_LIVE engine;
  fakeLive().reset();
  LiveDllInitial(nullptr, nullptr, &engine);
  fakeLive().onLogin = [](long, LoginBlock& b) {
    b.wWebServer = static_cast<uint16_t>(17);  // a recorder: the display-state rules run too
    return 1;
  };
  LoginParams params{};
  std::strcpy(params.chHost, "127.0.0.1");
  int audioFirst = 0;
  const int slot = Login(0, nullptr, &params, audioFirst, 0);
  CallbackPair pair{reinterpret_cast<void*>(&onFrame), nullptr};
  StartRun(static_cast<unsigned char>(slot), &pair, nullptr);

  static uint8_t pixels[704 * 480 * 3];
  RawImageInfoBlock picture{};
  picture.pImage = pixels;
  picture.nWidth = 704;
  picture.nHeight = 480;
  picture.ftStreamFrameRate = 30.0f;
  picture.bStatusByte = 0x40;

  const long before = g_allocations.load();
  for (auto _ : state)
    QMX_GetRawImage(static_cast<unsigned char>(slot), reinterpret_cast<long>(&picture), 0);
  state.counters["allocs_per_picture"] = benchmark::Counter(
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations()));
  Logout(static_cast<unsigned char>(slot));
  LiveDllClose();
}
BENCHMARK(BM_PictureDelivery);

}  // namespace

BENCHMARK_MAIN();
