// The configuration blocks of family-2 recorders: fixed-layout records read with
// "/GetSysCfg.cgi" and written back whole with "/SetSysCfg.cgi". Only the fields
// this library reads or changes are named; every other byte is carried through
// unchanged, since a block is always written back as it was read.
//
// Every member is a byte or an array of bytes, so the structs have no padding
// and the answer bytes are copied in as they stand; multi-byte numbers are
// little-endian and go through GetU16LE/GetU32LE and PutU16LE/PutU32LE. Texts
// are meant to end with a NUL within their field, but the recorder may fill a
// field to its end: read them with BlockText.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "streamcore/protocol/cgi/cgi_records.h"  // kDvrChannels, shared with the current devices

namespace streamcore {

// Category indexes of the block requests, and the names the recorder knows them
// by. "MPEG4" (18) exists on device type 16 only.
enum DvrBlockIndex : int {
  kDvrAll = 0,
  kDvrInf = 1,
  kDvrIp = 2,
  kDvrSecure = 3,
  kDvrDns = 4,
  kDvrSmtp = 5,
  kDvrFtp = 6,
  kDvrPppoe = 7,
  kDvrSystem = 8,
  kDvrSntp = 9,
  kDvrImg = 10,
  kDvrRs485 = 11,
  kDvrAlarm = 12,
  kDvrOnline = 13,
  kDvrLive = 14,
  kDvrOsd = 15,
  kDvrRec = 16,
  kDvrPeri = 17,
  kDvrMpeg4 = 18,
};
inline constexpr const char* kDvrBlockNames[19] = {
    "ALL", "INF",   "IP",    "SECURE", "DNS",     "SMTP",   "FTP",    "PPPOE", "SYSTEM", "SNTP",
    "IMG", "RS485", "ALARM", "ONLINE", "DVRLIVE", "DVROSD", "DVRREC", "PERI",  "MPEG4"};

inline constexpr int kDvrUsers = 5;
inline constexpr int kDvrSchedules = 7;

struct DvrInfBlock {
  uint8_t baReserved0[20];
  uint8_t baFlags[4];  // bit 0: the alarm inputs are relay contacts (N.O./N.C.)
  uint8_t baReserved24[12];
  uint8_t baMac[6];
  uint8_t bReserved42;
  uint8_t bTurboStep;
};
static_assert(sizeof(DvrInfBlock) == 44);
static_assert(offsetof(DvrInfBlock, baFlags) == 20);
static_assert(offsetof(DvrInfBlock, baMac) == 36);
static_assert(offsetof(DvrInfBlock, bTurboStep) == 43);

struct DvrIpBlock {
  uint8_t baReserved0[4];
  uint8_t baAddress[4];  // first byte = first number of the dotted form
  uint8_t baMask[4];
  uint8_t baRouter[4];
  uint8_t baWebPort[2];
  uint8_t baReserved18[4];
  uint8_t bBootProto;  // 0 static, 1 PPPoE, 2 DHCP
  uint8_t bReserved23;
};
static_assert(sizeof(DvrIpBlock) == 24);
static_assert(offsetof(DvrIpBlock, baAddress) == 4);
static_assert(offsetof(DvrIpBlock, baMask) == 8);
static_assert(offsetof(DvrIpBlock, baRouter) == 12);
static_assert(offsetof(DvrIpBlock, baWebPort) == 16);
static_assert(offsetof(DvrIpBlock, bBootProto) == 22);

struct DvrSecureBlock {
  uint8_t baReserved0[2];
  uint8_t bMaxUser;
  uint8_t bReserved3;
  uint8_t baLocalPassword[4];  // four digits, one per byte
  char chUser[kDvrUsers][16];
  char chPassword[kDvrUsers][16];
  uint8_t baLevel[kDvrUsers];  // 0 guest, 10 user, 20 power user, 30 supervisor
  uint8_t baReserved173[3];
  uint8_t baLifetime[kDvrUsers][4];  // minutes, signed, -1 = infinite
};
static_assert(sizeof(DvrSecureBlock) == 196);
static_assert(offsetof(DvrSecureBlock, bMaxUser) == 2);
static_assert(offsetof(DvrSecureBlock, baLocalPassword) == 4);
static_assert(offsetof(DvrSecureBlock, chUser) == 8);
static_assert(offsetof(DvrSecureBlock, chPassword) == 88);
static_assert(offsetof(DvrSecureBlock, baLevel) == 168);
static_assert(offsetof(DvrSecureBlock, baLifetime) == 176);

struct DvrDnsBlock {
  uint8_t baReserved0[4];
  uint8_t baServer1[4];
  uint8_t baReserved8[4];
};
static_assert(sizeof(DvrDnsBlock) == 12);
static_assert(offsetof(DvrDnsBlock, baServer1) == 4);

struct DvrSmtpBlock {
  uint8_t baReserved0[4];
  uint8_t bAuthentication;  // 0 no, 2 yes
  uint8_t bDnsUpdate;       // 0 no, 1 yes
  uint8_t baReserved6[2];
  char chMailServer[64];
  char chSender[16];  // longer senders go on in the SNTP block
  char chDnsName[16];
  char chDnsUser[16];
  char chDnsPassword[16];
  char chReceiver[4][48];  // "<address>" forms
  char chDnsDomain[48];
  char chSmtpUser[32];
  char chSmtpPassword[32];
};
static_assert(sizeof(DvrSmtpBlock) == 440);
static_assert(offsetof(DvrSmtpBlock, bAuthentication) == 4);
static_assert(offsetof(DvrSmtpBlock, bDnsUpdate) == 5);
static_assert(offsetof(DvrSmtpBlock, chMailServer) == 8);
static_assert(offsetof(DvrSmtpBlock, chSender) == 72);
static_assert(offsetof(DvrSmtpBlock, chDnsName) == 88);
static_assert(offsetof(DvrSmtpBlock, chDnsUser) == 104);
static_assert(offsetof(DvrSmtpBlock, chDnsPassword) == 120);
static_assert(offsetof(DvrSmtpBlock, chReceiver) == 136);
static_assert(offsetof(DvrSmtpBlock, chDnsDomain) == 328);
static_assert(offsetof(DvrSmtpBlock, chSmtpUser) == 376);
static_assert(offsetof(DvrSmtpBlock, chSmtpPassword) == 408);

struct DvrFtpBlock {
  uint8_t baReserved0[4];
  char chServer[32];
  char chUser[16];
  char chPassword[16];
  char chDirectory[32];
  uint8_t baPort[2];
  uint8_t baReserved102[2];
};
static_assert(sizeof(DvrFtpBlock) == 104);
static_assert(offsetof(DvrFtpBlock, chServer) == 4);
static_assert(offsetof(DvrFtpBlock, chUser) == 36);
static_assert(offsetof(DvrFtpBlock, chPassword) == 52);
static_assert(offsetof(DvrFtpBlock, chDirectory) == 68);
static_assert(offsetof(DvrFtpBlock, baPort) == 100);

// The PPPoE block changed its layout with firmware "1052": the account moved and
// grew. Both layouts share the block's 68 bytes; PppoeLayout picks the fields.
struct DvrPppoeBlock {
  uint8_t baBytes[68];
};
static_assert(sizeof(DvrPppoeBlock) == 68);
struct PppoeLayout {
  size_t userOffset, userSize, passwordOffset, passwordSize;
};
inline constexpr PppoeLayout kPppoeLayoutNew{4, 32, 36, 32};  // firmware "1052" and later
inline constexpr PppoeLayout kPppoeLayoutOld{36, 16, 52, 16};

struct DvrSystemBlock {
  uint8_t baReserved0[20];
  // The title is 8 characters with its terminator at byte 28; a title write
  // fills all 16 bytes and then clears byte 28.
  char chTitle[16];
};
static_assert(sizeof(DvrSystemBlock) == 36);
static_assert(offsetof(DvrSystemBlock, chTitle) == 20);
inline constexpr size_t kDvrTitleLength = 8;

struct DvrSntpBlock {
  uint8_t baReserved0[8];
  char chSenderTail[28];  // the SMTP sender's characters 16-42
};
static_assert(sizeof(DvrSntpBlock) == 36);
static_assert(offsetof(DvrSntpBlock, chSenderTail) == 8);

struct DvrRs485Block {
  uint8_t baReserved0[12];
  uint8_t baId[kDvrChannels];
  uint8_t baType[kDvrChannels];      // 0 camera, 1 PTZ
  uint8_t baProtocol[kDvrChannels];  // 0 normal, 1 P-D
  uint8_t baRate[kDvrChannels][4];
};
static_assert(sizeof(DvrRs485Block) == 124);
static_assert(offsetof(DvrRs485Block, baId) == 12);
static_assert(offsetof(DvrRs485Block, baType) == 28);
static_assert(offsetof(DvrRs485Block, baProtocol) == 44);
static_assert(offsetof(DvrRs485Block, baRate) == 60);

struct DvrAlarmBlock {
  uint8_t baReserved0[2];
  uint8_t bNotifyNumber;
  uint8_t bNotifyMethod;  // 0 none, 1 e-mail, 2 FTP, 3 both
  uint8_t baReserved4[2];
  uint8_t baDuration[2];
  uint8_t baInputType[kDvrChannels];  // 0 low / N.O., 1 high / N.C., 2 off
};
static_assert(sizeof(DvrAlarmBlock) == 24);
static_assert(offsetof(DvrAlarmBlock, bNotifyNumber) == 2);
static_assert(offsetof(DvrAlarmBlock, bNotifyMethod) == 3);
static_assert(offsetof(DvrAlarmBlock, baDuration) == 6);
static_assert(offsetof(DvrAlarmBlock, baInputType) == 8);

struct DvrOnlineEntry {
  char chName[16];
  uint8_t baAddress[4];
  uint8_t bLevel;
  uint8_t bReserved21;
  uint8_t bResolution;
  uint8_t bQuality;
};
static_assert(sizeof(DvrOnlineEntry) == 24);
static_assert(offsetof(DvrOnlineEntry, baAddress) == 16);
static_assert(offsetof(DvrOnlineEntry, bLevel) == 20);
static_assert(offsetof(DvrOnlineEntry, bResolution) == 22);
static_assert(offsetof(DvrOnlineEntry, bQuality) == 23);
struct DvrOnlineBlock {
  DvrOnlineEntry entries[kDvrUsers];
};
static_assert(sizeof(DvrOnlineBlock) == 120);

struct DvrLiveBlock {
  uint8_t baReserved0[4];
  uint8_t baBrightness[kDvrChannels];
  uint8_t baContrast[kDvrChannels];
  uint8_t baHue[kDvrChannels];
  uint8_t baSaturation[kDvrChannels];
  uint8_t baReserved68[16];
  uint8_t baCovert[kDvrChannels];  // 1 = on
  uint8_t baReserved100[16];
  char chTitle[kDvrChannels][6];
  uint8_t baReserved212[96];
  uint8_t baDetect[kDvrChannels];  // 1 = on
  uint8_t baLs[kDvrChannels];
  uint8_t baSs[kDvrChannels];
  uint8_t baTs[kDvrChannels];
  uint8_t baRe[kDvrChannels];
  uint8_t baMask[kDvrChannels][24];
};
static_assert(sizeof(DvrLiveBlock) == 772);
static_assert(offsetof(DvrLiveBlock, baBrightness) == 4);
static_assert(offsetof(DvrLiveBlock, baContrast) == 20);
static_assert(offsetof(DvrLiveBlock, baHue) == 36);
static_assert(offsetof(DvrLiveBlock, baSaturation) == 52);
static_assert(offsetof(DvrLiveBlock, baCovert) == 84);
static_assert(offsetof(DvrLiveBlock, chTitle) == 116);
static_assert(offsetof(DvrLiveBlock, baDetect) == 308);
static_assert(offsetof(DvrLiveBlock, baLs) == 324);
static_assert(offsetof(DvrLiveBlock, baSs) == 340);
static_assert(offsetof(DvrLiveBlock, baTs) == 356);
static_assert(offsetof(DvrLiveBlock, baRe) == 372);
static_assert(offsetof(DvrLiveBlock, baMask) == 388);

struct DvrRecBlock {
  uint8_t baReserved0[20];
  uint8_t baRecord[kDvrChannels];  // 1 = on
  uint8_t baReserved36[51];
  uint8_t baDayCode[kDvrSchedules];
  uint8_t baStart[kDvrSchedules][2];
  uint8_t baEnd[kDvrSchedules][2];
  uint8_t baReserved122[10];
};
static_assert(sizeof(DvrRecBlock) == 132);
static_assert(offsetof(DvrRecBlock, baRecord) == 20);
static_assert(offsetof(DvrRecBlock, baDayCode) == 87);
static_assert(offsetof(DvrRecBlock, baStart) == 94);
static_assert(offsetof(DvrRecBlock, baEnd) == 108);

// Where each block lies in the answer to an "ALL" read. The bytes between SNTP
// and RS485 and between DVRLIVE and DVRREC belong to blocks this library does not
// use. The online-user block follows only in answers shorter than kAllWithOnline.
struct DvrAllPlace {
  int index;
  size_t offset;
  size_t size;
};
inline constexpr DvrAllPlace kDvrAllLayout[] = {
    {kDvrInf, 0x000, sizeof(DvrInfBlock)},       {kDvrIp, 0x02C, sizeof(DvrIpBlock)},
    {kDvrSecure, 0x044, sizeof(DvrSecureBlock)}, {kDvrDns, 0x108, sizeof(DvrDnsBlock)},
    {kDvrSmtp, 0x114, sizeof(DvrSmtpBlock)},     {kDvrFtp, 0x2CC, sizeof(DvrFtpBlock)},
    {kDvrPppoe, 0x334, sizeof(DvrPppoeBlock)},   {kDvrSystem, 0x378, sizeof(DvrSystemBlock)},
    {kDvrSntp, 0x39C, sizeof(DvrSntpBlock)},     {kDvrRs485, 0x3CC, sizeof(DvrRs485Block)},
    {kDvrAlarm, 0x448, sizeof(DvrAlarmBlock)},   {kDvrLive, 0x460, sizeof(DvrLiveBlock)},
    {kDvrRec, 0x778, sizeof(DvrRecBlock)},
};
inline constexpr size_t kDvrAllLength = 0x7FC;  // every block up to DVRREC
inline constexpr size_t kDvrAllOnlineOffset = 0x7FC;
inline constexpr size_t kDvrAllWithOnline = 0x875;

// A text field: up to its first NUL and never past its width.
template <size_t N>
std::string_view BlockText(const char (&field)[N]) {
  return std::string_view(field, strnlen(field, N));
}
// Fills a text field with at most `limit` characters of `text` and zeroes the
// rest, so that a terminator always follows within the field.
template <size_t N>
void SetBlockText(char (&field)[N], std::string_view text, size_t limit = N - 1) {
  const size_t n = text.size() < limit ? text.size() : limit;
  std::memset(field, 0, N);
  // An empty view may carry no pointer at all, which memcpy must not be given.
  if (n > 0) std::memcpy(field, text.data(), n < N ? n : N);
}

}  // namespace streamcore
