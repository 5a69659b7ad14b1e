// The watch-only status stream: any bytes, in any pieces, are read without
// touching anything outside the receive and frame areas, and the status text
// stays terminated within its field.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "streamcore/protocol/cgi/cgi_live_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static streamcore::CgiLiveReader* reader = [] {
    auto* r = new streamcore::CgiLiveReader();
    r->Init();
    r->pMediaDataHolder->AllocVideoBuffer();
    return r;
  }();
  streamcore::MediaDataHolder& holder = *reader->pMediaDataHolder;
  streamcore::MediaDataRec& rec = *holder.pMediaDataRec;
  streamcore::VideoDataRec& video = *holder.pVideoDataRec;
  rec = streamcore::MediaDataRec{};
  video.counters = streamcore::RecvCounters{};
  // The first byte sets the piece size, the rest arrives in pieces of it.
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] * 16u;
  for (size_t at = 1; at < size;) {
    const size_t room = sizeof video.baRecv - video.counters.dwRecvLen;
    const size_t n = std::min({piece, size - at, room});
    std::memcpy(video.baRecv + video.counters.dwRecvLen, data + at, n);
    video.counters.dwRecvLen += static_cast<uint32_t>(n);
    at += n;
    const int result = reader->ViridAriduve(holder, 0);
    if (video.counters.dwRecvLen > sizeof video.baRecv) __builtin_trap();
    if (!std::memchr(rec.chCallErrorText, 0, 124)) __builtin_trap();
    if (result == 0 || n == 0) break;
  }
  return 0;
}
