// Config.cgi get answers: the "Video" category into a VideoConfig and the
// "Network.SNTP" category into an SntpConfig.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "viewhub/cgi_reply_parser.h"
#include "viewhub/viewhub.h"

namespace viewhub {
namespace {

enum class ValueKind {
  Number,
  DefaultNumber,
  StreamFormat,
  VideoSystem,
  Resolution,
  Quality,
  Ignored
};

struct VideoKey {
  const char* key;
  ValueKind kind;
  int32_t VideoConfig::*field;
};

// Tried in this order; the first key a line contains decides.
constexpr VideoKey kVideoKeys[] = {
    {"Video.Number=", ValueKind::Number, &VideoConfig::nNumber},
    {"Video.I0.StreamFormat=", ValueKind::StreamFormat, &VideoConfig::nStreamFormat},
    {"Video.I0.Brightness=", ValueKind::Number, &VideoConfig::nBrightness},
    {"Video.I0.BrightnessDefault=", ValueKind::DefaultNumber, &VideoConfig::nBrightnessDefault},
    {"Video.I0.Contrast=", ValueKind::Number, &VideoConfig::nContrast},
    {"Video.I0.ContrastDefault=", ValueKind::Number, &VideoConfig::nContrastDefault},
    {"Video.I0.Saturation=", ValueKind::Number, &VideoConfig::nSaturation},
    {"Video.I0.SaturationDefault=", ValueKind::Number, &VideoConfig::nSaturationDefault},
    {"Video.I0.Hue=", ValueKind::Number, &VideoConfig::nHue},
    {"Video.I0.HueDefault=", ValueKind::Number, &VideoConfig::nHueDefault},
    {"Video.I0.System=", ValueKind::VideoSystem, &VideoConfig::nSystem},
    {"Video.I0.Framerate=", ValueKind::Number, &VideoConfig::nFrameRate},
    {"Video.I0.AdslSpeed=", ValueKind::Number, &VideoConfig::nAdslSpeed},
    {"Video.I0.Jpeg.Resolution=", ValueKind::Resolution, &VideoConfig::nJpegResolution},
    {"Video.I0.Jpeg.Quality=", ValueKind::Quality, &VideoConfig::nJpegQuality},
    {"Video.I0.Mpeg4.Resolution=", ValueKind::Resolution, &VideoConfig::nMpeg4Resolution},
    {"Video.I0.Mpeg4.Quality=", ValueKind::Quality, &VideoConfig::nMpeg4Quality},
    {"Video.I0.Mpeg4.RateCtrlMode=", ValueKind::Ignored, nullptr},
    {"Video.I0.Mpeg4.MaxBitrate=", ValueKind::Ignored, nullptr},
    {"Video.I0.H264.Resolution=", ValueKind::Resolution, &VideoConfig::nH264Resolution},
    {"Video.I0.H264.Quality=", ValueKind::Quality, &VideoConfig::nH264Quality},
};

struct EnumWord {
  const char* word;
  int32_t value;
};
constexpr EnumWord kStreamFormats[] = {{"MPEG4", 0}, {"MJPG", 1}, {"H264", 2}};
constexpr EnumWord kVideoSystems[] = {{"NTSC", 0}, {"PAL", 1}};
constexpr EnumWord kSntpMethods[] = {{"AUTOMATIC", 0}, {"MANUAL", 1}};

// Enumerated and named values pass through a work buffer of this size.
constexpr size_t kValueWorkSize = 256;

std::string workValue(const char* value) {
  return std::string(value, strnlen(value, kValueWorkSize - 1));
}

template <size_t N>
void readEnum(const char* value, const EnumWord (&words)[N], int32_t& field) {
  const std::string text = workValue(value);
  for (const EnumWord& w : words) {
    if (strncasecmp(text.c_str(), w.word, std::strlen(w.word)) == 0) {
      field = w.value;
      return;
    }
  }
}

void readNumber(const char* value, int32_t& field) {
  std::sscanf(value, "%d", &field);
}

void readVideoLine(const std::string& line, VideoConfig& config) {
  for (const VideoKey& k : kVideoKeys) {
    const size_t at = line.find(k.key);
    if (at == std::string::npos) continue;
    const char* value = line.c_str() + at + std::strlen(k.key);
    switch (k.kind) {
      case ValueKind::Number:
        readNumber(value, config.*k.field);
        break;
      case ValueKind::DefaultNumber:
        config.nDefaultsPresent = 1;
        readNumber(value, config.*k.field);
        break;
      case ValueKind::StreamFormat:
        readEnum(value, kStreamFormats, config.*k.field);
        break;
      case ValueKind::VideoSystem:
        readEnum(value, kVideoSystems, config.*k.field);
        break;
      case ValueKind::Resolution:
        config.*k.field = ResolutionFromName(workValue(value).c_str());
        break;
      case ValueKind::Quality:
        config.*k.field = QualityFromName(workValue(value).c_str());
        break;
      case ValueKind::Ignored:
        break;
    }
    return;
  }
}

void readSntpLine(const std::string& line, SntpConfig& config) {
  if (line.find("Network.SNTP") == std::string::npos) return;
  auto valueOf = [&](const char* key) -> const char* {
    const size_t at = line.find(key);
    return at == std::string::npos ? nullptr : line.c_str() + at + std::strlen(key);
  };
  if (const char* v = valueOf("Network.SNTP.GMT=")) {
    readNumber(v, config.nGmt);
  } else if (const char* v = valueOf("Network.SNTP.GMTOffset=")) {
    readNumber(v, config.nGmtOffset);
  } else if (const char* v = valueOf("Network.SNTP.Method=")) {
    readEnum(v, kSntpMethods, config.nMethod);
  } else if (const char* v = valueOf("Network.SNTP.ServerName=")) {
    // The field holds 31 characters; a longer name is cut.
    const size_t n = strnlen(v, sizeof(config.chServerName) - 1);
    std::memcpy(config.chServerName, v, n);
    config.chServerName[n] = '\0';
  }
}

}  // namespace

int CgiReplyParser::ParseConfigCgi(int action, int category, const char* answer, size_t length,
                                   void* out, int clear) {
  std::vector<std::string> lines;
  const int head = readReplyHead(answer, length, lines);
  if (head != 1) return head;
  if (lines.empty() || !out || action != kActionGet) return 1;

  if (category == kCategoryVideo) {
    auto& config = *static_cast<VideoConfig*>(out);
    if (clear) config = VideoConfig{};
    for (const std::string& line : lines) readVideoLine(line, config);
  } else if (category == kCategoryNetworkSntp) {
    auto& config = *static_cast<SntpConfig*>(out);
    config = SntpConfig{};
    for (const std::string& line : lines) readSntpLine(line, config);
  }
  return 1;
}

}  // namespace viewhub
