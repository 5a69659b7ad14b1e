#include "platform/rtsp/rtsp_interleave.h"

#include <algorithm>
#include <cstring>

namespace platform::rtsp {

void InterleaveTracker::feed(const uint8_t* data, size_t size) {
  while (size > 0) {
    if (remaining_ > 0) {
      const size_t take = std::min(remaining_, size);
      remaining_ -= take;
      data += take;
      size -= take;
      continue;
    }
    if (headerHave_ > 0) {
      header_[headerHave_++] = *data++;
      --size;
      if (headerHave_ == 4) {
        remaining_ = (static_cast<size_t>(header_[2]) << 8) | header_[3];
        headerHave_ = 0;
      }
      continue;
    }
    // Between packets: text (a reply) runs until the next "$", as the reader sees it.
    const void* dollar = std::memchr(data, '$', size);
    if (!dollar) return;
    const size_t skip = static_cast<size_t>(static_cast<const uint8_t*>(dollar) - data);
    data += skip + 1;
    size -= skip + 1;
    header_[0] = '$';
    headerHave_ = 1;
  }
}

}  // namespace platform::rtsp
