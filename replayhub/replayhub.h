// Replayhub: the program's entry to file playback. Sixteen playback slots over
// Replaycore's channels, the records a program fills and reads, the frame
// callback and the window message of playback events.
//
// Records that cross into the program keep the field order of the original
// 32-bit interface; records with pointers take the native pointer width (see
// the static_asserts). The frame record and the callback pair are Viewhub's,
// shared by both front libraries.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/export.h"
#include "platform/msg/msg.h"
#include "replaycore/replaycore.h"
#include "viewhub/viewhub.h"

// Posted to the message window for every event of a playing channel: wParam 1,
// lParam (slot << 16) | event code (QMXPB_CALL_*).
inline constexpr uint32_t WM_PLAY_ERROR = 2033;

// Download progress: wParam the download id (101-116), lParam a DownloadInfo
// copy allocated with calloc, which the receiver frees with free().
inline constexpr uint32_t WM_DOWNLOAD_STATUS = 2036;
// Whether a download's end status (6) tells a download cut short: only one
// that ran to its end reports 100 percent. Its files stay and play up to
// their last whole frame, but do not hold the whole range.
inline bool DownloadCutShort(const DownloadInfo& info) {
  return info.bStatus == static_cast<uint8_t>(replaycore::DownloadStatus::End) &&
         info.nPercent < 100;
}
// The disk filled and no PlaybackPlayCallback made room: wParam the download
// id, lParam 0. The download ends.
inline constexpr uint32_t WM_DOWNLOAD_DISK_FULL = 2037;

inline constexpr int kReplayhubSlots = 16;

// Slot states.
inline constexpr uint8_t kSlotPlaying = 0;
inline constexpr uint8_t kSlotPaused = 1;
inline constexpr uint8_t kSlotError = 5;
inline constexpr uint8_t kSlotEnded = 6;
inline constexpr uint8_t kSlotStopped = 7;

// A playback slot. The program writes wchFilePath after PlaybackInitial and
// before PlaybackStart and reads the state fields; Replayhub owns the rest.
struct PlaybackSlot {
  uint32_t dwDownloadId;      // 101-116 for a download slot
  char16_t wchFilePath[260];  // the recording to play
  char16_t wchTargetPath[260];
  uint8_t bState;           // kSlot*
  uint8_t bPreviousState;   // before the last pause or stop
  uint8_t bLastPercent;     // play position of the last picture
  uint8_t bPicturesWanted;  // 1 once PlaybackStart succeeded
  uint32_t dwRunning;       // the protocol call that started the slot returned 1
  PlayRequest* pPlayRequest;
  void* pDownloadRequest;
  DownloadInfo* pDownloadInfo;
  char chName[52];
  char chTitles[16][64];  // UTF-8 titles from the last title text of the stream
  uint8_t abReserved[4];
};
static_assert(offsetof(PlaybackSlot, wchFilePath) == 4);
static_assert(offsetof(PlaybackSlot, wchTargetPath) == 524);
static_assert(offsetof(PlaybackSlot, bState) == 1044);
static_assert(offsetof(PlaybackSlot, dwRunning) == 1048);
static_assert(offsetof(PlaybackSlot, chTitles) - offsetof(PlaybackSlot, chName) == 52);
static_assert(offsetof(PlaybackSlot, abReserved) - offsetof(PlaybackSlot, pPlayRequest) ==
              2144 - 1052 - 4 - 3 * 4 + 3 * sizeof(void*));

// The program's frame callback: called on a Replaycore video thread for every
// decoded picture of a slot that wants pictures.
using PlaybackFrameCallback = int (*)(void* user, FrameInfoBlock* frame);

// ---- Library life ----
// replaycoreObject: a CQMX_PB to adopt (destroyed by PlaybackDllClose), or null
// to create one. 1 ready, 0 failure.
ORBIS_C_EXPORT int PlaybackDllInitail(void* hinstance, void* replaycoreObject);
ORBIS_C_EXPORT int PlaybackDllClose();
// Sets the message window when none is set yet.
ORBIS_C_EXPORT void RegMsgHwnd(platform::MsgTarget window);

// ---- Playback slots ----
// The lowest free slot (zeroed) and its number 1-16 in *index; null when the
// library is not initialised or all 16 are busy.
ORBIS_C_EXPORT void* PlaybackInitial(int, int* index, unsigned char, int, int);
// Registers the frame callback (a PlaybackFrameCallback and its user value);
// only the first registration counts.
ORBIS_C_EXPORT void PlaybackSetCallback(CallbackPair* pair);
// Opens the slot's file and starts it. A non-null window becomes the message
// window. 1 started, 0 failed (the slot stays until PlaybackStop final 1).
ORBIS_C_EXPORT int PlaybackStart(int index, platform::MsgTarget window, int&, int, int&, int);
ORBIS_C_EXPORT int PlaybackPlay(int index);
// A toggle between pause and the state before it.
ORBIS_C_EXPORT int PlaybackPause(int index);
// final 0: stop and rewind (the slot stays); final 1: free the slot. For a
// download slot (101-116) final 1 stops the download and copies its last
// DownloadInfo into infoOut when given.
ORBIS_C_EXPORT void PlaybackStop(int index, int final, void* infoOut);
ORBIS_C_EXPORT void PlaybackSetPos(unsigned char index, int percent);
ORBIS_C_EXPORT int PlayImageFlip(unsigned char index, int flip);
// The program calls it for every WM_PLAY_ERROR with the event code.
ORBIS_C_EXPORT int PlaybackHandleError(unsigned char index, unsigned short type);
ORBIS_C_EXPORT void PlaybackGetStatus(int index, unsigned char* state, unsigned char* previous,
                                      unsigned char*);
ORBIS_C_EXPORT void PlaybackSetStatus(int index);
ORBIS_C_EXPORT const char16_t* PlaybackGetFileName(int index);
// Non-zero: every picture is dropped after a 2-second sleep.
ORBIS_C_EXPORT void PlaySpeedModify(int dropAll);

// ---- Downloads ----
// Called on the download thread when the disk is full (status 3); non-zero:
// room was made and the download goes on without a message.
using PlaybackPlayCallback = int (*)(void* user, int status);

// Starts a download (DownloadRequest*, written back with the chosen target)
// in the lowest free download slot. A non-null window becomes the message
// window. The slot, or null with the reason in `result` (0, or the
// recorder's code such as -16 or -15).
ORBIS_C_EXPORT void* PlaybackDLStart(platform::MsgTarget window, DownloadRequest* request, int, int,
                                     int& result);
// Restarts a download slot on another camera and target. 1, -16 (the slot
// stays), or 0 (the slot is freed).
ORBIS_C_EXPORT int PlaybackDLPlayNext(int channel, void* slot, const char* path);
// Registers the PlaybackPlayCallback; only the first registration counts.
ORBIS_C_EXPORT void PlaybackSetPlayCallback(CallbackPair* pair);
// 1 when the path names the target of a running download (case ignored).
ORBIS_C_EXPORT int PlaybackIsFileInDL(const char16_t* path);

// ---- Replaycore's callbacks (handed to it by PlaybackDllInitail) ----
ORBIS_C_EXPORT int QMXPB_GetRawImage(long index, long picture, long user, long extra);
ORBIS_C_EXPORT int QMXPB_GetCallError(long index, long code, long text, long user);
ORBIS_C_EXPORT int QMXPB_GetRawAudio(unsigned char, long, long);

// ---- Kept for callers; fixed answers ----
ORBIS_C_EXPORT int PlaybackGetCount();
ORBIS_C_EXPORT int PlaybackbHasAudio(int);
ORBIS_C_EXPORT int PlaybackFast(int);
ORBIS_C_EXPORT int PlaybackRewind(int);
ORBIS_C_EXPORT int PlaybackGetDownloadInfo(unsigned char, void*);
ORBIS_C_EXPORT int PlaybackIsFileInList(const char16_t*);
ORBIS_C_EXPORT int PlaybackPlayLast(int, int*);
ORBIS_C_EXPORT int PlaybackPlayNext(int, int, int*);
ORBIS_C_EXPORT int PlaybackChangeFile(int, const char16_t*, int*);
ORBIS_C_EXPORT void PlaybackSnapshot(int);
ORBIS_C_EXPORT void PlaybackSwitchAudio(unsigned char, int, int);
ORBIS_C_EXPORT void PlaybackSwitchdisplay(unsigned char, unsigned char, unsigned char, int);
ORBIS_C_EXPORT void SetAudioVolume(int);
ORBIS_C_EXPORT void SetVolumeCtrl(int);
