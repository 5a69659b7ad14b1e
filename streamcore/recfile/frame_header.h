// The frame record header in front of every frame's payload in the stream
// file: a u32 presence mask, one field per set bit in ascending bit order, a
// u16 terminator.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "streamcore/recfile/byte_order.h"
#include "streamcore/recfile/stream_header.h"

namespace recfile {

inline constexpr uint32_t kFieldSequence = 0x1;
inline constexpr uint32_t kFieldLength = 0x2;
inline constexpr uint32_t kFieldWidth = 0x4;
inline constexpr uint32_t kFieldHeight = 0x8;
inline constexpr uint32_t kFieldTimeStamp = 0x10;
inline constexpr uint32_t kFieldCamera = 0x20;
inline constexpr uint32_t kFieldStreamByte = 0x40;
inline constexpr uint32_t kFieldFrameKind = 0x80;
inline constexpr uint32_t kFieldTime = 0x100;
inline constexpr uint32_t kFieldReserved = 0x200;
inline constexpr uint32_t kFieldFrameByte = 0x400;
inline constexpr uint32_t kFieldEventBits = 0x800;
inline constexpr uint32_t kFieldPictureBits = 0x1000;
inline constexpr uint32_t kFieldDeviceTime = 0x2000;
inline constexpr uint32_t kFieldMagic = 0x20000000;
inline constexpr uint32_t kFieldHeaderLength = 0x40000000;
inline constexpr uint32_t kFieldChecksum = 0x80000000;

struct FrameField {
  uint32_t bit;
  uint8_t size;
};
// Every field a header can hold, in the order they are laid out.
inline constexpr std::array<FrameField, 17> kFrameFields = {{
    {kFieldSequence, 4},
    {kFieldLength, 4},
    {kFieldWidth, 2},
    {kFieldHeight, 2},
    {kFieldTimeStamp, 4},
    {kFieldCamera, 1},
    {kFieldStreamByte, 1},
    {kFieldFrameKind, 1},
    {kFieldTime, 4},
    {kFieldReserved, 8},
    {kFieldFrameByte, 1},
    {kFieldEventBits, 1},
    {kFieldPictureBits, 1},
    {kFieldDeviceTime, 4},
    {kFieldMagic, 2},
    {kFieldHeaderLength, 2},
    {kFieldChecksum, 2},
}};
inline constexpr uint32_t kKnownFieldMask = [] {
  uint32_t m = 0;
  for (const FrameField& f : kFrameFields) m |= f.bit;
  return m;
}();

// Offset of a field within a header of the given mask (the mask word included).
constexpr size_t frameFieldOffset(uint32_t mask, uint32_t bit) {
  size_t offset = 4;
  for (const FrameField& f : kFrameFields) {
    if (f.bit == bit) return offset;
    if (mask & f.bit) offset += f.size;
  }
  return offset;
}
// Bytes from the mask up to and including the last field (the header length
// field's value when the header is complete), terminator not counted.
constexpr size_t frameFieldsEnd(uint32_t mask) {
  size_t offset = 4;
  for (const FrameField& f : kFrameFields)
    if (mask & f.bit) offset += f.size;
  return offset;
}
// The longest header: all 17 fields and the terminator.
inline constexpr size_t kMaxFrameHeaderSize = frameFieldsEnd(kKnownFieldMask) + kTerminatorSize;
static_assert(kMaxFrameHeaderSize == 50);

// Every header a writer of the system produces closes with these three fields.
inline constexpr uint32_t kFrameClosingFields = kFieldMagic | kFieldHeaderLength | kFieldChecksum;

// Streamcore's shapes.
inline constexpr uint32_t kReferenceVideoMask = kFieldSequence | kFieldLength | kFieldWidth |
                                                kFieldHeight | kFieldTimeStamp | kFieldFrameKind |
                                                kFieldTime | kFieldFrameByte | kFrameClosingFields;
inline constexpr uint32_t kReferenceAudioMask = kFieldSequence | kFieldLength | kFieldTimeStamp |
                                                kFieldFrameKind | kFieldTime | kFrameClosingFields;
static_assert(kReferenceAudioMask == 0xE0000193);
static_assert(frameFieldsEnd(kReferenceVideoMask) + kTerminatorSize == 34);
static_assert(frameFieldsEnd(kReferenceVideoMask | kFieldPictureBits) + kTerminatorSize == 35);
static_assert(frameFieldsEnd(kReferenceAudioMask) + kTerminatorSize == 29);

// The local recorder's fixed 42-byte shape: every field but the reserved one.
inline constexpr uint32_t kLocalFrameMask = 0xE0003DFF;
static_assert(kLocalFrameMask == ((0x3FFFu & ~kFieldReserved) | kFrameClosingFields));
inline constexpr size_t kLocalFrameHeaderSize = 42;
static_assert(frameFieldsEnd(kLocalFrameMask) == 40);
static_assert(frameFieldsEnd(kLocalFrameMask) + kTerminatorSize == kLocalFrameHeaderSize);
static_assert(frameFieldOffset(kLocalFrameMask, kFieldSequence) == 4);
static_assert(frameFieldOffset(kLocalFrameMask, kFieldLength) == 8);
static_assert(frameFieldOffset(kLocalFrameMask, kFieldWidth) == 12);
static_assert(frameFieldOffset(kLocalFrameMask, kFieldHeight) == 14);
static_assert(frameFieldOffset(kLocalFrameMask, kFieldTimeStamp) == 16);
static_assert(frameFieldOffset(kLocalFrameMask, kFieldCamera) == 20);
static_assert(frameFieldOffset(kLocalFrameMask, kFieldStreamByte) == 21);
static_assert(frameFieldOffset(kLocalFrameMask, kFieldFrameKind) == 22);
static_assert(frameFieldOffset(kLocalFrameMask, kFieldTime) == 23);
static_assert(frameFieldOffset(kLocalFrameMask, kFieldFrameByte) == 27);
static_assert(frameFieldOffset(kLocalFrameMask, kFieldEventBits) == 28);
static_assert(frameFieldOffset(kLocalFrameMask, kFieldPictureBits) == 29);
static_assert(frameFieldOffset(kLocalFrameMask, kFieldDeviceTime) == 30);
static_assert(frameFieldOffset(kLocalFrameMask, kFieldMagic) == 34);
static_assert(frameFieldOffset(kLocalFrameMask, kFieldHeaderLength) == 36);
static_assert(frameFieldOffset(kLocalFrameMask, kFieldChecksum) == 38);

// The field values of one frame header. Which of them reach the file is the
// mask's choice; magic, header length and checksum are filled by the encoder.
struct FrameRecordHeader {
  uint32_t mask;
  uint32_t sequence;
  uint32_t length;
  uint16_t width;
  uint16_t height;
  uint32_t timeStamp;
  uint8_t camera;
  uint8_t streamByte;
  uint8_t frameKind;
  uint32_t time;  // seconds since 1900-01-01
  uint8_t reserved[8];
  uint8_t frameByte;
  uint8_t eventBits;
  uint8_t pictureBits;
  uint32_t deviceTime;  // seconds since 1900-01-01, 0 when none
  uint16_t magic;
  uint16_t headerLength;
  uint16_t checksum;
};

// 16-bit sum of bytes, modulo 65536.
inline uint16_t byteSum16(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += p[i];
  return static_cast<uint16_t>(sum);
}

// Writes the header `h.mask` selects into `out` (at least kMaxFrameHeaderSize
// bytes) with magic, header length and checksum computed, and the terminator.
// Returns the bytes written, terminator included. Unknown mask bits are
// dropped, since no reader could step over a field of unknown size.
inline size_t encodeFrameHeader(const FrameRecordHeader& h, uint8_t* out) {
  const uint32_t mask = h.mask & kKnownFieldMask;
  size_t at = 4;
  auto u8 = [&](uint32_t bit, uint8_t v) {
    if (mask & bit) out[at++] = v;
  };
  auto u16 = [&](uint32_t bit, uint16_t v) {
    if (mask & bit) common::putLe16(out + at, v), at += 2;
  };
  auto u32 = [&](uint32_t bit, uint32_t v) {
    if (mask & bit) common::putLe32(out + at, v), at += 4;
  };
  common::putLe32(out, mask);
  u32(kFieldSequence, h.sequence);
  u32(kFieldLength, h.length);
  u16(kFieldWidth, h.width);
  u16(kFieldHeight, h.height);
  u32(kFieldTimeStamp, h.timeStamp);
  u8(kFieldCamera, h.camera);
  u8(kFieldStreamByte, h.streamByte);
  u8(kFieldFrameKind, h.frameKind);
  u32(kFieldTime, h.time);
  if (mask & kFieldReserved) std::memcpy(out + at, h.reserved, 8), at += 8;
  u8(kFieldFrameByte, h.frameByte);
  u8(kFieldEventBits, h.eventBits);
  u8(kFieldPictureBits, h.pictureBits);
  u32(kFieldDeviceTime, h.deviceTime);
  u16(kFieldMagic, kMagic);
  u16(kFieldHeaderLength, static_cast<uint16_t>(frameFieldsEnd(mask)));
  if (mask & kFieldChecksum) common::putLe16(out + at, byteSum16(out, at)), at += 2;
  common::putLe16(out + at, kTerminator);
  return at + kTerminatorSize;
}

// Reads the fields of a frame header at `in` (`size` bytes available) into
// `h`, without judging magic, length or checksum. Returns the header's bytes,
// terminator included, or 0 when the mask holds an unknown bit or the bytes
// run out.
inline size_t decodeFrameHeader(const uint8_t* in, size_t size, FrameRecordHeader& h) {
  h = FrameRecordHeader{};
  if (size < 4) return 0;
  h.mask = common::getLe32(in);
  if (h.mask & ~kKnownFieldMask) return 0;
  const size_t total = frameFieldsEnd(h.mask) + kTerminatorSize;
  if (size < total) return 0;
  size_t at = 4;
  auto u8 = [&](uint32_t bit, uint8_t& v) {
    if (h.mask & bit) v = in[at++];
  };
  auto u16 = [&](uint32_t bit, uint16_t& v) {
    if (h.mask & bit) v = common::getLe16(in + at), at += 2;
  };
  auto u32 = [&](uint32_t bit, uint32_t& v) {
    if (h.mask & bit) v = common::getLe32(in + at), at += 4;
  };
  u32(kFieldSequence, h.sequence);
  u32(kFieldLength, h.length);
  u16(kFieldWidth, h.width);
  u16(kFieldHeight, h.height);
  u32(kFieldTimeStamp, h.timeStamp);
  u8(kFieldCamera, h.camera);
  u8(kFieldStreamByte, h.streamByte);
  u8(kFieldFrameKind, h.frameKind);
  u32(kFieldTime, h.time);
  if (h.mask & kFieldReserved) std::memcpy(h.reserved, in + at, 8), at += 8;
  u8(kFieldFrameByte, h.frameByte);
  u8(kFieldEventBits, h.eventBits);
  u8(kFieldPictureBits, h.pictureBits);
  u32(kFieldDeviceTime, h.deviceTime);
  u16(kFieldMagic, h.magic);
  u16(kFieldHeaderLength, h.headerLength);
  u16(kFieldChecksum, h.checksum);
  return total;
}

// Frame kinds (the 0x80 field).
inline constexpr uint8_t kFrameKindMpeg4 = 1;
inline constexpr uint8_t kFrameKindJpeg = 2;
inline constexpr uint8_t kFrameKindImaAdpcm = 3;
inline constexpr uint8_t kFrameKindMpeg4Server = 4;
inline constexpr uint8_t kFrameKindMuLaw = 6;
inline constexpr uint8_t kFrameKindPcm16 = 7;
inline constexpr uint8_t kFrameKindH264 = 8;
inline constexpr uint8_t kFrameKindAudio9 = 9;

}  // namespace recfile
