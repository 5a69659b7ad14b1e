// Event-log and search-list pages as the recorder might send them: the first
// byte picks the query and its numbers, the rest is split into pages.
#include <cstdint>
#include <string>

#include "streamcore/protocol/dvr/log_query_worker.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t pick = data[0];
  const size_t pageSize = 1 + data[1] * 16;
  data += 2;
  size -= 2;
  std::string text;
  if (pick & 1) {
    streamcore::SearchListPages pages(pick >> 1);
    while (size > 0) {
      const size_t n = size < pageSize ? size : pageSize;
      if (pages.take(data, n, text) != streamcore::SearchListPages::Step::More) break;
      data += n;
      size -= n;
    }
  } else {
    streamcore::EventLogPages pages(pick * 13u, "user");
    while (size > 0) {
      const size_t n = size < pageSize ? size : pageSize;
      if (!pages.take(data, n, text)) break;
      if (pages.fetched() > pick * 13u) __builtin_trap();
      data += n;
      size -= n;
    }
  }
  return 0;
}
