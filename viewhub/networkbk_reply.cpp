// Answers of the other CGIs. Only NetworkBk.cgi fills a record: the recorder's
// disk list or a page of its search list, both in a NetworkBkList.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "viewhub/cgi_reply_parser.h"
#include "viewhub/status_text.h"
#include "viewhub/viewhub.h"

namespace viewhub {
namespace {

// The two readings of the record overlap: disk numbers lie where the list keeps
// its pointers. One answer is read one way only, so a device that mixes disk
// lines with list lines cannot overwrite a pointer with a disk number.
enum class Reading { Unknown, Disks, List };

bool isEventIdLine(const std::string& line) {
  char rest[2];
  return std::sscanf(line.c_str(), "EVENT_ID=%1[^\n]", rest) == 1;
}

}  // namespace

int CgiReplyParser::ParseOtherCgi(int cgi, int /*action*/, const char* answer, size_t length,
                                  void* out, int clear) {
  std::vector<std::string> lines;
  const int head = readReplyHead(answer, length, lines);
  if (head != 1) return head;
  if (lines.empty() || !out || cgi != kCgiNetworkBk) return 1;

  auto& list = *static_cast<NetworkBkList*>(out);
  Reading reading = Reading::Unknown;
  if (clear) {
    std::memset(&list, 0, sizeof(list));
  } else {
    // Without clearing, new entries continue the caller's chain.
    list.list.nCount = 0;
    if (list.list.pTail) reading = Reading::List;
  }

  for (const std::string& line : lines) {
    int number;
    if (std::sscanf(line.c_str(), "ACTIVE=%d", &number) == 1) {
      if (reading == Reading::List) continue;
      reading = Reading::Disks;
      list.disks.nActive = number;
      continue;
    }
    if (std::sscanf(line.c_str(), "HDD=%d", &number) == 1) {
      if (reading == Reading::List) continue;
      reading = Reading::Disks;
      const int stored = list.disks.nDiskCount;
      if (stored >= 0 && stored < 4) {
        list.disks.anDisks[stored] = number;
        list.disks.nDiskCount = stored + 1;
      }
      continue;
    }
    if (isEventIdLine(line)) continue;
    if (reading == Reading::Disks) continue;
    reading = Reading::List;
    NetworkBkEntry* entry = statustext::appendSearchEntry(list);
    if (!entry) break;  // out of memory: keep what was read so far
    statustext::readSearchEntry(line.c_str(), *entry);
    ++list.list.nCount;
  }
  return 1;
}

}  // namespace viewhub
