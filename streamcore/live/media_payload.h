// Media payload helpers: the RTP depacketisers for JPEG (RFC 2435) and H.264
// (RFC 3984) that work in place in a receive area, the H.264 frame-type probe, the
// size and time-stamp probe of program-stream and JPEG frames, and JPEG decoding
// with its colour conversion.
//
// The depacketisers write headers and start codes into room the receivers keep in
// front of the payload; `headroom` says how much there is, and nothing is written
// outside [payload - headroom, payload + length).
#pragma once

#include <cstddef>
#include <cstdint>

namespace live {

// ---- JPEG (RFC 2435) ----

// Size of the rebuilt header for `tableLength` bytes of quantisation tables (64 or
// 128) and a restart interval (0 = none).
uint32_t JpegHeaderSize(uint32_t tableLength, uint16_t restartInterval);

// Writes SOI up to and including SOS into `dest`, which must hold JpegHeaderSize()
// bytes; returns the bytes written (0 for a table length other than 64 or 128).
// typeBit 0: 4:2:2 (luma sampling 0x21), 1: 4:2:0 (0x22). With one table every
// component uses it.
uint32_t BuildJpegHeaders(uint8_t* dest, int typeBit, uint16_t width, uint16_t height,
                          const uint8_t* qtables, uint32_t tableLength, uint16_t restartInterval);

// The RFC 2435 quantisation tables for a Q of 1-99 (others clamped), zig-zag order:
// 64 luminance entries, then 64 chrominance.
void MakeJpegTables(int q, uint8_t tables[128]);

// Turns one RFC 2435 payload into JPEG data. *outOffset: where the JPEG data now
// starts relative to `payload` (positive: headers to skip on a continuation
// fragment; negative: a rebuilt header was written in front on a first fragment).
// Returns 1, or 0 when the payload is too short, its tables are malformed or the
// header would not fit in the headroom.
int DepacketizeJpeg(uint8_t* payload, uint32_t length, uint32_t headroom, int32_t* outOffset);

// ---- H.264 (RFC 3984) ----

// Rewrites one RTP payload at *payload in place as Annex B NAL units with 4-byte
// start codes and moves *payload to the new start; *offsetChange is the bytes
// dropped at the front minus those written before it (new length = length -
// offsetChange). *nalStart / *nalEnd: whether the payload begins / ends a NAL unit.
// Returns 1, or 0 for a malformed packet (nothing is changed then).
int DepacketizeH264(uint8_t** payload, uint32_t length, uint32_t headroom, int32_t* offsetChange,
                    uint8_t* nalStart, uint8_t* nalEnd);

// Exp-Golomb reading (ITU-T H.264 clause 9.1).
struct BitReader {
  const uint8_t* data = nullptr;
  uint32_t length = 0;  // bytes
  uint64_t bitPos = 0;  // from the most significant bit of data[0]
};
// One ue(v) value, or -1 when its bits run past the data or it has more than 31
// leading zeros (no valid value is that long).
int64_t ReadUe(BitReader& reader);

// Scans for 00 00 00 01 start codes. A coded slice (type 1) gives 1 (I) or 2 (P) by
// its slice_type and ends the scan; an IDR slice (5) gives 1 and a sequence
// parameter set (7) gives 3, the scan going on so a later one wins. Returns 1 when
// at least one start code was found (*type unchanged when nothing typed it).
int GetH264FrameType(const uint8_t* data, uint32_t length, uint8_t* type);

// ---- Frame probes ----

// kind 1: program-stream frame (time stamp from the PES header, size from an
// embedded JPEG); kind 2: JPEG frame (size only). Null outputs are not wanted.
// Returns 1 when the wanted value was found.
int ProbeStreamInfo(int kind, const uint8_t* data, uint32_t length, uint32_t* timeStamp,
                    uint16_t* width, uint16_t* height);

// ---- JPEG decoding ----

// Output formats of DecodeJpegRaw.
inline constexpr int kJpegOutPlanarBottomUp = 0;  // Y, V, U planes, rows bottom-up
inline constexpr int kJpegOutBgr24 = 2;           // 24-bit B,G,R, rows bottom-up
inline constexpr int kJpegOutI420 = 3;            // Y, U, V planes, top-down

// Bytes a picture of that size needs in format 0 or 3 (4:2:0 planes, chroma planes
// of ((w+1)/2) x ((h+1)/2)) or 2.
size_t JpegRawBytes(int format, int width, int height);

// Decodes a JPEG picture. The size is written to *width/*height whenever the
// header could be read; the picture only when it fits `capacity`. 1 on success.
int DecodeJpegRaw(int format, const uint8_t* jpeg, uint32_t length, uint8_t* out, size_t capacity,
                  uint16_t* width, uint16_t* height);

// Decodes into a colour space of the decoders (CS_BGR24 bottom-up, optionally
// rotated by 180 degrees; CS_BGR32 top-down through ConvertColor; CS_I420; any
// other value the planar format 0). 1 on success, 0 when decoding failed or the
// picture does not fit `capacity`.
int DecodeJpeg(int colorSpace, const uint8_t* jpeg, uint32_t length, uint8_t* out, size_t capacity,
               uint16_t* width, uint16_t* height, uint8_t flags);

// Kind 1: planar 4:2:0 (Y, then V, then U) to 32-bit pixels B,G,R,0, with
// R = Y + 1.140 V, G = Y - 0.394 U - 0.581 V, B = Y + 2.032 U (U, V centred on 128).
// A negative height reads |height| rows bottom-up. Returns 1, or 0 for another kind
// or a size of 0.
int ConvertColor(int kind, const uint8_t* src, uint8_t* dst, int width, int height);

}  // namespace live
