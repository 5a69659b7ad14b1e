#include "punchlink/frame_reader.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace punchlink {

FrameReader::FrameReader(Socket s) : s_(s), buf_(64 * kRelayBufferSize) {}

// A whole frame from pos_: its header and payload. An invalid header counts as
// whole: it ends the relay without waiting for more bytes.
bool FrameReader::haveWhole(size_t& total) const {
  size_t avail = end_ - pos_;
  if (avail < kRelayHeaderSize) return false;
  FrameShape shape = classifyFrame(decodeFrameHeader(buf_.data() + pos_));
  total = kRelayHeaderSize + (shape.kind == FrameKind::Invalid ? 0 : shape.payloadBytes);
  return avail >= total;
}

FrameReader::Frame FrameReader::take(size_t total) {
  BridgedFrameHeader h = decodeFrameHeader(buf_.data() + pos_);
  FrameShape shape = classifyFrame(h);
  Frame f{0, h.dwSerial, shape.kind, buf_.data() + pos_ + kRelayHeaderSize};
  switch (shape.kind) {
    case FrameKind::Closed:
      f.result = PACKET_TAG_CORRESPONDING_VIRTUAL_SERVER_SOCKET_CLOSED;
      break;
    case FrameKind::Handshake:
      f.result = PACKET_TAG_VIRTUAL_SERVER_HANDSHAKE;
      break;
    case FrameKind::KeepAlive:
      f.result = PACKET_TAG_KEEP_ALIVE;
      break;
    case FrameKind::Data:
      f.result = static_cast<long>(shape.payloadBytes);
      break;
    case FrameKind::Invalid:
      NattLog(4, "Bad relay frame size %d!!\n", int(h.nSize));
      f.result = 0;
      break;
  }
  pos_ += total;
  return f;
}

bool FrameReader::nextBuffered(Frame& frame) {
  size_t total;
  if (!haveWhole(total)) return false;
  frame = take(total);
  return true;
}

FrameReader::Fill FrameReader::fill() {
  // Keep the partial frame at the front, then read as much as fits.
  if (pos_ > 0) {
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  for (;;) {
    long n = ::recv(s_, buf_.data() + end_, buf_.size() - end_, MSG_DONTWAIT);
    if (n > 0) {
      end_ += static_cast<size_t>(n);
      return Fill::Got;
    }
    if (n == 0) return Fill::Closed;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? Fill::Empty : Fill::Failed;
  }
}

}  // namespace punchlink
