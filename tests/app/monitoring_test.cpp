// Background monitoring end to end: monitor logins to the device simulator,
// events pushed by the test through the simulator's control path, the popup,
// the silent log and the accept and backup answers; the live view taking over
// an accepted device and searching the recorder; freeing old recordings.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDateTimeEdit>
#include <QPushButton>
#include <QTreeWidget>
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "app/screens/backup_dialogs.h"
#include "app/screens/event_popup.h"
#include "app/screens/live/key_panel.h"
#include "app/screens/live/live_entry.h"
#include "app/screens/live/live_logic.h"
#include "app/screens/live/live_view.h"
#include "app/screens/live/video_wnd.h"
#include "app/screens/search_dialogs.h"
#include "app/shell/controls/button_ex.h"
#include "app/shell/message_router.h"
#include "app/shell/phone/phone_line.h"
#include "monitoring_fixture.h"
#include "platform/msg/msg.h"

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
    EXPECT_EQ(w.MonitorCount(), id - 1) << "its place is taken while it logs in";
    ASSERT_TRUE(rig.loginsSettled());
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
  ASSERT_TRUE(waitFor([&] { return boxes.seen.size() >= 2; })) << "with the login's result";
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
  ASSERT_TRUE(rig.loginsSettled());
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
  ASSERT_TRUE(rig.loginsSettled());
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
    // The entry names the device by address and port.
    EXPECT_EQ(logged[0].device, "127.0.0.1:" + std::to_string(sim.port()));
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
  ASSERT_TRUE(rig.loginsSettled());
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
    ASSERT_TRUE(rig.loginsSettled());
    ASSERT_TRUE(rig.loginsSettled());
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

// An alarm raised without a time, as the README raises it, carries the
// device's own clock: the popup offers a backup and, unanswered, the event is
// logged with that time. An event of a device that stamps no time is neither.
TEST(Monitoring, AnEventStampedWithTheDevicesClockIsLogged) {
  struct Case {
    const char* query;
    bool stamped;
  };
  for (const Case& c : {Case{"channel=0x0001", true}, Case{"stamp=0&channel=0x0001", false}}) {
    SCOPED_TRACE(c.query);
    protocol_test::DevSim sim(monitoredDeviceSettings());
    ASSERT_TRUE(setDeviceClock(sim.port(), "year=2025&month=3&day=4&hour=5&minute=6&second=0"));
    MonitorRig rig(deviceList({deviceElement(2, "Front", sim.port(), 1)}));
    shell::CMainDlg& w = rig.make(shell::kOptionLogUnanswered);
    shell::SetFreeSpaceProbe([](const std::filesystem::path&) { return uint64_t{1} << 30; });
    ASSERT_TRUE(waitFor([&] { return w.StartupDone(); }));
    ASSERT_TRUE(rig.loginsSettled());
    ASSERT_TRUE(waitFor([&] { return heldStreams(sim) >= 1; }));
    shell::Databases().notify.DeleteRecord(true, 0, nullptr);
    bool seen = false;
    bool backup = false;
    onModal<CMonitorDlg>([&](CMonitorDlg& p) {  // nobody answers
      seen = true;
      backup = p.Control(2302)->isEnabled();
    });
    ASSERT_EQ(pushEvent(sim.port(), c.query), 1);
    ASSERT_TRUE(waitFor([&] { return seen && popup() == nullptr; }));
    EXPECT_EQ(backup, c.stamped);
    const auto logged = notifyRecords();
    ASSERT_EQ(logged.size(), c.stamped ? 1u : 0u);
    if (c.stamped) {
      const platform::SystemTime& t = logged[0].deviceTime;
      EXPECT_EQ(std::vector<int>({t.wYear, t.wMonth, t.wDay, t.wHour}),
                std::vector<int>({2025, 3, 4, 5}));
    }
    ASSERT_TRUE(waitFor([&] { return heldStreams(sim) >= 2; })) << "monitored again";
    shell::SetFreeSpaceProbe(nullptr);
  }
}

TEST(Monitoring, AcceptQueuesTheDeviceForTheLiveView) {
  protocol_test::DevSim sim(monitoredDeviceSettings());
  MonitorRig rig(deviceList({deviceElement(2, "Front", sim.port(), 1)}));
  int stateInView = -1;
  rig.liveView = [&](shell::CMainDlg&, shell::TreeItem& item) {
    stateInView = static_cast<DeviceItem&>(item).state;
    return shell::LiveViewOutcome{};
  };
  shell::CMainDlg& w = rig.make();
  ASSERT_TRUE(waitFor([&] { return w.StartupDone(); }));
  ASSERT_TRUE(rig.loginsSettled());
  ASSERT_TRUE(waitFor([&] { return heldStreams(sim) >= 1; }));
  onModal<CMonitorDlg>([](CMonitorDlg& p) { static_cast<QPushButton*>(p.Control(2301))->click(); });
  pushEvent(sim.port(), "time=2026/12/16%2010:11:12&channel=0x0001");
  ASSERT_TRUE(waitFor([&] { return !rig.opened.empty(); }));
  EXPECT_EQ(rig.opened[0], &rig.device(2));
  EXPECT_EQ(stateInView, shell::kStateQueued);
  EXPECT_EQ(rig.monitoring->AcceptedCount(), 0u) << "the accept action took its entry";
  // After the live view the device is a background monitor again.
  ASSERT_TRUE(rig.loginsSettled());
  EXPECT_EQ(rig.device(2).state, shell::kStateMonitoring);
  EXPECT_TRUE(waitFor([&] { return heldStreams(sim) >= 2; }));
}

// An accepted event of a recorder whose stream carries one of its channels:
// the live view opens the event's first channel, not channel 1.
TEST(Monitoring, AnAcceptedEventOpensTheEventsChannel) {
  struct Case {
    const char* mask;
    const char* asked;
  };
  for (const Case& c : {Case{"0x0002", "video_ch=2\r\n"}, Case{"0x0028", "video_ch=4\r\n"}}) {
    SCOPED_TRACE(c.mask);
    protocol_test::DevSim sim(monitoredDeviceSettings());  // a 16-channel recorder
    ASSERT_NE(sim.port(), 0);
    MonitorRig rig(deviceList({deviceElement(2, "Front", sim.port(), 1)}));
    rig.liveView = live::OpenLiveView;
    CaughtBoxes boxes;
    shell::CMainDlg& w = rig.make();
    ASSERT_TRUE(waitFor([&] { return w.StartupDone(); }));
    ASSERT_TRUE(rig.loginsSettled());
    ASSERT_TRUE(waitFor([&] { return heldStreams(sim) >= 1; }));
    onModal<CMonitorDlg>(
        [](CMonitorDlg& p) { static_cast<QPushButton*>(p.Control(2301))->click(); });
    std::vector<std::string> channels;
    const ModalRun viewed = onModal<live::CShowDlg>([&](live::CShowDlg& view) {
      ASSERT_TRUE(waitFor([&] { return view.Running() || !view.isVisible(); }));
      ASSERT_TRUE(view.Running()) << (boxes.seen.empty() ? "" : boxes.seen.front());
      for (const auto& r : sim.requests())
        if (r.method == "SET_PARAMETER" && r.body.rfind("video_ch=", 0) == 0)
          channels.push_back(r.body);
      view.reject();
    });
    ASSERT_EQ(pushEvent(sim.port(), std::string("time=2026/12/16%2010:11:12&channel=") + c.mask),
              1);
    ASSERT_TRUE(waitFor([&] { return viewed.done(); }));
    EXPECT_EQ(channels, std::vector<std::string>{c.asked});
    ASSERT_TRUE(rig.loginsSettled());
  }
}

TEST(Monitoring, BackupAnswerOffersTheEventsChannelsAndRestartsTheMonitor) {
  protocol_test::DevSim sim(monitoredDeviceSettings());
  MonitorRig rig(deviceList({deviceElement(2, "Front", sim.port(), 1)}));
  shell::CMainDlg& w = rig.make();
  shell::SetFreeSpaceProbe([](const std::filesystem::path&) { return uint64_t{1} << 30; });
  ASSERT_TRUE(waitFor([&] { return w.StartupDone(); }));
  ASSERT_TRUE(rig.loginsSettled());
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
  ASSERT_TRUE(rig.loginsSettled());
  EXPECT_FALSE(rig.monitoring->BackupRunning());
  EXPECT_EQ(rig.device(2).state, shell::kStateMonitoring);
  shell::SetFreeSpaceProbe(nullptr);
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

// The live view is open on one device when a monitored device's event is
// accepted: the view logs that device in into its first empty pane and goes to
// quad; an accepted call of another device joins the next pane with the
// recorder's playback started for it. When the view closes the monitored
// device is a background monitor again and the call's playback is stopped.
TEST(Monitoring, EventsAcceptedInTheLiveViewJoinItsFirstEmptyPanes) {
  protocol_test::DevSim sim(monitoredDeviceSettings());
  ASSERT_NE(sim.port(), 0);
  MonitorRig rig(
      deviceList({deviceElement(2, "Front", sim.port(), 0), deviceElement(3, "Back", sim.port(), 1),
                  deviceElement(4, "Side", sim.port(), 0)}));
  rig.liveView = live::OpenLiveView;
  CaughtBoxes boxes;
  shell::CMainDlg& w = rig.make();
  ASSERT_TRUE(waitFor([&] { return w.StartupDone(); }));
  ASSERT_TRUE(rig.loginsSettled());
  DeviceItem& front = rig.device(2);
  DeviceItem& back = rig.device(3);
  DeviceItem& side = rig.device(4);
  ASSERT_EQ(back.state, shell::kStateMonitoring);
  ASSERT_TRUE(waitFor([&] { return heldStreams(sim) >= 1; }));
  const auto asked = [&](const char* needle) {
    size_t n = 0;
    for (const auto& r : sim.requests())
      if ((r.path + "?" + r.query + "&" + r.body).find(needle) != std::string::npos) ++n;
    return n;
  };

  const ModalRun viewed = onModal<live::CShowDlg>([&](live::CShowDlg& view) {
    ASSERT_TRUE(waitFor([&] { return view.Running() || !view.isVisible(); }));
    ASSERT_TRUE(view.Running()) << (boxes.seen.empty() ? "" : boxes.seen.front());
    ASSERT_EQ(front.pane, 1);
    ASSERT_EQ(view.Layout(), live::kLayoutSingle);

    const ModalRun accepted = onModal<CMonitorDlg>([](CMonitorDlg& p) {
      EXPECT_EQ(p.windowTitle(), "Monitor Trigger");
      static_cast<QPushButton*>(p.Control(2301))->click();
    });
    ASSERT_EQ(pushEvent(sim.port(), "time=2026/12/16%2010:11:12&channel=0x0001"), 1);
    ASSERT_TRUE(waitFor([&] { return back.state == shell::kStateLoggedIn; }));
    EXPECT_TRUE(accepted.done());
    EXPECT_EQ(back.pane, 2) << "the first empty pane";
    EXPECT_NE(back.session, 0);
    EXPECT_EQ(view.Video()->Slot(2).device, &back);
    EXPECT_EQ(view.Layout(), live::kLayoutQuad);
    EXPECT_EQ(rig.monitoring->AcceptedCount(), 0u) << "the view took the accepted event";

    const ModalRun called = onModal<CMonitorDlg>([](CMonitorDlg& p) {
      EXPECT_EQ(p.windowTitle(), "Phone Trigger");
      static_cast<QPushButton*>(p.Control(2301))->click();
    });
    ASSERT_TRUE(
        platform::postMessage(shell::MessageRouter::Poster(), shell::WM_PHONE_TRIGGER, 0, side.id));
    ASSERT_TRUE(waitFor([&] { return side.state == shell::kStateLoggedIn; }));
    EXPECT_TRUE(called.done());
    EXPECT_EQ(side.pane, 3);
    EXPECT_EQ(side.phonePlayback, 1);
    EXPECT_EQ(asked("command=start_playback"), 1u);
    EXPECT_EQ(front.state, shell::kStateLoggedIn);
    view.reject();
  });
  w.OpenShowDlg(front);  // runs the view until the act closes it
  ASSERT_TRUE(viewed.done());
  ASSERT_TRUE(rig.loginsSettled());
  EXPECT_EQ(front.state, shell::kStateIdle);
  EXPECT_EQ(back.state, shell::kStateMonitoring) << "monitored again after the view";
  EXPECT_EQ(back.pane, 0);
  EXPECT_EQ(w.MonitorCount(), 1);
  EXPECT_TRUE(waitFor([&] { return heldStreams(sim) >= 2; })) << "with a new event stream";
  EXPECT_EQ(side.state, shell::kStateIdle) << "a caller is not monitored";
  EXPECT_EQ(side.phonePlayback, 0);
  EXPECT_EQ(asked("command=stop_playback"), 1u);
  EXPECT_TRUE(boxes.seen.empty()) << boxes.seen.front();
}

// The recorder-key panel's search key opens the disk and the event search for
// the active pane's device. A row's Backup opens the backup options with the
// row's channel and time; Play stops what the recorder plays, then asks it to
// play the row; a call accepted while the disks are listed ends the search and
// the view logs the caller in.
TEST(Monitoring, TheLiveViewsSearchKeySearchesTheRecorder) {
  enum class Answer { kBackup, kPlay, kCall };
  for (const Answer answer : {Answer::kBackup, Answer::kPlay, Answer::kCall}) {
    SCOPED_TRACE(static_cast<int>(answer));
    // A recorder whose live stream carries one channel: its search key works.
    protocol_test::DevSim sim({R"(search_entries=["MOTION 3 2026/12/16 10:11:12"])",
                               "login.fields.Product-ID-Minor=\"537\""});
    ASSERT_NE(sim.port(), 0);
    MonitorRig rig(deviceList(
        {deviceElement(2, "Front", sim.port(), 0), deviceElement(4, "Side", sim.port(), 0)}));
    rig.liveView = live::OpenLiveView;
    CaughtBoxes boxes;
    shell::CMainDlg& w = rig.make();
    shell::SetFreeSpaceProbe([](const std::filesystem::path&) { return uint64_t{1} << 30; });
    DeviceItem& front = rig.device(2);
    DeviceItem& side = rig.device(4);

    const ModalRun disks = onModal<screens::CSearchHddDlg>([&](screens::CSearchHddDlg& d) {
      ASSERT_TRUE(d.ListButton()->isEnabled());
      if (answer != Answer::kCall) {
        d.ListButton()->click();
        return;
      }
      onModal<CMonitorDlg>([](CMonitorDlg& p) {
        EXPECT_EQ(p.windowTitle(), "Phone Trigger");
        static_cast<QPushButton*>(p.Control(2301))->click();
      });
      ASSERT_TRUE(platform::postMessage(shell::MessageRouter::Poster(), shell::WM_PHONE_TRIGGER, 0,
                                        side.id));
      ASSERT_TRUE(waitFor([&] { return !d.isVisible(); })) << "the accepted call ends the search";
    });
    ModalRun list, option;
    if (answer != Answer::kCall) {
      list = onModal<screens::CSearchListDlg>([&](screens::CSearchListDlg& l) {
        ASSERT_EQ(l.List()->topLevelItemCount(), 1);
        EXPECT_EQ(l.List()->topLevelItem(0)->text(2), "3");
        l.List()->setCurrentItem(l.List()->topLevelItem(0));
        l.Button(answer == Answer::kBackup ? 2203 : 2202)->click();
      });
    }
    if (answer == Answer::kBackup) {
      option = onModal<screens::CBackupOpDlg>([&](screens::CBackupOpDlg& o) {
        EXPECT_TRUE(rig.monitoring->BackupRunning()) << "events meanwhile are only logged";
        ASSERT_EQ(o.Channels()->count(), 1);
        EXPECT_EQ(o.Channels()->itemText(0), "3");
        EXPECT_EQ(o.StartPicker()->dateTime(), QDateTime(QDate(2026, 12, 16), QTime(10, 11, 12)));
        o.reject();
      });
    }
    size_t requestsBefore = 0;
    const ModalRun viewed = onModal<live::CShowDlg>([&](live::CShowDlg& view) {
      ASSERT_TRUE(waitFor([&] { return view.Running() || !view.isVisible(); }));
      ASSERT_TRUE(view.Running()) << (boxes.seen.empty() ? "" : boxes.seen.front());
      ASSERT_TRUE(view.RecorderPanel()->isVisible()) << "a recorder";
      shell::CButtonEx* key = view.RecorderPanel()->Key(2091);
      ASSERT_NE(key, nullptr);
      ASSERT_TRUE(key->isEnabled());
      requestsBefore = sim.requests().size();
      key->click();  // returns when the search and what it led to are over
      EXPECT_TRUE(disks.done());
      EXPECT_EQ(list.done(), answer != Answer::kCall);
      EXPECT_EQ(option.done(), answer == Answer::kBackup);
      EXPECT_FALSE(rig.monitoring->BackupRunning());
      if (answer == Answer::kCall) {
        EXPECT_TRUE(waitFor([&] { return side.state == shell::kStateLoggedIn; }));
        EXPECT_EQ(side.pane, 2);
      }
      view.reject();
    });
    w.OpenShowDlg(front);
    ASSERT_TRUE(viewed.done());
    shell::SetFreeSpaceProbe(nullptr);

    const auto requests = sim.requests();
    std::vector<std::string> asked;
    for (size_t i = requestsBefore; i < requests.size(); ++i) {
      if (requests[i].method != "POST") continue;
      const std::string text = requests[i].path + "?" + requests[i].query + "&" + requests[i].body;
      asked.push_back(text);
    }
    std::string all;
    for (const std::string& a : asked) all += a + "\n";
    const auto at = [&](const char* needle) {
      for (size_t i = 0; i < asked.size(); ++i)
        if (asked[i].find(needle) != std::string::npos) return static_cast<int>(i);
      return -1;
    };
    EXPECT_GE(at("type=hdd"), 0) << all;
    if (answer != Answer::kCall) {
      EXPECT_GT(at("type=search_list"), at("type=hdd")) << all;
    }
    if (answer == Answer::kPlay) {
      // The recorder's stop key first, then the row's playback.
      EXPECT_GT(at("Serial.cgi"), at("type=search_list")) << all;
      EXPECT_GT(at("action=playback&hdd_num=1"), at("Serial.cgi")) << all;
      EXPECT_GE(at("start_time=2026 12 16 10 11 12"), 0) << all;
    } else {
      EXPECT_EQ(at("Serial.cgi"), -1) << all;
      EXPECT_EQ(at("action=playback"), -1) << all;
    }
    EXPECT_TRUE(boxes.seen.empty()) << boxes.seen.front();
  }
}

// Old recordings go oldest first, only files of the video folder, and no
// further than the 10 MiB asked for; nothing goes past the running download or
// with the overwrite option off.
TEST(Monitoring, FreeOldRecordingsDeletesTheOldestOfTheVideoFolderUntilEnoughIsFree) {
  namespace fs = std::filesystem;
  MonitorRig rig(deviceList({deviceElement(2, "Front", 9, 0)}));
  rig.make();
  shell::CMediaDatabase& video = shell::Databases().video;
  ASSERT_TRUE(video.IsOpen());
  video.DeleteRecord(true, 0, nullptr);
  const fs::path folder = shell::Program().videoFolder;
  TempDir elsewhere;  // a video folder the user has left
  constexpr uintmax_t kMiB = uintmax_t{1} << 20;
  const auto add = [&](uint16_t kind, const fs::path& stream, uintmax_t bytes) {
    writeFile(stream, "");
    fs::resize_file(stream, bytes);  // sparse: sizes without the disk space
    writeFile(fs::path(stream).replace_extension(".idx"), std::string(1024, 'i'));
    if (kind == shell::kVideoDownload)
      writeFile(fs::path(stream).replace_extension(".grp"), std::string("GRP0\x01\0\0\0", 8));
    shell::VideoRecord r;
    r.kind = kind;
    r.startTime = {2026, 12, 3, 16, 10, 0, 0, 0};
    r.device = "127.0.0.1";
    r.filePath = stream.string();
    EXPECT_TRUE(video.WriteRecord(r, true));
  };
  // Written oldest first.
  add(shell::kVideoDownload, folder / "running.qmx", 1024);
  add(shell::kVideoRecording, folder / "oldest.qmx", 6 * kMiB);
  add(shell::kVideoRecording, elsewhere.path / "left.qmx", 6 * kMiB);
  add(shell::kVideoRecording, folder / "older.qmx", 5 * kMiB);
  add(shell::kVideoRecording, folder / "newest.qmx", kMiB);
  const auto present = [&] {
    std::vector<std::string> names;
    for (const fs::path& dir : {folder, elsewhere.path})
      for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto recorded = [&] {
    std::vector<std::string> names;
    for (int i = 0; i < video.Count(); ++i) {
      shell::VideoRecord r;
      if (video.ReadRecord(shell::kReadIndex, i, r)) names.push_back(fs::path(r.filePath).stem());
    }
    return names;
  };
  const std::vector<std::string> all = present();
  ASSERT_EQ(all.size(), 11u);

  shell::ProgramValues& program = shell::Program();
  program.options.optionFlags = 0;
  EXPECT_EQ(screens::FreeOldRecordings(), 0) << "the overwrite option is off";
  program.options.optionFlags = shell::kOptionMemoryOverwrite;
  program.downloadGroupFile = (folder / "running.grp").string();
  EXPECT_EQ(screens::FreeOldRecordings(), 0) << "the running download is the oldest";
  EXPECT_EQ(present(), all);
  program.downloadGroupFile.clear();

  // The download, then 6 MiB, then past the recording elsewhere 5 MiB more.
  EXPECT_EQ(screens::FreeOldRecordings(), 1);
  EXPECT_EQ(recorded(), (std::vector<std::string>{"newest", "left"}));
  EXPECT_EQ(present(),
            (std::vector<std::string>{"left.idx", "left.qmx", "newest.idx", "newest.qmx"}));
  // Less than asked is left: what there is goes; the file elsewhere never.
  EXPECT_EQ(screens::FreeOldRecordings(), 1);
  EXPECT_EQ(recorded(), std::vector<std::string>{"left"});
  EXPECT_EQ(screens::FreeOldRecordings(), 0);
  EXPECT_EQ(present(), (std::vector<std::string>{"left.idx", "left.qmx"}));
  program.options.optionFlags = 0;
}

// After the video folder changed, the program's own recordings left in the
// old folder are freed like those of the new one; any other file there stays
// with its record.
TEST(Monitoring, FreeOldRecordingsFreesTheProgramsRecordingsOfAFolderLeftBehind) {
  namespace fs = std::filesystem;
  MonitorRig rig(deviceList({deviceElement(2, "Front", 9, 0)}));
  rig.make();
  shell::CMediaDatabase& video = shell::Databases().video;
  ASSERT_TRUE(video.IsOpen());
  video.DeleteRecord(true, 0, nullptr);
  TempDir left;  // the video folder the user chose before
  constexpr uintmax_t kMiB = uintmax_t{1} << 20;
  const auto add = [&](const fs::path& stream) {
    writeFile(stream, "");
    fs::resize_file(stream, 11 * kMiB);  // sparse: sizes without the disk space
    writeFile(fs::path(stream).replace_extension(".idx"), std::string(1024, 'i'));
    shell::VideoRecord r;
    r.kind = shell::kVideoRecording;
    r.startTime = {2026, 12, 3, 16, 10, 0, 0, 0};
    r.device = "127.0.0.1";
    r.filePath = stream.string();
    EXPECT_TRUE(video.WriteRecord(r, true));
  };
  // Oldest first: a user's file that a record names, then a recording.
  add(left.path / "report.qmx");
  add(left.path / "20261203161000_1.qmx");
  shell::ProgramValues& program = shell::Program();
  program.options.optionFlags = shell::kOptionMemoryOverwrite;
  program.downloadGroupFile.clear();
  EXPECT_EQ(screens::FreeOldRecordings(), 1);
  EXPECT_FALSE(fs::exists(left.path / "20261203161000_1.qmx"));
  EXPECT_FALSE(fs::exists(left.path / "20261203161000_1.idx"));
  EXPECT_TRUE(fs::exists(left.path / "report.qmx"));
  EXPECT_TRUE(fs::exists(left.path / "report.idx"));
  ASSERT_EQ(video.Count(), 1);
  shell::VideoRecord kept;
  ASSERT_TRUE(video.ReadRecord(shell::kReadIndex, 0, kept));
  EXPECT_EQ(kept.filePath, (left.path / "report.qmx").string());
  program.options.optionFlags = 0;
}

// The calls the tree editing and the phone link make: a monitored device taken
// out of the map and put back, a phone trigger's popup, and a deleted device's
// accepted event forgotten.
TEST(Monitoring, TheMainWindowsMonitorHooksAndThePhoneTrigger) {
  protocol_test::DevSim sim(monitoredDeviceSettings());
  ASSERT_NE(sim.port(), 0);
  MonitorRig rig(deviceList({deviceElement(2, "Front", sim.port(), 1)}));
  shell::CMainDlg& w = rig.make();
  ASSERT_TRUE(waitFor([&] { return w.StartupDone(); }));
  ASSERT_TRUE(rig.loginsSettled());
  DeviceItem& d = rig.device(2);
  ASSERT_EQ(d.state, shell::kStateMonitoring);
  ASSERT_EQ(w.Services().events, rig.monitoring.get());
  shell::EventScreens& events = *w.Services().events;
  const auto mark = [&] {
    const std::string xml = readFile(rig.user.folders.deviceXml());
    return xml.find("monitor=\"1\"") != std::string::npos;
  };

  events.StopMonitor(d, true);
  EXPECT_EQ(d.state, shell::kStateIdle);
  EXPECT_EQ(d.session, 0);
  EXPECT_EQ(d.monitor, 0);
  EXPECT_EQ(w.MonitorCount(), 0);
  EXPECT_FALSE(mark());
  ASSERT_TRUE(events.MonitorAgain(d, true));
  EXPECT_EQ(w.MonitorCount(), 1);
  ASSERT_TRUE(rig.loginsSettled());
  EXPECT_EQ(d.state, shell::kStateMonitoring);
  EXPECT_EQ(w.MonitorCount(), 1);
  EXPECT_EQ(rig.monitoring->FindMonitorBySession(d.session), &d);
  EXPECT_TRUE(mark());
  // Asked again while it is monitored (as the start-up logins ask for a
  // designated device whose connection was changed before them): the login
  // that is up stays the only one.
  const int session = d.session;
  ASSERT_TRUE(events.MonitorAgain(d, true));
  EXPECT_FALSE(rig.monitoring->LoginPending(d));
  EXPECT_EQ(d.session, session);
  EXPECT_EQ(w.MonitorCount(), 1);

  // A call from the device: its popup offers no backup; Accept asks the live
  // view for the device with the recorder's playback started.
  events.StopMonitor(d, true);
  const ModalRun answered = onModal<CMonitorDlg>([](CMonitorDlg& p) {
    EXPECT_EQ(p.windowTitle(), "Phone Trigger");
    EXPECT_FALSE(p.Control(2302)->isEnabled());
    static_cast<QPushButton*>(p.Control(2301))->click();
  });
  EXPECT_EQ(events.HandlePhoneTrigger(d, nullptr, false), screens::kNotifyAccept);
  EXPECT_TRUE(answered.done());
  EXPECT_EQ(d.phonePlayback, 1);
  EXPECT_EQ(rig.monitoring->AcceptedCount(), 1u);
  events.Forget(d);
  EXPECT_EQ(rig.monitoring->AcceptedCount(), 0u) << "a deleted device leaves the accept list";
  EXPECT_EQ(events.TakeAcceptedDevice(), nullptr);
}

// The Viewhub sessions logged in now.
int busySlots() {
  int n = 0;
  for (int slot = 1; slot <= kViewhubSlots; ++slot)
    if (GetLoginParams(static_cast<unsigned char>(slot))) ++n;
  return n;
}

// Event streams the simulator holds now, each waiting for an event.
size_t streamsHeldNow(const protocol_test::DevSim& sim) {
  size_t held = 0, left = 0;
  for (const auto& r : sim.requests()) {
    if (r.method == "HELD") ++held;
    if (r.method == "LEFT") ++left;
  }
  return held - left;
}

// The first-run camera, designated for monitoring, opened in the live view
// around its start-up monitor login: before the login is queued (the start-up
// timer ends after the view has closed, as it does when the phone helper's
// start delays it, or while the view runs), while the login talks to the
// camera, and just after it finished; once as the accept action opens a view,
// with the monitor login still running and not paused first. The camera
// answers its logins slowly, so the logins overlap. The view shows video with
// its own session whatever the monitor login does, and Disc. soon after the
// first picture ends that session. Afterwards the camera has one monitor
// login: it was asked for no login beyond the view's, the start-up's and one
// after the view, Viewhub holds one session, the simulator one event stream,
// and an event gives one popup.
TEST(Monitoring, ALiveViewAroundTheStartupMonitorLoginLeavesOneMonitorLogin) {
  enum class Open { kBeforeQueued, kWhileLoggingIn, kJustAfter };
  struct Case {
    const char* name;
    double startupScale;  // the main window's clock while it sets its timers
    Open open;
    bool startupInView;  // the start-up logins are asked for while the view runs
    bool doubleClick;    // else opened as the accept action opens a view
    size_t logins;       // logins the camera is asked for until the event
  };
  const Case cases[] = {
      {"before the start-up login is queued, queued after the view", 0.2, Open::kBeforeQueued,
       false, true, 2},
      {"before the start-up login is queued, queued while the view runs", 20, Open::kBeforeQueued,
       true, true, 2},
      {"while the start-up login runs", 20, Open::kWhileLoggingIn, false, true, 3},
      {"just after the start-up login finished", 20, Open::kJustAfter, false, true, 3},
      {"while the start-up login runs, not paused first", 20, Open::kWhileLoggingIn, false, false,
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    protocol_test::DevSim sim({R"(users={"admin": "1234"})",
                               R"(faults=[{"path": "Login.cgi", "kind": "slow", "delay": 1}])",
                               "viridariduve.alive_every=0.2"},
                              "first_run_camera.json");
    ASSERT_NE(sim.port(), 0);
    MonitorRig rig(deviceList({deviceElement(2, "Camera", sim.port(), 1)}));
    rig.liveView = live::OpenLiveView;
    CaughtBoxes boxes;
    platform::setTimeScale(c.startupScale);
    shell::CMainDlg& w = rig.make();
    // The main window's timers are set; the engine's waits for the slow
    // camera and the popup's run on the real clock.
    platform::setTimeScale(1);
    DeviceItem& camera = rig.device(2);
    const auto loginsAsked = [&] {
      size_t n = 0;
      for (const auto& r : sim.requests())
        if (r.path == "/Login.cgi") ++n;
      return n;
    };
    if (c.open == Open::kWhileLoggingIn) {
      ASSERT_TRUE(waitFor([&] { return loginsAsked() >= 1; }));
      ASSERT_TRUE(rig.monitoring->LoginPending(camera));
    } else if (c.open == Open::kJustAfter) {
      ASSERT_TRUE(waitFor([&] { return camera.state == shell::kStateMonitoring; }));
    }
    bool video = false;
    int stateWithVideo = -1;
    const ModalRun viewed = onModal<live::CShowDlg>([&](live::CShowDlg& view) {
      ASSERT_TRUE(waitFor([&] { return view.Running() || !view.isVisible(); }));
      ASSERT_TRUE(view.Running()) << (boxes.seen.empty() ? "" : boxes.seen.front());
      if (c.startupInView) {
        ASSERT_TRUE(waitFor([&] { return w.StartupDone(); }));
        // Its place among the four is kept; the view's login alone runs.
        EXPECT_EQ(w.MonitorCount(), 1);
        EXPECT_FALSE(rig.monitoring->LoginPending(camera)) << "a monitor login beside the view's";
      }
      // A monitor login on its way when the view opened has come back: it
      // never takes the view's session over.
      ASSERT_TRUE(rig.loginsSettled());
      const int64_t drawn = view.Video()->FramesDrawn();
      video = waitFor([&] { return view.Video()->FramesDrawn() >= drawn + 10; });
      stateWithVideo = camera.state;
      view.OnCommand(live::kCmdDisconnect);
    });
    if (c.doubleClick)
      w.OnTreeDblClk(w.TreeItemOf(&camera));
    else
      w.OpenShowDlg(camera);
    ASSERT_TRUE(viewed.done());
    EXPECT_TRUE(video);
    EXPECT_EQ(stateWithVideo, shell::kStateLoggedIn);
    if (!w.StartupDone()) {
      // Without its place among the four the camera waits for the start-up
      // logins: a monitor login now would be one whose events no popup finds.
      EXPECT_FALSE(rig.monitoring->LoginPending(camera));
      EXPECT_EQ(busySlots(), 0);
    }

    ASSERT_TRUE(waitFor([&] { return w.StartupDone(); }));
    ASSERT_TRUE(waitFor([&] { return camera.state == shell::kStateMonitoring; }));
    ASSERT_TRUE(rig.loginsSettled());
    ASSERT_EQ(busySlots(), 1) << "the monitor's session alone";
    EXPECT_NE(GetLoginParams(camera.session), nullptr);
    EXPECT_EQ(w.MonitorCount(), 1);
    ASSERT_TRUE(waitFor([&] { return streamsHeldNow(sim) == 1; }));
    EXPECT_EQ(loginsAsked(), c.logins);

    const ModalRun rang = onModal<CMonitorDlg>([](CMonitorDlg& p) {
      EXPECT_EQ(p.windowTitle(), "Monitor Trigger");
      static_cast<QPushButton*>(p.Control(2303))->click();  // Cancel
    });
    EXPECT_EQ(pushEvent(sim.port(), "channel=0x0001"), 1);
    ASSERT_TRUE(waitFor([&] { return rang.done() && popup() == nullptr; }));
    EXPECT_EQ(shell::Databases().notify.Count(), 0) << "no event beside the popup's";
    EXPECT_TRUE(boxes.seen.empty()) << boxes.seen.front();
  }
}

}  // namespace
