// "Config.cgi?action=get" on a family-2 recorder: the key groups a current device
// would answer, made from the blocks, record settings and date just read.
#include <string>
#include <string_view>

#include "streamcore/protocol/base/byte_util.h"
#include "streamcore/protocol/base/device_types.h"
#include "streamcore/protocol/base/http_text.h"
#include "streamcore/protocol/base/text_format.h"
#include "streamcore/protocol/dvr/dvr_request.h"
#include "streamcore/protocol/dvr/legacy_helpers.h"

namespace streamcore {

namespace {

// A code's word, or "" for a code outside the list.
template <size_t N>
const char* word(const char* const (&words)[N], long code) {
  // A nullptr entry marks a code inside the list that has no word, and it also gives "", so the
  // result can go straight to a %s. With kJpegQuality, code 1 gives "HIGH", while code 0 (a
  // nullptr entry) and code 4 (past the end) both give "".
  return code >= 0 && static_cast<size_t>(code) < N && words[code] ? words[code] : "";
}

// The position of a word is its code, so the order must agree with the codes that the set side
// stores for Network.BootProto: 0, 1 and 2.
constexpr const char* kBootProto[] = {"STATIC", "PPPOE", "DHCP"};
constexpr const char* kNotifyMethod[] = {"NONE", "EMAIL", "FTP", "BOTH"};
// Indexed by the day code of a schedule: 8 is MON-FRI and 10 is DAILY. The set side finds the code
// by the position in its own list of the same words, so the two lists must keep the same order.
constexpr const char* kDayCode[] = {"OFF", "SUN", "MON",     "TUE",     "WED",  "THU",
                                    "FRI", "SAT", "MON-FRI", "SAT-SUN", "DAILY"};
// Plain mode numbers 0, 1 and 2; the supported modes below use separate bits for the same three
// words, so the two tables can't be exchanged.
constexpr const char* kRecModeWords[] = {"FRAME", "FIELD", "CIF"};
constexpr const char* kOffOn[] = {"OFF", "ON"};
constexpr const char* kNoYes[] = {"NO", "YES"};
constexpr const char* kGroupFix[] = {"GROUP", "FIX"};
constexpr const char* kVideoSystem[] = {"NTSC", "PAL"};
// Several codes share a word, for instance 0 and 2 are both QVGA, so a word can't be turned back
// into its code through this table. Code 4 has no word and is answered empty.
constexpr const char* kJpegResolution[] = {"QVGA",  "VGA",  "QVGA", "VGA",  nullptr, "720P",
                                           "SXVGA", "SXGA", "WXGA", "4CGA", "CGA"};
constexpr const char* kJpegQuality[] = {nullptr, "HIGH", "NORMAL", "BASIC"};

// The quality codes have gaps, so they are held as pairs and searched with DvrLookup instead of
// being used as an index.
constexpr DvrCodeWord kRecordQuality[] = {{6, "BEST"}, {8, "HIGH"}, {10, "NORMAL"}, {16, "BASIC"}};
// Each code is one bit of a mask, so a setting can name several modes at once: 5 is 4 + 1, FRAME
// and CIF.
constexpr DvrCodeWord kSupportMode[] = {{1, "FRAME"}, {2, "FIELD"}, {4, "CIF"}};

// A view need not end in a zero byte, but %s needs one, so the view is copied to a string. The
// temporary lives until the end of the full expression, which keeps its c_str() valid for the
// whole AppendFormat call it is passed to.
std::string text(std::string_view v) {
  return std::string(v);
}

// Taking the array by reference fixes its size at four, so a field of another length doesn't
// compile. The bytes are printed in stored order.
void dotted(std::string& out, const char* key, const uint8_t (&a)[4]) {
  AppendFormat(out, "%s=%d.%d.%d.%d\n", key, a[0], a[1], a[2], a[3]);
}

// The result is held between 1 and kDvrChannels because it bounds the loops over the per-channel
// arrays of the blocks. A source count of 0 still gives one channel.
int channelCount(uint16_t deviceType) {
  const int n = GetVideoSourceCount(deviceType);
  return n < 1 ? 1 : n > kDvrChannels ? kDvrChannels : n;
}

// Each part depends on its own block having been fetched; without it the keys are left out of the
// answer instead of being given with zeros.
void networkGroup(DvrRequest& r, std::string& out) {
  const DvrTranslation& t = r.t;
  if (t.fetched[kDvrIp]) {
    dotted(out, "Network.IPAddress", t.ip.baAddress);
    dotted(out, "Network.DefaultRouter", t.ip.baRouter);
    dotted(out, "Network.SubnetMask", t.ip.baMask);
    // The port is stored low byte first: bytes 0x50 0x00 are port 80.
    AppendFormat(out, "Network.WebPort=%d\nNetwork.BootProto=%s\n", common::getLe16(t.ip.baWebPort),
                 word(kBootProto, t.ip.bBootProto));
  }
  if (t.fetched[kDvrPppoe]) {
    // The same raw bytes have two layouts, and pppoeNew chooses between them. The set side chooses
    // by the same flag, so both work on the same offsets.
    const PppoeLayout& l = t.pppoeNew ? kPppoeLayoutNew : kPppoeLayoutOld;
    const char* b = reinterpret_cast<const char*>(t.pppoe.baBytes);
    // A name that fills its field has no zero byte after it, so strnlen stops at the field size
    // and the string is built from an explicit length.
    const std::string user(b + l.userOffset, strnlen(b + l.userOffset, l.userSize));
    const std::string password(b + l.passwordOffset, strnlen(b + l.passwordOffset, l.passwordSize));
    AppendFormat(out, "Network.PPPOE.Username=%s\nNetwork.PPPOE.Password=%s\n", user.c_str(),
                 password.c_str());
  }
  if (t.fetched[kDvrDns]) dotted(out, "Network.DNSServer1", t.dns.baServer1);
  if (t.fetched[kDvrSmtp]) {
    const DvrSmtpBlock& s = t.smtp;
    // A sender longer than its 15 characters goes on in the SNTP block.
    std::string sender = text(BlockText(s.chSender));
    const std::string_view tail = t.fetched[kDvrSntp] ? BlockText(t.sntp.chSenderTail) : "";
    // The tail counts only when the first part fills all 15 characters; a shorter one shows that
    // the address ended there, whatever the tail field holds. An address of 20 characters is put
    // together from 15 here and 5 from the tail.
    if (!VersionOlder(FieldText(r.rec.chFirmwareVersion), "1027") && !tail.empty() &&
        sender.size() == 15)
      sender += tail;
    std::string senderLine;
    // The address also serves as display name: "cam@host" is answered as "cam@host <cam@host>".
    // The set side takes the part between the brackets, so this line can be sent back as it is.
    if (!sender.empty()) senderLine = sender + " <" + sender + ">";
    std::string receivers;
    for (const auto& field : s.chReceiver) {
      const std::string_view whole = BlockText(field);
      if (whole.empty()) continue;
      // The stored form is bracketed, so dropping the first character and cutting at ">" leaves
      // the bare address. "<ops@host>" becomes "ops@host <ops@host>;". The empty check above is
      // what allows substr(1).
      const std::string_view inner = whole.substr(1);
      receivers += text(inner.substr(0, inner.find('>')));
      receivers += ' ';
      receivers += text(whole);
      receivers += ';';
    }
    AppendFormat(out,
                 "Network.DNSUpdate.Enabled=%s\nNetwork.DNSUpdate.Username=%s\n"
                 "Network.DNSUpdate.Password=%s\nNetwork.DNSUpdate.Domain=%s\n"
                 "Network.DNSUpdate.DNSName=%s\nNetwork.SMTP.Sender=%s\n"
                 "Network.SMTP.MailServer=%s\nNetwork.SMTP.Receivers=%s\n"
                 "Network.SMTP.Authentication.Enabled=%s\n"
                 "Network.SMTP.Authentication.Username=%s\n"
                 "Network.SMTP.Authentication.Password=%s\n",
                 word(kNoYes, s.bDnsUpdate), text(BlockText(s.chDnsUser)).c_str(),
                 text(BlockText(s.chDnsPassword)).c_str(), text(BlockText(s.chDnsDomain)).c_str(),
                 text(BlockText(s.chDnsName)).c_str(), senderLine.c_str(),
                 text(BlockText(s.chMailServer)).c_str(), receivers.c_str(),
                 s.bAuthentication == 2   ? "YES"
                 : s.bAuthentication == 0 ? "NO"
                                          : "",
                 text(BlockText(s.chSmtpUser)).c_str(), text(BlockText(s.chSmtpPassword)).c_str());
  }
  // The MAC address comes from the inf block, which is used here only when allRead is set, and not
  // under a fetched flag of its own.
  if (t.allRead) {
    const uint8_t* m = t.inf.baMac;
    // Each byte takes two digits, so 0x0A is written as "0A".
    AppendFormat(out, "Network.eth0.MACAddress=%.2X:%.2X:%.2X:%.2X:%.2X:%.2X\n", m[0], m[1], m[2],
                 m[3], m[4], m[5]);
  }
  if (t.fetched[kDvrFtp]) {
    const DvrFtpBlock& f = t.ftp;
    AppendFormat(out,
                 "Network.FTP.Username=%s\nNetwork.FTP.Password=%s\nNetwork.FTP.Port=%d\n"
                 "Network.FTP.Server=%s\nNetwork.FTP.Directory=%s\n",
                 text(BlockText(f.chUser)).c_str(), text(BlockText(f.chPassword)).c_str(),
                 common::getLe16(f.baPort), text(BlockText(f.chServer)).c_str(),
                 text(BlockText(f.chDirectory)).c_str());
  }
}

void notificationGroup(DvrRequest& r, std::string& out) {
  if (!r.t.fetched[kDvrAlarm]) return;
  const DvrAlarmBlock& a = r.t.alarm;
  // Trigger and method both come from the one byte bNotifyMethod: 0 gives DISABLE and NONE, 2
  // gives ENABLE and FTP.
  AppendFormat(out,
               "Notification.Trigger.Alarm=%s\nNotification.Trigger.Duration=%d\n"
               "Notification.Number=%d\nNotification.Method=%s\nNotification.MediaType=JPEG\n",
               a.bNotifyMethod != 0 ? "ENABLE" : "DISABLE", common::getLe16(a.baDuration),
               a.bNotifyNumber, word(kNotifyMethod, a.bNotifyMethod));
}

void accountGroup(DvrRequest& r, std::string& out) {
  if (!r.t.fetched[kDvrSecure]) return;
  const DvrSecureBlock& s = r.t.secure;
  // The local password is four separate bytes, each printed as a number: 1, 2, 3, 4 gives "1234".
  AppendFormat(out, "Account.Maxuser=%d\nAccount.LocalPassword=%d%d%d%d\n", s.bMaxUser,
               s.baLocalPassword[0], s.baLocalPassword[1], s.baLocalPassword[2],
               s.baLocalPassword[3]);
  // Counts the users that have a name. Empty slots are skipped and the rest numbered without gaps,
  // so with slots 0 and 2 in use the answer has User1 and User2. The arrays must still be read
  // with i, not with n.
  int n = 0;
  for (int i = 0; i < kDvrUsers; ++i) {
    const std::string name = text(BlockText(s.chUser[i]));
    if (name.empty()) continue;
    ++n;
    AppendFormat(out, "Account.User%d.Username=%s\nAccount.User%d.Password=%s\n", n, name.c_str(),
                 n, text(BlockText(s.chPassword[i])).c_str());
    AppendFormat(out, "Account.User%d.Level=%s\n", n, DvrLevelWord(s.baLevel[i]));
    // The step through int32_t keeps the sign where long has 64 bits: 0xFFFFFFFF has to arrive as
    // -1, not as 4294967295.
    const long lifetime = static_cast<int32_t>(common::getLe32(s.baLifetime[i]));
    const char* life = DvrLifetimeWord(lifetime);
    // A lifetime without a word leaves the key out.
    if (life) AppendFormat(out, "Account.User%d.Lifetime=%s\n", n, life);
  }
}

void generalGroup(DvrRequest& r, std::string& out) {
  if (!r.t.allRead) return;
  // Cut at kDvrTitleLength, the same place where the set side ends the title.
  const std::string title = text(BlockText(r.t.system.chTitle).substr(0, kDvrTitleLength));
  AppendFormat(out, "General.TurboStep=%d\nGeneral.DeviceTitle=%s\n", r.t.inf.bTurboStep,
               title.c_str());
}

void propertiesGroup(DvrRequest& r, std::string& out) {
  if (!r.t.allRead) return;
  // Only the first four characters of the version are answered; a shorter version is given whole.
  const std::string kernel = text(FieldText(r.rec.chFirmwareVersion).substr(0, 4));
  AppendFormat(out,
               "Properties.Firmware.Version.Kernel=%s\nProperties.Image.Resolution=%s\n"
               "Properties.Image.Format=JPEG\n",
               kernel.c_str(), "VGA,QVGA");
}

// "%#x" prints zero as a bare "0", without the prefix, so the caller passes a second format with
// "0x0" written out. A value of 0x730 takes the normal format and gives "0x730". Only the normal
// format consumes v.
void timeValue(std::string& out, const char* format0, const char* format, int d, unsigned v) {
  if (v == 0)
    AppendFormat(out, format0, d);
  else
    AppendFormat(out, format, d, v);
}

// The live block is tested twice because its keys are split: the camera keys come before the
// record settings and the detection keys after them. Schedules and channels are numbered from 1 in
// the keys and from 0 in the arrays.
void dvrGroup(DvrRequest& r, std::string& out) {
  const DvrTranslation& t = r.t;
  const int channels = channelCount(r.rec.wWebServer);
  if (t.fetched[kDvrRec]) {
    for (int d = 0; d < kDvrSchedules; ++d) {
      timeValue(out, "DVR.Timer.Record.D%d.StartTime=0x0\n", "DVR.Timer.Record.D%d.StartTime=%#x\n",
                d + 1, common::getLe16(t.rec.baStart[d]));
      timeValue(out, "DVR.Timer.Record.D%d.EndTime=0x0\n", "DVR.Timer.Record.D%d.EndTime=%#x\n",
                d + 1, common::getLe16(t.rec.baEnd[d]));
      AppendFormat(out, "DVR.Timer.Record.D%d.Date=%s\n", d + 1,
                   word(kDayCode, t.rec.baDayCode[d]));
    }
  }
  if (t.fetched[kDvrLive]) {
    for (int c = 0; c < channels; ++c) {
      const int n = c + 1;
      const std::string title = text(BlockText(t.live.chTitle[c]));
      AppendFormat(out, "DVR.Camera.CH%d.Title=%s\n", n, title.c_str());
      AppendFormat(out,
                   "DVR.Camera.CH%d.Brightness=%d\nDVR.Camera.CH%d.Contrast=%d\n"
                   "DVR.Camera.CH%d.Sue=%d\nDVR.Camera.CH%d.Hue=%d\n",
                   n, t.live.baBrightness[c], n, t.live.baContrast[c], n, t.live.baSaturation[c], n,
                   t.live.baHue[c]);
      // Only the value 1 counts as YES. The record state lies in another block, so it is answered
      // as NO for every channel when that block was not fetched.
      AppendFormat(out, "DVR.Camera.CH%d.Cov=%s\nDVR.Camera.CH%d.Record=%s\n", n,
                   t.live.baCovert[c] == 1 ? "YES" : "NO", n,
                   t.fetched[kDvrRec] && t.rec.baRecord[c] == 1 ? "YES" : "NO");
    }
  }
  if (t.recordRead) {
    const long* s = t.record;
    std::string support;
    for (const DvrCodeWord& m : kSupportMode) {
      // A bit test, since the setting is a mask. The separator goes in only once a word is there,
      // so 5 gives "FRAME, CIF" with no comma at either end.
      if (!(s[kRecSupportMode] & m.code)) continue;
      if (!support.empty()) support += ", ";
      support += m.word;
    }
    AppendFormat(out,
                 "DVR.Record.SupportImageSize=%s\nDVR.Record.ImageSize=%s\n"
                 "DVR.Record.ManualRecordIPS=%ld\nDVR.Record.EventRecordIPS=%ld\n"
                 "DVR.Record.TimerRecordIPS=%ld\nDVR.Record.ManualRecord=%s\n"
                 "DVR.Record.EventRecord=%s\nDVR.Record.TimerRecord=%s\n"
                 "DVR.Record.GroupFix=%s\nDVR.Record.Quality=%s\nDVR.Record.Overwrite=%s\n",
                 support.c_str(), word(kRecModeWords, s[kRecMode]), s[kRecManualRate],
                 s[kRecMotionRate], s[kRecTimerRate], word(kOffOn, s[kRecManual]),
                 word(kOffOn, s[kRecEvent]), word(kOffOn, s[kRecTimer]),
                 word(kGroupFix, s[kRecFix]), DvrLookup(kRecordQuality, s[kRecQuality]),
                 word(kNoYes, s[kRecOverwrite]));
  }
  if (t.fetched[kDvrLive]) {
    // Relay-contact inputs are named as contacts, the others by their level.
    const bool relay = TestBits(r.rec.dwInfFlags, 1);
    for (int c = 0; c < channels; ++c) {
      const int n = c + 1;
      AppendFormat(out, "DVR.Detection.CH%d.Detect=%s\n", n,
                   t.live.baDetect[c] == 1 ? "ON" : "OFF");
      AppendFormat(out,
                   "DVR.Detection.CH%d.LS=%d\nDVR.Detection.CH%d.SS=%d\nDVR.Detection.CH%d.TS=%d\n"
                   "DVR.Detection.CH%d.RE=%d\n",
                   n, t.live.baLs[c], n, t.live.baSs[c], n, t.live.baTs[c], n, t.live.baRe[c]);
      // Without the alarm block the input type is taken as 2, which is answered as OFF, so the key
      // is present for every channel.
      const uint8_t input = t.fetched[kDvrAlarm] ? t.alarm.baInputType[c] : 2;
      const char* alarm = input == 0   ? (relay ? "N.O." : "LOW")
                          : input == 1 ? (relay ? "N.C." : "HIGH")
                                       : "OFF";
      AppendFormat(out, "DVR.Detection.CH%d.Alarm=%s\n", n, alarm);
      AppendFormat(out, "DVR.Detection.CH%d.MaskArea=", n);
      // The 24 mask bytes are written in hexadecimal, unpadded, with a comma before all but the
      // first, as in "0,ff,1f". The set side reads them back in base 16.
      for (int i = 0; i < 24; ++i) AppendFormat(out, i ? ",%x" : "%x", t.live.baMask[c][i]);
      out += '\n';
    }
  }
  if (t.dateRead) {
    const long* d = t.date;
    // A point in time is month-day of week-week index hour:minute, with only the first two padded:
    // month 3, day 0, week 2 at 2:00 gives "03-00-2 2:0". The set side reads its numbers in this
    // same order.
    AppendFormat(out,
                 "DVR.Misc.DaylightSaving.Enable=%s\n"
                 "DVR.Misc.DaylightSaving.DaylightStart=%.2ld-%.2ld-%ld %ld:%ld\n"
                 "DVR.Misc.DaylightSaving.DaylightEnd=%.2ld-%.2ld-%ld %ld:%ld\n"
                 "DVR.Misc.DaylightSaving.AdjustTime=%ld:%ld\nDVR.Misc.DateFormat=%ld\n",
                 word(kOffOn, d[kDateDaylight]), d[kDateStartMonth], d[kDateStartDayOfWeek],
                 d[kDateStartWeekIndex], d[kDateStartHour], d[kDateStartMinute], d[kDateEndMonth],
                 d[kDateEndDayOfWeek], d[kDateEndWeekIndex], d[kDateEndHour], d[kDateEndMinute],
                 d[kDateAdjustHour], d[kDateAdjustMinute], d[kDateFormat]);
  }
  if (t.fetched[kDvrRs485]) {
    for (int c = 0; c < channels; ++c) {
      const int n = c + 1;
      // In type and protocol only the value 1 has a word of its own; any other value is answered
      // as CAMERA or NORMAL.
      AppendFormat(out,
                   "DVR.Device.CH%d.DeviceType=%s\nDVR.Device.CH%d.ID=%d\n"
                   "DVR.Device.CH%d.Protocol=%s\nDVR.Device.CH%d.Rate=%u\n",
                   n, t.rs485.baType[c] == 1 ? "PTZ" : "CAMERA", n, t.rs485.baId[c], n,
                   t.rs485.baProtocol[c] == 1 ? "P-D" : "NORMAL", n,
                   common::getLe32(t.rs485.baRate[c]));
    }
  }
}

// These values come from r.rec and not from a block, so the group is answered whatever was
// fetched.
void videoGroup(DvrRequest& r, std::string& out) {
  AppendFormat(out,
               "Video.Number=1\nVideo.I0.System=%s\nVideo.I0.Jpeg.Resolution=%s\n"
               "Video.I0.Jpeg.Quality=%s\n",
               word(kVideoSystem, r.rec.bVideoSystem), word(kJpegResolution, r.rec.bResolution),
               word(kJpegQuality, r.rec.bQuality));
}

}  // namespace

int DvrConfigRead(DvrRequest& r) {
  // The room asked for is the length of all blocks, when they were all read, plus 1024 bytes: 4096
  // bytes of blocks need 5120. With less, the call ends with -1 before anything is added to the
  // answer.
  const uint32_t needed = (r.t.allRead ? r.t.allLength : 0) + 1024;
  if (r.answerSize < needed) return -1;
  const bool all = r.url.find("category=*") != std::string_view::npos;
  auto selected = [&](std::string_view prefix) {
    // The prefix is searched in the whole URL, so one request can select several groups, and a
    // longer name such as "Network.SMTP" still selects the whole Network group.
    return all || r.url.find(prefix) != std::string_view::npos;
  };
  std::string& out = r.answer;
  // The groups come out in this fixed order, whatever order the request names them in.
  if (selected("Network.")) networkGroup(r, out);
  if (selected("Notification.")) notificationGroup(r, out);
  if (selected("Account.")) accountGroup(r, out);
  if (selected("General.")) generalGroup(r, out);
  if (selected("Properties.")) propertiesGroup(r, out);
  if (selected("DVR.")) dvrGroup(r, out);
  if (selected("Video.")) videoGroup(r, out);
  return 1;
}

}  // namespace streamcore
