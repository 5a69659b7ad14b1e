/*
 * Turns a block or command index and a binary record into one CGI request to a recorder and, for
 * reads, turns the answer back into the record. Both directions choose a path, add parameters with
 * the session cookie and share one send helper. Configuration blocks pass through as raw bytes,
 * colour of the wide recorder type is read as key=value text through DvrTextItems, and a playback
 * search becomes a list of parameters. The two request methods keep no state between calls.
 */
#include "streamcore/protocol/dvr/dvr_translator.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "common/device_types.h"
#include "streamcore/protocol/base/command_builder.h"
#include "streamcore/protocol/base/device_types.h"

namespace streamcore {

namespace {

constexpr int kPathGetSysCfg = 2;
constexpr int kPathSetSysCfg = 3;
constexpr int kPathGetDvrHdd = 24;
constexpr int kPathGetColor = 27;
constexpr int kPathSetColor = 28;
constexpr int kPathSearchPlayBack = 41;
// Answers of the set commands are not read for content; this bounds them.
constexpr uint32_t kSetAnswer = 1024;

// A null name makes both callers return 0 before any request goes out. The bounds check has to
// precede the table access.
const char* blockName(int index, uint16_t deviceType) {
  if (index < 0 || index > kDvrMpeg4) return nullptr;
  if (index == kDvrMpeg4 && deviceType != kDeviceTypeSessionIdRecorder) return nullptr;
  return kDvrBlockNames[index];
}

int send(LiveReader* reader, MediaDataHolder& holder, const CgiCommandBuilder& b, char* answer,
         uint32_t cap, uint32_t* len, const uint8_t* body = nullptr, uint32_t bodyLen = 0) {
  if (!reader) return 0;
  return reader->RequestAndRespondCmd(holder, b.text(), static_cast<uint32_t>(b.length()), body,
                                      bodyLen, answer, cap, len, kDvrTimeoutSec, kDvrTimeoutSec, 0);
}

// The recorder's colour values sit around 128; the record holds them around 0.
int colorValue(const DvrTextItems& items, std::string_view key, long absent) {
  // A missing key and a value that is not a number both yield `absent`, so an incomplete answer
  // still fills the record.
  const std::optional<long> v = items.number(key);
  return static_cast<int>(v ? *v : absent);
}

}  // namespace

// Stores views, not copies, so the text must outlive the object. "BRI=118; con=130" gives the keys
// BRI and con, with the blank after the semicolon trimmed; blanks in values stay.
DvrTextItems::DvrTextItems(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of(";\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view item = text.substr(start, end - start);
    start = end + 1;
    const size_t eq = item.find('=');
    // Drops pieces without an equals sign, among them the empty one between a carriage return and
    // its line feed.
    if (eq == std::string_view::npos) continue;
    std::string_view key = item.substr(0, eq);
    while (!key.empty() && (key.front() == ' ' || key.front() == '\t')) key.remove_prefix(1);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
    items_.emplace_back(key, item.substr(eq + 1));
  }
}

std::optional<std::string_view> DvrTextItems::value(std::string_view key) const {
  // Equal length plus a matching beginning amounts to equality without regard to case. The first
  // of several items with the same key wins.
  for (const auto& [k, v] : items_)
    if (k.size() == key.size() && StartsWithNoCase(k, key)) return v;
  return std::nullopt;
}

std::optional<long> DvrTextItems::number(std::string_view key) const {
  const std::optional<std::string_view> v = value(key);
  if (!v) return std::nullopt;
  // strtol needs a terminated string, which a view into the answer is not, hence the bounded copy.
  // Text after the digits is ignored, so "118x" reads as 118.
  const std::string text(v->substr(0, 31));
  char* end = nullptr;
  const long n = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str()) return std::nullopt;
  return n;
}

int DvrCommandTranslator::SendRequest(MediaDataHolder& holder, int index, void* record,
                                      uint32_t* size) {
  MediaDataRec* rec = holder.pMediaDataRec.get();
  if (!rec || !record || !size) return 0;
  const uint16_t type = rec->wWebServer;
  CgiCommandBuilder b;
  if (index == kDvrColor) {
    b.SetPath(kPathGetColor);
  } else if (index == kDvrHdd) {
    b.SetPath(kPathGetDvrHdd);
  } else {
    const char* name = blockName(index, type);
    if (!name) return 0;
    b.SetPath(kPathGetSysCfg);
    b.AddParam("Option", name);
    b.AddIntParam("Size", static_cast<int>(*size));
  }
  b.AddParam("Cookie", rec->chSessionId);

  std::unique_ptr<char[]> answer(new (std::nothrow) char[kDvrBlockAnswer + 1]);
  if (!answer) return 0;
  uint32_t len = 0;
  if (send(pOwner, holder, b, answer.get(), kDvrBlockAnswer, &len) != 1) return 0;
  // The extra byte allocated above leaves room for this terminator when the answer fills all
  // kDvrBlockAnswer bytes.
  answer[len] = '\0';

  if (index == kDvrColor && type == kDeviceTypeWideRecorder) {
    if (*size < sizeof(DvrColorRecord)) return 0;
    const DvrTextItems items(std::string_view(answer.get(), len));
    uint8_t* out = static_cast<uint8_t*>(record);
    // BRI=118 is stored as -10, the byte 0xF6; a missing key counts as 128 and is stored as 0.
    // Contrast keeps the recorder's scale without the shift.
    out[0] = static_cast<uint8_t>(colorValue(items, "BRI", 128) - 128);
    out[1] = static_cast<uint8_t>(colorValue(items, "CON", 128));
    out[2] = static_cast<uint8_t>(colorValue(items, "HUE", 128) - 128);
    *size = sizeof(DvrColorRecord);
    return 1;
  }
  if (index == kDvrHdd && common::IsLegacyRecorderType(type)) {
    // Both sides need 33 bytes. A longer answer is cut to them, unlike the general case below,
    // where the whole answer must fit.
    if (len < kDvrHddAnswer || *size < kDvrHddAnswer) return 0;
    std::memcpy(record, answer.get(), kDvrHddAnswer);
    *size = kDvrHddAnswer;
    return 1;
  }
  // An answer that does not fit is a failure: reporting success with the record
  // untouched would later write zeros back into the recorder.
  if (len > *size) return 0;
  std::memcpy(record, answer.get(), len);
  *size = len;
  return 1;
}

int DvrCommandTranslator::ParseAnswer(MediaDataHolder& holder, int index, const void* record,
                                      uint32_t size) {
  MediaDataRec* rec = holder.pMediaDataRec.get();
  if (!rec || !record) return 0;
  const uint16_t type = rec->wWebServer;
  CgiCommandBuilder b;
  const uint8_t* body = nullptr;
  uint32_t bodyLen = 0;
  if (index == kDvrColor) {
    if (size < sizeof(DvrColorRecord)) return 0;
    const uint8_t* c = static_cast<const uint8_t*>(record);
    b.SetPath(kPathSetColor);
    b.AddParam("Cookie", rec->chSessionId);
    if (type == kDeviceTypeWideRecorder) {
      b.AddIntParam("CON", c[1]);
      // Undoes the shift of the read modulo 256: the byte 0xF6 is 246, 246 + 128 = 374, and the
      // cast leaves 118.
      b.AddIntParam("BRI", static_cast<uint8_t>(c[0] + 128));
      b.AddIntParam("HUE", static_cast<uint8_t>(c[2] + 128));
    }
  } else if (index == kDvrSearchPlay) {
    if (size < sizeof(DvrSearchRecord)) return 0;
    DvrSearchRecord s;
    std::memcpy(&s, record, sizeof s);
    platform::SystemTime utc{};
    if (!platform::localToUtc(s.stStart, utc)) return 0;
    b.SetPath(kPathSearchPlayBack);
    // A search by time sends neither channel nor event type, so those two fields matter only when
    // nTimeSearch is 0.
    if (s.nTimeSearch != 0) {
      b.AddParam("searchType", "time");
    } else {
      b.AddParam("searchType", "event");
      b.AddIntParam("channelNum", s.nChannel);
      b.AddIntParam("eventType", s.nEventType);
    }
    // The year goes out as an offset from 2000, so 2024 is sent as 24.
    b.AddIntParam("year", s.stStart.wYear - 2000);
    b.AddIntParam("month", s.stStart.wMonth);
    b.AddIntParam("day", s.stStart.wDay);
    b.AddIntParam("hour", s.stStart.wHour);
    b.AddIntParam("min", s.stStart.wMinute);
    b.AddIntParam("sec", s.stStart.wSecond);
    if (s.nHddNum == 256)
      b.AddParam("hddNum", "ALL");
    else
      b.AddIntParam("hddNum", s.nHddNum);
    b.AddParam("Cookie", rec->chSessionId);
  } else {
    const char* name = blockName(index, type);
    if (!name) return 0;
    b.SetPath(kPathSetSysCfg);
    b.AddParam("Option", name);
    b.AddParam("Cookie", rec->chSessionId);
    // The body points into the caller's record, which must stay valid until send returns.
    body = static_cast<const uint8_t*>(record);
    bodyLen = size;
  }
  std::unique_ptr<char[]> answer(new (std::nothrow) char[kSetAnswer]);
  if (!answer) return 0;
  uint32_t len = 0;
  return send(pOwner, holder, b, answer.get(), kSetAnswer, &len, body, bodyLen) == 1 ? 1 : 0;
}

}  // namespace streamcore
