// The relay frame reader over a real socket pair: any byte stream either yields
// frames that fit the receive buffer or ends the relay, never more.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "punchlink/relay.h"

using namespace punchlink;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  // Small inputs fit the socket buffer; larger ones are cut to keep this simple.
  size_t n = size > 65536 ? 65536 : size;
  if (n) {
    ssize_t w = write(fds[1], data, n);
    (void)w;
  }
  shutdown(fds[1], SHUT_WR);
  std::vector<uint8_t> buffer(kRelayMaxPayload);
  for (;;) {
    uint32_t serial = 0;
    FrameKind kind;
    long r = DoRecvBridgedData(fds[0], buffer.data(), serial, 1000, nullptr, kind);
    if (r == PACKET_TAG_CORRESPONDING_VIRTUAL_SERVER_SOCKET_CLOSED || r == PACKET_TAG_VIRTUAL_SERVER_HANDSHAKE ||
        r == PACKET_TAG_KEEP_ALIVE)
      continue;
    if (r <= 0) break;
    if (size_t(r) > kRelayMaxPayload || kind != FrameKind::Data) __builtin_trap();
  }
  close(fds[0]);
  close(fds[1]);
  return 0;
}
