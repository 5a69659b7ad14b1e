// What the program keeps for its whole run besides the device list: the four
// media databases the screens share and the values the main window reads at
// start-up and the screens use (storage folders, options, the event sound).
// GUI thread unless said otherwise.
#pragma once

#include <QString>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "app/shell/media_database.h"
#include "app/shell/media_records.h"
#include "app/shell/wave_file.h"

namespace shell {

// Closed until the main window opens them; the Path database is opened locally.
struct ProgramDatabases {
  CMediaDatabase image;   // OrbisviewImage, newest first
  CMediaDatabase video;   // OrbisviewVideo, newest first
  CMediaDatabase option;  // OrbisviewOption
  CMediaDatabase notify;  // OrbisviewNotify, newest first
};
ProgramDatabases& Databases();

struct ProgramValues {
  std::filesystem::path imageFolder;  // snapshots
  std::filesystem::path videoFolder;  // recordings and downloads
  int changedFolders = 0;             // kPathImage | kPathVideo: written at exit
  OptionRecord options;               // read at start-up, changed by the settings
  common::WavPlayer* eventSound = nullptr;
  std::string downloadGroupFile;  // the ".grp" of the running download
};
ProgramValues& Program();

// The storage folders changed: the media databases confine their deletions to
// the new ones.
void PublishStorageFolders();

// Recording, snapshots, backups and downloads need more than 10 MiB free on
// the file system of the video folder.
inline constexpr uint64_t kLeastFreeBytes = 0xA00000;
// The bytes free for this user on the file system of `folder`, as the
// platform layer answers (0 when that cannot be read). Any thread.
uint64_t FreeBytes(const std::filesystem::path& folder);
// FreeBytes(folder) > kLeastFreeBytes.
bool HasRoomForVideo(const std::filesystem::path& folder);
// A figure FreeBytes gives instead (tests of the screens; null: the platform
// layer's answer). Any thread.
void SetFreeSpaceProbe(std::function<uint64_t(const std::filesystem::path&)> probe);

// The user's choices that are not the Parts' records, from "orbisview.conf" in
// the configuration folder (INI; absent keys take their defaults).
struct ProgramSettings {
  // The face of the tree's bold font; the desktop's sans-serif when it is not
  // installed.
  QString fontFace = QStringLiteral("Tahoma");
};
ProgramSettings ReadProgramSettings(const std::filesystem::path& configFolder);

}  // namespace shell
