// The recording file set: stream file (".qmx"), index file (".idx") and group
// file (".grp"). One format for local recordings, downloads and playback: the
// local recorder, Streamcore's segment writer and the replay library's
// readers and download writer all include this header and nothing else of
// Streamcore.
//
// Every multi-byte number in the three files is little-endian. Records are
// plain structs whose size and offsets are checked beside them; they are moved
// to and from bytes only through the little-endian helpers (byte_order.h).
#pragma once

#include <cstdint>

#include "streamcore/recfile/byte_order.h"
#include "streamcore/recfile/calendar.h"
#include "streamcore/recfile/file_io.h"
#include "streamcore/recfile/frame_header.h"
#include "streamcore/recfile/index_record.h"
#include "streamcore/recfile/record_writer.h"
#include "streamcore/recfile/stream_header.h"

namespace recfile {

// The largest video frame (payload bytes) the system handles anywhere: live
// assembly, both recording writers and the playback and download readers size
// their frame buffers by it and refuse what is longer. Not a file format
// limit (the length field is 32 bits), so raising it keeps every file
// readable.
inline constexpr uint32_t kMaxVideoFrameSize = 0x23000;

}  // namespace recfile
