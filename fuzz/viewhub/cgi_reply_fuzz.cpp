// CGI answers (and the URLs they belong to) through every record the parser fills:
// the first byte picks the request, the rest is the device's answer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "viewhub/cgi_reply_parser.h"
#include "viewhub/viewhub.h"

namespace {

const char* const kUrls[] = {
    "http://127.0.0.1/cgi-bin/Config.cgi?action=get&category=Video.*",
    "http://127.0.0.1/cgi-bin/Config.cgi?action=get&category=Network.SNTP.*",
    "http://127.0.0.1/cgi-bin/NetworkBk.cgi?action=query&type=hdd_list",
    "http://127.0.0.1/cgi-bin/NetworkBk.cgi?action=query&type=search_list&list_num=20",
};

// An answer is read as a disk list or as a search list, decided by its first key
// line that is not an event id; only the second kind leaves a chain to free.
bool leavesChain(const char* answer, size_t length) {
  std::vector<std::string> lines;
  if (viewhub::readReplyHead(answer, length, lines) != 1) return false;
  for (const std::string& line : lines) {
    int n;
    char rest[2];
    if (std::sscanf(line.c_str(), "EVENT_ID=%1[^\n]", rest) == 1) continue;
    return std::sscanf(line.c_str(), "ACTIVE=%d", &n) != 1 &&
           std::sscanf(line.c_str(), "HDD=%d", &n) != 1;
  }
  return false;
}

void freeChain(NetworkBkList& list) {
  for (NetworkBkEntry* e = list.list.pHead; e;) {
    NetworkBkEntry* next = e->pNext;
    std::free(e);
    e = next;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t selector = data[0];
  const char* answer = reinterpret_cast<const char*>(data + 1);
  const size_t length = size - 1;
  viewhub::CgiReplyParser parser;

  if (selector >= 0x80) {
    // The bytes as a URL of their own, answered with a good head and no lines.
    const std::string url(answer, length);
    NetworkBkList list{};
    parser.ParseReply(url.c_str(), "0\nOK\n", 5, &list, 1);
    char text[64];
    parser.CheckReplyHead(answer, length, text, sizeof(text));
    return 0;
  }
  const int which = selector % 4;
  alignas(8) uint8_t record[256] = {};
  parser.ParseReply(kUrls[which], answer, length, record, 1);
  if (which >= 2 && leavesChain(answer, length))
    freeChain(*reinterpret_cast<NetworkBkList*>(record));
  return 0;
}
