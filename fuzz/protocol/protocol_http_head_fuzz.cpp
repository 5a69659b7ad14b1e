// HTTP answer heads as devices send them.
#include <cstdint>
#include <string_view>

#include "streamcore/protocol/base/http_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  size_t end = streamcore::FindHeadEnd(bytes);
  std::string_view head = end == std::string_view::npos ? bytes : bytes.substr(0, end);
  if (auto status = streamcore::ParseHttpStatus(head)) streamcore::HttpStatusToError(*status);
  if (auto length = streamcore::FindContentLength(head)) {
    // A length is only ever read from a header line, never past the head.
    if (head.find(':') == std::string_view::npos) __builtin_trap();
    (void)length;
  }
  if (auto value = streamcore::FindHeaderValue(head, "Server")) {
    if (value->data() < head.data() || value->data() + value->size() > head.data() + head.size()) {
      __builtin_trap();
    }
  }
  streamcore::HasMakerBanner(head);
  streamcore::HasLineBreak(bytes);
  return 0;
}
