// Where the program keeps its files.
//
// The program folder is the user's data folder (platform::programDataDir(),
// ~/.local/share/orbisview by default): "Device.xml", the sounds, the media
// database and the folders "Temp", "Image" and "Video" live there. The backup
// copy of the device list and the password key live in the user's configuration
// folder; the single-instance lock in the user's runtime folder. Tests build an
// AppFolders over a temporary folder instead.
#pragma once

#include <filesystem>

namespace shell {

struct AppFolders {
  std::filesystem::path program;  // "Device.xml", sounds, media database
  std::filesystem::path backup;   // backup "Device.xml"; empty: no backup
  std::filesystem::path config;   // the password key
  std::filesystem::path runtime;  // the instance lock

  std::filesystem::path temp() const { return program / "Temp"; }
  std::filesystem::path defaultImage() const { return program / "Image"; }
  std::filesystem::path defaultVideo() const { return program / "Video"; }
  std::filesystem::path deviceXml() const { return program / "Device.xml"; }
  std::filesystem::path workingDeviceXml() const { return program / "Device2.xml"; }
  std::filesystem::path backupDeviceXml() const {
    return backup.empty() ? std::filesystem::path() : backup / "Device.xml";
  }
  std::filesystem::path mediaDatabase() const { return program / "Media.db"; }
  std::filesystem::path passwordKey() const { return config / "device-key"; }
  std::filesystem::path instanceLock() const { return runtime / "orbisview.lock"; }
  std::filesystem::path eventSound() const { return program / "Telephon.wav"; }
  std::filesystem::path shutterSound() const { return program / "ShutterSound.wav"; }

  // The folders of this user (XDG rules). Creates none of them.
  static AppFolders FromEnvironment();
  // All four below one root, for tests.
  static AppFolders Below(const std::filesystem::path& root);
};

// Creates the runtime folder (mode 0700), where the instance lock lives. False
// when it cannot be made.
bool PrepareRuntimeFolder(const AppFolders& folders);

// Creates the program, "Temp", "Image", "Video", configuration and runtime
// folders (configuration and runtime with mode 0700), and installs every file
// of `resources` (the build's generated sounds and default device list) that
// the program folder lacks, so a first start has a device list to load. A
// missing device list is first restored from a backup copy that parses; the
// default list is installed only when there is none. False when the program
// folder cannot be created.
bool PrepareFolders(const AppFolders& folders, const std::filesystem::path& resources);

// The build's generated resources: share/orbisview beside the program's bin/.
std::filesystem::path GeneratedResourceDir();

}  // namespace shell
