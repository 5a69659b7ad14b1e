#include "bench/live/alloc_counter.h"

#include <dlfcn.h>
#include <execinfo.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
}

namespace {

std::atomic<bool> gCounting{false};
std::atomic<bool> gSites{false};
std::atomic<uint64_t> gCount{0};

constexpr int kDepth = 12;
constexpr int kSlots = 1024;

struct Site {
  uint64_t key;
  uint64_t count;
  int depth;
  void* pc[kDepth];
};
Site gTable[kSlots];  // fixed: the hook itself must not allocate
std::atomic_flag gTableLock = ATOMIC_FLAG_INIT;
uint64_t gUnrecorded = 0;
thread_local bool tInHook = false;

void recordSite() {
  if (tInHook) return;
  tInHook = true;
  void* frames[kDepth + 2];
  const int n = backtrace(frames, kDepth + 2);
  // Frame 0 is recordSite, frame 1 the hook.
  const int depth = std::max(0, std::min(n - 2, kDepth));
  uint64_t key = 1469598103934665603ull;
  for (int i = 0; i < depth; ++i)
    key = (key ^ reinterpret_cast<uintptr_t>(frames[i + 2])) * 1099511628211ull;
  while (gTableLock.test_and_set(std::memory_order_acquire)) {
  }
  bool stored = false;
  for (int probe = 0; probe < kSlots; ++probe) {
    Site& s = gTable[(key + probe) % kSlots];
    if (s.count == 0) {
      s.key = key;
      s.depth = depth;
      std::memcpy(s.pc, frames + 2, sizeof(void*) * depth);
    } else if (s.key != key) {
      continue;
    }
    ++s.count;
    stored = true;
    break;
  }
  if (!stored) ++gUnrecorded;
  gTableLock.clear(std::memory_order_release);
  tInHook = false;
}

inline void counted() {
  if (!gCounting.load(std::memory_order_relaxed)) return;
  gCount.fetch_add(1, std::memory_order_relaxed);
  if (gSites.load(std::memory_order_relaxed)) recordSite();
}

std::string describe(void* pc) {
  Dl_info info{};
  if (!dladdr(pc, &info) || !info.dli_fname) return "?";
  // A return address: the call is the byte before it.
  const uintptr_t offset =
      reinterpret_cast<uintptr_t>(pc) - reinterpret_cast<uintptr_t>(info.dli_fbase) - 1;
  char command[1200];
  std::snprintf(command, sizeof command, "addr2line -C -f -i -p -e '%s' 0x%zx 2>/dev/null",
                info.dli_fname, static_cast<size_t>(offset));
  std::string text;
  if (std::FILE* p = popen(command, "r")) {
    char line[1024];
    while (std::fgets(line, sizeof line, p)) {
      std::string l(line);
      while (!l.empty() && l.back() == '\n') l.pop_back();
      if (!text.empty()) text += "\n        ";
      text += l;
    }
    pclose(p);
  }
  if (text.empty() || text.find("??") == 0) {
    const char* base = std::strrchr(info.dli_fname, '/');
    char fallback[512];
    std::snprintf(fallback, sizeof fallback, "%s+0x%zx", base ? base + 1 : info.dli_fname,
                  static_cast<size_t>(offset));
    return fallback;
  }
  return text;
}

}  // namespace

namespace alloc_counter {

void start(bool keepSites) {
  if (keepSites) {
    // backtrace() loads its unwinder on first use, which allocates: do that now.
    void* warm[2];
    backtrace(warm, 2);
    std::memset(gTable, 0, sizeof gTable);
    gUnrecorded = 0;
  }
  gCount = 0;
  gSites = keepSites;
  gCounting = true;
}

uint64_t stop() {
  gCounting = false;
  gSites = false;
  return gCount.load();
}

void printSites(std::FILE* out, int top) {
  std::vector<const Site*> sites;
  for (const Site& s : gTable)
    if (s.count) sites.push_back(&s);
  std::sort(sites.begin(), sites.end(),
            [](const Site* a, const Site* b) { return a->count > b->count; });
  if (gUnrecorded)
    std::fprintf(out, "(%llu allocations not recorded: table full)\n",
                 static_cast<unsigned long long>(gUnrecorded));
  for (int i = 0; i < top && i < static_cast<int>(sites.size()); ++i) {
    std::fprintf(out, "#%d  %llu allocations\n", i + 1,
                 static_cast<unsigned long long>(sites[i]->count));
    for (int f = 0; f < sites[i]->depth; ++f)
      std::fprintf(out, "    %s\n", describe(sites[i]->pc[f]).c_str());
  }
}

}  // namespace alloc_counter

// The process's allocation functions; glibc's own do the work. free() needs no
// stand-in. operator new reaches malloc, so C++ allocations are counted too. They
// must be visible outside the executable (the build hides symbols by default), or
// a library's posix_memalign (all of libavutil's) would bypass them.
#define COUNTED_ALLOC extern "C" __attribute__((visibility("default")))

COUNTED_ALLOC void* malloc(size_t n) {
  counted();
  return __libc_malloc(n);
}
COUNTED_ALLOC void* calloc(size_t count, size_t size) {
  counted();
  return __libc_calloc(count, size);
}
COUNTED_ALLOC void* realloc(void* p, size_t n) {
  counted();
  return __libc_realloc(p, n);
}
COUNTED_ALLOC void* memalign(size_t alignment, size_t n) {
  counted();
  return __libc_memalign(alignment, n);
}
COUNTED_ALLOC void* aligned_alloc(size_t alignment, size_t n) {
  counted();
  return __libc_memalign(alignment, n);
}
COUNTED_ALLOC int posix_memalign(void** out, size_t alignment, size_t n) {
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return 22;  // EINVAL
  counted();
  void* p = __libc_memalign(alignment, n);
  if (!p) return 12;  // ENOMEM
  *out = p;
  return 0;
}
