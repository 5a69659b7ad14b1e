// The command object of a current device: sends requests given as URLs and reads
// key=value answers into the fixed records.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "streamcore/protocol/base/command_builder.h"
#include "streamcore/protocol/base/device_types.h"
#include "streamcore/protocol/base/http_text.h"
#include "streamcore/protocol/cgi/cgi_live_reader.h"

namespace streamcore {

namespace {

// Answers may end their lines with "\r\n". The split at "\n" leaves the "\r" on the value, and
// this removes one such character, so a title or server name is not stored with it.
std::string_view toLineEnd(std::string_view v) {
  if (!v.empty() && v.back() == '\r') v.remove_suffix(1);
  return v;
}

// One row of a name table: the text a device writes and the number the record stores for it.
struct Name {
  const char* text;
  int32_t code;
};

// The code of the first name the value begins with; `fallback` when none.
template <size_t N>
int32_t named(std::string_view value, const Name (&names)[N], int32_t fallback) {
  // The test is a prefix match without regard to case, so "ntsc-x" gives 0 from kVideoSystems. The
  // first hit wins: a name that begins another name of the same table has to stand after the
  // longer one.
  for (const Name& n : names) {
    if (StartsWithNoCase(value, n.text)) return n.code;
  }
  // The tables below pass the field's present value as `fallback`, so an unknown word leaves the
  // field as it was.
  return fallback;
}

constexpr Name kVideoSystems[] = {{"NTSC", 0}, {"PAL", 1}};
constexpr Name kDeviceKinds[] = {{"CAMERA", 0}, {"PTZ", 1}};
constexpr Name kProtocols[] = {{"P-D", 0}, {"NORMAL", 1}, {"QMV647", 2}, {"P-P", 3}};
constexpr Name kYesNo[] = {{"YES", 1}, {"NO", 0}};
constexpr Name kAudioFormats[] = {{"ADPCM", 0}, {"ULAW", 1}, {"PCM", 2}};
constexpr Name kSntpMethods[] = {{"AUTOMATIC", 0}, {"MANUAL", 1}};

// A key and what its value does to a record. `channel` is the row (0-15) for
// the per-channel keys.
template <typename Record>
struct Key {
  // Searched for anywhere in the line. The closing "=" is part of the key: it puts the value
  // directly behind the match and keeps "Video.Format=" from matching a "Video.Format.Default="
  // line.
  const char* key;
  // A plain function pointer, so the lambdas in the tables must not capture; whatever they need
  // comes in through the arguments. For keys that are not per channel, `channel` is 0.
  void (*apply)(Record& r, std::string_view value, int channel);
  // When set, the key text is only the part behind the channel number, and applyGroup checks the
  // front of the line before it calls `apply`.
  bool perChannel = false;
};

using CapKey = Key<CapabilityRecord>;
// ParseCapabilityAnswer sets the number fields to -1 before these entries run, so an audio format
// outside kAudioFormats stays -1.
constexpr CapKey kCapabilityKeys[] = {
    {"Product.Type=", [](CapabilityRecord& r, std::string_view v,
                         int) { CopyFieldText(r.chProductType, FirstWord(v)); }},
    {"Video.Input.Num=",
     [](CapabilityRecord& r, std::string_view v, int) { r.nVideoInputs = LeadingNumber(v); }},
    {"Video.Stream.Num=",
     [](CapabilityRecord& r, std::string_view v, int) { r.nVideoStreams = LeadingNumber(v); }},
    {"Video.Output.Num=",
     [](CapabilityRecord& r, std::string_view v, int) { r.nVideoOutputs = LeadingNumber(v); }},
    {"Video.Format=", [](CapabilityRecord& r, std::string_view v,
                         int) { CopyFieldText(r.chVideoFormats, FirstWord(v)); }},
    {"Video.Format.Default=", [](CapabilityRecord& r, std::string_view v,
                                 int) { CopyFieldText(r.chVideoFormatDefault, FirstWord(v)); }},
    {"Video.Resolution=", [](CapabilityRecord& r, std::string_view v,
                             int) { CopyFieldText(r.chVideoResolutions, FirstWord(v)); }},
    {"Video.Quality=", [](CapabilityRecord& r, std::string_view v,
                          int) { CopyFieldText(r.chVideoQualities, FirstWord(v)); }},
    {"Audio.Input.Num=",
     [](CapabilityRecord& r, std::string_view v, int) { r.nAudioInputs = LeadingNumber(v); }},
    {"Audio.Output.Num=",
     [](CapabilityRecord& r, std::string_view v, int) { r.nAudioOutputs = LeadingNumber(v); }},
    {"Audio.Format=", [](CapabilityRecord& r, std::string_view v,
                         int) { r.nAudioFormat = named(v, kAudioFormats, r.nAudioFormat); }},
};

using DvrKey = Key<DvrConfigRecord>;
// Short keys such as ".ID=" also occur inside other lines, for example "Camera.System.ID=". Their
// perChannel flag is what keeps such a line from writing into a device row.
constexpr DvrKey kDvrKeys[] = {
    {"DVR.Misc.Interface.BaudRate=",
     [](DvrConfigRecord& r, std::string_view v, int) { r.nBaudRate = LeadingNumber(v); }},
    {"DVR.Misc.Interface.HostID=",
     [](DvrConfigRecord& r, std::string_view v, int) { r.nHostId = LeadingNumber(v); }},
    {"DVR.Misc.VideoSystem=",
     [](DvrConfigRecord& r, std::string_view v, int) {
       r.bVideoSystem = static_cast<uint8_t>(named(v, kVideoSystems, r.bVideoSystem));
     }},
    {".DeviceType=",
     [](DvrConfigRecord& r, std::string_view v, int ch) {
       r.devices[ch].dwKind = static_cast<uint32_t>(
           named(v, kDeviceKinds, static_cast<int32_t>(r.devices[ch].dwKind)));
     },
     true},
    {".ID=",
     [](DvrConfigRecord& r, std::string_view v, int ch) { r.devices[ch].nId = LeadingNumber(v); },
     true},
    {".Protocol=",
     [](DvrConfigRecord& r, std::string_view v, int ch) {
       r.devices[ch].bProtocol =
           static_cast<uint8_t>(named(v, kProtocols, r.devices[ch].bProtocol));
     },
     true},
    {".Rate=",
     [](DvrConfigRecord& r, std::string_view v, int ch) { r.devices[ch].nRate = LeadingNumber(v); },
     true},
    {".Title=",
     [](DvrConfigRecord& r, std::string_view v, int ch) {
       // Channel titles go through FirstWord, while the system title in kCameraKeys is copied with
       // everything up to the line end.
       CopyFieldText(r.chCameraTitle[ch], FirstWord(v));
     },
     true},
    {"DVR.Display.FullScrSeqDuration=",
     [](DvrConfigRecord& r, std::string_view v, int) { r.nFullScrSeqDuration = LeadingNumber(v); }},
    {"DVR.Display.QuadSeqDuration=",
     [](DvrConfigRecord& r, std::string_view v, int) { r.nQuadSeqDuration = LeadingNumber(v); }},
    {"DVR.Display.DisplayCovert=",
     [](DvrConfigRecord& r, std::string_view v, int) {
       r.nDisplayCovert = named(v, kYesNo, r.nDisplayCovert);
     }},
};

// Apart from the input count, only keys of input I0 are listed, so a "Video.I1.Framerate=" line
// matches nothing and is passed over. Resolution and quality store whatever the lookup returns;
// unlike `named`, these lookups are not given the old value to keep.
constexpr DvrKey kVideoKeys[] = {
    {"Video.Number=",
     [](DvrConfigRecord& r, std::string_view v, int) { r.nVideoNumber = LeadingNumber(v); }},
    {"Video.I0.System=", [](DvrConfigRecord& r, std::string_view v,
                            int) { r.nVideoSystem = named(v, kVideoSystems, r.nVideoSystem); }},
    {"Video.I0.Framerate=",
     [](DvrConfigRecord& r, std::string_view v, int) { r.nFrameRate = LeadingNumber(v); }},
    {"Video.I0.Jpeg.Resolution=", [](DvrConfigRecord& r, std::string_view v,
                                     int) { r.nJpegResolution = ResolutionFromName(v); }},
    {"Video.I0.Jpeg.Quality=",
     [](DvrConfigRecord& r, std::string_view v, int) { r.nJpegQuality = QualityFromName(v); }},
    {"Video.I0.Mpeg4.Resolution=", [](DvrConfigRecord& r, std::string_view v,
                                      int) { r.nMpeg4Resolution = ResolutionFromName(v); }},
    {"Video.I0.Mpeg4.Quality=",
     [](DvrConfigRecord& r, std::string_view v, int) { r.nMpeg4Quality = QualityFromName(v); }},
    {"Video.I0.H264.Resolution=", [](DvrConfigRecord& r, std::string_view v,
                                     int) { r.nH264Resolution = ResolutionFromName(v); }},
    {"Video.I0.H264.Quality=",
     [](DvrConfigRecord& r, std::string_view v, int) { r.nH264Quality = QualityFromName(v); }},
};

constexpr DvrKey kCameraKeys[] = {
    {"Camera.System.ID=",
     [](DvrConfigRecord& r, std::string_view v, int) { r.nCameraId = LeadingNumber(v); }},
    {"Camera.System.Title=",
     [](DvrConfigRecord& r, std::string_view v, int) { CopyFieldText(r.chCameraSystemTitle, v); }},
    {"Camera.System.Baudrate=",
     [](DvrConfigRecord& r, std::string_view v, int) { r.nCameraBaudRate = LeadingNumber(v); }},
    {"Camera.System.TurboStep=",
     [](DvrConfigRecord& r, std::string_view v, int) { r.nTurboStep = LeadingNumber(v); }},
};

using NetKey = Key<NetworkTimeRecord>;
// No defaults are set before these keys are applied: a field whose line is absent keeps what the
// caller had in the record.
constexpr NetKey kNetworkKeys[] = {
    {"Network.SNTP.GMT=",
     [](NetworkTimeRecord& r, std::string_view v, int) { r.nGmtZone = LeadingNumber(v); }},
    {"Network.SNTP.GMTOffset=",
     [](NetworkTimeRecord& r, std::string_view v, int) { r.nGmtOffset = LeadingNumber(v); }},
    {"Network.SNTP.Method=", [](NetworkTimeRecord& r, std::string_view v,
                                int) { r.nMethod = named(v, kSntpMethods, r.nMethod); }},
    {"Network.SNTP.ServerName=",
     [](NetworkTimeRecord& r, std::string_view v, int) { CopyFieldText(r.chServerName, v); }},
};

// Row (0-15) of a "DVR.Device.CH<n>." or "DVR.Camera.CH<n>." key at the start of
// the line; -1 when the line has no such key or the channel is not 1-16.
int channelRow(std::string_view line, std::string_view prefix) {
  if (line.substr(0, prefix.size()) != prefix) return -1;
  std::string_view rest = line.substr(prefix.size());
  int channel = 0;
  size_t digits = 0;
  // Three digits are enough to tell 16 from 160, and the limit keeps the number small. With a
  // fourth digit, the check for "." below finds a digit and refuses the key.
  while (digits < rest.size() && digits < 3 && rest[digits] >= '0' && rest[digits] <= '9') {
    channel = channel * 10 + (rest[digits] - '0');
    ++digits;
  }
  // Refuses a prefix without a number ("CH.") and a number that ends the line or is followed by
  // anything but ".".
  if (digits == 0 || digits >= rest.size() || rest[digits] != '.') return -1;
  // Channels count from 1 and rows from 0: "CH1." gives 0, "CH16." gives 15, and "CH0." and
  // "CH17." give -1. The result indexes the record's arrays directly, so this range check is what
  // keeps those writes in bounds.
  return channel >= 1 && channel <= kDvrChannels ? channel - 1 : -1;
}

// Applies the first key of `keys` found in the line. Per-channel keys only
// count on lines of their channel prefix.
template <typename Record, size_t N>
void applyGroup(Record& record, std::string_view line, const Key<Record> (&keys)[N]) {
  for (const Key<Record>& k : keys) {
    size_t at = line.find(k.key);
    if (at == std::string_view::npos) continue;
    int row = 0;
    if (k.perChannel) {
      // Titles come on "DVR.Camera.CH" lines and the other per-channel keys on "DVR.Device.CH"
      // lines. A new per-channel key under the camera prefix has to be added to this test.
      std::string_view prefix =
          std::string_view(k.key) == ".Title=" ? "DVR.Camera.CH" : "DVR.Device.CH";
      row = channelRow(line, prefix);
      // Goes on instead of returning, because a later key of the table may still fit this line.
      if (row < 0) continue;
      // The key must directly follow the channel number.
      size_t keyAt = line.find('.', prefix.size());
      // In "DVR.Device.CH3.ID=7" the first "." behind the 13-character prefix is at 14, where
      // ".ID=" also starts, so row 2 gets 7. In "DVR.Device.CH3.X.ID=7" the key starts at 16 and
      // is skipped.
      if (keyAt != at) continue;
    }
    k.apply(record, toLineEnd(line.substr(at + std::strlen(k.key))), row);
    // At most one key per table is applied to a line, so the order of a table decides when two of
    // its keys would fit.
    return;
  }
}

// Splits the answer at "\n" and checks its "0" / "OK" head. Returns 1 and the
// remaining lines through `each`, or the failing status.
template <typename Fn>
int forEachAnswerLine(const char* answer, uint32_t length, Fn each) {
  if (!answer) return 0;
  // The answer need not be terminated: reading stops at `length` or at the first zero byte,
  // whichever comes first.
  std::string_view text(answer, strnlen(answer, length));
  int status = DeviceAnswerStatus(text);
  // Leaves before any line is handed out, so a refused answer changes no record.
  if (status != 1) return status;
  // For "0\nOK\nA=1\n" the two searches stop at 1 and 4. The first line handed out is then "A=1",
  // from 5 to 7, and the empty rest behind the last "\n" is skipped.
  size_t pos = text.find('\n');
  pos = text.find('\n', pos + 1);  // past "OK"
  while (pos != std::string_view::npos && pos + 1 <= text.size()) {
    size_t start = pos + 1;
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
    if (!line.empty()) each(line);
    // When no further "\n" was found this is npos, which ends the loop after a last line without a
    // line end.
    pos = end;
  }
  return 1;
}

// The capability and configuration parsers drop such lines before trying a table. The keys are
// looked for anywhere in the line, not only at its start.
bool isIgnoredLine(std::string_view line) {
  return line.find("Product.ID=") != std::string_view::npos ||
         line.find("Video.I0.Mpeg4.RateCtrlMode=") != std::string_view::npos ||
         line.find("Video.I0.Mpeg4.MaxBitrate=") != std::string_view::npos;
}

// Delivers `text` to the caller's buffer under the translator's rules.
int deliver(int result, std::string_view text, char* answer, uint32_t* answerLen) {
  if (!answer || !answerLen) return result;
  uint32_t cap = *answerLen;
  bool fits = answer && text.size() <= cap;
  if (result == 1 && fits && !text.empty()) {
    std::memcpy(answer, text.data(), text.size());
    // A text that fills the buffer exactly gets no terminating zero: 10 bytes into a capacity of
    // 10 are delivered without one. Callers must go by the returned length.
    if (text.size() < cap) answer[text.size()] = '\0';
    *answerLen = static_cast<uint32_t>(text.size());
    return 1;
  }
  *answerLen = 0;
  // Nothing was delivered: 0 means there was no text, -1 that there was text but it did not fit or
  // the request had not succeeded.
  return text.empty() ? 0 : -1;
}

// Either of two spellings counts, since the line may be written with "Sources" or "sources".
bool hasSourceLine(std::string_view text, std::string_view a, std::string_view b) {
  return text.find(a) != std::string_view::npos || text.find(b) != std::string_view::npos;
}

}  // namespace

int ParseCapabilityAnswer(const char* answer, uint32_t length, CapabilityRecord& r) {
  // The status is checked here as well as in forEachAnswerLine, so that the defaults are set only
  // for an accepted answer and a failed one leaves the record untouched. A null answer is tested
  // as empty text.
  if (DeviceAnswerStatus(
          std::string_view(answer ? answer : "", answer ? strnlen(answer, length) : 0)) == 1) {
    // -1 marks a count the answer did not give, which keeps it apart from a reported 0.
    r.nUnused = r.nVideoInputs = r.nVideoStreams = r.nVideoOutputs = -1;
    r.nAudioInputs = r.nAudioOutputs = r.nAudioFormat = -1;
  }
  return forEachAnswerLine(answer, length, [&](std::string_view line) {
    if (!isIgnoredLine(line)) applyGroup(r, line, kCapabilityKeys);
  });
}

int ParseDvrConfigAnswer(const char* answer, uint32_t length, DvrConfigRecord& r) {
  if (DeviceAnswerStatus(
          std::string_view(answer ? answer : "", answer ? strnlen(answer, length) : 0)) == 1) {
    // Set before the lines are read: a missing or unrecognised DisplayCovert value then counts as
    // YES.
    r.nDisplayCovert = 1;
  }
  return forEachAnswerLine(answer, length, [&](std::string_view line) {
    if (isIgnoredLine(line)) return;
    // Each line is offered to all three tables; a hit in one does not stop the others.
    applyGroup(r, line, kDvrKeys);
    applyGroup(r, line, kVideoKeys);
    applyGroup(r, line, kCameraKeys);
  });
}

int ParseNetworkTimeAnswer(const char* answer, uint32_t length, NetworkTimeRecord& r) {
  return forEachAnswerLine(answer, length,
                           [&](std::string_view line) { applyGroup(r, line, kNetworkKeys); });
}

int CompleteLoginAnswer(std::string_view raw, LiveReader& reader, MediaDataHolder& holder,
                        std::string& text) {
  MediaDataRec* recp = holder.pMediaDataRec.get();
  // Without a media record nothing can be learned from the answer; `text` is then left as the
  // caller passed it.
  if (!recp) return 0;
  MediaDataRec& rec = *recp;
  text.clear();
  if (raw.find("0\nOK\n") != std::string_view::npos) {
    // A current device: learn its type as at login, and give callers the
    // source counts even when the device left them out.
    reader.ParserReq1Data(raw.data(), static_cast<uint32_t>(raw.size()), holder);
    // Has to follow ParserReq1Data, which is given the holder to fill from the answer. The source
    // counts added below depend on this type. strnlen bounds the reads, so an id may fill its
    // field without a terminating zero.
    rec.wWebServer = DeviceTypeFromProduct(
        std::string_view(rec.chProductId, strnlen(rec.chProductId, sizeof rec.chProductId)),
        std::string_view(rec.chProductIdMinor,
                         strnlen(rec.chProductIdMinor, sizeof rec.chProductIdMinor)));
    text.assign(raw);
    if (!hasSourceLine(raw, "Video-NbrOfSources=", "Video-NbrOfsources=")) {
      text += "Video-NbrOfSources=" + std::to_string(GetVideoSourceCount(rec.wWebServer)) + "\n";
    }
    if (!hasSourceLine(raw, "Audio-NbrOfSources=", "Audio-NbrOfsources=")) {
      text += "Audio-NbrOfSources=" + std::to_string(GetAudioSourceCount(rec.wWebServer)) + "\n";
    }
  } else {
    // A legacy device's ";"-separated answer, rewritten into the current form.
    size_t at = raw.find("Product-ID=");
    std::string_view productId;
    if (at != std::string_view::npos) {
      // 11 is the length of "Product-ID=". The id runs to the next ";" or, without one, to the end
      // of the answer.
      std::string_view rest = raw.substr(at + 11);
      productId = rest.substr(0, rest.find(';'));
      // A product key with no value fails the login answer. An answer without the key passes and
      // gets an empty "Product-ID-Minor=" line.
      if (productId.empty()) return 0;
    }
    text = "0\nOK\n";
    // "Product-ID=12;A=1" becomes the lines "0", "OK", "Product-ID=12", "A=1" and finally
    // "Product-ID-Minor=12".
    for (char c : raw) text.push_back(c == ';' ? '\n' : c);
    // An answer whose last field has no ";" behind it would otherwise glue
    // the added line onto that field.
    if (text.back() != '\n') text.push_back('\n');
    text += "Product-ID-Minor=";
    text += productId;
    text += "\n";
  }
  return 1;
}

// The URL alone decides what type `record` is cast to, and nothing checks it. The caller must pass
// the record type that belongs to the request.
int CgiCommandTranslator::ParseCgiAnswer(const char* url, const char* answer, uint32_t answerLen,
                                         void* record) {
  // A record is required even for requests that fill none.
  if (!url || !record) return 0;
  std::string_view u(url);
  if (u.find("Machine.cgi?action=get_capability") != std::string_view::npos) {
    return ParseCapabilityAnswer(answer, answerLen, *static_cast<CapabilityRecord*>(record));
  }
  if (u.find("Config.cgi?action=get&category=*") != std::string_view::npos) {
    return ParseDvrConfigAnswer(answer, answerLen, *static_cast<DvrConfigRecord*>(record));
  }
  if (u.find("Config.cgi?action=get&category=Network") != std::string_view::npos) {
    return ParseNetworkTimeAnswer(answer, answerLen, *static_cast<NetworkTimeRecord*>(record));
  }
  // Any other request fills no record; its status still counts.
  return forEachAnswerLine(answer, answerLen, [](std::string_view) {});
}

int CgiCommandTranslator::SendCgiRequest(MediaDataHolder& holder, int /*mode*/, const char* url,
                                         char* answer, uint32_t* answerLen) {
  // Yields null when the owner is missing or is another kind of reader; the request then fails
  // with 0 and a delivered length of 0.
  auto* reader = dynamic_cast<CgiLiveReader*>(pOwner);
  MediaDataRec* rec = holder.pMediaDataRec.get();
  if (!reader || !rec || !url) return deliver(0, {}, answer, answerLen);

  // Only the path and query after "http://host[:port]" are sent.
  std::string_view u(url);
  if (StartsWithNoCase(u, "http://")) u.remove_prefix(7);
  size_t slash = u.find('/');
  if (slash == std::string_view::npos) return deliver(0, {}, answer, answerLen);
  std::string request(u.substr(slash));

  // A login URL serves only as a signal: its own query is not sent. The command is built anew from
  // the user and password in the record, and an empty one is left out.
  if (request.find("Login.cgi") != std::string::npos) {
    CgiCommandBuilder builder;
    builder.SetPath(0);
    if (rec->chUser[0]) builder.AddParam("Username", std::string(FieldText(rec->chUser)).c_str());
    if (rec->chPassword[0]) {
      builder.AddParam("Password", std::string(FieldText(rec->chPassword)).c_str());
    }
    // One byte more than the size given to the reader, all zero at first, so text that fills the
    // stated size still has a zero behind it.
    std::unique_ptr<char[]> buf(new (std::nothrow) char[kLoginAnswerBuffer + 1]());
    if (!buf) return deliver(0, {}, answer, answerLen);
    uint32_t got = 0;
    int result = reader->BaseRequestAndRespondCmd(holder, builder.text(),
                                                  static_cast<uint32_t>(builder.length()),
                                                  buf.get(), kLoginAnswerBuffer, &got);
    // Clears the command text, which holds the password, once the request has used it. It stands
    // before the result check so that a failed login clears it too.
    std::memset(builder.pText.get(), 0, CgiCommandBuilder::kCapacity);
    if (result != 1) return deliver(0, {}, answer, answerLen);
    std::string text;
    if (CompleteLoginAnswer(std::string_view(buf.get(), got), *reader, holder, text) != 1) {
      return deliver(0, {}, answer, answerLen);
    }
    // If the caller's buffer is too small this returns -1, although the login succeeded and the
    // record is already updated.
    return deliver(1, text, answer, answerLen);
  }

  // The client works in a buffer of its own size; only what fits the caller's
  // buffer is handed on.
  std::unique_ptr<char[]> own(new (std::nothrow) char[kOwnAnswerBuffer + 1]());
  if (!own) return deliver(0, {}, answer, answerLen);
  uint32_t got = 0;
  int result =
      reader->RequestAndRespondCmd(holder, request.c_str(), static_cast<uint32_t>(request.size()),
                                   nullptr, 0, own.get(), kOwnAnswerBuffer, &got, 15, 15, 0);
  // A caller that wants no text gets the reader's own result; the other path may turn it into 0 or
  // -1.
  if (!answer) return result;
  return deliver(result, std::string_view(own.get(), got), answer, answerLen);
}

}  // namespace streamcore
