// "Config.cgi?action=set&..." on a family-2 recorder: each key=value item of the
// current devices' vocabulary changes a field of a block, a record setting or the
// date, and marks what must be written back.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "streamcore/protocol/base/byte_util.h"
#include "streamcore/protocol/base/device_types.h"
#include "streamcore/protocol/base/http_text.h"
#include "streamcore/protocol/dvr/dvr_request.h"
#include "streamcore/protocol/dvr/legacy_helpers.h"

namespace streamcore {

namespace {

using Value = std::string_view;

// A value matches a word when it begins with it, case ignored.
bool is(Value v, std::string_view word) {
  // Text after the word doesn't matter: "YES" and "yes1" both match the word YES. The value comes
  // first and the word second.
  return StartsWithNoCase(v, word);
}

// A value's decimal (or, with base 16, hexadecimal) number; false when it holds none.
bool number(Value v, long& out, int base = 10) {
  // strtol needs a terminated string, so at most 31 characters are copied. Digits may be followed
  // by other text: "80abc" gives 80. When there is no number, out keeps what it had, and callers
  // rely on this to keep the old setting.
  const std::string s(v.substr(0, 31));
  char* end = nullptr;
  const long n = std::strtol(s.c_str(), &end, base);
  if (end == s.c_str()) return false;
  out = n;
  return true;
}

bool dottedAddress(Value v, uint8_t (&out)[4]) {
  const std::string s(v.substr(0, 63));
  int a, b, c, d;
  // All four numbers must be read before the field is touched, so an incomplete address leaves the
  // old one whole.
  if (std::sscanf(s.c_str(), "%d.%d.%d.%d", &a, &b, &c, &d) != 4) return false;
  out[0] = static_cast<uint8_t>(a);
  out[1] = static_cast<uint8_t>(b);
  out[2] = static_cast<uint8_t>(c);
  out[3] = static_cast<uint8_t>(d);
  return true;
}

void setByte(uint8_t& b, Value v) {
  long n = 0;
  // A value without a number leaves the byte as it was. Of a larger number the low 8 bits are
  // kept: 300 is stored as 44.
  if (number(v, n)) b = static_cast<uint8_t>(n);
}

// Base 16 is for the schedule times, where strtol takes the number with or without "0x". The field
// is stored low byte first: "0x730" becomes the bytes 0x30 0x07.
void setU16(uint8_t (&field)[2], Value v, int base = 10) {
  long n = 0;
  if (number(v, n, base)) common::putLe16(field, static_cast<uint16_t>(n));
}

bool firmwareAtLeast(const DvrRequest& r, std::string_view version) {
  return !VersionOlder(FieldText(r.rec.chFirmwareVersion), version);
}

// Only raises the flag; nothing is sent from here. The index is the same block number that the get
// side uses for fetched.
void mark(DvrRequest& r, int index) {
  r.t.write[index] = true;
}

// The value, the flag of its key and the flag for the settings as a whole belong together; a
// setting changed without both flags would not be marked for writing back.
void setRecord(DvrRequest& r, int key, long value) {
  r.t.record[key] = value;
  r.t.recordChanged[key] = true;
  r.t.recordWrite = true;
}
void recordNumber(DvrRequest& r, int key, Value v) {
  long n = 0;
  // Without a number the old value stays, but the flags below are raised all the same, so the
  // setting is marked for writing back with the value it had.
  if (number(v, n)) r.t.record[key] = n;
  r.t.recordChanged[key] = true;
  r.t.recordWrite = true;
}
// The first word that matches gives the code. When none does, the setting keeps its value and is
// still marked as changed, as in recordNumber.
void recordWord(DvrRequest& r, int key, Value v, std::initializer_list<DvrCodeWord> words) {
  for (const DvrCodeWord& w : words) {
    if (!is(v, w.word)) continue;
    setRecord(r, key, w.code);
    return;
  }
  r.t.recordChanged[key] = true;
  r.t.recordWrite = true;
}

// All daylight saving keys raise the same pair of flags, whichever part of the setting they
// change. The date format has its own flag and doesn't come through here.
void daylight(DvrRequest& r) {
  r.t.chDaylight = r.t.chDaylightTime = true;
  r.t.dateWrite = true;
}

// "%d-%d-%d %d:%d" into month, day of week, week index, hour and minute.
void daylightPoint(DvrRequest& r, Value v, int month, int dayOfWeek, int week, int hour,
                   int minute) {
  const std::string s(v.substr(0, 63));
  int m, dw, w, h, mi;
  const int got = std::sscanf(s.c_str(), "%d-%d-%d %d:%d", &m, &dw, &w, &h, &mi);
  // The places in the date array, in the order in which the numbers are read. The caller passes
  // them in, so one function serves both the start and the end.
  const int keys[] = {month, dayOfWeek, week, hour, minute};
  const int values[] = {m, dw, w, h, mi};
  // Only the numbers that were read are stored: "3-0-2" sets month, day and week index and leaves
  // hour and minute alone. For an empty value sscanf returns a negative count and the loop doesn't
  // run.
  for (int i = 0; i < got && i < 5; ++i) r.t.date[keys[i]] = values[i];
  daylight(r);
}

// The sender's address: between "<" and ">" after a display name, or the whole
// value when it has no angle brackets.
std::string_view senderAddress(Value v) {
  const size_t open = v.find('<');
  if (open == Value::npos) return v;
  const Value rest = v.substr(open + 1);
  // A missing ">" is accepted, since substr then runs to the end: "Gate <cam@host" gives
  // "cam@host".
  return rest.substr(0, rest.find('>'));
}

void sender(DvrRequest& r, Value v) {
  DvrSmtpBlock& s = r.t.smtp;
  mark(r, kDvrSmtp);
  // From firmware 1027 on, a long sender is continued in the SNTP block, so two blocks may have to
  // be written for one key. The get side tests the same version before it joins the parts.
  const bool continued = firmwareAtLeast(r, "1027");
  // An empty value is a request to clear the sender, including the continued part where the
  // firmware has one.
  if (v.empty()) {
    SetBlockText(s.chSender, "");
    if (continued) {
      SetBlockText(r.t.sntp.chSenderTail, "");
      mark(r, kDvrSntp);
    }
    return;
  }
  const std::string_view address = senderAddress(v);
  // The first 15 characters go here. With 20 characters, the other 5 go to the tail field, which
  // takes up to 27.
  SetBlockText(s.chSender, address, 15);
  if (!continued) return;
  // Marked before the length is tested, so the SNTP block is written back for a short address too.
  mark(r, kDvrSntp);
  if (address.size() > 15) SetBlockText(r.t.sntp.chSenderTail, address.substr(15), 27);
}

void receivers(DvrRequest& r, Value v) {
  DvrSmtpBlock& s = r.t.smtp;
  mark(r, kDvrSmtp);
  // All entries are emptied first, so the list in the request replaces the old one instead of
  // adding to it. An empty value therefore removes every receiver.
  for (auto& field : s.chReceiver) SetBlockText(field, "");
  int next = 0;
  size_t start = 0;
  // At most four receivers are taken; what follows in the value is ignored.
  while (start < v.size() && next < 4) {
    size_t end = v.find_first_of(";\n", start);
    // The last item needs no separator. Its end is the end of the value, so the next start lies
    // past it and the loop stops.
    if (end == Value::npos) end = v.size();
    Value item = v.substr(start, end - start);
    // Moved on before the item is examined, because the continue for an empty item would otherwise
    // come back to the same place forever.
    start = end + 1;
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item.empty()) continue;
    const size_t open = item.find('<');
    if (open != Value::npos) {
      // A display name before the bracket is dropped, so "ops@host <ops@host>" from the get side
      // is stored as "<ops@host>". A bare address is cut to 45 characters below, which with its
      // two brackets makes the same limit of 47.
      SetBlockText(s.chReceiver[next++], item.substr(open), 47);
    } else {
      // A bare address is kept in the bracketed form the recorder holds.
      SetBlockText(s.chReceiver[next++], "<" + std::string(item.substr(0, 45)) + ">", 47);
    }
  }
}

// Stores a text and marks its block in one step, so a handler can't do one without the other. An
// empty value is stored as well, unlike in pppoe.
template <size_t N>
void text(DvrRequest& r, int block, char (&field)[N], Value v, size_t limit) {
  SetBlockText(field, v, limit);
  mark(r, block);
}

void pppoe(DvrRequest& r, Value v, bool password) {
  // Marked before the empty check, so an empty value keeps the old name or password but still has
  // the block written back.
  mark(r, kDvrPppoe);
  if (v.empty()) return;
  // The offsets and sizes must come from the layout the device uses, as on the get side; with the
  // other one the text would land on the wrong bytes.
  const PppoeLayout& l = r.t.pppoeNew ? kPppoeLayoutNew : kPppoeLayoutOld;
  const size_t offset = password ? l.passwordOffset : l.userOffset;
  const size_t size = password ? l.passwordSize : l.userSize;
  char* field = reinterpret_cast<char*>(r.t.pppoe.baBytes) + offset;
  // One byte is kept for the closing zero, so a field of 16 holds 15 characters. The whole field
  // is cleared before the copy so that nothing of a longer old text stays behind the new one.
  const size_t n = v.size() < size - 1 ? v.size() : size - 1;
  std::memset(field, 0, size);
  std::memcpy(field, v.data(), n);
}

void macAddress(DvrRequest& r, Value v) {
  // Marked before the value is parsed; a value without six hexadecimal numbers leaves the address
  // as it was but still has the block written back.
  mark(r, kDvrInf);
  const std::string s(v.substr(0, 63));
  unsigned b[6];
  if (std::sscanf(s.c_str(), "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6)
    return;
  for (int i = 0; i < 6; ++i) r.t.inf.baMac[i] = static_cast<uint8_t>(b[i]);
}

// Takes the code of the first word that matches. An unknown word leaves the target as it was, and
// the caller decides whether the block is marked.
void byWord(uint8_t& target, Value v, std::initializer_list<DvrCodeWord> words) {
  for (const DvrCodeWord& w : words) {
    if (!is(v, w.word)) continue;
    target = static_cast<uint8_t>(w.code);
    return;
  }
}

using Apply = void (*)(DvrRequest&, Value);
// The handlers are plain function pointers, so a lambda in the table must not capture anything;
// all it needs comes in through the request and the value.
struct Key {
  const char* key;
  Apply apply;
};

// The fixed keys, in the order that decides when several occur in one item.
const Key kKeys[] = {
    {"Network.BootProto=",
     [](DvrRequest& r, Value v) {
       // The codes are the positions of these words in the get side's list, so a change here needs
       // the same change there.
       byWord(r.t.ip.bBootProto, v, {{0, "STATIC"}, {1, "PPPOE"}, {2, "DHCP"}});
       mark(r, kDvrIp);
     }},
    {"Network.IPAddress=",
     [](DvrRequest& r, Value v) {
       dottedAddress(v, r.t.ip.baAddress);
       mark(r, kDvrIp);
     }},
    {"Network.DefaultRouter=",
     [](DvrRequest& r, Value v) {
       dottedAddress(v, r.t.ip.baRouter);
       mark(r, kDvrIp);
     }},
    {"Network.SubnetMask=",
     [](DvrRequest& r, Value v) {
       dottedAddress(v, r.t.ip.baMask);
       mark(r, kDvrIp);
     }},
    {"Network.DNSServer1=",
     [](DvrRequest& r, Value v) {
       dottedAddress(v, r.t.dns.baServer1);
       mark(r, kDvrDns);
     }},
    {"Network.WebPort=",
     [](DvrRequest& r, Value v) {
       setU16(r.t.ip.baWebPort, v);
       mark(r, kDvrIp);
     }},
    {"Network.PPPOE.Username=", [](DvrRequest& r, Value v) { pppoe(r, v, false); }},
    {"Network.PPPOE.Password=", [](DvrRequest& r, Value v) { pppoe(r, v, true); }},
    {"Network.DNSUpdate.Enabled=",
     [](DvrRequest& r, Value v) {
       byWord(r.t.smtp.bDnsUpdate, v, {{1, "YES"}, {0, "NO"}});
       mark(r, kDvrSmtp);
     }},
    {"Network.DNSUpdate.Username=",
     [](DvrRequest& r, Value v) { text(r, kDvrSmtp, r.t.smtp.chDnsUser, v, 15); }},
    {"Network.DNSUpdate.Password=",
     [](DvrRequest& r, Value v) { text(r, kDvrSmtp, r.t.smtp.chDnsPassword, v, 15); }},
    {"Network.DNSUpdate.Domain=",
     [](DvrRequest& r, Value v) { text(r, kDvrSmtp, r.t.smtp.chDnsDomain, v, 47); }},
    {"Network.DNSUpdate.DNSName=",
     [](DvrRequest& r, Value v) { text(r, kDvrSmtp, r.t.smtp.chDnsName, v, 15); }},
    {"Network.SMTP.Sender=", sender},
    {"Network.SMTP.MailServer=",
     [](DvrRequest& r, Value v) { text(r, kDvrSmtp, r.t.smtp.chMailServer, v, 63); }},
    {"Network.SMTP.Receivers=", receivers},
    {"Network.SMTP.Authentication.Enabled=",
     [](DvrRequest& r, Value v) {
       // Enabled is stored as 2, not 1, and the get side answers YES only for 2.
       byWord(r.t.smtp.bAuthentication, v, {{2, "YES"}, {0, "NO"}});
       mark(r, kDvrSmtp);
     }},
    {"Network.SMTP.Authentication.Username=",
     [](DvrRequest& r, Value v) { text(r, kDvrSmtp, r.t.smtp.chSmtpUser, v, 31); }},
    {"Network.SMTP.Authentication.Password=",
     [](DvrRequest& r, Value v) { text(r, kDvrSmtp, r.t.smtp.chSmtpPassword, v, 31); }},
    {"Network.FTP.Username=",
     [](DvrRequest& r, Value v) { text(r, kDvrFtp, r.t.ftp.chUser, v, 15); }},
    {"Network.FTP.Password=",
     [](DvrRequest& r, Value v) { text(r, kDvrFtp, r.t.ftp.chPassword, v, 15); }},
    {"Network.FTP.Port=",
     [](DvrRequest& r, Value v) {
       long port = 0;
       // A value without a number sets the port to 1, where Network.WebPort would keep its old
       // one.
       common::putLe16(r.t.ftp.baPort, static_cast<uint16_t>(number(v, port) ? port : 1));
       mark(r, kDvrFtp);
     }},
    {"Network.FTP.Server=",
     [](DvrRequest& r, Value v) { text(r, kDvrFtp, r.t.ftp.chServer, v, 31); }},
    {"Network.FTP.Directory=",
     [](DvrRequest& r, Value v) { text(r, kDvrFtp, r.t.ftp.chDirectory, v, 31); }},
    {"Network.eth0.MACAddress=", macAddress},

    {"Notification.Trigger.Alarm=",
     [](DvrRequest& r, Value v) {
       // Whether the alarm is on is not stored by itself; it follows from the method being other
       // than 0. DISABLE therefore clears the method, and any other word, ENABLE included, leaves
       // it unchanged.
       if (is(v, "DISABLE")) r.t.alarm.bNotifyMethod = 0;
       mark(r, kDvrAlarm);
     }},
    {"Notification.Trigger.Duration=",
     [](DvrRequest& r, Value v) {
       setU16(r.t.alarm.baDuration, v);
       mark(r, kDvrAlarm);
     }},
    {"Notification.Number=",
     [](DvrRequest& r, Value v) {
       setByte(r.t.alarm.bNotifyNumber, v);
       mark(r, kDvrAlarm);
     }},
    {"Notification.Method=",
     [](DvrRequest& r, Value v) {
       // Writes the same byte as Notification.Trigger.Alarm, so the later item wins: Alarm=DISABLE
       // followed by Method=FTP ends with 2, which is on again.
       byWord(r.t.alarm.bNotifyMethod, v, {{2, "FTP"}, {1, "EMAIL"}, {3, "BOTH"}, {0, "NONE"}});
       mark(r, kDvrAlarm);
     }},

    {"DVR.Record.ImageSize=",
     [](DvrRequest& r, Value v) {
       // These are mode numbers, as in the get side's ImageSize list, and not the bits of the
       // supported sizes.
       recordWord(r, kRecMode, v, {{2, "CIF"}, {0, "FRAME"}, {1, "FIELD"}});
     }},
    {"DVR.Record.ManualRecordIPS=",
     [](DvrRequest& r, Value v) { recordNumber(r, kRecManualRate, v); }},
    {"DVR.Record.EventRecordIPS=",
     [](DvrRequest& r, Value v) { recordNumber(r, kRecMotionRate, v); }},
    {"DVR.Record.TimerRecordIPS=",
     [](DvrRequest& r, Value v) { recordNumber(r, kRecTimerRate, v); }},
    {"DVR.Record.Quality=",
     [](DvrRequest& r, Value v) {
       recordWord(r, kRecQuality, v, {{6, "BEST"}, {8, "HIGH"}, {10, "NORMAL"}, {16, "BASIC"}});
     }},
    {"DVR.Record.ManualRecord=",
     [](DvrRequest& r, Value v) {
       recordWord(r, kRecManual, v, {{1, "ON"}, {0, "OFF"}});
     }},
    {"DVR.Record.EventRecord=",
     [](DvrRequest& r, Value v) {
       recordWord(r, kRecEvent, v, {{1, "ON"}, {0, "OFF"}});
     }},
    {"DVR.Record.TimerRecord=",
     [](DvrRequest& r, Value v) {
       recordWord(r, kRecTimer, v, {{1, "ON"}, {0, "OFF"}});
     }},
    {"DVR.Record.GroupFix=",
     [](DvrRequest& r, Value v) {
       recordWord(r, kRecFix, v, {{1, "FIX"}, {0, "GROUP"}});
     }},
    {"DVR.Record.Overwrite=",
     [](DvrRequest& r, Value v) {
       recordWord(r, kRecOverwrite, v, {{1, "YES"}, {0, "NO"}});
     }},

    {"DVR.Misc.DaylightSaving.Enable=",
     [](DvrRequest& r, Value v) {
       // Any other word keeps the old state, though the date is still marked for writing.
       if (is(v, "ON")) r.t.date[kDateDaylight] = 1;
       if (is(v, "OFF")) r.t.date[kDateDaylight] = 0;
       daylight(r);
     }},
    {"DVR.Misc.DaylightSaving.DaylightStart=",
     [](DvrRequest& r, Value v) {
       daylightPoint(r, v, kDateStartMonth, kDateStartDayOfWeek, kDateStartWeekIndex,
                     kDateStartHour, kDateStartMinute);
     }},
    {"DVR.Misc.DaylightSaving.DaylightEnd=",
     [](DvrRequest& r, Value v) {
       daylightPoint(r, v, kDateEndMonth, kDateEndDayOfWeek, kDateEndWeekIndex, kDateEndHour,
                     kDateEndMinute);
     }},
    {"DVR.Misc.DaylightSaving.AdjustTime=",
     [](DvrRequest& r, Value v) {
       const std::string s(v.substr(0, 31));
       int h, m;
       const int got = std::sscanf(s.c_str(), "%d:%d", &h, &m);
       // The parts are stored as far as they were read: "1:30" sets both, "1" only the hour.
       if (got >= 1) r.t.date[kDateAdjustHour] = h;
       if (got >= 2) r.t.date[kDateAdjustMinute] = m;
       daylight(r);
     }},
    {"DVR.Misc.DateFormat=",
     [](DvrRequest& r, Value v) {
       long n = 0;
       if (number(v, n)) r.t.date[kDateFormat] = n;
       // The format has its own flag, so a change of format alone doesn't mark the daylight saving
       // settings as changed.
       r.t.chFormat = true;
       r.t.dateWrite = true;
     }},

    {"Video.I0.Jpeg.Resolution=",
     [](DvrRequest& r, Value v) {
       // QVGA and CIF give 1; anything else, an empty value included, gives 0. The choice is only
       // held as pending here. Both Jpeg entries must stay ahead of the bare "Video.I0" entry,
       // which matches the same items and does nothing with them.
       r.t.pendingResolution = is(v, "QVGA") || is(v, "CIF") ? 1 : 0;
       r.t.resolutionSet = true;
     }},
    {"Video.I0.Jpeg.Quality=",
     [](DvrRequest& r, Value v) {
       // BEST and HIGH share code 0. An unknown word leaves pendingQuality as it was but still
       // sets qualitySet.
       if (is(v, "BEST") || is(v, "HIGH")) r.t.pendingQuality = 0;
       if (is(v, "NORMAL")) r.t.pendingQuality = 1;
       if (is(v, "BASIC")) r.t.pendingQuality = 2;
       r.t.qualitySet = true;
     }},
    {"Video.I0", [](DvrRequest&, Value) {}},
    {"General.DeviceTitle",
     [](DvrRequest& r, Value v) {
       // The title ends at the first space: "Front Door" is stored as "Front".
       const Value title = v.substr(0, v.find(' '));
       SetBlockText(r.t.system.chTitle, title, sizeof r.t.system.chTitle);
       // Ends the title at kDvrTitleLength, where the get side cuts it too.
       r.t.system.chTitle[kDvrTitleLength] = '\0';
       mark(r, kDvrSystem);
     }},
};

// Keys that name a schedule or a channel: prefix, number, suffix.
using ApplyAt = void (*)(DvrRequest&, int index, Value);
// An item matches when the prefix, a number and the suffix follow each other directly. The handler
// gets the number less one, so it can index the block arrays without a check of its own.
struct NumberedKey {
  const char* prefix;
  const char* suffix;
  int last;  // numbers run from 1 to last
  ApplyAt apply;
};

// For the handlers whose field lies in the live block, which holds both the camera and the
// detection settings.
void camera(DvrRequest& r) {
  mark(r, kDvrLive);
}

const NumberedKey kNumberedKeys[] = {
    {"DVR.Timer.Record.D", ".StartTime=", kDvrSchedules,
     [](DvrRequest& r, int d, Value v) {
       // Times are read as hexadecimal, the form the get side prints, so "0x730" and "730" both
       // store 0x0730.
       setU16(r.t.rec.baStart[d], v, 16);
       mark(r, kDvrRec);
     }},
    {"DVR.Timer.Record.D", ".EndTime=", kDvrSchedules,
     [](DvrRequest& r, int d, Value v) {
       setU16(r.t.rec.baEnd[d], v, 16);
       mark(r, kDvrRec);
     }},
    {"DVR.Timer.Record.D", ".Date=", kDvrSchedules,
     [](DvrRequest& r, int d, Value v) {
       // Day codes are compared whole and with their case.
       static constexpr const char* kDays[] = {"OFF", "SUN", "MON",     "TUE",     "WED",  "THU",
                                               "FRI", "SAT", "MON-FRI", "SAT-SUN", "DAILY"};
       // The position in the list is the stored code. Comparing the whole value keeps SAT-SUN from
       // being taken for SAT; a value not in the list leaves the old code.
       for (uint8_t i = 0; i < std::size(kDays); ++i)
         if (v == kDays[i]) r.t.rec.baDayCode[d] = i;
       mark(r, kDvrRec);
     }},
    {"DVR.Camera.CH", ".Title=", kDvrChannels,
     [](DvrRequest& r, int c, Value v) {
       SetBlockText(r.t.live.chTitle[c], v, sizeof r.t.live.chTitle[c]);
       camera(r);
     }},
    {"DVR.Camera.CH", ".Brightness=", kDvrChannels,
     [](DvrRequest& r, int c, Value v) {
       setByte(r.t.live.baBrightness[c], v);
       camera(r);
     }},
    {"DVR.Camera.CH", ".Contrast=", kDvrChannels,
     [](DvrRequest& r, int c, Value v) {
       setByte(r.t.live.baContrast[c], v);
       camera(r);
     }},
    {"DVR.Camera.CH", ".Sue=", kDvrChannels,
     [](DvrRequest& r, int c, Value v) {
       setByte(r.t.live.baSaturation[c], v);
       camera(r);
     }},
    {"DVR.Camera.CH", ".Hue=", kDvrChannels,
     [](DvrRequest& r, int c, Value v) {
       setByte(r.t.live.baHue[c], v);
       camera(r);
     }},
    {"DVR.Camera.CH", ".Cov=", kDvrChannels,
     [](DvrRequest& r, int c, Value v) {
       byWord(r.t.live.baCovert[c], v, {{0, "NO"}, {1, "YES"}});
       camera(r);
     }},
    {"DVR.Camera.CH", ".Record=", kDvrChannels,
     [](DvrRequest& r, int c, Value v) {
       // The key is named after the camera, but its value lies in the record block, so that block
       // has to be marked as well as the live block.
       byWord(r.t.rec.baRecord[c], v, {{0, "NO"}, {1, "YES"}});
       camera(r);
       mark(r, kDvrRec);
     }},
    {"DVR.Detection.CH", ".Detect=", kDvrChannels,
     [](DvrRequest& r, int c, Value v) {
       byWord(r.t.live.baDetect[c], v, {{1, "ON"}, {0, "OFF"}});
       camera(r);
     }},
    {"DVR.Detection.CH", ".LS=", kDvrChannels,
     [](DvrRequest& r, int c, Value v) {
       setByte(r.t.live.baLs[c], v);
       camera(r);
     }},
    {"DVR.Detection.CH", ".SS=", kDvrChannels,
     [](DvrRequest& r, int c, Value v) {
       setByte(r.t.live.baSs[c], v);
       camera(r);
     }},
    {"DVR.Detection.CH", ".TS=", kDvrChannels,
     [](DvrRequest& r, int c, Value v) {
       setByte(r.t.live.baTs[c], v);
       camera(r);
     }},
    {"DVR.Detection.CH", ".RE=", kDvrChannels,
     [](DvrRequest& r, int c, Value v) {
       setByte(r.t.live.baRe[c], v);
       camera(r);
     }},
    {"DVR.Detection.CH", ".Alarm=", kDvrChannels,
     [](DvrRequest& r, int c, Value v) {
       // Contact names and levels are two wordings for the same codes, so either is accepted for
       // any device; the get side picks the wording by the device's flags.
       byWord(r.t.alarm.baInputType[c], v,
              {{0, "LOW"}, {0, "N.O."}, {1, "HIGH"}, {1, "N.C."}, {2, "OFF"}});
       mark(r, kDvrAlarm);
       camera(r);
     }},
    {"DVR.Detection.CH", ".MaskArea=", kDvrChannels,
     [](DvrRequest& r, int c, Value v) {
       size_t start = 0;
       // The position in the list is the index of the mask byte. A short list leaves the remaining
       // bytes alone, and an entry without a number keeps its byte: "ff,,0" changes bytes 0 and 2.
       // After the last entry start is one past the size, which ends the loop.
       for (int i = 0; i < 24 && start <= v.size(); ++i) {
         size_t end = v.find(',', start);
         if (end == Value::npos) end = v.size();
         long n = 0;
         if (number(v.substr(start, end - start), n, 16)) r.t.live.baMask[c][i] = uint8_t(n);
         start = end + 1;
       }
       camera(r);
     }},
    {"DVR.Device.CH", ".DeviceType=", kDvrChannels,
     [](DvrRequest& r, int c, Value v) {
       byWord(r.t.rs485.baType[c], v, {{0, "CAMERA"}, {1, "PTZ"}});
       mark(r, kDvrRs485);
     }},
    {"DVR.Device.CH", ".ID=", kDvrChannels,
     [](DvrRequest& r, int c, Value v) {
       setByte(r.t.rs485.baId[c], v);
       mark(r, kDvrRs485);
     }},
    {"DVR.Device.CH", ".Protocol=", kDvrChannels,
     [](DvrRequest& r, int c, Value v) {
       byWord(r.t.rs485.baProtocol[c], v, {{1, "P-D"}, {0, "NORMAL"}});
       mark(r, kDvrRs485);
     }},
    {"DVR.Device.CH", ".Rate=", kDvrChannels,
     [](DvrRequest& r, int c, Value v) {
       long n = 0;
       // Stored as four bytes, low byte first: 9600 is 0x2580 and becomes 0x80 0x25 0x00 0x00.
       if (number(v, n)) common::putLe32(r.t.rs485.baRate[c], static_cast<uint32_t>(n));
       mark(r, kDvrRs485);
     }},
};

// The value of an item: after the "=" that follows its key.
Value valueAfter(Value piece, size_t keyEnd) {
  // The search starts on the last character of the key, which for most keys is the "=" itself.
  // Keys listed without one, such as General.DeviceTitle, get the next "=" in the item. If there
  // is none, the value is empty.
  const size_t eq = piece.find('=', keyEnd - 1);
  return eq == Value::npos ? Value() : piece.substr(eq + 1);
}

// Only OutOfRange ends the request; an ignored item is passed over like one that was done.
enum class Item { Done, Ignored, OutOfRange };

Item applyNumbered(DvrRequest& r, Value piece) {
  for (const NumberedKey& k : kNumberedKeys) {
    // The prefix may stand anywhere in the item, so text before it doesn't prevent a match.
    const size_t at = piece.find(k.prefix);
    if (at == Value::npos) continue;
    size_t p = at + std::strlen(k.prefix);
    size_t digits = p;
    // isdigit is undefined for negative values, and a plain char may be negative, hence the cast.
    while (digits < piece.size() && std::isdigit(static_cast<unsigned char>(piece[digits])))
      ++digits;
    // At least one digit is needed, and at most six are taken, which keeps the number within an
    // int for atoi. A longer number makes the item ignored, not out of range.
    if (digits == p || digits - p > 6) continue;
    // Many rows share a prefix, so a different suffix only means that the next row has to be
    // tried.
    if (piece.substr(digits, std::strlen(k.suffix)) != k.suffix) continue;
    const int n = std::atoi(std::string(piece.substr(p, digits - p)).c_str());
    // Checked only after prefix and suffix have matched, so a bad number counts as an error just
    // for a known key: "DVR.Camera.CH0.Title=" is out of range, while an unknown suffix is
    // ignored.
    if (n < 1 || n > k.last) return Item::OutOfRange;
    k.apply(r, n - 1, piece.substr(digits + std::strlen(k.suffix)));
    return Item::Done;
  }
  return Item::Ignored;
}

Item apply(DvrRequest& r, Value piece) {
  for (const Key& k : kKeys) {
    // The key is searched anywhere in the item, and the first table entry found takes it, so each
    // item reaches at most one handler. A key contained in another one must therefore come after
    // it in the table.
    const size_t at = piece.find(k.key);
    if (at == Value::npos) continue;
    k.apply(r, valueAfter(piece, at + std::strlen(k.key)));
    return Item::Done;
  }
  // The numbered keys are tried only when no fixed key occurs in the item.
  return applyNumbered(r, piece);
}

}  // namespace

int DvrConfigWrite(DvrRequest& r) {
  const std::vector<Value> pieces = DvrRequestPieces(r.url);
  // A request without any items gets the same -3 as a number out of range.
  if (pieces.empty()) return -3;
  // Items are applied in the order of the request, so of two for the same setting the later one
  // wins. Unknown items don't change the result, which is 1 even if nothing was recognised.
  for (Value piece : pieces) {
    // What came before a bad schedule or channel number is still written back.
    if (apply(r, piece) == Item::OutOfRange) return -3;
  }
  return 1;
}

}  // namespace streamcore
