// Answers to device CGI requests: which CGI, action and category an answer
// belongs to (read from the request URL), the answer head ("0", "OK"), and the
// parse of the key lines into the caller's record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace viewhub {

// Device clock settings of a Config.cgi "Network.SNTP" answer.
struct SntpConfig {
  int32_t nGmt;
  int32_t nGmtOffset;
  int32_t nMethod;  // 0 AUTOMATIC, 1 MANUAL
  char chServerName[32];
};

struct UrlName {
  int32_t id;
  const char* name;
};

// Ids of the CGI, action and category tables.
inline constexpr int kCgiConfig = 0;
inline constexpr int kCgiNetworkBk = 9;
inline constexpr int kCgiPhp = 18;
inline constexpr int kActionGet = 2;
inline constexpr int kActionSet = 3;
inline constexpr int kCategoryNetworkSntp = 2;
inline constexpr int kCategoryVideo = 8;

class CgiReplyParser {
 public:
  CgiReplyParser();
  virtual ~CgiReplyParser() = default;

  virtual int IsReady() { return 1; }
  // 1 or more: the answer was accepted (and parsed into `out` when given);
  // 0 or less: failure (the answer head's own negative number where it has one).
  virtual int ParseReply(const char* url, const char* answer, size_t length, void* out, int clear);
  // One token of the URL's working text, searched from `position` (updated).
  virtual int GetUrlToken(const char* text, const char* name, char* out, size_t outSize,
                          size_t& position);
  virtual int ParseConfigCgi(int action, int category, const char* answer, size_t length, void* out,
                             int clear);
  virtual int ParseOtherCgi(int cgi, int action, const char* answer, size_t length, void* out,
                            int clear);
  // The head rule alone; the third line goes to outText when given.
  virtual int CheckReplyHead(const char* answer, size_t length, char* outText, size_t outSize);

  const UrlName* urlParts() const { return urlParts_; }
  const UrlName* cgiNames() const { return cgis_; }
  const UrlName* actionNames() const { return actions_; }
  const UrlName* categoryNames() const { return categories_; }

 private:
  UrlName urlParts_[10];
  UrlName cgis_[30];
  UrlName actions_[20];
  UrlName categories_[20];
};

// The answer head: lines split at "\n" (empty lines vanish). Returns 1 and the
// key lines (third line on) for a "0" / "OK" head; else the first line's negative
// number, or 0.
int readReplyHead(const char* answer, size_t length, std::vector<std::string>& lines);

int ResolutionFromName(const char* text);
int QualityFromName(const char* text);

}  // namespace viewhub
