#include "streamcore/protocol/base/audio_codec.h"

#include <algorithm>

namespace streamcore {

const int16_t kImaStepTable[kImaStepCount] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,   21,    23,
    25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,   73,    80,
    88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,  253,   279,
    307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,  876,   963,
    1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749, 3024,  3327,
    3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493, 10442, 11487,
    12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};

const int8_t kImaIndexTable[16] = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};

namespace {

constexpr int kBias = 132;
constexpr int kClip = 32767 - kBias;

int clampIndex(int index) {
  return std::clamp(index, 0, kImaStepCount - 1);
}

}  // namespace

uint8_t MuLawEncodeSample(int16_t sample) {
  int magnitude = sample;
  int sign = 0;
  if (magnitude < 0) {
    magnitude = -magnitude;
    sign = 0x80;
  }
  magnitude = std::min(magnitude, kClip) + kBias;
  // Segment = position of the highest set bit above bit 7 (0-7).
  int exponent = 7;
  for (int mask = 0x4000; exponent > 0 && !(magnitude & mask); mask >>= 1) --exponent;
  const int mantissa = (magnitude >> (exponent + 3)) & 0x0F;
  return static_cast<uint8_t>(~(sign | (exponent << 4) | mantissa));
}

int MuLawEncode(const int16_t* samples, size_t count, uint8_t* out, size_t& outCount) {
  for (size_t i = 0; i < count; ++i) out[i] = MuLawEncodeSample(samples[i]);
  outCount = count;
  return 1;
}

int16_t ImaAdpcmDecodeSample(unsigned code, ImaAdpcmState* state) {
  if (!state || code > 15) return 0;
  // The state may have been filled from device data: never index with it raw.
  const int index = clampIndex(state->stepIndex);
  const int step = kImaStepTable[index];
  state->stepIndex = clampIndex(index + kImaIndexTable[code]);
  const int diff = step * (2 * static_cast<int>(code & 7) + 1) / 8;
  const int predictor = code & 8 ? state->predictor - diff : state->predictor + diff;
  state->predictor = std::clamp(predictor, -32768, 32767);
  return static_cast<int16_t>(state->predictor);
}

int ImaAdpcmDecode(size_t length, const uint8_t* codes, int16_t* samples, int initialStepIndex,
                   int initialPredictor) {
  ImaAdpcmState state{clampIndex(initialStepIndex), std::clamp(initialPredictor, -32768, 32767)};
  // The frames come in groups of eight code bytes, but a frame whose length is
  // not a multiple of eight is decoded up to its last byte and no further.
  for (size_t i = 0; i < length; ++i) {
    samples[2 * i] = ImaAdpcmDecodeSample(codes[i] & 0x0F, &state);
    samples[2 * i + 1] = ImaAdpcmDecodeSample(codes[i] >> 4, &state);
  }
  return 0;
}

}  // namespace streamcore
