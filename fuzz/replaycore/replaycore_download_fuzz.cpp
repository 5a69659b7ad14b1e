// The download readers on untrusted recorder streams: the first byte picks
// one of the four formats, the rest arrives on a socket that closes behind it. Every frame
// handed on lies within the frame limits and the stream always ends.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/net/net.h"
#include "replaycore/download/download_reader.h"
#include "streamcore/recfile/recfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace replaycore;
  // A socket pair holds this much without a reader.
  if (size < 1 || size > 100000) return 0;
  static constexpr DownloadFormat kFormats[] = {
      DownloadFormat::Mpeg4Elementary, DownloadFormat::H264Marked, DownloadFormat::ProgramStream,
      DownloadFormat::DvrBlocks};
  const DownloadFormat format = kFormats[data[0] & 3];
  const bool h264 = format == DownloadFormat::H264Marked;
  DownloadReader reader(format);
  if (reader.Init() != 1) return 0;
  streamcore::MediaDataHolder& holder = *reader.pMediaDataHolder;
  holder.AllocVideoBuffer();
  holder.AllocAudioBuffer();
  streamcore::MediaDataRec& rec = *holder.pMediaDataRec;
  rec.bStreamFormat = h264 ? streamcore::kStreamH264 : streamcore::kStreamMpeg4;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
  int sndbuf = 1 << 20;
  setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  if (send(sv[1], data + 1, size - 1, 0) != static_cast<ssize_t>(size - 1)) {
    close(sv[0]);
    close(sv[1]);
    return 0;
  }
  shutdown(sv[1], SHUT_WR);
  platform::net::setNonBlocking(sv[0]);
  rec.hVideoSocket = sv[0];
  int steps = 0;
  while (!rec.bRemoveFlag) {
    reader.ComposeImageFrame(holder);
    if (rec.bImageFrameReady && rec.dwImageStrmLen >= recfile::kMaxVideoFrameSize) std::abort();
    if (rec.bAudioFrameReady && rec.dwAudioStrmLen > 8195) std::abort();
    // Each step either consumes bytes or ends the stream.
    if (++steps > 4 * static_cast<int>(size) + 16) std::abort();
  }
  close(sv[1]);
  platform::net::closeSocket(rec.hVideoSocket);
  return 0;
}
