// Wave-out and wave-in as the libraries use them: PCM or mu-law blocks in, blocks
// out. Backends: PortAudio (real), null (when no device opens: CI has no sound
// card) and fake (tests read what was played and feed what is captured).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace platform {

// The original 18-byte wave format record.
#pragma pack(push, 1)
struct WaveFormat {
  uint16_t wFormatTag;  // 1 PCM, 7 mu-law
  uint16_t nChannels;
  uint32_t nSamplesPerSec;
  uint32_t nAvgBytesPerSec;
  uint16_t nBlockAlign;
  uint16_t wBitsPerSample;
  uint16_t cbSize;
};
#pragma pack(pop)
static_assert(sizeof(WaveFormat) == 18);

inline constexpr uint16_t kWaveFormatPcm = 1;
inline constexpr uint16_t kWaveFormatMuLaw = 7;

class AudioOut {
 public:
  virtual ~AudioOut() = default;
  // Called on the backend's thread each time a block given to write() has been
  // played to its end, or dropped by reset(): the wave device's "done". It must
  // not block and must not call back into the output. Set it before open().
  using DoneCallback = std::function<void()>;
  void setDoneCallback(DoneCallback onDone) { onDone_ = std::move(onDone); }

  virtual bool open(const WaveFormat& format) = 0;
  // Queues 16-bit (or 8-bit) PCM for playing as one block; never blocks for long.
  virtual bool write(const void* data, size_t size) = 0;
  virtual void reset() = 0;  // drops what is queued
  virtual void close() = 0;
  virtual bool isOpen() const = 0;
  // Bytes queued and not yet played.
  virtual size_t pending() const = 0;

 protected:
  void blockDone() const {
    if (onDone_) onDone_();
  }

 private:
  DoneCallback onDone_;
};

class AudioIn {
 public:
  virtual ~AudioIn() = default;
  // Captured blocks of `blockBytes` arrive on the backend's thread.
  using BlockCallback = std::function<void(const uint8_t* data, size_t size)>;
  virtual bool open(const WaveFormat& format, size_t blockBytes, BlockCallback onBlock) = 0;
  virtual bool start() = 0;
  virtual void stop() = 0;
  virtual void close() = 0;
  virtual bool isOpen() const = 0;
};

enum class AudioBackend { Default, PortAudio, Null, Fake };
// Default picks PortAudio, or ORBISVIEW_AUDIO=null|fake|portaudio.
std::unique_ptr<AudioOut> createAudioOut(AudioBackend backend = AudioBackend::Default);
std::unique_ptr<AudioIn> createAudioIn(AudioBackend backend = AudioBackend::Default);

// The fake backends' shared recorder, for tests. A fake output takes every
// block at once into played(); the block counts as played to its end (done)
// only when the test says so with completeBlocks().
struct FakeAudio {
  static std::vector<uint8_t> played();  // everything written to fake outputs
  static void clearPlayed();
  // Waits (real time, up to timeoutMs) until at least `bytes` were written.
  static bool waitPlayed(size_t bytes, uint32_t timeoutMs);
  // Reports every block written so far to every open fake output as done.
  static void completeBlocks();
  // Delivers one captured block to every started fake input.
  static void capture(const uint8_t* data, size_t size);
};

}  // namespace platform
