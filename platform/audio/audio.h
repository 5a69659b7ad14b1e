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
  virtual bool open(const WaveFormat& format) = 0;
  // Queues 16-bit (or 8-bit) PCM for playing; never blocks for long.
  virtual bool write(const void* data, size_t size) = 0;
  virtual void reset() = 0;  // drops what is queued
  virtual void close() = 0;
  virtual bool isOpen() const = 0;
  // Bytes queued and not yet played.
  virtual size_t pending() const = 0;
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

// The fake backends' shared recorder, for tests.
struct FakeAudio {
  static std::vector<uint8_t> played();  // everything written to fake outputs
  static void clearPlayed();
  // Delivers one captured block to every started fake input.
  static void capture(const uint8_t* data, size_t size);
};

}  // namespace platform
