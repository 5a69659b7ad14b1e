#include "viewhub/live_audio_player.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace viewhub {
namespace {

// A close waits this long for each buffer once the output dropped its queue.
constexpr uint32_t kCloseBufferWaitMs = 1000;

int16_t scaleSample(int16_t sample, uint32_t level) {
  return static_cast<int16_t>(static_cast<int32_t>(sample) * static_cast<int32_t>(level) / 0xFFFF);
}

}  // namespace

std::unique_ptr<LiveAudioPlayer> LiveAudioPlayer::create(platform::AudioBackend backend) {
  std::unique_ptr<LiveAudioPlayer> player(new (std::nothrow) LiveAudioPlayer());
  if (!player) return nullptr;
  try {
    for (int i = 0; i < kBufferCount; ++i) {
      player->buffers_[i] = std::make_unique<uint8_t[]>(kBufferBytes);
      player->semaphores_[i] = std::make_unique<platform::Semaphore>(1, 1);
    }
    player->out_ = platform::createAudioOut(backend);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  if (!player->out_) return nullptr;
  LiveAudioPlayer* self = player.get();
  player->out_->setDoneCallback([self] { self->onBlockDone(); });
  return player;
}

LiveAudioPlayer::~LiveAudioPlayer() {
  close();
}

void LiveAudioPlayer::onBlockDone() {
  // Runs on the output's thread (or inside its reset): only a release here.
  const int index = doneIndex_;
  doneIndex_ = (index + 1) % kBufferCount;
  semaphores_[index]->release();
}

bool LiveAudioPlayer::sameFormat(const platform::WaveFormat& a, const platform::WaveFormat& b) {
  return a.wFormatTag == b.wFormatTag && a.nChannels == b.nChannels &&
         a.nSamplesPerSec == b.nSamplesPerSec && a.nAvgBytesPerSec == b.nAvgBytesPerSec &&
         a.nBlockAlign == b.nBlockAlign && a.wBitsPerSample == b.wBitsPerSample;
}

bool LiveAudioPlayer::openLocked(const platform::WaveFormat& format) {
  if (open_) return true;
  format_ = format;
  if (!out_->open(format)) return false;
  open_ = true;
  ringIndex_ = 0;
  doneIndex_ = 0;
  return true;
}

bool LiveAudioPlayer::open(const platform::WaveFormat& format) {
  std::lock_guard lock(mutex_);
  return openLocked(format);
}

void LiveAudioPlayer::closeLocked() {
  if (!open_) return;
  // What is queued is dropped rather than played out: live audio of a channel
  // that goes away must stop at once. The output reports each dropped block
  // done, which gives its buffer back.
  out_->reset();
  for (auto& semaphore : semaphores_) {
    if (semaphore->acquire(kCloseBufferWaitMs)) semaphore->release();
  }
  out_->close();
  open_ = false;
  ringIndex_ = 0;
  doneIndex_ = 0;
}

void LiveAudioPlayer::close() {
  std::lock_guard lock(mutex_);
  closeLocked();
}

bool LiveAudioPlayer::isOpen() const {
  std::lock_guard lock(mutex_);
  return open_;
}

void LiveAudioPlayer::scale(uint8_t* data, size_t length) const {
  if (applied_ == kFullVolume) return;
  const uint32_t left = applied_ & 0xFFFF;
  const uint32_t right = applied_ >> 16;
  const bool stereo = format_.nChannels == 2;
  if (format_.wBitsPerSample == 16) {
    const size_t samples = length / 2;
    for (size_t i = 0; i < samples; ++i) {
      int16_t sample;
      std::memcpy(&sample, data + 2 * i, 2);
      sample = scaleSample(sample, stereo && (i & 1) ? right : left);
      std::memcpy(data + 2 * i, &sample, 2);
    }
  } else if (format_.wBitsPerSample == 8) {
    // 8-bit PCM is unsigned around 128.
    for (size_t i = 0; i < length; ++i) {
      const int32_t centred = static_cast<int32_t>(data[i]) - 128;
      const uint32_t level = stereo && (i & 1) ? right : left;
      data[i] = static_cast<uint8_t>(centred * static_cast<int32_t>(level) / 0xFFFF + 128);
    }
  }
}

int LiveAudioPlayer::play(const uint8_t* pcm, size_t length, const platform::WaveFormat& format) {
  if (!pcm || length == 0 || length > kBufferBytes) return 0;
  std::lock_guard lock(mutex_);
  if (open_ && !sameFormat(format, format_)) closeLocked();
  if (!openLocked(format)) return 0;
  const int index = ringIndex_;
  if (!semaphores_[index]->acquire(kBufferWaitMs)) return 0;  // late: dropped
  uint8_t* buffer = buffers_[index].get();
  std::memcpy(buffer, pcm, length);
  scale(buffer, length);
  if (!out_->write(buffer, length)) {
    semaphores_[index]->release();
    return 0;
  }
  ringIndex_ = (index + 1) % kBufferCount;
  return 1;
}

void LiveAudioPlayer::setVolume(uint32_t volume) {
  std::lock_guard lock(mutex_);
  volume_ = volume;
  if (volumeControl_ && open_) applied_ = volume;
}

uint32_t LiveAudioPlayer::volume() const {
  std::lock_guard lock(mutex_);
  return volume_;
}

uint32_t LiveAudioPlayer::appliedVolume() const {
  std::lock_guard lock(mutex_);
  return applied_;
}

void LiveAudioPlayer::setVolumeControl(bool on) {
  std::lock_guard lock(mutex_);
  volumeControl_ = on;
}

bool LiveAudioPlayer::volumeControl() const {
  std::lock_guard lock(mutex_);
  return volumeControl_;
}

}  // namespace viewhub
