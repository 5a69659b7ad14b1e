// The packet header of the video servers' media streams, which some recorders of
// the next family use too: a short prefix with the version and a length, then a
// group byte, a kind byte, a flag word and the fields the flags select.
#pragma once

#include <cstdint>

#include "streamcore/protocol/base/live_reader.h"

namespace streamcore {

// Results of ParseLegacyPacketHeader.
inline constexpr int kHeaderParsed = 1;
inline constexpr int kHeaderInvalid = 0;
inline constexpr int kHeaderIncomplete = -1;  // the bytes held end inside the header

// Reads the header at the start of `data` (the `length` bytes received so far)
// into the record: wHdrVersion, wHdrLength, dwHdrRecordLen (header plus payload),
// dwHdrPayloadLen and the flag fields. The prefix and the length rule follow
// the device type in rec.wWebServer. The record changes only when the whole
// header is held and its lengths agree (a packet never shorter than its own
// header); kHeaderIncomplete asks for more bytes.
int ParseLegacyPacketHeader(const uint8_t* data, uint32_t length, MediaDataRec& rec);

}  // namespace streamcore
