// The family-2 video receive on any byte stream: the bytes arrive through a
// socket pair, with the recorder's own header or the family-1 one, until the
// receive fails or the peer's close leaves nothing to read.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "streamcore/protocol/dvr/dvr_live_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static streamcore::DvrLiveReader* reader = [] {
    auto* r = new streamcore::DvrLiveReader();
    r->Init();
    r->pMediaDataHolder->AllocVideoBuffer();
    return r;
  }();
  streamcore::MediaDataHolder& holder = *reader->pMediaDataHolder;
  streamcore::MediaDataRec& m = *holder.pMediaDataRec;
  std::memset(holder.pVideoDataRec.get(), 0, sizeof(streamcore::VideoDataRec));
  m.bFamily1Header = data[0] & 1;
  m.wWebServer = (data[0] & 2) ? 16 : 7;
  m.bStreamFormat = streamcore::kStreamMjpeg;
  m.bRemoveFlag = 0;
  ++data;
  --size;

  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0) return 0;
  int sndbuf = 1 << 20;
  setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  size_t sent = 0;
  while (sent < size) {
    const ssize_t n = write(fds[1], data + sent, size - sent);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  close(fds[1]);
  m.hVideoSocket = fds[0];
  for (int i = 0; i < 4096; ++i) {
    const int r = reader->ComposeImageFrame(holder);
    if (r == 1 && m.bImageFrameReady && m.dwImageStrmLen > streamcore::kVideoFrameArea)
      __builtin_trap();
    if (r != 1) {
      // Held bytes may still make a record; one more pass takes them.
      if (r == 0 || holder.pVideoDataRec->counters.dwCarryLen == 0) break;
    }
  }
  platform::net::closeSocket(m.hVideoSocket);
  return 0;
}
