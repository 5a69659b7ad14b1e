// The watch-only status stream of a current device (ViridAriduve.cgi): one HTTP
// connection that carries parts of text, each behind a head with its
// Content-Length. Keep-alive parts hold the channel; a go-live part ends it with
// the device's status lines, which the network thread passes to the caller.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "streamcore/protocol/base/device_types.h"
#include "streamcore/protocol/base/http_text.h"
#include "streamcore/protocol/base/socket_api.h"
#include "streamcore/protocol/cgi/cgi_live_reader.h"

namespace streamcore {

namespace {

constexpr uint32_t kReceiveStep = 2000;
// The network thread keeps this much of the status text for its report; a
// longer text is cut here, at a character boundary, so the report never ends
// in half a character.
constexpr size_t kStatusTextKept = 123;
static_assert(kStatusTextKept < sizeof(MediaDataRec{}.chCallErrorText));

constexpr int kEndChannel = 0;

// Length of the longest prefix of `text` within `room` bytes that does not end
// inside a UTF-8 sequence.
size_t characterBoundary(std::string_view text, size_t room) {
  if (text.size() <= room) return text.size();
  size_t n = room;
  while (n > 0 && (static_cast<uint8_t>(text[n]) & 0xC0) == 0x80) --n;
  return n;
}

// Integer value of a line's leading number ("-2", "1"); 0 when it has none.
int lineValue(std::string_view line) {
  char digits[16] = {};
  const size_t n = std::min(line.size(), sizeof digits - 1);
  std::memcpy(digits, line.data(), n);
  return static_cast<int>(std::strtol(digits, nullptr, 10));
}

// The go-live part: its status lines into the record. 1 = go live, 0 = a
// malformed answer, another value = the device's own code (the channel stays).
int readGoLive(std::string_view text, MediaDataRec& rec) {
  size_t end = text.find('\n');
  const std::string_view first = text.substr(0, end);
  if (first.empty() || first[0] != '0') return lineValue(first);
  if (end == std::string_view::npos) return 0;
  size_t start = end + 1;
  end = text.find('\n', start);
  if (!StartsWithNoCase(text.substr(start, end - start), "OK")) return 0;

  char* status = rec.chCallErrorText;
  std::memset(status, 0, sizeof rec.chCallErrorText);
  size_t used = 0;
  while (end != std::string_view::npos && end + 1 < text.size()) {
    start = end + 1;
    end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
    if (end == std::string_view::npos && line.empty()) break;
    const size_t room = kStatusTextKept - used;
    const size_t take = characterBoundary(line, room > 0 ? room - 1 : 0);
    std::memcpy(status + used, line.data(), take);
    used += take;
    if (take < line.size() || used >= kStatusTextKept) break;
    status[used++] = '\n';
  }
  return 1;
}

}  // namespace

int CgiLiveReader::ReadContentLength(const char* part, uint32_t length, MediaDataHolder& holder) {
  MediaDataRec* rec = holder.pMediaDataRec.get();
  VideoDataRec* video = holder.pVideoDataRec.get();
  if (!rec || !video || !part) return 0;
  const std::string_view bytes(part, length);
  const size_t headEnd = FindHeadEnd(bytes);
  if (headEnd == std::string_view::npos) return 0;
  // Only the reply head starts with a status line; a part's head is header lines
  // alone, so it is read as if behind an empty one.
  const std::string_view head = bytes.substr(0, headEnd);
  const std::optional<uint32_t> contentLength = StartsWithNoCase(head, "HTTP/")
                                                    ? FindContentLength(head)
                                                    : FindContentLength("\n" + std::string(head));
  if (!contentLength) return 0;
  rec->dwContentLength = *contentLength;
  video->counters.dwHeaderLen = static_cast<uint32_t>(headEnd);
  video->counters.dwPacketLen =
      static_cast<uint32_t>(std::min<uint64_t>(uint64_t{headEnd} + *contentLength, UINT32_MAX));
  video->counters.bHeaderParsed = 1;
  return 1;
}

int CgiLiveReader::ReadContentBody(const char* part, uint32_t length, MediaDataHolder& holder) {
  return ReadContentLength(part, length, holder);
}

int CgiLiveReader::ViridAriduve(MediaDataHolder& holder, int readable) {
  MediaDataRec* rec = holder.pMediaDataRec.get();
  VideoDataRec* video = holder.pVideoDataRec.get();
  if (!rec || !video) return 0;
  RecvCounters& c = video->counters;
  char* area = reinterpret_cast<char*>(video->baRecv);
  auto endChannel = [&]() {
    platform::net::closeSocket(rec->hVideoSocket);
    rec->bRemoveFlag = 1;
    rec->bRenderError = 1;
    return kEndChannel;
  };
  rec->bImageFrameReady = 0;
  if (c.dwRecvLen > sizeof video->baRecv) return endChannel();

  const uint32_t held = c.dwRecvLen;
  if (readable && rec->hVideoSocket != kNoSocket) {
    const uint32_t room = static_cast<uint32_t>(sizeof video->baRecv) - held;
    // A part that fills the whole receive area without ending can never be read.
    if (room == 0) return endChannel();
    const uint32_t want = std::min(room, kReceiveStep);
    c.dwWanted = want;
    const long got = platform::net::recvSome(rec->hVideoSocket, area + held, want);
    if (got > 0) {
      c.dwRecvLen += static_cast<uint32_t>(got);
    } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      // The device closed the stream or the connection broke.
      return endChannel();
    }
  }
  if (c.dwRecvLen == 0) return -1;

  // Every complete part held is handled; the rest waits for its bytes.
  for (;;) {
    const std::string_view bytes(area, c.dwRecvLen);
    if (!c.bHeaderParsed) {
      const size_t headEnd = FindHeadEnd(bytes);
      if (headEnd == std::string_view::npos) return 1;  // the head is still coming
      if (ReadContentLength(area, c.dwRecvLen, holder) != 1) {
        // The reply head may come alone, before the first part's own head.
        if (!StartsWithNoCase(bytes, "HTTP/")) return endChannel();
        std::memmove(area, area + headEnd, c.dwRecvLen - headEnd);
        c.dwRecvLen -= static_cast<uint32_t>(headEnd);
        continue;
      }
      if (c.dwPacketLen > sizeof video->baRecv || rec->dwContentLength >= sizeof video->baFrame) {
        return endChannel();  // longer than the receive or the frame area
      }
    }
    if (c.dwRecvLen < c.dwPacketLen) return 1;

    const uint32_t partLen = c.dwPacketLen;
    const uint32_t textLen = rec->dwContentLength;
    std::memcpy(video->baFrame, area + c.dwHeaderLen, textLen);
    video->baFrame[textLen] = 0;
    c.dwAssembledLen = textLen;
    c.dwCarryLen = c.dwRecvLen - partLen;
    std::memmove(area, area + partLen, c.dwCarryLen);
    c.dwRecvLen = c.dwCarryLen;
    c.bHeaderParsed = 0;
    rec->dwByteCount += partLen;
    ++rec->dwImageCount;
    rec->bImageFrameReady = 1;
    // A part is all this channel ever receives: it counts as its video, so the
    // network thread's no-video removal leaves a channel held by keep-alives alone.
    rec->bPacketKind = kPacketVideo;

    const std::string_view text(reinterpret_cast<const char*>(video->baFrame), textLen);
    if (text.find("ViridAriduve=Start") != std::string_view::npos) {
      const int value = readGoLive(text, *rec);
      if (value == 1) {
        rec->nCallErrorCode = 1;
        return endChannel();
      }
      if (value == 0) return endChannel();
      return value;
    }
    // Keep-alives and any other text hold the channel.
    if (c.dwRecvLen == 0) return 1;
  }
}

}  // namespace streamcore
