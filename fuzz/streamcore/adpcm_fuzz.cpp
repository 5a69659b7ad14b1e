// A legacy audio frame as the devices send it: a 64-byte head whose bytes 60-61
// hold the initial predictor and byte 62 the step index, then the codes. Any
// head values and any code count must decode inside the exact output buffer.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "streamcore/protocol/base/audio_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kHead = 64;
  if (size < kHead) {
    // Short inputs: codes alone from a zero state, and single samples.
    std::vector<int16_t> out(2 * size);
    streamcore::ImaAdpcmDecode(size, data, out.data(), 0, 0);
    streamcore::ImaAdpcmState state{size > 0 ? int32_t(data[0]) - 100 : 0, 0};
    for (size_t i = 0; i < size; ++i) {
      const unsigned code = data[i] & 0x1F;  // 16-31: refused, state unchanged
      const streamcore::ImaAdpcmState before = state;
      streamcore::ImaAdpcmDecodeSample(code, &state);
      if (code > 15 && (state.stepIndex != before.stepIndex || state.predictor != before.predictor))
        std::abort();
      if (code <= 15 && (state.stepIndex < 0 || state.stepIndex > 88)) std::abort();
    }
    return 0;
  }
  const int predictor = int16_t(uint16_t(data[60] | data[61] << 8));
  const int stepIndex = data[62];
  const size_t length = size - kHead;
  std::vector<uint8_t> codes(data + kHead, data + size);
  std::vector<int16_t> out(length * 2);
  if (streamcore::ImaAdpcmDecode(length, codes.data(), out.data(), stepIndex, predictor) != 0)
    std::abort();
  return 0;
}
