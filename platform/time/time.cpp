#include "platform/time/time.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>

#include "platform/sync/sync.h"

namespace platform {
namespace detail {
void wakeTimedWaits();  // sync.cpp
}  // namespace detail

namespace {

using Clock = std::chrono::steady_clock;

// Platform time = virtualBase + (real - realBase) * scale. The scale only changes
// in tests; waits already under way are woken to follow it (socket waits take the
// scale at their start). Readers sit on per-packet paths, so they take no lock: a
// sequence counter tells them to read again when a change raced them.
struct TimeBase {
  std::mutex writer;
  std::atomic<uint32_t> sequence{0};
  std::atomic<int64_t> realBaseNs{0};
  std::atomic<double> virtualBaseNs{0};
  std::atomic<double> scale{1.0};
};

// Counts from one second before the process first asks, so no reading is ever 0
// (callers use 0 for "not started"), and a 32-bit tick count wraps only after
// 49 days of running, as the handheld's did.
int64_t realNowNs() {
  static const Clock::time_point start = Clock::now() - std::chrono::seconds(1);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
}

TimeBase& base() {
  static TimeBase b;
  return b;
}

double virtualNs() {
  TimeBase& b = base();
  for (;;) {
    const uint32_t before = b.sequence.load(std::memory_order_acquire);
    if (before & 1) continue;
    const int64_t realBase = b.realBaseNs.load(std::memory_order_relaxed);
    const double virtualBase = b.virtualBaseNs.load(std::memory_order_relaxed);
    const double scale = b.scale.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (b.sequence.load(std::memory_order_relaxed) != before) continue;
    return virtualBase + static_cast<double>(realNowNs() - realBase) * scale;
  }
}

}  // namespace

uint64_t tickMs64() {
  return static_cast<uint64_t>(virtualNs() / 1e6);
}
uint32_t tickMs() {
  return static_cast<uint32_t>(tickMs64());
}
uint64_t perfCounter() {
  return static_cast<uint64_t>(virtualNs() / 1e3);
}
uint64_t perfFrequency() {
  return 1000000;
}

uint32_t realWaitMs(uint32_t ms) {
  if (ms == kInfinite || ms == 0) return ms;
  const double scale = base().scale.load(std::memory_order_relaxed);
  if (scale == 1.0) return ms;
  const double real = std::ceil(ms / scale);
  return real < 1 ? 1 : static_cast<uint32_t>(real);
}

namespace {

// Platform time goes on from now + `jumpNs` at `factor` (0: the scale it has);
// waits follow at once.
void rebase(double jumpNs, double factor) {
  TimeBase& b = base();
  {
    std::lock_guard lock(b.writer);
    const double now = virtualNs();
    b.sequence.fetch_add(1, std::memory_order_acq_rel);
    std::atomic_thread_fence(std::memory_order_release);
    b.realBaseNs.store(realNowNs(), std::memory_order_relaxed);
    b.virtualBaseNs.store(now + jumpNs, std::memory_order_relaxed);
    if (factor > 0) b.scale.store(factor, std::memory_order_relaxed);
    b.sequence.fetch_add(1, std::memory_order_release);
  }
  detail::wakeTimedWaits();
}

}  // namespace

void setTimeScale(double factor) {
  if (!(factor > 0)) return;
  rebase(0, factor);
}

void advanceTime(uint64_t ms) {
  rebase(static_cast<double>(ms) * 1e6, 0);
}

double timeScale() {
  return base().scale.load();
}

namespace {

SystemTime fromTm(const std::tm& t, uint16_t ms) {
  SystemTime st{};
  st.wYear = static_cast<uint16_t>(t.tm_year + 1900);
  st.wMonth = static_cast<uint16_t>(t.tm_mon + 1);
  st.wDayOfWeek = static_cast<uint16_t>(t.tm_wday);
  st.wDay = static_cast<uint16_t>(t.tm_mday);
  st.wHour = static_cast<uint16_t>(t.tm_hour);
  st.wMinute = static_cast<uint16_t>(t.tm_min);
  st.wSecond = static_cast<uint16_t>(t.tm_sec);
  st.wMilliseconds = ms;
  return st;
}

int daysInMonth(int year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

bool toTm(const SystemTime& st, std::tm& t) {
  if (st.wYear < 1601 || st.wYear > 30827 || st.wMonth < 1 || st.wMonth > 12 || st.wDay < 1 ||
      st.wHour > 23 || st.wMinute > 59 || st.wSecond > 59 || st.wMilliseconds > 999)
    return false;
  // mktime and timegm would quietly turn 31 February into 3 March.
  if (st.wDay > daysInMonth(st.wYear, st.wMonth)) return false;
  t = {};
  t.tm_year = st.wYear - 1900;
  t.tm_mon = st.wMonth - 1;
  t.tm_mday = st.wDay;
  t.tm_hour = st.wHour;
  t.tm_min = st.wMinute;
  t.tm_sec = st.wSecond;
  t.tm_isdst = -1;
  return true;
}

void nowParts(time_t& seconds, uint16_t& ms) {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  seconds = ts.tv_sec;
  ms = static_cast<uint16_t>(ts.tv_nsec / 1000000);
}

}  // namespace

SystemTime localTime() {
  time_t s;
  uint16_t ms;
  nowParts(s, ms);
  std::tm t{};
  localtime_r(&s, &t);
  return fromTm(t, ms);
}

SystemTime utcTime() {
  time_t s;
  uint16_t ms;
  nowParts(s, ms);
  std::tm t{};
  gmtime_r(&s, &t);
  return fromTm(t, ms);
}

bool localToUtc(const SystemTime& local, SystemTime& utc) {
  std::tm t{};
  if (!toTm(local, t)) return false;
  const time_t s = mktime(&t);
  if (s == static_cast<time_t>(-1) && t.tm_year != 69) return false;
  std::tm out{};
  if (!gmtime_r(&s, &out)) return false;
  utc = fromTm(out, local.wMilliseconds);
  return true;
}

bool utcToLocal(const SystemTime& utc, SystemTime& local) {
  std::tm t{};
  if (!toTm(utc, t)) return false;
  const time_t s = timegm(&t);
  std::tm out{};
  if (!localtime_r(&s, &out)) return false;
  local = fromTm(out, utc.wMilliseconds);
  return true;
}

bool toUnixSeconds(const SystemTime& utc, int64_t& seconds) {
  std::tm t{};
  if (!toTm(utc, t)) return false;
  seconds = static_cast<int64_t>(timegm(&t));
  return true;
}

SystemTime fromUnixSeconds(int64_t seconds, uint16_t milliseconds) {
  const time_t s = static_cast<time_t>(seconds);
  std::tm t{};
  gmtime_r(&s, &t);
  return fromTm(t, milliseconds);
}

}  // namespace platform
