// Talk-back capture: the microphone recorded as 8000 Hz 16-bit mono, turned into
// G.711 mu-law blocks and queued for the network thread, which sends each block
// to every channel that has talk-back on.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/audio/audio.h"
#include "platform/sync/sync.h"

namespace live {

// The capture format and buffer size.
class WaveFormat {
 public:
  WaveFormat();
  virtual ~WaveFormat() = default;
  // Sets the format; block align and bytes per second follow from it.
  void setFormat(const platform::WaveFormat& format);
  const platform::WaveFormat& format() const { return wfx_; }
  uint32_t bufferSize() const { return bufferSize_; }

 protected:
  platform::WaveFormat wfx_{};
  uint32_t bufferSize_ = 2000;  // bytes per capture buffer: 125 ms at 8000 Hz
};

inline constexpr int kTalkbackBlocks = 5;
inline constexpr uint32_t kTalkbackBlockBytes = 2000;

// The block queue between the capture callback and the network thread.
struct AudioOutDataRec {
  std::array<std::array<uint8_t, kTalkbackBlockBytes>, kTalkbackBlocks> blocks{};
  std::array<uint32_t, kTalkbackBlocks> lengths{};
  // The send area the network thread fills from a block, and its length (0 =
  // nothing to send). Network thread only.
  std::array<uint8_t, kTalkbackBlockBytes> baStrmFrameBuff{};
  uint32_t dwSendLength = 0;
  platform::Semaphore freeBlocks{kTalkbackBlocks, kTalkbackBlocks};
  platform::Semaphore filledBlocks{0, kTalkbackBlocks};
  uint32_t writeIndex = 0;  // the capture callback alone moves it
  uint32_t readIndex = 0;   // the network thread alone moves it
};

class TalkbackRecorder : public WaveFormat {
 public:
  // `backend`: the platform's audio input (the fake one in tests).
  explicit TalkbackRecorder(platform::AudioBackend backend = platform::AudioBackend::Default);
  ~TalkbackRecorder() override;
  TalkbackRecorder(const TalkbackRecorder&) = delete;
  TalkbackRecorder& operator=(const TalkbackRecorder&) = delete;

  // Opens and starts the microphone (with `format`, or the default one). 1, or 0
  // when it is already open or recording, or cannot be opened or started.
  virtual int Start(const platform::WaveFormat* format = nullptr);
  // Stops and closes the microphone; no block is captured after it returns.
  virtual int Stop();

  // Network thread: 2 a filled block waits (copy it, then ReleaseBlock), 1 the
  // recorder is stopping, 0 none. Never waits.
  int TakeFilledBlock();
  const uint8_t* filledBlock() const;
  uint32_t filledLength() const;
  void ReleaseBlock();
  // Takes the next filled block into the send area and frees it; the send
  // length is 0 when none waited.
  void FillSendArea();

  bool recording() const { return recording_.load(); }
  // Blocks lost because the network thread had no free block in time.
  uint32_t droppedBlocks() const { return dropped_.load(); }

  AudioOutDataRec* pAudioOutDataRec() { return data_.get(); }

 private:
  void onCapture(const uint8_t* data, size_t size);

  platform::AudioBackend backend_;
  std::unique_ptr<platform::AudioIn> input_;
  platform::Event stopEvent_{true, false};
  std::atomic<bool> recording_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<uint32_t> dropped_{0};
  std::unique_ptr<AudioOutDataRec> data_;
};

}  // namespace live
