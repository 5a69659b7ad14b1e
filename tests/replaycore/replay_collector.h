// Collects what Replaycore delivers to its callbacks: pictures (with a copy of
// their pixels and the platform time they arrived) and events, by channel.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/time/time.h"
#include "replaycore/replaycore.h"

namespace replaytest {

struct Delivered {
  uint32_t entry = 0;
  int width = 0, height = 0;
  uint8_t percent = 0;
  bool hasPicture = false;
  std::vector<uint8_t> pixels;
  uint64_t atUs = 0;           // platform clock
  PBRawImageInfoBlock info{};  // pImage cleared
};

struct Event {
  long channel = 0;
  long code = 0;
  std::string text;
};

// The callbacks fill the lists under mutex_ and signal changed_, while the test thread waits or
// takes copies. The object must outlive the playback that uses its callbacks, because they hold
// its address.
class Collector {
 public:
  static constexpr int kWaitMs = 60000;

  QMXPB_CALLBACKS callbacks() {
    // The address travels as the user value, and each handler casts it back to reach this object.
    return QMXPB_CALLBACKS{nullptr, &Collector::onImage, &Collector::onEvent,
                           reinterpret_cast<long>(this)};
  }

  static int onImage(long channel, long image, long user, long) {
    auto* self = reinterpret_cast<Collector*>(user);
    const auto* b = reinterpret_cast<const PBRawImageInfoBlock*>(image);
    Delivered d;
    d.entry = b->dwIndexEntry;
    d.width = b->nWidth;
    d.height = b->nHeight;
    d.percent = b->bPlayPercent;
    d.hasPicture = b->pImage != nullptr;
    // Copies the pixels during the call, so tests can compare them later. A 320 by 240 picture at
    // 3 bytes per pixel takes 230400 bytes.
    if (b->pImage && b->nWidth > 0 && b->nHeight > 0)
      d.pixels.assign(
          b->pImage, b->pImage + static_cast<size_t>(b->nWidth) * b->nHeight * self->bytesPerPixel);
    d.atUs = platform::perfCounter();
    d.info = *b;
    // Clears the borrowed pointer in the stored copy; pixels holds the data instead.
    d.info.pImage = nullptr;
    // The hook runs on the pin's thread, as the program's frame callback does.
    if (self->onPicture) self->onPicture(channel, d);
    {
      std::lock_guard hold(self->mutex_);
      self->pictures_[channel].push_back(std::move(d));
    }
    self->changed_.notify_all();
    return 0;
  }

  // The user value comes last here, but third in onImage.
  static int onEvent(long channel, long code, long text, long user) {
    auto* self = reinterpret_cast<Collector*>(user);
    {
      std::lock_guard hold(self->mutex_);
      self->events_.push_back({channel, code, text ? reinterpret_cast<const char*>(text) : ""});
    }
    self->changed_.notify_all();
    return 0;
  }

  // Waits (bounded) until the condition holds; false when it never did.
  bool waitUntil(const std::function<bool()>& condition, int ms = kWaitMs) {
    std::unique_lock hold(mutex_);
    // The condition runs with mutex_ held, so it must not call methods that lock, such as
    // eventsOf(). It is tested before the first wait, so earlier arrivals count.
    return changed_.wait_for(hold, std::chrono::milliseconds(ms), condition);
  }
  bool waitPictures(long channel, size_t n, int ms = kWaitMs) {
    return waitUntil([&] { return pictures_[channel].size() >= n; }, ms);
  }
  bool waitEvent(long channel, long code, int ms = kWaitMs) {
    return waitUntil([&] { return countEvents(channel, code) > 0; }, ms);
  }
  // Waits until no picture arrived for `quietMs` of real time (for "nothing
  // more comes" checks, after a condition that ends deliveries).
  size_t picturesNow(long channel) {
    std::lock_guard hold(mutex_);
    return pictures_[channel].size();
  }

  std::vector<Delivered> pictures(long channel) {
    std::lock_guard hold(mutex_);
    return pictures_[channel];
  }
  std::vector<uint32_t> entries(long channel) {
    std::lock_guard hold(mutex_);
    std::vector<uint32_t> out;
    for (const Delivered& d : pictures_[channel]) out.push_back(d.entry);
    return out;
  }
  std::vector<Event> events() {
    std::lock_guard hold(mutex_);
    return events_;
  }
  // Takes no lock: the caller must hold mutex_, as waitEvent and eventsOf do.
  int countEvents(long channel, long code) const {
    int n = 0;
    for (const Event& e : events_) n += e.channel == channel && e.code == code;
    return n;
  }
  int eventsOf(long channel, long code) {
    std::lock_guard hold(mutex_);
    return countEvents(channel, code);
  }
  // Later waits count only what arrives after this call.
  void clear() {
    std::lock_guard hold(mutex_);
    pictures_.clear();
    events_.clear();
  }

  // Set this and onPicture before playback starts, since onImage reads both without the lock.
  int bytesPerPixel = 3;
  std::function<void(long, const Delivered&)> onPicture;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<long, std::vector<Delivered>> pictures_;
  std::vector<Event> events_;
};

inline PlayRequest requestFor(const std::string& path) {
  PlayRequest r{};
  // Widens byte by byte, which is right only for ASCII paths.
  const std::u16string wide(path.begin(), path.end());
  // Copies at most 259 units, or 518 bytes. The request was zeroed first, so a shorter path is
  // already terminated.
  std::memcpy(r.wchPath, wide.data(), std::min<size_t>(wide.size(), 259) * 2);
  r.bAudioMode = 0;
  r.bPictureFormat = 1;
  return r;
}

}  // namespace replaytest
