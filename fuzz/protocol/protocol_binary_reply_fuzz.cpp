// A binary device's reply, read by the command client from a socket pair, then
// taken by the login answer parser and the picture-adjustment query: the reply
// head's lengths and status never let anything past the caller's buffers.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "platform/net/net.h"
#include "streamcore/protocol/binary/binary_live_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace streamcore;
  BinaryLiveReader reader;
  if (reader.Init() != 1) return 0;
  MediaDataHolder& holder = *reader.pMediaDataHolder;
  MediaDataRec& rec = *holder.pMediaDataRec;
  rec.wWebServer = 3;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  const int buffer = 1 << 20;
  setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  platform::net::setNonBlocking(fds[0]);
  for (size_t at = 0; at < size;) {
    const ssize_t n = send(fds[1], data + at, size - at, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  shutdown(fds[1], SHUT_WR);
  // The client uses an open command socket as it is.
  rec.hCmdSocket = fds[0];
  uint8_t request[kBinaryRequestSize];
  BuildBinaryRequest(kBinaryLogin, nullptr, nullptr, 0, request);
  char answer[4096];
  uint32_t length = 0;
  const int result = reader.RequestAndRespondCmd(holder, reinterpret_cast<const char*>(request),
                                                 kBinaryRequestSize, nullptr, 0, answer,
                                                 sizeof answer, &length, 1, 1, 0);
  close(fds[1]);
  if (result == 1) {
    if (length > sizeof answer) __builtin_trap();
    reader.ParseDeviceInfo(answer, length, holder);
  }
  return 0;
}
