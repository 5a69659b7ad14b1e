// RTP header and the stream information of its extension, applied to a record.
#include <cstddef>
#include <cstdint>

#include "streamcore/protocol/base/live_reader.h"
#include "streamcore/protocol/base/rtp_packet.h"
#include "streamcore/protocol/cgi/rtp_stream_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  streamcore::RtpHeader h;
  if (streamcore::ParseRtpHeader(data, static_cast<uint32_t>(size), h) != streamcore::RtpCheck::Ok)
    return 0;
  if (h.headerLength > size) __builtin_trap();
  // The extension also as a bare item list, whatever the header said.
  const uint8_t* ext = h.extension ? h.extension : data + h.headerLength;
  const uint32_t extLen =
      h.extension ? h.extensionLength : static_cast<uint32_t>(size - h.headerLength);
  streamcore::StreamInfoRecord info;
  streamcore::ParseStreamInfo(ext, extLen, info);
  static streamcore::MediaDataRec rec;
  rec.nVideoSources = data[0] & 0x1F;
  streamcore::ApplyStreamInfo(info, rec);
  return 0;
}
