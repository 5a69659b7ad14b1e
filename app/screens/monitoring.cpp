#include "app/screens/monitoring.h"

#include <QApplication>
#include <QDateTime>
#include <QLabel>
#include <QLocale>
#include <cstring>
#include <memory>

#include "app/screens/backup_dialogs.h"
#include "app/screens/device_login.h"
#include "app/screens/event_log.h"
#include "app/screens/event_popup.h"
#include "app/screens/picture_browser.h"
#include "app/screens/search_dialogs.h"
#include "app/screens/video_screens.h"
#include "app/shell/controls/tree_ctrl_ex.h"
#include "app/shell/main_window/main_window_logic.h"
#include "app/shell/message_router.h"
#include "app/shell/program_state.h"
#include "app/shell/screen_factors.h"
#include "app/shell/strings.h"
#include "app/shell/warnings.h"
#include "app/shell/wave_file.h"
#include "common/helpers.h"
#include "platform/text/text.h"

namespace screens {
namespace fs = std::filesystem;
using shell::DeviceItem;

namespace {

// The live view of an accepted event opens the event's first channel.
DeviceItem* openingEventChannel(const AcceptedEvent& event) {
  const uint16_t mask = event.slot != 0 ? event.record.wChannelMask : 0;
  event.device->eventChannel = 0;
  for (int n = 0; n < 16; ++n) {
    if (mask & (1u << n)) {
      event.device->eventChannel = static_cast<uint8_t>(n + 1);
      break;
    }
  }
  return event.device;
}

constexpr int kEventSoundMs = 3000;  // timer 6
// The worker gets this long to finish its work when monitoring ends.
constexpr int kLoginStopWaitMs = 10000;

}  // namespace

std::mutex& MediaStoreLock() {
  static std::mutex lock;
  return lock;
}

bool VideoStoreHasRoom() {
  return shell::HasRoomForVideo(shell::Program().videoFolder);
}

platform::SystemTime LocalTimeNow() {
  return platform::localTime();
}

QString FormatDateTime(const platform::SystemTime& t, const QString& separator) {
  const QDate date(t.wYear, t.wMonth, t.wDay);
  const QTime time(t.wHour, t.wMinute, t.wSecond);
  const QLocale locale;
  return locale.toString(date, QLocale::ShortFormat) + separator +
         locale.toString(time, QLocale::LongFormat).section(' ', 0, 0);
}

Monitoring::Monitoring(shell::ProgramServices& services) : services_(services) {
  logins_ = std::make_unique<MonitorLoginWorker>([this](const MonitorLoginResult& result) {
    // Worker thread: only queued; the worker clears this before `this` goes.
    QMetaObject::invokeMethod(
        this, [this, result] { onLoginResult(result); }, Qt::QueuedConnection);
  });
  if (!logins_->Start()) shell::Warn("the monitor login thread cannot run");
  soundTimer_.setSingleShot(true);
  connect(&soundTimer_, &QTimer::timeout, this,
          [] { common::PlayWaveFile(shell::Program().eventSound, nullptr); });
  services_.events = this;
  shell::MessageRouter::SetRelease(kMsgDownloadStatus, &ReleaseDownloadMessage);
  CallbackPair pair{reinterpret_cast<void*>(&Monitoring::OnLiveEvent), this};
  LiveRegCallback(0, &pair, nullptr);
  installed_ = true;
}

Monitoring::~Monitoring() {
  Detach();
  logins_->Stop(kLoginStopWaitMs);
}

bool Monitoring::MonitorAgain(DeviceItem& device, bool add) {
  // A device that has no place among the four is not logged in again as a
  // monitor: before the start-up logins have given it its place they log it
  // in themselves, and a login outside the map would be one whose events no
  // popup ever finds.
  if (!add && !FindMonitorKey(device)) return false;
  return StartMonitor(shell::MessageRouter::Poster(), device, add, true);
}

void Monitoring::RunListScreen(shell::CMainDlg& m, int command) {
  std::unique_ptr<shell::ShellDialog> dialog;
  if (command == shell::kCmdEventLog)
    dialog = std::make_unique<CNotifyLogDlg>(&m);
  else if (command == shell::kCmdPictures)
    dialog = std::make_unique<CPictureDlg>(&m);
  else if (command == shell::kCmdRecordings)
    dialog = std::make_unique<CVideoDlg>(&m);
  else
    return;
  const int result = m.RunChild(*dialog);
  if (m.AcceptedInside(*dialog, result)) return;
  m.AfterChild();
}

int Monitoring::HandleNotify(int slot, const DeviceEventRecord* record, shell::ShellDialog* window,
                             bool pauseLive) {
  return HandleNotifyMessage(slot, record, nullptr, window, pauseLive);
}

int Monitoring::HandlePhoneTrigger(DeviceItem& device, shell::ShellDialog* window, bool pauseLive) {
  return HandleNotifyMessage(0, nullptr, &device, window, pauseLive);
}

void Monitoring::BackupFromEvent(int slot, const DeviceEventRecord* record,
                                 shell::ShellDialog* window, bool pauseLive) {
  BackupFromEvent(slot, record, window, pauseLive, shell::text::kDiskFull);
}

void Monitoring::BackupFromViewDialog(int slot, const DeviceEventRecord* record,
                                      shell::ShellDialog* view) {
  BackupFromEvent(slot, record, view, false, shell::text::kNotEnoughMemory);
}

DeviceItem* Monitoring::TakeAcceptedDevice() {
  const std::optional<AcceptedEvent> first = TakeAccepted();
  return first ? openingEventChannel(*first) : nullptr;
}

int Monitoring::FreeOldRecordings() {
  return screens::FreeOldRecordings();
}

int Monitoring::RemoteSearch(shell::ShellDialog& view, DeviceItem& device,
                             std::function<void()> stopRecorderPlayback) {
  return screens::RemoteSearch(view, device, std::move(stopRecorderPlayback));
}

void Monitoring::Forget(const DeviceItem& device) {
  // A deleted device leaves every list that points at it.
  std::erase_if(accepted_, [&](const AcceptedEvent& e) { return e.device == &device; });
  failed_.erase(const_cast<DeviceItem*>(&device));
  paused_.erase(const_cast<DeviceItem*>(&device));
  cancelLogin(const_cast<DeviceItem&>(device));
}

void Monitoring::Detach() {
  if (installed_) {
    CallbackPair none{nullptr, nullptr};
    LiveRegCallback(0, &none, nullptr);
    if (services_.events == this) services_.events = nullptr;
    installed_ = false;
  }
  soundTimer_.stop();
  accepted_.clear();
  failed_.clear();
  paused_.clear();
  // Logins still on their way are logged out when they arrive.
  pending_.clear();
  delete startupBox_.data();
}

void Monitoring::StopForExit() {
  Detach();
  logins_->Stop(kLoginStopWaitMs, true);
}

void Monitoring::setLook(DeviceItem& device, uint8_t image) {
  device.image = device.selectedImage = image;
  if (mainWindow()) mainWindow()->RefreshItemLook(device);
}

void Monitoring::saveMonitorMark(DeviceItem& device, bool on) {
  if (!mainWindow()) return;
  mainWindow()->List().SetItemAttribute(device, "monitor", on ? "1" : "0");
  mainWindow()->List().Save();
}

void Monitoring::addToMap(DeviceItem& device) {
  auto& map = mainWindow()->Monitors();
  if (std::find(map.begin(), map.end(), &device) == map.end()) map.push_back(&device);
}

bool Monitoring::designate(DeviceItem& device) {
  device.monitor = 1;
  if (FindMonitorKey(device)) return false;
  addToMap(device);
  return true;
}

bool Monitoring::StartMonitor(platform::MsgTarget window, DeviceItem& device, bool add,
                              bool keepOnFailure) {
  return queueLogin(window, device, add, keepOnFailure, false, false);
}

bool Monitoring::LoginPending(const DeviceItem& device) const {
  return pending_.count(const_cast<DeviceItem*>(&device)) != 0;
}

bool Monitoring::queueLogin(platform::MsgTarget window, DeviceItem& device, bool add,
                            bool keepOnFailure, bool tellFailure, bool startup) {
  if (!mainWindow()) return false;
  device.eventPending = 0;
  if (inLiveView(device)) {
    // The view has the device's own login, and the device record keeps one
    // session: a monitor login now would take it over under the view. The
    // device waits among the paused ones, which the main window logs in again
    // after the view.
    if (add) designate(device);
    markPaused(device);
    return true;
  }
  if (device.state == shell::kStateMonitoring) {
    // The device's monitor login is up and serves this request: a second one
    // would take the session field over and leave the first session, with
    // its event stream, logged in where no event of it reaches the user.
    if (add) designate(device);
    return true;
  }
  if (auto it = pending_.find(&device); it != pending_.end()) {
    // One login at a time per device: the one on its way serves this request.
    PendingLogin& p = it->second;
    if (add && !FindMonitorKey(device)) p.addedToMap = designate(device);
    p.keepOnFailure = p.keepOnFailure || keepOnFailure;
    p.tellFailure = p.tellFailure || tellFailure;
    return true;
  }
  // The place among the four is taken now, so no other login takes it meanwhile.
  const bool placed = add && designate(device);
  MonitorLoginJob job;
  job.ticket = nextTicket_++;
  job.params = DeviceLoginParams(device);
  job.params.dwConnectMode = 1;
  job.window = window;
  PendingLogin p;
  p.ticket = job.ticket;
  p.keepOnFailure = keepOnFailure;
  p.tellFailure = tellFailure;
  p.startup = startup;
  p.addedToMap = placed;
  pending_[&device] = p;
  logins_->QueueLogin(job);
  return true;
}

void Monitoring::cancelLogin(DeviceItem& device) {
  auto it = pending_.find(&device);
  if (it == pending_.end()) return;
  const bool startup = it->second.startup;
  pending_.erase(it);
  if (startup) startupLoginDone();
}

void Monitoring::onLoginResult(const MonitorLoginResult& r) {
  const bool session = r.slot >= 1 && r.slot <= kViewhubSlots;
  auto it = std::find_if(pending_.begin(), pending_.end(),
                         [&](const auto& entry) { return entry.second.ticket == r.ticket; });
  if (it == pending_.end() || !mainWindow()) {
    // Given up while it ran (stopped, paused for a live view, deleted).
    if (session) logins_->QueueLogout(r.slot);
    return;
  }
  DeviceItem& device = *it->first;
  const PendingLogin p = it->second;
  pending_.erase(it);
  if (inLiveView(device)) {
    // A live view took the device while this login ran without giving it up
    // here first: the view's session stays the device's, this one goes, and
    // the device is monitored again after the view.
    if (session) logins_->QueueLogout(r.slot);
    markPaused(device);
    if (p.startup) startupLoginDone();
    return;
  }

  if (session) {
    slotEvents_[r.slot] = 0;
    device.channel = r.channelGroup;
    device.session = static_cast<uint8_t>(r.slot);
    device.state = shell::kStateMonitoring;
    device.monitor = 1;
    failed_.erase(&device);
    paused_.erase(&device);
    setLook(device, shell::kImageMonitored);
    saveMonitorMark(device, true);
  } else {
    device.session = 0;
    device.state = shell::kStateIdle;
    if (p.keepOnFailure) {
      // An offline device keeps the user's choice: RefreshMonitors tries again.
      device.monitor = 1;
      failed_.insert(&device);
      setLook(device, shell::kImageMonitored);
    } else {
      if (p.addedToMap) {
        auto& map = mainWindow()->Monitors();
        map.erase(std::remove(map.begin(), map.end(), &device), map.end());
      }
      device.monitor = 0;
      setLook(device, shell::kImageDevice);
      saveMonitorMark(device, false);
    }
  }
  if (p.startup) startupLoginDone();
  if (!session && p.tellFailure)
    shell::ShowMessage(mainWindow(), shell::ToQString(shell::text::kDeviceMonitorFailed));
}

void Monitoring::startupLoginDone() {
  for (const auto& entry : pending_)
    if (entry.second.startup) return;
  delete startupBox_.data();
}

void Monitoring::StopMonitor(DeviceItem& device, bool remove) {
  if (!mainWindow()) return;
  cancelLogin(device);
  if (device.state == shell::kStateMonitoring) {
    logins_->QueueLogout(device.session);
    device.state = shell::kStateIdle;
    device.session = 0;
    device.eventPending = 0;
    if (remove) saveMonitorMark(device, false);
  }
  if (remove) {
    auto& map = mainWindow()->Monitors();
    map.erase(std::remove(map.begin(), map.end(), &device), map.end());
    setLook(device, shell::kImageDevice);
    saveMonitorMark(device, false);
    device.monitor = 0;
    failed_.erase(&device);
    paused_.erase(&device);
  }
}

void Monitoring::StartMonitors() {
  if (!mainWindow()) return;
  const std::vector<DeviceItem*> startup = mainWindow()->List().StartupMonitors();
  if (startup.empty()) return;
  // A box over the tree while the start-up logins run on the worker.
  if (shell::CTreeCtrlEx* tree = mainWindow()->Tree(); tree && tree->isVisible() && !startupBox_) {
    auto* box = new QLabel(QStringLiteral("Monitor login, wait..."), tree->viewport());
    const float f = shell::CurrentScreenFactors().landscapeX;
    const QSize size(static_cast<int>(130 * f), static_cast<int>(24 * f));
    const QRect area = tree->viewport()->rect();
    box->setGeometry(QRect(area.center() - QPoint(size.width() / 2, size.height() / 2), size));
    box->setAlignment(Qt::AlignCenter);
    box->setStyleSheet(QStringLiteral("background: white; color: black; border: 1px solid black"));
    box->show();
    startupBox_ = box;
  }
  for (DeviceItem* device : startup) {
    if (mainWindow()->MonitorCount() >= shell::kMaxLogins) break;
    queueLogin(shell::MessageRouter::Poster(), *device, true, true, false, true);
  }
  startupLoginDone();
}

void Monitoring::RefreshMonitors() {
  if (!mainWindow() || popupOpen_) return;
  takePending();
  const std::vector<DeviceItem*> map = mainWindow()->Monitors();
  for (DeviceItem* device : map) {
    if (device->eventPending && device->state == shell::kStateMonitoring) {
      StopMonitor(*device, false);
      StartMonitor(nullptr, *device, false, true);
    } else if (failed_.count(device) && device->state == shell::kStateIdle &&
               !LoginPending(*device)) {
      StartMonitor(nullptr, *device, false, true);
    }
  }
}

void Monitoring::PauseMonitor(DeviceItem& device) {
  // A designated device is paused before the start-up logins have given it
  // its place among the four as well: their login must not run beside the
  // view's.
  if (!mainWindow() || (!FindMonitorKey(device) && !device.monitor)) return;
  StopMonitor(device, false);
  markPaused(device);
}

void Monitoring::ResumeMonitors() {
  if (!mainWindow()) return;
  const std::vector<DeviceItem*> map = mainWindow()->Monitors();
  for (DeviceItem* device : map) {
    if (!paused_.count(device) || device->state == shell::kStateMonitoring) continue;
    // The live view may still hold the device's login: it ends first.
    if (device->state != shell::kStateIdle && device->state != shell::kStateQueued &&
        device->state != shell::kStateLoggedOut && device->state != shell::kStateLoginFailed)
      continue;
    paused_.erase(device);
    StartMonitor(shell::MessageRouter::Poster(), *device, false, true);
  }
}

void Monitoring::ToggleMonitor(DeviceItem& device) {
  if (!mainWindow()) return;
  if (device.monitor) {
    StopMonitor(device, true);
    return;
  }
  if (mainWindow()->MonitorCount() >= shell::kMaxLogins) {
    shell::ShowMessage(mainWindow(), shell::ToQString(shell::text::kMonitorLimit));
    return;
  }
  // The failure's message comes with the login's result.
  if (!queueLogin(shell::MessageRouter::Poster(), device, true, false, true, false))
    shell::ShowMessage(mainWindow(), shell::ToQString(shell::text::kDeviceMonitorFailed));
}

DeviceItem* Monitoring::FindMonitorBySession(int slot) const {
  if (!mainWindow() || slot <= 0) return nullptr;
  for (DeviceItem* device : mainWindow()->Monitors())
    if (device->state == shell::kStateMonitoring && device->session == slot) return device;
  return nullptr;
}

bool Monitoring::FindMonitorKey(const DeviceItem& device) const {
  if (!mainWindow()) return false;
  const auto& map = mainWindow()->Monitors();
  return std::find(map.begin(), map.end(), &device) != map.end();
}

void Monitoring::OnLiveEvent(int slot, void* user, int) {
  // Viewhub's network thread: one atomic flag of the slot, nothing else. The
  // GUI thread moves it to the slot's device (takePending) before it looks.
  auto* self = static_cast<Monitoring*>(user);
  if (self && slot >= 1 && slot <= kViewhubSlots) self->slotEvents_[slot] = 1;
}

void Monitoring::takePending() {
  if (!mainWindow()) return;
  for (DeviceItem* device : mainWindow()->Monitors()) {
    const int slot = device->session;
    if (device->state != shell::kStateMonitoring || slot < 1 || slot > kViewhubSlots) continue;
    if (slotEvents_[slot].exchange(0)) device->eventPending = 1;
  }
}

bool Monitoring::LogEvent(const DeviceItem& device, const DeviceEventRecord* record) {
  shell::NotifyRecord log;
  log.loggedTime = LocalTimeNow();
  log.device = shell::EventDeviceText(device);
  log.deviceTime = record ? record->stTime : LocalTimeNow();
  log.channelMask = record ? record->wChannelMask : 0;
  if (!common::IsValidPackedDateTime(log.deviceTime)) return false;
  shell::CMediaDatabase& notify = shell::Databases().notify;
  if (!notify.WriteRecord(log, true)) return false;
  notify.Reopen(shell::kNotifyDatabase, true);
  if (mainWindow()) mainWindow()->UpdateCommands();
  emit eventLogged();
  return true;
}

void Monitoring::playEventSound() {
  if (!mainWindow() || !(shell::Program().options.optionFlags & shell::kOptionPlaySound)) return;
  const std::u16string path = platform::utf8ToUtf16(mainWindow()->Folders().eventSound().string());
  common::PlayWaveFile(shell::Program().eventSound, path.c_str());
  if (shell::Program().eventSound)
    soundTimer_.start(static_cast<int>(platform::realWaitMs(kEventSoundMs)));
}

void Monitoring::restartMonitor(DeviceItem& device, platform::MsgTarget window) {
  StopMonitor(device, false);
  StartMonitor(window, device, false, true);
}

int Monitoring::HandleNotifyMessage(int slot, const DeviceEventRecord* record,
                                    DeviceItem* phoneDevice, shell::ShellDialog* window,
                                    bool pauseLive) {
  if (!mainWindow()) return kNotifyNothing;
  DeviceItem* device = nullptr;
  if (slot != 0) {
    if (!record) return kNotifyNothing;
    // An event whose time says it is valid but is not a calendar time is dropped.
    if (record->bMaskValid && !common::IsValidPackedDateTime(record->stTime)) return kNotifyNothing;
    device = FindMonitorBySession(slot);
  } else {
    device = phoneDevice;
    record = nullptr;
  }
  if (!device) return kNotifyNothing;
  device->eventPending = 0;
  const platform::MsgTarget poster = window ? shell::MessageRouter::Poster() : nullptr;

  if (popupOpen_ || backupRunning_) {
    LogEvent(*device, record);
    playEventSound();
    if (slot != 0) restartMonitor(*device, poster);
    return kNotifyNothing;
  }

  if (pauseLive) LiveSpeedModify(1);
  popupOpen_ = true;
  int answer = kAnswerNone;
  {
    CMonitorDlg popup(nullptr);
    popup.messageText = shell::ToQString(device->title);
    popup.eventSound = mainWindow()->Folders().eventSound();
    if (slot != 0)
      popup.backupAllowed = record->bMaskValid;
    else
      popup.phoneFlag = 1;
    popup.exec();
    answer = popup.Answer();
  }
  popupOpen_ = false;
  if (pauseLive) LiveSpeedModify(0);

  int result = kNotifyNothing;
  if (answer == kAnswerAccept) {
    AcceptedEvent accepted;
    accepted.device = device;
    accepted.slot = slot;
    if (record) accepted.record = *record;
    accepted_.push_back(accepted);
    if (slot != 0) {
      // The live view takes the device over; after it, the device is logged
      // in again as a monitor like one paused for a live view.
      StopMonitor(*device, false);
      paused_.insert(device);
    } else {
      device->phonePlayback = 1;
    }
    return kNotifyAccept;
  }
  if (answer == kAnswerBackup) return kNotifyBackup;
  if (answer == kAnswerTimeOut &&
      (shell::Program().options.optionFlags & shell::kOptionLogUnanswered))
    result = LogEvent(*device, record) ? kNotifyLogged : kNotifyNothing;
  if (slot != 0) restartMonitor(*device, poster);
  return result;
}

void Monitoring::BackupFromEvent(int slot, const DeviceEventRecord* record, QWidget* window,
                                 bool pauseLive, std::string_view noRoomText) {
  DeviceItem* device = FindMonitorBySession(slot);
  const platform::MsgTarget poster = window ? shell::MessageRouter::Poster() : nullptr;
  if (!VideoStoreHasRoom()) {
    shell::ShowMessage(window, shell::ToQString(noRoomText));
    if (device) restartMonitor(*device, poster);
    return;
  }
  if (pauseLive) LiveSpeedModify(1);
  if (device && record) {
    backupRunning_ = true;
    BackupRequest request;
    request.channelValue = record->wChannelMask;
    request.start = record->stTime;
    request.optionFromEvent = true;
    request.downloadFromEvent = true;
    RunBackup(*device, request);
    backupRunning_ = false;
    device->state = shell::kStateMonitoring;
  }
  if (device) restartMonitor(*device, poster);
  if (pauseLive) LiveSpeedModify(0);
}

void Monitoring::OpenAcceptedDevice() {
  if (!mainWindow() || accepted_.empty()) return;
  DeviceItem* device = openingEventChannel(accepted_.front());
  accepted_.pop_front();
  device->state = shell::kStateQueued;
  mainWindow()->OpenShowDlg(*device);
  if (mainWindow()->Tree()) mainWindow()->Tree()->setFocus();
}

std::optional<AcceptedEvent> Monitoring::TakeAccepted() {
  if (accepted_.empty()) return std::nullopt;
  AcceptedEvent first = accepted_.front();
  accepted_.pop_front();
  return first;
}

}  // namespace screens
