// The program's sound player: plays one WAV file over and over until it is
// closed (the event ring, the shutter click). Callers go through
// common::PlayWaveFile, which holds at most one player; the player itself is
// common::WavPlayer_Open / common::WavPlayer_Close (app/shell/wave_file.h), built
// here over the platform's audio output.
//
// A player reads the whole sample data at open, keeps eight blocks of 8000
// bytes queued at the output and refills each block from its own thread when
// the output reports it played; the last block of the sound is shorter and the
// next one starts the sound again, so it repeats without a gap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/shell/wave_file.h"
#include "platform/audio/audio.h"

namespace shell {

inline constexpr int kWavBlockCount = 8;
inline constexpr size_t kWavBlockBytes = 8000;

// The output players open from now on (tests choose the fake one).
void SetSoundBackend(platform::AudioBackend backend);

struct WavFile {
  platform::WaveFormat format{};  // the file's 16-byte format block, no extra bytes
  std::vector<uint8_t> samples;   // the whole "data" chunk
};

// Reads a RIFF WAV file: the first chunk after the 12-byte header is taken as
// the format chunk (its id is not looked at), later chunks are skipped up to
// the one named "data" in any case. False for a file without a format block or
// without (non-empty) sample data.
bool ReadWavFile(const std::string& path, WavFile& out);

}  // namespace shell
