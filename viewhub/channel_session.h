// One logged-in device in a Viewhub slot. The record's first 344 bytes have the
// LoginParams layout (the program reads them, and bytes 19 and 20, through
// GetLoginParams); the rest is Viewhub's own.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/sync/sync.h"
#include "streamcore/login_block.h"
#include "viewhub/viewhub.h"

namespace viewhub {

struct ChannelSession {
  uint8_t abReserved0[2];
  uint8_t bChannelGroup;
  uint8_t bReserved3;
  uint8_t bTransport;
  uint8_t bStreamFormat;
  uint8_t bMedia;
  uint8_t bAudioChannel;
  uint8_t bQuality;
  uint8_t bResolution;
  uint8_t bStreamFormatInUse;
  uint8_t bReserved11;
  uint8_t bImageFlip;
  uint8_t bPixelFormat;
  uint8_t abReserved14[5];
  uint8_t bPtzCameraShown;  // 1 while the camera shown full screen takes PTZ commands
  uint8_t bCameraShown;     // camera (1-16) shown full screen by a recorder, 0 none
  uint8_t abReserved21[3];
  uint16_t wPort;
  uint16_t wDeviceType;
  uint32_t dwCapability;
  uint32_t dwCutMode;  // last multi-view state reported with a picture
  uint32_t dwSubChannel;
  uint8_t abReserved40[8];
  uint32_t dwPassThrough;
  uint32_t dwConnectMode;  // non-zero: monitoring login
  char chMac[32];
  char chHost[128];
  char chUser[32];
  char chPassword[32];
  uint8_t abReserved280[64];

  LoginBlock* pLoginBlock;  // completed block of a normal login, else null
  uint32_t dwImageWidth;
  uint32_t dwImageHeight;
  CallbackPair frameCallback;
  platform::Semaphore* pFrameSemaphore;  // held while a picture is delivered
  platform::Semaphore* pLoginSemaphore;  // keeps a re-login and Logout apart
  platform::Event* pEvent;
  // Flags that Streamcore's threads and the program's threads both touch go
  // through std::atomic_ref (see flag()).
  uint8_t bLoggedIn;
  uint8_t bLost;
  uint8_t bClosing;
  uint8_t bStarted;
  uint8_t bHasAudio;
  uint8_t bShown;
  uint32_t dwRetryCount;
  uint8_t bShortWait;
  uint8_t bLongWait;
  int64_t qwRetryStamp;  // performance-counter value (common::PerfCounterElapsed)
  uint8_t bMacRefused;   // the last re-login found another device at the address
  uint8_t bResumeRun;    // started when it was lost: a re-login starts it again
  uint8_t bKeyFrameWait;
  uint8_t abLastFlagPair[2];
  uint8_t bAvMode;  // QMX_AVControl flags: 0 off, 2 video, 3 video and audio
  uint8_t bPrevDisplayFlags;
  uint8_t bIntelligentVideo;
  DeviceEventRecord* pEventRecord;  // monitoring logins only
  uint8_t bCameraRefresh;
};
static_assert(offsetof(ChannelSession, bQuality) == 8);
static_assert(offsetof(ChannelSession, bStreamFormatInUse) == 10);
static_assert(offsetof(ChannelSession, bImageFlip) == 12);
static_assert(offsetof(ChannelSession, bPixelFormat) == 13);
static_assert(offsetof(ChannelSession, bPtzCameraShown) == 19);
static_assert(offsetof(ChannelSession, bCameraShown) == 20);
static_assert(offsetof(ChannelSession, wPort) == offsetof(LoginParams, wPort));
static_assert(offsetof(ChannelSession, wDeviceType) == offsetof(LoginParams, wDeviceType));
static_assert(offsetof(ChannelSession, dwPassThrough) == offsetof(LoginParams, dwPassThrough));
static_assert(offsetof(ChannelSession, dwConnectMode) == offsetof(LoginParams, dwConnectMode));
static_assert(offsetof(ChannelSession, chMac) == offsetof(LoginParams, chMac));
static_assert(offsetof(ChannelSession, chHost) == offsetof(LoginParams, chHost));
static_assert(offsetof(ChannelSession, chUser) == offsetof(LoginParams, chUser));
static_assert(offsetof(ChannelSession, chPassword) == offsetof(LoginParams, chPassword));
static_assert(offsetof(ChannelSession, pLoginBlock) == sizeof(LoginParams));

inline std::atomic_ref<uint8_t> flag(uint8_t& f) {
  return std::atomic_ref<uint8_t>(f);
}

// A slot's session and the objects it points to. Callbacks hold a shared
// reference while they work, so Logout can empty the slot without freeing a
// session that a Streamcore thread is still using.
struct SessionHolder {
  ChannelSession session{};
  std::unique_ptr<LoginBlock> loginBlock;
  std::unique_ptr<platform::Semaphore> frameSemaphore;
  std::unique_ptr<platform::Semaphore> loginSemaphore;
  std::unique_ptr<platform::Event> event;
  std::unique_ptr<DeviceEventRecord> eventRecord;
  // Set (under the hub's slotsMutex) once the first login has finished. Until
  // then the slot only keeps its number for that login: the program has no
  // session there, so no export and no callback acts on it (a logout with a
  // number left over from an earlier session must not end a login of
  // another device, or of the same one, that has it now).
  std::atomic<bool> ready{false};
};

}  // namespace viewhub
