#include "platform/audio/portaudio/pa_audio.h"

#include <portaudio.h>

#include <algorithm>
#include <cstring>

namespace platform {
namespace {

bool formatFor(const WaveFormat& format, PaSampleFormat& sample, size_t& frameBytes,
               uint8_t& silence) {
  if (format.wFormatTag != kWaveFormatPcm || format.nChannels == 0 || format.nSamplesPerSec == 0)
    return false;
  if (format.wBitsPerSample == 16) {
    sample = paInt16;
    silence = 0;
  } else if (format.wBitsPerSample == 8) {
    sample = paUInt8;
    silence = 0x80;
  } else {
    return false;
  }
  frameBytes = static_cast<size_t>(format.wBitsPerSample / 8) * format.nChannels;
  return true;
}

}  // namespace

PaAudioOut::~PaAudioOut() {
  close();
}

bool PaAudioOut::open(const WaveFormat& format) {
  close();
  PaSampleFormat sample;
  if (!formatFor(format, sample, frameBytes_, silence_)) return false;
  if (Pa_Initialize() != paNoError) return false;
  initialised_ = true;
  PaStream* stream = nullptr;
  if (Pa_GetDefaultOutputDevice() == paNoDevice ||
      Pa_OpenDefaultStream(&stream, 0, format.nChannels, sample, format.nSamplesPerSec,
                           paFramesPerBufferUnspecified, &PaAudioOut::callback,
                           this) != paNoError) {
    close();
    return false;
  }
  stream_ = stream;
  if (Pa_StartStream(stream) != paNoError) {
    close();
    return false;
  }
  return true;
}

int PaAudioOut::callback(const void*, void* output, unsigned long frames,
                         const PaStreamCallbackTimeInfo*, unsigned long, void* self) {
  auto* me = static_cast<PaAudioOut*>(self);
  auto* out = static_cast<uint8_t*>(output);
  const size_t want = frames * me->frameBytes_;
  size_t finished = 0;
  {
    std::lock_guard lock(me->mutex_);
    const size_t have = std::min(want, me->queue_.size());
    std::copy_n(me->queue_.begin(), have, out);
    me->queue_.erase(me->queue_.begin(), me->queue_.begin() + static_cast<long>(have));
    std::memset(out + have, me->silence_, want - have);
    for (size_t left = have; left > 0 && !me->blockLeft_.empty();) {
      const size_t take = std::min(left, me->blockLeft_.front());
      left -= take;
      if ((me->blockLeft_.front() -= take) == 0) {
        me->blockLeft_.pop_front();
        ++finished;
      }
    }
  }
  for (; finished > 0; --finished) me->blockDone();
  return paContinue;
}

bool PaAudioOut::write(const void* data, size_t size) {
  if (!stream_) return false;
  const auto* bytes = static_cast<const uint8_t*>(data);
  std::lock_guard lock(mutex_);
  queue_.insert(queue_.end(), bytes, bytes + size);
  if (size > 0) blockLeft_.push_back(size);
  return true;
}

void PaAudioOut::reset() {
  size_t dropped = 0;
  {
    std::lock_guard lock(mutex_);
    queue_.clear();
    dropped = blockLeft_.size();
    blockLeft_.clear();
  }
  for (; dropped > 0; --dropped) blockDone();
}

size_t PaAudioOut::pending() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void PaAudioOut::close() {
  if (stream_) {
    Pa_StopStream(static_cast<PaStream*>(stream_));
    Pa_CloseStream(static_cast<PaStream*>(stream_));
    stream_ = nullptr;
  }
  if (initialised_) {
    Pa_Terminate();
    initialised_ = false;
  }
  reset();
}

PaAudioIn::~PaAudioIn() {
  close();
}

bool PaAudioIn::open(const WaveFormat& format, size_t blockBytes, BlockCallback onBlock) {
  close();
  PaSampleFormat sample;
  uint8_t silence;
  if (blockBytes == 0 || !formatFor(format, sample, frameBytes_, silence)) return false;
  if (Pa_Initialize() != paNoError) return false;
  initialised_ = true;
  PaStream* stream = nullptr;
  if (Pa_GetDefaultInputDevice() == paNoDevice ||
      Pa_OpenDefaultStream(&stream, format.nChannels, 0, sample, format.nSamplesPerSec,
                           paFramesPerBufferUnspecified, &PaAudioIn::callback, this) != paNoError) {
    close();
    return false;
  }
  stream_ = stream;
  blockBytes_ = blockBytes;
  block_.clear();
  block_.reserve(blockBytes);
  onBlock_ = std::move(onBlock);
  return true;
}

int PaAudioIn::callback(const void* input, void*, unsigned long frames,
                        const PaStreamCallbackTimeInfo*, unsigned long, void* self) {
  auto* me = static_cast<PaAudioIn*>(self);
  if (!input) return paContinue;
  const auto* bytes = static_cast<const uint8_t*>(input);
  size_t size = frames * me->frameBytes_;
  while (size > 0) {
    const size_t take = std::min(size, me->blockBytes_ - me->block_.size());
    me->block_.insert(me->block_.end(), bytes, bytes + take);
    bytes += take;
    size -= take;
    if (me->block_.size() == me->blockBytes_) {
      if (me->onBlock_) me->onBlock_(me->block_.data(), me->block_.size());
      me->block_.clear();
    }
  }
  return paContinue;
}

bool PaAudioIn::start() {
  return stream_ && Pa_StartStream(static_cast<PaStream*>(stream_)) == paNoError;
}

void PaAudioIn::stop() {
  if (stream_) Pa_StopStream(static_cast<PaStream*>(stream_));
}

void PaAudioIn::close() {
  if (stream_) {
    Pa_StopStream(static_cast<PaStream*>(stream_));
    Pa_CloseStream(static_cast<PaStream*>(stream_));
    stream_ = nullptr;
  }
  if (initialised_) {
    Pa_Terminate();
    initialised_ = false;
  }
}

}  // namespace platform
