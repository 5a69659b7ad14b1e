// The family-2 request groups outside "Config.cgi": the recorder's date and time,
// its user table, the users logged in now, the firmware version and the start
// and stop of a log query.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "streamcore/protocol/base/byte_util.h"
#include "streamcore/protocol/base/device_types.h"
#include "streamcore/protocol/base/http_text.h"
#include "streamcore/protocol/base/socket_api.h"
#include "streamcore/protocol/base/text_format.h"
#include "streamcore/protocol/dvr/dvr_request.h"
#include "streamcore/protocol/dvr/log_query_worker.h"

namespace streamcore {

namespace {

// Indexed by the result of DvrDayOfWeek(), 0 for Sunday to 6 for Saturday; its -1 must be ruled
// out before the lookup.
constexpr const char* kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr size_t kMaxName = 15;  // user names and passwords keep 15 characters

bool has(std::string_view url, std::string_view text) {
  return url.find(text) != std::string_view::npos;
}

// sscanf of the request text from where `anchor` begins (an absent anchor reads
// nothing). The text is copied so that a "%[" never runs past the request.
std::string from(std::string_view url, std::string_view anchor) {
  // The copy starts at the anchor itself, so a format given to sscanf has to repeat the anchor as
  // its literal beginning. An absent anchor gives an empty string, which callers test for or rule
  // out with has() first.
  const size_t at = url.find(anchor);
  return at == std::string_view::npos ? std::string() : std::string(url.substr(at));
}

// A user name compared whole, as the recorder stores it.
int findUser(const DvrSecureBlock& s, std::string_view name) {
  // An empty name is refused, because it would otherwise match the first free place in the table.
  for (int i = 0; i < kDvrUsers; ++i)
    if (!name.empty() && BlockText(s.chUser[i]) == name) return i;
  return -1;
}

// Password, group and lifetime of an update or add, each only when it was read.
void setUser(DvrSecureBlock& s, int i, int got, const char* password, const char* group,
             const char* lifetime) {
  // `got` counts the fields in request order, so a field is stored only when those before it were
  // read too. A field that was not read keeps the value the block already holds.
  if (got >= 2) SetBlockText(s.chPassword[i], password, kMaxName);
  if (got >= 3) {
    for (const DvrCodeWord& level : {DvrCodeWord{30, "SUPERVISOR"}, DvrCodeWord{20, "POWER USER"},
                                     DvrCodeWord{10, "USER"}, DvrCodeWord{0, "GUEST"}}) {
      // Only the beginning has to match, so text after the word is ignored. No word in this list
      // is the beginning of another, and a group that matches none leaves the level as it was.
      if (!StartsWithNoCase(group, level.word)) continue;
      s.baLevel[i] = static_cast<uint8_t>(level.code);
      break;
    }
  }
  if (got >= 4) {
    for (const DvrCodeWord& life : kDvrLifetimes) {
      if (!StartsWithNoCase(lifetime, life.word)) continue;
      // Stored as 32 bits, little-endian: INFINITE, -1, becomes 0xFFFFFFFF, and the list request
      // gets -1 back by casting to int32_t.
      common::putLe32(s.baLifetime[i], static_cast<uint32_t>(static_cast<int32_t>(life.code)));
      break;
    }
  }
}

// The four fields of an update or add request; the count of those read.
struct UserFields {
  char user[128] = {}, password[128] = {}, group[128] = {}, lifetime[128] = {};
  int got = 0;
};
UserFields readUser(std::string_view url, const char* anchor) {
  UserFields f;
  // Each %127[ leaves room for the terminator in its 128-byte array. A %[ needs at least one
  // character, so the scan ends at the first empty or misplaced field: "&user=bob&pwd=&grp=USER"
  // gives a count of 1 and leaves password, group and lifetime unread.
  std::string format =
      std::string(anchor) + "&user=%127[^&]&pwd=%127[^&]&grp=%127[^&]&lifetime=%127[^\n]";
  const std::string text = from(url, anchor);
  if (!text.empty())
    f.got = std::sscanf(text.c_str(), format.c_str(), f.user, f.password, f.group, f.lifetime);
  if (f.got < 0) f.got = 0;
  return f;
}

}  // namespace

int DvrTimeRequest(DvrRequest& r) {
  long* d = r.t.date;
  if (has(r.url, "Time.cgi?action=set")) {
    const std::string text = from(r.url, "Time.cgi?action=set");
    int v[6];
    const int got = std::sscanf(
        text.c_str(), "Time.cgi?action=set&year=%d&month=%d&day=%d&hour=%d&minute=%d&second=%d",
        &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]);
    static constexpr int kKeys[] = {kDateYear, kDateMonth,  kDateDay,
                                    kDateHour, kDateMinute, kDateSecond};
    // Only the values read replace those fetched from the recorder. With "year=2024&month=2" alone
    // the fetched day stays, and if that is 31 the date does not exist and the request ends in -3
    // below.
    for (int i = 0; i < got && i < 6; ++i) d[kKeys[i]] = v[i];
    // The recorder takes the day of the week from the date: a date that is not in
    // the calendar is not sent.
    if (DvrDayOfWeek(d[kDateYear], d[kDateMonth], d[kDateDay]) < 0) return -3;
    // Only the date itself is flagged as changed; writeDate() still sends the format and daylight
    // saving values, with their flags at 0.
    r.t.chDate = true;
    r.t.chFormat = r.t.chDaylight = r.t.chDaylightTime = false;
    r.t.dateWrite = true;
    return 1;
  }
  if (has(r.url, "Time.cgi?action=get")) {
    const int weekday = DvrDayOfWeek(d[kDateYear], d[kDateMonth], d[kDateDay]);
    AppendFormat(r.answer, "%.4ld/%.2ld/%.2ld %s %.2ld:%.2ld:%.2ld\n", d[kDateYear], d[kDateMonth],
                 d[kDateDay], weekday < 0 ? "" : kDayNames[weekday], d[kDateHour], d[kDateMinute],
                 d[kDateSecond]);
  }
  return 1;
}

int DvrAccountRequest(DvrRequest& r) {
  DvrSecureBlock& s = r.t.secure;
  const std::string_view url = r.url;
  if (has(url, "PwdGrp.cgi?action=list")) {
    for (int i = 0; i < kDvrUsers; ++i) {
      const std::string name(BlockText(s.chUser[i]));
      if (name.empty()) continue;
      AppendFormat(r.answer, "%s.Level=%s\n", name.c_str(), DvrLevelWord(s.baLevel[i]));
      const long lifetime = static_cast<int32_t>(common::getLe32(s.baLifetime[i]));
      if (const char* life = DvrLifetimeWord(lifetime))
        AppendFormat(r.answer, "%s.Lifetime=%s\n", name.c_str(), life);
    }
    return 1;
  }
  if (has(url, "PwdGrp.cgi?action=get&param=max_user")) {
    AppendFormat(r.answer, "max_user=%d\n", s.bMaxUser);
    return 1;
  }
  int maxUser = 0;
  const std::string update = from(url, "PwdGrp.cgi?action=update&max_user=");
  if (!update.empty() &&
      std::sscanf(update.c_str(), "PwdGrp.cgi?action=update&max_user=%d", &maxUser) == 1) {
    // Clamped before the cast to a byte, in which 300 would wrap to 44; a negative number becomes
    // 0.
    s.bMaxUser = static_cast<uint8_t>(maxUser < 0 ? 0 : maxUser > kDvrUsers ? kDvrUsers : maxUser);
    r.t.write[kDvrSecure] = true;
    return 1;
  }
  if (has(url, "PwdGrp.cgi?action=update&user=")) {
    const UserFields f = readUser(url, "PwdGrp.cgi?action=update");
    if (f.got < 1) return 1;
    const int i = findUser(s, f.user);
    if (i < 0) return 1;
    setUser(s, i, f.got, f.password, f.group, f.lifetime);
    // The mark is set only after a stored user was found; an unknown name returns earlier and
    // leaves the block unwritten.
    r.t.write[kDvrSecure] = true;
    return 1;
  }
  if (has(url, "PwdGrp.cgi?action=del&user=")) {
    const std::string text = from(url, "PwdGrp.cgi?action=del&user=");
    char user[128] = {};
    if (std::sscanf(text.c_str(), "PwdGrp.cgi?action=del&user=%127[^&\n]", user) != 1) return 1;
    const int i = findUser(s, user);
    if (i < 0) return 1;
    // The entries after it move up one place and the last place is cleared.
    for (int j = i; j + 1 < kDvrUsers; ++j) {
      // Name, password, level and lifetime belong together by index alone, so all four arrays must
      // move in step. Deleting A from A, B, C leaves B, C with no gap between them.
      std::memcpy(s.chUser[j], s.chUser[j + 1], sizeof s.chUser[j]);
      std::memcpy(s.chPassword[j], s.chPassword[j + 1], sizeof s.chPassword[j]);
      s.baLevel[j] = s.baLevel[j + 1];
      std::memcpy(s.baLifetime[j], s.baLifetime[j + 1], sizeof s.baLifetime[j]);
    }
    const int last = kDvrUsers - 1;
    std::memset(s.chUser[last], 0, sizeof s.chUser[last]);
    std::memset(s.chPassword[last], 0, sizeof s.chPassword[last]);
    s.baLevel[last] = 0;
    std::memset(s.baLifetime[last], 0, sizeof s.baLifetime[last]);
    r.t.write[kDvrSecure] = true;
    return 1;
  }
  if (has(url, "PwdGrp.cgi?action=add&user=")) {
    const UserFields f = readUser(url, "PwdGrp.cgi?action=add");
    if (f.got < 1) return 1;
    int i = 0;
    while (i < kDvrUsers && !BlockText(s.chUser[i]).empty()) ++i;
    if (i == kDvrUsers) return 1;
    SetBlockText(s.chUser[i], f.user, kMaxName);
    setUser(s, i, f.got, f.password, f.group, f.lifetime);
    r.t.write[kDvrSecure] = true;
    return 1;
  }
  return 1;
}

int DvrOnlineUsersRequest(DvrRequest& r) {
  // An early refusal, judged by the length of the raw list plus 128 bytes; finish() still compares
  // the finished text with the caller's buffer.
  if (r.answerSize < r.t.onlineLength + 128) return -1;
  int listed = 0;
  const bool pal = r.rec.bVideoSystem == 1;
  for (const DvrOnlineEntry& e : r.t.online.entries) {
    const std::string name(BlockText(e.chName));
    if (name.empty()) continue;
    ++listed;
    AppendFormat(r.answer, "Username=%s\nIPAddress=%d.%d.%d.%d\nLevel=%s\n", name.c_str(),
                 e.baAddress[0], e.baAddress[1], e.baAddress[2], e.baAddress[3],
                 DvrLevelWord(e.bLevel));
    // Code 0 is the full size, 2 a quarter of its width and height, and every other code the half:
    // 640*552, 160*138 and 320*276 when bVideoSystem is 1.
    const char* size = e.bResolution == 0   ? (pal ? "640*552" : "640*456")
                       : e.bResolution == 2 ? (pal ? "160*138" : "160*114")
                                            : (pal ? "320*276" : "320*228");
    const char* quality = e.bQuality == 0 ? "HIGH" : e.bQuality == 1 ? "MIDDLE" : "LOW";
    AppendFormat(r.answer, "Resolution=%s\nQuality=%s\n", size, quality);
  }
  AppendFormat(r.answer, "Online-Number=%d", listed);
  return 1;
}

int DvrFirmwareRequest(DvrRequest& r) {
  AppendFormat(r.answer, "Firmware-Version=%s\n",
               std::string(FieldText(r.rec.chFirmwareVersion)).c_str());
  return 1;
}

int DvrLogRequest(DvrRequest& r) {
  if (has(r.url, "Log.cgi?action=stop")) {
    StopLogQuery(r.context);
    return 1;
  }
  // The structure starts zeroed, and copy() adds no terminator, so each text copied in must stay
  // at least one byte shorter than its array.
  LogQueryRequest q{};
  q.channel = static_cast<int32_t>(r.rec.dwChannel);
  const std::string_view login = r.authorization.substr(0, sizeof q.login - 1);
  login.copy(q.login, login.size());
  // The query goes to the channel's recorder, whatever host the request names:
  // the channel's session must not travel anywhere else.
  const size_t path =
      r.url.find('/', r.url.find("://") == std::string_view::npos ? 0 : r.url.find("://") + 3);
  const std::string_view rest =
      path == std::string_view::npos ? r.url.substr(0, 0) : r.url.substr(path);
  std::string url = "http://";
  // TranslateDvrRequest() takes the NAT prefix off the request text and records it in nIsNATConn,
  // so it has to be put back here.
  if (r.rec.nIsNATConn) url += kNatHostPrefix;
  AppendFormat(url, "%s:%u", std::string(FieldText(r.rec.chHost)).c_str(), r.rec.dwPort);
  url += rest;
  // A URL that does not fit is refused, since a shortened one would ask for something else.
  if (url.size() >= sizeof q.request) return -3;
  url.copy(q.request, url.size());
  q.callback = r.rec.pfnGetCallError;
  q.userValue = r.rec.dwUserData;
  const std::string_view session = FieldText(r.rec.chSessionId);
  session.copy(q.session,
               session.size() < sizeof q.session ? session.size() : sizeof q.session - 1);
  return StartLogQuery(r.context, q) == 1 ? 1 : -3;
}

}  // namespace streamcore
