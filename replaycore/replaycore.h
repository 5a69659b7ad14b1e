// Replaycore: file playback of recordings (stream file ".qmx" with its index
// ".idx") on 16 playback channels, paced by time stamp and speed, decoded and
// handed to the caller's image callback, with play control (pause, step,
// direction, speed, seek).
//
// Records that cross into the caller keep the field order of the original
// 32-bit interface. Records without pointers are byte-exact; records with
// pointers take the native pointer width (see the static_asserts). Pointers
// travel in `long` arguments, as in the live engine's interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/export.h"
#include "platform/time/time.h"

// Event codes, the second argument of the event callback.
inline constexpr int QMXPB_CALL_PLAY_FORWARD_END = 1;  // text "File.Path=%s\n"
inline constexpr int QMXPB_CALL_PLAY_REWIND_END = 2;   // text "File.Path=%s\n"
inline constexpr int QMXPB_CALL_END_OF_STREAM = 3;     // no text; played with the index off
// A broken file (no text): kept for the callers that handle it, but not
// raised, since the readable data of a cut or damaged file ends its play with
// the play-end events, after which it can be sought and played again.
inline constexpr int QMXPB_CALL_BREAK_FILE = 4;
inline constexpr int QMXPB_CALL_DL_NOTIFY = 5;  // a download status text

inline constexpr int kPlaybackChannelCount = 16;  // playback channels 1-16
inline constexpr int kDownloadChannelBase = 100;  // download channel n is reported as 100 + n

// The image callback receives (channel, PBRawImageInfoBlock*, user, extra) on a
// video pin's thread for every decoded picture; the event callback (channel,
// code, const char* text or 0, user). The audio callback is kept and never called.
using QMXPB_AudioCallback = int (*)(unsigned char channel, long audio, long user);
using QMXPB_ImageCallback = int (*)(long channel, long image, long user, long extra);
using QMXPB_EventCallback = int (*)(long channel, long code, long text, long user);

struct QMXPB_CALLBACKS {
  QMXPB_AudioCallback pfnAudio;
  QMXPB_ImageCallback pfnImage;
  QMXPB_EventCallback pfnEvent;
  long lUser;
};
static_assert(sizeof(QMXPB_CALLBACKS) == 4 * sizeof(void*));

// Play states, directions and speeds of PlayRequest and QMXPB_PlayControl.
inline constexpr uint8_t kPlayStatePlay = 0;
inline constexpr uint8_t kPlayStatePause = 1;
inline constexpr uint8_t kPlayStateStep = 2;    // one picture, then paused
inline constexpr uint8_t kPlayStateRewind = 3;  // PlayControl: pause at the start of the range
inline constexpr uint8_t kKeepValue = 255;      // PlayControl: leave the value as it is

// What a caller asks QMXPB_Add to play.
struct PlayRequest {
  char16_t wchPath[260];      // the stream file, zero-terminated
  uint32_t dwStartIndex;      // 1-based index entry; 0 = the first (written back)
  uint32_t dwEndIndex;        // 0 or beyond the recording = its last frame (written back)
  uint8_t bAudioMode;         // 0 by stream kind, 1 on, 2 off (written back as 1 or 2)
  uint8_t bIndexOff;          // 1: read frame after frame without the index
  uint8_t bPlayState;         // 0 play, 1 pause, 2 step; 255 = 0
  uint8_t bDirection;         // 0 forward, 1 backward (from the last frame); 255 = 0
  uint8_t bSpeed;             // 0 normal, 1-4 fast; 255 = 0
  uint8_t bPictureFormat;     // 1: 24-bit BGR pictures; 0: 32-bit
  uint8_t bNoKeyFrameLookup;  // 0: the start index moves back to a key frame
  uint8_t abReserved[65];
};
static_assert(sizeof(PlayRequest) == 600);
static_assert(offsetof(PlayRequest, dwStartIndex) == 520);
static_assert(offsetof(PlayRequest, dwEndIndex) == 524);
static_assert(offsetof(PlayRequest, bAudioMode) == 528);
static_assert(offsetof(PlayRequest, bIndexOff) == 529);
static_assert(offsetof(PlayRequest, bPlayState) == 530);
static_assert(offsetof(PlayRequest, bDirection) == 531);
static_assert(offsetof(PlayRequest, bSpeed) == 532);
static_assert(offsetof(PlayRequest, bPictureFormat) == 533);
static_assert(offsetof(PlayRequest, bNoKeyFrameLookup) == 534);

// One decoded picture for the image callback; valid during the call.
struct PBRawImageInfoBlock {
  uint8_t* pImage;  // BGR rows of nWidth pixels, 3 or 4 bytes each; null: no picture
  int32_t nWidth;
  int32_t nHeight;
  uint8_t bReserved12;
  uint8_t bPlayPercent;  // 0-100 (100 once the end of the range is reached)
  uint8_t bDeviceTimeValid;
  uint8_t bSecondTimeValid;
  uint8_t bVideoSystem;  // 0 for heights 480, 240, 228; else 1
  uint8_t bD1;           // 1 for widths 720, 704, 640
  uint8_t bChannelByte;  // the frame header's camera byte
  uint8_t bReserved19;
  uint32_t dwIndexEntry;
  platform::SystemTime stDeviceTime;
  platform::SystemTime stSecondTime;
  // The recording's duration: year, month and day of week 0, then days, hours,
  // minutes, seconds and milliseconds in the fields that follow.
  platform::SystemTime stDuration;
  char chPath[260];        // the recording's path
  char chHeaderText[512];  // the stream header's note text (channel titles and others)
  uint8_t bEventBits;      // the frame header's event-bits byte
  uint8_t abReserved845[3];
};
static_assert(offsetof(PBRawImageInfoBlock, nWidth) == sizeof(void*));
static_assert(offsetof(PBRawImageInfoBlock, bPlayPercent) - offsetof(PBRawImageInfoBlock, nWidth) ==
              9);
static_assert(offsetof(PBRawImageInfoBlock, dwIndexEntry) - offsetof(PBRawImageInfoBlock, nWidth) ==
              16);
static_assert(offsetof(PBRawImageInfoBlock, stDuration) - offsetof(PBRawImageInfoBlock, nWidth) ==
              52);
static_assert(offsetof(PBRawImageInfoBlock, chPath) - offsetof(PBRawImageInfoBlock, nWidth) == 68);
static_assert(offsetof(PBRawImageInfoBlock, chHeaderText) - offsetof(PBRawImageInfoBlock, nWidth) ==
              328);
static_assert(offsetof(PBRawImageInfoBlock, bEventBits) - offsetof(PBRawImageInfoBlock, nWidth) ==
              840);

// What a caller asks QMXPB_DL_Add to download: one time range of one camera
// of a recorder. All texts are 8-bit and zero-terminated within their field.
struct DownloadRequest {
  char chUser[32];
  char chPassword[32];
  char chHost[128];      // address or name; "NAT:name" reaches a recorder behind NAT
  uint16_t wPort;        // the recorder's HTTP port
  uint8_t bChannel;      // the camera, sent as "ch"
  uint8_t bNumber;       // the disk number, 255 for an event's backup; sent as "num"
  char chStartTime[32];  // "%d/%d/%d %d:%d:%d"
  char chEndTime[32];
  // The stream file to write: an absolute path ending in ".qmx" in an existing
  // folder, or empty for a file of the library's own choosing. Written back.
  char chTargetPath[260];
  uint32_t dwMinFreeMB;      // the download stops when the folder has no more free
  uint32_t dwPlayWhileLoad;  // 1: play the download while it arrives
};
static_assert(sizeof(DownloadRequest) == 528);
static_assert(offsetof(DownloadRequest, wPort) == 192);
static_assert(offsetof(DownloadRequest, bChannel) == 194);
static_assert(offsetof(DownloadRequest, bNumber) == 195);
static_assert(offsetof(DownloadRequest, chStartTime) == 196);
static_assert(offsetof(DownloadRequest, chEndTime) == 228);
static_assert(offsetof(DownloadRequest, chTargetPath) == 260);
static_assert(offsetof(DownloadRequest, dwMinFreeMB) == 520);
static_assert(offsetof(DownloadRequest, dwPlayWhileLoad) == 524);

namespace replaycore {
class CDVRPlayback;

// What a download's status report says; the numbers are the status byte a
// parsed status text gives.
enum class DownloadStatus : uint8_t {
  NoRecordData = 1,  // "no_record_data": ended before its segment had a frame
  Normal = 2,        // "normal": the percent changed
  DiskFull = 3,      // "hdd_no_size": the folder's free space is at the minimum
  First = 4,         // "download_first": the first frame is written
  SwitchFile = 5,    // "download_switch_file": a new segment is open
  End = 6,           // "download_end": 100 percent only for a download that ran to its end
};

// One status report of a download, as the download writer makes it.
struct DownloadProgress {
  DownloadStatus status = DownloadStatus::Normal;
  std::string filePath;              // First, SwitchFile, End: the current segment's stream file
  platform::SystemTime totalTime{};  // First: the requested span, whole days in wDay
  bool serverTimeValid = false;      // the last frame carried a valid device time
  platform::SystemTime serverTime{};
  // Normal, SwitchFile; First 0. End: 100 when the range came whole or the
  // recorder ended the stream in order; a download cut short (a reset, a
  // close short of what the recorder announced, the no-data wait, a write
  // failure, a stop) ends with the percent it reached, below 100.
  int percent = 0;
};

// The status text of a report, as the event callback receives it with
// QMXPB_CALL_DL_NOTIFY.
ORBIS_EXPORT std::string DownloadStatusText(const DownloadProgress& progress);

// Takes a download's reports as records in place of status texts:
// (download channel 101-116, report, user). Its result stands for the event
// callback's: after DiskFull, non-zero goes on and 0 ends the download.
using DownloadProgressSink = int (*)(long channel, const DownloadProgress& progress, long user);

}  // namespace replaycore

// The library's one exported class. It holds only its manager, which owns the
// channels, their threads and decoders.
class ORBIS_EXPORT CQMX_PB {
 public:
  CQMX_PB();
  ~CQMX_PB();
  // Two objects sharing one manager would both destroy it.
  CQMX_PB(const CQMX_PB&) = delete;
  CQMX_PB& operator=(const CQMX_PB&) = delete;

  // callbacks: QMXPB_CALLBACKS*. 1, or 0 without a manager.
  int QMXPB_Initial(long callbacks);
  // channel: pointer to a long channel number 1-16 (0 = the first free one,
  // written back); request: PlayRequest* (written back as the manager's Add
  // says); callbacks: QMXPB_CALLBACKS* for this channel's pictures, or 0.
  // 1 playing; 0 busy or no free channel; -1 the files cannot be opened or
  // checked; -2 the first frame or the index cannot be read.
  int QMXPB_Add(long channel, long request, long unused, long callbacks);
  int QMXPB_Stop(unsigned char channel);
  // 255 keeps a value as it is. State 3 pauses at the start of the range.
  int QMXPB_PlayControl(unsigned char channel, unsigned char state, unsigned char direction,
                        unsigned char speed);
  // type 0: seek to `value` percent of the range; 1-3: picture options (1
  // deinterlace, 2 decoder option bit 0x02, 3 rotate by 180 degrees).
  int QMXPB_ExtraControl(unsigned char channel, long type, long value, long, long);
  // Bit 0: audio wanted; bit 1: video wanted.
  int QMXPB_AVControl(unsigned char channel, unsigned char flags);
  // pixelFormat non-zero: 24-bit pixels; zero: 32-bit. Steps of 0 take packed
  // rows (24-bit rows rounded up to 4 bytes).
  int QMXPB_ResizeImage(unsigned char pixelFormat, unsigned char interpolation, long source,
                        unsigned short sourceWidth, unsigned short sourceHeight, long destination,
                        unsigned short destinationWidth, unsigned short destinationHeight,
                        unsigned long sourceStep, unsigned long destinationStep);
  int QMXPB_Exit();

  // Downloads: one job at a time, reported as download channel id (101-116).
  // id: pointer to a long id; request: DownloadRequest* (written back);
  // length: 528. 1 started (or a job runs already); 0 failure; another value
  // is the recorder's answer code (-16 no record data, -15 disk busy).
  int QMXPB_DL_Add(long id, long request, long length, long flag);
  // 1 stopped and the job destroyed; 0 without a job.
  int QMXPB_DL_Stop(long id);
  int QMXPB_DL_ExtraControl(long id, long type, long value, long);
  int QMXPB_DL_Control(long id, long state, long direction, long speed);
  int QMXPB_DL_AVControl(long id, long flags, long, long);
  // For a caller in this process: the download reports go to `sink` as
  // records instead of through the event callback as texts. Null goes back
  // to the texts.
  void SetDownloadProgressSink(replaycore::DownloadProgressSink sink, long user);

  // Kept for callers; they do nothing and return 1.
  int QMXPB_DebugTrace(unsigned char);
  int QMXPB_GetFrame(unsigned char, long, long);
  int QMXPB_PostProcess(unsigned char, unsigned char);
  int QMXPB_Repair_Run(long, long, long, long);
  int QMXPB_Repair_Stop(long);

  replaycore::CDVRPlayback* m_pManager;
};
