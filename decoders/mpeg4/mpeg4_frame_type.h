// The frame-type probe of a coded MPEG-4 Part 2 frame, shared by the live
// engine and the recorder: which frames a picture can start from, without
// decoding them.
#pragma once

#include <cstdint>

namespace mpeg4scan {

// Scans for the first VOP start code (00 00 01 B6) and reads its
// vop_coding_type: an I-VOP gives 1, any other (P, B, S) gives 2. Bytes before
// the elementary stream (a recorder's own frame header) are stepped over.
// Returns 1 when a VOP was found, else 0 (*type unchanged).
int GetMpeg4FrameType(const uint8_t* data, uint32_t length, uint8_t* type);

}  // namespace mpeg4scan
