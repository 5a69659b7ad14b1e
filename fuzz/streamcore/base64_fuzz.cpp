// Base64 of arbitrary text: refused exactly when empty or 8-bit, otherwise the
// right length, the right alphabet, and decodable back to the input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "streamcore/protocol/base/base64.h"

namespace {

int valueOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

std::string decode(const std::string& in) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (const char c : in) {
    if (c == '=') break;
    const int v = valueOf(c);
    if (v < 0) std::abort();
    acc = acc << 6 | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  bool eightBit = false;
  for (size_t i = 0; i < size; ++i) eightBit |= data[i] >= 0x80;

  const auto encoded = streamcore::Base64Encode(text);
  if (size == 0 || eightBit) {
    if (encoded) std::abort();
    return 0;
  }
  if (!encoded || encoded->size() != (size + 2) / 3 * 4) std::abort();
  if (decode(*encoded) != text) std::abort();

  auto buffer = streamcore::Base64Alloc(text, true);
  if (!buffer) std::abort();
  std::memcpy(buffer.get(), encoded->c_str(), encoded->size() + 1);  // must fit exactly
  return 0;
}
