// PortAudio backends. Opening fails cleanly (false) where no device exists.
#pragma once

#include <deque>
#include <mutex>

#include "platform/audio/audio.h"

struct PaStreamCallbackTimeInfo;

namespace platform {

class PaAudioOut : public AudioOut {
 public:
  ~PaAudioOut() override;
  bool open(const WaveFormat& format) override;
  bool write(const void* data, size_t size) override;
  void reset() override;
  void close() override;
  bool isOpen() const override { return stream_ != nullptr; }
  size_t pending() const override;

 private:
  static int callback(const void*, void* output, unsigned long frames,
                      const PaStreamCallbackTimeInfo*, unsigned long, void* self);
  void* stream_ = nullptr;
  size_t frameBytes_ = 2;
  uint8_t silence_ = 0;
  mutable std::mutex mutex_;
  std::deque<uint8_t> queue_;     // guarded by mutex_
  std::deque<size_t> blockLeft_;  // guarded by mutex_: unplayed bytes of each block
  bool initialised_ = false;
};

class PaAudioIn : public AudioIn {
 public:
  ~PaAudioIn() override;
  bool open(const WaveFormat& format, size_t blockBytes, BlockCallback onBlock) override;
  bool start() override;
  void stop() override;
  void close() override;
  bool isOpen() const override { return stream_ != nullptr; }

 private:
  static int callback(const void* input, void*, unsigned long frames,
                      const PaStreamCallbackTimeInfo*, unsigned long, void* self);
  void* stream_ = nullptr;
  size_t frameBytes_ = 2;
  size_t blockBytes_ = 0;
  std::vector<uint8_t> block_;
  BlockCallback onBlock_;
  bool initialised_ = false;
};

}  // namespace platform
