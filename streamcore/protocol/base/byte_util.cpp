/*
 * Turns short text fields into bytes or bit masks and works on raw byte buffers, without any state
 * between calls. The two decimal list readers split the text at the separator and leave each part
 * to readDecimal, while the hexadecimal reader takes its digits from hexDigit.
 */
#include "streamcore/protocol/base/byte_util.h"

#include <cstring>

namespace streamcore {

namespace {

// The decimal value at the start of [p, end), like atoi but without overflow:
// optional blanks and sign, then digits; anything else ends the number.
long readDecimal(const char* p, const char* end) {
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
  bool negative = false;
  if (p < end && (*p == '-' || *p == '+')) negative = *p++ == '-';
  long value = 0;
  for (; p < end && *p >= '0' && *p <= '9'; ++p) {
    // Further digits are consumed but no longer counted, so the result stays at or below 999999999
    // and fits a 32-bit long.
    if (value < 100000000) value = value * 10 + (*p - '0');
  }
  return negative ? -value : value;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

int ToUpperInPlace(char* buffer, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (buffer[i] >= 'a' && buffer[i] <= 'z') buffer[i] = char(buffer[i] - 'a' + 'A');
  }
  return 1;
}

int BitTextToMask(const char* text, size_t length, uint16_t& mask) {
  mask = 0;
  if (length > 16) return 0;
  for (size_t i = 0; i < length; ++i) {
    // The first character is the highest bit: "101" sets bits 15 and 13, giving 0xA000.
    if (text[i] == '1') mask |= uint16_t(1u << (15 - i));
  }
  return 1;
}

void CommaListToBytes(const char* text, uint8_t* out) {
  const size_t length = std::strlen(text);
  // A shorter text without a comma, such as "12", is still read as a list of one value.
  if (length >= 6 && !std::strchr(text, ',')) return;
  const char* end = text + length;
  const char* p = text;
  for (int n = 0; n < 16; ++n) {
    const char* comma = static_cast<const char*>(std::memchr(p, ',', end - p));
    const char* partEnd = comma ? comma : end;
    // An empty part gives 0, and only the low eight bits are kept: 300 is stored as 44.
    out[n] = uint8_t(readDecimal(p, partEnd));
    // Entries after the last part keep what the caller had in them; ParseByteList zeroes its
    // output first instead.
    if (!comma) break;
    p = comma + 1;
  }
}

int HexTextToBytes(const char* text, uint8_t* out, size_t count, char separator) {
  if (count == 0) return 1;
  std::memset(out, 0, count);
  size_t n = 0;
  for (const char* p = text; *p && n < count;) {
    if (*p == separator) {
      ++p;
      continue;
    }
    const int hi = hexDigit(p[0]);
    if (hi < 0) break;
    // p[0] was a digit, so p[1] is at worst the terminator, which hexDigit refuses.
    const int lo = hexDigit(p[1]);
    if (lo < 0) {
      // A lone last digit is the whole value, as a two-digit field read short.
      out[n++] = uint8_t(hi);
      break;
    }
    out[n++] = uint8_t(hi << 4 | lo);
    p += 2;
  }
  return 1;
}

int ParseByteList(const char* text, uint8_t* out, size_t count, char separator) {
  if (count == 0) return 1;
  std::memset(out, 0, count);
  if (!*text) return 1;
  const char* end = text + std::strlen(text);
  const char* p = text;
  for (size_t n = 0; n < count; ++n) {
    const char* sep = static_cast<const char*>(std::memchr(p, separator, end - p));
    const char* partEnd = sep ? sep : end;
    out[n] = uint8_t(readDecimal(p, partEnd));
    if (!sep) break;
    p = sep + 1;
  }
  return 1;
}

int SwapBytes16(uint8_t* buffer, size_t length) {
  for (size_t i = 0; i + 1 < length; i += 2) {
    const uint8_t t = buffer[i];
    buffer[i] = buffer[i + 1];
    buffer[i + 1] = t;
  }
  return 1;
}

uint16_t Checksum16(const uint8_t* buffer, int end, int start) {
  if (start < 0 || end < start) return 0;
  if (end - start < 2 && !(end & 1)) return 0;
  uint32_t sum = 0;
  // A start of 3 begins the sum at byte 2, so that words stay aligned to even offsets.
  int offset = start & ~1;
  for (; offset + 1 < end; offset += 2)
    sum += uint32_t(buffer[offset]) | uint32_t(buffer[offset + 1]) << 8;
  // With an odd end the loop stops one byte short, and that byte counts as the low half of a word.
  if (end & 1) sum += buffer[end - 1];
  return uint16_t(sum);
}

}  // namespace streamcore
