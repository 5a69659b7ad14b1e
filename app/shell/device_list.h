// The device list: the tree of folders, devices and groups in memory and its
// file "Device.xml".
//
// The main window holds one DeviceList for its whole run and mirrors it in its
// tree control; the list itself never touches a widget. Records are owned here
// and handed out as plain pointers that stay valid until the item is deleted or
// FreeTreeItems runs.
//
// Device.xml: the document element carries "activeid" and "version"; folders are
// its children, devices and groups children of their folder. The attribute
// "type" (any letter case) decides the kind. Deviations from the file that the
// records cannot hold are handled here: an element of no known kind, and ids
// outside 1-31 or repeated, are skipped with their subtree and a warning;
// texts are cut to their fields; a group keeps at most four members. An entry
// whose element holds an attribute the program never writes (a flipped byte
// in "port" or "title"), or a value it never writes there (text or a number
// past its field where a number goes, ReadListValue), loads with what it holds,
// missing and damaged values at their defaults, and is not whole. An empty
// value is a missing one. An id that is no number is no id: the entry is
// skipped.
//
// A list that loses entries or holds one not whole is damaged, not just
// different: the start-up keeps the file aside (RestoreDeviceXml,
// device_list_restore.h), the backup copy is never refreshed from it, and the
// user is told.
#pragma once

#include <array>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/app_folders.h"
#include "app/shell/device_items.h"
#include "app/shell/password_vault.h"
#include "app/shell/xml_document.h"

namespace shell {

// How a file reads as a device list.
struct ListFileReading {
  bool parses = false;  // XML with a document element
  int items = 0;        // entries loaded, whole or not
  int lost = 0;         // elements skipped, with everything below them
  int partlyRead = 0;   // entries loaded from an element not whole
  // Each entry loaded whole as its parent id and its attributes in file order
  // (the sealed password as stored), sorted: two files hold an entry alike
  // when both hold its text.
  std::vector<std::string> wholeEntries;
  std::vector<int> wholeIds;       // their ids, sorted
  std::vector<int> partlyReadIds;  // the ids of the entries not whole, sorted

  bool Whole() const { return parses && lost == 0 && partlyRead == 0; }
};

enum class AddResult {
  kAdded,
  kTableFull,    // string 139
  kMemoryError,  // string 140: the element could not be created
};

class DeviceList {
 public:
  DeviceList(CXmlDocument& document, const PasswordVault& vault);
  ~DeviceList();
  DeviceList(const DeviceList&) = delete;
  DeviceList& operator=(const DeviceList&) = delete;

  // Builds the tree from the loaded document. False when there is no document
  // element.
  bool LoadTreeFromXml();
  // Elements the load skipped, with everything below them.
  int LostItems() const { return lostItems_; }
  // Entries loaded from an element that holds an attribute or a value the
  // program never writes.
  int PartlyReadItems() const { return partlyReadItems_; }
  // Nothing skipped and every entry whole. A list loaded otherwise never
  // refreshes the backup copy.
  bool LoadedWhole() const { return lostItems_ == 0 && partlyReadItems_ == 0; }
  // Once the damaged file is kept elsewhere: takes the skipped elements and
  // the attributes and values the program never writes out of the document
  // and saves it, so the list loads whole next time, as it is in memory now.
  // Right after the load, before any edit.
  bool DropUnreadParts();

  // Adds a filled record: it gets the next free id, its element (attributes in
  // the file's order) under the parent's element (the document element for a
  // folder or a null parent) and its place as the parent's last child; the
  // file is saved. The record is kept on success.
  AddResult AddItem(std::unique_ptr<TreeItem> item, TreeItem* parent, TreeItem** added = nullptr);
  // Sets one attribute of the item's element and marks the list dirty; the
  // caller saves (Save) after its changes.
  bool SetItemAttribute(TreeItem& item, std::string_view name, std::string_view value);
  // A device's password: the record keeps it, the file gets its sealed form.
  bool SetPassword(DeviceItem& device, std::string_view password);
  // Writes the document over "Device.xml" (atomically: a failed save leaves the
  // file as it was). A failed save keeps the list dirty, so the next save and
  // the exit save write the change again; the first failure after a good save
  // calls the failure handler, on the thread that saved.
  bool Save();
  void SetSaveFailureHandler(std::function<void()> handler) { onSaveFailed_ = std::move(handler); }

  // Deletes an item and everything below it, children first: each deletion
  // closes up the ids above it and renumbers group members (RenumberItems).
  // False for the root folder (id 1) or an unknown id.
  bool DeleteItem(int id);
  // Renumbering after the item `deletedId` left the tree.
  void RenumberItems(int deletedId);

  // The first device, in id order, whose address equals `address` in any case.
  DeviceItem* FindDeviceByAddress(std::string_view address) const;

  // The device an event-log entry names (EventDeviceText): the first device,
  // in id order, with that address and port; failing that (an entry written
  // before entries carried the port), the first with that address.
  DeviceItem* FindEventDevice(std::string_view text) const;

  // The exit save: "activeid" from the selected item (0: none), the document
  // through "Device2.xml" when dirty, then the backup copy (only of a file that
  // loads whole, and never from a list that did not load whole). The document is
  // released afterwards. False when the list could not be written to the
  // program folder: the backup then gets the list as it is in memory, or stays
  // as it was, never the older program copy.
  bool SaveAtExit(const AppFolders& folders, int selectedId);
  void FreeTreeItems();

  TreeItem* Item(int id) const;  // null for an empty entry
  const std::vector<TreeItem*>& TopLevel() const { return topLevel_; }
  int ItemCount() const;
  int NextFreeId() const { return nextFreeId_; }
  bool IsFull() const { return nextFreeId_ > kMaxItemId; }
  int ActiveId() const { return activeId_; }
  // Writes "activeid" and marks dirty when it changes.
  void SetActiveId(int id);
  bool Dirty() const { return dirty_; }
  std::string Version() const;
  // Devices with the monitor flag, in load order, for the start-up logins.
  const std::vector<DeviceItem*>& StartupMonitors() const { return startupMonitors_; }

  // Loads a file as a list, to count and compare its entries; passwords are not
  // read, nothing is warned.
  static ListFileReading ReadListFile(const std::filesystem::path& file);

 private:
  // A list that only counts what a file gives (ReadListFile).
  explicit DeviceList(CXmlDocument& document);
  void loadElement(CXmlNode element, TreeItem* parent);
  void skipElement(CXmlNode element);
  // Every attribute is one the program writes, with a value it writes there.
  bool readsWhole(CXmlNode element) const;
  void readDevice(CXmlNode element, DeviceItem& device);
  void readPassword(CXmlNode element, DeviceItem& device);
  void readGroup(CXmlNode element, GroupItem& group);
  bool writeAttributes(TreeItem& item);
  void removeFromTree(TreeItem* item);
  void rebuildTable();
  template <typename F>
  void forEachItem(F f) const;

  CXmlDocument& document_;
  const PasswordVault* vault_;  // null: a list that only counts
  std::vector<std::unique_ptr<TreeItem>> owned_;
  std::vector<TreeItem*> topLevel_;
  std::array<TreeItem*, kItemTableSize> table_{};
  std::vector<DeviceItem*> startupMonitors_;
  int nextFreeId_ = 1;
  int activeId_ = 1;
  bool dirty_ = false;
  int lostItems_ = 0;
  int partlyReadItems_ = 0;
  std::vector<CXmlNode> unread_;          // skipped elements still in the document
  std::vector<CXmlNode> partlyRead_;      // loaded elements with attributes or values never written
  std::atomic<bool> saveFailing_{false};  // the last save failed; any thread
  std::function<void()> onSaveFailed_;
};

// Reads a decimal number as the device list always has: leading digits after an
// optional sign, 0 for anything else.
int ParseListNumber(std::string_view text);
// A number as the program writes one into the list: decimal digits, spaces
// around them allowed, at most `most`. Nothing for any other text, the empty
// one included.
std::optional<int> ReadListValue(std::string_view text, int most);
// Parses "devices": member ids separated by commas, the last comma optional.
int ParseGroupMembers(std::string_view text, uint16_t (&members)[kMaxGroupMembers]);
// Formats members as "%d," repeated.
std::string FormatGroupMembers(const uint16_t* members, int count);
// Cuts UTF-8 text to at most `chars` characters without splitting one.
std::string CutText(std::string_view text, size_t chars);

// How an event-log entry names its device: the address, with ":port" when
// the device is not on the HTTP port, so that devices behind one address
// (a router forwarding several ports) stay apart.
std::string EventDeviceText(const DeviceItem& device);

}  // namespace shell
