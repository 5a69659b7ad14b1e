#include "streamcore/live/talkback_recorder.h"

#include <algorithm>
#include <cstring>

#include "streamcore/protocol/base/audio_codec.h"

namespace live {

namespace {

// The capture callback runs on the audio driver's thread: it may wait this long
// for a free block and no longer, or the driver would fall behind. A block that
// finds none is dropped (the network thread is behind).
constexpr uint32_t kFreeBlockWaitMs = 10;

}  // namespace

WaveFormat::WaveFormat() {
  platform::WaveFormat f{};
  f.wFormatTag = platform::kWaveFormatPcm;
  f.nChannels = 1;
  f.nSamplesPerSec = 8000;
  f.wBitsPerSample = 16;
  f.cbSize = 0;
  setFormat(f);
}

void WaveFormat::setFormat(const platform::WaveFormat& format) {
  wfx_ = format;
  wfx_.nBlockAlign = static_cast<uint16_t>(wfx_.nChannels * wfx_.wBitsPerSample / 8);
  wfx_.nAvgBytesPerSec = wfx_.nSamplesPerSec * (wfx_.wBitsPerSample / 8u);
}

TalkbackRecorder::TalkbackRecorder(platform::AudioBackend backend)
    : backend_(backend), data_(std::make_unique<AudioOutDataRec>()) {}

TalkbackRecorder::~TalkbackRecorder() {
  Stop();
}

int TalkbackRecorder::Start(const platform::WaveFormat* format) {
  if (input_ || recording_.load()) return 0;
  if (format) setFormat(*format);
  input_ = platform::createAudioIn(backend_);
  if (!input_) return 0;
  stopping_.store(false);
  stopEvent_.reset();
  // Blocks left from an earlier capture are not sent after the new one starts.
  while (data_->filledBlocks.tryAcquire()) ReleaseBlock();
  if (!input_->open(wfx_, bufferSize_,
                    [this](const uint8_t* data, size_t size) { onCapture(data, size); }) ||
      !input_->start()) {
    input_->close();
    input_.reset();
    return 0;
  }
  recording_.store(true);
  return 1;
}

int TalkbackRecorder::Stop() {
  if (!input_) return 1;
  // The stop event ends a callback's wait for a free block at once; the input's
  // stop returns only when no callback runs any more.
  stopping_.store(true);
  stopEvent_.set();
  input_->stop();
  input_->close();
  input_.reset();
  recording_.store(false);
  return 1;
}

void TalkbackRecorder::onCapture(const uint8_t* data, size_t size) {
  if (stopping_.load() || !recording_.load()) return;
  const int which = platform::waitAny({&stopEvent_, &data_->freeBlocks}, kFreeBlockWaitMs);
  if (which == 0) {
    stopping_.store(true);
    return;
  }
  if (which != 1) {
    dropped_.fetch_add(1);
    return;
  }
  AudioOutDataRec& q = *data_;
  const uint32_t slot = q.writeIndex;
  size_t samples = std::min<size_t>(size / 2, kTalkbackBlockBytes);
  size_t encoded = 0;
  // Samples arrive as bytes from the driver: copied out, never read through a cast.
  int16_t pcm[kTalkbackBlockBytes];
  std::memcpy(pcm, data, samples * 2);
  streamcore::MuLawEncode(pcm, samples, q.blocks[slot].data(), encoded);
  q.lengths[slot] = static_cast<uint32_t>(encoded);
  q.writeIndex = (slot + 1) % kTalkbackBlocks;
  q.filledBlocks.release();
}

int TalkbackRecorder::TakeFilledBlock() {
  if (stopEvent_.isSet()) return 1;
  return data_->filledBlocks.tryAcquire() ? 2 : 0;
}

const uint8_t* TalkbackRecorder::filledBlock() const {
  return data_->blocks[data_->readIndex].data();
}

uint32_t TalkbackRecorder::filledLength() const {
  return data_->lengths[data_->readIndex];
}

void TalkbackRecorder::ReleaseBlock() {
  data_->readIndex = (data_->readIndex + 1) % kTalkbackBlocks;
  data_->freeBlocks.release();
}

void TalkbackRecorder::FillSendArea() {
  AudioOutDataRec& q = *data_;
  q.dwSendLength = 0;
  if (TakeFilledBlock() != 2) return;
  const uint32_t length = filledLength();
  std::memcpy(q.baStrmFrameBuff.data(), filledBlock(), length);
  q.dwSendLength = length;
  ReleaseBlock();
}

}  // namespace live
