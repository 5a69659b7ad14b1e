// The login that tells what a device is: one request to "/Login.cgi" and the
// key=value answer read into the channel's record.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "streamcore/protocol/base/byte_util.h"
#include "streamcore/protocol/base/command_builder.h"
#include "streamcore/protocol/base/device_types.h"
#include "streamcore/protocol/base/http_text.h"
#include "streamcore/protocol/base/live_reader.h"
#include "streamcore/protocol/base/trace_hook.h"

namespace streamcore {

namespace {

// The buffer is allocated one byte longer than this and zeroed, while the request is offered just
// this many bytes, so the answer stays terminated even when it fills the whole capacity.
constexpr uint32_t kLoginAnswer = 2048;
constexpr uint32_t kLoginTimeoutSec = 15;

struct NamedValue {
  const char* prefix;
  uint32_t value;
};

// The field takes the value of the first entry whose name the text begins with, ignoring case, so
// words after the name do no harm. Text that matches no entry leaves the field as it was.
template <typename T, size_t N>
void setFromPrefix(T& field, std::string_view text, const NamedValue (&names)[N]) {
  for (const NamedValue& n : names) {
    if (StartsWithNoCase(text, n.prefix)) {
      field = static_cast<T>(n.value);
      return;
    }
  }
}

constexpr NamedValue kUserLevels[] = {
    {"SUPERVISOR", 0}, {"POWER USER", 1}, {"USER", 2}, {"GUEST", 3}};
constexpr NamedValue kVideoSystems[] = {{"NTSC", 0}, {"PAL", 1}};
// Milliseconds: one day is 24 * 3600 * 1000 = 86400000. INFINITE is stored as 0, so a zero life
// time must not be read as already expired.
constexpr NamedValue kLifeTimes[] = {{"INFINITE", 0},    {"1 DAY", 86400000}, {"1 HOUR", 3600000},
                                     {"10 MIN", 600000}, {"5 MIN", 300000},   {"1 MIN", 60000}};
constexpr NamedValue kStreamFormats[] = {{"H264", 2}, {"MPEG4", 0}, {"MJPG", 1}};

// The key carries its "=", which keeps "Product-ID=" from matching a "Product-ID-Minor=" line. The
// value is a view into the line, not a copy, and is untouched when the key does not match.
bool takeValue(std::string_view line, std::string_view key, std::string_view& value) {
  if (line.substr(0, key.size()) != key) return false;
  value = line.substr(key.size());
  return true;
}

void readLoginLine(std::string_view line, MediaDataRec& rec) {
  std::string_view v;
  // The session key is searched for anywhere in the line, unlike the others, which must start it.
  // 11 is the length of "Session-ID=".
  if (size_t at = line.find("Session-ID="); at != std::string_view::npos) {
    CopyFieldText(rec.chSessionId, line.substr(at + 11));
  } else if (takeValue(line, "Product-Name=", v)) {
    CopyFieldText(rec.chProductName, v);
  } else if (takeValue(line, "Product-ID=", v)) {
    CopyFieldText(rec.chProductId, v);
  } else if (takeValue(line, "Product-ID-Minor=", v)) {
    CopyFieldText(rec.chProductIdMinor, v);
  } else if (takeValue(line, "Firmware-Version=", v)) {
    CopyFieldText(rec.chFirmwareVersion, v);
  } else if (takeValue(line, "MAC-Address=", v)) {
    // The view ends inside the answer without a terminator, so it is copied to a string before
    // being passed on as a C string.
    std::string text(v);
    HexTextToBytes(text.c_str(), rec.baMacAddress, sizeof rec.baMacAddress, ':');
  } else if (takeValue(line, "Host-Name=", v)) {
    // not kept
  } else if (takeValue(line, "User-Level=", v)) {
    setFromPrefix(rec.bUserLevel, v, kUserLevels);
  } else if (takeValue(line, "Video-System=", v)) {
    setFromPrefix(rec.bVideoSystem, v, kVideoSystems);
  } else if (takeValue(line, "Life-Time=", v)) {
    setFromPrefix(rec.dwLifeTime, v, kLifeTimes);
  } else if (takeValue(line, "Device-Title=", v)) {
    CopyFieldText(rec.chDeviceTitle, v);
  } else if (takeValue(line, "Stream-Format=", v)) {
    setFromPrefix(rec.bStreamFormat, v, kStreamFormats);
  } else if (takeValue(line, "Server-Language=", v)) {
    CopyFieldText(rec.chServerLanguage, v);
  } else if (takeValue(line, "Product-ShortName=", v)) {
    // A short name that has none of these marks leaves the flag as it was.
    if (v.find("V_Indep") != std::string_view::npos ||
        v.find("V_full_Indep") != std::string_view::npos) {
      rec.bIndependentView = 1;
    } else if (v.substr(0, 4) == "None") {
      rec.bIndependentView = 0;
    }
  } else if (takeValue(line, "Video-NbrOfSources=", v)) {
    rec.nVideoSources = LeadingNumber(v);
  } else if (takeValue(line, "Audio-NbrOfSources=", v)) {
    rec.nAudioSources = LeadingNumber(v);
  } else if (takeValue(line, "Capability=", v)) {
    CopyFieldText(rec.chCapability, FirstWord(v));
  } else if (takeValue(line, "Properties-Option=", v)) {
    CopyFieldText(rec.chPropertiesOption, FirstWord(v));
  } else if (takeValue(line, "Video-Default=", v)) {
    // The default counts only while no format is known, so an earlier Stream-Format line wins over
    // it. The numbers are those of kStreamFormats, and an unrecognised word gives 0, the MPEG4
    // value.
    if (rec.bStreamFormat == kStreamAuto) {
      std::string_view w = FirstWord(v);
      rec.bStreamFormat = (StartsWithNoCase(w, "H264") || StartsWithNoCase(w, "H.264")) ? 2
                          : StartsWithNoCase(w, "JPEG")                                 ? 1
                                                                                        : 0;
    }
  }
}

}  // namespace

int LiveReader::ParserReq1Data(const char* answer, uint32_t length, MediaDataHolder& holder) {
  MediaDataRec* rec = holder.pMediaDataRec.get();
  if (!rec || !answer) return 0;
  // The text ends at the first zero byte or at the given length, whichever comes first.
  std::string_view text(answer, strnlen(answer, length));

  std::vector<std::string_view> lines;
  size_t start = 0;
  // Reaching text.size() is allowed: "a;" gives the lines "a" and "", and an empty answer gives
  // one empty line. Empty lines match no key later.
  while (start <= text.size()) {
    size_t end = text.find_first_of(";\n", start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
    // Tolerate CRLF line ends from ordinary web servers.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }

  size_t first = 0;
  // These servers put a status in front of the values: the first two lines must be "0" and "OK",
  // or the record is left unchanged.
  if (rec->bMakerServer == 1) {
    if (lines.size() < 2 || lines[0] != "0" || lines[1] != "OK") return 0;
    first = 2;
  }
  // -1 marks a count the answer did not report. Login looks for it afterwards to decide whether
  // the device type must supply the count.
  rec->nVideoSources = -1;
  rec->nAudioSources = -1;
  for (size_t i = first; i < lines.size(); ++i) readLoginLine(lines[i], *rec);
  return 1;
}

// Returns 1 on success, 0 without a record, -25 when the buffer cannot be allocated and -27 when
// the answer is refused by ParserReq1Data. Another failure is the request's own result, passed
// through.
int LiveReader::Login(MediaDataHolder& holder) {
  MediaDataRec* rec = holder.pMediaDataRec.get();
  if (!rec) return 0;
  std::unique_ptr<char[]> answer(new (std::nothrow) char[kLoginAnswer + 1]());
  if (!answer) return -25;

  CgiCommandBuilder builder;
  builder.SetPath(0);
  const bool haveUser = rec->chUser[0] != '\0';
  const bool havePassword = rec->chPassword[0] != '\0';
  if (haveUser) builder.AddParam("Username", std::string(FieldText(rec->chUser)).c_str());
  if (havePassword) builder.AddParam("Password", std::string(FieldText(rec->chPassword)).c_str());

  uint32_t answerLen = 0;
  int result = RequestAndRespondCmd(holder, builder.text(), static_cast<uint32_t>(builder.length()),
                                    nullptr, 0, answer.get(), kLoginAnswer, &answerLen,
                                    kLoginTimeoutSec, kLoginTimeoutSec, 0);
  // The request held the password; do not leave it lying in the builder.
  std::memset(builder.pText.get(), 0, CgiCommandBuilder::kCapacity);
  if (result != 1) {
    TraceHook(nullptr, 1, "#?%d LiveReader.Login: Login faild is %d. \n", 0, result);
    return result;
  }
  // After a successful request the record keeps a user and password just as a pair: if one was
  // missing, both fields are blanked.
  if (!haveUser || !havePassword) {
    std::memset(rec->chUser, 0, sizeof rec->chUser);
    std::memset(rec->chPassword, 0, sizeof rec->chPassword);
  }
  if (ParserReq1Data(answer.get(), answerLen, holder) == 0) return -27;

  // The lengths are bounded because a product field may fill its array with no terminator. The
  // type must be set before the counts below, which fall back on it.
  rec->wWebServer = DeviceTypeFromProduct(
      std::string_view(rec->chProductId, strnlen(rec->chProductId, sizeof rec->chProductId)),
      std::string_view(rec->chProductIdMinor,
                       strnlen(rec->chProductIdMinor, sizeof rec->chProductIdMinor)));

  if (rec->nVideoSources == -1) rec->nVideoSources = GetVideoSourceCount(rec->wWebServer);
  int deciding;
  // An unreported audio count is replaced by the one for the device type, and that decides. A
  // reported positive count keeps audio as requested; a reported zero leaves the decision to
  // HasAudioWithoutSources.
  if (rec->nAudioSources == -1) {
    rec->nAudioSources = GetAudioSourceCount(rec->wWebServer);
    deciding = rec->nAudioSources;
  } else if (rec->nAudioSources > 0) {
    return 1;
  } else {
    deciding = HasAudioWithoutSources(rec->wWebServer);
  }
  // Without audio, a request for both media is reduced to video, while other media choices stand.
  if (deciding == 0 && rec->bMedia == kMediaVideoAudio) rec->bMedia = kMediaVideo;
  return 1;
}

}  // namespace streamcore
