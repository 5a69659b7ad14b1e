// The answer to "/RequestStream.cgi": "KEY=value;" items. Keys are found in an
// upper-cased copy of the whole answer, values read from the text as received.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <string>

#include "streamcore/protocol/base/device_types.h"
#include "streamcore/protocol/server/server_stages.h"

namespace streamcore {

namespace {

constexpr size_t kMaxValue = 127;

std::optional<std::string_view> valueOf(std::string_view upper, std::string_view text,
                                        std::string_view key) {
  const size_t at = upper.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  const size_t start = at + key.size() + 1;  // past the key and its "="
  size_t end = text.find(';', at + key.size());
  if (end == std::string_view::npos) end = text.size();
  if (start >= end) return std::string_view{};
  return text.substr(start, std::min(end - start, kMaxValue));
}

// A decimal number as the device writes it: blanks, a sign, digits; what does
// not read as a number is 0, as is the part of a number beyond 32 bits.
int32_t decimal(std::string_view v) {
  size_t i = 0;
  while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
  bool negative = false;
  if (i < v.size() && (v[i] == '-' || v[i] == '+')) negative = v[i++] == '-';
  int64_t n = 0;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
    n = n * 10 + (v[i] - '0');
    if (n > INT32_MAX) return 0;
  }
  return static_cast<int32_t>(negative ? -n : n);
}

}  // namespace

uint8_t JpegQualityScale(int32_t percent) {
  const int v = static_cast<uint8_t>(percent);  // the value modulo 256
  return static_cast<uint8_t>(31 - (31 * v) / 100);
}

void ParseServerStreamAnswer(std::string_view text, MediaDataRec& rec, ServerFamilyConfig& cfg) {
  std::string upper(text);
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));

  auto number = [&](std::string_view key) -> std::optional<int32_t> {
    std::optional<std::string_view> v = valueOf(upper, text, key);
    if (!v) return std::nullopt;
    return decimal(*v);
  };
  if (auto v = number("USER-LEVEL")) rec.dwLegacyUserLevel = static_cast<uint32_t>(*v);
  if (auto v = number("LIFE-TIME")) cfg.nLifeTime = *v;
  if (auto v = number("DEVICE-ID0")) cfg.bDeviceId = static_cast<uint8_t>(*v);
  if (auto v = number("DEVICE-TYPE0")) cfg.bDeviceType = static_cast<uint8_t>(*v);
  if (auto v = number("BAUD-RATE0")) cfg.dwBaudRate = static_cast<uint32_t>(*v);
  if (auto v = number("FIELD-MODE")) rec.bFieldMode = *v == 0 ? 3 : 2;
  if (auto v = number("MPEG4-WIDTH")) cfg.wMpeg4Width = static_cast<uint16_t>(*v);
  if (auto v = number("MPEG4-HEIGHT")) cfg.wMpeg4Height = static_cast<uint16_t>(*v);
  if (auto v = number("MPEG4-QP")) cfg.bMpeg4Qp = static_cast<uint8_t>(*v);
  if (auto v = number("JPEG-WIDTH")) cfg.wJpegWidth = static_cast<uint16_t>(*v);
  if (auto v = number("JPEG-HEIGHT")) cfg.wJpegHeight = static_cast<uint16_t>(*v);
  if (auto v = number("JPEG-Q")) cfg.bJpegQScale = JpegQualityScale(*v);
  if (auto v = number("STREAM-PORT")) cfg.wStreamPort = static_cast<uint16_t>(*v);
  if (auto v = number("EXTRAOPERATION-MODE")) cfg.bExtraOperation = *v == 0 ? 1 : 0;

  if (cfg.bExtraOperation == 1) rec.bStreamFormat = kStreamMpeg4;
  if (rec.bStreamFormat == kStreamMpeg4) {
    rec.wVideoWidth = cfg.wMpeg4Width;
    rec.wVideoHeight = cfg.wMpeg4Height;
  } else {
    rec.wVideoWidth = cfg.wJpegWidth;
    rec.wVideoHeight = cfg.wJpegHeight;
  }

  // The server names its video system as "NTSC" or "PAL" (or 0 / 1); without
  // the key the picture height tells.
  if (std::optional<std::string_view> v = valueOf(upper, text, "VIDEO-FORMAT")) {
    if (StartsWithNoCase(*v, "PAL")) {
      rec.bVideoSystem = 1;
    } else if (StartsWithNoCase(*v, "NTSC")) {
      rec.bVideoSystem = 0;
    } else {
      rec.bVideoSystem = decimal(*v) == 0 ? 0 : 1;
    }
  } else {
    const uint16_t h = rec.wVideoHeight;
    rec.bVideoSystem = (h == 120 || h == 240 || h == 480) ? 0 : 1;
  }
}

}  // namespace streamcore
