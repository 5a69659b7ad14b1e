// Accepts everything and plays nothing: for machines without a sound device.
#pragma once

#include "platform/audio/audio.h"

namespace platform {

class NullAudioOut : public AudioOut {
 public:
  bool open(const WaveFormat&) override { return open_ = true; }
  bool write(const void*, size_t) override { return open_; }
  void reset() override {}
  void close() override { open_ = false; }
  bool isOpen() const override { return open_; }
  size_t pending() const override { return 0; }

 private:
  bool open_ = false;
};

class NullAudioIn : public AudioIn {
 public:
  bool open(const WaveFormat&, size_t, BlockCallback) override { return open_ = true; }
  bool start() override { return open_; }
  void stop() override {}
  void close() override { open_ = false; }
  bool isOpen() const override { return open_; }

 private:
  bool open_ = false;
};

}  // namespace platform
