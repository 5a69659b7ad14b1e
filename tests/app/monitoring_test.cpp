// Background monitoring end to end: monitor logins to the device simulator,
// events pushed by the test through the simulator's control path, the popup,
// the silent log and the accept and backup answers.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDateTimeEdit>
#include <QPushButton>

#include "app/screens/backup_dialogs.h"
#include "app/screens/event_popup.h"
#include "monitoring_fixture.h"

namespace {
using namespace apptest;
using screens::CMonitorDlg;
using shell::DeviceItem;

std::vector<shell::NotifyRecord> notifyRecords() {
  std::vector<shell::NotifyRecord> out;
  shell::CMediaDatabase& db = shell::Databases().notify;
  db.ResetPosition();
  for (int i = 0; i < db.Count(); ++i) {
    shell::NotifyRecord r;
    if (db.ReadRecord(i == 0 ? shell::kReadFirst : shell::kReadNext, 0, r)) out.push_back(r);
  }
  return out;
}

CMonitorDlg* popup() {
  return qobject_cast<CMonitorDlg*>(QApplication::activeModalWidget());
}

// Event streams the simulator has held open for monitor logins so far, each
// counted once it waits for an event (a pushed event then finds it).
size_t heldStreams(const protocol_test::DevSim& sim) {
  size_t n = 0;
  for (const auto& r : sim.requests())
    if (r.method == "HELD") ++n;
  return n;
}

TEST(Monitoring, FourMonitorsAtMostAndAFailedMenuLoginClearsTheChoice) {
  protocol_test::DevSim sim(monitoredDeviceSettings());
  ASSERT_NE(sim.port(), 0);
  protocol_test::DeadPort dead;
  std::vector<std::string> devices;
  for (int id = 2; id <= 6; ++id)
    devices.push_back(deviceElement(id, "Cam" + std::to_string(id), sim.port(), 0));
  devices.push_back(deviceElement(7, "Gone", dead.port(), 0));
  MonitorRig rig(deviceList(devices));
  CaughtBoxes boxes;
  shell::CMainDlg& w = rig.make();
  screens::Monitoring& m = *rig.monitoring;

  for (int id = 2; id <= 5; ++id) {
    m.ToggleMonitor(rig.device(id));
    EXPECT_EQ(rig.device(id).state, shell::kStateMonitoring) << id;
    EXPECT_EQ(m.FindMonitorBySession(rig.device(id).session), &rig.device(id));
  }
  EXPECT_EQ(w.MonitorCount(), 4);
  EXPECT_TRUE(boxes.seen.empty());
  m.ToggleMonitor(rig.device(6));
  ASSERT_EQ(boxes.seen.size(), 1u);
  EXPECT_EQ(boxes.seen[0], "Device monitor number can't be more than four!");
  EXPECT_EQ(rig.device(6).monitor, 0);
  EXPECT_NE(readFile(rig.user.folders.deviceXml()).find("monitor=\"1\""), std::string::npos)
      << "the choice is written to the device list";

  // Stopping one frees its place; a device that cannot be reached is refused
  // from the menu and is not left designated.
  m.ToggleMonitor(rig.device(5));
  EXPECT_EQ(rig.device(5).state, shell::kStateIdle);
  EXPECT_EQ(rig.device(5).monitor, 0);
  EXPECT_EQ(w.MonitorCount(), 3);
  m.ToggleMonitor(rig.device(7));
  ASSERT_EQ(boxes.seen.size(), 2u);
  EXPECT_EQ(boxes.seen[1], "Device monitor failed!");
  EXPECT_EQ(rig.device(7).monitor, 0);
  EXPECT_EQ(w.MonitorCount(), 3);
}

TEST(Monitoring, AnOfflineDeviceKeepsItsMarkAndIsTriedAgain) {
  protocol_test::DeadPort dead;
  MonitorRig rig(deviceList({deviceElement(2, "Gone", dead.port(), 1)}));
  shell::CMainDlg& w = rig.make();
  ASSERT_TRUE(waitFor([&] { return w.StartupDone(); }));
  DeviceItem& d = rig.device(2);
  EXPECT_EQ(d.state, shell::kStateIdle);
  EXPECT_EQ(d.monitor, 1);
  EXPECT_EQ(w.MonitorCount(), 1) << "it keeps its place among the four";
  rig.monitoring->RefreshMonitors();
  EXPECT_EQ(d.monitor, 1);
  EXPECT_NE(readFile(rig.user.folders.deviceXml()).find("monitor=\"1\""), std::string::npos);
}

TEST(Monitoring, AnEventRingsThePopupAndASecondOneIsLoggedMeanwhile) {
  protocol_test::DevSim sim(monitoredDeviceSettings());
  ASSERT_NE(sim.port(), 0);
  MonitorRig rig(deviceList(
      {deviceElement(2, "Front", sim.port(), 1), deviceElement(3, "Back", sim.port(), 1)}));
  shell::CMainDlg& w = rig.make(shell::kOptionPlaySound);
  ASSERT_TRUE(waitFor([&] { return w.StartupDone(); }));
  ASSERT_EQ(rig.device(2).state, shell::kStateMonitoring);
  ASSERT_EQ(rig.device(3).state, shell::kStateMonitoring);
  ASSERT_TRUE(waitFor([&] { return heldStreams(sim) >= 2; }));
  const size_t before = heldStreams(sim);
  // The popup's own 30 seconds on the real clock: what happens while it is
  // open must not race its time-out on a loaded machine.
  platform::setTimeScale(1);

  const ModalRun run = onModal<CMonitorDlg>([&](CMonitorDlg& first) {
    EXPECT_EQ(first.windowTitle(), "Monitor Trigger");
    auto* message = static_cast<QLabel*>(first.Control(2304));
    ASSERT_TRUE(waitFor([&] { return !message->text().isEmpty(); }));
    EXPECT_TRUE(message->text() == "Front" || message->text() == "Back")
        << message->text().toStdString();
    EXPECT_TRUE(first.Control(2302)->isEnabled()) << "a valid time allows a backup";
    EXPECT_TRUE(platform::FakeAudio::waitPlayed(1000, 20000)) << "the event rings";
    // The other device's event while the popup is open: logged, no popup.
    ASSERT_EQ(pushEvent(sim.port(), "time=2026/12/16%2010:12:13&channel=0x0002"), 1)
        << "only the other device's stream still waits";
    ASSERT_TRUE(waitFor([] { return shell::Databases().notify.Count() == 1; }));
    EXPECT_EQ(popup(), &first);
    const auto logged = notifyRecords();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].device, "127.0.0.1");
    EXPECT_EQ(logged[0].deviceTime.wMinute, 12);
    EXPECT_EQ(logged[0].channelMask, 0x0002);
    // The logged device's monitor login started again at once.
    ASSERT_TRUE(waitFor([&] { return heldStreams(sim) >= before + 1; }));
    static_cast<QPushButton*>(first.Control(2303))->click();  // Cancel
  });
  ASSERT_EQ(pushEvent(sim.port(), "time=2026/12/16%2010:11:12&channel=0x0005"), 2);
  ASSERT_TRUE(waitFor([&] { return run.done() && popup() == nullptr; }));
  EXPECT_FALSE(rig.monitoring->PopupOpen());
  EXPECT_EQ(shell::Program().eventSound, nullptr) << "the sound stops with the popup";
  // Both devices are monitored again, each with a new event stream.
  ASSERT_TRUE(waitFor([&] { return heldStreams(sim) >= before + 2; }));
  EXPECT_EQ(rig.device(2).state, shell::kStateMonitoring);
  EXPECT_EQ(rig.device(3).state, shell::kStateMonitoring);
}

TEST(Monitoring, AnUnansweredPopupIsLoggedOnlyWithTheOption) {
  for (const uint32_t options : {0u, shell::kOptionLogUnanswered}) {
    SCOPED_TRACE(options);
    protocol_test::DevSim sim(monitoredDeviceSettings());
    MonitorRig rig(deviceList({deviceElement(2, "Front", sim.port(), 1)}));
    shell::CMainDlg& w = rig.make(options);
    ASSERT_TRUE(waitFor([&] { return w.StartupDone(); }));
    ASSERT_TRUE(waitFor([&] { return heldStreams(sim) >= 1; }));
    shell::Databases().notify.DeleteRecord(true, 0, nullptr);
    bool seen = false;
    onModal<CMonitorDlg>([&](CMonitorDlg&) { seen = true; });  // nobody answers
    pushEvent(sim.port(), "time=2026/12/16%2010:11:12&channel=0x0001");
    // The 30 seconds run on the scaled clock.
    ASSERT_TRUE(waitFor([&] { return seen && popup() == nullptr; }));
    EXPECT_EQ(shell::Databases().notify.Count(), options ? 1 : 0);
    ASSERT_TRUE(waitFor([&] { return heldStreams(sim) >= 2; })) << "monitored again";
  }
}

TEST(Monitoring, AcceptQueuesTheDeviceForTheLiveView) {
  protocol_test::DevSim sim(monitoredDeviceSettings());
  MonitorRig rig(deviceList({deviceElement(2, "Front", sim.port(), 1)}));
  shell::CMainDlg& w = rig.make();
  ASSERT_TRUE(waitFor([&] { return w.StartupDone(); }));
  ASSERT_TRUE(waitFor([&] { return heldStreams(sim) >= 1; }));
  onModal<CMonitorDlg>([](CMonitorDlg& p) { static_cast<QPushButton*>(p.Control(2301))->click(); });
  pushEvent(sim.port(), "time=2026/12/16%2010:11:12&channel=0x0001");
  ASSERT_TRUE(waitFor([&] { return !rig.opened.empty(); }));
  EXPECT_EQ(rig.opened[0], &rig.device(2));
  EXPECT_EQ(rig.device(2).state, shell::kStateQueued);
  EXPECT_EQ(rig.monitoring->AcceptedCount(), 0u) << "the accept action took its entry";
}

TEST(Monitoring, BackupAnswerOffersTheEventsChannelsAndRestartsTheMonitor) {
  protocol_test::DevSim sim(monitoredDeviceSettings());
  MonitorRig rig(deviceList({deviceElement(2, "Front", sim.port(), 1)}));
  shell::CMainDlg& w = rig.make();
  screens::SetFreeSpaceProbe([](const std::filesystem::path&) { return uint64_t{1} << 30; });
  ASSERT_TRUE(waitFor([&] { return w.StartupDone(); }));
  ASSERT_TRUE(waitFor([&] { return heldStreams(sim) >= 1; }));
  onModal<CMonitorDlg>([](CMonitorDlg& p) { static_cast<QPushButton*>(p.Control(2302))->click(); });
  bool checked = false;
  onModal<screens::CBackupOpDlg>([&](screens::CBackupOpDlg& option) {
    EXPECT_TRUE(rig.monitoring->BackupRunning());
    EXPECT_EQ(option.Channels()->count(), 2);
    EXPECT_EQ(option.Channels()->itemText(0), "1");
    EXPECT_EQ(option.Channels()->itemText(1), "3");
    EXPECT_EQ(option.StartPicker()->dateTime(), QDateTime(QDate(2026, 12, 16), QTime(23, 59, 55)));
    EXPECT_EQ(option.EndPicker()->dateTime(), QDateTime(QDate(2026, 12, 17), QTime(0, 0, 5)))
        << "ten seconds later, across midnight";
    option.reject();
    checked = true;
  });
  pushEvent(sim.port(), "time=2026/12/16%2023:59:55&channel=0x0005");
  ASSERT_TRUE(waitFor([&] { return checked && heldStreams(sim) >= 2; }));
  EXPECT_FALSE(rig.monitoring->BackupRunning());
  EXPECT_EQ(rig.device(2).state, shell::kStateMonitoring);
  screens::SetFreeSpaceProbe(nullptr);
}

TEST(Monitoring, AnEventTimeMarkedValidButNoDateIsIgnored) {
  MonitorRig rig(deviceList({deviceElement(2, "Front", 9, 0)}));
  rig.make();
  DeviceEventRecord record{};
  record.stTime = {2026, 13, 0, 1, 10, 0, 0, 0};
  record.bMaskValid = 1;
  record.wChannelMask = 1;
  // No monitored device has slot 1 either way; the time is refused first.
  EXPECT_EQ(rig.monitoring->HandleNotifyMessage(1, &record, nullptr, nullptr, false), 0);
  EXPECT_EQ(popup(), nullptr);
  EXPECT_EQ(shell::Databases().notify.Count(), 0);
  // A phone trigger while a popup is open is logged with the time of now.
  rig.monitoring->SetPopupOpen(true);
  EXPECT_EQ(rig.monitoring->HandleNotifyMessage(0, nullptr, &rig.device(2), nullptr, false), 0);
  rig.monitoring->SetPopupOpen(false);
  const auto logged = notifyRecords();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].channelMask, 0);
}

}  // namespace
