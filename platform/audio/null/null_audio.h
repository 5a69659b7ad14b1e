// Accepts everything and plays nothing: for machines without a sound device.
// Blocks are never played, so they are done only when reset() drops them.
#pragma once

#include "platform/audio/audio.h"

namespace platform {

class NullAudioOut : public AudioOut {
 public:
  bool open(const WaveFormat&) override { return open_ = true; }
  bool write(const void*, size_t) override {
    if (open_) ++queued_;
    return open_;
  }
  void reset() override {
    for (; queued_ > 0; --queued_) blockDone();
  }
  void close() override {
    reset();
    open_ = false;
  }
  bool isOpen() const override { return open_; }
  size_t pending() const override { return 0; }

 private:
  bool open_ = false;
  size_t queued_ = 0;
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
