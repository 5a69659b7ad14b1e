// The recording file layouts as the replay library reads them, and the sizes
// of its read buffers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "streamcore/recfile/recfile.h"

namespace replaycore {

// The largest payload a writer of the system puts into a frame record; the
// stream buffer holds one such frame with its header, so every file the
// writers make plays.
inline constexpr uint32_t kMaxFramePayload = recfile::kMaxVideoFrameSize;

// Frame headers are read with this much look-ahead: no header is longer, and
// a buffer with fewer bytes left is topped up before the next header is parsed.
inline constexpr size_t kFrameHeaderReadSize = 104;
static_assert(recfile::kMaxFrameHeaderSize <= kFrameHeaderReadSize);

// The stream buffer: at least the 140 KiB the format was designed around, and
// always room for the largest frame.
inline constexpr size_t kStreamBufferSize = kMaxFramePayload + kFrameHeaderReadSize > 143360
                                                ? kMaxFramePayload + kFrameHeaderReadSize
                                                : 143360;
// The index buffer holds this many bytes of 36-byte records.
inline constexpr size_t kIndexBufferSize = 51200;

// Pictures beyond this are taken for damage: nothing is allocated for them.
inline constexpr uint32_t kMaxPictureSide = 4096;

// Time-stamp wrap values by device family (the family-5 devices count a 90 kHz
// clock divided by 90).
inline constexpr uint32_t kWrap90kHz = recfile::kWrapServer;
inline constexpr uint32_t kWrapMs = recfile::kWrapOther;

}  // namespace replaycore
