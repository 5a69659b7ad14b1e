/*
 * Picks status codes, header values and leading numbers out of text answers, and keeps one
 * process-wide maker word behind a mutex. The scanners work on views and copy nothing, so a
 * returned view points into the caller's bytes and lives no longer than they do. FindHeaderValue
 * is the shared walk over header lines: the Content-Length reader and the banner check both go
 * through it. The maker word can be changed from another thread while heads are being checked.
 */
#include "streamcore/protocol/base/http_text.h"

#include <algorithm>
#include <charconv>
#include <mutex>

#include "streamcore/protocol/base/device_types.h"

namespace streamcore {

namespace {

std::mutex gMakerMutex;
std::string gMakerWord = "KELMAR";

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

// Lines are cut at the line feed, so a carriage return may remain at the end; it is dropped there
// but not at the front.
std::string_view trim(std::string_view v) {
  while (!v.empty() && isBlank(v.front())) v.remove_prefix(1);
  while (!v.empty() && (isBlank(v.back()) || v.back() == '\r')) v.remove_suffix(1);
  return v;
}

}  // namespace

int32_t LeadingNumber(std::string_view v) {
  while (!v.empty() && isBlank(v.front())) v.remove_prefix(1);
  const bool negative = !v.empty() && v.front() == '-';
  if (!v.empty() && (v.front() == '-' || v.front() == '+')) v.remove_prefix(1);
  int64_t value = 0;
  for (char c : v) {
    if (c < '0' || c > '9') break;
    // Clamping after each digit keeps the next product near 21 billion at most, so a digit string
    // of any length cannot overflow the 64-bit value.
    value = std::min<int64_t>(value * 10 + (c - '0'), 0x7FFFFFFF);
  }
  return static_cast<int32_t>(negative ? -value : value);
}

std::string_view FirstWord(std::string_view text) {
  // Without a blank the search gives npos and the whole text is returned; a text that starts with
  // a blank gives an empty word.
  return text.substr(0, text.find_first_of(" \t"));
}

size_t FindHeadEnd(std::string_view bytes) {
  size_t at = bytes.find("\r\n\r\n");
  // npos goes back unchanged, since adding 4 would wrap it round to a small, valid-looking offset.
  return at == std::string_view::npos ? at : at + 4;
}

std::optional<int> ParseHttpStatus(std::string_view head) {
  size_t lineEnd = head.find('\n');
  std::string_view line = head.substr(0, lineEnd);
  size_t first = line.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(first + 1);
  size_t second = rest.find(' ');
  // A status line without a reason phrase works too: "HTTP/1.1 200\r" leaves "200\r", and trimming
  // makes it "200".
  std::string_view number = trim(rest.substr(0, second));
  int status = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), status);
  if (ec != std::errc() || end != number.data() + number.size() || number.empty()) {
    return std::nullopt;
  }
  return status;
}

std::optional<std::string_view> FindHeaderValue(std::string_view head, std::string_view name) {
  size_t pos = head.find('\n');  // skip the status line
  while (pos != std::string_view::npos && pos + 1 < head.size()) {
    size_t start = pos + 1;
    size_t end = head.find('\n', start);
    std::string_view line = head.substr(start, end == std::string_view::npos ? end : end - start);
    // Stopping here keeps body text that looks like a header from being matched.
    if (trim(line).empty()) break;  // blank line: the head ends
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && EqualsNoCase(trim(line.substr(0, colon)), name)) {
      return trim(line.substr(colon + 1));
    }
    pos = end;
  }
  return std::nullopt;
}

std::optional<uint32_t> FindContentLength(std::string_view head) {
  std::optional<std::string_view> value = FindHeaderValue(head, "Content-Length");
  if (!value || value->empty()) return std::nullopt;
  uint32_t length = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), length);
  // The whole value must be used up: "12, 12" stops at the comma and "4294967296" is out of range,
  // so both give nullopt.
  if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return length;
}

void SetMakerServerWord(std::string_view word) {
  std::lock_guard lock(gMakerMutex);
  gMakerWord = std::string(word);
}

// Returns a copy, so the caller's text stays unchanged when another thread sets a new word after
// the lock is released.
std::string MakerServerWord() {
  std::lock_guard lock(gMakerMutex);
  return gMakerWord;
}

bool HasMakerBanner(std::string_view head) {
  std::optional<std::string_view> server = FindHeaderValue(head, "Server");
  if (!server) return false;
  std::string word = MakerServerWord();
  // An empty maker word switches the check off, so no device counts as a maker device.
  return !word.empty() && StartsWithNoCase(*server, word);
}

int HttpStatusToError(int status) {
  struct Row {
    int status;
    int code;
  };
  static constexpr Row kMap[] = {
      {203, -1},  {204, -2},  {300, -3},  {301, -4},  {302, -5},  {304, -6},
      {400, -7},  {401, -8},  {402, -9},  {403, -10}, {404, -11}, {405, -12},
      {406, -13}, {407, -14}, {408, -15}, {409, -16}, {410, -17}, {500, -18},
      {501, -19}, {502, -20}, {503, -21}, {504, -22}, {505, -23},
  };
  for (const Row& row : kMap) {
    if (row.status == status) return row.code;
  }
  // 200 has no row and also ends here, so callers must deal with success before asking for a code.
  return -100;
}

bool HasLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

int DeviceAnswerStatus(std::string_view body) {
  size_t firstEnd = body.find('\n');
  std::string_view first = body.substr(0, firstEnd);
  // An empty body gives 0 through LeadingNumber, and "-3\n" gives -3. Only a first character of
  // "0" makes the second line count: "0\r\nOK" gives 1.
  if (first.empty() || first.front() != '0') return LeadingNumber(first);
  if (firstEnd == std::string_view::npos) return 0;
  std::string_view rest = body.substr(firstEnd + 1);
  std::string_view second = rest.substr(0, rest.find('\n'));
  return StartsWithNoCase(second, "OK") ? 1 : 0;
}

}  // namespace streamcore
