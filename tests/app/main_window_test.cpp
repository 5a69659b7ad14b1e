/*
 * Runs the real main window against temporary user folders and fake services, and checks what it
 * shows, stores and tells the user. A MainWindow test builds a MainRig, fills in the services it
 * needs, calls make() and then Start(), and drives the window by commands, double-clicks or routed
 * messages. Results are read back from the tree, the caught message boxes, the files and the state
 * behind Program() and Databases(). Tests that restart the program end the first window with
 * done() before calling make() again. The MainWindowLogic tests need no window and call the folder
 * functions directly.
 */
#include "app/shell/main_window/main_window.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QTest>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "app/shell/controls/button_ex.h"
#include "app/shell/controls/command_bar.h"
#include "app/shell/controls/tree_ctrl_ex.h"
#include "app/shell/dialogs/folder_tree.h"
#include "app/shell/main_window/main_window_logic.h"
#include "app/shell/program_state.h"
#include "fake_event_screens.h"
#include "platform/time/time.h"
#include "shell_fixture.h"
#include "small_disk.h"

namespace {
using namespace shell;
using apptest::CaughtBoxes;
using apptest::UserFolders;
namespace fs = std::filesystem;

// A notification that is always there to hide into.
struct FakeNotification : Notification {
  bool shown = false;
  int adds = 0;
  bool Add() override {
    // The count is kept apart from the shown flag because Remove() clears only the flag. A test
    // can still tell afterwards how often the window went into the notification.
    ++adds;
    shown = true;
    return true;
  }
  void Remove() override { shown = false; }
  bool Shown() const override { return shown; }
};

// Tree editing commands that only count what they were asked.
struct FakeTreeEditor : TreeEditor {
  std::vector<int> commands;
  void OnCommand(CMainDlg&, int command) override { commands.push_back(command); }
  void AddFoundDevice(CMainDlg&, const QString&, int) override {}
  void EndLabelEdit(CMainDlg&, TreeItem&, const QString&) override {}
};

// Holds one window and what it depends on. The application comes first because Qt widgets need it
// to exist, and the fakes are declared ahead of the window so that the pointers put into services
// outlive it.
struct MainRig {
  QApplication& app = apptest::qtApp();
  UserFolders user;
  MessageRouter router;
  // The screens above the shell: none until a test puts its fakes here.
  ProgramServices services;
  apptest::FakeEventScreens events;
  FakeTreeEditor editing;
  // Not owned here: the object is moved into the window's setup. Use this pointer after make(),
  // and take it anew after a second make().
  FakeNotification* notification = nullptr;
  std::unique_ptr<CMainDlg> window;

  // The main window's timers (1 s before the start-up logins) run 20 times
  // faster.
  explicit MainRig(const std::string& xml = apptest::kFixtureDeviceXml) : user(xml) {
    platform::setTimeScale(20);
  }
  ~MainRig() {
    // The window goes while the folders, services and fakes still exist and time still runs fast.
    // Putting the scale back first would change the timers under a living window, and leaving it
    // out would speed up later tests.
    window.reset();
    platform::setTimeScale(1);
  }

  // Can be called again to play a restart on the same folders. The new window is constructed
  // before the assignment destroys the previous one, and references to the previous window dangle
  // from then on.
  CMainDlg& make(bool hidden = false) {
    MainWindowSetup setup;
    setup.folders = user.folders;
    setup.hiddenStart = hidden;
    auto fake = std::make_unique<FakeNotification>();
    // The raw pointer has to be taken before the move, which empties the unique_ptr.
    notification = fake.get();
    setup.notification = std::move(fake);
    const fs::path root = user.dir.path / "home";
    // The root is captured by value because the function is kept in the setup and can be called
    // after make() has returned.
    setup.settingsEnvironment = [root] {
      SettingsEnvironment e;
      e.folderRoots = {root};
      // Both actions give a fixed answer and do nothing else, so a settings session in a test
      // leaves the machine's wake-up and auto-start alone.
      e.actions.wakeUp = [](bool) { return false; };
      e.actions.autoStart = [](bool) { return true; };
      return e;
    };
    window = std::make_unique<CMainDlg>(std::move(setup), services);
    return *window;
  }
  // The tree's texts in display order, children indented.
  std::vector<std::string> treeTexts() {
    std::vector<std::string> texts;
    // A std::function, because the lambda has to name itself to recurse. It captures itself by
    // reference, which holds as long as it is called within this method.
    std::function<void(QTreeWidgetItem*, int)> walk = [&](QTreeWidgetItem* node, int depth) {
      // A parent is added before its children, with two spaces for each level: "Gate" at depth 1
      // becomes "  Gate", while "Office" at depth 0 has no indent.
      texts.push_back(std::string(static_cast<size_t>(depth) * 2, ' ') +
                      node->text(0).toStdString());
      for (int i = 0; i < node->childCount(); ++i) walk(node->child(i), depth + 1);
    };
    for (int i = 0; i < window->Tree()->topLevelItemCount(); ++i)
      walk(window->Tree()->topLevelItem(i), 0);
    return texts;
  }
  // Goes from a list id to its tree node, the reverse of CMainDlg::ItemOf. In the fixture the ids
  // follow the display order, so 1 is "Devices", 5 is "All three" and 8 is "Door".
  QTreeWidgetItem* node(int id) { return window->TreeItemOf(window->List().Item(id)); }
};

TEST(MainWindow, TheTreeOfTheDeviceListWithTheActiveItemSelected) {
  MainRig rig;
  CMainDlg& w = rig.make();
  ASSERT_TRUE(w.Start());
  EXPECT_EQ(rig.treeTexts(),
            (std::vector<std::string>{"Devices", "  Gate", "  Yard", "  Hall", "  All three",
                                      "Office", "  Desk", "  Door"}));
  EXPECT_EQ(CMainDlg::ItemOf(w.Tree()->currentItem())->id, 4) << "activeid 4";
  EXPECT_TRUE(rig.node(1)->isExpanded()) << "the root folder is open";
  EXPECT_EQ(rig.services.mainWindow, &w);
  // Each kind has its look: folder, device, group; a monitored device its own.
  const auto look = [&](int id) { return rig.node(id)->icon(0).pixmap(14).toImage(); };
  EXPECT_NE(look(1), look(2));
  EXPECT_NE(look(2), look(5));
  EXPECT_NE(look(2), look(7)) << "Desk is monitored";
  EXPECT_EQ(look(2), look(3));
}

// The backup dialogs and the messages open without a parent; they show the
// program's icon in their title bars as the other windows do.
TEST(MainWindow, WindowsWithoutAParentShowTheProgramsIcon) {
  MainRig rig;
  CMainDlg& w = rig.make();
  ASSERT_TRUE(w.Start());
  ASSERT_FALSE(w.windowIcon().isNull());
  QDialog dialog;
  QMessageBox message(QMessageBox::Information, QStringLiteral("Orbisview"), QStringLiteral("x"));
  // A parentless Qt window with no icon of its own reports the application's icon. Equal cache
  // keys therefore show that the application was given the main window's icon, not just a similar
  // picture.
  for (QWidget* window : {static_cast<QWidget*>(&dialog), static_cast<QWidget*>(&message)}) {
    SCOPED_TRACE(window->metaObject()->className());
    EXPECT_EQ(window->windowIcon().cacheKey(), w.windowIcon().cacheKey());
  }
}

TEST(MainWindow, AnActiveIdBeyondTheItemsBecomesOne) {
  std::string xml = apptest::kFixtureDeviceXml;
  // The text activeid="4" is 12 characters long, and its replacement has the same length. Id 9
  // lies just past the eight items of the fixture.
  xml.replace(xml.find("activeid=\"4\""), 12, "activeid=\"9\"");
  MainRig rig(xml);
  CMainDlg& w = rig.make();
  ASSERT_TRUE(w.Start());
  EXPECT_EQ(CMainDlg::ItemOf(w.Tree()->currentItem())->id, 1);
  EXPECT_TRUE(w.List().Dirty()) << "the corrected activeid is written at exit";
}

TEST(MainWindow, ControlsSitAtTheirScaledRowsInBothOrientations) {
  MainRig rig;
  CMainDlg& w = rig.make();
  ASSERT_TRUE(w.Start());
  w.show();
  // The rows are in design units and x and y are the factors to pixels. The portrait table is
  // drawn for 240 by 320, so a 480 by 640 window doubles each coordinate.
  struct Case {
    QSize size;
    const DialogLayoutRow* rows;
    float x, y;
  };
  const Case cases[] = {
      {{480, 640}, layouts::kMainDlg.portrait.data(), 2.0f, 2.0f},
      {{640, 480}, layouts::kMainDlg.landscape.data(), 2.0f, 2.0f},
      {{240, 320}, layouts::kMainDlg.portrait.data(), 1.0f, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size.width() << "x" << c.size.height());
    w.resize(c.size);
    // The window system may apply a resize later, so events are processed until the size has
    // arrived. Measuring at once could read the previous layout.
    ASSERT_TRUE(apptest::processUntil([&] { return w.size() == c.size; }));
    for (int i = 0; i < 6; ++i) {
      const DialogLayoutRow& r = c.rows[i];
      // Id 902 is the tree, which is not a button and has to be fetched on its own. The other five
      // rows are buttons.
      QWidget* control = r.id == 902 ? static_cast<QWidget*>(w.Tree()) : w.Button(r.id);
      // Each edge is scaled and cut to a whole pixel first, and the width is the difference of the
      // edges. Edges of 5 and 50 at factor 2 give a left of 10 and a width of 90.
      const int l = static_cast<int>(r.left * c.x), t = static_cast<int>(r.top * c.y);
      EXPECT_EQ(control->geometry(), QRect(l, t, static_cast<int>(r.right * c.x) - l,
                                           static_cast<int>(r.bottom * c.y) - t))
          << r.id;
    }
    // The command bar runs along the bottom, below every row.
    const QRect bar = w.Commands()->geometry();
    // QRect::bottom() is the last row inside the rectangle, so a bar that touches the lower edge
    // of a 640 pixel window ends at 639.
    EXPECT_EQ(bar.bottom(), c.size.height() - 1);
    EXPECT_EQ(bar.width(), c.size.width());
    // A row's bottom is the first pixel below the control, so it may equal the top of the bar
    // without overlapping it.
    for (int i = 0; i < 6; ++i) EXPECT_LE(c.rows[i].bottom * c.y, bar.top()) << c.rows[i].id;
    EXPECT_EQ(CurrentOrientation(), OrientationOf(c.size.width(), c.size.height()))
        << "the main window's client area is the screen";
  }
}

TEST(MainWindow, CommandsWithoutTheirScreensAreDisabled) {
  MainRig rig;
  CMainDlg& w = rig.make();
  ASSERT_TRUE(w.Start());
  // The loop counts through the ids, so it relies on the tree editing commands being numbered
  // without gaps from add to delete.
  for (int id = kCmdAddDevice; id <= kCmdDelete; ++id)
    EXPECT_FALSE(w.Button(id)->isEnabled()) << id;
  for (int id : {kCmdPictures, kCmdRecordings, kCmdEventLog})
    EXPECT_FALSE(w.Commands()->IsCommandEnabled(id)) << id;
  for (int id : {kCmdSettings, kCmdSearch, kCmdExit})
    EXPECT_TRUE(w.Commands()->IsCommandEnabled(id)) << id;

  // A list screen also needs records to show.
  MainRig second;
  int opened = 0;
  second.events.runListScreen = [&](CMainDlg&, int command) {
    if (command == kCmdEventLog) ++opened;
  };
  // The services are filled before make(), so the window finds its screens from the start. The
  // first rig left both pointers unset, and that is why its commands were off.
  second.services.events = &second.events;
  second.services.treeEditing = &second.editing;
  CMainDlg& w2 = second.make();
  ASSERT_TRUE(w2.Start());
  EXPECT_TRUE(w2.Button(kCmdAddFolder)->isEnabled());
  EXPECT_FALSE(w2.Commands()->IsCommandEnabled(kCmdEventLog)) << "no events logged yet";
  // Sends the command straight to the window, past the disabled button. The handler has to refuse
  // on its own while there are no records.
  w2.OnCommand(kCmdEventLog);
  EXPECT_EQ(opened, 0);
  NotifyRecord event;
  event.loggedTime = event.deviceTime = platform::SystemTime{2024, 5, 0, 6, 7, 8, 9, 0};
  ASSERT_TRUE(Databases().notify.WriteRecord(event, true));
  // The record went straight into the database, not through the window, so the test asks for the
  // refresh of the command states itself.
  w2.UpdateCommands();
  EXPECT_TRUE(w2.Commands()->IsCommandEnabled(kCmdEventLog));
  w2.OnCommand(kCmdEventLog);
  EXPECT_EQ(opened, 1);
}

TEST(MainWindow, AGroupOpensOnlyWithinFourLogins) {
  struct Case {
    int otherMonitors;
    bool opens;
  };
  // The group has three unmonitored devices.
  for (const Case& c : {Case{1, true}, Case{2, false}}) {
    SCOPED_TRACE(c.otherMonitors);
    MainRig rig;
    CaughtBoxes boxes;
    std::vector<int> opened;
    std::vector<int> openMembers;
    rig.services.openLiveView = [&](CMainDlg&, TreeItem& item) {
      opened.push_back(item.id);
      // The cast holds because the group, id 5, is the one item this test opens. Only the first
      // openCount entries of openMembers are read.
      auto& g = static_cast<GroupItem&>(item);
      for (int i = 0; i < g.openCount; ++i) openMembers.push_back(g.openMembers[i]->id);
      return LiveViewOutcome{};
    };
    CMainDlg& w = rig.make();
    ASSERT_TRUE(w.Start());
    // Desk and Door are outside the group, so each monitor adds a login of its own. The loop stops
    // as soon as the wanted number is reached.
    for (int id : {7, 8}) {
      if (static_cast<int>(w.Monitors().size()) == c.otherMonitors) break;
      w.Monitors().push_back(static_cast<DeviceItem*>(w.List().Item(id)));
    }
    w.OnTreeDblClk(rig.node(5));
    if (c.opens) {
      EXPECT_EQ(opened, std::vector<int>{5});
      // The group hands over its members in list order: Gate, Yard and Hall.
      EXPECT_EQ(openMembers, (std::vector<int>{2, 3, 4}));
      EXPECT_TRUE(boxes.seen.empty());
    } else {
      EXPECT_TRUE(opened.empty());
      EXPECT_EQ(boxes.seen, std::vector<std::string>{
                                "The Login number plus monitor number can't be more than four!"});
    }
  }
}

TEST(MainWindow, ADeviceOpensOnlyWithinFourLogins) {
  struct Case {
    int monitors;
    int device;
    bool opens;
  } cases[] = {
      {3, 2, true},   // three monitors and the device
      {4, 2, false},  // a fifth login
      {4, 7, true},   // a monitored device gives its monitor login to the view
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.monitors << " monitors, device " << c.device);
    MainRig rig;
    CaughtBoxes boxes;
    std::vector<int> opened;
    rig.services.openLiveView = [&](CMainDlg&, TreeItem& item) {
      opened.push_back(item.id);
      return LiveViewOutcome{};
    };
    CMainDlg& w = rig.make();
    ASSERT_TRUE(w.Start());
    // Gate, id 2, is left out so that it stays unmonitored, and Desk comes first so that it is
    // monitored in each case. For Desk the sum is 4 - 1 + 1, which still fits; for Gate it is 4 +
    // 1.
    for (int id : {7, 8, 3, 4})
      if (static_cast<int>(w.Monitors().size()) < c.monitors)
        w.Monitors().push_back(static_cast<DeviceItem*>(w.List().Item(id)));
    w.OnTreeDblClk(rig.node(c.device));
    // A refusal is one message and no view, an opening is one view and no message.
    EXPECT_EQ(opened.size(), c.opens ? 1u : 0u);
    EXPECT_EQ(boxes.seen.size(), c.opens ? 0u : 1u);
  }
}

TEST(MainWindow, ADeviceOpensItsLiveViewAndAMonitoredOneIsPausedForIt) {
  MainRig rig;
  std::vector<std::string> calls;
  rig.services.openLiveView = [&](CMainDlg& w, TreeItem& item) {
    // Adds the busy state to the entry, so the comparison below also proves that the flag was set
    // while the view was open, which could not be seen after the call.
    calls.push_back("view " + std::to_string(item.id) + (w.Busy() ? " busy" : ""));
    return LiveViewOutcome{};
  };
  rig.events.pauseMonitor = [&](DeviceItem& d) {
    calls.push_back("pause " + std::to_string(d.id));
  };
  rig.events.resumeMonitors = [&] { calls.push_back("resume"); };
  rig.services.events = &rig.events;
  CMainDlg& w = rig.make();
  ASSERT_TRUE(w.Start());
  w.OnTreeDblClk(rig.node(1));  // a folder only opens or closes
  w.OnTreeDblClk(rig.node(7));
  // The order matters: the monitor has to give up its login before the view takes it, and the
  // monitors resume after the view has closed. The folder double-click left no entry.
  EXPECT_EQ(calls, (std::vector<std::string>{"pause 7", "view 7 busy", "resume"}));
  EXPECT_FALSE(w.Busy());

  // Without a live view a double-click does nothing at all.
  MainRig bare;
  CMainDlg& w2 = bare.make();
  ASSERT_TRUE(w2.Start());
  w2.OnTreeDblClk(bare.node(2));
  // The flag must not stay set when there is nothing to open.
  EXPECT_FALSE(w2.Busy());
}

TEST(MainWindow, EnterAndEscapeAreSwallowed) {
  MainRig rig;
  CMainDlg& w = rig.make();
  ASSERT_TRUE(w.Start());
  w.show();
  // A plain QDialog rejects itself on Escape, and Enter can press a default button. Counting the
  // finished signal catches an ending that visibility alone might miss.
  int finished = 0;
  QObject::connect(&w, &QDialog::finished, [&] { ++finished; });
  // Keys go to the widget with the focus, and one that it ignores moves on to its parent. The test
  // therefore sends them both to the window and to the tree inside it.
  for (QWidget* target : {static_cast<QWidget*>(&w), static_cast<QWidget*>(w.Tree())}) {
    for (Qt::Key key : {Qt::Key_Escape, Qt::Key_Return, Qt::Key_Enter}) {
      QTest::keyClick(target, key);
      EXPECT_TRUE(w.isVisible()) << key;
    }
  }
  EXPECT_EQ(finished, 0);
}

TEST(MainWindow, ClosingTheWindowHidesItAndTheNotificationBringsItBack) {
  MainRig rig;
  CMainDlg& w = rig.make();
  ASSERT_TRUE(w.Start());
  w.show();
  // Closing is not exiting: the window hides and leaves the notification as the way back.
  w.close();
  EXPECT_FALSE(w.isVisible());
  EXPECT_TRUE(w.Hidden());
  EXPECT_TRUE(rig.notification->Shown());
  // Calls the handler the window installed, as a tap on the notification would.
  rig.notification->onActivated();
  EXPECT_TRUE(w.isVisible());
  EXPECT_FALSE(w.Hidden());
  EXPECT_FALSE(rig.notification->Shown());
}

TEST(MainWindow, AHiddenStartNeverShowsTheWindow) {
  MainRig rig;
  CMainDlg& w = rig.make(/*hidden=*/true);
  ASSERT_TRUE(w.Start());
  int shows = 0;
  // Counts show events and returns false so that they still reach the window. A filter sees a
  // brief show that a later look at isVisible() would miss.
  struct ShowCounter : QObject {
    int* n;
    explicit ShowCounter(int* count) : n(count) {}
    bool eventFilter(QObject*, QEvent* e) override {
      if (e->type() == QEvent::Show) ++*n;
      return false;
    }
  } counter(&shows);
  w.installEventFilter(&counter);
  // Queued before Run() because Run() blocks in its event loop until the window is done. The
  // checks run inside that loop, and done() at their end lets the test go on.
  QTimer::singleShot(0, [&] {
    // Once in the notification, the user taps it; the window then closes.
    EXPECT_TRUE(apptest::waitFor([&] { return rig.notification->adds > 0; }));
    EXPECT_TRUE(w.Hidden());
    EXPECT_EQ(shows, 0) << "not shown before the notification is tapped";
    rig.notification->onActivated();
    EXPECT_EQ(shows, 1);
    w.done(QDialog::Accepted);
  });
  w.Run();
  // Showing the window and ending it did not add the notification a second time.
  EXPECT_EQ(rig.notification->adds, 1);
}

TEST(MainWindow, ExitWritesTheListItsBackupAndEveryChangedFolder) {
  MainRig rig;
  CaughtBoxes boxes;
  const fs::path home = rig.user.dir.path / "home";
  fs::create_directories(home / "clips");
  fs::create_directories(home / "shots");
  {
    // The last exit stored both folders.
    CMainDlg& w = rig.make();
    ASSERT_TRUE(w.Start());
    // This first exit fills the Path database. Without it the next start would find no records and
    // already count both folders as changed.
    w.done(QDialog::Accepted);
  }
  CMainDlg& w = rig.make();
  ASSERT_TRUE(w.Start());
  EXPECT_EQ(Program().changedFolders, 0) << "both folders came from the Path database";
  // One settings session changes the video folder, a later one the image folder.
  auto setFolder = [&](bool image, const fs::path& folder) {
    // The handler has to be in place before the command, which does not return until the modal
    // dialog is closed. It captures by value because it runs later, from the event loop.
    apptest::whenModal<CSettingsDlg>([image, folder](CSettingsDlg& d) {
      (image ? d.ImageEdit() : d.VideoEdit())
          ->setText(QString::fromStdString(folder.string() + "/"));
      d.OnOk();
    });
    w.OnCommand(kCmdSettings);
  };
  setFolder(false, home / "clips");
  EXPECT_EQ(Program().videoFolder, home / "clips") << "the trailing separator is dropped";
  setFolder(true, home / "shots");
  // The flags add up over the sessions: the later image change keeps the earlier video flag, so
  // the exit writes both folders.
  EXPECT_EQ(Program().changedFolders, kPathImage | kPathVideo);
  w.Tree()->setCurrentItem(rig.node(8));
  int finished = 0;
  QObject::connect(&w, &QDialog::finished, [&] { ++finished; });
  // A false answer stands for Cancel in the exit question. The first try must leave the window
  // running and the second, answered with true, ends it.
  boxes.answer = false;
  w.OnCommand(kCmdExit);
  EXPECT_EQ(finished, 0) << "Cancel keeps it open";
  boxes.answer = true;
  w.OnCommand(kCmdExit);
  EXPECT_EQ(boxes.seen.back(), "Inquire: Do you want to close window?");
  EXPECT_EQ(w.result(), QDialog::Accepted);

  const std::string saved = apptest::readFile(rig.user.folders.deviceXml());
  EXPECT_NE(saved.find("activeid=\"8\""), std::string::npos) << "the selected item";
  // The backup is compared byte for byte with the list, so both copies carry the new active id.
  EXPECT_EQ(apptest::readFile(rig.user.folders.backupDeviceXml()), saved);
  // The working file must not be left behind once the list is saved.
  EXPECT_FALSE(fs::exists(rig.user.folders.workingDeviceXml()));
  CMediaDatabase paths;
  // Opened anew through a separate object, so the values come from the stored database and not
  // from what the window held in memory.
  ASSERT_TRUE(paths.Open(kPathDatabase, false));
  PathRecord image, video;
  // The image folder is kept in the first record and the video folder in the second, so the
  // reading order decides which is which.
  ASSERT_TRUE(paths.ReadRecord(kReadFirst, 0, image));
  ASSERT_TRUE(paths.ReadRecord(kReadNext, 0, video));
  EXPECT_EQ(image.imageFolder, (home / "shots").string());
  EXPECT_EQ(video.videoFolder, (home / "clips").string());
  // Two exits stored folders, yet there are still two records: the second exit replaced them
  // instead of adding more.
  EXPECT_EQ(paths.Count(), 2);
}

// Runs on a 2 MiB file system of its own (see small_disk.h).
TEST(MainWindow, AFailedSaveOfTheListIsToldWhileRunningAndAtExit) {
  // The root is empty in the ordinary run, which then starts this same test again on the small
  // disk and passes on its result. That second run finds a root and goes on below.
  const fs::path small = apptest::SmallDiskRoot();
  if (small.empty()) {
    const int result =
        apptest::RunOnSmallDisk("MainWindow.AFailedSaveOfTheListIsToldWhileRunningAndAtExit", 2);
    if (result < 0) GTEST_SKIP() << "no user and mount namespace for a small file system here";
    EXPECT_EQ(result, 0) << "the run on the small file system failed (its output is above)";
    return;
  }
  // The boxes outlive the window: its exit save may fail too.
  CaughtBoxes boxes;
  MainRig rig;
  // The rig has already written its list elsewhere, so after the program folder moves to the small
  // disk the list is written again. Both have to happen before make().
  rig.user.folders.program = small / "data";
  apptest::writeFile(rig.user.folders.deviceXml(), apptest::kFixtureDeviceXml);
  CMainDlg& w = rig.make();
  ASSERT_TRUE(w.Start());
  // The disk is filled after Start(), so the start-up still has room for what it writes and the
  // failure falls on the save.
  ASSERT_TRUE(apptest::FillDisk(small / "filler"));
  TreeItem& gate = *w.List().Item(2);
  // Changes one attribute, so there is an edit whose way can be followed into the files below.
  w.List().SetItemAttribute(gate, "phone", "555");
  EXPECT_FALSE(w.List().Save());
  // Save() reports the failure at once through its result, but the message may come later from the
  // event loop, so the test waits for it.
  ASSERT_TRUE(apptest::waitFor([&] { return !boxes.seen.empty(); }));
  EXPECT_EQ(boxes.seen, std::vector<std::string>{"Save device.xml failed!"});
  // The exit tries to save again and fails again, which gives the second identical message.
  w.done(QDialog::Accepted);
  EXPECT_EQ(boxes.seen,
            (std::vector<std::string>{"Save device.xml failed!", "Save device.xml failed!"}));
  // A failed save leaves the old list whole instead of a cut-off file, and the edit is still found
  // in the backup copy.
  EXPECT_EQ(apptest::readFile(rig.user.folders.deviceXml()), apptest::kFixtureDeviceXml);
  EXPECT_NE(apptest::readFile(rig.user.folders.backupDeviceXml()).find("phone=\"555\""),
            std::string::npos);
}

TEST(MainWindow, ADamagedMediaStoreIsRebuiltAndToldOnce) {
  CaughtBoxes boxes;
  MainRig rig;
  const AppFolders& folders = rig.user.folders;
  const fs::path recording = folders.defaultVideo() / "20261203161000_1.qmx";
  apptest::writeFile(recording, std::string(4096, 'q'));
  // A run of one repeated byte is no SQLite file, so the store counts as damaged. The recording on
  // disk is what the rebuilt list has to be made from.
  apptest::writeFile(folders.mediaDatabase(), std::string(8192, '\x17'));
  {
    CMainDlg& w = rig.make();
    ASSERT_TRUE(w.Start());
    ASSERT_EQ(boxes.seen.size(), 1u);
    // rfind with position 0 can match only at the start of the text, so this checks how the
    // message begins and leaves its end free.
    EXPECT_EQ(boxes.seen[0].rfind("The media database was damaged.", 0), 0u) << boxes.seen[0];
    ASSERT_EQ(Databases().video.Count(), 1);
    VideoRecord listed;
    Databases().video.ResetPosition();
    ASSERT_TRUE(Databases().video.ReadRecord(kReadFirst, 0, listed));
    EXPECT_EQ(listed.filePath, recording.string());
    w.done(QDialog::Accepted);
  }
  int kept = 0;
  for (const auto& e : fs::directory_iterator(folders.program))
    if (e.path().filename().string().rfind("Media.db.damaged-", 0) == 0) ++kept;
  // The damaged file is renamed, not deleted, and there is one such copy. The second start below
  // finds a good store and says nothing more.
  EXPECT_EQ(kept, 1);
  CMainDlg& again = rig.make();
  ASSERT_TRUE(again.Start());
  EXPECT_EQ(boxes.seen.size(), 1u) << "told once";
  EXPECT_EQ(Databases().video.Count(), 1);
}

// The fixture list with one byte of the "Office" folder's "type" changed: the
// folder and its two devices cannot be read.
std::string fixtureWithAMisspeltFolder() {
  std::string xml = apptest::kFixtureDeviceXml;
  const size_t office = xml.find(R"(title="Office" type=)");
  // Offset 16 is the "y" of "type", counted from the start of the match, so the attribute becomes
  // "tXpe".
  xml[office + 16] = 'X';
  return xml;
}

// The fixture list with the "Yard" device's "title" read as "tiule".
std::string fixtureWithAFlippedTitle() {
  std::string xml = apptest::kFixtureDeviceXml;
  // Replaces the five letters of the name and leaves the value, so the file is still well-formed
  // XML but the device has no title.
  xml.replace(xml.find(R"(title="Yard")"), 5, "tiule");
  return xml;
}

// The fixture list with the "Gate" device on `port`.
std::string fixtureWithGateOn(const std::string& port) {
  std::string xml = apptest::kFixtureDeviceXml;
  // Matches the address together with the port, so the change lands on Gate even if another device
  // uses the same port.
  const std::string gate = R"(ip="10.0.0.2" phone="" port="80")";
  xml.replace(xml.find(gate), gate.size(), R"(ip="10.0.0.2" phone="" port=")" + port + "\"");
  return xml;
}

TEST(MainWindow, ADamagedDeviceListIsKeptAsideAndToldOnce) {
  const std::string whole = apptest::kFixtureDeviceXml;
  const std::string misspelt = fixtureWithAMisspeltFolder();
  const std::string flipped = fixtureWithAFlippedTitle();
  // What a first run left in both copies, and the list after a hand gave the
  // camera a port that is no number.
  const std::string onPort = fixtureWithGateOn("18080");
  const std::string portText = fixtureWithGateOn("abc");
  // Half of the text leaves elements open, so it does not parse at all. The other damaged lists
  // parse but lose an entry or a setting.
  const std::string malformed = whole.substr(0, whole.size() / 2);
  const std::vector<std::string> all = {"Devices",     "  Gate", "  Yard", "  Hall",
                                        "  All three", "Office", "  Desk", "  Door"};
  const std::vector<std::string> noOffice = {"Devices", "  Gate", "  Yard", "  Hall",
                                             "  All three"};
  struct Case {
    const char* name;
    std::string damaged;
    std::string backup;  // empty: none
    std::string told;    // what the message says was done
    std::vector<std::string> tree;
    bool backupKept = false;
  };
  // A whole backup wins over a damaged list. In the last case the list gives nothing, so even a
  // backup without the Office folder is used, and both damaged files are kept. With a lost title
  // and no backup, Yard stays as an entry with an empty text, seen as a bare indent.
  const Case cases[] = {
      {"the backup holds the entries", misspelt, whole, "It was restored from its backup copy",
       all},
      {"no backup", misspelt, "", "Entries that could not be read were left out", noOffice},
      {"a flipped attribute name, the backup holds the entry whole", flipped, whole,
       "It was restored from its backup copy", all},
      {"a flipped attribute name, no backup",
       flipped,
       "",
       "Settings that could not be read took their default values",
       {"Devices", "  Gate", "  ", "  Hall", "  All three", "Office", "  Desk", "  Door"}},
      {"a port that is no number, the backup holds the entry whole", portText, onPort,
       "It was restored from its backup copy", all},
      {"a list that does not parse and a backup that lost entries", malformed, misspelt,
       "It was restored from its backup copy, which was damaged too and was kept as ", noOffice,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaughtBoxes boxes;
    MainRig rig(c.damaged);
    const AppFolders& folders = rig.user.folders;
    // The backup has to lie there before the window starts, because the start decides whether to
    // restore from it.
    if (!c.backup.empty()) apptest::writeFile(folders.backupDeviceXml(), c.backup);
    {
      CMainDlg& w = rig.make();
      ASSERT_TRUE(w.Start());
      ASSERT_EQ(boxes.seen.size(), 1u);
      const std::string said = "The device list was damaged. " + c.told;
      EXPECT_EQ(boxes.seen[0].rfind(said, 0), 0u) << boxes.seen[0];
      EXPECT_NE(boxes.seen[0].find("; the damaged file was kept as Device.xml.damaged-"),
                std::string::npos)
          << boxes.seen[0];
      EXPECT_EQ(rig.treeTexts(), c.tree);
      w.done(QDialog::Accepted);
    }
    auto keptIn = [](const fs::path& folder) {
      std::vector<fs::path> kept;
      for (const auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string().rfind("Device.xml.damaged-", 0) == 0)
          kept.push_back(e.path());
      return kept;
    };
    const std::vector<fs::path> kept = keptIn(folders.program);
    ASSERT_EQ(kept.size(), 1u);
    // The kept file is the damaged text unchanged, so entries that were left out can still be
    // recovered by hand.
    EXPECT_EQ(apptest::readFile(kept[0]), c.damaged);
    EXPECT_NE(boxes.seen[0].find(kept[0].filename().string()), std::string::npos);
    const std::vector<fs::path> backupKept =
        fs::exists(folders.backup) ? keptIn(folders.backup) : std::vector<fs::path>{};
    ASSERT_EQ(backupKept.size(), c.backupKept ? 1u : 0u);
    if (c.backupKept) {
      EXPECT_EQ(apptest::readFile(backupKept[0]), c.backup);
      EXPECT_NE(boxes.seen[0].find(backupKept[0].string()), std::string::npos) << boxes.seen[0];
    }
    // The backup is never made from a list that did not load whole.
    if (c.backup.empty()) {
      EXPECT_FALSE(fs::exists(folders.backupDeviceXml()));
    } else {
      EXPECT_EQ(apptest::readFile(folders.backupDeviceXml()), c.backup);
    }
    CMainDlg& again = rig.make();
    ASSERT_TRUE(again.Start());
    EXPECT_EQ(boxes.seen.size(), 1u) << "told once";
    // What the first start repaired was saved, so the second start reads the same tree without
    // another message.
    EXPECT_EQ(rig.treeTexts(), c.tree);
  }
}

constexpr const char* kStoreRefused =
    "The media database cannot be written. New recordings, downloads and snapshots are saved, "
    "but they are listed only at the next start after it can be written again.";

// The paths a database lists, in its order.
template <typename Record>
std::vector<std::string> listed(CMediaDatabase& db) {
  std::vector<std::string> out;
  Record r;
  // The database object keeps one reading position that its users share. It is reset before the
  // loop so that the walk is complete, and again after it so that the next reader does not begin
  // at the end.
  db.ResetPosition();
  for (bool ok = db.ReadRecord(kReadFirst, 0, r); ok; ok = db.ReadRecord(kReadNext, 0, r)) {
    // The two record types name their path differently. With if constexpr the branch that does not
    // fit the type is dropped, where a plain if would not compile.
    if constexpr (std::is_same_v<Record, ImageRecord>)
      out.push_back(r.picturePath);
    else
      out.push_back(r.filePath);
  }
  db.ResetPosition();
  return out;
}

// A data folder the program cannot write keeps SQLite from making the store's
// journal, so the store reads but takes no record. A dangling link in the
// journal's place does the same to root, whom a folder's mode does not stop.
TEST(MainWindow, ARefusedMediaRecordIsToldOnceAndItsFileIsListedAtTheNextStart) {
  CaughtBoxes boxes;
  MainRig rig;
  rig.services.events = &rig.events;
  const AppFolders& folders = rig.user.folders;
  // SQLite puts its rollback journal beside the database under the same name with "-journal"
  // added, and it needs that file before it can change anything.
  const fs::path journal = fs::path(folders.mediaDatabase().string() + "-journal");
  const fs::path before = folders.defaultVideo() / "20261203160000_1.qmx";
  const fs::path recording = folders.defaultVideo() / "20261203161000_1.qmx";
  const fs::path download = folders.defaultVideo() / "20261203162000.qmx";
  const fs::path snapshot = folders.defaultImage() / "20261203163000_1.jpg";
  // Processes events after the start, so a message that was queued during it has been shown before
  // the caller looks at the boxes. The returned pointer is good until the next call.
  auto start = [&] {
    CMainDlg& w = rig.make();
    EXPECT_TRUE(w.Start());
    QCoreApplication::processEvents();
    return &w;
  };
  {
    SCOPED_TRACE("a recording listed while the store took records");
    CMainDlg* w = start();
    apptest::writeFile(before, std::string(4096, 'q'));
    VideoRecord r{0, kVideoRecording, platform::localTime(), "10.0.0.2", before.string()};
    ASSERT_TRUE(Databases().video.WriteRecord(r, true));
    w->done(QDialog::Accepted);
  }
  // The folder the link points into does not exist, so no file can be created through it. It is
  // placed after the first run, whose record needed a journal.
  fs::create_symlink(folders.program / "nowhere" / "Media.db-journal", journal);
  {
    SCOPED_TRACE("the store refuses");
    CMainDlg* w = start();
    EXPECT_TRUE(boxes.seen.empty()) << "nothing was refused yet";
    ASSERT_EQ(Databases().video.Count(), 1) << "the store still reads";
    // What the live view and the backup leave: the files, then their records.
    apptest::writeFile(recording, std::string(4096, 'r'));
    // Files that go with a recording or a download are written too. The next start must list the
    // recording and the download without giving these entries of their own.
    apptest::writeFile(folders.defaultVideo() / "20261203161000_1.idx", "i");
    apptest::writeFile(download, std::string(4096, 'd'));
    apptest::writeFile(folders.defaultVideo() / "20261203162000.grp", "g");
    apptest::writeFile(folders.defaultVideo() / "20261203162000_1.qmx", std::string(4096, 'e'));
    apptest::writeFile(snapshot, "jpeg");
    VideoRecord rec{0, kVideoRecording, platform::localTime(), "10.0.0.2", recording.string()};
    VideoRecord down{0, kVideoDownload, platform::localTime(), "10.0.0.3", download.string()};
    ImageRecord shot{0, platform::localTime(), platform::localTime(), "10.0.0.2",
                     snapshot.string()};
    EXPECT_FALSE(Databases().video.WriteRecord(rec, true));
    EXPECT_FALSE(Databases().video.WriteRecord(down, true));
    EXPECT_FALSE(Databases().image.WriteRecord(shot, true));
    ASSERT_TRUE(apptest::waitFor([&] { return !boxes.seen.empty(); }));
    // One more round of events gives a second or third message the chance to appear before the
    // count is checked.
    QCoreApplication::processEvents();
    EXPECT_EQ(boxes.seen, std::vector<std::string>{kStoreRefused}) << "once, not once a file";
    EXPECT_EQ(Databases().video.Count(), 1);
    // The snapshot is on disk but its record was refused, so the picture list is empty and its
    // command stays off.
    EXPECT_FALSE(w->Commands()->IsCommandEnabled(kCmdPictures));
    w->done(QDialog::Accepted);
  }
  // Removes the link itself, not its target, and the store can be written again.
  fs::remove(journal);
  boxes.seen.clear();
  // The expected order is newest first, although the oldest file was the first to be recorded.
  const std::vector<std::string> videos = {download.string(), recording.string(), before.string()};
  // The second round repeats the start on a store that is now complete. Files that are already
  // listed must not be added again.
  for (const char* run : {"the next start lists them", "and the one after adds nothing"}) {
    SCOPED_TRACE(run);
    CMainDlg* w = start();
    EXPECT_TRUE(boxes.seen.empty());
    EXPECT_EQ(listed<VideoRecord>(Databases().video), videos);
    EXPECT_EQ(listed<ImageRecord>(Databases().image), std::vector<std::string>{snapshot.string()});
    VideoRecord newest;
    ASSERT_TRUE(Databases().video.ReadRecord(kReadFirst, 0, newest));
    // The record that said so was refused, so the start had to work out from the files that this
    // is a download and not a recording.
    EXPECT_EQ(newest.kind, kVideoDownload);
    EXPECT_TRUE(w->Commands()->IsCommandEnabled(kCmdRecordings));
    EXPECT_TRUE(w->Commands()->IsCommandEnabled(kCmdPictures));
    w->done(QDialog::Accepted);
  }
}

// A store that does not open at all takes no record from any screen: the
// user hears of it at the start, once.
TEST(MainWindow, AStoreThatDoesNotOpenIsToldOnceAtTheStart) {
  CaughtBoxes boxes;
  MainRig rig;
  // A folder in the place of the database file cannot be opened as a database, and this also holds
  // for root.
  fs::create_directories(rig.user.folders.mediaDatabase());
  CMainDlg& w = rig.make();
  ASSERT_TRUE(w.Start());
  ASSERT_TRUE(apptest::waitFor([&] { return !boxes.seen.empty(); }));
  QCoreApplication::processEvents();
  EXPECT_EQ(boxes.seen, std::vector<std::string>{kStoreRefused});
  EXPECT_FALSE(Databases().video.IsOpen());
  w.done(QDialog::Accepted);
}

TEST(MainWindow, OptionsAreWrittenOnlyWhenTheSettingsChangedThem) {
  MainRig rig;
  CMainDlg& w = rig.make();
  ASSERT_TRUE(w.Start());
  // Runs one settings session: the change is applied to the open dialog and then OK is pressed.
  // The handler is set before the command because the command waits for the dialog.
  auto settings = [&](std::function<void(CSettingsDlg&)> change) {
    apptest::whenModal<CSettingsDlg>([change](CSettingsDlg& d) {
      change(d);
      d.OnOk();
    });
    w.OnCommand(kCmdSettings);
  };
  settings([](CSettingsDlg&) {});
  EXPECT_EQ(Databases().option.Count(), 0) << "OK without a change writes nothing";
  settings([](CSettingsDlg& d) {
    // The box is found by its visible text, so changing that label would leave the box unset and
    // the record count below at 0.
    for (QCheckBox* box : d.findChildren<QCheckBox*>())
      if (box->text() == "Play Sound") box->setChecked(true);
  });
  ASSERT_EQ(Databases().option.Count(), 1);
  OptionRecord stored;
  Databases().option.ResetPosition();
  ASSERT_TRUE(Databases().option.ReadRecord(kReadFirst, 0, stored));
  EXPECT_EQ(stored.optionFlags, kOptionPlaySound);
  EXPECT_EQ(Program().options.optionFlags, kOptionPlaySound);
}

// Blank time boxes once saved 0, which the settings do not offer: such a
// record reads as the default times, for the settings and the event backups
// alike; the flags stand.
TEST(MainWindow, StoredTimesOutsideTheChoicesReadAsTheDefault) {
  MainRig rig;
  {
    CMainDlg& w = rig.make();
    ASSERT_TRUE(w.Start());
    EXPECT_EQ(Program().options.preTime, kDefaultEventTime) << "no record yet";
    EXPECT_EQ(Program().options.postTime, kDefaultEventTime);
    // Neither 0 nor 9 is an offered time, so both must be replaced when read, while the sound flag
    // in the same record is kept.
    OptionRecord older{kOptionPlaySound, 0, 9};
    ASSERT_TRUE(Databases().option.WriteRecord(older, false));
    w.done(QDialog::Accepted);
  }
  CMainDlg& w = rig.make();
  ASSERT_TRUE(w.Start());
  EXPECT_EQ(Program().options.optionFlags, kOptionPlaySound);
  EXPECT_EQ(Program().options.preTime, kDefaultEventTime);
  EXPECT_EQ(Program().options.postTime, kDefaultEventTime);
  w.done(QDialog::Accepted);
}

TEST(MainWindow, AMissingDeviceListIsToldAndNothingRunsOnIt) {
  MainRig rig("");
  CaughtBoxes boxes;
  int playback = 0;
  rig.services.playbackInitial = [&] { return ++playback; };
  CMainDlg& w = rig.make();
  EXPECT_FALSE(w.Start());
  EXPECT_EQ(boxes.seen, std::vector<std::string>{"Load device.xml failed!"});
  w.done(QDialog::Rejected);
  // Playback is set up only after the list has loaded, so a failed start must not reach it.
  EXPECT_EQ(playback, 0);
  // Ending after a failed load must not write a list. An empty file or backup would later pass for
  // the user's own.
  EXPECT_FALSE(fs::exists(rig.user.folders.deviceXml()));
  EXPECT_FALSE(fs::exists(rig.user.folders.backupDeviceXml()));
}

TEST(MainWindow, DeviceEventsWaitForTheStartupAndAreLeftToAChild) {
  MainRig rig;
  std::vector<int> handled;
  int accepted = 0;
  rig.events.handleNotify = [&](int slot, const DeviceEventRecord*, ShellDialog*, bool) {
    handled.push_back(slot);
    return 1;
  };
  rig.events.openAcceptedDevice = [&] { ++accepted; };
  rig.services.events = &rig.events;
  CMainDlg& w = rig.make();
  ASSERT_TRUE(w.Start());
  auto event = [](int slot) {
    // Allocated with calloc to match the std::free below, and zeroed so that no field is read
    // uninitialised. The slot travels in the first message value and the record's address in the
    // second.
    auto* record = static_cast<DeviceEventRecord*>(std::calloc(1, sizeof(DeviceEventRecord)));
    return platform::Message{WM_DEVICE_EVENT, static_cast<uintptr_t>(slot),
                             reinterpret_cast<intptr_t>(record)};
  };
  const platform::Message early = event(1);
  EXPECT_FALSE(w.OnRoutedMessage(early)) << "before the start-up monitors";
  // The window did not take this message, so its record still belongs to the sender and is freed
  // here.
  std::free(reinterpret_cast<void*>(early.lParam));
  // The start-up delay of 1 s takes about 50 ms at the rig's time scale of 20. Events are accepted
  // from this point on.
  ASSERT_TRUE(apptest::waitFor([&] { return w.StartupDone(); }));
  // Hidden on purpose, so that the last check can see the event bring the window back.
  w.HideIntoNotification();
  EXPECT_TRUE(w.OnRoutedMessage(event(2)));
  EXPECT_EQ(handled, std::vector<int>{2});
  EXPECT_EQ(accepted, 1);
  EXPECT_FALSE(w.Hidden()) << "an event shows the window again";
}

TEST(MainWindowLogic, StorageFoldersAtStartup) {
  apptest::TempDir dir;
  const fs::path program = dir.path / "program";
  const fs::path kept = dir.path / "kept";
  fs::create_directories(kept);
  // In changed, 1 marks the image folder and 2 the video folder, so 3 means that both fell back to
  // the default and have to be stored.
  struct Case {
    const char* name;
    bool haveRecords;
    std::string image, video;
    fs::path wantImage, wantVideo;
    int changed;
  };
  // A stored path is used if it is absolute and exists or can be created, as "made" is. A relative
  // or empty path, or one under /proc where no folder can be made, gives way to the default below
  // the program folder. Each folder is judged on its own.
  const Case cases[] = {
      {"no records", false, "", "", program / "Image", program / "Video", 3},
      {"both stored", true, kept.string(), (dir.path / "made").string(), kept, dir.path / "made",
       0},
      {"relative image", true, "Pictures", kept.string(), program / "Image", kept, 1},
      {"video missing", true, kept.string(), "", kept, program / "Video", 2},
      {"unmakeable", true, "/proc/no/such", "/proc/nor/this", program / "Image", program / "Video",
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PathRecord stored{0, c.image, c.video};
    // A null pointer stands for a database without records and gives both defaults.
    const StorageFolders f = ChooseStorageFolders(c.haveRecords ? &stored : nullptr, program);
    EXPECT_EQ(f.image, c.wantImage);
    EXPECT_EQ(f.video, c.wantVideo);
    EXPECT_EQ(f.changed, c.changed);
    EXPECT_TRUE(fs::is_directory(f.image) && fs::is_directory(f.video));
  }
}

TEST(MainWindowLogic, FoldersChosenInTheSettings) {
  apptest::TempDir dir;
  StorageFolders f{dir.path / "a", dir.path / "b", 0};
  // The result has the same bits as changed, but for this call alone. A path that differs just by
  // its trailing separator counts as the same folder, so the result is 0.
  EXPECT_EQ(ApplyChosenFolders(f, QString::fromStdString((dir.path / "a").string() + "/"),
                               QString::fromStdString((dir.path / "b").string())),
            0)
      << "unchanged, the trailing separator aside";
  EXPECT_EQ(ApplyChosenFolders(f, QString::fromStdString((dir.path / "A").string()), ""), 1)
      << "letter case counts; an empty folder keeps the current one";
  EXPECT_EQ(f.image, dir.path / "A");
  EXPECT_EQ(f.video, dir.path / "b");
  // The relative image path is ignored and the image folder stays, so this call reports 2 for the
  // video folder alone.
  EXPECT_EQ(ApplyChosenFolders(f, "relative", QString::fromStdString((dir.path / "c").string())),
            2);
  // The struct collects the bits of all calls: 1 from the image change and 2 from the video change
  // make 3.
  EXPECT_EQ(f.changed, 3);
  EXPECT_TRUE(fs::is_directory(dir.path / "c")) << "a new folder is created";
}

}  // namespace
