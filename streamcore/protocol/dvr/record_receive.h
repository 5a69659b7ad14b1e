// The framed video stream of the older recorders, which the binary devices
// share: records of a header and a payload, a header telling the payload length
// (also the expected frame length), and frames that begin with a record whose
// payload starts a picture.
#pragma once

#include <cstdint>

#include "streamcore/protocol/base/live_reader.h"

namespace streamcore {

// A family's own record header parser: results as ParseLegacyPacketHeader
// (1 parsed, 0 invalid, -1 more bytes needed). It fills dwHdrPayloadLen,
// wHdrLength and dwHdrRecordLen.
using RecordHeaderParser = int (*)(LiveReader& reader, const uint8_t* data, uint32_t length,
                                   MediaDataHolder& holder);

// Receives from hVideoSocket into the holder's video buffer. The header of each
// record is read by the reader's ParsePacketHeader when bFamily1Header is 1,
// else by `parseHeader`. 1: data taken (bImageFrameReady when a frame is
// complete); -1: nothing read and no socket error; 0: the channel is to go (the
// socket is closed and the removal flags set).
int ReceiveRecordFrame(LiveReader& reader, MediaDataHolder& holder, RecordHeaderParser parseHeader);

}  // namespace streamcore
