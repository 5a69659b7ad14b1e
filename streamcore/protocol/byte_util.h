// Byte-order, text-to-byte and checksum helpers of the device protocols.
#pragma once

#include <cstddef>
#include <cstdint>

namespace streamcore {

// Upper-cases ASCII letters of the first `length` bytes. Returns 1.
int ToUpperInPlace(char* buffer, size_t length);

// Mask with bit 15 - i set for every "1" at position i of the first `length`
// characters. Length above 16: mask 0, result 0; else 1.
int BitTextToMask(const char* text, size_t length, uint16_t& mask);

// Comma-separated decimal values into bytes, at most 16 (`out` holds 16). A text
// of six or more characters without a comma is not a list and leaves `out`
// unchanged.
void CommaListToBytes(const char* text, uint8_t* out);

// Zeroes `count` bytes, then reads pairs of hexadecimal digits (either case),
// skipping single separator characters, into at most `count` bytes. Reading
// stops at a character that is neither. Returns 1.
int HexTextToBytes(const char* text, uint8_t* out, size_t count, char separator);

// Zeroes `count` bytes, then stores the decimal value of each separator-delimited
// part, one byte each, into at most `count` bytes. Returns 1.
int ParseByteList(const char* text, uint8_t* out, size_t count, char separator);

inline void PutU32LE(uint8_t* dst, uint32_t v) {
  dst[0] = uint8_t(v);
  dst[1] = uint8_t(v >> 8);
  dst[2] = uint8_t(v >> 16);
  dst[3] = uint8_t(v >> 24);
}
inline void PutU16LE(uint8_t* dst, uint16_t v) {
  dst[0] = uint8_t(v);
  dst[1] = uint8_t(v >> 8);
}
inline uint32_t GetU32LE(const uint8_t* src) {
  return uint32_t(src[0]) | uint32_t(src[1]) << 8 | uint32_t(src[2]) << 16 | uint32_t(src[3]) << 24;
}
inline uint16_t GetU16LE(const uint8_t* src) {
  return uint16_t(src[0] | src[1] << 8);
}
inline uint32_t GetU32BE(const uint8_t* src) {
  return uint32_t(src[0]) << 24 | uint32_t(src[1]) << 16 | uint32_t(src[2]) << 8 | src[3];
}
inline uint16_t GetU16BE(const uint8_t* src) {
  return uint16_t(src[0] << 8 | src[1]);
}
inline uint32_t GetU24BE(const uint8_t* src) {
  return uint32_t(src[0]) << 16 | uint32_t(src[1]) << 8 | src[2];
}

// Exchanges the two bytes of every whole 16-bit word in the first `length`
// bytes; an odd last byte is left alone. Returns 1.
int SwapBytes16(uint8_t* buffer, size_t length);

// 16-bit sum of the little-endian words from `start` (rounded down to even) up
// to `end`; when `end` is odd the last byte (at end - 1) is added alone. 0 when
// end - start is below 2 and end is even, and for a reversed range.
uint16_t Checksum16(const uint8_t* buffer, int end, int start);

}  // namespace streamcore
