#include "platform/audio/fake/fake_audio.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace platform {
namespace {

struct Shared {
  std::mutex mutex;
  std::condition_variable grew;
  std::vector<uint8_t> played;
  std::vector<FakeAudioIn*> inputs;
  std::vector<FakeAudioOut*> outputs;  // open outputs
};

Shared& shared() {
  static Shared s;
  return s;
}

}  // namespace

FakeAudioOut::~FakeAudioOut() {
  close();
}

bool FakeAudioOut::open(const WaveFormat& format) {
  close();
  format_ = format;
  std::lock_guard lock(shared().mutex);
  shared().outputs.push_back(this);
  return open_ = true;
}

bool FakeAudioOut::write(const void* data, size_t size) {
  if (!open_) return false;
  {
    std::lock_guard lock(shared().mutex);
    const auto* bytes = static_cast<const uint8_t*>(data);
    shared().played.insert(shared().played.end(), bytes, bytes + size);
    ++queuedBlocks_;
  }
  shared().grew.notify_all();
  return true;
}

void FakeAudioOut::reset() {
  size_t blocks = 0;
  {
    std::lock_guard lock(shared().mutex);
    blocks = queuedBlocks_;
    queuedBlocks_ = 0;
  }
  finish(blocks);
}

void FakeAudioOut::close() {
  if (!open_) return;
  reset();
  std::lock_guard lock(shared().mutex);
  auto& out = shared().outputs;
  out.erase(std::remove(out.begin(), out.end(), this), out.end());
  open_ = false;
}

void FakeAudioOut::finish(size_t blocks) {
  for (size_t i = 0; i < blocks; ++i) blockDone();
}

FakeAudioIn::~FakeAudioIn() {
  close();
}

bool FakeAudioIn::open(const WaveFormat&, size_t, BlockCallback onBlock) {
  onBlock_ = std::move(onBlock);
  return open_ = true;
}

bool FakeAudioIn::start() {
  if (!open_) return false;
  std::lock_guard lock(shared().mutex);
  if (!started_) shared().inputs.push_back(this);
  started_ = true;
  return true;
}

void FakeAudioIn::stop() {
  std::lock_guard lock(shared().mutex);
  auto& in = shared().inputs;
  in.erase(std::remove(in.begin(), in.end(), this), in.end());
  started_ = false;
}

void FakeAudioIn::close() {
  stop();
  open_ = false;
}

std::vector<uint8_t> FakeAudio::played() {
  std::lock_guard lock(shared().mutex);
  return shared().played;
}

void FakeAudio::clearPlayed() {
  std::lock_guard lock(shared().mutex);
  shared().played.clear();
}

bool FakeAudio::waitPlayed(size_t bytes, uint32_t timeoutMs) {
  std::unique_lock lock(shared().mutex);
  return shared().grew.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                [&] { return shared().played.size() >= bytes; });
}

void FakeAudio::completeBlocks() {
  // The done callbacks may write the next blocks at once: take the counts
  // first, call without the lock. Outputs are closed only by their owners,
  // which do not race with the test that drives this.
  std::vector<std::pair<FakeAudioOut*, size_t>> done;
  {
    std::lock_guard lock(shared().mutex);
    for (FakeAudioOut* out : shared().outputs) {
      done.emplace_back(out, out->queuedBlocks_);
      out->queuedBlocks_ = 0;
    }
  }
  for (auto& [out, blocks] : done) out->finish(blocks);
}

void FakeAudio::capture(const uint8_t* data, size_t size) {
  std::lock_guard lock(shared().mutex);
  for (FakeAudioIn* in : shared().inputs)
    if (in->onBlock_) in->onBlock_(data, size);
}

}  // namespace platform
