// The HTTP client of a current device once logged in: every request is a POST
// whose form body is the query. Stream requests (video, status stream, talk-back,
// download) leave the connection open in hCmdSocket for their caller to take.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "streamcore/protocol/base/base64.h"
#include "streamcore/protocol/base/command_builder.h"
#include "streamcore/protocol/base/device_types.h"
#include "streamcore/protocol/base/http_text.h"
#include "streamcore/protocol/base/socket_api.h"
#include "streamcore/protocol/base/trace_hook.h"
#include "streamcore/protocol/cgi/cgi_live_reader.h"

namespace streamcore {

namespace {

// The request line, the headers and the query must fit here together with the terminator, so 1023
// characters is the longest head that goes out.
constexpr size_t kRequestHeadBuffer = 1024;
constexpr uint32_t kPiece = 1400;
// Bounds both directions: a request may be at most 1400 * 500 = 700000 bytes, and the reply head
// must be complete within 500 reads.
constexpr int kMaxPieces = 500;
constexpr char kUserAgent[] =
    "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; SV1; .NET CLR 1.1.4322)";

// The result is in seconds and applies separately to the connect, to each send and to each
// receive, so a whole exchange can last much longer.
int timeoutFor(int pathIndex) {
  return (pathIndex == kCgiPathFirmware || pathIndex == kCgiPathSystem ||
          pathIndex == kCgiPathNetworkBk)
             ? 15
             : 10;
}

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

}  // namespace

// Sends one POST on hCmdSocket, reads the reply head, then picks one of three endings by path and
// action: a stream handed over open, a list read until the connection ends, or a body of the
// announced length. Returns 1 on success, 0 on a local or HTTP failure, or the device's own status
// when that is zero or negative. The two timeout arguments are ignored in favour of timeoutFor.
int CgiLiveReader::RequestAndRespondCmd(MediaDataHolder& holder, const char* request,
                                        uint32_t /*requestLen*/, const uint8_t* body,
                                        uint32_t bodyLen, char* answer, uint32_t answerCap,
                                        uint32_t* answerLen, uint32_t /*sendTimeoutSec*/,
                                        uint32_t /*recvTimeoutSec*/, int /*flag*/) {
  MediaDataRec* rec = holder.pMediaDataRec.get();
  if (!rec || !request) return 0;
  const uint32_t kTransferBuffer = pClientProfile->replyBuffer;

  std::string_view whole(request);
  size_t question = whole.find('?');
  std::string_view path = whole.substr(0, question);
  // The question mark itself is dropped: "/a.cgi?x=1" posts "x=1" to "/a.cgi". Without one, the
  // path is the whole request and the form body is empty.
  std::string_view query =
      question == std::string_view::npos ? std::string_view() : whole.substr(question + 1);
  const int pathIndex = FindCgiPathIndex(path);
  const int timeoutSec = timeoutFor(pathIndex);
  std::string_view host = FieldText(rec->chHost);

  // Every failure closes the connection and tells the progress callback.
  auto fail = [&](int result = 0) {
    platform::net::closeSocket(rec->hCmdSocket);
    if (GetCallback()) CallCallback(GetRemoteStatus(pathIndex, holder), 0, 0);
    return result;
  };

  // The path goes into the request line and the host into a header: a line
  // break in either would let the text forge header lines.
  if (HasLineBreak(path) || HasLineBreak(host) || FieldUnterminated(rec->chHost)) return fail();
  // These two actions are refused before any connection is made. The match runs over the whole
  // request text, so the position of the action among the parameters does not matter.
  if ((pathIndex == kCgiPathFirmware && contains(whole, "action=upgrade")) ||
      (pathIndex == kCgiPathSystem && contains(whole, "action=download"))) {
    return fail();
  }
  std::string auth = "Og==";
  // Both the user and the password must be set for them to be used; with either one empty the
  // default value above is sent.
  if (rec->chUser[0] != '\0' && rec->chPassword[0] != '\0') {
    std::optional<std::string> encoded = Base64Encode(std::string(FieldText(rec->chUser)) + ":" +
                                                      std::string(FieldText(rec->chPassword)));
    if (!encoded) return fail();
    auth = std::move(*encoded);
  }

  char head[kRequestHeadBuffer];
  int headLen = std::snprintf(
      head, sizeof head,
      "POST %.*s HTTP/1.1\r\nAccept: */*\r\nAccept-Language: en-us\r\nUser-Agent: %s\r\n"
      "Host: %.*s:%u\r\nContent-Length: %zu\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Connection: Keep-Alive\r\nAuthorization: Basic %s\r\n\r\n%.*s",
      static_cast<int>(path.size()), path.data(), kUserAgent, static_cast<int>(host.size()),
      host.data(), rec->dwPort, query.size(), auth.c_str(), static_cast<int>(query.size()),
      query.data());
  // snprintf returns the length it wanted to write, so a value equal to the buffer size already
  // means that the last character was cut off.
  if (headLen <= 0 || static_cast<size_t>(headLen) >= sizeof head) return fail();

  // The receives below write at most kTransferBuffer bytes, so the extra zeroed byte always
  // remains as a terminator.
  std::unique_ptr<char[]> transfer(new (std::nothrow) char[kTransferBuffer + 1]());
  if (!transfer) {
    TraceHook(nullptr, 1, "???#%d QMX CH%d: malloc faild, ::GetLastError()=%d. \n", 0, nChannel, 0);
    return fail();
  }
  std::string out(head, static_cast<size_t>(headLen));
  if (body && bodyLen) out.append(reinterpret_cast<const char*>(body), bodyLen);
  if (out.size() > size_t{kPiece} * kMaxPieces) return fail();

  SocketAPI api;
  // A command connection that is already open is reused; only an empty handle leads to a connect.
  if (rec->hCmdSocket == kNoSocket &&
      api.connect(rec->hCmdSocket, rec->chHost, static_cast<uint16_t>(rec->dwPort), kSocketTcp,
                  timeoutSec, rec->nIsNATConn) != 1) {
    return fail();
  }

  int cancelled = 0;
  // Any positive result from send counts as the whole piece having gone out, since the offset
  // advances by the piece size.
  for (size_t sent = 0; sent < out.size();) {
    uint32_t piece = static_cast<uint32_t>(std::min<size_t>(kPiece, out.size() - sent));
    if (api.send(rec->hCmdSocket, out.data() + sent, static_cast<int>(piece), timeoutSec) <= 0) {
      TraceHook(nullptr, 1, "#%d QMX CH%d: RequestAndRespondCmd, error=%d. \n", 0, nChannel, 1);
      return fail();
    }
    sent += piece;
    if (IsCancelled(&cancelled)) return fail();
    // A request of 3000 bytes goes out as 1400, 1400 and 200, which gives 46, 93 and 100 percent.
    // The 100 is held back here because callers get it only once the answer is in.
    int percent = static_cast<int>(sent * 100 / out.size());
    if (GetCallback() && percent != 100) {
      CallCallback(percent, reinterpret_cast<intptr_t>(rec->chHost), 0);
    }
  }

  // The reply head.
  char* buf = transfer.get();
  uint32_t held = 0;
  size_t headEnd = std::string_view::npos;
  for (int i = 0; i < kMaxPieces && held < kTransferBuffer; ++i) {
    int want = static_cast<int>(std::min(kPiece, kTransferBuffer - held));
    int n = api.recv(rec->hCmdSocket, buf + held, want, timeoutSec);
    if (n <= 0) {
      TraceHook(nullptr, 1, "#%d QMX CH%d: RequestAndRespondCmd, error=%d. \n", 0, nChannel, 2);
      return fail();
    }
    held += static_cast<uint32_t>(n);
    // The whole text held so far is searched again after each read, because the blank line that
    // ends the head can be split across two reads.
    headEnd = FindHeadEnd(std::string_view(buf, held));
    if (headEnd != std::string_view::npos) break;
  }
  if (headEnd == std::string_view::npos) return fail();
  std::string_view replyHead(buf, headEnd);
  std::optional<int> status = ParseHttpStatus(replyHead);
  if (!status || *status != 200) return fail();

  if (pathIndex == kCgiPathVideo || pathIndex == kCgiPathViridAriduve) {
    // The stream follows on this connection; hand back what came so far.
    if (!answer || held > answerCap) return fail();
    // The reply head is included, because the status stream's reader parses it from the start of
    // its receive area.
    std::memcpy(answer, buf, held);
    if (answerLen) *answerLen = held;
    return 1;
  }

  std::optional<uint32_t> contentLength = FindContentLength(replyHead);
  if (!contentLength) return fail();
  // headEnd is the offset just past the head: with 1400 bytes held and a head of 200, the first
  // 1200 body bytes are already here and move to the front.
  uint32_t got = held - static_cast<uint32_t>(headEnd);
  std::memmove(buf, buf + headEnd, got);

  if (pathIndex == kCgiPathNetworkBk && contains(whole, "action=download")) {
    if (answer && got > answerCap) return fail();
    // The stream follows on this connection: its reader tells a recorder that
    // closed after the announced length from one that was cut off.
    rec->dwContentLength = *contentLength;
    if (answer) std::memcpy(answer, buf, got);
    if (answerLen) *answerLen = got;
    return 1;
  }

  if (contains(whole, "action=query&type=search_list") ||
      contains(whole, "action=query&type=event_log")) {
    // These lists run to the end of the connection or of the buffer.
    if (got >= kTransferBuffer) return fail();
    // A closed connection, an error and a timeout all end the list normally, and what has arrived
    // is the answer. The announced length must be present but its value is not used.
    while (got < kTransferBuffer) {
      int n =
          api.recv(rec->hCmdSocket, buf + got, static_cast<int>(kTransferBuffer - got), timeoutSec);
      if (GetCallback()) CallCallback(100, reinterpret_cast<intptr_t>(rec->chHost), 0);
      if (n <= 0) break;
      got += static_cast<uint32_t>(n);
      if (IsCancelled(&cancelled)) return fail();
    }
  } else {
    const uint32_t wanted = *contentLength;
    if (wanted > kTransferBuffer) return fail();
    while (got < wanted) {
      int n = api.recv(rec->hCmdSocket, buf + got, static_cast<int>(wanted - got), timeoutSec);
      if (n <= 0) break;
      got += static_cast<uint32_t>(n);
      if (IsCancelled(&cancelled)) break;
      // The loop runs only while got is below wanted, so wanted cannot be zero here. The 64-bit
      // product matters once got passes about 42.9 million, where got * 100 no longer fits in 32
      // bits.
      int percent = static_cast<int>(uint64_t{got} * 100 / wanted);
      if (GetCallback() && percent != 100) {
        CallCallback(percent, reinterpret_cast<intptr_t>(rec->chHost), 0);
      }
    }
    if (got != wanted) return fail();
  }

  if (got == 0) return fail();
  if (!answer || got > answerCap) return fail();
  std::memcpy(answer, buf, got);
  // An answer that fills the buffer exactly is still delivered, but without a terminator, so
  // callers must go by the returned length.
  if (got < answerCap) answer[got] = '\0';
  if (answerLen) *answerLen = got;

  // The answer has been copied out before this check, so the caller can read the device's text
  // even when the status makes the call fail.
  int deviceStatus = DeviceAnswerStatus(std::string_view(buf, got));
  if (deviceStatus <= 0) return fail(deviceStatus);
  if (pathIndex == kCgiPathAudio) return 1;  // the talk-back connection stays open
  if (GetCallback()) CallCallback(100, reinterpret_cast<intptr_t>(rec->chHost), 0);
  platform::net::closeSocket(rec->hCmdSocket);
  return 1;
}

}  // namespace streamcore
