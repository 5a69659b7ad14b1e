// Recording file records read from untrusted bytes: decoding never reads past
// the input, and whatever decodes writes back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "streamcore/recfile/recfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace recfile;

  FrameRecordHeader h;
  const size_t n = decodeFrameHeader(data, size, h);
  if (n > 0) {
    uint8_t out[kMaxFrameHeaderSize];
    if (encodeFrameHeader(h, out) != n) std::abort();
    // Every field before the closing three comes back as it was read; magic,
    // length, checksum and terminator are the encoder's own.
    const size_t fields = frameFieldOffset(h.mask, kFieldMagic);
    if (std::memcmp(out, data, fields) != 0) std::abort();
  }
  if (size >= kStreamHeaderSize) {
    uint8_t out[kStreamHeaderSize];
    encodeStreamHeader(decodeStreamHeader(data), out);
    if (std::memcmp(out, data, sizeof out) != 0) std::abort();
  }
  if (size >= kIndexRecordSize) {
    uint8_t out[kIndexRecordSize];
    encodeIndexRecord(decodeIndexRecord(data), out);
    if (std::memcmp(out, data, sizeof out) != 0) std::abort();
  }
  return 0;
}
