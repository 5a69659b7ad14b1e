// Text fields of the fixed records that cross the wire; their numbers are read
// and written through common/byte_order.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/byte_order.h"

namespace punchlink::wire {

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
