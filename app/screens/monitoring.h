// Background monitoring and the notification flow every screen shares.
//
// Devices marked for monitoring stay logged in to Viewhub with a light monitor
// login (event channel only), at most four together with the live views. An
// event of such a device reaches the screen that is the message target, which
// calls HandleNotifyMessage: the event popup when none runs and no backup runs,
// otherwise the event is only logged in the Notify database (with the sound
// when the option says so). The monitor login of a device that reported an
// event is started again: at once on the silent path, later through the
// event-pending flag and RefreshMonitors (the main window's 60-second timer).
//
// The monitor logins and logouts themselves run on a worker thread
// (MonitorLoginWorker): a device that does not answer must not hold the window
// for the engine's time-outs. The window queues a login and applies its
// result when it arrives; a login the window gave up meanwhile (the device was
// stopped, paused for a live view or deleted) is logged out when it arrives.
//
// GUI thread, except OnLiveEvent (Viewhub's network thread: it sets one atomic
// flag) and FreeOldRecordings (the download writer thread, through Replayhub's
// play callback: it takes the media store lock).
#pragma once

#include <QLabel>
#include <QPointer>
#include <QTimer>
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "app/screens/monitor_logins.h"
#include "app/shell/device_items.h"
#include "app/shell/main_window/main_window.h"
#include "app/shell/media_records.h"
#include "app/shell/program_services.h"
#include "app/shell/shell_dialog.h"
#include "app/shell/strings.h"
#include "platform/time/time.h"
#include "viewhub/viewhub.h"

namespace screens {

// Answers of HandleNotifyMessage.
inline constexpr int kNotifyNothing = 0;
inline constexpr int kNotifyAccept = 1;
inline constexpr int kNotifyBackup = 2;
inline constexpr int kNotifyLogged = 4;

// An event the user accepted in a popup: the live view takes it. The record is
// a copy of our own (the library's goes with its message or its logout).
struct AcceptedEvent {
  shell::DeviceItem* device = nullptr;
  int slot = 0;  // Viewhub slot of the monitor login; 0 for a phone trigger
  DeviceEventRecord record{};
};

// What a backup downloads.
struct DownloadChoice {
  int disk = 255;  // 255: not chosen
  int channel = 1;
  platform::SystemTime start{};
  platform::SystemTime end{};
};

// The one lock of the media store shared with the download writer thread: the
// Video database's walk and deletions and the running download's group file.
std::mutex& MediaStoreLock();

// True when the video folder's file system has more than 10 MiB free
// (shell::HasRoomForVideo; tests replace its probe with shell::SetFreeSpaceProbe).
bool VideoStoreHasRoom();

// The local time now as a calendar time (the platform's clock).
platform::SystemTime LocalTimeNow();
// "%x,%X" of a calendar time in the locale's formats.
QString FormatDateTime(const platform::SystemTime& time, const QString& separator = ",");

class Monitoring : public QObject, public shell::EventScreens {
  Q_OBJECT

 public:
  // Becomes the services' event screens and Viewhub's event callback. The
  // monitor map, list and tree are those of the services' main window.
  explicit Monitoring(shell::ProgramServices& services);
  ~Monitoring() override;

  // Uninstalls what the constructor installed and forgets the accepted
  // events, retries and pauses.
  void Detach();
  // The program's end, once the main window has saved what it keeps: Detach,
  // and the login thread stopped without waiting for a login that is still
  // waiting on its device.
  void StopForExit();

  // Queues a monitor login; its result is applied when it arrives (the
  // device's state becomes monitoring, or it failed). false when it cannot be
  // queued. A device whose monitor login is up, queued or running keeps that
  // one: a device has one monitor login at most. With addToMap the device
  // takes its place among the four at once. keepOnFailure: a failed device
  // stays designated and in the map (an offline device is tried again).
  bool StartMonitor(platform::MsgTarget window, shell::DeviceItem& device, bool addToMap,
                    bool keepOnFailure);
  // The device's monitor login is queued or running.
  bool LoginPending(const shell::DeviceItem& device) const;
  size_t LoginsPending() const { return pending_.size(); }
  void StopMonitor(shell::DeviceItem& device, bool remove) override;
  bool MonitorAgain(shell::DeviceItem& device, bool add) override;
  void StartMonitors() override;
  void RefreshMonitors() override;
  // The tree menu's "&Monitor" on a device.
  void ToggleMonitor(shell::DeviceItem& device) override;
  // The monitored device logged in on Viewhub slot `slot`, or null.
  shell::DeviceItem* FindMonitorBySession(int slot) const;
  bool FindMonitorKey(const shell::DeviceItem& device) const;
  // A monitor paused for a live view (logged out, kept in the map) and, after
  // the live view, every paused one logged in again.
  void PauseMonitor(shell::DeviceItem& device) override;
  void ResumeMonitors() override;
  void RunListScreen(shell::CMainDlg& main, int command) override;

  // A device event (slot not 0, record given) or a phone trigger (slot 0,
  // phoneDevice given).
  int HandleNotifyMessage(int slot, const DeviceEventRecord* record, shell::DeviceItem* phoneDevice,
                          shell::ShellDialog* window, bool pauseLive);
  int HandleNotify(int slot, const DeviceEventRecord* record, shell::ShellDialog* window,
                   bool pauseLive) override;
  int HandlePhoneTrigger(shell::DeviceItem& device, shell::ShellDialog* window,
                         bool pauseLive) override;
  // `noRoomText`: what a video store without room for the backup says.
  void BackupFromEvent(int slot, const DeviceEventRecord* record, QWidget* window, bool pauseLive,
                       std::string_view noRoomText);
  void BackupFromEvent(int slot, const DeviceEventRecord* record, shell::ShellDialog* window,
                       bool pauseLive) override;
  void BackupFromViewDialog(int slot, const DeviceEventRecord* record,
                            shell::ShellDialog* view) override;
  // The accept action: the first accepted device into the live view.
  void OpenAcceptedDevice() override;
  // The live view takes the accepted events in order.
  std::optional<AcceptedEvent> TakeAccepted();
  shell::DeviceItem* TakeAcceptedDevice() override;
  size_t AcceptedCount() const { return accepted_.size(); }
  // A device about to be deleted: its accepted events and retry marks go.
  void Forget(const shell::DeviceItem& device) override;
  int FreeOldRecordings() override;
  int RemoteSearch(shell::ShellDialog& view, shell::DeviceItem& device,
                   std::function<void()> stopRecorderPlayback) override;

  // The Notify database's record of an event; false when its time is not a
  // valid calendar time or the write failed.
  bool LogEvent(const shell::DeviceItem& device, const DeviceEventRecord* record);

  bool PopupOpen() const { return popupOpen_; }
  void SetPopupOpen(bool open) { popupOpen_ = open; }
  bool BackupRunning() const { return backupRunning_; }
  void SetBackupRunning(bool running) override { backupRunning_ = running; }

  // Viewhub's LiveEventCallback (user: this object).
  static void OnLiveEvent(int slot, void* user, int reserved);

 signals:
  // The Notify database gained a record (the event log refills).
  void eventLogged();

 private:
  void playEventSound();
  void setLook(shell::DeviceItem& device, uint8_t image);
  void saveMonitorMark(shell::DeviceItem& device, bool on);
  void restartMonitor(shell::DeviceItem& device, platform::MsgTarget window);
  void addToMap(shell::DeviceItem& device);
  void takePending();
  // A live view shows the device (or waits for its login to show it): the
  // view's login owns the device's session until the view lets it go.
  static bool inLiveView(const shell::DeviceItem& device) { return device.pane != 0; }
  // Marks the device monitored and gives it its place among the four where it
  // has none; whether it took a place just now.
  bool designate(shell::DeviceItem& device);
  // The device waits to be logged in again after a view; a failure it had is
  // no longer its state.
  void markPaused(shell::DeviceItem& device) {
    paused_.insert(&device);
    failed_.erase(&device);
  }
  struct PendingLogin {
    uint64_t ticket = 0;
    bool addedToMap = false;  // this request put the device into the map
    bool keepOnFailure = false;
    bool tellFailure = false;  // the menu's "Device monitor failed!"
    bool startup = false;      // one of the start-up logins under the box
  };
  bool queueLogin(platform::MsgTarget window, shell::DeviceItem& device, bool add,
                  bool keepOnFailure, bool tellFailure, bool startup);
  void onLoginResult(const MonitorLoginResult& result);
  void cancelLogin(shell::DeviceItem& device);
  void startupLoginDone();

  shell::CMainDlg* mainWindow() const { return services_.mainWindow; }

  shell::ProgramServices& services_;
  bool installed_ = false;
  bool popupOpen_ = false;
  bool backupRunning_ = false;
  std::deque<AcceptedEvent> accepted_;
  // Designated devices whose last monitor login failed: RefreshMonitors tries
  // them again (a monitor paused for a live view is not among them).
  std::set<shell::DeviceItem*> failed_;
  std::set<shell::DeviceItem*> paused_;
  // Monitor logins queued or running, by device; the ticket tells a result of
  // this request from one of a request given up before.
  std::map<shell::DeviceItem*, PendingLogin> pending_;
  uint64_t nextTicket_ = 1;
  QPointer<QLabel> startupBox_;  // "Monitor login, wait..." while start-up logins run
  std::unique_ptr<MonitorLoginWorker> logins_;
  QTimer soundTimer_;  // timer 6: the silent path's sound lasts 3 s
  // Set by OnLiveEvent on Viewhub's network thread, by Viewhub slot.
  std::array<std::atomic<uint8_t>, kViewhubSlots + 1> slotEvents_{};
};

}  // namespace screens
