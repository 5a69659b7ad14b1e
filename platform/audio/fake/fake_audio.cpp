#include "platform/audio/fake/fake_audio.h"

#include <algorithm>
#include <mutex>

namespace platform {
namespace {

struct Shared {
  std::mutex mutex;
  std::vector<uint8_t> played;
  std::vector<FakeAudioIn*> inputs;
};

Shared& shared() {
  static Shared s;
  return s;
}

}  // namespace

bool FakeAudioOut::open(const WaveFormat& format) {
  format_ = format;
  return open_ = true;
}

bool FakeAudioOut::write(const void* data, size_t size) {
  if (!open_) return false;
  std::lock_guard lock(shared().mutex);
  const auto* bytes = static_cast<const uint8_t*>(data);
  shared().played.insert(shared().played.end(), bytes, bytes + size);
  return true;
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

void FakeAudio::capture(const uint8_t* data, size_t size) {
  std::lock_guard lock(shared().mutex);
  for (FakeAudioIn* in : shared().inputs)
    if (in->onBlock_) in->onBlock_(data, size);
}

}  // namespace platform
