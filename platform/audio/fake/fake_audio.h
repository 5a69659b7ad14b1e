// Records what is played and plays back what tests capture.
#pragma once

#include "platform/audio/audio.h"

namespace platform {

class FakeAudioOut : public AudioOut {
 public:
  ~FakeAudioOut() override;
  bool open(const WaveFormat& format) override;
  bool write(const void* data, size_t size) override;
  void reset() override;
  void close() override;
  bool isOpen() const override { return open_; }
  size_t pending() const override { return 0; }
  const WaveFormat& format() const { return format_; }

 private:
  friend struct FakeAudio;
  // Reports `blocks` as done; called without the shared lock held.
  void finish(size_t blocks);
  bool open_ = false;
  WaveFormat format_{};
  size_t queuedBlocks_ = 0;  // guarded by the shared recorder's lock
};

class FakeAudioIn : public AudioIn {
 public:
  ~FakeAudioIn() override;
  bool open(const WaveFormat& format, size_t blockBytes, BlockCallback onBlock) override;
  bool start() override;
  void stop() override;
  void close() override;
  bool isOpen() const override { return open_; }

 private:
  friend struct FakeAudio;
  bool open_ = false;
  bool started_ = false;
  BlockCallback onBlock_;
};

}  // namespace platform
