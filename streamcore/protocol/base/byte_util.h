// Text-to-byte and checksum helpers of the device protocols; numbers in byte
// order come from common/byte_order.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/byte_order.h"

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

// Exchanges the two bytes of every whole 16-bit word in the first `length`
// bytes; an odd last byte is left alone. Returns 1.
int SwapBytes16(uint8_t* buffer, size_t length);

// 16-bit sum of the little-endian words from `start` (rounded down to even) up
// to `end`; when `end` is odd the last byte (at end - 1) is added alone. 0 when
// end - start is below 2 and end is even, and for a reversed range.
uint16_t Checksum16(const uint8_t* buffer, int end, int start);

}  // namespace streamcore
