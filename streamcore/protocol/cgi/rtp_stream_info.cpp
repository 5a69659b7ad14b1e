#include "streamcore/protocol/cgi/rtp_stream_info.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <string_view>

#include "streamcore/protocol/base/byte_util.h"
#include "streamcore/protocol/base/calendar.h"
#include "streamcore/protocol/base/live_reader.h"

namespace streamcore {
namespace {

enum Tag : uint16_t {
  kPicture = 0x0F00,
  kTime = 0x0F01,
  kEventText = 0x0F02,
  kText03 = 0x0F03,
  kText04 = 0x0F04,
  kText05 = 0x0F05,
  kEvent06 = 0x0F06,
  kTimeWithCode = 0x0F07,
  kText08 = 0x0F08,
  kEvent09 = 0x0F09,
  kText0A = 0x0F0A,
  kLimits = 0x0F0B,
  kEvent0C = 0x0F0C,
  kCode0D = 0x0F0D,
  kChannelList = 0x0F0F,
  kSecondTime = 0x0F12,
};

// Copies device text into a fixed field, cut to fit and always terminated.
template <size_t N>
void putText(char (&field)[N], std::string_view text) {
  const size_t n = std::min(text.size(), N - 1);
  std::memcpy(field, text.data(), n);
  std::memset(field + n, 0, N - n);
}

platform::SystemTime calendar(uint32_t seconds, uint16_t ms) {
  std::tm tm{};
  SecondsToTm(tm, seconds);
  platform::SystemTime t{};
  t.wYear = static_cast<uint16_t>(tm.tm_year + 1900);
  t.wMonth = static_cast<uint16_t>(tm.tm_mon + 1);
  t.wDayOfWeek = 0;
  t.wDay = static_cast<uint16_t>(tm.tm_mday);
  t.wHour = static_cast<uint16_t>(tm.tm_hour);
  t.wMinute = static_cast<uint16_t>(tm.tm_min);
  t.wSecond = static_cast<uint16_t>(tm.tm_sec);
  t.wMilliseconds = ms;
  return t;
}

// Seconds and microseconds of a time item into the record. False for a zero or
// negative seconds value.
bool takeTime(const uint8_t* v, StreamInfoRecord& r) {
  const int32_t seconds = static_cast<int32_t>(common::getBe32(v));
  if (seconds <= 0) return false;
  const uint32_t micro = common::getBe32(v + 4);
  const int64_t fromEpoch = seconds - kStreamTimeEpoch;
  r.dwTimeStampMs =
      static_cast<uint32_t>((fromEpoch < 0 ? -fromEpoch : fromEpoch) * 1000 + micro / 1000);
  r.stDeviceTime = calendar(static_cast<uint32_t>(seconds),
                            static_cast<uint16_t>(std::min<uint32_t>(micro / 1000, 999)));
  r.bTimePresent = 1;
  return true;
}

struct EventKey {
  std::string_view name;  // also the exact key, with a colon after it
  uint8_t StreamInfoRecord::*flag;
  char (StreamInfoRecord::*text)[32];
};
constexpr EventKey kEventKeys[] = {
    {"ALARM", &StreamInfoRecord::bAlarm, &StreamInfoRecord::chAlarm},
    {"MOTION", &StreamInfoRecord::bMotion, &StreamInfoRecord::chMotion},
    {"VLOSS", &StreamInfoRecord::bVLoss, &StreamInfoRecord::chVLoss},
    {"MICROPHONE", &StreamInfoRecord::bMicrophone, &StreamInfoRecord::chMicrophone},
    {"VCOVER", &StreamInfoRecord::bVCover, &StreamInfoRecord::chVCover},
    {"RECORD", &StreamInfoRecord::bRecord, &StreamInfoRecord::chRecord},
};

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

void parseEventText(std::string_view value, StreamInfoRecord& r) {
  // The value is text up to its first zero byte, as a C string would be.
  value = value.substr(0, value.find('\0'));
  size_t pos = 0;
  while (pos <= value.size()) {
    size_t end = value.find(';', pos);
    if (end == std::string_view::npos) end = value.size();
    const std::string_view entry = value.substr(pos, end - pos);
    pos = end + 1;
    if (entry.empty()) continue;
    if (startsWithNoCase(entry, "CHANNEL")) {
      if (entry.substr(0, 8) == "CHANNEL:") putText(r.chChannel, entry.substr(8));
      continue;
    }
    for (const EventKey& k : kEventKeys) {
      if (!startsWithNoCase(entry, k.name)) continue;
      const bool exact = entry.size() > k.name.size() && entry.substr(0, k.name.size()) == k.name &&
                         entry[k.name.size()] == ':';
      const std::string_view v = exact ? entry.substr(k.name.size() + 1) : std::string_view{};
      if (v.empty()) {
        r.*k.flag = 0;
      } else {
        putText(r.*k.text, v);
        r.*k.flag = 1;
      }
      break;
    }
  }
}

// Item 0x0F0F. A type-16 element followed directly by a type-17 element counts as
// one step of the count; any other element type ends the list.
void parseChannelList(const uint8_t* v, uint32_t n, ChannelListBlock& b) {
  if (n < 1) return;
  const uint8_t count = v[0];
  uint32_t pos = 1;
  for (uint8_t step = 0; step < count && pos < n; ++step) {
    bool took = false;
    if (v[pos] == 16) {
      if (n - pos < 12) return;
      const uint8_t channel = v[pos + 1];
      if (channel >= 1 && channel <= 16) {
        std::memcpy(b.abChannel[channel - 1], v + pos, 12);
        b.wChannelMask = static_cast<uint16_t>(b.wChannelMask | (1u << (channel - 1)));
      }
      pos += 12;
      took = true;
    }
    if (pos < n && v[pos] == 17) {
      if (n - pos < 10) return;
      const uint32_t w0 = common::getBe32(v + pos + 2), w1 = common::getBe32(v + pos + 6);
      const uint32_t index = (w0 >> 27) & 0x0F;
      common::putLe32(b.abIndex[index], w0);
      common::putLe32(b.abIndex[index] + 4, w1);
      b.wIndexMask = static_cast<uint16_t>(b.wIndexMask | (1u << index));
      pos += 10;
      took = true;
    }
    if (!took) return;
    ++b.bCount;
  }
}

}  // namespace

int ParseStreamInfo(const uint8_t* data, uint32_t length, StreamInfoRecord& r) {
  std::memset(&r, 0, sizeof r);
  if (!data) return 1;
  uint32_t pos = 0;
  while (length - pos >= 6) {
    if (r.wLengthLimit != 0 && pos >= r.wLengthLimit) break;
    if (common::getBe16(data + pos) != kStreamInfoMarker) break;
    const uint32_t n = common::getBe16(data + pos + 2);
    // The length counts itself, the tag and the value.
    if (n < 4 || n > length - pos - 2) break;
    const uint16_t tag = common::getBe16(data + pos + 4);
    const uint8_t* v = data + pos + 6;
    const uint32_t vlen = n - 4;
    pos += n + 2;

    switch (tag) {
      case kPicture:
        if (vlen < 6) return 1;
        r.bStreamKind = v[0];
        r.wWidth = common::getBe16(v + 1);
        r.wHeight = common::getBe16(v + 3);
        r.bQuality = v[5];
        r.bDeviceTimeValid = vlen >= 7 ? v[6] : 1;
        if (vlen >= 8) r.bStatus = v[7];
        if (vlen >= 9) r.bStatus2 = v[8];
        if (vlen >= 10) r.nFieldMode = v[9];
        if (vlen >= 11) r.nChannel = v[10];
        if (vlen >= 12) r.bStreamFlag = (v[11] & 0x07) ? 1 : 0;
        if (r.wWidth > kMaxStreamWidth || r.wHeight > kMaxStreamHeight) return 0;
        break;
      case kTime:
        if (vlen < 8) return 1;
        if (!takeTime(v, r)) return 1;
        break;
      case kTimeWithCode:
        if (vlen < 3) return 1;
        r.wCode = static_cast<uint16_t>(v[1] | (v[2] << 8));
        if (vlen >= 13 && takeTime(v + 5, r)) r.nEventKind = 8;
        break;
      case kEventText:
        if (vlen > 0) parseEventText(std::string_view(reinterpret_cast<const char*>(v), vlen), r);
        break;
      case kText03:
        putText(r.chText0F03, {reinterpret_cast<const char*>(v), vlen});
        r.bText0F03 = 1;
        break;
      case kText04:
        putText(r.chText0F04, {reinterpret_cast<const char*>(v), vlen});
        r.bText0F04 = 1;
        break;
      case kText05:
        putText(r.chText0F05, {reinterpret_cast<const char*>(v), vlen});
        r.bText0F05 = 1;
        break;
      case kText08:
        putText(r.chText0F08, {reinterpret_cast<const char*>(v), vlen});
        r.bText0F08 = 1;
        break;
      case kText0A:
        putText(r.chText0F0A, {reinterpret_cast<const char*>(v), vlen});
        r.bText0F0A = 1;
        break;
      case kEvent06:
        r.nEventKind = 7;
        break;
      case kEvent09:
        r.nEventKind = 9;
        break;
      case kEvent0C:
        r.nEventKind = 6;
        break;
      case kLimits:
        if (vlen < 6) return 1;
        r.wLengthLimit = common::getBe16(v);
        r.dwLimitValue = common::getBe32(v + 2);
        break;
      case kCode0D:
        if (vlen < 2) return 1;
        r.wCode = common::getLe16(v);
        break;
      case kChannelList:
        parseChannelList(v, vlen, r.channelList);
        break;
      case kSecondTime:
        if (vlen < 6) return 1;
        r.secondTime.bPresent = 1;
        r.secondTime.abBytes[0] = v[0];
        r.secondTime.abBytes[1] = v[1];
        r.secondTime.stTime = calendar(common::getBe32(v + 2), 0);
        break;
      default:
        break;  // unknown items are passed over by their length
    }
  }
  return 1;
}

int ApplyStreamInfo(const StreamInfoRecord& s, MediaDataRec& rec) {
  rec.bStreamKind = s.bStreamKind;
  if (s.wWidth && s.wHeight) {
    rec.wVideoWidth = s.wWidth;
    rec.wVideoHeight = s.wHeight;
  }
  switch (s.bQuality) {
    case 10:
      rec.bQuality = 3;
      break;
    case 20:
      rec.bQuality = 2;
      break;
    case 30:
      rec.bQuality = 1;
      break;
    case 40:
      rec.bQuality = 0;
      break;
    default:
      break;
  }
  rec.bDeviceTimeValid = s.bDeviceTimeValid;
  rec.bStatusByte = s.bStatus;
  rec.bStatusByte2 = s.bStatus2;
  rec.nFieldModeExt = s.nFieldMode;
  rec.nIsNeedCompose2Field = s.nFieldMode == 1 ? 1 : 0;
  rec.dwImageCurrTimeStamp = s.dwTimeStampMs;
  if (s.bTimePresent) rec.stDeviceTime = s.stDeviceTime;

  auto mask = [](uint8_t present, const char* text) {
    uint16_t m = 0;
    if (present) BitTextToMask(text, std::strlen(text), m);
    return m;
  };
  rec.bStatusMaskAValid = s.bMotion;
  rec.wStatusMaskA = mask(s.bMotion, s.chMotion);
  rec.bStatusMaskBValid = s.bAlarm;
  rec.wStatusMaskB = mask(s.bAlarm, s.chAlarm);
  rec.bMicrophoneValid = s.bMicrophone;
  rec.wMicrophoneMask = mask(s.bMicrophone, s.chMicrophone);
  rec.bVCoverValid = s.bVCover;
  rec.wVCoverMask = mask(s.bVCover, s.chVCover);
  rec.bRecordValid = s.bRecord;
  rec.wRecordMask = mask(s.bRecord, s.chRecord);
  rec.wVLossMask = mask(s.bVLoss, s.chVLoss);
  // Video loss counts only when every channel of the device reports it.
  uint16_t all = 0;
  switch (rec.nVideoSources) {
    case 1:
      all = 0x0001;
      break;
    case 4:
      all = 0x000F;
      break;
    case 8:
      all = 0x00FF;
      break;
    case 16:
      all = 0xFFFF;
      break;
    default:
      break;
  }
  rec.bVLossValid = s.bVLoss && all && (rec.wVLossMask & all) == all ? 1 : 0;

  std::memset(rec.baChannelList, 0, sizeof rec.baChannelList);
  if (s.chChannel[0]) CommaListToBytes(s.chChannel, rec.baChannelList);

  rec.bText0F03Valid = s.bText0F03;
  rec.bText0F05Valid = s.bText0F05;
  rec.bText0F04Valid = s.bText0F04;
  rec.bText0F08Valid = s.bText0F08;
  rec.bText0F0AValid = s.bText0F0A;
  static_assert(sizeof rec.chText0F03 == sizeof s.chText0F03 &&
                sizeof rec.chText0F05 == sizeof s.chText0F05 &&
                sizeof rec.chText0F04 == sizeof s.chText0F04 &&
                sizeof rec.chText0F08 == sizeof s.chText0F08 &&
                sizeof rec.chText0F0A == sizeof s.chText0F0A);
  std::memcpy(rec.chText0F03, s.chText0F03, sizeof rec.chText0F03);
  std::memcpy(rec.chText0F05, s.chText0F05, sizeof rec.chText0F05);
  std::memcpy(rec.chText0F04, s.chText0F04, sizeof rec.chText0F04);
  std::memcpy(rec.chText0F08, s.chText0F08, sizeof rec.chText0F08);
  std::memcpy(rec.chText0F0A, s.chText0F0A, sizeof rec.chText0F0A);
  rec.nStreamChannel = s.nChannel;
  rec.bStreamFlag = s.bStreamFlag;
  static_assert(sizeof rec.baChannelListBlock >= sizeof s.channelList);
  std::memcpy(rec.baChannelListBlock, &s.channelList, sizeof s.channelList);
  static_assert(sizeof rec.baSecondTimeBlock >= sizeof s.secondTime);
  std::memcpy(rec.baSecondTimeBlock, &s.secondTime, sizeof s.secondTime);
  if (s.channelList.bCount >= 1 && s.channelList.wChannelMask != 0) rec.bChannelListFlag = 1;
  rec.dwExtLimitValue = s.dwLimitValue;
  return 1;
}

}  // namespace streamcore
