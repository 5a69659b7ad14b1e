// JPEG decoding into the decoders' colour spaces, for the MJPEG frames of live
// channels and of recordings. Any baseline JPEG decoder would serve; this one is
// libjpeg-turbo. Stateless apart from one decompressor per thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace jpegdec {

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
// rotated by 180 degrees; CS_BGR32 top-down, B,G,R,0, in the JPEG's own colours
// as CS_BGR24; CS_I420; any other value the planar format 0). 1 on success, 0 when decoding failed
// or the picture does not fit `capacity`.
int DecodeJpeg(int colorSpace, const uint8_t* jpeg, uint32_t length, uint8_t* out, size_t capacity,
               uint16_t* width, uint16_t* height, uint8_t flags);

// Kind 1: planar 4:2:0 (Y, then V, then U) to 32-bit pixels B,G,R,0, with
// R = Y + 1.140 V, G = Y - 0.394 U - 0.581 V, B = Y + 2.032 U (U, V centred on 128).
// A negative height reads |height| rows bottom-up. Returns 1, or 0 for another kind
// or a size of 0.
int ConvertColor(int kind, const uint8_t* src, uint8_t* dst, int width, int height);

}  // namespace jpegdec
