/*
 * Encodes three bytes at a time into four alphabet characters and pads a short tail with "=";
 * Base64Alloc only sizes a zeroed buffer, and the encoder does not use it.
 */
#include "streamcore/protocol/base/base64.h"

#include <cstdint>

namespace streamcore {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::unique_ptr<char[]> Base64Alloc(std::string_view text, bool encode) {
  if (text.empty()) return nullptr;
  const size_t n = text.size();
  // Four bytes to encode give (4 + 2) / 3 * 4 + 1 = 9: two groups of four characters and the
  // terminator.
  const size_t size = encode ? (n + 2) / 3 * 4 + 1 : n / 4 * 3 + 1;
  return std::make_unique<char[]>(size);  // value-initialised: zeroed
}

std::optional<std::string> Base64Encode(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (static_cast<uint8_t>(c) >= 0x80) return std::nullopt;
  }
  std::string out;
  out.reserve((text.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= text.size(); i += 3) {
    const uint32_t v = uint32_t(uint8_t(text[i])) << 16 | uint32_t(uint8_t(text[i + 1])) << 8 |
                       uint8_t(text[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  const size_t rest = text.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero bits: "M" (0x4D) makes v 0x4D0000, which gives indexes 19 and 16
    // and so "TQ==".
    uint32_t v = uint32_t(uint8_t(text[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(text[i + 1])) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace streamcore
