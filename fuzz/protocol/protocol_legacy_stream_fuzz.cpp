// The older families' stream receives over a socket pair: the first byte picks
// the stream (server video as MPEG-4 or JPEG, server audio, binary pictures),
// the rest arrives as the device's bytes. Whatever they say, nothing is
// assembled past the buffers and the receive ends.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "platform/net/net.h"
#include "streamcore/protocol/binary/binary_live_reader.h"
#include "streamcore/protocol/server/server_live_reader.h"

namespace {

template <typename Reader>
void run(uint16_t deviceType, uint8_t format, bool audio, const uint8_t* data, size_t size) {
  using namespace streamcore;
  Reader reader;
  if (reader.Init() != 1) return;
  MediaDataHolder& holder = *reader.pMediaDataHolder;
  holder.AllocVideoBuffer();
  holder.AllocAudioBuffer();
  MediaDataRec& rec = *holder.pMediaDataRec;
  rec.wWebServer = deviceType;
  rec.bStreamFormat = format;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
  const int buffer = 1 << 20;
  setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  platform::net::setNonBlocking(fds[0]);
  (audio ? rec.hAudioSocket : rec.hVideoSocket) = fds[0];
  for (size_t at = 0; at < size;) {
    const ssize_t n = send(fds[1], data + at, size - at, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  close(fds[1]);
  for (int i = 0; i < 100000; ++i) {
    const int result = audio ? reader.ComposeAudioFrame(holder) : reader.ComposeImageFrame(holder);
    if (result != 1) break;
    if (rec.bImageFrameReady && rec.dwImageStrmLen >= kVideoFrameArea) __builtin_trap();
    if (rec.bAudioFrameReady && rec.dwAudioStrmLen > kAudioFrameArea) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace streamcore;
  if (size == 0) return 0;
  switch (data[0] % 4) {
    case 0:
      run<ServerLiveReader>(1, kStreamMpeg4, false, data + 1, size - 1);
      break;
    case 1:
      run<ServerLiveReader>(5, kStreamMjpeg, false, data + 1, size - 1);
      break;
    case 2:
      run<ServerLiveReader>(6, kStreamMpeg4, true, data + 1, size - 1);
      break;
    default:
      run<BinaryLiveReader>(3, kStreamMjpeg, false, data + 1, size - 1);
      break;
  }
  return 0;
}
