#include "streamcore/protocol/dvr/dvr_device_info.h"

#include <cctype>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "streamcore/protocol/base/http_text.h"
#include "streamcore/protocol/dvr/legacy_helpers.h"

namespace streamcore {

namespace {

constexpr size_t kMaxValue = 127;
// Serial devices of these recorders always talk at this rate.
constexpr uint32_t kBusRate = 2400;
// Device protocol codes: the bus answers 1 for its normal protocol, which the
// command table knows as 11, and 11 on the P-D protocol as 18.
constexpr uint8_t kProtocolNormal = 11;
constexpr uint8_t kProtocolPD = 18;

struct Value {
  std::string_view text;
  size_t next;  // where the following search starts: after the item's ";"
};

// The answer, upper-cased, with its items found by key. A key counts only at the
// start of an item (at the start, after ";" or after a blank), so that a short
// key such as "SID" is never found inside a longer one.
class Items {
 public:
  explicit Items(std::string text) : text_(std::move(text)) {}

  std::optional<Value> find(std::string_view key, size_t from = 0) const {
    const std::string_view t(text_);
    std::string pattern(key);
    pattern += '=';
    for (size_t at = t.find(pattern, from); at != std::string_view::npos;
         at = t.find(pattern, at + 1)) {
      if (at != 0) {
        const unsigned char before = static_cast<unsigned char>(t[at - 1]);
        if (before != ';' && !std::isspace(before)) continue;
      }
      const size_t start = at + pattern.size();
      size_t end = t.find(';', start);
      // The last item may come without its ";": its value runs to the end.
      const size_t next = end == std::string_view::npos ? t.size() : end + 1;
      if (end == std::string_view::npos) end = t.size();
      std::string_view value = t.substr(start, end - start);
      if (value.size() > kMaxValue) value = value.substr(0, kMaxValue);
      return Value{value, next};
    }
    return std::nullopt;
  }

 private:
  std::string text_;
};

long number(std::string_view text) {
  std::string s(text.substr(0, 31));
  return std::strtol(s.c_str(), nullptr, 10);
}

template <size_t N>
void copyValue(char (&to)[N], std::string_view value) {
  const size_t n = value.size() < N - 1 ? value.size() : N - 1;
  value.copy(to, n);
  to[n] = '\0';
}

uint8_t busType(long value) {
  return value == 1 ? kProtocolNormal : static_cast<uint8_t>(value);
}

}  // namespace

int ParseDvrDeviceInfo(const char* text, size_t length, MediaDataRec& rec, DvrFamilyConfig& cfg) {
  if (!text) return 1;
  std::string upper(text, strnlen(text, length));
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Items items(std::move(upper));

  if (auto v = items.find("LIFETIME")) cfg.nLifeTime = static_cast<int32_t>(number(v->text));

  if (auto v = items.find("LINKDEVICE")) {
    cfg.bMasterCount = 1;
    cfg.aMaster[0].bType = static_cast<uint8_t>(number(v->text));
  } else if (auto v = items.find("MASTERNUM")) {
    const long count = number(v->text);
    const int places = count < 0 ? 0 : count > kDvrMasterPlaces ? kDvrMasterPlaces : int(count);
    cfg.bMasterCount = static_cast<uint8_t>(places);
    size_t from = v->next;
    DvrDeviceEntry previous{};
    for (int i = 0; i < places; ++i) {
      DvrDeviceEntry e = previous;
      if (auto id = items.find("MID", from)) {
        e.bId = static_cast<uint8_t>(number(id->text));
        from = id->next;
      }
      if (auto type = items.find("MTYPE", from)) {
        e.bType = busType(number(type->text));
        from = type->next;
      }
      e.dwBaudRate = kBusRate;
      cfg.aMaster[i] = e;
      previous = e;
    }
  }

  if (auto v = items.find("MULTICH")) cfg.bMultiChannel = static_cast<uint8_t>(number(v->text));

  if (items.find("RETR")) {
    const std::string_view model = FieldText(rec.chProductId);
    // Newer firmware of these models announces RETR but honours it only when the
    // INF block says its alarm inputs are relay contacts.
    const bool honoured = !IsLegacyRecorderModel(model) ||
                          VersionOlder(FieldText(rec.chFirmwareVersion), "1035") ||
                          TestBits(rec.dwInfFlags, 1);
    if (honoured) {
      if (model == "521K") cfg.aMaster[0].bType = 19;
      if (model == "527K") cfg.aMaster[0].bType = 22;
      if (model == "529K") cfg.aMaster[0].bType = 23;
    }
  }

  if (auto v = items.find("VIDEOMODE")) rec.bVideoSystem = number(v->text) == 1 ? 1 : 0;

  if (auto v = items.find("USERLEVEL")) {
    switch (number(v->text)) {
      case 0:
        rec.dwLegacyUserLevel = 4;
        break;
      case 10:
        rec.dwLegacyUserLevel = 20;
        break;
      case 20:
        rec.dwLegacyUserLevel = 40;
        break;
      default:
        rec.dwLegacyUserLevel = 60;
        break;
    }
  }

  if (auto v = items.find("BOOT-VERSION")) copyValue(cfg.chBootVersion, v->text);
  if (auto v = items.find("5829-VERSION")) copyValue(cfg.chPartVersion, v->text);
  if (auto v = items.find("FPGA-VERSION")) copyValue(cfg.chFpgaVersion, v->text);

  if (auto v = items.find("SLAVENUM")) {
    const long count = number(v->text);
    const int places = count < 0 ? 0 : count > kDvrSlavePlaces ? kDvrSlavePlaces : int(count);
    cfg.bSlaveCount = static_cast<uint8_t>(places);
    size_t from = v->next;
    uint8_t id = 0;
    long type = 0;
    for (int i = 0; i < places; ++i) {
      if (auto s = items.find("SID", from)) {
        id = static_cast<uint8_t>(number(s->text));
        from = s->next;
      }
      if (auto s = items.find("STYPE", from)) {
        type = number(s->text);
        from = s->next;
      }
      DvrDeviceEntry& e = cfg.aSlave[i];
      e.bId = id;
      e.dwBaudRate = kBusRate;
      if (auto s = items.find("SPROTOCOL", from)) {
        from = s->next;
        uint8_t code = busType(type);
        if (number(s->text) == 1 && code == kProtocolNormal) code = kProtocolPD;
        e.bType = code;
      }
    }
  }
  return 1;
}

}  // namespace streamcore
