// Most-significant-bit-first reader over the decoder's padded copy of a packet,
// start-code searches and the header parsers.
#pragma once

#include <cstdint>
#include <cstring>

#include "decoders/mpeg4/mpeg4_state.h"

namespace visualdec {

// Zero bytes kept after the packet copy: every peek loads 8 bytes, and a reader
// that runs past the data sees zeros (which no variable-length code accepts).
constexpr int kPacketPadding = 16;

// Points the reader at a private, zero-padded copy of the bytes.
void Mpeg4LoadPacket(Mpeg4DecState* s, const uint8_t* data, uint32_t len);

// 32 bits starting at bit `bit` of byte `p` of the packet copy.
inline uint32_t Mpeg4PeekAt(const Mpeg4DecState* s, const uint8_t* p, int bit) {
  // Past the data and its padding there is nothing left to read: zeros.
  if (p >= s->bs_start + s->bs_len + kPacketPadding - 8) return 0;
  uint64_t w;
  std::memcpy(&w, p, 8);
  w = __builtin_bswap64(w);
  return static_cast<uint32_t>((w << bit) >> 32);
}

inline uint32_t Mpeg4ShowBits32(const Mpeg4DecState* s) {
  return Mpeg4PeekAt(s, s->bs_ptr, s->bs_bit);
}

// Next n bits (1..32), not consumed.
inline uint32_t Mpeg4ShowBits(const Mpeg4DecState* s, int n) {
  return Mpeg4ShowBits32(s) >> (32 - n);
}

inline void Mpeg4FlushBits(Mpeg4DecState* s, int n) {
  const int bits = s->bs_bit + n;
  s->bs_ptr += bits >> 3;
  s->bs_bit = bits & 7;
}

inline uint32_t Mpeg4GetBits(Mpeg4DecState* s, int n) {
  const uint32_t v = Mpeg4ShowBits(s, n);
  Mpeg4FlushBits(s, n);
  return v;
}

inline uint32_t Mpeg4ShowBits9(const Mpeg4DecState* s, int n) {
  return Mpeg4ShowBits(s, n);
}
inline uint32_t Mpeg4GetBits9(Mpeg4DecState* s, int n) {
  return Mpeg4GetBits(s, n);
}
inline uint32_t Mpeg4GetBit(Mpeg4DecState* s) {
  return Mpeg4GetBits(s, 1);
}

inline void Mpeg4AlignByte(Mpeg4DecState* s) {
  if (s->bs_bit) {
    s->bs_bit = 0;
    ++s->bs_ptr;
  }
}

// Bits read so far from the packet start.
inline int64_t Mpeg4BitPosition(const Mpeg4DecState* s) {
  return (s->bs_ptr - s->bs_start) * 8 + s->bs_bit;
}

// Whether the reader has gone past the packet's data (into the zero padding).
inline bool Mpeg4PastEnd(const Mpeg4DecState* s) {
  return s->bs_ptr >= s->bs_start + s->bs_len;
}

void Mpeg4SkipStuffing(Mpeg4DecState* s);
uint32_t Mpeg4ShowBitsAligned(const Mpeg4DecState* s, int n);
int Mpeg4CheckResync(const Mpeg4DecState* s, int n);

// Raw byte searches from bs_ptr; null when nothing is found.
const uint8_t* Mpeg4FindStartCode(const Mpeg4DecState* s);
const uint8_t* Mpeg4FindStreamHeader(const Mpeg4DecState* s);
const uint8_t* Mpeg4FindShortHeader(const Mpeg4DecState* s);
int Mpeg4NextStartCode(Mpeg4DecState* s);
int Mpeg4NextStreamHeader(Mpeg4DecState* s);
int Mpeg4SeekShortHeader(Mpeg4DecState* s);
int Mpeg4SeekStartCode(Mpeg4DecState* s, int code);

int Mpeg4ParseVisualObject(Mpeg4DecState* s);
int Mpeg4ParseVol(Mpeg4DecState* s);
int Mpeg4ReadQuantMatrix(Mpeg4DecState* s, uint8_t* matrix);
int Mpeg4ParseVopHeader(Mpeg4DecState* s);
int Mpeg4ParseSpriteTrajectory(Mpeg4DecState* s);
int Mpeg4ParseVideoPacketHeader(Mpeg4DecState* s, int* quant, int* found);
int Mpeg4ProbeVolSize(Mpeg4DecState* s);

// Scans the packet at the reader for the stream headers up to and including the
// video object layer (or a short-header picture). With `probeOnly` the layer is
// read only as far as its size. Returns 0 when a layer was parsed.
int Mpeg4ScanStreamHeaders(Mpeg4DecState* s, bool probeOnly);

}  // namespace visualdec
