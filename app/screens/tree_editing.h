// The device tree editing commands of the main window: add a device, a group
// or a folder, edit or delete the selected item, rename a folder in place, and
// add the device a LAN search found. The list changes (DeviceEdits) are plain
// functions over the device list; the commands around them run the dialogs.
#pragma once

#include <QString>
#include <functional>
#include <string>

#include "app/screens/device_properties.h"
#include "app/shell/device_list.h"
#include "app/shell/main_window/main_window.h"
#include "app/shell/program_services.h"

namespace shell {

// What the device properties dialog hands over.
struct DeviceValues {
  std::string title, user, password, address, phone;
  int port = 80;
  int transport = 0;
  int streamType = 0;
  int mediaOption = 0;
  int channelIndex = 0;  // channel - 1
};

DeviceValues ValuesOf(const CLoginDlg& dialog);
void FillDialog(CLoginDlg& dialog, const DeviceValues& values);
DeviceValues ValuesOf(const DeviceItem& device);

// The folder a new device or group goes into: the selected folder, else the
// selected item's parent; the first folder when nothing is selected.
TreeItem* ParentFolderFor(const DeviceList& list, TreeItem* selected);

// A new device under `parent` (saved with the file). `audioChannel` is 1 for a
// device added by hand and 0 for one the LAN search found.
AddResult AddDevice(DeviceList& list, TreeItem* parent, const DeviceValues& values,
                    uint8_t audioChannel, DeviceItem** added);

struct DeviceChange {
  bool title = false;
  bool connection = false;  // user, password, address or port
};
// Writes the values that changed into the record and its element and saves.
// Title, address and phone compare without regard to case; user name and
// password exactly, so a password whose only change is its letter case is
// saved.
DeviceChange ApplyDeviceValues(DeviceList& list, DeviceItem& device, const DeviceValues& values);

// A group's new values; true when its title changed.
bool ApplyGroupValues(DeviceList& list, GroupItem& group, const std::string& title, int switchTime,
                      const std::vector<uint16_t>& members);

// A folder's in-place rename: true when the title changed (saved).
bool RenameFolder(DeviceList& list, TreeItem& folder, const std::string& text);

// The commands 903-907, the LAN search's add and the folder rename, with their
// dialogs. The program passes the device dialog's direct command (Viewhub's
// SetDeviceConfig; the tests answer it themselves) and its keypad (null: the
// keypad is not offered).
class TreeEditing : public TreeEditor {
 public:
  TreeEditing(CLoginDlg::DirectCommand directCommand, CLoginDlg::RunKeypad runKeypad);

  void OnCommand(CMainDlg& main, int command) override;
  void AddFoundDevice(CMainDlg& main, const QString& address, int port) override;
  void EndLabelEdit(CMainDlg& main, TreeItem& item, const QString& text) override;

 private:
  CLoginDlg::DirectCommand directCommand_;
  CLoginDlg::RunKeypad runKeypad_;
};

}  // namespace shell
