/*
 * Decides where pictures and recordings are stored and whether a group of devices can be opened
 * within the login limit. Folder choices travel in a StorageFolders value whose changed bits
 * accumulate from start-up through later edits.
 */
#include "app/shell/main_window/main_window_logic.h"

#include <system_error>

#include "app/shell/dialogs/settings_options.h"

namespace shell {
namespace fs = std::filesystem;

bool AcceptStorageFolder(const fs::path& folder) {
  return StorageFolderMakeProblem(folder).empty();
}

// A null record sends both folders to their defaults under programFolder; otherwise each is judged
// separately, so one refused path leaves the other as stored.
StorageFolders ChooseStorageFolders(const PathRecord* stored, const fs::path& programFolder) {
  StorageFolders f;
  std::error_code ec;
  if (stored && AcceptStorageFolder(stored->imageFolder)) {
    f.image = stored->imageFolder;
  } else {
    f.image = programFolder / "Image";
    fs::create_directories(f.image, ec);
    f.changed |= kPathImage;
  }
  if (stored && AcceptStorageFolder(stored->videoFolder)) {
    f.video = stored->videoFolder;
  } else {
    f.video = programFolder / "Video";
    fs::create_directories(f.video, ec);
    f.changed |= kPathVideo;
  }
  return f;
}

// Returns only this call's changes, while folders.changed keeps earlier ones: with kPathVideo
// already set, a new image folder returns kPathImage and leaves both bits set.
int ApplyChosenFolders(StorageFolders& folders, const QString& image, const QString& video) {
  int now = 0;
  // Paths compare exactly: the file systems here tell letter cases apart. A
  // folder that is not absolute or cannot be created keeps the current one,
  // so snapshots never land in whatever folder the program was started from.
  const fs::path newImage = ChosenStorageFolder(image.toStdString());
  if (newImage != folders.image && AcceptStorageFolder(newImage)) {
    folders.image = newImage;
    now |= kPathImage;
  }
  const fs::path newVideo = ChosenStorageFolder(video.toStdString());
  if (newVideo != folders.video && AcceptStorageFolder(newVideo)) {
    folders.video = newVideo;
    now |= kPathVideo;
  }
  folders.changed |= now;
  return now;
}

std::vector<DeviceItem*> GroupDevices(const GroupItem& group, const DeviceList& list) {
  std::vector<DeviceItem*> devices;
  for (int i = 0; i < group.memberCount && i < kMaxGroupMembers; ++i) {
    TreeItem* item = list.Item(group.members[i]);
    // Ids that find no item or a non-device are skipped; the kind check is what makes the cast
    // valid.
    if (item && item->kind == kKindDevice) devices.push_back(static_cast<DeviceItem*>(item));
  }
  return devices;
}

bool GroupFitsLogins(const GroupItem& group, const DeviceList& list, int monitorCount) {
  int unmonitored = 0;
  for (DeviceItem* device : GroupDevices(group, list))
    if (!device->monitor) ++unmonitored;
  // Monitored members are already in monitorCount: four members, one monitored, with monitorCount
  // 3 gives 3 + 3 = 6. Reaching kMaxLogins exactly still fits.
  return unmonitored + monitorCount <= kMaxLogins;
}

}  // namespace shell
