// RTSP replies, SDP, Transport, Session and WWW-Authenticate texts from a device.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/rtsp/rtsp_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace platform::rtsp;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Reply reply;
  size_t used = 0;
  if (parseReply(text, reply, used) == Parse::Complete) {
    if (used > size) __builtin_trap();
    parseSdp(reply.body);
    parseTransport(reply.header("Transport"));
    parseSession(reply.header("Session"));
    const Challenge c = parseChallenge(reply.headersNamed("WWW-Authenticate"));
    authorization(c, "user", "pass", "DESCRIBE", "rtsp://h/x", 1, "abc");
  }
  parseSdp(text);
  Url url;
  parseUrl(text, 0, url);
  setParameterBody(text);
  return 0;
}
