/*
 * Carries one request through reading, changing and writing back a recorder's settings.
 * TranslateDvrRequest() classifies the URL, takes the holder's configuration lock, and lets
 * fetch() fill a DvrTranslation with what that class of request needs. dispatch() then hands the
 * same state to one request group, which appends to the answer or changes values and marks them.
 * writeBack() sends what was marked in a fixed order, and finish() copies the text to the caller.
 * The fetched and read flags link the two ends: nothing may be written that was not read first.
 */
#include "streamcore/protocol/dvr/dvr_request.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "streamcore/protocol/base/calendar.h"
#include "streamcore/protocol/base/command_builder.h"
#include "streamcore/protocol/base/http_text.h"
#include "streamcore/protocol/base/socket_api.h"
#include "streamcore/protocol/dvr/dvr_translator.h"
#include "streamcore/protocol/dvr/legacy_helpers.h"

namespace streamcore {

namespace {

constexpr int kPathSetresolution = 17;
constexpr int kPathSetquality = 18;
constexpr int kPathGetDvrDate = 42;
constexpr int kPathSetDvrDate = 43;
constexpr int kPathGetRecordSetting = 44;
constexpr int kPathSetRecordSetting = 45;
// Both the size of the answer buffers and the limit given to the reader, so a buffer passed to
// sendText() must hold this many bytes.
constexpr uint32_t kTextAnswer = 1024;

// Blocks read one by one from firmware older than "1024", which has no "ALL"
// read; INF, SYSTEM and SNTP exist there only inside "ALL".
constexpr int kOldFirmwareBlocks[] = {kDvrIp,    kDvrSecure, kDvrDns,   kDvrSmtp, kDvrFtp,
                                      kDvrPppoe, kDvrRs485,  kDvrAlarm, kDvrLive, kDvrRec};

// The write-back, in the order the recorder wants its changes.
enum class Write { Block, RecordSettings, Date, Resolution, Quality };
// `index` names a block only for Write::Block; the other kinds ignore it.
struct WriteStep {
  Write kind;
  int index;
};
// A block missing from this table is never sent, even when marked. That holds for kDvrOnline,
// which is only read.
constexpr WriteStep kWriteBack[] = {
    {Write::Block, kDvrPppoe}, {Write::Block, kDvrDns},    {Write::Block, kDvrSmtp},
    {Write::Block, kDvrSntp},  {Write::Block, kDvrInf},    {Write::Block, kDvrSystem},
    {Write::Block, kDvrFtp},   {Write::Block, kDvrAlarm},  {Write::Block, kDvrSecure},
    {Write::Block, kDvrRec},   {Write::RecordSettings, 0}, {Write::Block, kDvrLive},
    {Write::Date, 0},          {Write::Block, kDvrRs485},  {Write::Resolution, 0},
    {Write::Quality, 0},       {Write::Block, kDvrIp},
};

// "/SetRecordSetting.cgi": each setting after the flag that says it changed.
struct RecordParam {
  const char* flag;
  int key;
};
// kRecSupportMode has no entry: it is read with the other settings but not sent back.
constexpr RecordParam kRecordParams[] = {
    {"CHMANUALREC", kRecManual},
    {"CHEVENTREC", kRecEvent},
    {"CHTIMERREC", kRecTimer},
    {"CHOV", kRecOverwrite},
    {"CHQT", kRecQuality},
    {"CHRECMODE", kRecMode},
    {"CHMOTIONRATE", kRecMotionRate},
    {"CHMANUALRATE", kRecManualRate},
    {"CHTIMERRATE", kRecTimerRate},
    {"CHIPSSHARE", kRecFix},
};

enum class Kind { Config, Online, Date, Secure, PassOn, Other };

bool has(std::string_view url, std::string_view text) {
  return url.find(text) != std::string_view::npos;
}

// The names are searched in the whole request and the first match wins, so a request with
// "Login.cgi" is passed on even if "Config.cgi" also occurs in it. The result decides what fetch()
// reads before dispatch() runs.
Kind classify(std::string_view url) {
  if (has(url, "Login.cgi") || has(url, "NetworkBk.cgi")) return Kind::PassOn;
  if (has(url, "Config.cgi")) return Kind::Config;
  if (has(url, "UserInfo.cgi")) return Kind::Online;
  if (has(url, "Time.cgi")) return Kind::Date;
  if (has(url, "PwdGrp.cgi")) return Kind::Secure;
  return Kind::Other;
}

// The reader keeps ownership of the translator. The result is null when there is no reader, no
// translator, or one of another type, and callers must test for it.
DvrCommandTranslator* translatorOf(DvrMediaDataHolder& holder) {
  if (!holder.pOwner) return nullptr;
  return dynamic_cast<DvrCommandTranslator*>(holder.pOwner->pCommandTranslator.get());
}

bool readBlock(DvrRequest& r, DvrCommandTranslator& tr, int index) {
  size_t size = 0;
  uint8_t* block = r.t.block(index, &size);
  if (!block) return false;
  // Holds the room in the block going in and the number of bytes received coming out.
  uint32_t got = static_cast<uint32_t>(size);
  // The online-user list may be shorter than its five places; every other block
  // must come whole, or writing it back would send the recorder zeros.
  if (tr.SendRequest(r.holder, index, block, &got) != 1) return false;
  if (index == kDvrOnline) {
    r.t.onlineLength = got;
  } else if (got != size) {
    // A partial block is wiped and stays unfetched, so no later step can take its first bytes for
    // the recorder's settings.
    std::memset(block, 0, size);
    return false;
  }
  r.t.fetched[index] = true;
  return true;
}

bool readAll(DvrRequest& r, DvrCommandTranslator& tr) {
  std::unique_ptr<uint8_t[]> all(new (std::nothrow) uint8_t[kDvrBlockAnswer]);
  if (!all) return false;
  uint32_t len = kDvrBlockAnswer;
  if (tr.SendRequest(r.holder, kDvrAll, all.get(), &len) != 1) return false;
  // An answer that is too short is refused before a block is copied or marked as fetched.
  if (len < kDvrAllLength) return false;
  for (const DvrAllPlace& place : kDvrAllLayout) {
    size_t size = 0;
    uint8_t* block = r.t.block(place.index, &size);
    std::memcpy(block, all.get() + place.offset, size);
    r.t.fetched[place.index] = true;
  }
  if (len < kDvrAllWithOnline) {
    size_t rest = len - kDvrAllOnlineOffset;
    if (rest > sizeof r.t.online) rest = sizeof r.t.online;
    std::memcpy(&r.t.online, all.get() + kDvrAllOnlineOffset, rest);
    r.t.onlineLength = static_cast<uint32_t>(rest);
    r.t.fetched[kDvrOnline] = true;
  }
  r.t.allRead = true;
  r.t.allLength = len;
  return true;
}

void addCookie(const MediaDataRec& rec, CgiCommandBuilder& b) {
  if (rec.chSessionId[0]) b.AddParam("Cookie", rec.chSessionId);
}

int sendText(DvrRequest& r, const CgiCommandBuilder& b, char* answer, uint32_t& len) {
  LiveReader* reader = r.holder.pOwner;
  if (!reader) return 0;
  // Reset first, so that a failed exchange does not leave the caller with an old length.
  len = 0;
  return reader->RequestAndRespondCmd(r.holder, b.text(), static_cast<uint32_t>(b.length()),
                                      nullptr, 0, answer, kTextAnswer, &len, kDvrTimeoutSec,
                                      kDvrTimeoutSec, 0);
}

// One text command whose answer items go into `values` by `names` (an absent
// item reads as 0).
bool readText(DvrRequest& r, int path, const char* const* names, int count, long* values) {
  CgiCommandBuilder b;
  b.SetPath(path);
  addCookie(r.rec, b);
  auto answer = std::make_unique<char[]>(kTextAnswer);
  uint32_t len = 0;
  if (sendText(r, b, answer.get(), len) != 1) return false;
  // The view is bounded by the received length, so the answer needs no terminator. Names and
  // values share their index, which ties the order of each key enum to its name table.
  const DvrTextItems items(std::string_view(answer.get(), len));
  for (int i = 0; i < count; ++i) values[i] = items.number(names[i]).value_or(0);
  return true;
}

bool fetch(DvrRequest& r, DvrCommandTranslator& tr, Kind kind) {
  const std::string_view firmware = FieldText(r.rec.chFirmwareVersion);
  r.t.pppoeNew = !VersionOlder(firmware, "1052");
  switch (kind) {
    case Kind::Config:
      if (!VersionOlder(firmware, "1024")) {
        if (!readAll(r, tr)) return false;
      } else {
        for (int index : kOldFirmwareBlocks)
          if (!readBlock(r, tr, index)) return false;
      }
      if (!readText(r, kPathGetRecordSetting, kDvrRecordKeyNames, kRecKeys, r.t.record))
        return false;
      r.t.recordRead = true;
      // Firmware read block by block stops here without the date. dateRead then stays false, and
      // writeBack() refuses a date change for it.
      if (!r.t.allRead) return true;
      if (!readText(r, kPathGetDvrDate, kDvrDateKeyNames, kDateKeys, r.t.date)) return false;
      r.t.dateRead = true;
      return true;
    case Kind::Date:
      if (!readText(r, kPathGetDvrDate, kDvrDateKeyNames, kDateKeys, r.t.date)) return false;
      r.t.dateRead = true;
      return true;
    case Kind::Secure:
      return readBlock(r, tr, kDvrSecure);
    case Kind::Online:
      return readBlock(r, tr, kDvrOnline);
    default:
      return true;
  }
}

// The answer is received but not looked at; success means only that the exchange itself returned
// 1.
bool sendCommand(DvrRequest& r, const CgiCommandBuilder& b) {
  auto answer = std::make_unique<char[]>(kTextAnswer);
  uint32_t len = 0;
  return sendText(r, b, answer.get(), len) == 1;
}

bool writeRecordSettings(DvrRequest& r) {
  CgiCommandBuilder b;
  b.SetPath(kPathSetRecordSetting);
  addCookie(r.rec, b);
  // Every setting in the table is sent, changed or not, each behind its flag. If only the quality
  // changed, CHQT is 1 before the new QUALITY, while CHOV is 0 before the OVERWRITE value that was
  // read.
  for (const RecordParam& p : kRecordParams) {
    b.AddIntParam(p.flag, r.t.recordChanged[p.key] ? 1 : 0);
    b.AddIntParam(kDvrRecordKeyNames[p.key], static_cast<int>(r.t.record[p.key]));
  }
  return sendCommand(r, b);
}

bool writeDate(DvrRequest& r) {
  const long* d = r.t.date;
  const int weekday = DvrDayOfWeek(d[kDateYear], d[kDateMonth], d[kDateDay]);
  CgiCommandBuilder b;
  b.SetPath(kPathSetDvrDate);
  addCookie(r.rec, b);
  auto add = [&](const char* name, long value) { b.AddIntParam(name, static_cast<int>(value)); };
  add("YEAR", d[kDateYear]);
  add("MONTH", d[kDateMonth]);
  add("DAY", d[kDateDay]);
  // The recorder's count starts at 1 for Sunday, so Saturday, 6, is sent as 7; 0 stands for a date
  // that is not in the calendar.
  add("DAYOFWEEK", weekday < 0 ? 0 : weekday + 1);
  add("HOUR", d[kDateHour]);
  add("MINUTE", d[kDateMinute]);
  add("SECOND", d[kDateSecond]);
  add("FORMAT", d[kDateFormat]);
  add("DAYLIGHTSAVING", d[kDateDaylight]);
  add("CHDATE", r.t.chDate);
  add("CHFORMAT", r.t.chFormat);
  add("CHDAYLIGHT", r.t.chDaylight);
  add("CHDAYLIGHTTIME", r.t.chDaylightTime);
  // The twelve start, end and adjust fields go out by enum order, so these keys must stay
  // contiguous and in step with kDvrDateKeyNames.
  for (int k = kDateStartWeekIndex; k <= kDateAdjustMinute; ++k) add(kDvrDateKeyNames[k], d[k]);
  return sendCommand(r, b);
}

bool writeVideo(DvrRequest& r, int path, const char* name, long value) {
  CgiCommandBuilder b;
  b.SetPath(path);
  addCookie(r.rec, b);
  b.AddIntParam(name, static_cast<int>(value));
  return sendCommand(r, b);
}

// Writes back what the request groups marked. A block that was never read is
// not written: its unread fields would reach the recorder as zeros.
int writeBack(DvrRequest& r, DvrCommandTranslator& tr) {
  DvrTranslation& t = r.t;
  // All marks are checked before the first write, so a request refused here has changed nothing on
  // the recorder.
  for (int i = 0; i < kDvrBlockCount; ++i)
    if (t.write[i] && !t.fetched[i]) return -3;
  if ((t.recordWrite && !t.recordRead) || (t.dateWrite && !t.dateRead)) return -3;

  for (const WriteStep& step : kWriteBack) {
    bool ok = true;
    switch (step.kind) {
      case Write::Block:
        if (t.write[step.index]) {
          size_t size = 0;
          const uint8_t* block = t.block(step.index, &size);
          ok = tr.ParseAnswer(r.holder, step.index, block, static_cast<uint32_t>(size)) == 1;
        }
        break;
      case Write::RecordSettings:
        if (t.recordWrite) ok = writeRecordSettings(r);
        break;
      case Write::Date:
        if (t.dateWrite) ok = writeDate(r);
        break;
      case Write::Resolution:
        if (t.resolutionSet) ok = writeVideo(r, kPathSetresolution, "RES", t.pendingResolution);
        break;
      case Write::Quality:
        if (t.qualitySet) ok = writeVideo(r, kPathSetquality, "QUA", t.pendingQuality);
        break;
    }
    // The first failure ends the write-back. Steps already sent stay in force, as nothing is
    // rolled back.
    if (!ok) return -3;
  }
  return 1;
}

int dispatch(DvrRequest& r) {
  const std::string_view url = r.url;
  if (!has(url, "Config.cgi")) {
    if (has(url, "Time.cgi")) return DvrTimeRequest(r);
    if (has(url, "PwdGrp.cgi")) return DvrAccountRequest(r);
    if (has(url, "Firmware.cgi?action=get&information=version")) return DvrFirmwareRequest(r);
    if (has(url, "UserInfo.cgi?action=get")) return DvrOnlineUsersRequest(r);
    if (has(url, "Log.cgi?action=query") || has(url, "Log.cgi?action=stop"))
      return DvrLogRequest(r);
    if (has(url, "Serial.cgi")) return DvrSerialRequest(r);
    if (has(url, "PTZ.cgi")) return DvrPtzRequest(r);
    return -3;
  }
  // "action=set&" includes the ampersand, so a set without any item is not passed to
  // DvrConfigWrite(). It falls through to 1 and gets the plain OK answer.
  if (has(url, "action=get")) return DvrConfigRead(r);
  if (has(url, "action=set&")) return DvrConfigWrite(r);
  return 1;
}

int finish(const std::string& text, int result, char* answer, unsigned long* answerLength) {
  // Text that exactly fills the buffer is accepted without a terminator: the five bytes of
  // "0\nOK\n" fit a buffer of 5, and a sixth byte would receive the '\0'. Callers must therefore
  // go by the returned length. When the text is too long, neither the buffer nor the length is
  // touched.
  if (text.size() > *answerLength) return -1;
  std::memcpy(answer, text.data(), text.size());
  if (text.size() < *answerLength) answer[text.size()] = '\0';
  *answerLength = text.size();
  return result;
}

int fail(char* answer, unsigned long* answerLength) {
  const std::string text(kDvrAnswerUnknown);
  // The result of finish() is dropped on purpose: a buffer too small for the error text still
  // yields -3, not -1.
  finish(text, -3, answer, answerLength);
  return -3;
}

}  // namespace

// The pointer leads into this object and is valid only as long as it lives. An index without a
// block, such as kDvrAll, gives nullptr and size 0, which readBlock() reports as a failure.
uint8_t* DvrTranslation::block(int index, size_t* size) {
  struct Place {
    uint8_t* p;
    size_t n;
  };
  // Taking the member by reference keeps its type, so sizeof gives the size of the whole block and
  // not of a pointer.
  auto at = [](auto& b) { return Place{reinterpret_cast<uint8_t*>(&b), sizeof b}; };
  Place place{nullptr, 0};
  switch (index) {
    case kDvrInf:
      place = at(inf);
      break;
    case kDvrIp:
      place = at(ip);
      break;
    case kDvrSecure:
      place = at(secure);
      break;
    case kDvrDns:
      place = at(dns);
      break;
    case kDvrSmtp:
      place = at(smtp);
      break;
    case kDvrFtp:
      place = at(ftp);
      break;
    case kDvrPppoe:
      place = at(pppoe);
      break;
    case kDvrSystem:
      place = at(system);
      break;
    case kDvrSntp:
      place = at(sntp);
      break;
    case kDvrRs485:
      place = at(rs485);
      break;
    case kDvrAlarm:
      place = at(alarm);
      break;
    case kDvrOnline:
      place = at(online);
      break;
    case kDvrLive:
      place = at(live);
      break;
    case kDvrRec:
      place = at(rec);
      break;
    default:
      break;
  }
  if (size) *size = place.n;
  return place.p;
}

int DvrDayOfWeek(long year, long month, long day) {
  // The month must be checked before it indexes kDays, and the year before it is narrowed to int.
  if (year < 1900 || year > 9999 || month < 1 || month > 12 || day < 1) return -1;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Century years are leap years only when divisible by 400: 29 February is accepted in 2000 and
  // gives -1 in 1900.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int inMonth = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day > inMonth) return -1;
  const int32_t jdn =
      DateToJulianDay(static_cast<int>(year), static_cast<int>(month), static_cast<int>(day));
  // 1 January 2000 has Julian day number 2451545, and (2451545 + 1) % 7 is 6, a Saturday.
  return static_cast<int>((jdn + 1) % 7);
}

// The pieces are views into `url`, which must outlive them. "PTZ.cgi?a&PointX=5&&PointY=7" gives
// "PointX=5" and "PointY=7": the first piece is dropped even when it holds text, and the double
// ampersand adds nothing.
std::vector<std::string_view> DvrRequestPieces(std::string_view url) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  bool first = true;
  while (start <= url.size()) {
    size_t end = url.find_first_of("&\n", start);
    if (end == std::string_view::npos) end = url.size();
    if (!first && end > start) pieces.push_back(url.substr(start, end - start));
    first = false;
    start = end + 1;
  }
  return pieces;
}

int TranslateDvrRequest(LiveContext* context, DvrMediaDataHolder& holder, const char* authorization,
                        const char* url, char* answer, unsigned long* answerLength) {
  if (!url || !answer || !answerLength || !holder.pMediaDataRec) return -3;
  DvrCommandTranslator* tr = translatorOf(holder);
  if (!tr) return fail(answer, answerLength);
  MediaDataRec& rec = *holder.pMediaDataRec;

  // Only a host that begins with "NAT:" is a NAT host; the text elsewhere in the
  // request changes nothing.
  std::string copy(url);
  if (copy.compare(0, 11, "http://NAT:") == 0) {
    copy.erase(7, 4);
    rec.nIsNATConn = 1;
  }
  const std::string_view u(copy);

  const Kind kind = classify(u);
  // Returns before the lock and before any exchange with the recorder.
  if (kind == Kind::PassOn) return 2;
  if (kind == Kind::Config && has(u, "action=get&category=Network.SNTP"))
    return fail(answer, answerLength);

  // From the blocks' reading to their writing back, no other request on this
  // recorder may read or write them.
  std::lock_guard serial(*holder.pConfigLock);
  auto t = std::make_unique<DvrTranslation>();
  std::string text(kDvrAnswerOk);
  const uint32_t capacity =
      *answerLength > 0xFFFFFFFFul ? 0xFFFFFFFFu : static_cast<uint32_t>(*answerLength);
  DvrRequest r{
      context, holder, rec,  authorization ? std::string_view(authorization) : std::string_view(),
      u,       *t,     text, capacity};
  if (!fetch(r, *tr, kind)) return fail(answer, answerLength);

  int result = dispatch(r);
  // An answer that will not fit ends the request at once, without the write-back and without an
  // error text.
  if (result == -1) return -1;
  // Whatever a group changed is written back, also after a group that stopped
  // at a bad item: what it took before that item stands.
  const int written = writeBack(r, *tr);
  if (result != 1 || written != 1) return fail(answer, answerLength);
  return finish(text, 1, answer, answerLength);
}

}  // namespace streamcore
