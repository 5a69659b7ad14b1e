// Media payload helpers: the RTP depacketisers for JPEG (RFC 2435) and H.264
// (RFC 3984) that work in place in a receive area, the H.264 frame-type probe, the
// size and time-stamp probe of program-stream and JPEG frames; JPEG decoding
// itself lives in decoders/jpeg.
//
// The depacketisers write headers and start codes into room the receivers keep in
// front of the payload; `headroom` says how much there is, and nothing is written
// outside [payload - headroom, payload + length).
#pragma once

#include <cstddef>
#include <cstdint>

#include "decoders/h264/h264_frame_type.h"
#include "decoders/jpeg/jpeg_decode.h"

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

using h264scan::BitReader;
using h264scan::GetH264FrameType;
using h264scan::ReadUe;

// ---- Frame probes ----

// kind 1: program-stream frame (time stamp from the PES header, size from an
// embedded JPEG); kind 2: JPEG frame (size only). Null outputs are not wanted.
// Returns 1 when the wanted value was found.
int ProbeStreamInfo(int kind, const uint8_t* data, uint32_t length, uint32_t* timeStamp,
                    uint16_t* width, uint16_t* height);

// ---- JPEG decoding (shared with the replay library) ----

using jpegdec::ConvertColor;
using jpegdec::DecodeJpeg;
using jpegdec::DecodeJpegRaw;
using jpegdec::JpegRawBytes;
using jpegdec::kJpegOutBgr24;
using jpegdec::kJpegOutI420;
using jpegdec::kJpegOutPlanarBottomUp;

}  // namespace live
