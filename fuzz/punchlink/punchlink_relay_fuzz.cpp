// The relay frame readers over real socket pairs: any byte stream either yields
// frames that fit the receive buffer or ends the relay, and the buffered reader,
// driven as the dispatcher drives it, agrees with the plain reader frame for frame.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "punchlink/frame_reader.h"
#include "punchlink/relay.h"

using namespace punchlink;

namespace {

bool ends(long r) {
  return r <= 0 && r != PACKET_TAG_CORRESPONDING_VIRTUAL_SERVER_SOCKET_CLOSED &&
         r != PACKET_TAG_VIRTUAL_SERVER_HANDSHAKE && r != PACKET_TAG_KEEP_ALIVE;
}

size_t payloadOf(long r) {
  if (r == PACKET_TAG_CORRESPONDING_VIRTUAL_SERVER_SOCKET_CLOSED) return 4;
  if (r == PACKET_TAG_VIRTUAL_SERVER_HANDSHAKE) return 20;
  if (r == PACKET_TAG_KEEP_ALIVE) return 0;
  return size_t(r);
}

bool feed(int fds[2], const uint8_t* data, size_t size) {
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return false;
  if (size) {
    ssize_t w = write(fds[1], data, size);
    (void)w;
  }
  shutdown(fds[1], SHUT_WR);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Inputs fit the socket buffer whole; larger ones are cut.
  size_t n = size > 65536 ? 65536 : size;
  int plain[2], buffered[2];
  if (!feed(plain, data, n)) return 0;
  if (!feed(buffered, data, n)) {
    close(plain[0]);
    close(plain[1]);
    return 0;
  }
  std::vector<uint8_t> buffer(kRelayMaxPayload);
  FrameReader reader(buffered[0]);
  for (;;) {
    uint32_t serial = 0;
    FrameKind kind;
    long r = DoRecvBridgedData(plain[0], buffer.data(), serial, 1000, nullptr, kind);
    // As the dispatcher reads: the frames already buffered, then one receive.
    FrameReader::Frame f{0, 0, FrameKind::Invalid, nullptr};
    while (!reader.nextBuffered(f)) {
      FrameReader::Fill got = reader.fill();
      if (got == FrameReader::Fill::Closed || got == FrameReader::Fill::Failed) break;
      pollfd pfd{buffered[0], POLLIN, 0};
      if (got == FrameReader::Fill::Empty && poll(&pfd, 1, 1000) <= 0) break;
    }
    if (ends(r) != ends(f.result)) __builtin_trap();
    if (ends(r)) break;
    if (r != f.result || serial != f.serial || kind != f.kind) __builtin_trap();
    size_t bytes = payloadOf(r);
    if (bytes > kRelayMaxPayload) __builtin_trap();
    if (std::memcmp(buffer.data(), f.payload, bytes) != 0) __builtin_trap();
  }
  for (int fd : {plain[0], plain[1], buffered[0], buffered[1]}) close(fd);
  return 0;
}
