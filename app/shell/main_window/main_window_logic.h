// The main window's decisions that need no window: where the storage folders
// are, which folders the settings changed, whether a group may open.
#pragma once

#include <QString>
#include <filesystem>
#include <vector>

#include "app/shell/device_list.h"
#include "app/shell/media_records.h"

namespace shell {

// Live views and monitors together never use more than four logins.
inline constexpr int kMaxLogins = 4;

struct StorageFolders {
  std::filesystem::path image;
  std::filesystem::path video;
  int changed = 0;  // kPathImage | kPathVideo: folders the Path database lacks
};

// A stored folder is used when it is absolute and exists or can be created.
bool AcceptStorageFolder(const std::filesystem::path& folder);
// The folders at start-up: the stored ones (null: the Path database is closed
// or empty) where acceptable, else "Image" and "Video" in the program folder
// (created), each fallback marked as changed so that the exit writes it.
StorageFolders ChooseStorageFolders(const PathRecord* stored,
                                    const std::filesystem::path& programFolder);

// The settings' folders after OK: a trailing separator is dropped; a folder that
// differs from the current one replaces it when it is absolute and can be
// created, and adds its bit to `changed`. Returns the bits changed now.
int ApplyChosenFolders(StorageFolders& folders, const QString& image, const QString& video);

// The devices a group opens with: the member ids whose items are devices.
std::vector<DeviceItem*> GroupDevices(const GroupItem& group, const DeviceList& list);
// A group opens when its unmonitored devices and the monitors together need at
// most four logins.
bool GroupFitsLogins(const GroupItem& group, const DeviceList& list, int monitorCount);

}  // namespace shell
