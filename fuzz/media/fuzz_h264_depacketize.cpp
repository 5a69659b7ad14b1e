// RFC 3984 depacketising in place, then the frame-type probe on the result.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "streamcore/live/media_payload.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 20000) return 0;
  const uint32_t room = data[0] % 32;
  std::vector<uint8_t> buffer(room + size - 1);
  std::memcpy(buffer.data() + room, data + 1, size - 1);
  uint8_t* payload = buffer.data() + room;
  int32_t change = 0;
  uint8_t start = 0, end = 0;
  if (live::DepacketizeH264(&payload, static_cast<uint32_t>(size - 1), room, &change, &start,
                            &end)) {
    const int64_t length = static_cast<int64_t>(size - 1) - change;
    if (payload < buffer.data() || payload + length > buffer.data() + buffer.size())
      __builtin_trap();
    uint8_t type = 0;
    live::GetH264FrameType(payload, static_cast<uint32_t>(length), &type);
  }
  uint8_t type = 0;
  live::GetH264FrameType(data, static_cast<uint32_t>(size), &type);
  live::BitReader r{data, static_cast<uint32_t>(size), 0};
  while (live::ReadUe(r) >= 0) {
  }
  return 0;
}
