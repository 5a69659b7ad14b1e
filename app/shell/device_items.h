// The records of the device list: folders, devices and groups. The main window
// owns them (through DeviceList); other screens read DeviceItem records and
// write only the run-time fields.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "app/shell/xml_document.h"

namespace shell {

enum ItemKind : uint16_t { kKindFolder = 1, kKindDevice = 2, kKindGroup = 3 };

// Ids run from 1 to 31: the item table has 32 entries and entry 0 is the root.
inline constexpr int kItemTableSize = 32;
inline constexpr int kMaxItemId = kItemTableSize - 1;
inline constexpr int kMaxGroupMembers = 4;  // the panes of the quad live view
// Text limits of the records, in characters (the fields held one more for the
// terminator).
inline constexpr size_t kTitleChars = 31;
inline constexpr size_t kUserChars = 31;
inline constexpr size_t kPasswordChars = 31;
inline constexpr size_t kAddressChars = 127;
inline constexpr size_t kPhoneChars = 31;

// Tree image indexes.
inline constexpr uint8_t kImageGroup = 0;
inline constexpr uint8_t kImageDevice = 1;
inline constexpr uint8_t kImageFolder = 2;
inline constexpr uint8_t kImageFolderOpen = 3;
inline constexpr uint8_t kImageMonitored = 4;

enum DeviceState : uint8_t {
  kStateIdle = 0,
  kStateQueued = 1,
  kStateLoggedIn = 2,
  kStateRelogging = 3,
  kStateLoggedOut = 4,
  kStateLoginFailed = 5,
  kStateNoImageMemory = 6,
  kStateMonitoring = 7,
  kStateDownloadingEvent = 8,
};

struct TreeItem {
  explicit TreeItem(uint16_t k) : kind(k) {}
  virtual ~TreeItem() = default;
  TreeItem(const TreeItem&) = delete;
  TreeItem& operator=(const TreeItem&) = delete;

  uint16_t kind;
  uint16_t id = 0;
  uint16_t parentId = 0;  // 0 at the top of the tree
  uint8_t image = 0;
  uint8_t selectedImage = 0;
  std::string title;  // UTF-8, at most kTitleChars characters
  CXmlNode element;   // the item's element in the loaded document

  // Place in the tree: the parent item (null at the top) and the children in
  // display order.
  TreeItem* parent = nullptr;
  std::vector<TreeItem*> children;
};

struct FolderItem : TreeItem {
  FolderItem() : TreeItem(kKindFolder) {
    image = kImageFolder;
    selectedImage = kImageFolderOpen;
  }
};

struct DeviceItem : TreeItem {
  DeviceItem() : TreeItem(kKindDevice) { image = selectedImage = kImageDevice; }

  std::string user;
  std::string password;  // in the clear in memory only
  std::string address;   // "ip": host name or IPv4 text
  std::string phone;
  uint16_t port = 0;
  uint8_t transport = 0;     // "transtype"
  uint8_t streamType = 0;    // "streamtype"
  uint8_t mediaOption = 0;   // "avoption"
  uint8_t audioChannel = 0;  // "audiochannel"; 0 becomes 1 at login
  // Run time only (GUI thread unless said otherwise).
  uint8_t session = 0;  // Viewhub slot 1-16 while logged in
  uint8_t state = kStateIdle;
  uint16_t modelCode = 0;  // device type learned at login
  uint8_t pane = 0;        // live-view pane 1-4
  uint8_t monitor = 0;     // "monitor": designated for background monitoring
  // Set by Viewhub's event callback on a library thread.
  std::atomic<uint8_t> eventPending{0};
  uint8_t channel = 1;  // "channel": camera channel
  uint8_t phonePlayback = 0;
  // The channel of an accepted event that the next live view of the device
  // opens (1-16); 0: none, the view opens channel 1.
  uint8_t eventChannel = 0;
};

struct GroupItem : TreeItem {
  GroupItem() : TreeItem(kKindGroup) { image = selectedImage = kImageGroup; }

  uint8_t layout = 0;                       // not stored; 0 for every group
  uint8_t switchTime = 0;                   // "time", seconds
  uint16_t memberCount = 0;                 // "len"
  uint16_t members[kMaxGroupMembers] = {};  // "devices"
  // Resolved when the group is opened.
  uint16_t openCount = 0;
  uint16_t openReserved = 0;
  DeviceItem* openMembers[kMaxGroupMembers] = {};
};

}  // namespace shell
