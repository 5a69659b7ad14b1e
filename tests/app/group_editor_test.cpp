/*
 * Checks how devices are picked for a group of at most four, first on the tick rules alone and
 * then through the editor dialog. ListRig loads a nested device tree, and GroupTicks is driven on
 * it by item ids. EditorRig adds a message router, caught message boxes and a dialog whose tree
 * boxes are toggled as a user would do it. The dialog takes its members and sequence time before
 * it is shown and gives them back, with a result, when it closes.
 */
#include "app/shell/dialogs/group_editor.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QTreeWidget>
#include <string>
#include <vector>

#include "app/shell/dialogs/group_ticks.h"
#include "fake_event_screens.h"
#include "shell_fixture.h"

namespace {
using namespace shell;
using apptest::CaughtBoxes;

// Folders 1 (devices 2-4, group 5) and 6 (devices 7, 8), plus folder 9 inside
// folder 6 with devices 10 and 11.
const char* kNested = R"(<?xml version="1.0"?>
<DeviceList activeid="1" version="1.0">
  <Folder id="1" title="Devices" type="Folder">
    <Device id="2" title="Gate" type="Device"/>
    <Device id="3" title="Yard" type="Device"/>
    <Device id="4" title="Hall" type="Device"/>
    <Group id="5" title="All three" type="Group" time="5" len="3" devices="2,3,4,"/>
  </Folder>
  <Folder id="6" title="Office" type="Folder">
    <Device id="7" title="Desk" type="Device"/>
    <Device id="8" title="Door" type="Device"/>
    <Folder id="9" title="Lab" type="Folder">
      <Device id="10" title="Bench" type="Device"/>
      <Device id="11" title="Rack" type="Device"/>
    </Folder>
  </Folder>
</DeviceList>
)";

// The members depend on one another in this order: the application comes first, the vault needs
// the key path of the user folders, and the list refers to the document and the vault. Reordering
// them would hand unbuilt objects to a constructor.
struct ListRig {
  QApplication& app = apptest::qtApp();
  apptest::UserFolders user{kNested};
  PasswordVault vault{user.folders.passwordKey()};
  CXmlDocument doc;
  DeviceList list{doc, vault};
  ListRig() {
    // The tree is built from the document, so the document has to be loaded first. EXPECT is used
    // because the ASSERT macros return from the function, which a constructor doesn't allow.
    EXPECT_TRUE(doc.Load(user.folders.deviceXml()));
    EXPECT_TRUE(list.LoadTreeFromXml());
  }
};

// Lists the ticked ids in tree order, folders included, with a space after each. The expected
// texts therefore end in a space, as in "1 3 ".
std::string ticked(const GroupTicks& t) {
  std::string s;
  for (int id : t.Order())
    if (t.IsTicked(id)) s += std::to_string(id) + " ";
  return s;
}

TEST(GroupTicks, ClicksAsATable) {
  ListRig rig;
  struct Case {
    const char* name;
    std::vector<uint16_t> members;
    std::vector<int> clicks;
    std::string ticks;
    int devices;
    GroupTicks::Toggle last;
  };
  using T = GroupTicks::Toggle;
  // Folders are ticked but only devices count towards the limit of four. Folder 6 holds 7 and 8
  // and, through folder 9, also 10 and 11: from an empty start that is exactly four and allowed,
  // but on top of 2, 3 and 4 it would be seven, so the whole click is refused and nothing changes.
  const Case cases[] = {
      {"a device ticks its folder", {}, {3}, "1 3 ", 1, T::kTicked},
      {"a folder ticks what is below it", {}, {6}, "6 7 8 9 10 11 ", 4, T::kTicked},
      {"a fifth device is refused", {2, 3, 4}, {6}, "1 2 3 4 ", 3, T::kRefused},
      {"the fourth is not", {2, 3, 4}, {8}, "1 2 3 4 6 8 ", 4, T::kTicked},
      {"a nested device ticks every folder up", {}, {10}, "6 9 10 ", 1, T::kTicked},
      {"the last ticked device unticks its folders", {10}, {10}, "", 0, T::kUnticked},
      {"a folder with another ticked child stays", {10, 7}, {10}, "6 7 ", 1, T::kUnticked},
      {"unticking a folder unticks below it", {7, 10, 11}, {9}, "6 7 ", 1, T::kUnticked},
      {"folders, groups and unknown ids are no members",
       {1, 5, 40, 0, 4},
       {},
       "1 4 ",
       1,
       T::kTicked},
      {"groups are not offered", {}, {5}, "", 0, T::kRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GroupTicks t(rig.list);
    t.TickMembers(c.members.data(), static_cast<int>(c.members.size()));
    // Cases without clicks keep this starting value, which is why the one that only loads members
    // expects kTicked.
    T last = T::kTicked;
    for (int id : c.clicks) last = t.ToggleItem(id);
    EXPECT_EQ(ticked(t), c.ticks);
    EXPECT_EQ(t.TickedDevices(), c.devices);
    EXPECT_EQ(last, c.last);
  }
  GroupTicks t(rig.list);
  for (int id : {11, 2, 10}) t.ToggleItem(id);
  EXPECT_EQ(t.Members(), (std::vector<uint16_t>{2, 10, 11})) << "members in tree order";
}

struct EditorRig : ListRig {
  MessageRouter router;
  CaughtBoxes boxes;
  std::unique_ptr<CMultiDeviceDlg> dialog;

  // Each call replaces the dialog of the call before, so a reference from an earlier open is no
  // longer valid. Members and seconds are set before show so that the dialog comes up with them.
  CMultiDeviceDlg& open(std::vector<uint16_t> members, int seconds = 5) {
    dialog = std::make_unique<CMultiDeviceDlg>(list);
    dialog->members = std::move(members);
    dialog->switchTime = seconds;
    dialog->show();
    EXPECT_TRUE(apptest::waitFor([&] { return dialog->isVisible(); }));
    return *dialog;
  }
  // What a tap on the item's box does in the tree.
  void tap(int id) {
    QTreeWidgetItem* item = dialog->TreeItemOf(id);
    // Changing the check state makes the tree report a changed item, just as a click does, and the
    // dialog's tick rules run from there. They may set this box back or change others.
    item->setCheckState(0, item->checkState(0) == Qt::Checked ? Qt::Unchecked : Qt::Checked);
  }
  bool boxTicked(int id) { return dialog->TreeItemOf(id)->checkState(0) == Qt::Checked; }
};

TEST(GroupEditor, TheTreeShowsTheMembersAndFollowsTheTicks) {
  EditorRig rig;
  // Id 1 is a folder and no valid member. Its box is ticked all the same, because devices 2 and 3
  // lie below it.
  CMultiDeviceDlg& d = rig.open({2, 3, 1});
  EXPECT_EQ(d.Tree()->topLevelItemCount(), 2);
  EXPECT_EQ(d.TreeItemOf(5), nullptr) << "groups are not in the tree";
  for (int id : {1, 2, 3}) EXPECT_TRUE(rig.boxTicked(id)) << id;
  EXPECT_FALSE(rig.boxTicked(4));
  rig.tap(6);  // six devices would be ticked
  EXPECT_EQ(rig.boxes.seen, std::vector<std::string>{"Can't select more than four devices!"});
  for (int id : {6, 7, 8, 9, 10, 11}) EXPECT_FALSE(rig.boxTicked(id)) << id;
  rig.tap(9);  // two more make four
  for (int id : {6, 9, 10, 11}) EXPECT_TRUE(rig.boxTicked(id)) << id;
  EXPECT_FALSE(rig.boxTicked(7)) << "a folder ticked from below leaves its other devices";
  rig.tap(2);
  rig.tap(3);
  EXPECT_FALSE(rig.boxTicked(1)) << "the folder's last ticked device went";
  // Folders 6 and 9 are ticked too at this point, but only the devices 10 and 11 are stored as
  // members.
  d.OnApply();
  EXPECT_EQ(d.result, 1);
  EXPECT_EQ(d.members, (std::vector<uint16_t>{10, 11}));
  EXPECT_FALSE(d.isVisible());
}

TEST(GroupEditor, TheSequenceTimeIsCheckedAtApply) {
  EditorRig rig;
  // 4 and 61 lie just outside the allowed range of 5 to 60, and an empty field is no number at
  // all.
  for (const char* typed : {"4", "61", ""}) {
    SCOPED_TRACE(typed);
    CMultiDeviceDlg& d = rig.open({2});
    d.SecondsEdit()->setText(typed);
    d.OnApply();
    EXPECT_TRUE(d.isVisible()) << "refused, the editor stays";
    EXPECT_EQ(d.result, 0);
    // The boxes of all rounds gather in one list, so only the newest is compared.
    EXPECT_EQ(rig.boxes.seen.back(), "Please enter an integer between 5 and 60.");
  }
  for (int seconds : {5, 60}) {
    CMultiDeviceDlg& d = rig.open({2});
    d.SecondsEdit()->setText(QString::number(seconds));
    d.OnApply();
    EXPECT_EQ(d.result, 1);
    EXPECT_EQ(d.switchTime, seconds);
  }
  CMultiDeviceDlg& d = rig.open({2}, 20);
  EXPECT_EQ(d.SecondsEdit()->text(), "20");
}

TEST(GroupEditor, CancelStoresNothingAndAnAcceptedEventKeepsTheEdits) {
  EditorRig rig;
  CMultiDeviceDlg& d = rig.open({2});
  rig.tap(3);
  d.OnCancel();
  EXPECT_EQ(d.result, 0);
  EXPECT_EQ(d.members, (std::vector<uint16_t>{2, 3})) << "read back, for the caller to discard";

  // An accepted event closes the editor as Apply would, with what was typed
  // and ticked; seconds Apply would refuse leave the sequence time alone.
  ProgramServices services;
  apptest::FakeEventScreens events;
  // The answer 1 tells the dialog that the event was accepted, which is what makes it close.
  events.handleNotify = [](int, const DeviceEventRecord*, ShellDialog*, bool) { return 1; };
  services.events = &events;
  struct Case {
    const char* seconds;
    int switchTime;
  } cases[] = {{"30", 30}, {"61", 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    CMultiDeviceDlg& e = rig.open({2}, 20);
    // Starts below every dialog code, since QDialog::Rejected is 0 and couldn't be told from "not
    // finished yet".
    int finished = -1;
    QObject::connect(&e, &QDialog::finished, [&](int r) { finished = r; });
    static_cast<QLineEdit*>(e.Control(1105))->setText("Renamed");
    e.SecondsEdit()->setText(c.seconds);
    rig.tap(3);
    auto* record = static_cast<DeviceEventRecord*>(std::calloc(1, sizeof(DeviceEventRecord)));
    platform::postMessage(MessageRouter::Poster(), WM_DEVICE_EVENT, 3,
                          reinterpret_cast<intptr_t>(record));
    ASSERT_TRUE(apptest::waitFor([&] { return finished >= 0; }));
    // The dialog ends as rejected although its own result field is 1. A caller that went by the
    // dialog code alone would lose the edits.
    EXPECT_EQ(finished, QDialog::Rejected);
    EXPECT_TRUE(e.AcceptedEvent());
    EXPECT_EQ(e.result, 1) << "stored as after Apply";
    EXPECT_EQ(e.name, "Renamed");
    EXPECT_EQ(e.switchTime, c.switchTime);
    EXPECT_EQ(e.members, (std::vector<uint16_t>{2, 3}));
  }
}

TEST(GroupEditor, EnterAndEscapeDoNotCloseIt) {
  EditorRig rig;
  CMultiDeviceDlg& d = rig.open({2});
  // Both keys go to the dialog and to the seconds field, because a key the field doesn't use is
  // passed up to the dialog, where QDialog would normally close on it.
  for (Qt::Key key : {Qt::Key_Escape, Qt::Key_Return}) {
    QTest::keyClick(&d, key);
    QTest::keyClick(d.SecondsEdit(), key);
  }
  EXPECT_TRUE(d.isVisible());
}

}  // namespace
