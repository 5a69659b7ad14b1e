// Little-endian reads and writes of the fixed records that cross the wire.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace punchlink::wire {

inline uint32_t getU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline int32_t getI32(const uint8_t* p) {
  return static_cast<int32_t>(getU32(p));
}
inline void putU32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
inline void putI32(uint8_t* p, int32_t v) {
  putU32(p, static_cast<uint32_t>(v));
}

// Copies a received text field and always terminates it, whatever the peer sent.
template <size_t N>
void getText(char (&dst)[N], const uint8_t* src) {
  std::memcpy(dst, src, N);
  dst[N - 1] = '\0';
  size_t len = strnlen(dst, N);
  std::memset(dst + len, 0, N - len);
}
// Writes a text into its field, cut to fit, zero-filled behind it.
template <size_t N>
void putText(uint8_t* dst, const char (&src)[N]) {
  size_t len = strnlen(src, N - 1);
  std::memcpy(dst, src, len);
  std::memset(dst + len, 0, N - len);
}
// Copies a C text into a fixed field, cut to fit with a terminating zero.
template <size_t N>
void copyText(char (&dst)[N], const char* src) {
  size_t len = src ? strnlen(src, N - 1) : 0;
  if (len) std::memcpy(dst, src, len);
  std::memset(dst + len, 0, N - len);
}

}  // namespace punchlink::wire
