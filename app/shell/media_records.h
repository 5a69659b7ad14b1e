// The records of the media databases (snapshots, recordings, events, options
// and the two storage folders). Texts are UTF-8; times are local calendar times.
#pragma once

#include <cstdint>
#include <string>

#include "platform/time/time.h"

namespace shell {

inline constexpr const char* kImageDatabase = "OrbisviewImage";
inline constexpr const char* kVideoDatabase = "OrbisviewVideo";
inline constexpr const char* kNotifyDatabase = "OrbisviewNotify";
inline constexpr const char* kOptionDatabase = "OrbisviewOption";
inline constexpr const char* kPathDatabase = "OrbisviewPath";

inline constexpr size_t kDeviceTextChars = 127;
inline constexpr size_t kFolderChars = 255;

struct ImageRecord {
  uint32_t sequence = 0;
  platform::SystemTime logTime{};     // local time of the snapshot
  platform::SystemTime serverTime{};  // the frame's device time
  std::string device;                 // the device's address
  std::string picturePath;            // the JPEG file
};

inline constexpr uint16_t kVideoRecording = 0;
inline constexpr uint16_t kVideoDownload = 1;

struct VideoRecord {
  uint32_t sequence = 0;
  uint16_t kind = kVideoRecording;
  platform::SystemTime startTime{};
  std::string device;
  std::string filePath;  // the stream file (".qmx")
};

struct NotifyRecord {
  uint32_t sequence = 0;
  platform::SystemTime loggedTime{};  // when the event was recorded
  std::string device;
  platform::SystemTime deviceTime{};  // the event's time
  uint16_t channelMask = 0;           // 0 for a phone trigger
};

// Option flags.
inline constexpr uint32_t kOptionRunAfterPowerOn = 0x01;
inline constexpr uint32_t kOptionRunAfterReset = 0x02;
inline constexpr uint32_t kOptionMemoryOverwrite = 0x04;
inline constexpr uint32_t kOptionLogUnanswered = 0x08;
inline constexpr uint32_t kOptionPlaySound = 0x10;

// The seconds an event backup starts before the event (pre time) and ends
// after it (post time): the settings offer 1 to 5.
inline constexpr uint16_t kFirstEventTime = 1;
inline constexpr uint16_t kLastEventTime = 5;
inline constexpr uint16_t kDefaultEventTime = 1;
// Earlier builds saved 0 when the boxes were left blank, which the settings do
// not offer: a time outside the choices reads as the default.
constexpr uint16_t EventTimeOrDefault(uint16_t seconds) {
  return seconds >= kFirstEventTime && seconds <= kLastEventTime ? seconds : kDefaultEventTime;
}

struct OptionRecord {
  uint32_t optionFlags = 0;
  uint16_t preTime = kDefaultEventTime;   // seconds
  uint16_t postTime = kDefaultEventTime;  // seconds
};

// Which folder a path record carries; in memory also the changed-folders mark.
inline constexpr int32_t kPathImage = 1;
inline constexpr int32_t kPathVideo = 2;
inline constexpr int32_t kPathBoth = 3;

struct PathRecord {
  int32_t which = 0;
  std::string imageFolder;
  std::string videoFolder;
};

// The Notify database keeps the newest this many events.
inline constexpr int kNotifyLimit = 20;
// Recordings smaller than this hold no playable frame and are cleaned up.
inline constexpr uint64_t kSmallestRecording = 2048;

}  // namespace shell
