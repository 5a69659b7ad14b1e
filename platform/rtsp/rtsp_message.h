// Text-level pieces of the RTSP client: URLs, replies, SDP, Transport and Session
// headers, and the Authorization header. Pure functions, so each can be tested
// alone against the texts real servers send.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::rtsp {

// Bounds on what a device may send us; a reply beyond them is refused.
inline constexpr size_t kMaxHeadBytes = 16 * 1024;
inline constexpr size_t kMaxBodyBytes = 64 * 1024;

// True when the text holds CR or LF (which would let it add lines to a request).
bool hasLineBreak(std::string_view text);

struct Url {
  std::string host;
  uint16_t port = 554;
  std::string path;  // from the first "/" after the authority; "/" when none
};
// "rtsp://[user[:pass]@]host[:port][/path]"; credentials in the URL are ignored.
// `defaultPort` applies when the URL names none (0 keeps 554).
bool parseUrl(std::string_view text, uint16_t defaultPort, Url& out);

struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // First header of that name, without regard to case; empty when absent.
  std::string_view header(std::string_view name) const;
  std::vector<std::string_view> headersNamed(std::string_view name) const;
};

enum class Parse { Incomplete, Complete, Bad };
// Parses one reply at the start of `data` ("RTSP/1.0 200 OK" ... CRLF CRLF and a
// Content-Length body). On Complete, `consumed` is the reply's size in bytes.
Parse parseReply(std::string_view data, Reply& out, size_t& consumed);

struct SdpMedia {
  std::string kind;  // "video", "audio", ...
  int payloadType = -1;
  std::string encoding;  // from a=rtpmap, e.g. "H264"
  int clockRate = 0;
  std::string control;  // a=control value, may be relative
};
struct Sdp {
  std::string control;  // session-level a=control
  std::vector<SdpMedia> media;
};
Sdp parseSdp(std::string_view text);

// The URL a SETUP for `control` goes to, given the content base (or request URL).
std::string resolveControl(std::string_view base, std::string_view control);

struct Transport {
  bool interleaved = false;
  int channel0 = -1, channel1 = -1;
  int serverPort0 = -1, serverPort1 = -1;
};
Transport parseTransport(std::string_view value);

struct SessionHeader {
  std::string id;
  uint32_t timeoutSeconds = 60;
};
SessionHeader parseSession(std::string_view value);

struct Challenge {
  enum class Scheme { None, Basic, Digest } scheme = Scheme::None;
  std::string realm, nonce, opaque, algorithm;
  bool qopAuth = false;
};
// Picks Digest over Basic among the WWW-Authenticate values.
Challenge parseChallenge(const std::vector<std::string_view>& values);

// The Authorization header value for one request. `nonceCount` counts the requests
// made with this nonce (Digest with qop=auth); `cnonce` is the client nonce.
std::string authorization(const Challenge& challenge, std::string_view user,
                          std::string_view password, std::string_view method, std::string_view uri,
                          uint32_t nonceCount, std::string_view cnonce);

// "OPTION:SET_PARAMETER&name=value" (alone or inside a URL) -> "name=value"; empty
// when the marker is missing or the value part is empty.
std::string setParameterBody(std::string_view text);

}  // namespace platform::rtsp
