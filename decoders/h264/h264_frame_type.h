// H.264 Annex B scanning shared by the live engine and the replay library:
// Exp-Golomb reading and the frame-type probe of a coded frame.
#pragma once

#include <cstdint>

namespace h264scan {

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

}  // namespace h264scan
