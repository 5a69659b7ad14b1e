// Device events and phone triggers reaching the screens: each screen hands
// them to the program's notify routine and does what its answer asks; while a
// backup runs, an event is only logged, with its sound.
#include <gtest/gtest.h>

#include <QTreeWidget>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/screens/backup_dialogs.h"
#include "app/screens/event_log.h"
#include "app/screens/event_popup.h"
#include "app/screens/live/option_dialog.h"
#include "app/screens/picture_browser.h"
#include "app/screens/video_screens.h"
#include "app/shell/phone/phone_line.h"
#include "monitoring_fixture.h"

namespace {
using namespace apptest;

enum class Kind { DeviceEvent, PhoneTrigger };

// What the notify routine was asked.
struct Call {
  int slot;
  bool phone;
  shell::ShellDialog* window;
  bool pauseLive;
};

struct Screen {
  const char* name;
  std::function<std::unique_ptr<shell::ShellDialog>(shell::CMainDlg& main)> make;
  // The screen's own result field after the answer (-1: it has none).
  std::function<int(shell::ShellDialog&)> result = [](shell::ShellDialog&) { return -1; };
  // The rows it lists (the event log).
  std::function<int(shell::ShellDialog&)> rows = [](shell::ShellDialog&) { return 0; };
};

template <typename T>
std::function<int(shell::ShellDialog&)> resultOf() {
  return [](shell::ShellDialog& d) { return static_cast<T&>(d).Result(); };
}

TEST(ScreenEvents, EveryScreenTakesItsEventsAndFollowsTheAnswer) {
  MonitorRig rig(deviceList({deviceElement(2, "Front", 9, 0)}));
  shell::CMainDlg& main = rig.make();
  shell::Databases().notify.DeleteRecord(true, 0, nullptr);
  CaughtBoxes boxes;

  std::vector<Call> calls;
  int answer = 0;
  bool logs = false;  // the routine writes a Notify record, as its silent path does
  const auto logged = [&] {
    if (!logs) return;
    shell::NotifyRecord r;
    r.loggedTime = at(2026, 12, 16, 10, 0, 0);
    r.deviceTime = r.loggedTime;
    r.device = "127.0.0.1";
    shell::Databases().notify.WriteRecord(r, true);
  };
  shell::EventScreens* const before = rig.services.events;
  apptest::FakeEventScreens handlers;
  handlers.handleNotify = [&](int slot, const DeviceEventRecord*, shell::ShellDialog* window,
                              bool pause) {
    calls.push_back({slot, false, window, pause});
    logged();
    return answer;
  };
  handlers.handlePhoneTrigger = [&](shell::DeviceItem&, shell::ShellDialog* window, bool pause) {
    calls.push_back({0, true, window, pause});
    logged();
    return answer;
  };
  int backups = 0;  // none of these screens backs up while it is open
  handlers.backupFromEvent = [&](int, const DeviceEventRecord*, shell::ShellDialog*, bool) {
    ++backups;
  };
  rig.services.events = &handlers;

  const Screen backupOption{"backup option", [](shell::CMainDlg& m) {
                              return std::make_unique<screens::CBackupOpDlg>(&m);
                            }};
  const Screen backupProgress{"backup progress", [&](shell::CMainDlg& m) {
                                return std::make_unique<screens::CBackupProcDlg>(rig.device(2), &m);
                              }};
  const Screen eventLog{
      "event log",
      [](shell::CMainDlg& m) {
        auto d = std::make_unique<screens::CNotifyLogDlg>(&m);
        d->show();
        return d;
      },
      [](shell::ShellDialog&) { return -1; },
      [](shell::ShellDialog& d) {
        return static_cast<screens::CNotifyLogDlg&>(d).List()->topLevelItemCount();
      }};
  const Screen pictures{"picture browser", [](shell::CMainDlg& m) {
                          return std::make_unique<screens::CPictureDlg>(&m);
                        }};
  const Screen recordings{
      "recordings", [](shell::CMainDlg& m) { return std::make_unique<screens::CVideoDlg>(&m); },
      resultOf<screens::CVideoDlg>()};
  const Screen playback{
      "playback",
      [](shell::CMainDlg& m) { return std::make_unique<screens::CVideoPlayDlg>("none.qmx", &m); },
      resultOf<screens::CVideoPlayDlg>()};
  // Its result: the slot of the event whose backup it leaves to the live view.
  const Screen videoOption{
      "video option",
      [](shell::CMainDlg& m) { return std::make_unique<live::COptionDlg>(&m, 0, 0); },
      [](shell::ShellDialog& d) {
        auto& option = static_cast<live::COptionDlg&>(d);
        return option.BackupAsked() ? option.EventSlot() : -1;
      }};

  struct Case {
    const Screen& screen;
    Kind kind;
    int answer;
    bool logs;
    bool closes;        // with the accepted-event flag unless for a backup
    int result;         // the screen's result field afterwards (-1: none)
    int rowsAdded = 0;  // event log: rows the answer brought
  };
  const Case cases[] = {
      // A backup is never interrupted: the event is only logged.
      {backupOption, Kind::DeviceEvent, screens::kNotifyNothing, true, false, -1},
      {backupProgress, Kind::DeviceEvent, screens::kNotifyNothing, true, false, -1},
      {eventLog, Kind::PhoneTrigger, screens::kNotifyAccept, false, true, -1},
      {eventLog, Kind::PhoneTrigger, screens::kNotifyNothing, true, false, -1, 1},
      {eventLog, Kind::DeviceEvent, screens::kNotifyLogged, true, false, -1, 1},
      {pictures, Kind::PhoneTrigger, screens::kNotifyAccept, false, true, -1},
      {pictures, Kind::PhoneTrigger, screens::kNotifyNothing, false, false, -1},
      {recordings, Kind::PhoneTrigger, screens::kNotifyAccept, false, true, 1},
      {recordings, Kind::PhoneTrigger, screens::kNotifyNothing, false, false, 0},
      {playback, Kind::PhoneTrigger, screens::kNotifyAccept, false, true, 1},
      {playback, Kind::PhoneTrigger, screens::kNotifyNothing, false, false, 0},
      {videoOption, Kind::PhoneTrigger, screens::kNotifyAccept, false, true, -1},
      {videoOption, Kind::PhoneTrigger, screens::kNotifyNothing, false, false, -1},
      // The backup runs in the live view after the small dialog closed.
      {videoOption, Kind::DeviceEvent, screens::kNotifyBackup, false, true, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.screen.name) +
                 (c.kind == Kind::DeviceEvent ? " device event" : " phone trigger") + " answer " +
                 std::to_string(c.answer));
    std::unique_ptr<shell::ShellDialog> dialog = c.screen.make(main);
    bool closed = false;
    QObject::connect(dialog.get(), &QDialog::finished, [&] { closed = true; });
    const int rows = c.screen.rows(*dialog);
    calls.clear();
    answer = c.answer;
    logs = c.logs;
    platform::Message message{};
    if (c.kind == Kind::DeviceEvent) {
      auto* record = static_cast<DeviceEventRecord*>(std::calloc(1, sizeof(DeviceEventRecord)));
      message = {WM_DEVICE_EVENT, 3u, reinterpret_cast<intptr_t>(record)};
    } else {
      message = {shell::WM_PHONE_TRIGGER, 0u, 2};
    }
    const bool taken = dialog->OnRoutedMessage(message);
    if (!taken && c.kind == Kind::DeviceEvent) std::free(reinterpret_cast<void*>(message.lParam));
    EXPECT_TRUE(taken) << "the router would drop it";
    EXPECT_EQ(calls.size(), 1u) << "the notify routine runs once";
    if (calls.size() != 1) continue;
    EXPECT_EQ(calls[0].phone, c.kind == Kind::PhoneTrigger);
    EXPECT_EQ(calls[0].slot, c.kind == Kind::DeviceEvent ? 3 : 0);
    EXPECT_EQ(calls[0].window, dialog.get());
    EXPECT_FALSE(calls[0].pauseLive);
    EXPECT_EQ(closed, c.closes);
    EXPECT_EQ(dialog->AcceptedEvent(), c.closes && c.answer != screens::kNotifyBackup);
    EXPECT_EQ(c.screen.result(*dialog), c.result);
    EXPECT_EQ(c.screen.rows(*dialog), rows + c.rowsAdded);
    EXPECT_EQ(backups, 0);
  }
  rig.services.events = before;
}

// The real notify routine over a monitored device of the simulator: an event
// that comes while the backup option dialog is open is written to the Notify
// database and rings, no popup covers the backup, and the device is monitored
// again.
TEST(ScreenEvents, AnEventDuringABackupIsLoggedWithItsSound) {
  protocol_test::DevSim sim(monitoredDeviceSettings());
  ASSERT_NE(sim.port(), 0);
  MonitorRig rig(deviceList({deviceElement(2, "Front", sim.port(), 1)}));
  shell::CMainDlg& w = rig.make(shell::kOptionPlaySound);
  ASSERT_TRUE(waitFor([&] { return w.StartupDone(); }));
  ASSERT_TRUE(rig.loginsSettled());
  ASSERT_EQ(rig.device(2).state, shell::kStateMonitoring);
  const auto held = [&] {
    size_t n = 0;
    for (const auto& r : sim.requests())
      if (r.method == "HELD") ++n;
    return n;
  };
  ASSERT_TRUE(waitFor([&] { return held() >= 1; }));
  shell::Databases().notify.DeleteRecord(true, 0, nullptr);
  platform::FakeAudio::clearPlayed();

  rig.monitoring->SetBackupRunning(true);
  bool popup = false;
  onModal<screens::CMonitorDlg>([&](screens::CMonitorDlg& p) {
    popup = true;
    p.reject();
  });
  screens::CBackupOpDlg option(&w);
  option.fromEvent = 1;
  option.channelValue = 1;
  option.startTime = at(2026, 12, 16, 10, 0, 0);
  option.show();
  ASSERT_EQ(pushEvent(sim.port(), "time=2026/12/16%2010:11:12&channel=0x0004"), 1);
  ASSERT_TRUE(waitFor([] { return shell::Databases().notify.Count() == 1; }));
  EXPECT_TRUE(platform::FakeAudio::waitPlayed(1000, 20000)) << "the event rings";
  shell::NotifyRecord r;
  shell::Databases().notify.ResetPosition();
  ASSERT_TRUE(shell::Databases().notify.ReadRecord(shell::kReadFirst, 0, r));
  EXPECT_EQ(r.channelMask, 0x0004);
  EXPECT_EQ(r.deviceTime.wMinute, 11);
  EXPECT_TRUE(option.isVisible()) << "the backup goes on";
  ASSERT_TRUE(waitFor([&] { return held() >= 2; })) << "monitored again";
  EXPECT_FALSE(popup);
  option.reject();
  rig.monitoring->SetBackupRunning(false);
}

// An event backup with no room in the video store: the main window's screens
// say the disk is full, the live view's own event backups that it has no
// memory; either way no backup dialog opens and the device is monitored again.
TEST(ScreenEvents, AnEventBackupWithoutRoomSaysWhy) {
  protocol_test::DevSim sim(monitoredDeviceSettings());
  ASSERT_NE(sim.port(), 0);
  MonitorRig rig(deviceList({deviceElement(2, "Front", sim.port(), 1)}));
  shell::CMainDlg& w = rig.make();
  ASSERT_TRUE(waitFor([&] { return w.StartupDone(); }));
  ASSERT_TRUE(rig.loginsSettled());
  shell::DeviceItem& device = rig.device(2);
  ASSERT_EQ(device.state, shell::kStateMonitoring);
  const auto held = [&] {
    size_t n = 0;
    for (const auto& r : sim.requests())
      if (r.method == "HELD") ++n;
    return n;
  };
  ASSERT_TRUE(waitFor([&] { return held() >= 1; }));
  shell::SetFreeSpaceProbe([](const std::filesystem::path&) { return uint64_t{1} << 20; });
  shell::EventScreens& events = *rig.services.events;
  struct Case {
    const char* name;
    std::function<void(int slot, const DeviceEventRecord& record)> backup;
    std::string text;
  };
  const Case cases[] = {
      {"a screen of the main window",
       [&](int slot, const DeviceEventRecord& record) {
         events.BackupFromEvent(slot, &record, &w, false);
       },
       "Disk is full!"},
      {"the live view after its video options",
       [&](int slot, const DeviceEventRecord& record) {
         events.BackupFromViewDialog(slot, &record, &w);
       },
       "There isn't enough memory!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaughtBoxes boxes;
    bool opened = false;
    onModal<screens::CBackupOpDlg>([&](screens::CBackupOpDlg& d) {
      opened = true;
      d.reject();
    });
    DeviceEventRecord record{};
    record.wChannelMask = 0x0001;
    record.stTime = at(2026, 12, 16, 10, 11, 12);
    const size_t streams = held();
    c.backup(device.session, record);
    EXPECT_EQ(boxes.seen, std::vector<std::string>{c.text});
    EXPECT_FALSE(opened);
    EXPECT_FALSE(rig.monitoring->BackupRunning());
    EXPECT_TRUE(waitFor([&] { return held() > streams; })) << "its monitor login started again";
    ASSERT_TRUE(waitFor([&] { return device.state == shell::kStateMonitoring; }));
  }
  shell::SetFreeSpaceProbe(nullptr);
}

}  // namespace
