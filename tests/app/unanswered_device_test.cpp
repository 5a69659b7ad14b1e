// Devices that accept a connection and never answer: the window keeps
// answering its timers while monitor logins, their retries and a live view's
// login wait on such devices.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/screens/live/live_entry.h"
#include "app/screens/live/live_view.h"
#include "app/screens/search_dialogs.h"
#include "app/shell/controls/command_bar.h"
#include "monitoring_fixture.h"
#include "silent_peer.h"

namespace {
using namespace apptest;
using shell::DeviceItem;

// The longest the GUI thread may leave a timer waiting.
constexpr qint64 kAnswerMs = 200;

// Four start-up monitors fill the four places and fail one after the other;
// the retries after a dialog and the menu's own login fail the same way, and
// meanwhile the window answers its timer.
TEST(UnansweredDevice, MonitorLoginsAndTheirRetriesLeaveTheWindowFree) {
  SilentPeer peer;
  ASSERT_NE(peer.port(), 0);
  std::vector<std::string> devices;
  for (int id = 2; id <= 5; ++id)
    devices.push_back(deviceElement(id, "Mute" + std::to_string(id), peer.port(), 1));
  devices.push_back(deviceElement(6, "Other", peer.port(), 0));
  MonitorRig rig(deviceList(devices));
  CaughtBoxes boxes;
  shell::CMainDlg& w = rig.make();
  screens::Monitoring& m = *rig.monitoring;
  GuiWatchdog dog;

  ASSERT_TRUE(waitFor([&] { return w.StartupDone(); }));
  EXPECT_EQ(w.MonitorCount(), 4) << "the places are taken while the logins run";
  ASSERT_TRUE(waitFor([&] { return peer.accepted() >= 4 && m.LoginsPending() == 0; }));
  for (int id = 2; id <= 5; ++id) {
    SCOPED_TRACE(id);
    EXPECT_EQ(rig.device(id).state, shell::kStateIdle);
    EXPECT_EQ(rig.device(id).monitor, 1) << "an offline device keeps its mark";
  }
  EXPECT_EQ(w.MonitorCount(), 4);

  // After a dialog the failed ones are tried again.
  w.AfterChild();
  EXPECT_EQ(m.LoginsPending(), 4u);
  ASSERT_TRUE(waitFor([&] { return peer.accepted() >= 8 && m.LoginsPending() == 0; }));

  // The menu: one place freed, the other device's login fails in its turn.
  m.ToggleMonitor(rig.device(5));
  EXPECT_EQ(w.MonitorCount(), 3);
  m.ToggleMonitor(rig.device(6));
  EXPECT_EQ(w.MonitorCount(), 4);
  ASSERT_TRUE(waitFor([&] { return !boxes.seen.empty(); }));
  EXPECT_EQ(boxes.seen[0], "Device monitor failed!");
  EXPECT_EQ(rig.device(6).monitor, 0);
  EXPECT_EQ(w.MonitorCount(), 3);

  EXPECT_LT(dog.longestGapMs(), kAnswerMs);
  ASSERT_TRUE(waitFor([&] { return peer.closedByClient() == peer.accepted(); }));
}

// Closing a live view whose login still waits for its device: the window
// closes at once, the login is given up, and its session (had the device
// answered after all) would be logged out; no message comes after the close.
TEST(UnansweredDevice, ClosingALiveViewWhileItsLoginWaitsLeavesTheWindowFree) {
  SilentPeer peer;
  ASSERT_NE(peer.port(), 0);
  MonitorRig rig(deviceList({deviceElement(2, "Mute", peer.port(), 0)}));
  rig.liveView = live::OpenLiveView;
  CaughtBoxes boxes;
  shell::CMainDlg& w = rig.make();
  ASSERT_TRUE(waitFor([&] { return w.StartupDone(); }));
  // The login's time-outs at a fifth of their length: the login surely still
  // waits when the view closes, and the test does not wait long for its end.
  platform::setTimeScale(5);

  qint64 gap = -1;
  const ModalRun viewed = onModal<live::CShowDlg>([&](live::CShowDlg& view) {
    ASSERT_TRUE(waitFor([&] { return peer.accepted() >= 1; }));
    EXPECT_FALSE(view.Commands()->IsCommandEnabled(live::kCmdDisconnect)) << "still logging in";
    GuiWatchdog dog;
    view.reject();
    gap = dog.longestGapMs();
  });
  w.OpenShowDlg(rig.device(2));
  ASSERT_TRUE(viewed.done());
  EXPECT_GE(gap, 0);
  EXPECT_LT(gap, kAnswerMs);
  EXPECT_EQ(peer.closedByClient(), 0) << "the login was still waiting when the view closed";
  ASSERT_TRUE(waitFor([&] { return peer.closedByClient() == peer.accepted(); }));
  EXPECT_EQ(rig.device(2).session, 0);
  EXPECT_TRUE(boxes.seen.empty()) << boxes.seen.front();
}

// The program's end while a monitor login waits for its device: the main
// window has saved, and monitoring stops without waiting for that login (its
// connection is still open when the stop returns); the login ends alone later.
TEST(UnansweredDevice, MonitoringStopsForExitWithoutWaitingForALogin) {
  SilentPeer peer;
  ASSERT_NE(peer.port(), 0);
  MonitorRig rig(deviceList({deviceElement(2, "Mute", peer.port(), 1)}));
  shell::CMainDlg& w = rig.make();
  // The login's time-outs at a fifth of their length: it surely still waits
  // when monitoring stops, and the test does not wait long for its end.
  platform::setTimeScale(5);
  ASSERT_TRUE(waitFor([&] { return peer.accepted() >= 1; }));
  ASSERT_EQ(rig.monitoring->LoginsPending(), 1u);

  w.done(QDialog::Accepted);
  rig.monitoring->StopForExit();
  EXPECT_EQ(peer.closedByClient(), 0) << "the stop waited for the login";
  ASSERT_TRUE(waitFor([&] { return peer.closedByClient() == peer.accepted(); }));
}

// The recorder's disks asked of a recorder that never answers: the dialog
// fills its list only after the answer (here: none, so List stays disabled),
// and the window answers its timer while it waits.
TEST(UnansweredDevice, TheDiskSearchWaitsForTheRecorderOffTheWindow) {
  SilentPeer peer;
  ASSERT_NE(peer.port(), 0);
  MonitorRig rig(deviceList({deviceElement(2, "Mute", peer.port(), 0)}));
  rig.make();
  screens::CSearchHddDlg disks(rig.device(2));
  GuiWatchdog dog;
  disks.show();  // asks the recorder as it opens
  EXPECT_GE(peer.accepted(), 1);
  EXPECT_FALSE(disks.ListButton()->isEnabled());
  EXPECT_LT(dog.longestGapMs(), kAnswerMs);
  disks.reject();
  ASSERT_TRUE(waitFor([&] { return peer.closedByClient() == peer.accepted(); }));
}

}  // namespace
