// Status texts come from devices: every record kind must take any bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "viewhub/status_text.h"
#include "viewhub/viewhub.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int type = data[0] % 8;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);

  switch (type) {
    case statustext::kLogList: {
      auto log = std::make_unique<LogList>();
      *log = LogList{};
      // Two pages, as the query worker sends them.
      statustext::ParseStatusText(text.c_str(), '\n', type, log.get());
      statustext::ParseStatusText(text.c_str(), '\n', type, log.get());
      for (LogListEntry* e : log->apEntries) std::free(e);
      break;
    }
    case statustext::kSearchList: {
      NetworkBkList list{};
      statustext::ParseStatusText(text.c_str(), '\n', type, &list);
      for (NetworkBkEntry* e = list.list.pHead; e;) {
        NetworkBkEntry* next = e->pNext;
        std::free(e);
        e = next;
      }
      break;
    }
    case statustext::kPathMatch: {
      char path[32] = "\\Storage Card\\Video\\x.qmx";
      statustext::ParseStatusText(text.c_str(), '\n', type, path);
      break;
    }
    default: {
      alignas(8) uint8_t record[sizeof(DownloadInfo)] = {};
      statustext::ParseStatusText(text.c_str(), '\n', type, record);
      break;
    }
  }
  char ansi[16];
  statustext::Utf8ToAnsi(text.c_str(), ansi, sizeof(ansi));
  char16_t wide[16];
  statustext::Utf8ToWide(text.c_str(), wide, 16);
  return 0;
}
