// The live audio player: decoded PCM packets onto the platform's audio output
// through a ring of ten 8192-byte buffers. Viewhub plays live audio with it;
// Replayhub makes one of its own.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/audio/audio.h"
#include "platform/export.h"
#include "platform/sync/sync.h"

namespace viewhub {

class ORBIS_EXPORT LiveAudioPlayer {
 public:
  static constexpr int kBufferCount = 10;
  static constexpr size_t kBufferBytes = 8192;
  // A packet waits this long for a free buffer, then it is dropped.
  static constexpr uint32_t kBufferWaitMs = 100;
  static constexpr uint32_t kFullVolume = 0xFFFFFFFFu;

  // A player with its ring allocated and the output closed, or null when the
  // buffers or the output cannot be had (the caller then plays no audio).
  static std::unique_ptr<LiveAudioPlayer> create(
      platform::AudioBackend backend = platform::AudioBackend::Default);
  ~LiveAudioPlayer();
  LiveAudioPlayer(const LiveAudioPlayer&) = delete;
  LiveAudioPlayer& operator=(const LiveAudioPlayer&) = delete;

  // Opens the output for this format when it is closed. False when it cannot.
  bool open(const platform::WaveFormat& format);
  // Plays one packet (at most kBufferBytes); reopens the output first when the
  // format changed. 1 queued, 0 dropped.
  int play(const uint8_t* pcm, size_t length, const platform::WaveFormat& format);
  // Drops what is queued and closes the output.
  void close();
  bool isOpen() const;

  // Left in the low 16 bits, right in the high 16 bits; 0xFFFF is full. Applied
  // at once while volume control is on and the output is open, else stored.
  void setVolume(uint32_t volume);
  uint32_t volume() const;
  // The volume the output plays at (the last one applied).
  uint32_t appliedVolume() const;
  void setVolumeControl(bool on);
  bool volumeControl() const;

 private:
  LiveAudioPlayer() = default;
  void onBlockDone();
  void closeLocked();
  bool openLocked(const platform::WaveFormat& format);
  static bool sameFormat(const platform::WaveFormat& a, const platform::WaveFormat& b);
  void scale(uint8_t* data, size_t length) const;

  mutable std::mutex mutex_;  // the output and the format; packets come from one thread
  std::unique_ptr<platform::AudioOut> out_;
  platform::WaveFormat format_{};
  bool open_ = false;
  int ringIndex_ = 0;
  std::atomic<int> doneIndex_{0};  // the output reports blocks done in the order written
  std::unique_ptr<uint8_t[]> buffers_[kBufferCount];
  std::unique_ptr<platform::Semaphore> semaphores_[kBufferCount];
  uint32_t volume_ = kFullVolume;
  uint32_t applied_ = kFullVolume;
  bool volumeControl_ = false;
};

}  // namespace viewhub
