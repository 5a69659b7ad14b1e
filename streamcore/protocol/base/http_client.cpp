// The command client of the login request and the legacy families: one GET with
// Basic authorization over a fresh connection (or the binary request of family
// 3), and the answer body handed back. A caller's body (configuration blocks,
// serial key bytes) follows the GET's head with its Content-Length; a family-3
// request carries everything in its own bytes, so no body is added to it.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "streamcore/protocol/base/base64.h"
#include "streamcore/protocol/base/device_types.h"
#include "streamcore/protocol/base/http_text.h"
#include "streamcore/protocol/base/live_reader.h"
#include "streamcore/protocol/base/socket_api.h"
#include "streamcore/protocol/base/trace_hook.h"

namespace streamcore {

namespace {

constexpr int kHeadReceiveSize = 2000;
constexpr int kHeadReceiveCount = 100;
constexpr uint32_t kBinaryHead = 14;
constexpr int kBinaryReceiveCount = 30;
constexpr int kBinaryReceiveWaitSec = 15;
constexpr char kEmptyLoginAuth[] = "Og==";  // base64 of ":"

struct SocketCloser {
  Socket& s;
  bool keep = false;
  ~SocketCloser() {
    if (!keep) platform::net::closeSocket(s);
  }
};

// The Authorization value, or nothing when the credentials cannot be encoded.
std::optional<std::string> basicAuthorization(const MediaDataRec& rec) {
  if (rec.chUser[0] == '\0' || rec.chPassword[0] == '\0') return std::string(kEmptyLoginAuth);
  std::string pair =
      std::string(FieldText(rec.chUser)) + ":" + std::string(FieldText(rec.chPassword));
  return Base64Encode(pair);
}

// Receives exactly `want` bytes into `dst`, at most `tries` receives, each after
// a wait of `waitSec`. False on a failed or closed receive, or when the tries run out.
bool receiveExactly(SocketAPI& api, Socket s, char* dst, uint32_t want, int waitSec, int& tries) {
  uint32_t got = 0;
  while (got < want) {
    if (tries-- <= 0) return false;
    int n = api.recv(s, dst + got, static_cast<int>(want - got), waitSec);
    if (n <= 0) return false;
    got += static_cast<uint32_t>(n);
  }
  return true;
}

int binaryAnswer(SocketAPI& api, MediaDataRec& rec, char* buffer,
                 const CommandClientProfile& profile, char* answer, uint32_t answerCap,
                 uint32_t* answerLen) {
  const uint32_t kAnswerBuffer = profile.replyBuffer;
  int tries = kBinaryReceiveCount;
  if (!receiveExactly(api, rec.hCmdSocket, buffer, kBinaryHead, kBinaryReceiveWaitSec, tries)) {
    return tries < 0 ? 0 : profile.networkFailure;
  }
  const uint8_t* head = reinterpret_cast<const uint8_t*>(buffer);
  uint32_t bodyLen = head[12] | (uint32_t{head[13]} << 8);
  int16_t status = static_cast<int16_t>(head[8] | (head[9] << 8));
  bool headOk = std::memcmp(buffer, "QMX847B", 8) == 0;
  if (bodyLen == 0) {
    if (answerLen) *answerLen = 0;
    return headOk && status >= 0 ? 1 : 0;
  }
  if (bodyLen > kAnswerBuffer - kBinaryHead) return 0;
  if (!receiveExactly(api, rec.hCmdSocket, buffer + kBinaryHead, bodyLen, kBinaryReceiveWaitSec,
                      tries)) {
    return tries < 0 ? 0 : profile.networkFailure;
  }
  // The body is handed back even when the head reports failure.
  if (answer) {
    if (bodyLen > answerCap) return 0;
    std::memcpy(answer, buffer + kBinaryHead, bodyLen);
  }
  if (answerLen) *answerLen = bodyLen;
  return headOk && status >= 0 ? 1 : 0;
}

}  // namespace

const CommandClientProfile kLiveClientProfile{40960, &HttpStatusToError, -24, -25};

int LiveReader::RequestAndRespondCmd(MediaDataHolder& holder, const char* request,
                                     uint32_t requestLen, const uint8_t* body, uint32_t bodyLen,
                                     char* answer, uint32_t answerCap, uint32_t* answerLen,
                                     uint32_t sendTimeoutSec, uint32_t recvTimeoutSec,
                                     int /*unused*/) {
  MediaDataRec* rec = holder.pMediaDataRec.get();
  if (!rec || !request) return 0;
  const CommandClientProfile& profile = *pClientProfile;
  const uint32_t kAnswerBuffer = profile.replyBuffer;
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kAnswerBuffer + 1]());
  if (!buffer) {
    TraceHook(nullptr, 1, "???#%d QMX CH%d: malloc faild, ::GetLastError()=%d. \n", 0, nChannel, 0);
    if (answerLen) *answerLen = 0;
    return profile.allocationFailure;
  }
  const bool binary = GetProtocolFamily(rec->wWebServer) == FAMILY_BINARY;

  std::string http;
  if (!binary) {
    std::string_view path(request);
    std::string_view host = FieldText(rec->chHost);
    std::optional<std::string> auth = basicAuthorization(*rec);
    if (HasLineBreak(path) || HasLineBreak(host) || FieldUnterminated(rec->chHost) || !auth) {
      // Refused before sending: a line break would forge header lines, a host
      // without its terminator would be read past its field by the resolver,
      // and credentials that cannot be encoded would send a malformed header.
      platform::net::closeSocket(rec->hCmdSocket);
      return 0;
    }
    http.reserve(512);
    http.append("GET ").append(path).append(" HTTP/1.1\r\n");
    http.append("Accept: */* \r\n");
    http.append("Accept-Language: zh-tw\r\n");
    http.append("Accept-Encoding: gzip, deflate\r\n");
    http.append(
        "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; SV1; .NET CLR "
        "1.1.4322)\r\n");
    http.append("Host: ").append(host).append("\r\n");
    http.append("Connection: Keep-Alive\r\n");
    // Configuration blocks and serial key bytes travel as a body behind the head;
    // the method stays GET, as the legacy devices expect.
    const bool withBody = body && bodyLen > 0;
    if (withBody) http.append("Content-Length: ").append(std::to_string(bodyLen)).append("\r\n");
    http.append("Authorization: Basic ").append(*auth).append("\r\n\r\n");
    if (withBody) http.append(reinterpret_cast<const char*>(body), bodyLen);
  }

  SocketAPI api(pStopEvent);
  // A connection left open by a "/NetworkBk.cgi" request is used as it is.
  if (rec->hCmdSocket == kNoSocket &&
      api.connect(rec->hCmdSocket, rec->chHost, static_cast<uint16_t>(rec->dwPort), kSocketTcp,
                  static_cast<int>(recvTimeoutSec), rec->nIsNATConn) != 1) {
    TraceHook(nullptr, 1, "#?%d LiveReader.RequestAndRespondCmd: faild, . \n", 0);
    platform::net::closeSocket(rec->hCmdSocket);
    return profile.networkFailure;
  }
  SocketCloser closer{rec->hCmdSocket};

  const char* out = binary ? request : http.data();
  int outLen = binary ? static_cast<int>(requestLen) : static_cast<int>(http.size());
  if (api.send(rec->hCmdSocket, out, outLen, static_cast<int>(sendTimeoutSec)) != outLen) {
    TraceHook(nullptr, 1, "#?%d LiveReader.RequestAndRespondCmd: faild. \n", 0);
    return profile.networkFailure;
  }

  if (!binary) {
    std::string_view path(request);
    if (StartsWithNoCase(path, "/RebootServer.cgi") || StartsWithNoCase(path, "/Reboot.cgi")) {
      return 1;
    }
    if (StartsWithNoCase(path, "/NetworkBk.cgi")) {
      closer.keep = true;
      return 1;
    }
  }

  if (binary) {
    return binaryAnswer(api, *rec, buffer.get(), profile, answer, answerCap, answerLen);
  }

  // The answer head.
  uint32_t held = 0;
  size_t headEnd = std::string_view::npos;
  for (int i = 0; i < kHeadReceiveCount && held < kAnswerBuffer; ++i) {
    int want = static_cast<int>(std::min<uint32_t>(kHeadReceiveSize, kAnswerBuffer - held));
    int n = api.recv(rec->hCmdSocket, buffer.get() + held, want, static_cast<int>(recvTimeoutSec));
    if (n <= 0) {
      TraceHook(nullptr, 1, "#?%d LiveReader.RequestAndRespondCmd: faild. \n", 0);
      return profile.networkFailure;
    }
    held += static_cast<uint32_t>(n);
    headEnd = FindHeadEnd(std::string_view(buffer.get(), held));
    if (headEnd != std::string_view::npos) break;
  }
  if (headEnd == std::string_view::npos) return 0;

  std::string_view head(buffer.get(), headEnd);
  std::optional<int> status = ParseHttpStatus(head);
  if (!status) return 0;
  if (*status != 200) return profile.statusToResult(*status);

  std::optional<uint32_t> contentLength = FindContentLength(head);
  if (!contentLength || *contentLength == 0) {
    if (answerLen) *answerLen = 0;
    return 1;
  }
  if (HasMakerBanner(head)) rec->bMakerServer = 1;
  TraceHook(nullptr, 1, "#?%d LiveReader.RequestAndRespondCmd: CONTENT-LENGTH=%d. \n", 0,
            static_cast<int>(*contentLength));
  const uint32_t wanted = *contentLength;
  if (wanted > kAnswerBuffer) return 0;

  uint32_t got = held - static_cast<uint32_t>(headEnd);
  std::memmove(buffer.get(), buffer.get() + headEnd, got);
  if (answer) {
    while (got < wanted) {
      int n = api.recv(rec->hCmdSocket, buffer.get() + got, static_cast<int>(wanted - got),
                       static_cast<int>(recvTimeoutSec));
      if (n <= 0) {
        TraceHook(nullptr, 1, "#?%d LiveReader.RequestAndRespondCmd: faild. \n", 0);
        return profile.networkFailure;
      }
      got += static_cast<uint32_t>(n);
    }
  }
  TraceHook(nullptr, 1, "#?%d LiveReader.RequestAndRespondCmd: dwGotDataLength=%d. \n", 0,
            static_cast<int>(got));
  if (got != wanted) return 0;
  // The caller's buffer bounds what is handed back; an answer that does not fit
  // is refused rather than cut.
  if (answer && got > answerCap) return 0;
  if (answerLen) *answerLen = got;
  if (answer) std::memcpy(answer, buffer.get(), got);
  return 1;
}

}  // namespace streamcore
