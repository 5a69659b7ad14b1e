// The two audio codecs of the devices: G.711 mu-law for talk-back audio we send,
// IMA ADPCM for the audio of the legacy recorder families we receive.
#pragma once

#include <cstddef>
#include <cstdint>

namespace streamcore {

uint8_t MuLawEncodeSample(int16_t sample);
// Encodes `count` samples into `count` bytes; `outCount` becomes count. Returns 1.
int MuLawEncode(const int16_t* samples, size_t count, uint8_t* out, size_t& outCount);

struct ImaAdpcmState {
  int32_t stepIndex;  // 0-88
  int32_t predictor;  // -32768..32767
};
static_assert(sizeof(ImaAdpcmState) == 8);

inline constexpr int kImaStepCount = 89;
extern const int16_t kImaStepTable[kImaStepCount];
extern const int8_t kImaIndexTable[16];

// The next sample for a 4-bit code. A code above 15 or a null state gives 0 and
// changes nothing. The difference is step * (2 * magnitude + 1) / 8 computed
// exactly, which is what the devices' encoders assume, not the shift-and-add
// approximation of the reference decoder.
int16_t ImaAdpcmDecodeSample(unsigned code, ImaAdpcmState* state);

// Decodes `length` bytes of codes into 2 x length samples, the low nibble of
// each byte first. The initial values come from the device's frame head, so an
// out-of-range step index is clamped rather than trusted. Returns 0.
int ImaAdpcmDecode(size_t length, const uint8_t* codes, int16_t* samples, int initialStepIndex,
                   int initialPredictor);

}  // namespace streamcore
