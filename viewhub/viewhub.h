// Viewhub: the program's entry to live viewing. Sixteen login slots over the live
// engine, the records a program fills and reads, and the window messages it gets.
//
// Records that cross into the program keep the field order of the original
// 32-bit interface. Records without pointers are byte-exact; records with
// pointers take the native pointer width (see the static_asserts).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/export.h"
#include "platform/msg/msg.h"
#include "platform/time/time.h"

// Window messages posted to the target set with LiveRegisterMsgHwnd.
inline constexpr uint32_t WM_LIVE_CHANNEL_STATE = 2029;
inline constexpr uint32_t WM_LIVE_LOGIN_STATE = 2030;
inline constexpr uint32_t WM_DEVICE_EVENT = 3031;

// wParam of WM_LIVE_CHANNEL_STATE (lParam: the slot).
inline constexpr uintptr_t kChannelStateCameraShown = 3;
inline constexpr uintptr_t kChannelStateFlagSet = 5;
inline constexpr uintptr_t kChannelStateFlagClear = 2;
// wParam of WM_LIVE_LOGIN_STATE is one of these plus the slot. lParam is the slot
// number (an identifier, never a pointer into the session), or 0 for a lifetime end.
inline constexpr uintptr_t kLoginStateLost = 0x10000;
inline constexpr uintptr_t kLoginStateRelogged = 0x20000;
inline constexpr uintptr_t kLoginStateLifetimeEnd = 0x80000;

inline constexpr int kViewhubSlots = 16;

// What the program fills from a device's settings and gives to Login.
struct LoginParams {
  uint8_t abReserved0[2];
  uint8_t bChannelGroup;  // in: 1 live view, 0 monitoring; out: the login's group
  uint8_t bReserved3;
  uint8_t bTransport;     // 0 TCP, 1 UDP
  uint8_t bStreamFormat;  // 0 MPEG-4, 1 MJPEG, 2 H.264, 255 automatic
  uint8_t bMedia;         // 0 video, 1 video and audio, 2 audio
  uint8_t bAudioChannel;  // in; out: the login's audio channel
  uint8_t abOptions[16];  // Viewhub's own bytes in its session copy
  uint16_t wPort;
  uint16_t wDeviceType;  // 0 from the program
  uint8_t abReserved28[20];
  uint32_t dwPassThrough;
  uint32_t dwConnectMode;  // non-zero: monitoring login (event channel only)
  char chMac[32];          // Viewhub keeps the device's MAC text here in its copy
  char chHost[128];        // may begin with "NAT:"
  char chUser[32];
  char chPassword[32];
  uint8_t abReserved280[64];
};
static_assert(sizeof(LoginParams) == 344);
static_assert(offsetof(LoginParams, bChannelGroup) == 2);
static_assert(offsetof(LoginParams, bTransport) == 4);
static_assert(offsetof(LoginParams, bAudioChannel) == 7);
static_assert(offsetof(LoginParams, wPort) == 24);
static_assert(offsetof(LoginParams, wDeviceType) == 26);
static_assert(offsetof(LoginParams, dwPassThrough) == 48);
static_assert(offsetof(LoginParams, dwConnectMode) == 52);
static_assert(offsetof(LoginParams, chMac) == 56);
static_assert(offsetof(LoginParams, chHost) == 88);
static_assert(offsetof(LoginParams, chUser) == 216);
static_assert(offsetof(LoginParams, chPassword) == 248);

// A function and its user value; Viewhub copies both.
struct CallbackPair {
  void* pfn;
  void* user;
};

struct FrameInfoBlock;
using LiveFrameCallback = void (*)(void* user, FrameInfoBlock* frame);
using LiveEventCallback = void (*)(int slot, void* user, int reserved);
using LiveListCallback = void (*)(void* user, void* list);

// One decoded picture for the program's frame callback; valid during the call.
struct FrameInfoBlock {
  char chTitles[16][92];  // channel titles (file playback only)
  uint8_t* pImage;        // picture pixels, 24-bit BGR
  uint16_t wWidth;
  uint16_t wHeight;
  uint16_t wCovertMask;  // bit n-1 for channel n
  uint16_t wSecondMask;
  uint8_t bSubChannel;
  uint8_t bCutMode;
  uint8_t bDisplayValue;
  uint8_t bDisplayState;  // 0x80 several cameras, 0x40 see 2029, bits 0-4 camera
  uint8_t bStreamStatus;
  uint8_t abReserved[3];
  uint8_t bChannel;
  uint8_t bFrameRate;
  uint8_t bPlayPercent;
  uint8_t bReserved2;
  int32_t nPlaySeconds;
  platform::SystemTime stDeviceTime;
};
static_assert(offsetof(FrameInfoBlock, pImage) == 1472);
static_assert(offsetof(FrameInfoBlock, wWidth) == 1472 + sizeof(void*));
static_assert(offsetof(FrameInfoBlock, bChannel) - offsetof(FrameInfoBlock, wWidth) == 16);
static_assert(offsetof(FrameInfoBlock, stDeviceTime) - offsetof(FrameInfoBlock, wWidth) == 24);
static_assert(sizeof(FrameInfoBlock) == 1516 - 4 + sizeof(void*));

// A device event of a monitoring login. WM_DEVICE_EVENT carries a copy of it in
// lParam, allocated with std::malloc: the receiver owns it and frees it with
// std::free, so a later event or a logout never changes what it reads.
struct DeviceEventRecord {
  uint8_t abReserved[32];
  platform::SystemTime stTime;
  uint16_t wChannelMask;
  uint8_t bMaskValid;
  uint8_t bReserved;
};
static_assert(sizeof(DeviceEventRecord) == 52);
static_assert(offsetof(DeviceEventRecord, stTime) == 32);
static_assert(offsetof(DeviceEventRecord, wChannelMask) == 48);
static_assert(offsetof(DeviceEventRecord, bMaskValid) == 50);

// One line of a recorder's event log, allocated with std::calloc; the receiver
// frees it with std::free.
struct LogListEntry {
  int32_t nType;
  int32_t nCode;
  platform::SystemTime stTime;
  int32_t nExtra;
  char chText[32];
};
static_assert(sizeof(LogListEntry) == 60);
static_assert(offsetof(LogListEntry, stTime) == 8);
static_assert(offsetof(LogListEntry, nExtra) == 24);
static_assert(offsetof(LogListEntry, chText) == 28);

// A recorder's event log never has more entries than this (the query stops there).
inline constexpr int kLogListCapacity = 2048;

// The event-log record a program lends with LiveRegCallback type 2.
struct LogList {
  int32_t nCount;
  int32_t nReserved;
  int32_t nPercent;
  LogListEntry* apEntries[kLogListCapacity];
};
static_assert(offsetof(LogList, nPercent) == 8);
static_assert(offsetof(LogList, apEntries) == (sizeof(void*) == 4 ? 12 : 16));

// One line of a recorder's search list, allocated with std::calloc; the receiver
// frees the chain with std::free, walking pNext.
struct NetworkBkEntry {
  char chKind[16];   // e.g. "SYSTEM", "MANUAL"
  int32_t nChannel;  // 1-16
  platform::SystemTime stTime;
  NetworkBkEntry* pPrev;
  NetworkBkEntry* pNext;
};
static_assert(offsetof(NetworkBkEntry, nChannel) == 16);
static_assert(offsetof(NetworkBkEntry, stTime) == 20);
static_assert(offsetof(NetworkBkEntry, pPrev) == (sizeof(void*) == 4 ? 36 : 40));

// A recorder's disk list or a search list (the same 24 bytes, two readings).
struct NetworkBkList {
  union {
    struct {
      int32_t nActive;
      int32_t anDisks[4];
      int32_t nDiskCount;  // 0-4
    } disks;
    struct {
      int32_t nCount;
      int32_t nPercent;
      NetworkBkEntry* pHead;
      NetworkBkEntry* pTail;
    } list;
  };
};
static_assert(sizeof(NetworkBkList) == 24);

// Video settings of a device (Config.cgi "Video" category).
struct VideoConfig {
  int32_t nNumber;
  int32_t nDefaultsPresent;
  int32_t nBrightness;
  int32_t nContrast;
  int32_t nHue;
  int32_t nSaturation;
  int32_t nBrightnessDefault;
  int32_t nContrastDefault;
  int32_t nHueDefault;
  int32_t nSaturationDefault;
  int32_t nSystem;  // 0 NTSC, 1 PAL
  int32_t nFrameRate;
  int32_t nReserved48;
  int32_t nStreamFormat;  // 0 MPEG-4, 1 MJPEG, 2 H.264
  int32_t nAdslSpeed;
  int32_t nJpegResolution;
  int32_t anReserved64[4];
  int32_t nJpegQuality;
  int32_t anReserved84[4];
  int32_t nMpeg4Resolution;
  int32_t anReserved104[4];
  int32_t nMpeg4Quality;
  int32_t anReserved124[4];
  int32_t nH264Resolution;
  int32_t anReserved144[4];
  int32_t nH264Quality;
  int32_t anReserved164[4];
};
static_assert(sizeof(VideoConfig) == 180);
static_assert(offsetof(VideoConfig, nStreamFormat) == 52);
static_assert(offsetof(VideoConfig, nJpegResolution) == 60);
static_assert(offsetof(VideoConfig, nJpegQuality) == 80);
static_assert(offsetof(VideoConfig, nMpeg4Resolution) == 100);
static_assert(offsetof(VideoConfig, nMpeg4Quality) == 120);
static_assert(offsetof(VideoConfig, nH264Resolution) == 140);
static_assert(offsetof(VideoConfig, nH264Quality) == 160);

// Download progress (parsed from the download status text).
struct DownloadInfo {
  uint8_t bStatus;  // 1 no data, 2 normal, 3 disk full, 4 first file, 5 switched, 6 end
  uint8_t abReserved1[3];
  char chFilePath[260];
  platform::SystemTime stTotalTime;
  platform::SystemTime stServerTimeNormal;
  platform::SystemTime stServerTimeFirst;
  platform::SystemTime stServerTimeEnd;
  int32_t nPercent;
  uint8_t abReserved332[4];
  char chTitles[16][64];
};
static_assert(sizeof(DownloadInfo) == 1360);
static_assert(offsetof(DownloadInfo, stTotalTime) == 264);
static_assert(offsetof(DownloadInfo, stServerTimeEnd) == 312);
static_assert(offsetof(DownloadInfo, nPercent) == 328);
static_assert(offsetof(DownloadInfo, chTitles) == 336);

// ---- Device configuration (SetDeviceConfig, GetDeviceConfig) ----
inline constexpr unsigned char CFG_SET_PTZ_PAN_LOCATION = 2;
inline constexpr unsigned char CFG_SET_PTZ_LOCATION = 3;
inline constexpr unsigned char CFG_SET_PTZ_COORDINATES = 4;
inline constexpr unsigned char CFG_SET_PTZ_SERIAL = 5;
inline constexpr unsigned char CFG_SET_DVR_KEY = 7;
inline constexpr unsigned char CFG_SET_CHANNEL_VIEW = 8;
inline constexpr unsigned char CFG_SET_TIME = 10;
inline constexpr unsigned char CFG_SET_AUDIO_CHANNEL = 11;
inline constexpr unsigned char CFG_SET_NETWORKBK_ACTION = 31;
inline constexpr unsigned char CFG_SET_CONFIG = 32;
inline constexpr unsigned char CFG_SET_SYSCAP = 33;
inline constexpr unsigned char CFG_SET_NETWORK_FILTER = 34;
inline constexpr unsigned char CFG_SET_DVR_PS01 = 35;
inline constexpr unsigned char CFG_SET_MANUAL_RECORD = 36;
// What the PTZ layer sends for the camera series that take PTZ as their own
// command; no request is defined for it, so it answers 0 without traffic.
inline constexpr unsigned char CFG_SET_PTZ_SERIES = 42;

inline constexpr unsigned char CFG_GET_VIDEO = 5;
inline constexpr unsigned char CFG_GET_HDD_LIST = 19;
inline constexpr unsigned char CFG_GET_SEARCH_LIST = 20;
inline constexpr unsigned char CFG_GET_SNTP = 27;
inline constexpr unsigned char CFG_GET_NETWORKBK_QUERY = 34;

// Argument records of the commands: little-endian, unlisted bytes zero, texts
// NUL-terminated.
struct PtzPointRecord {  // command 4
  int32_t anReserved[2];
  int32_t nViewWidth;
  int32_t nViewHeight;
  int32_t nZoomWidth;
  int32_t nPointX;
  int32_t nPointY;
  int32_t nDirection;  // < 0 zoom out, 0 none, > 0 zoom in
  int32_t nCamera;     // <= 0 the device itself, 1-16 a serial camera behind it
};
static_assert(sizeof(PtzPointRecord) == 36);
static_assert(offsetof(PtzPointRecord, nCamera) == 32);

struct PtzSerialRecord {  // commands 5 and 42
  int32_t nCamera;        // <= 0 the device's own port (MASTER), 1-16 that channel (SLAVE)
  int32_t nSpeed;
  int32_t nCommand;
  uint8_t bForm;         // 1 plain write, 2 move, 3 limit
  uint8_t bVariant;      // the alternative bytes of protocols 18 and 29
  uint8_t bTemplateRow;  // compose from the row's generic template
  uint8_t abReserved[21];
};
static_assert(sizeof(PtzSerialRecord) == 36);
static_assert(offsetof(PtzSerialRecord, bForm) == 12);
static_assert(offsetof(PtzSerialRecord, bTemplateRow) == 14);

struct DvrKeyRecord {  // command 7
  int32_t nKey;        // 255 the recorder's retrieval switch
  int32_t nValue;
};
static_assert(sizeof(DvrKeyRecord) == 8);

struct DeviceTimeRecord {  // command 10
  int32_t nWithSeconds;
  platform::SystemTime stTime;
};
static_assert(sizeof(DeviceTimeRecord) == 20);
static_assert(offsetof(DeviceTimeRecord, stTime) == 4);

struct NetworkBkActionRecord {  // command 31
  uint8_t bDisk;
  uint8_t bChannel;
  uint8_t bKind;  // 0 play back, 1 alarm event search, 2 motion event search
  uint8_t bReserved;
  platform::SystemTime stStart;
};
static_assert(sizeof(NetworkBkActionRecord) == 20);
static_assert(offsetof(NetworkBkActionRecord, stStart) == 4);

struct NetworkFilterRecord {  // command 34; the rules text runs to the record's end
  int32_t nMask;
  int32_t nErrorCount;
  int32_t nLockMinutes;
  uint8_t bIcmpEcho;
  uint8_t bEnabled;
  uint8_t bPolicyAllow;
  uint8_t bReserved;
  char chRules[1];
};
static_assert(offsetof(NetworkFilterRecord, chRules) == 16);

struct DirectLoginRecord {  // command 35
  char chUser[32];
  char chPassword[32];
  char chHost[128];
  char chPort[32];   // decimal text
  int32_t nCommand;  // 1 trigger, 2 status, 3 start_playback, 4 stop_playback, 5 pir_tracking
};
static_assert(sizeof(DirectLoginRecord) == 228);
static_assert(offsetof(DirectLoginRecord, nCommand) == 224);

struct NetworkBkQueryRecord {  // queries 19, 20, 34
  char chUser[32];
  char chPassword[32];
  char chHost[128];
  char chPort[32];
  char chType[32];  // type or command text
  int32_t nDisk;
  int32_t nList;
  uint16_t wDeviceType;
  uint16_t wChannelMask;  // bit n: channel n + 1
  platform::SystemTime stStart;
};
static_assert(sizeof(NetworkBkQueryRecord) == 284);
static_assert(offsetof(NetworkBkQueryRecord, chType) == 224);
static_assert(offsetof(NetworkBkQueryRecord, nDisk) == 256);
static_assert(offsetof(NetworkBkQueryRecord, wDeviceType) == 264);
static_assert(offsetof(NetworkBkQueryRecord, stStart) == 268);

// ---- Exports ----
// Library life. streamcoreObject: a CQMX_LIVE to adopt, or null to create one.
ORBIS_C_EXPORT int LiveDllInitial(void* hinstance, void* hinstance2, void* streamcoreObject);
ORBIS_C_EXPORT void LiveDllClose();

// params non-null: a first login into the lowest free slot; returns the slot 1-16,
// 0 when all are busy, -25 without memory, or the engine's negative result code.
// params null: re-login of slot ch (the reconnect path).
ORBIS_C_EXPORT int Login(unsigned char ch, platform::MsgTarget window, LoginParams* params,
                         int& audioFirst, int volume);
// 1 when the slot's session ends; 0 for an empty slot, one already closing,
// or one whose first login has not finished (its number is not a session yet).
ORBIS_C_EXPORT int Logout(unsigned char ch);
ORBIS_C_EXPORT void StartRun(unsigned char ch, CallbackPair* frameCallback, void* unused);
// type 0: event callback; 1: list callback and search-list buffer (NetworkBkList);
// 2: list callback and log-list buffer (LogList). A callback being called when
// another (or none) is registered ends before the registration returns.
ORBIS_C_EXPORT void LiveRegCallback(int type, CallbackPair* pair, void* buffer);
ORBIS_C_EXPORT void LiveRegisterMsgHwnd(platform::MsgTarget window);
// The slot's session: its first 344 bytes have the LoginParams layout, byte 19 is
// 1 while the camera shown takes PTZ commands, byte 20 the camera shown (0-16).
ORBIS_C_EXPORT void* GetLoginParams(unsigned char ch);
// *out = the slot's completed LoginBlock; 0 for an empty slot or a monitoring login.
ORBIS_C_EXPORT int GetLoginGetParams(unsigned char ch, void** out);
ORBIS_C_EXPORT int bHasAudio(unsigned char ch);
ORBIS_C_EXPORT int LiveImageFlip(unsigned char ch, int flip);
ORBIS_C_EXPORT void LiveUpdateStatus(unsigned char ch, unsigned char flag);
ORBIS_C_EXPORT int LiveSearchBroadcast(void* list, long& count);
ORBIS_C_EXPORT int LiveResizeImage(unsigned char* src, unsigned short w, unsigned short h,
                                   unsigned char* dst, unsigned short w2, unsigned short h2);
ORBIS_C_EXPORT void LiveSpeedModify(int dropAll);
ORBIS_C_EXPORT void SetTestMode(int noRecorderFeed);
ORBIS_C_EXPORT void SetMsgChannel(unsigned char ch);

// Which channels deliver pictures and which one plays its audio, and the volume.
ORBIS_C_EXPORT void Switchdisplay(unsigned char show, unsigned char mode, unsigned char ch,
                                  int withAudio);
ORBIS_C_EXPORT void SwitchAudio(unsigned char ch, int on, int setGlobal);
ORBIS_C_EXPORT void SetAudioVolume(int volume);
ORBIS_C_EXPORT void SetVolumeCtrl(int on);

// PTZ commands and recorder keys: 1 sent, 0 refused or failed.
ORBIS_C_EXPORT int SendPtzCommand(unsigned char ch, int camera, unsigned char command,
                                  unsigned char speed, void* arg);
ORBIS_C_EXPORT int SendDvrCommand(unsigned char ch, int key, void* arg);

// One device command or query (CFG_SET_*, CFG_GET_*): 1 when the device
// answered and the answer was accepted (parsed into out for a query).
ORBIS_C_EXPORT int SetDeviceConfig(unsigned char ch, unsigned char cmd, void* data);
ORBIS_C_EXPORT int GetDeviceConfig(unsigned char ch, unsigned char cmd, void* in, void* out);

// Sets the device's clock from this machine's UTC clock and the device's GMT offset.
ORBIS_C_EXPORT void LiveHandleServerTime(unsigned char ch);

// The live engine's callbacks (handed to it by LiveDllInitial).
ORBIS_C_EXPORT int QMX_GetBits(unsigned char channel, long bitsInfo, long user);
ORBIS_C_EXPORT int QMX_GetRawImage(unsigned char channel, long rawImageInfo, long user);
ORBIS_C_EXPORT int QMX_GetRawAudio(unsigned char channel, long rawAudioInfo, long user);
ORBIS_C_EXPORT int QMX_GetCallError(long channel, long code, long text, long user);

// Kept for callers; they do nothing.
ORBIS_C_EXPORT void LiveRegMapCallback(void*);
ORBIS_C_EXPORT void LiveSetCloseAll(int);
ORBIS_C_EXPORT void LiveSetDetectStatus(unsigned char, int);
ORBIS_C_EXPORT void LiveSwitchMapEventShow(unsigned char, int);
ORBIS_C_EXPORT void LiveSwitchMapImageShow(unsigned char, int);
ORBIS_C_EXPORT void SetLoginParams(unsigned char, void*);
ORBIS_C_EXPORT void SetMotionSettingSwitch(unsigned char, int, void*, unsigned short,
                                           unsigned short, void*);
ORBIS_C_EXPORT void* LiveGetExtraInfo(unsigned char);
ORBIS_C_EXPORT void* LiveGetRawInfo(unsigned char);
ORBIS_C_EXPORT int SetServerExtraParam(unsigned char, unsigned char, void*);
