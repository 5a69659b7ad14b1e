// The device tree editing commands on the main window, offscreen: every
// change is read back from Device.xml after a reload.
#include "app/screens/tree_editing.h"

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QTest>
#include <QTreeWidgetItem>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/shell/controls/tree_ctrl_ex.h"
#include "app/shell/dialogs/group_editor.h"
#include "fake_event_screens.h"
#include "platform/time/time.h"
#include "shell_fixture.h"

namespace {

using namespace shell;
using apptest::CaughtBoxes;
using apptest::whenModal;

// Devices {Gate 2, Yard 3, group 9 of Gate and Shelf}, Office {Desk 5
// (monitored), Door 6}, Store {Shelf 8}.
const char* kEditXml = R"(<?xml version="1.0"?>
<DeviceList activeid="2" version="1.0">
  <Folder id="1" title="Devices" type="Folder">
    <Device id="2" title="Gate" type="Device" user="admin" password="" ip="10.0.0.2" phone="" port="80" transtype="0" streamtype="0" avoption="0" audiochannel="1" monitor="0" channel="1"/>
    <Device id="3" title="Yard" type="Device" user="admin" password="" ip="10.0.0.3" phone="" port="80" transtype="0" streamtype="0" avoption="0" audiochannel="1" monitor="0" channel="1"/>
    <Group id="9" title="Pair" type="Group" time="5" len="2" devices="2,8,"/>
  </Folder>
  <Folder id="4" title="Office" type="Folder">
    <Device id="5" title="Desk" type="Device" user="admin" password="" ip="10.0.0.5" phone="" port="80" transtype="0" streamtype="0" avoption="0" audiochannel="1" monitor="1" channel="1"/>
    <Device id="6" title="Door" type="Device" user="admin" password="" ip="10.0.0.6" phone="" port="80" transtype="0" streamtype="0" avoption="0" audiochannel="1" monitor="0" channel="1"/>
  </Folder>
  <Folder id="7" title="Store" type="Folder">
    <Device id="8" title="Shelf" type="Device" user="admin" password="" ip="10.0.0.8" phone="" port="80" transtype="0" streamtype="0" avoption="0" audiochannel="1" monitor="0" channel="1"/>
  </Folder>
</DeviceList>
)";

// The list as "id title" lines, indented by depth, with a group's members.
std::vector<std::string> Describe(const DeviceList& list) {
  std::vector<std::string> out;
  // The lambda calls itself for the children, so it is held in a named std::function that it
  // captures by reference; a plain auto lambda could not name itself. Walking parent before
  // children gives the lines in tree order, which the tests compare as a whole vector.
  std::function<void(const TreeItem*, int)> walk = [&](const TreeItem* item, int depth) {
    std::string line = std::string(static_cast<size_t>(depth) * 2, ' ') + std::to_string(item->id) +
                       " " + item->title;
    // Only a group item may be cast to GroupItem, so the kind is tested first. For the group in
    // kEditXml the line becomes "  9 Pair [2,8,]", which lets a test see members being renumbered
    // along with the ids.
    if (item->kind == kKindGroup) {
      const auto& g = static_cast<const GroupItem&>(*item);
      line += " [" + FormatGroupMembers(g.members, g.memberCount) + "]";
    }
    out.push_back(line);
    for (const TreeItem* child : item->children) walk(child, depth + 1);
  };
  for (const TreeItem* top : list.TopLevel()) walk(top, 0);
  return out;
}

// Runs a real CMainDlg on a temporary user folder, with the event and live view screens replaced
// by callbacks that only record what they were asked. The callbacks capture this, so a rig must
// stay where it was built. The window is declared after everything it is given, and so does not
// outlive it.
struct EditRig {
  QApplication& app = apptest::qtApp();
  apptest::UserFolders user;
  MessageRouter router;
  ProgramServices services;
  apptest::FakeEventScreens events;
  TreeEditing editing{[](DirectLoginRecord&) { return 0; }, {}};
  std::unique_ptr<CMainDlg> window;
  std::vector<std::pair<int, bool>> stops;  // device id, remove
  std::vector<int> starts, liveViews, forgotten;
  int accepts = 0;

  // The user folder gets the XML before any window exists, because the window loads it when it
  // starts. The time scale is global to the process, so the destructor has to put it back to 1 for
  // later tests.
  explicit EditRig(const std::string& xml = kEditXml) : user(xml) { platform::setTimeScale(20); }
  // The window goes first, while the services and callbacks it may still use on closing are alive
  // and the shortened times still apply.
  ~EditRig() {
    window.reset();
    platform::setTimeScale(1);
  }
  // Wires the services before the window is built from them, then starts it. The member window is
  // filled only once the constructor has returned, so the callbacks that use it rely on not being
  // called with remove or add before that.
  CMainDlg& make() {
    MainWindowSetup setup;
    setup.folders = user.folders;
    services.treeEditing = &editing;
    services.events = &events;
    // Stands in for a logout. With remove the device also gives up its place in the monitor list;
    // without it the place stays taken. The list holds bare pointers, so a device about to be
    // deleted must leave it first.
    events.stopMonitor = [this](DeviceItem& device, bool remove) {
      stops.push_back({device.id, remove});
      device.state = kStateIdle;
      if (!remove) return;
      auto& m = window->Monitors();
      m.erase(std::remove(m.begin(), m.end(), &device), m.end());
    };
    // The counterpart of stopMonitor: add is needed only when the earlier stop removed the device,
    // otherwise it would stand in the list twice.
    events.monitorAgain = [this](DeviceItem& device, bool add) {
      starts.push_back(device.id);
      device.state = kStateMonitoring;
      if (add) window->Monitors().push_back(&device);
      return true;
    };
    services.openLiveView = [this](CMainDlg&, TreeItem& item) {
      liveViews.push_back(item.id);
      return LiveViewOutcome{};
    };
    events.openAcceptedDevice = [this] { ++accepts; };
    events.forget = [this](const DeviceItem& device) { forgotten.push_back(device.id); };
    window = std::make_unique<CMainDlg>(std::move(setup), services);
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and this function
    // returns a reference.
    EXPECT_TRUE(window->Start());
    return *window;
  }
  // Goes from id to list item to tree row on each call. Ids shift after a delete, so the id passed
  // must be the current one.
  void select(int id) {
    window->Tree()->setCurrentItem(window->TreeItemOf(window->List().Item(id)));
  }
  // The file as a fresh start reads it.
  std::vector<std::string> reloaded() {
    // Nothing is shared with the running window except the files and the key, so a change that was
    // made only in memory does not show up here.
    CXmlDocument document;
    PasswordVault vault(user.folders.passwordKey());
    DeviceList list(document, vault);
    // A failed load gives one line that no expected tree contains, so the comparison fails and
    // shows the cause.
    if (!document.Load(user.folders.deviceXml()) || !list.LoadTreeFromXml()) return {"unloadable"};
    return Describe(list);
  }
  template <typename F>
  void withReloaded(F f) {
    // The list lives only for this call, so f must not keep pointers into it. An ASSERT that fails
    // inside f leaves f alone; the test itself goes on.
    CXmlDocument document;
    PasswordVault vault(user.folders.passwordKey());
    DeviceList list(document, vault);
    ASSERT_TRUE(document.Load(user.folders.deviceXml()));
    ASSERT_TRUE(list.LoadTreeFromXml());
    f(list);
  }
};

// Deleting Office (4) takes Desk (5) and Door (6) with it. The ids then close up in tree order:
// Pair 9 becomes 6, Store 7 becomes 4 and Shelf 8 becomes 5, so the group's members "2,8," must
// turn into "2,5,".
TEST(TreeEditing, DeletingAFolderRenumbersWhatFollowsAndLogsMonitorsOut) {
  EditRig rig;
  CMainDlg& w = rig.make();
  CaughtBoxes boxes;
  auto& desk = static_cast<DeviceItem&>(*w.List().Item(5));
  // The state and the list entry are set together by hand, so that Desk looks logged in without
  // any connection.
  desk.state = kStateMonitoring;
  w.Monitors().push_back(&desk);
  rig.select(4);
  w.OnCommand(kCmdDelete);
  EXPECT_EQ(boxes.seen, (std::vector<std::string>{"Inquire: Are you sure to delete the item?"}));
  // Only Desk was monitored, so only Desk is stopped, while both devices are forgotten below. The
  // ids recorded are the old ones: after the delete, 5 means Shelf.
  EXPECT_EQ(rig.stops, (std::vector<std::pair<int, bool>>{{5, true}}));
  EXPECT_EQ(rig.forgotten, (std::vector<int>{5, 6}));
  EXPECT_EQ(w.MonitorCount(), 0);
  const std::vector<std::string> after = {"1 Devices",       "  2 Gate", "  3 Yard",
                                          "  6 Pair [2,5,]", "4 Store",  "  5 Shelf"};
  EXPECT_EQ(Describe(w.List()), after);
  EXPECT_EQ(rig.reloaded(), after);
  EXPECT_EQ(w.List().NextFreeId(), 7);
  // The row on screen must follow the renumbering too, or a later selection by id would act on the
  // wrong item.
  EXPECT_EQ(w.TreeItemOf(w.List().Item(5))->text(0), "Shelf");
}

TEST(TreeEditing, DeleteAsksAndKeepsTheRootFolder) {
  EditRig rig;
  CMainDlg& w = rig.make();
  CaughtBoxes boxes;
  rig.select(1);
  w.OnCommand(kCmdDelete);
  // The root folder is refused outright: the refusal is the only box, with no question before it.
  EXPECT_EQ(boxes.seen, (std::vector<std::string>{"Root folder can't be deleted!"}));
  boxes.seen.clear();
  boxes.answer = false;
  rig.select(3);
  w.OnCommand(kCmdDelete);
  EXPECT_EQ(w.List().ItemCount(), 9) << "Cancel keeps the device";
  boxes.answer = true;
  // Yard is not selected again, so this also shows that a cancelled delete leaves the selection
  // alone. With id 3 gone, each higher id drops by one, and the group's member 8 becomes 7.
  w.OnCommand(kCmdDelete);
  EXPECT_EQ(rig.reloaded(),
            (std::vector<std::string>{"1 Devices", "  2 Gate", "  8 Pair [2,7,]", "3 Office",
                                      "  4 Desk", "  5 Door", "6 Store", "  7 Shelf"}));
}

TEST(TreeEditing, AFolderIsAddedAndRenamedInPlace) {
  EditRig rig;
  CMainDlg& w = rig.make();
  // The editor is looked up by isVisible, which is false for any child of a window that is not
  // shown.
  w.show();
  w.OnCommand(kCmdAddFolder);
  ASSERT_TRUE(w.EditingLabel());
  // The folder is in the file under its default name before the rename ends, so giving up the edit
  // would not lose it. Nine items exist, hence id 10.
  EXPECT_EQ(rig.reloaded().back(), "10 New Folder");
  // The open editor: the last one shown (a closed one lingers until deleted).
  auto editor = [&]() -> QLineEdit* {
    QLineEdit* open = nullptr;
    // An item view makes its editors children of the viewport, not of the tree itself.
    for (QLineEdit* e : w.Tree()->viewport()->findChildren<QLineEdit*>())
      if (e->isVisible()) open = e;
    return open;
  };
  ASSERT_NE(editor(), nullptr);
  editor()->setText(QStringLiteral("Cameras"));
  QTest::keyClick(editor(), Qt::Key_Return);  // the view ends the edit a moment later
  ASSERT_TRUE(apptest::processUntil([&] { return !w.EditingLabel(); }));
  // A closed editor is deleted through a posted event, so those events are delivered now; the old
  // line edit is then out of the way of the next rename.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_EQ(rig.reloaded().back(), "10 Cameras");
  // A second rename that is cancelled keeps the first.
  w.EditItemTitle(*w.List().Item(10));
  ASSERT_TRUE(w.EditingLabel());
  ASSERT_NE(editor(), nullptr);
  editor()->setText(QStringLiteral("Sheds"));
  QTest::keyClick(editor(), Qt::Key_Escape);
  ASSERT_TRUE(apptest::processUntil([&] { return !w.EditingLabel(); }));
  EXPECT_EQ(rig.reloaded().back(), "10 Cameras");
  // Devices and groups are not renamed in place.
  w.EditItemTitle(*w.List().Item(2));
  EXPECT_FALSE(w.EditingLabel());
}

TEST(TreeEditing, ADeviceAddedByHandOrFromTheSearch) {
  EditRig rig;
  CMainDlg& w = rig.make();
  rig.select(6);  // Door: the new device goes into its folder
  // The handler is armed first, because the command returns only after the dialog has closed.
  whenModal<CLoginDlg>([](CLoginDlg& d) {
    EXPECT_EQ(d.Edit(CLoginDlg::kPort)->text(), "80");
    d.Edit(CLoginDlg::kName)->setText("Porch");
    d.Edit(CLoginDlg::kAddress)->setText("10.0.0.10");
    d.Edit(CLoginDlg::kUser)->setText("admin");
    d.OnLogin();
  });
  w.OnCommand(kCmdAddDevice);
  // Leaving through OnLogin opens the live view of the new device at once, here under id 10, the
  // next free one.
  EXPECT_EQ(rig.liveViews, std::vector<int>{10});
  rig.withReloaded([](DeviceList& list) {
    auto* d = static_cast<DeviceItem*>(list.Item(10));
    ASSERT_TRUE(d && d->kind == kKindDevice);
    EXPECT_EQ(d->title, "Porch");
    EXPECT_EQ(d->parent->id, 4);
    EXPECT_EQ(d->audioChannel, 1);
    EXPECT_EQ(d->channel, 1);
  });
  whenModal<CLoginDlg>([](CLoginDlg& d) {
    EXPECT_EQ(d.Edit(CLoginDlg::kAddress)->text(), "192.168.1.50");
    EXPECT_EQ(d.Edit(CLoginDlg::kPort)->text(), "10080");
    d.OnApply();
  });
  w.Services().treeEditing->AddFoundDevice(w, QStringLiteral("192.168.1.50"), 10080);
  rig.withReloaded([](DeviceList& list) {
    auto* d = static_cast<DeviceItem*>(list.Item(11));
    ASSERT_TRUE(d && d->kind == kKindDevice);
    EXPECT_EQ(d->address, "192.168.1.50");
    EXPECT_EQ(d->port, 10080);
    EXPECT_EQ(d->audioChannel, 0) << "a found device keeps audio channel 0";
  });
}

TEST(TreeEditing, AnEventAcceptedInTheDialogAddsNothing) {
  EditRig rig;
  CMainDlg& w = rig.make();
  whenModal<CLoginDlg>([](CLoginDlg& d) {
    d.Edit(CLoginDlg::kName)->setText("Unconfirmed");
    // The dialog ends with a result of 1 and a name filled in, but the accepted event takes
    // precedence: the accept action runs once and the list keeps its nine items.
    d.result = 1;
    d.SetAcceptedEvent(true);
    d.reject();
  });
  w.OnCommand(kCmdAddDevice);
  EXPECT_EQ(rig.accepts, 1);
  EXPECT_EQ(w.List().ItemCount(), 9);
  EXPECT_FALSE(w.Busy());
}

// An event accepted while the group editor or the properties are open keeps
// the open edits as Apply would; no accept action runs, the event waits in
// the accept list.
TEST(TreeEditing, AnEventAcceptedInTheEditorsKeepsTheirEdits) {
  EditRig rig;
  CMainDlg& w = rig.make();
  // Returning 1 makes the posted event count as accepted, whichever dialog is open.
  rig.events.handleNotify = [](int, const DeviceEventRecord*, ShellDialog*, bool) { return 1; };
  const auto acceptEvent = [] {
    // The message is handled after this lambda has returned, so the record is on the heap and is
    // not freed here.
    auto* record = static_cast<DeviceEventRecord*>(std::calloc(1, sizeof(DeviceEventRecord)));
    platform::postMessage(MessageRouter::Poster(), WM_DEVICE_EVENT, 3,
                          reinterpret_cast<intptr_t>(record));
  };
  // The cases share one rig and run in order, each on the list the last one left. The new group is
  // added at the end as id 10, so ids 2, 3 and 9 still mean the same items afterwards.
  struct Case {
    const char* name;
    int selected;
    int command;
    std::function<void()> edit;  // armed before the command opens the dialog
    std::function<void(DeviceList&)> check;
  };
  const Case cases[] = {
      {"a new group", 7, kCmdAddGroup,
       [&] {
         whenModal<CMultiDeviceDlg>([&](CMultiDeviceDlg& d) {
           d.findChild<QLineEdit*>()->setText("Porch");
           d.TreeItemOf(3)->setCheckState(0, Qt::Checked);
           acceptEvent();
         });
       },
       [](DeviceList& list) {
         ASSERT_NE(list.Item(10), nullptr);
         ASSERT_EQ(list.Item(10)->kind, kKindGroup);
         auto& g = static_cast<GroupItem&>(*list.Item(10));
         EXPECT_EQ(g.title, "Porch");
         EXPECT_EQ(g.memberCount, 1);
         EXPECT_EQ(g.members[0], 3);
       }},
      {"a device's properties", 3, kCmdProperties,
       [&] {
         whenModal<CLoginDlg>([&](CLoginDlg& d) {
           d.Edit(CLoginDlg::kName)->setText("Yard East");
           d.Edit(CLoginDlg::kAddress)->setText("10.0.0.33");
           acceptEvent();
         });
       },
       [](DeviceList& list) {
         auto& d = static_cast<DeviceItem&>(*list.Item(3));
         EXPECT_EQ(d.title, "Yard East");
         EXPECT_EQ(d.address, "10.0.0.33");
       }},
      {"a device's properties Apply would refuse", 2, kCmdProperties,
       [&] {
         whenModal<CLoginDlg>([&](CLoginDlg& d) {
           d.Edit(CLoginDlg::kName)->setText("Gate West");
           // Port 0 makes the whole reading invalid, so the new name, fine by itself, must not be
           // kept either.
           d.Edit(CLoginDlg::kPort)->setText("0");
           acceptEvent();
         });
       },
       [](DeviceList& list) {
         auto& d = static_cast<DeviceItem&>(*list.Item(2));
         EXPECT_EQ(d.title, "Gate") << "nothing of a refused reading";
         EXPECT_EQ(d.port, 80);
       }},
      {"a group's properties", 9, kCmdProperties,
       [&] {
         whenModal<CMultiDeviceDlg>([&](CMultiDeviceDlg& d) {
           d.findChild<QLineEdit*>()->setText("Trio");
           d.TreeItemOf(3)->setCheckState(0, Qt::Checked);
           acceptEvent();
         });
       },
       [](DeviceList& list) {
         auto& g = static_cast<GroupItem&>(*list.Item(9));
         EXPECT_EQ(g.title, "Trio");
         EXPECT_EQ(g.memberCount, 3);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig.select(c.selected);
    c.edit();
    w.OnCommand(c.command);
    EXPECT_EQ(rig.accepts, 0) << "the event waits for the next accept action";
    EXPECT_FALSE(w.Busy());
    // While a dialog is open it receives the messages. If the window did not take them back, the
    // event of the next case would go astray.
    EXPECT_EQ(MessageRouter::Instance()->Target(), &w) << "the main window took its messages back";
    rig.withReloaded(c.check);
  }
}

// One folder and thirty devices use ids 1 to 31, and at that count every way of adding is refused.
TEST(TreeEditing, FullListsRefuseEveryAdd) {
  std::string xml = R"(<?xml version="1.0"?><DeviceList activeid="1" version="1.0">)";
  xml += R"(<Folder id="1" title="Devices" type="Folder">)";
  for (int id = 2; id <= 31; ++id)
    xml += "<Device id=\"" + std::to_string(id) + "\" title=\"D" + std::to_string(id) +
           "\" type=\"Device\" ip=\"10.0.0.1\" port=\"80\"/>";
  xml += "</Folder></DeviceList>";
  EditRig rig(xml);
  CMainDlg& w = rig.make();
  // Read after the start, so that anything the start itself writes is not taken for a change made
  // by the refused commands.
  const std::string before = apptest::readFile(rig.user.folders.deviceXml());
  CaughtBoxes boxes;
  // No dialog handler is armed: the refusal has to come before a dialog opens. Three commands and
  // one found device give the four boxes expected below.
  for (int command : {kCmdAddDevice, kCmdAddGroup, kCmdAddFolder}) w.OnCommand(command);
  w.Services().treeEditing->AddFoundDevice(w, QStringLiteral("10.0.0.9"), 80);
  EXPECT_EQ(boxes.seen, std::vector<std::string>(4, "Tree item number can't be larger than 32!"));
  EXPECT_EQ(w.List().ItemCount(), 31);
  EXPECT_EQ(apptest::readFile(rig.user.folders.deviceXml()), before);
  EXPECT_FALSE(w.Busy());
}

TEST(TreeEditing, PropertiesSaveWhatChangedAndRestartAChangedMonitor) {
  EditRig rig;
  CMainDlg& w = rig.make();
  auto& desk = static_cast<DeviceItem&>(*w.List().Item(5));
  desk.state = kStateMonitoring;
  w.Monitors().push_back(&desk);
  ASSERT_TRUE(w.List().SetPassword(desk, "secret"));
  rig.select(5);
  whenModal<CLoginDlg>([](CLoginDlg& d) {
    EXPECT_EQ(d.Edit(CLoginDlg::kName)->text(), "Desk");
    d.Edit(CLoginDlg::kName)->setText("DESK");        // case only: unchanged
    d.Edit(CLoginDlg::kPassword)->setText("SECRET");  // case only: a new password
    d.Edit(CLoginDlg::kPort)->setText("8080");
    d.OnApply();
  });
  w.OnCommand(kCmdProperties);
  // The new port and password need a new login, so the monitor is stopped with removal and started
  // again with add. The count goes from 1 to 0 and back to 1.
  EXPECT_EQ(rig.stops, (std::vector<std::pair<int, bool>>{{5, true}}));
  EXPECT_EQ(rig.starts, std::vector<int>{5});
  EXPECT_EQ(w.MonitorCount(), 1);
  rig.withReloaded([](DeviceList& list) {
    auto& d = static_cast<DeviceItem&>(*list.Item(5));
    EXPECT_EQ(d.title, "Desk");
    EXPECT_EQ(d.password, "SECRET");
    EXPECT_EQ(d.port, 8080);
  });
  // A group's title, time and members.
  rig.select(9);
  whenModal<CMultiDeviceDlg>([](CMultiDeviceDlg& d) {
    // The editor opens with the members of "2,8,"; ticking Yard adds a third and keeps these two.
    EXPECT_EQ(d.members, (std::vector<uint16_t>{2, 8}));
    d.findChild<QLineEdit*>()->setText("Trio");
    d.TreeItemOf(3)->setCheckState(0, Qt::Checked);
    d.OnApply();
  });
  w.OnCommand(kCmdProperties);
  rig.withReloaded([](DeviceList& list) {
    auto& g = static_cast<GroupItem&>(*list.Item(9));
    EXPECT_EQ(g.title, "Trio");
    EXPECT_EQ(g.memberCount, 3);
  });
}

}  // namespace
