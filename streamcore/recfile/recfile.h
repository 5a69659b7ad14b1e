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
#include "streamcore/recfile/file_set.h"
#include "streamcore/recfile/frame_header.h"
#include "streamcore/recfile/index_record.h"
#include "streamcore/recfile/record_writer.h"
#include "streamcore/recfile/stream_header.h"

namespace recfile {

// The largest video frame (payload bytes) the system handles anywhere: live
// assembly, both recording writers and the playback and download readers size
// their frame buffers by it and refuse what is longer. Cameras streaming 1080p
// H.264 at common bit rates send key frames of 200-400 KB; 3 MiB holds those
// many times over and stays below the largest frame the family-1 servers'
// 22-bit length field can announce, so their bound check still means
// something. Not a file format limit (the length field is 32 bits): files
// written with larger frames than an older build took play unchanged.
inline constexpr uint32_t kMaxVideoFrameSize = 3u << 20;

}  // namespace recfile
