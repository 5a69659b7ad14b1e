// Builders of the older families' stream bytes, written from the wire formats as
// the device side would write them: the server's frames (program-stream head,
// optional picture information) cut into packets with byte-swapped payload words,
// and the binary devices' pictures behind their 32-byte headers.
#pragma once

#include <cstdint>
#include <vector>

namespace legacytest {

using Bytes = std::vector<uint8_t>;

inline void put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void put32(Bytes& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v));
  put16(b, static_cast<uint16_t>(v >> 16));
}

// The 22-bit value coding of the head's time fields (bit 3 of the middle byte is
// a marker).
inline void put22(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>((v >> 15) & 0x7F);
  p[1] = static_cast<uint8_t>((((v >> 11) & 0x0F) << 4) | 0x08 | ((v >> 8) & 0x07));
  p[2] = static_cast<uint8_t>(v);
}

// A whole frame: the head with stream id `id` (0xE0 MPEG-4, 0xD0 JPEG, 0xC0
// audio), PTS `pts`, the frame length at bytes 24-26, optional picture
// information, then `body`.
inline Bytes serverFrame(uint8_t id, uint32_t pts, const Bytes& body, bool pictureInfo = false) {
  Bytes f(pictureInfo ? 104 : 32, 0);
  f[2] = 1;
  f[3] = id;
  f[6] = 0x80;
  f[7] = 0x80;  // a PTS follows
  f[8] = 5;
  const uint64_t t = pts;
  f[9] = static_cast<uint8_t>(0x21 | ((t >> 29) & 0x0E));
  f[10] = static_cast<uint8_t>(t >> 22);
  f[11] = static_cast<uint8_t>(0x01 | ((t >> 14) & 0xFE));
  f[12] = static_cast<uint8_t>(t >> 7);
  f[13] = static_cast<uint8_t>(0x01 | ((t << 1) & 0xFE));
  if (pictureInfo) {
    f[20] = 0x53;
    for (int i = 0; i < 72; ++i) f[32 + i] = static_cast<uint8_t>(i + 1);
  }
  f.insert(f.end(), body.begin(), body.end());
  put22(&f[24], static_cast<uint32_t>(f.size()));
  return f;
}

inline void swapWords(Bytes& b) {
  for (size_t i = 0; i + 1 < b.size(); i += 2) std::swap(b[i], b[i + 1]);
}

// One packet: the 4-byte prefix, group byte, kind byte, flags, the sequence
// number (flag 0x10), the device time (0x40, seconds since 1900) when not 0,
// then the payload with its words swapped.
inline Bytes serverPacket(uint16_t seq, uint8_t group, Bytes payload, uint32_t ntpSeconds = 0) {
  uint16_t flags = 0x0010;
  if (ntpSeconds) flags |= 0x0040;
  Bytes p;
  put16(p, 1);
  put16(p, 0);  // length, below
  p.push_back(static_cast<uint8_t>(group << 4));
  p.push_back(0);
  put16(p, flags);
  put16(p, seq);
  if (ntpSeconds) put32(p, ntpSeconds);
  swapWords(payload);
  p.insert(p.end(), payload.begin(), payload.end());
  p[2] = static_cast<uint8_t>(p.size());
  p[3] = static_cast<uint8_t>(p.size() >> 8);
  return p;
}

// A frame cut into packets of at most `chunk` payload bytes (even, so the word
// swap lines up), numbered from `seq`.
inline std::vector<Bytes> serverPackets(const Bytes& frame, uint16_t& seq, uint8_t group,
                                        size_t chunk = 1400) {
  std::vector<Bytes> out;
  for (size_t at = 0; at < frame.size(); at += chunk) {
    Bytes part(frame.begin() + at, frame.begin() + std::min(frame.size(), at + chunk));
    out.push_back(serverPacket(seq++, group, part));
  }
  return out;
}

// A binary device's picture record: the 32-byte header and the JPEG.
inline Bytes binaryPicture(const Bytes& jpeg, uint16_t width, uint16_t height,
                           uint16_t lengthField) {
  Bytes r = {'*', '*', '*', '*'};
  put16(r, lengthField);
  put16(r, 7);
  put16(r, height);
  put16(r, width);
  for (int i = 0; i < 16; ++i) r.push_back(static_cast<uint8_t>(0xA0 + i));
  put16(r, 0x12);
  r.push_back(9);
  r.push_back(2);
  r.insert(r.end(), jpeg.begin(), jpeg.end());
  return r;
}

}  // namespace legacytest
