#include "viewhub/cgi_reply_parser.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string_view>

namespace viewhub {
namespace {

constexpr UrlName kUrlParts[] = {
    {0, "cgi"}, {1, "action"}, {2, "category"}, {3, "param"}, {4, "php"}};

constexpr UrlName kCgis[] = {
    {0, "Config.cgi"},
    {1, "PwdGrp.cgi"},
    {2, "param.cgi"},
    {3, "ipcam.cgi"},
    {4, "UserInfo.cgi"},
    {5, "Serial.cgi"},
    {6, "Firmware.cgi"},
    {7, "System.cgi"},
    {8, "Time.cgi"},
    {9, "NetworkBk.cgi"},
    {10, "Factory.cgi"},
    {11, "PTZ.cgi"},
    {12, "Preset.cgi"},
    {13, "Cruise.cgi"},
    {14, "Login.cgi"},
    {15, "Log.cgi"},
    {16, "Image.cgi"},
    {17, "Machine.cgi"},
    {18, "ddns_authenticate_img_final.php"},
    {19, "DDns.cgi"},
    {20, "DVR.cgi"},
    {21, "USB.cgi"},
    {22, "WIFI.cgi"},
};

constexpr UrlName kActions[] = {
    {0, "none"},
    {1, "add"},
    {2, "get"},
    {3, "set"},
    {4, "update"},
    {5, "list"},
    {6, "del"},
    {7, "write"},
    {8, "query"},
    {9, "checkip"},
    {10, "get_dvr_device"},
    {11, "getAllProfile"},
    {12, "getIPInfo"},
    {13, "scanning"},
    {14, "getProfile"},
};

constexpr UrlName kCategories[] = {
    {0, "General"},      {1, "Network"},
    {2, "Network.SNTP"}, {3, "Notification"},
    {4, "DVR.Misc"},     {5, "DVR.Display"},
    {6, "DVR.Camera"},   {7, "DVR"},
    {8, "Video"},        {9, "Audio"},
    {10, "Properties"},  {11, "Camera.System"},
    {12, "Camera"},      {13, "Misc.DaylightSaving"},
    {14, "IVS"},         {15, "*"},
};

// Orders in which names are tried: a longer name that contains a shorter one (or
// begins with it) must come first.
constexpr int kCgiMatchOrder[] = {0,  1,  3,  2,  4,  5,  6,  7,  8,  9,  10,
                                  11, 12, 13, 14, 15, 16, 17, 19, 20, 21, 22};
constexpr int kCategoryMatchOrder[] = {0, 2, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// URL texts are short; a token name found later than this is not one of ours.
constexpr size_t kUrlSearchLimit = 1023;
constexpr size_t kCgiTokenSize = 256;
constexpr size_t kActionTokenSize = 32;
constexpr size_t kCategoryTokenSize = 256;

template <size_t N>
void fillTable(UrlName (&table)[N], const UrlName* from, size_t count) {
  std::fill(std::begin(table), std::end(table), UrlName{0, nullptr});
  std::copy(from, from + count, table);
}

bool copyToken(std::string_view token, char* out, size_t outSize) {
  if (!out || token.size() + 1 > outSize) return false;
  std::memcpy(out, token.data(), token.size());
  out[token.size()] = '\0';
  return true;
}

int actionFromToken(const char* token) {
  if (std::strstr(token, "get_dvr_device")) return 10;
  if (std::strstr(token, "get")) return kActionGet;
  if (std::strstr(token, "set")) return kActionSet;
  return 0;
}

struct NameCode {
  const char* name;
  int code;
};

int codeByPrefix(const char* text, const NameCode* names, size_t count) {
  if (!text) return 255;
  for (size_t i = 0; i < count; ++i)
    if (strncasecmp(text, names[i].name, std::strlen(names[i].name)) == 0) return names[i].code;
  return 255;
}

}  // namespace

CgiReplyParser::CgiReplyParser() {
  fillTable(urlParts_, kUrlParts, std::size(kUrlParts));
  fillTable(cgis_, kCgis, std::size(kCgis));
  fillTable(actions_, kActions, std::size(kActions));
  fillTable(categories_, kCategories, std::size(kCategories));
}

int readReplyHead(const char* answer, size_t length, std::vector<std::string>& lines) {
  lines.clear();
  if (!answer) return 0;
  std::string_view rest(answer, strnlen(answer, length));
  std::vector<std::string_view> all;
  while (!rest.empty()) {
    const size_t cut = rest.find('\n');
    const std::string_view line = rest.substr(0, cut);
    if (!line.empty()) all.push_back(line);
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  if (all.empty()) return 0;
  if (all[0][0] != '0') {
    // Devices report failures as negative numbers. Anything else in this place is
    // not an answer we understand, and must never read as success.
    const long code = std::strtol(std::string(all[0]).c_str(), nullptr, 10);
    return code < 0 ? static_cast<int>(std::max<long>(code, INT32_MIN)) : 0;
  }
  if (all.size() < 2 || all[1].substr(0, 2) != "OK") return 0;
  for (size_t i = 2; i < all.size(); ++i) lines.emplace_back(all[i]);
  return 1;
}

int CgiReplyParser::CheckReplyHead(const char* answer, size_t length, char* outText,
                                   size_t outSize) {
  std::vector<std::string> lines;
  const int head = readReplyHead(answer, length, lines);
  if (head != 1) return head;
  if (outText && outSize > 0) {
    const std::string third = lines.empty() ? std::string() : lines[0];
    const size_t n = std::min(third.size(), outSize - 1);
    std::memcpy(outText, third.data(), n);
    outText[n] = '\0';
  }
  return 1;
}

int CgiReplyParser::GetUrlToken(const char* text, const char* name, char* out, size_t outSize,
                                size_t& position) {
  if (!text || !name) return 0;
  const size_t length = std::strlen(text);
  if (position > length) return 0;
  const char* found = std::strstr(text + position, name);
  if (!found || static_cast<size_t>(found - text) > kUrlSearchLimit) return 0;
  const size_t at = static_cast<size_t>(found - text);

  if (std::strcmp(name, "php") == 0) {
    if (!copyToken(text, out, outSize)) return 0;
    position = 1;
    return 1;
  }
  if (std::strncmp(name, "cgi", 3) == 0) {
    if (std::strstr(text, "Login.cgi")) {
      if (!copyToken(text, out, outSize)) return 0;
      position = at;
      return 1;
    }
    const char* question = std::strchr(found, '?');
    if (!question || static_cast<size_t>(question - text) > kUrlSearchLimit) return 0;
    if (!copyToken(std::string_view(text, static_cast<size_t>(question - text)), out, outSize))
      return 0;
    position = static_cast<size_t>(question - text);
    return 1;
  }
  const char* equals = std::strchr(found, '=');
  if (!equals || static_cast<size_t>(equals - text) > kUrlSearchLimit) return 0;
  const char* amp = std::strchr(equals, '&');
  const size_t end = amp ? static_cast<size_t>(amp - text) : length;
  if (end > kUrlSearchLimit) return 0;
  const size_t begin = static_cast<size_t>(equals - text) + 1;
  if (!copyToken(std::string_view(text + begin, end - begin), out, outSize)) return 0;
  position = end;
  return 1;
}

int CgiReplyParser::ParseReply(const char* url, const char* answer, size_t length, void* out,
                               int clear) {
  if (!url) return 0;
  // The working text starts after the host: "cgi-bin/Config.cgi?action=...".
  std::string_view work(url);
  if (work.size() >= 7 && strncasecmp(url, "http://", 7) == 0) work.remove_prefix(7);
  const size_t slash = work.find('/');
  work = slash == std::string_view::npos ? std::string_view() : work.substr(slash + 1);
  const std::string text(work);

  size_t position = 0;
  std::string token(kCgiTokenSize, '\0');
  int cgi = -1;
  if (GetUrlToken(text.c_str(), "cgi", token.data(), token.size(), position)) {
    for (int id : kCgiMatchOrder) {
      if (std::strstr(token.c_str(), kCgis[id].name)) {
        cgi = id;
        break;
      }
    }
    if (cgi < 0) return 0;
  } else if (GetUrlToken(text.c_str(), "php", token.data(), token.size(), position)) {
    cgi = kCgiPhp;
  } else {
    return 0;
  }

  char action[kActionTokenSize] = {};
  const int actionId = GetUrlToken(text.c_str(), "action", action, sizeof(action), position)
                           ? actionFromToken(action)
                           : 0;

  if (cgi != kCgiConfig) return ParseOtherCgi(cgi, actionId, answer, length, out, clear);

  int category = 0;
  if (actionId == kActionGet) {
    std::string name(kCategoryTokenSize, '\0');
    if (GetUrlToken(text.c_str(), "category", name.data(), name.size(), position)) {
      category = -1;
      for (int id : kCategoryMatchOrder) {
        const char* candidate = kCategories[id].name;
        if (strncasecmp(name.c_str(), candidate, std::strlen(candidate)) == 0) {
          category = id;
          break;
        }
      }
      if (category < 0) return 0;
    }
  }
  return ParseConfigCgi(actionId, category, answer, length, out, clear);
}

int ResolutionFromName(const char* text) {
  static constexpr NameCode kNames[] = {{"4CIF", 3}, {"CIF", 2},   {"VGA", 1},  {"QVGA", 0},
                                        {"720P", 5}, {"SXVGA", 6}, {"SXGA", 7}, {"WXGA", 8},
                                        {"4CGA", 9}, {"CGA", 10}};
  return codeByPrefix(text, kNames, std::size(kNames));
}

int QualityFromName(const char* text) {
  static constexpr NameCode kNames[] = {{"BEST", 0}, {"HIGH", 1}, {"NORMAL", 2}, {"BASIC", 3}};
  return codeByPrefix(text, kNames, std::size(kNames));
}

}  // namespace viewhub
