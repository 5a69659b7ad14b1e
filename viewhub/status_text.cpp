#include "viewhub/status_text.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/text.h"
#include "viewhub/viewhub.h"

namespace statustext {
namespace {

// Devices send keys of at most this many characters and values of at most this
// many; longer parts are cut.
constexpr size_t kKeyMax = 19;
constexpr size_t kValueMax = 511;

std::vector<std::string> splitLines(const char* text, char separator) {
  std::vector<std::string> lines;
  std::string_view rest(text);
  while (!rest.empty()) {
    const size_t cut = rest.find(separator);
    const std::string_view line = rest.substr(0, cut);
    if (!line.empty()) lines.emplace_back(line);
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return lines;
}

bool equalsNoCase(const std::string& a, const char* b) {
  return strcasecmp(a.c_str(), b) == 0;
}

// Reads "year/month/day hour:minute:second"; fields the text does not supply stay.
void readDateTime(const std::string& value, platform::SystemTime& out) {
  int f[6];
  const int n =
      std::sscanf(value.c_str(), "%d/%d/%d %d:%d:%d", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5]);
  uint16_t* fields[6] = {&out.wYear, &out.wMonth,  &out.wDay,
                         &out.wHour, &out.wMinute, &out.wSecond};
  for (int i = 0; i < n; ++i) *fields[i] = static_cast<uint16_t>(f[i]);
}

// Reads "%d %d yyyy/mm/dd hh:mm:ss %d text" into a log entry; what does not
// match keeps its zeros.
void readLogEntry(const std::string& line, LogListEntry& e) {
  std::sscanf(line.c_str(), "%d %d %hu/%hu/%hu %hu:%hu:%hu %d %31[^\n]", &e.nType, &e.nCode,
              &e.stTime.wYear, &e.stTime.wMonth, &e.stTime.wDay, &e.stTime.wHour, &e.stTime.wMinute,
              &e.stTime.wSecond, &e.nExtra, e.chText);
}

}  // namespace

void readSearchEntry(const char* line, NetworkBkEntry& e) {
  std::sscanf(line, "%15s %d %hu/%hu/%hu %hu:%hu:%hu", e.chKind, &e.nChannel, &e.stTime.wYear,
              &e.stTime.wMonth, &e.stTime.wDay, &e.stTime.wHour, &e.stTime.wMinute,
              &e.stTime.wSecond);
}

NetworkBkEntry* appendSearchEntry(NetworkBkList& list) {
  auto* entry = static_cast<NetworkBkEntry*>(std::calloc(1, sizeof(NetworkBkEntry)));
  if (!entry) return nullptr;
  if (!list.list.pHead) {
    list.list.pHead = entry;
  } else {
    entry->pPrev = list.list.pTail;
    list.list.pTail->pNext = entry;
  }
  list.list.pTail = entry;
  return entry;
}

namespace {

void parseLogPage(const std::vector<std::string>& lines, LogList& log) {
  // Entries go only into slots that a "Current.Count=" line has announced, so a
  // device can neither push the index past the lent array nor leak an entry that
  // the count does not cover.
  int next = std::clamp(log.nCount, 0, kLogListCapacity);
  for (const std::string& line : lines) {
    if (line.find("String.Length=") != std::string::npos) continue;
    if (const size_t at = line.find("Current.Count="); at != std::string::npos) {
      long long n;
      if (std::sscanf(line.c_str() + at, "Current.Count=%lld", &n) != 1) continue;
      // A page adds entries; a negative count would drop entries already handed
      // out of the count's reach, where nobody frees them.
      const int before = std::clamp(log.nCount, 0, kLogListCapacity);
      const int after = static_cast<int>(std::clamp<long long>(
          before + std::clamp<long long>(n, 0, kLogListCapacity), 0, kLogListCapacity));
      for (int i = before; i < after; ++i) log.apEntries[i] = nullptr;
      log.nCount = after;
      next = before;
      continue;
    }
    if (const size_t at = line.find("Percent="); at != std::string::npos) {
      std::sscanf(line.c_str() + at, "Percent=%d", &log.nPercent);
      continue;
    }
    if (line.find("EVENT_ID=") != std::string::npos) continue;
    if (next >= log.nCount) continue;
    auto* entry = static_cast<LogListEntry*>(std::calloc(1, sizeof(LogListEntry)));
    if (!entry) return;
    log.apEntries[next++] = entry;
    readLogEntry(line, *entry);
  }
}

void parseSearchPage(const std::vector<std::string>& lines, NetworkBkList& list) {
  for (const std::string& line : lines) {
    if (line.find("String.Length=") != std::string::npos) continue;
    if (const size_t at = line.find("Current.Count="); at != std::string::npos) {
      std::sscanf(line.c_str() + at, "Current.Count=%d", &list.list.nCount);
      continue;
    }
    if (const size_t at = line.find("Percent="); at != std::string::npos) {
      std::sscanf(line.c_str() + at, "Percent=%d", &list.list.nPercent);
      continue;
    }
    if (list.list.nCount <= 0) continue;
    NetworkBkEntry* entry = appendSearchEntry(list);
    if (!entry) return;
    readSearchEntry(line.c_str(), *entry);
  }
}

struct StatusWord {
  const char* value;
  int status;
};
// Status values shared by the kinds that read "Status" (type 1 and 2 differ only
// for "normal" and "error", handled separately).
constexpr StatusWord kStatusWords[] = {
    {"hdd_no_size", 3},
    {"download_first", 4},
    {"download_switch_file", 5},
    {"download_end", 6},
};

// Splits "key=value"; false when either side is empty.
bool splitKeyValue(const std::string& line, std::string& key, std::string& value) {
  const size_t eq = line.find('=');
  if (eq == 0 || eq == std::string::npos) return false;
  key = line.substr(0, std::min(eq, kKeyMax));
  size_t end = line.find('\n', eq + 1);
  if (end == std::string::npos) end = line.size();
  value = line.substr(eq + 1, std::min(end - eq - 1, kValueMax));
  return !value.empty();
}

// "CHn.Title" keys (case matters here): the title number 1-16, else 0.
int titleNumber(const std::string& key) {
  if (key.find(".Title") == std::string::npos) return 0;
  const size_t ch = key.find("CH");
  if (ch == std::string::npos) return 0;
  int n;
  if (std::sscanf(key.c_str() + ch, "CH%d.Title", &n) != 1) return 0;
  return (n >= 1 && n <= 16) ? n : 0;
}

int parseKeyValues(const std::vector<std::string>& lines, int type, void* out) {
  int status = 0;
  auto* info = static_cast<DownloadInfo*>(out);
  std::string key, value;
  for (const std::string& line : lines) {
    if (!splitKeyValue(line, key, value)) continue;

    if (type != kDeviceEvent && equalsNoCase(key, "Status")) {
      if (equalsNoCase(value, "no_record_data")) {
        status = 1;
        break;
      }
      if (equalsNoCase(value, "normal")) {
        if (type == kDownloadInfo) status = 2;
        if (type == kRepairPercent) status = 1;
      } else if (equalsNoCase(value, "error")) {
        if (type == kRepairPercent) status = 2;
      } else {
        for (const StatusWord& w : kStatusWords)
          if (equalsNoCase(value, w.value)) status = w.status;
      }
      continue;
    }
    if (equalsNoCase(key, "File.Path")) {
      if (type == kDownloadInfo && (status == 4 || status == 5)) {
        const size_t n = std::min(value.size(), sizeof(info->chFilePath) - 1);
        std::memcpy(info->chFilePath, value.data(), n);
        info->chFilePath[n] = '\0';
      } else if (type == kPathMatch) {
        // The value is a prefix of the path, so it fits where the path is.
        char* path = static_cast<char*>(out);
        if (strncasecmp(value.c_str(), path, value.size()) == 0) {
          std::memcpy(path, value.c_str(), value.size() + 1);
          status = 7;
        }
      }
      continue;
    }
    if (equalsNoCase(key, "Download.TotalTime")) {
      if (type == kDownloadInfo && status == 4) readDateTime(value, info->stTotalTime);
      continue;
    }
    if (equalsNoCase(key, "Server.Time")) {
      if (type == kDownloadInfo) {
        if (status == 2) readDateTime(value, info->stServerTimeNormal);
        if (status == 4) readDateTime(value, info->stServerTimeFirst);
        if (status == 6) readDateTime(value, info->stServerTimeEnd);
      } else if (type == kDeviceEvent) {
        readDateTime(value, static_cast<DeviceEventRecord*>(out)->stTime);
      }
      continue;
    }
    if (equalsNoCase(key, "Time")) {
      if (type == kDeviceEvent) readDateTime(value, static_cast<DeviceEventRecord*>(out)->stTime);
      continue;
    }
    if (equalsNoCase(key, "DVR.Percent")) {
      if (type == kDownloadInfo) std::sscanf(value.c_str(), "%d", &info->nPercent);
      continue;
    }
    if (equalsNoCase(key, "Repair.Percent")) {
      if (type == kRepairPercent) std::sscanf(value.c_str(), "%d", static_cast<int32_t*>(out));
      continue;
    }
    if (equalsNoCase(key, "Channel")) {
      if (type == kDeviceEvent) {
        unsigned mask;
        if (std::sscanf(value.c_str(), "0x%x", &mask) == 1) {
          auto* event = static_cast<DeviceEventRecord*>(out);
          event->wChannelMask = static_cast<uint16_t>(mask);
          event->bMaskValid = 1;
        }
      }
      continue;
    }
    if (const int n = titleNumber(key); n > 0) {
      if (type == kDownloadInfo) {
        Utf8ToAnsi(value.c_str(), info->chTitles[n - 1], sizeof(info->chTitles[0]));
      } else if (type == kTitles) {
        char* slot = static_cast<char*>(out) + 64 * (n - 1);
        const size_t len = std::min<size_t>(value.size(), 63);
        std::memcpy(slot, value.data(), len);
        slot[len] = '\0';
      }
    }
  }
  if (type == kDownloadInfo) info->bStatus = static_cast<uint8_t>(status);
  return status;
}

}  // namespace

int ParseStatusText(const char* text, char separator, int type, void* out) {
  if (!text || !*text || !out) return 0;
  const std::vector<std::string> lines = splitLines(text, separator);
  switch (type) {
    case kLogList:
      parseLogPage(lines, *static_cast<LogList*>(out));
      return 0;
    case kSearchList:
      parseSearchPage(lines, *static_cast<NetworkBkList*>(out));
      return 0;
    case kDownloadInfo:
    case kRepairPercent:
    case kDeviceEvent:
    case kPathMatch:
    case kTitles:
      return parseKeyValues(lines, type, out);
    default:
      return 0;
  }
}

int Utf8ToWide(const char* utf8, char16_t* out, unsigned capacity) {
  if (!utf8 || !out) return 0;
  const std::u16string wide = platform::utf8ToUtf16(utf8);
  if (wide.size() + 1 > capacity) return 0;
  std::copy(wide.begin(), wide.end(), out);
  out[wide.size()] = u'\0';
  return 1;
}

int Utf8ToAnsi(const char* utf8, char* out, int size) {
  if (!utf8 || !*utf8 || !out || size <= 0) return 0;
  const std::u16string wide = platform::utf8ToUtf16(utf8);
  if (wide.size() + 1 > static_cast<size_t>(size)) return 0;
  const std::string ansi = platform::wideToAnsi(wide);
  if (ansi.size() + 1 > static_cast<size_t>(size)) return 0;
  std::memcpy(out, ansi.c_str(), ansi.size() + 1);
  return 1;
}

}  // namespace statustext
