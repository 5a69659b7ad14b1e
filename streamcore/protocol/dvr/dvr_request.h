// Requests in the current devices' vocabulary ("Config.cgi", "PwdGrp.cgi",
// "Time.cgi", ...) answered for a family-2 recorder: the blocks the request needs
// are read, the answer is made from them or they are changed and written back,
// and the caller gets the key=value text a current device would give.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "streamcore/protocol/base/remote_control.h"
#include "streamcore/protocol/dvr/dvr_blocks.h"
#include "streamcore/protocol/dvr/dvr_holder.h"
#include "streamcore/streamcore.h"

namespace streamcore {

// Translates one request for a family-2 channel. `holder` belongs to a reader
// whose translator is a DvrCommandTranslator; every device dialogue runs on it,
// so the caller gives a reader of its own (DvrLiveReader::RequestCopy), never the
// live channel's while the channel list is locked. `answerLength`: the answer
// buffer's size in, the answer's length out.
// 1 handled; 2 not handled here (Login.cgi, NetworkBk.cgi: the answer is left
// alone); -1 the answer does not fit; -3 failed, with the error answer when it
// fits.
int TranslateDvrRequest(LiveContext* context, DvrMediaDataHolder& holder, const char* authorization,
                        const char* url, char* answer, unsigned long* answerLength);

inline constexpr char kDvrAnswerOk[] = "0\nOK\n";
inline constexpr char kDvrAnswerUnknown[] = "-3\nERROR: Unknown action.\n";

// The recorder's record settings ("/GetRecordSetting.cgi") and date
// ("/GetDvrDate.cgi"), by key.
enum DvrRecordKey : int {
  kRecManual,
  kRecEvent,
  kRecTimer,
  kRecMode,
  kRecManualRate,
  kRecMotionRate,
  kRecTimerRate,
  kRecOverwrite,
  kRecQuality,
  kRecFix,
  kRecSupportMode,
  kRecKeys,
};
inline constexpr const char* kDvrRecordKeyNames[kRecKeys] = {
    "MANUAL",        "EVENT",     "TIMER",   "RECMODE",   "MANUALRATETYPE", "MOTIONRATETYPE",
    "TIMERRATETYPE", "OVERWRITE", "QUALITY", "RECORDFIX", "SUPPORTMODE"};

enum DvrDateKey : int {
  kDateYear,
  kDateMonth,
  kDateDay,
  kDateHour,
  kDateMinute,
  kDateSecond,
  kDateFormat,
  kDateDaylight,
  kDateStartWeekIndex,
  kDateStartDayOfWeek,
  kDateStartMonth,
  kDateStartHour,
  kDateStartMinute,
  kDateEndWeekIndex,
  kDateEndDayOfWeek,
  kDateEndMonth,
  kDateEndHour,
  kDateEndMinute,
  kDateAdjustHour,
  kDateAdjustMinute,
  kDateKeys,
};
inline constexpr const char* kDvrDateKeyNames[kDateKeys] = {
    "YEAR",           "MONTH",          "DAY",          "HOUR",
    "MINUTE",         "SECOND",         "FORMAT",       "DAYLIGHTSAVING",
    "STARTWEEKINDEX", "STARTDAYOFWEEK", "STARTMONTH",   "STARTHOUR",
    "STARTMINUTE",    "ENDWEEKINDEX",   "ENDDAYOFWEEK", "ENDMONTH",
    "ENDHOUR",        "ENDMINUTE",      "ADJUSTHOUR",   "ADJUSTMINUTE"};

inline constexpr int kDvrBlockCount = 19;

// The working state of one request: every block (zeroed, then read), the record
// settings and the date with their change flags, and what must be written back.
struct DvrTranslation {
  DvrInfBlock inf{};
  DvrIpBlock ip{};
  DvrSecureBlock secure{};
  DvrDnsBlock dns{};
  DvrSmtpBlock smtp{};
  DvrFtpBlock ftp{};
  DvrPppoeBlock pppoe{};
  DvrSystemBlock system{};
  DvrSntpBlock sntp{};
  DvrRs485Block rs485{};
  DvrAlarmBlock alarm{};
  DvrOnlineBlock online{};
  DvrLiveBlock live{};
  DvrRecBlock rec{};
  bool fetched[kDvrBlockCount] = {};
  bool write[kDvrBlockCount] = {};
  bool allRead = false;
  uint32_t allLength = 0;     // bytes of the "ALL" answer
  uint32_t onlineLength = 0;  // bytes of the online-user answer
  bool pppoeNew = false;      // the PPPoE layout of firmware "1052" and later

  long record[kRecKeys] = {};
  bool recordChanged[kRecKeys] = {};
  bool recordRead = false;
  bool recordWrite = false;

  long date[kDateKeys] = {};
  bool chDate = false, chFormat = false, chDaylight = false, chDaylightTime = false;
  bool dateRead = false;
  bool dateWrite = false;

  long pendingResolution = 0, pendingQuality = 0;
  bool resolutionSet = false, qualitySet = false;

  // The block of `index` and its size; nullptr for an index without a block here.
  uint8_t* block(int index, size_t* size);
};

// What a request group sees.
struct DvrRequest {
  LiveContext* context;
  DvrMediaDataHolder& holder;
  MediaDataRec& rec;
  std::string_view authorization;
  std::string_view url;
  DvrTranslation& t;
  std::string& answer;  // holds "0\nOK\n"; read requests append their lines
  uint32_t answerSize;  // the caller's capacity
};

// The request groups. Each returns 1 on success, -1 when the answer will not fit,
// -3 on failure.
int DvrConfigRead(DvrRequest& r);
int DvrConfigWrite(DvrRequest& r);
int DvrTimeRequest(DvrRequest& r);
int DvrAccountRequest(DvrRequest& r);
int DvrOnlineUsersRequest(DvrRequest& r);
int DvrFirmwareRequest(DvrRequest& r);
int DvrLogRequest(DvrRequest& r);
int DvrSerialRequest(DvrRequest& r);
int DvrPtzRequest(DvrRequest& r);

// The remote-control request of a "Serial.cgi" request: the target device from
// its device item, the key from the serial bytes of its data item.
RemoteControlRequest DvrSerialKeyRequest(std::string_view url);
// The remote-control request of a "PTZ.cgi" request: a position when both points
// are given, else an empty request (no target).
RemoteControlRequest DvrPtzPointRequest(std::string_view url);

// A code and its word in the answers.
struct DvrCodeWord {
  long code;
  const char* word;
};
template <size_t N>
const char* DvrLookup(const DvrCodeWord (&table)[N], long code, const char* otherwise = "") {
  for (const DvrCodeWord& c : table)
    if (c.code == code) return c.word;
  return otherwise;
}
// The user table's levels and lifetimes, and their words in the answers.
inline constexpr DvrCodeWord kDvrLevels[] = {
    {0, "GUEST"}, {10, "USER"}, {20, "POWER USER"}, {30, "SUPERVISOR"}};
inline constexpr DvrCodeWord kDvrLifetimes[] = {{1, "1 MIN"},   {5, "5 MIN"},    {10, "10 MIN"},
                                                {60, "1 HOUR"}, {1440, "1 DAY"}, {-1, "INFINITE"}};
// Every level the table does not name is a supervisor's.
inline const char* DvrLevelWord(long level) {
  return level == 30 ? "SUPERVISOR" : DvrLookup(kDvrLevels, level, "SUPERVISOR");
}
// nullptr for a lifetime without a word (no line is written for it).
inline const char* DvrLifetimeWord(long minutes) {
  return DvrLookup(kDvrLifetimes, minutes, nullptr);
}

// Day of the week of a date: 0 Sunday to 6 Saturday; -1 before 1900 or for a
// date that is not in the calendar.
int DvrDayOfWeek(long year, long month, long day);

// Splits a request at "&" and line feeds, drops the first piece (the path and
// its action) and the empty ones.
std::vector<std::string_view> DvrRequestPieces(std::string_view url);

}  // namespace streamcore
