// The frame header of family-2 recorders' own framing: a flag word, then the
// fields its bits select in a fixed order. Every record on the video connection
// is such a header followed by its payload.
#pragma once

#include <cstddef>
#include <cstdint>

#include "streamcore/protocol/base/live_reader.h"

namespace streamcore {

// The longest header: every field present.
inline constexpr size_t kDvrHeader2Max = 60;

// Reads the header at `data` into the record: the header's own fields, then
// wHdrLength, dwHdrPayloadLen (0 when the header gives none) and
// dwHdrRecordLen. 1; -1 when the header runs past the `length` bytes held; 0
// when its record would not fit the receive area (a length near 4 GB must not
// wrap into a small record). The record changes only on 1.
int ParseDvrHeader2(const uint8_t* data, size_t length, MediaDataRec& rec);

// The packed date-time word of the family-2 headers: year - 2000 in bits 26-31,
// then month, day, hour, minute and second. Day of week and milliseconds are
// left as they are.
void UnpackDvrTime(uint32_t word, platform::SystemTime& out);

}  // namespace streamcore
