// RFC 2435 header rebuild in place, then decoding into a small output buffer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "decoders/output/decode_output.h"
#include "streamcore/live/media_payload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 20000) return 0;
  const uint32_t room = data[0] & 1 ? 1024 : data[0] * 4u;
  std::vector<uint8_t> buffer(room + size - 1);
  std::memcpy(buffer.data() + room, data + 1, size - 1);
  int32_t offset = 0;
  if (!live::DepacketizeJpeg(buffer.data() + room, static_cast<uint32_t>(size - 1), room, &offset))
    return 0;
  if (offset < -static_cast<int64_t>(room) || offset > static_cast<int64_t>(size - 1))
    __builtin_trap();
  const uint8_t* jpeg = buffer.data() + room + offset;
  const uint32_t length = static_cast<uint32_t>(static_cast<int64_t>(size - 1) - offset);
  uint16_t w = 0, h = 0;
  live::ProbeStreamInfo(2, jpeg, length, nullptr, &w, &h);
  std::vector<uint8_t> out(64 * 64 * 4);
  const int spaces[] = {CS_BGR24, CS_BGR32, CS_I420};
  live::DecodeJpeg(spaces[data[0] % 3], jpeg, length, out.data(), out.size(), &w, &h,
                   DECODE_ROTATE_180);
  return 0;
}
