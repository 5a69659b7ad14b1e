/*
 * Carries out the edits of the device tree: adding, changing, renaming and deleting folders,
 * devices and groups. A command enters at TreeEditing::OnCommand, which picks a handler; some
 * handlers run a dialog first, and a device's values pass between dialog and item as DeviceValues.
 * The list holds the items and the tree widget shows them, so a handler has to keep both in step.
 * The Apply functions write just the attributes that differ, save the list and report what
 * changed, which tells OnProperties whether to redraw an item or restart its monitoring.
 */
#include "app/screens/tree_editing.h"

#include <QTreeWidget>
#include <algorithm>
#include <cctype>
#include <memory>
#include <utility>

#include "app/shell/controls/tree_ctrl_ex.h"
#include "app/shell/dialogs/group_editor.h"
#include "app/shell/strings.h"

namespace shell {
namespace {

// Compares byte by byte, folding case with tolower. The texts are UTF-8, so a letter of several
// bytes is not folded as one character. The cast to unsigned char is needed because tolower is
// undefined for negative values.
bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string Utf8(const QString& text) {
  return text.toStdString();
}

// Call it with a failed result only: whatever is not kTableFull, kAdded included, is shown as the
// memory error.
void ShowListError(CMainDlg& main, AddResult result) {
  ShowMessage(&main, ToQString(result == AddResult::kTableFull ? text::kTreeItemLimit
                                                               : text::kMemoryError));
}

// The device dialog for adding: a new device under the selected folder.
void AddFromDialog(CMainDlg& main, const CLoginDlg::DirectCommand& directCommand,
                   const CLoginDlg::RunKeypad& runKeypad, DeviceValues preset, bool fromSearch) {
  DeviceList& list = main.List();
  CLoginDlg dialog(main.Phone().Line(), directCommand, runKeypad, &main);
  FillDialog(dialog, preset);
  const int run = main.RunChild(dialog);
  // A found device is stored on any positive result, whichever way the dialog closed. One added by
  // command needs the dialog accepted with result 1 or 2.
  const bool saved = fromSearch
                         ? dialog.result > 0
                         : run == QDialog::Accepted && (dialog.result == 1 || dialog.result == 2);
  // A dialog that closed without acceptance because an event was accepted inside it stores
  // nothing. This matters for found devices alone, since the other path has already required
  // acceptance.
  if (saved && !(run != QDialog::Accepted && dialog.AcceptedEvent())) {
    DeviceItem* device = nullptr;
    const AddResult added = AddDevice(list, ParentFolderFor(list, main.SelectedItem()),
                                      ValuesOf(dialog), fromSearch ? 0 : 1, &device);
    if (added != AddResult::kAdded) {
      main.AfterChild();
      ShowListError(main, added);
      return;
    }
    if (QTreeWidgetItem* node = main.InsertTreeItem(*device)) main.Tree()->setCurrentItem(node);
    // Result 2 asks for the live view as well, which opens on the stored item and therefore after
    // the device has joined the list and the tree.
    if (dialog.result == 2) main.OpenShowDlg(*device);
  }
  // When AcceptedInside answers true, AfterChild is left out; the other ways through this function
  // do call it.
  if (main.AcceptedInside(dialog, run)) return;
  main.AfterChild();
}

void OnAddDevice(CMainDlg& main, const CLoginDlg::DirectCommand& directCommand,
                 const CLoginDlg::RunKeypad& runKeypad) {
  // Asked before the dialog opens, so that nobody fills in a device that cannot be stored.
  // AddDevice asks again when it stores.
  if (main.List().IsFull()) {
    ShowMessage(&main, ToQString(text::kTreeItemLimit));
    return;
  }
  AddFromDialog(main, directCommand, runKeypad, DeviceValues{}, false);
}

void OnAddGroup(CMainDlg& main) {
  DeviceList& list = main.List();
  if (list.IsFull()) {
    ShowMessage(&main, ToQString(text::kTreeItemLimit));
    return;
  }
  CMultiDeviceDlg dialog(list, &main);
  main.RunChild(dialog);
  // An event accepted in the editor answers 1 as Apply does: the group is
  // stored, and the accepted event waits for the next accept action or live
  // view.
  if (dialog.result == 1) {
    auto group = std::make_unique<GroupItem>();
    group->title = CutText(Utf8(dialog.name), kTitleChars);
    group->switchTime = static_cast<uint8_t>(dialog.switchTime);
    // The count is cut to the array's capacity before it bounds the copy, so members beyond
    // kMaxGroupMembers are dropped.
    group->memberCount =
        static_cast<uint16_t>(std::min<size_t>(dialog.members.size(), kMaxGroupMembers));
    std::copy_n(dialog.members.begin(), group->memberCount, group->members);
    TreeItem* added = nullptr;
    const AddResult result =
        list.AddItem(std::move(group), ParentFolderFor(list, main.SelectedItem()), &added);
    // The list took over the group with the move, so from here it is reached through the pointer
    // that AddItem handed back.
    if (result == AddResult::kAdded) {
      if (QTreeWidgetItem* node = main.InsertTreeItem(*added)) main.Tree()->setCurrentItem(node);
    } else {
      ShowListError(main, result);
    }
  }
  main.AfterChild();
}

void OnAddFolder(CMainDlg& main) {
  DeviceList& list = main.List();
  if (list.IsFull()) {
    ShowMessage(&main, ToQString(text::kTreeItemLimit));
    return;
  }
  auto folder = std::make_unique<FolderItem>();
  folder->title = "New Folder";
  TreeItem* added = nullptr;
  // A folder is added with no parent whatever is selected, whereas devices and groups ask
  // ParentFolderFor.
  const AddResult result = list.AddItem(std::move(folder), nullptr, &added);
  if (result != AddResult::kAdded) {
    ShowListError(main, result);
    return;
  }
  main.InsertTreeItem(*added);
  // The title opens for editing at once. If the edit is ended with an empty text, the folder
  // remains and keeps the name New Folder.
  main.EditItemTitle(*added);
}

void OnProperties(CMainDlg& main, const CLoginDlg::DirectCommand& directCommand,
                  const CLoginDlg::RunKeypad& runKeypad) {
  TreeItem* item = main.SelectedItem();
  if (!item) return;
  DeviceList& list = main.List();
  if (item->kind == kKindFolder) {
    main.EditItemTitle(*item);
    return;
  }
  if (item->kind == kKindDevice) {
    auto& device = static_cast<DeviceItem&>(*item);
    CLoginDlg dialog(main.Phone().Line(), directCommand, runKeypad, &main);
    FillDialog(dialog, ValuesOf(device));
    // An event accepted in the dialog answers 1 (Apply) with the edits read:
    // they are kept, and the accepted event waits for the next accept action
    // or live view.
    main.RunChild(dialog);
    // Zero or less leaves the device as it was. With result 1 a monitored device is stopped and
    // started again only when its user, password, address or port changed; a new title alone just
    // redraws the item.
    if (dialog.result > 0) {
      const DeviceChange change = ApplyDeviceValues(list, device, ValuesOf(dialog));
      if (change.title) main.RefreshItemLook(device);
      EventScreens* events = main.Services().events;
      if (dialog.result == 1 && device.monitor && change.connection && events) {
        events->StopMonitor(device, true);
        events->MonitorAgain(device, true);
      } else if (dialog.result == 2) {
        // With result 2 the monitoring is paused instead, before the live view opens on the same
        // device.
        if (device.monitor && events) events->PauseMonitor(device);
        main.OpenShowDlg(device);
      }
    }
    main.AfterChild();
    return;
  }
  auto& group = static_cast<GroupItem&>(*item);
  CMultiDeviceDlg dialog(list, &main);
  dialog.name = ToQString(group.title);
  dialog.switchTime = group.switchTime;
  // The dialog works on copies, so the group itself is untouched until ApplyGroupValues runs.
  dialog.members.assign(group.members, group.members + group.memberCount);
  main.RunChild(dialog);
  if (dialog.result > 0 &&
      ApplyGroupValues(list, group, Utf8(dialog.name), dialog.switchTime, dialog.members))
    main.RefreshItemLook(group);
  main.AfterChild();
}

void OnDelete(CMainDlg& main) {
  TreeItem* item = main.SelectedItem();
  if (!item) return;
  if (item->id == 1) {
    ShowMessage(&main, ToQString(text::kRootFolderUndeletable));
    return;
  }
  if (!AskOkCancel(&main, ToQString(text::kInquireCaption), ToQString(text::kDeleteItemQuestion)))
    return;
  // Monitored devices below it are logged out and leave the monitor map first.
  std::vector<TreeItem*> below{item};
  // Gathers the item and its whole subtree, level by level: a folder holding device A and a folder
  // F with device B gives folder, A, F, B. The loop goes by index because push_back may move the
  // vector's storage, which would invalidate an iterator over it.
  for (size_t i = 0; i < below.size(); ++i)
    for (TreeItem* child : below[i]->children) below.push_back(child);
  EventScreens* events = main.Services().events;
  for (TreeItem* t : below) {
    if (t->kind != kKindDevice) continue;
    auto& device = static_cast<DeviceItem&>(*t);
    if (events && (device.state == kStateMonitoring || device.monitor))
      events->StopMonitor(device, true);
    if (events) events->Forget(device);
    auto& monitors = main.Monitors();
    // The monitor list holds plain pointers, so the device has to leave it before DeleteItem, or a
    // pointer to a deleted item would stay behind.
    monitors.erase(std::remove(monitors.begin(), monitors.end(), &device), monitors.end());
  }
  // The tree node goes while the item still exists, as RemoveTreeItem is handed a reference to it;
  // only then does the list delete the item by its id.
  main.RemoveTreeItem(*item);
  DeviceList& list = main.List();
  list.DeleteItem(item->id);
  list.Save();
  main.Phone().PublishNumbers();
  main.Tree()->setFocus();
}

void OnEndLabelEdit(CMainDlg& main, TreeItem& item, const QString& text) {
  // Devices and groups get their titles through their dialogs, so an edited label of theirs
  // changes nothing here.
  if (item.kind != kKindFolder) return;
  // An emptied label is a cancelled edit: the title stays.
  if (text.isEmpty()) {
    main.RefreshItemLook(item);
    return;
  }
  RenameFolder(main.List(), item, Utf8(text));
}

}  // namespace

DeviceValues ValuesOf(const CLoginDlg& d) {
  DeviceValues v;
  v.title = Utf8(d.name);
  v.user = Utf8(d.userName);
  v.password = Utf8(d.password);
  v.address = Utf8(d.address);
  v.phone = Utf8(d.phoneNumber);
  v.port = d.port;
  v.transport = d.transferMethod;
  v.streamType = d.streamFormat;
  v.mediaOption = d.audioOption;
  v.channelIndex = d.channelIndex;
  return v;
}

void FillDialog(CLoginDlg& d, const DeviceValues& v) {
  // An empty title keeps the name the dialog came with, which is what a newly added device starts
  // from. The other fields are overwritten even when their value is empty.
  d.name = v.title.empty() ? d.name : ToQString(v.title);
  d.userName = ToQString(v.user);
  d.password = ToQString(v.password);
  d.address = ToQString(v.address);
  d.phoneNumber = ToQString(v.phone);
  d.port = v.port;
  d.transferMethod = v.transport;
  d.streamFormat = v.streamType;
  d.audioOption = v.mediaOption;
  d.channelIndex = v.channelIndex;
}

DeviceValues ValuesOf(const DeviceItem& device) {
  DeviceValues v;
  v.title = device.title;
  v.user = device.user;
  v.password = device.password;
  v.address = device.address;
  v.phone = device.phone;
  v.port = device.port;
  v.transport = device.transport;
  v.streamType = device.streamType;
  v.mediaOption = device.mediaOption;
  // A device counts channels from one, the dialog from zero: channel 3 becomes index 2, and
  // ApplyDeviceValues adds the one again. A stored 0 also gives index 0, so applying the dialog
  // then writes channel 1.
  v.channelIndex = device.channel > 0 ? device.channel - 1 : 0;
  return v;
}

// Finds the folder that a new item goes under. A selected folder takes it itself, while a selected
// device or group passes it to its own parent, so the new item becomes a sibling. With nothing
// selected the first top-level item serves, or nullptr when there is none.
TreeItem* ParentFolderFor(const DeviceList& list, TreeItem* selected) {
  if (!selected) return list.TopLevel().empty() ? nullptr : list.TopLevel().front();
  return selected->kind == kKindFolder ? selected : selected->parent;
}

// Builds a device from the dialog's values and gives it to the list. Texts are cut to the limits
// that ApplyDeviceValues uses too, so an untouched field compares as equal later. The added
// pointer may be null; otherwise it receives the stored device, or nullptr on failure.
AddResult AddDevice(DeviceList& list, TreeItem* parent, const DeviceValues& v, uint8_t audioChannel,
                    DeviceItem** added) {
  if (list.IsFull()) return AddResult::kTableFull;
  auto device = std::make_unique<DeviceItem>();
  device->title = CutText(v.title, kTitleChars);
  device->user = CutText(v.user, kUserChars);
  device->password = CutText(v.password, kPasswordChars);
  device->address = CutText(v.address, kAddressChars);
  device->phone = CutText(v.phone, kPhoneChars);
  device->port = static_cast<uint16_t>(v.port);
  device->transport = static_cast<uint8_t>(v.transport);
  device->streamType = static_cast<uint8_t>(v.streamType);
  device->mediaOption = static_cast<uint8_t>(v.mediaOption);
  device->audioChannel = audioChannel;
  device->channel = static_cast<uint8_t>(v.channelIndex + 1);
  TreeItem* item = nullptr;
  const AddResult result = list.AddItem(std::move(device), parent, &item);
  if (added) *added = result == AddResult::kAdded ? static_cast<DeviceItem*>(item) : nullptr;
  return result;
}

// Brings the device and its stored attributes in line with the values, field by field, and reports
// separately whether the title or the connection details changed.
DeviceChange ApplyDeviceValues(DeviceList& list, DeviceItem& device, const DeviceValues& v) {
  DeviceChange change;
  auto text = [&](std::string& field, const std::string& value, size_t chars, const char* attribute,
                  bool exact) {
    const std::string fitted = CutText(value, chars);
    // The comparison uses the cut text, so characters beyond the limit do not count as a change.
    // User names must match exactly; for title, address and phone a difference in case alone is
    // ignored, so Gate and GATE are the same and the old spelling stays.
    if (exact ? fitted == field : EqualNoCase(fitted, field)) return false;
    field = fitted;
    list.SetItemAttribute(device, attribute, fitted);
    return true;
  };
  change.title = text(device.title, v.title, kTitleChars, "title", false);
  if (text(device.user, v.user, kUserChars, "user", true)) change.connection = true;
  const std::string password = CutText(v.password, kPasswordChars);
  if (password != device.password) {
    list.SetPassword(device, password);  // the record keeps it, the file its sealed form
    change.connection = true;
  }
  if (text(device.address, v.address, kAddressChars, "ip", false)) change.connection = true;
  text(device.phone, v.phone, kPhoneChars, "phone", false);
  // Compares as int and then converts to the field's own type, so one lambda serves fields of
  // different widths. The attribute is written from the int as it came in.
  auto number = [&](auto& field, int value, const char* attribute) {
    if (static_cast<int>(field) == value) return false;
    field = static_cast<std::remove_reference_t<decltype(field)>>(value);
    list.SetItemAttribute(device, attribute, std::to_string(value));
    return true;
  };
  if (number(device.port, v.port, "port")) change.connection = true;
  number(device.transport, v.transport, "transtype");
  number(device.streamType, v.streamType, "streamtype");
  number(device.mediaOption, v.mediaOption, "avoption");
  number(device.channel, v.channelIndex + 1, "channel");
  // One save covers all the attributes set above, and it runs even when none of them changed.
  list.Save();
  return change;
}

bool ApplyGroupValues(DeviceList& list, GroupItem& group, const std::string& title, int switchTime,
                      const std::vector<uint16_t>& members) {
  bool titleChanged = false;
  const std::string fitted = CutText(title, kTitleChars);
  if (!EqualNoCase(fitted, group.title)) {
    group.title = fitted;
    list.SetItemAttribute(group, "title", fitted);
    titleChanged = true;
  }
  if (group.switchTime != switchTime) {
    group.switchTime = static_cast<uint8_t>(switchTime);
    list.SetItemAttribute(group, "time", std::to_string(switchTime));
  }
  const size_t count = std::min<size_t>(members.size(), kMaxGroupMembers);
  // The counts are compared first, so std::equal runs only over ranges of the same length. Order
  // matters: members 1, 2 against 2, 1 count as changed, and then the devices attribute is
  // rewritten while len stays.
  if (count != group.memberCount ||
      !std::equal(members.begin(), members.begin() + count, group.members)) {
    if (count != group.memberCount) {
      group.memberCount = static_cast<uint16_t>(count);
      list.SetItemAttribute(group, "len", std::to_string(count));
    }
    // Clearing the whole array first leaves zeros behind a shorter list: going from five members
    // to three empties the last two slots instead of keeping their old ids.
    std::fill(std::begin(group.members), std::end(group.members), 0);
    std::copy_n(members.begin(), count, group.members);
    list.SetItemAttribute(group, "devices",
                          FormatGroupMembers(group.members, static_cast<int>(count)));
  }
  list.Save();
  // Changed times and members are stored but not reported, because the caller uses the answer to
  // decide whether the item's look needs refreshing.
  return titleChanged;
}

bool RenameFolder(DeviceList& list, TreeItem& folder, const std::string& text) {
  const std::string fitted = CutText(text, kTitleChars);
  // A title that is empty, or that differs from the present one in case alone, is refused before
  // anything is written. The answer is false then, and the list is not saved.
  if (fitted.empty() || EqualNoCase(fitted, folder.title)) return false;
  folder.title = fitted;
  list.SetItemAttribute(folder, "title", fitted);
  list.Save();
  return true;
}

TreeEditing::TreeEditing(CLoginDlg::DirectCommand directCommand, CLoginDlg::RunKeypad runKeypad)
    : directCommand_(std::move(directCommand)), runKeypad_(std::move(runKeypad)) {}

void TreeEditing::OnCommand(CMainDlg& main, int command) {
  if (command == kCmdAddDevice) return OnAddDevice(main, directCommand_, runKeypad_);
  if (command == kCmdProperties) return OnProperties(main, directCommand_, runKeypad_);
  // The commands without the device dialog.
  static constexpr std::pair<int, void (*)(CMainDlg&)> kPlain[] = {
      {kCmdAddGroup, OnAddGroup}, {kCmdAddFolder, OnAddFolder}, {kCmdDelete, OnDelete}};
  // A command that is not in the table and was not taken above falls through without effect.
  for (const auto& [id, run] : kPlain)
    if (id == command) return run(main);
}

void TreeEditing::AddFoundDevice(CMainDlg& main, const QString& address, int port) {
  if (main.List().IsFull()) {
    ShowMessage(&main, ToQString(text::kTreeItemLimit));
    return;
  }
  // Address and port are all that is known of a found device. The title stays empty, so FillDialog
  // leaves the dialog's own name in place for the user to change.
  DeviceValues found;
  found.address = Utf8(address);
  found.port = port;
  AddFromDialog(main, directCommand_, runKeypad_, found, true);
}

void TreeEditing::EndLabelEdit(CMainDlg& main, TreeItem& item, const QString& text) {
  OnEndLabelEdit(main, item, text);
}

}  // namespace shell
