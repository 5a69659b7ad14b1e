// Capturehub: local recording of up to four live channels (1-4) into the
// recording file pair (stream file ".qmx" and index file ".idx").
//
// Viewhub prepares a channel's slot at login and hands every compressed frame
// to Get_BitsImage_Handle from Streamcore's compose thread; the program starts
// and stops recording and chooses the folder and the split size. Wide texts are
// UTF-16.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/export.h"
#include "platform/time/time.h"

struct BitsInfoBlock;  // streamcore/streamcore.h

// One frame as the recorder keeps it, built from the frame's BitsInfoBlock.
struct RecFrameInfo {
  uint32_t dwMask;      // presence mask, filled while the frame record is written
  uint32_t dwSequence;  // frames written to the current file, this one included
  uint32_t dwLength;    // payload bytes
  uint16_t wWidth;
  uint16_t wHeight;
  uint32_t dwTimeStamp;  // ms
  uint8_t bChannel;
  uint8_t bStreamByte;
  uint8_t bFrameKind;  // video 1, 2, 4, 5, 8; audio 3, 6, 7
  uint8_t bReserved;
  uint8_t bFlagsA;      // bit 0 video loss (only 6 payload bytes kept), bit 1 alarm, bit 2 motion
  uint8_t bFlagsB;      // bit 0 two fields to weave, bit 1 interlaced
  uint32_t dwTypeWord;  // 4097 key frame, 4098 other, 0 JPEG
  platform::SystemTime stDeviceTime;  // zero when the frame carries none
};
static_assert(sizeof(RecFrameInfo) == 48);
static_assert(offsetof(RecFrameInfo, dwTimeStamp) == 16);
static_assert(offsetof(RecFrameInfo, bChannel) == 20);
static_assert(offsetof(RecFrameInfo, bFlagsA) == 24);
static_assert(offsetof(RecFrameInfo, dwTypeWord) == 28);
static_assert(offsetof(RecFrameInfo, stDeviceTime) == 32);

// Library life. The folder is kept (at most 259 characters); recordings go
// straight into it.
ORBIS_C_EXPORT int RecDllInitial(void* instance, const char16_t* folder);
ORBIS_C_EXPORT int RecDllClose();

// Slots.
ORBIS_C_EXPORT int RecInitial(int ch, unsigned short deviceType, const char* name, const char*,
                              int);
ORBIS_C_EXPORT void RecReset(int ch, unsigned short deviceType, const char* name, int);
// Non-zero: split files at 32 MiB; zero: at 200 MiB.
ORBIS_C_EXPORT void RecSetWinceRam(int small);
ORBIS_C_EXPORT void FreeRes(int ch, int lock);

// Recording.
ORBIS_C_EXPORT int StartRecord(int ch, unsigned char);
// 0 without a slot, or when the recording's header could not be rewritten (its
// frames stay readable through the index); else 1.
ORBIS_C_EXPORT int EndRecord(int ch, int freeSlot, int updateHeader);
ORBIS_C_EXPORT int IsRecording(int ch);
// Copies the current stream file path (at most 260 characters with the
// terminator) into `out`.
ORBIS_C_EXPORT int GetFileName(int ch, char16_t* out);
ORBIS_C_EXPORT int IsFileRecord(const char16_t* path);

// Frame intake and the steps it is made of.
ORBIS_C_EXPORT void Get_BitsImage_Handle(int ch, unsigned char* data, BitsInfoBlock* frame,
                                         unsigned char flags[2]);
ORBIS_C_EXPORT unsigned long AddStreamData(int ch, RecFrameInfo* info, unsigned char* data,
                                           unsigned long);
ORBIS_C_EXPORT int RecordFirstTime(int ch);
ORBIS_C_EXPORT int RecordUsual(int ch, unsigned char* data);

// Entries kept for callers of the recorder's wider interface; fixed answers.
ORBIS_C_EXPORT int IsPermitManual(int);
ORBIS_C_EXPORT int IsPermitRecord();
ORBIS_C_EXPORT int RefreshTimeRange(int);
ORBIS_C_EXPORT int TimerToCheckDisk(void*, int, int*, int);
ORBIS_C_EXPORT int RecDiskStatusChange(int, char, void*);
ORBIS_C_EXPORT int StartUserRecord(int, int);
ORBIS_C_EXPORT int GetPictureSavePath(int, char16_t*);
ORBIS_C_EXPORT int HasSchedule(int, void**);
ORBIS_C_EXPORT void* GetDiskList();
ORBIS_C_EXPORT void RecWaitInitialEnd();
ORBIS_C_EXPORT void RegisterMsgHwnd(void* window);
ORBIS_C_EXPORT void SetRecordParams(const char16_t*, void*, int);
ORBIS_C_EXPORT void StopManualRecord(int, int);
ORBIS_C_EXPORT void StopScheduleRecord(int);
ORBIS_C_EXPORT void UpdatePath(const char16_t*, char, void*, void*);
ORBIS_C_EXPORT void UpdateTitle(int, const char16_t*);
