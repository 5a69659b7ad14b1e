/*
 * Shows one device, or the open members of a group, live in numbered panes and ties their logins,
 * key panels, recording and shutdown together. Login threads post results through a shared box to
 * the view's own thread, where a successful login gets a session, a pane and a frame callback; the
 * commands stay disabled until the login round ends. Sessions obtained here are kept in a map
 * apart from the device's shared session field, and the map decides what the view logs out. Both
 * closing paths, done() and the destructor, go through one shutdown that runs once and ends
 * logins, frames, sessions and the recorder library in that order.
 */
#include "app/screens/live/live_view.h"

#include <QKeyEvent>
#include <QMetaObject>
#include <QPainter>
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "app/screens/device_login.h"
#include "app/screens/live/key_panel.h"
#include "app/screens/live/live_logic.h"
#include "app/screens/live/option_dialog.h"
#include "app/screens/live/session_info.h"
#include "app/screens/live/video_wnd.h"
#include "app/shell/busy_wait.h"
#include "app/shell/controls/command_bar.h"
#include "app/shell/phone/phone_line.h"
#include "app/shell/phone/phone_link.h"
#include "app/shell/program_state.h"
#include "app/shell/screen_factors.h"
#include "app/shell/strings.h"
#include "app/shell/warnings.h"
#include "capturehub/capturehub.h"
#include "common/device_types.h"
#include "platform/text/text.h"

namespace live {

namespace {
constexpr int kStorageCheckMs = 5000;  // timer 200
// Single-shot delay after the shutter file starts; when it ends, PlayWaveFile is called again with
// a null path.
constexpr int kShutterStopMs = 100;    // timer 12

// Accepts null, so callers can pass an empty pane's device directly. A relogging device still
// counts as live, which lets a recording be ended while its connection is being restored.
bool liveState(const shell::DeviceItem* d) {
  return d && d->session &&
         (d->state == shell::kStateLoggedIn || d->state == shell::kStateRelogging);
}

}  // namespace

// Where the login threads post their results. The view clears the receiver
// when it goes; a login that still succeeds after that is logged out at once,
// so no session stays logged in unseen. A session posted but not yet taken by
// the view is kept here too: the view may close (and go) before the posted
// call runs, and its close logs such sessions out.
struct CShowDlg::ResultBox {
  std::mutex mutex;
  CShowDlg* receiver = nullptr;  // mutex
  std::vector<int> posted;       // mutex; sessions on their way to the view
  // Runs on a login thread. The lock is held from the receiver test to the queued call, so close()
  // cannot slip in between and miss a session. The slot enters `posted` before the call is queued
  // because onLoginResult looks for it there. A result without a valid slot is still delivered, as
  // the view must learn of failures.
  void post(const LoginResult& result) {
    const bool session = result.slot >= 1 && result.slot <= kViewhubSlots;
    std::lock_guard lock(mutex);
    if (!receiver) {
      if (session) Logout(static_cast<unsigned char>(result.slot));
      return;
    }
    if (session) posted.push_back(result.slot);
    CShowDlg* view = receiver;
    QMetaObject::invokeMethod(
        view, [view, result] { view->onLoginResult(result); }, Qt::QueuedConnection);
  }
  // False when the session is no longer on its way (the close logged it out).
  bool take(int slot) {
    // Finding the slot and removing it under one lock means either the view or close() gets the
    // session, not both.
    std::lock_guard lock(mutex);
    auto it = std::find(posted.begin(), posted.end(), slot);
    if (it == posted.end()) return false;
    posted.erase(it);
    return true;
  }
  // No more results reach the view; the sessions still on their way go.
  void close() {
    std::vector<int> gone;
    {
      // The swap empties `posted` inside the lock, so a queued result that arrives later fails in
      // take() and is dropped by the view.
      std::lock_guard lock(mutex);
      receiver = nullptr;
      gone.swap(posted);
    }
    // A logout may wait on its session; the login threads need not wait with it.
    for (int slot : gone) Logout(static_cast<unsigned char>(slot));
  }
};

// The view keeps a reference to the item and plain pointers to its devices, so the device tree
// must outlive it. No login starts here; SetUpDialog does that once the dialog is being opened.
CShowDlg::CShowDlg(shell::TreeItem& item, LiveViewContext context, QWidget* parent)
    : ShellDialog(nullptr, parent), item_(item), context_(std::move(context)) {
  setWindowTitle(QStringLiteral("Show"));
  setObjectName(QStringLiteral("liveView"));
  results_ = std::make_shared<ResultBox>();
  results_->receiver = this;

  const shell::ScreenFactors& f = shell::CurrentScreenFactors();
  commands_ = new shell::CommandBar(this, f.landscapeX > 1.0f ? 198 : 197, f.landscapeX,
                                    {{kCmdRotate, QStringLiteral("Rotate")},
                                     {kCmdSingle, QStringLiteral("Single")},
                                     {kCmdQuad, QStringLiteral("Quad")},
                                     {kCmdSequence, QStringLiteral("Seq.")},
                                     {kCmdRecord, QStringLiteral("Rec")},
                                     {kCmdSnapshot, QStringLiteral("Snap")},
                                     {kCmdPanelSwitch, QStringLiteral("Keys")},
                                     {kCmdOptions, QStringLiteral("Option")},
                                     {kCmdDisconnect, QStringLiteral("Disc.")}});
  commands_->onCommand = [this](int command) { OnCommand(command); };

  int switchTime = 0;
  if (item_.kind == shell::kKindDevice) {
    auto& device = static_cast<shell::DeviceItem&>(item_);
    devices_.push_back(&device);
    layout_ = kLayoutSingle;
  } else {
    auto& group = static_cast<shell::GroupItem&>(item_);
    // Null members are skipped, so devices_ has no gaps: with members A, null, B the view holds A
    // at index 0 and B at index 1. The limit applies to member positions, so a null entry uses up
    // one of the kPaneCount places looked at.
    for (int i = 0; i < group.openCount && i < kPaneCount; ++i)
      if (group.openMembers[i]) devices_.push_back(group.openMembers[i]);
    layout_ = kLayoutQuad;
    switchTime = group.switchTime;
  }
  video_ = new CVideoWnd(this, layout_, switchTime);
  // Panes count from 1 and devices_ from 0: the device at index 0 goes to pane 1. Pane 0 means "no
  // pane" throughout this code.
  for (size_t i = 0; i < devices_.size(); ++i) {
    devices_[i]->state = shell::kStateQueued;
    video_->SetDevice(static_cast<int>(i) + 1, devices_[i]);
  }
  video_->onPaneFailed = [this](int session) { onPaneFailed(session); };
  video_->onActivePaneChanged = [this] { UpdateKeyPanels(true); };
  // The double tap obeys the same enable state as the button, so it does nothing while the single
  // layout is already on or the logins are still running.
  video_->onDoubleTapSingle = [this] {
    if (commands_->IsCommandEnabled(kCmdSingle)) OnCommand(kCmdSingle);
  };
  video_->isRecording = [this] { return recording_; };
  video_->onSnapshotSaved = [this] { imageAdded_ = true; };
  video_->playShutter = [this] {
    if (context_.playShutter) {
      context_.playShutter();
      return;
    }
    const std::u16string path = platform::utf8ToUtf16(context_.shutterSound.string());
    common::PlayWaveFile(shutter_, path.c_str());
    shutterStop_.start(kShutterStopMs);
  };
  // Both panels are given video_, so the video window has to exist before them.
  ptzPanel_ = new CCmdWnd(this, kPanelPtz, video_);
  recorderPanel_ = new CCmdWnd(this, kPanelRecorder, video_);
  recorderPanel_->updateKeyPanels = [this](bool rebuild) { UpdateKeyPanels(rebuild); };
  recorderPanel_->remoteSearch = [this] { RemoteSearch(); };
  recorderPanel_->audioChannelChanged = [this](shell::DeviceItem& device, int channel) {
    if (context_.setAttribute) context_.setAttribute(device, "audiochannel", channel);
  };

  const std::u16string videoFolder = platform::utf8ToUtf16(context_.videoFolder.string());
  // The result is remembered so that shutdown closes the recorder library only after a successful
  // start.
  recorderUp_ = RecDllInitial(nullptr, videoFolder.c_str()) == 1;

  storageTimer_.setInterval(kStorageCheckMs);
  connect(&storageTimer_, &QTimer::timeout, this, [this] { onStorageTimer(); });
  shutterStop_.setSingleShot(true);
  connect(&shutterStop_, &QTimer::timeout, this,
          [this] { common::PlayWaveFile(shutter_, nullptr); });

  // The worker's callback holds the box and not the view. The box therefore outlives the view as
  // long as a login thread can still report, and such a late result finds no receiver.
  std::shared_ptr<ResultBox> box = results_;
  logins_ = std::make_unique<LoginWorker>([box](const LoginResult& r) { box->post(r); });
  // Relies on the command numbers being consecutive, 1520 to 1528. finishLogins enables the
  // commands that fit the outcome.
  for (int command = kCmdRotate; command <= kCmdDisconnect; ++command)
    commands_->EnableCommand(command, false);
}

CShowDlg::~CShowDlg() {
  // Covers a view destroyed without done(); after done() this returns at once.
  shutdown();
  if (shutter_) common::WavPlayer_Close(shutter_);
}

void CShowDlg::SetUpDialog() {
  // The resize event this causes lays nothing out, because initialised_ is still false; the
  // explicit relayoutPanes call at the end does the first layout.
  if (QWidget* p = parentWidget(); p && p->isVisible()) resize(p->size());
  if (!logins_->StartMonitorThread()) {
    // The reject is queued, not called directly, so that this setup function returns before the
    // dialog closes.
    shell::ShowMessage(this, shell::ToQString(shell::text::kMonitorEventLoginFailed));
    QMetaObject::invokeMethod(
        this, [this] { reject(); }, Qt::QueuedConnection);
    return;
  }
  std::vector<LoginJob> jobs;
  // The job id is the index in devices_, which deviceOf turns back into the device when the result
  // arrives.
  for (size_t i = 0; i < devices_.size(); ++i)
    jobs.push_back(jobFor(*devices_[i], static_cast<int>(i)));
  if (!logins_->StartLogins(std::move(jobs), video_->ActivePane() != 0)) {
    shell::ShowMessage(this, shell::ToQString(shell::text::kMemoryError));
    QMetaObject::invokeMethod(
        this, [this] { reject(); }, Qt::QueuedConnection);
    return;
  }
  // Set before relayoutPanes, which returns early without it.
  initialised_ = true;
  relayoutPanes();
}

// Serves both kinds of login. The id is an index into devices_ for the opening logins and into
// monitored_ for monitor logins; the result's kind tells which list applies.
LoginJob CShowDlg::jobFor(shell::DeviceItem& d, int id) {
  LoginJob job;
  job.id = id;
  job.params = screens::DeviceLoginParams(d);
  // Channel 1, or the channel of the event the user accepted for this view.
  job.params.bChannelGroup = d.eventChannel ? d.eventChannel : 1;
  // The event channel is used up by one login. With eventChannel 3 this job asks for channel 3 and
  // the next job for the same device asks for channel 1 again.
  d.eventChannel = 0;
  job.params.dwConnectMode = 0;
  // The playback request carries its own copy of the account, address and port, so the login
  // thread need not read the device for it. DisconnectPane sends the matching stop.
  if (d.phonePlayback) {
    job.phonePlayback = true;
    DirectLoginRecord& r = job.startPlayback;
    shell::CopyField(r.chUser, d.user);
    shell::CopyField(r.chPassword, d.password);
    shell::CopyField(r.chHost, d.address);
    std::snprintf(r.chPort, sizeof r.chPort, "%d", d.port);
    r.nCommand = 3;  // start_playback
  }
  return job;
}

shell::DeviceItem* CShowDlg::deviceOf(int id) const {
  // Ids come from results, so anything outside the list gives null and the caller drops the
  // result.
  return id >= 0 && id < static_cast<int>(devices_.size()) ? devices_[static_cast<size_t>(id)]
                                                           : nullptr;
}

// `user` is the view pointer that startRun put in the callback pair. Frames arrive on another
// thread, so the pointer has to stay valid until the session is logged out; shutdown stops the
// frames first and then ends the sessions.
void CShowDlg::OnLiveFrame(void* user, FrameInfoBlock* frame) {
  auto* self = static_cast<CShowDlg*>(user);
  if (self && frame) self->video_->RenderFrame(frame->bChannel, *frame);
}

// A slot outside 1 to kViewhubSlots means the login failed. The device must already have its pane,
// since the pane is synced at the end for success and failure alike.
void CShowDlg::applyLogin(shell::DeviceItem& device, const LoginResult& r) {
  if (r.slot < 1 || r.slot > kViewhubSlots) {
    device.state = shell::kStateLoginFailed;
    device.session = 0;
  } else {
    device.session = static_cast<uint8_t>(r.slot);
    // Recorded in both places: the device's field is what the panes and other screens read, while
    // this map entry is what startRun and DisconnectPane trust as the view's own.
    sessions_[&device] = r.slot;
    // The attribute is written only when the channel really changed, which spares saving the
    // device list at every login.
    if (r.channelGroup != device.channel) {
      device.channel = r.channelGroup;
      if (context_.setAttribute) context_.setAttribute(device, "channel", r.channelGroup);
    }
    device.state = shell::kStateLoggedIn;
  }
  video_->SyncPane(device.pane);
}

void CShowDlg::onLoginResult(const LoginResult& r) {
  // Counted before any early return, so dropped results are counted as well.
  ++loginResults_;
  // A session the close logged out already is not the view's any more (its
  // number may belong to another login by now).
  if (r.slot >= 1 && r.slot <= kViewhubSlots && !results_->take(r.slot)) return;
  // The close took every session still on its way, so a result that reaches a
  // closed view holds none.
  if (shutDown_) return;
  const bool group = item_.kind == shell::kKindGroup;
  switch (r.kind) {
    case LoginResult::kMember: {
      shell::DeviceItem* d = deviceOf(r.id);
      if (!d) return;
      applyLogin(*d, r);
      const bool ok = d->state == shell::kStateLoggedIn;
      // For a single device this step only makes the pane active on success. The rest, including
      // the failure message and the start of the frames, waits for kAllDone in finishLogins.
      if (!group) {
        if (ok) video_->SetActiveIndex(d->pane);
        return;
      }
      if (ok) {
        // Raised before afterDeviceLogin runs, which takes the value 1 to mean the first member
        // that logged in.
        ++loggedIn_;
        if (!video_->ActivePane()) video_->SetActiveIndex(d->pane);
      }
      video_->RedrawPane(d->pane);
      if (!ok) return;
      afterDeviceLogin(*d, LoginResult::kMember);
      startRun(*d);
      return;
    }
    case LoginResult::kAllDone:
      finishLogins();
      return;
    case LoginResult::kMonitor: {
      // Here the id indexes monitored_, not devices_.
      if (r.id < 0 || r.id >= static_cast<int>(monitored_.size())) return;
      shell::DeviceItem& d = *monitored_[static_cast<size_t>(r.id)];
      if (r.slot < 1 || r.slot > kViewhubSlots) {
        d.state = shell::kStateLoginFailed;
        return;
      }
      const int pane = video_->FirstEmptyPane();
      if (!pane) {
        // No pane is free: the session is not kept logged in unseen; the
        // device goes back to background monitoring.
        Logout(static_cast<unsigned char>(r.slot));
        d.session = 0;
        d.state = shell::kStateIdle;
        if (context_.events) context_.events->MonitorAgain(d, false);
        return;
      }
      // The pane is assigned before applyLogin, because that function and afterDeviceLogin work on
      // d.pane.
      video_->SetDevice(pane, &d);
      applyLogin(d, r);
      afterDeviceLogin(d, LoginResult::kMonitor);
      // Quad as the layout command gives it, though a single device's view
      // has that command disabled.
      if (layout_ == kLayoutSingle) setLayoutCommand(kLayoutQuad);
      startRun(d);
      return;
    }
  }
}

// Needs a valid session and pane. Without a login answer it returns after the redraw, leaving the
// model code, camera list, audio and key panels as they were.
void CShowDlg::afterDeviceLogin(shell::DeviceItem& d, int kind) {
  video_->RedrawPane(d.pane);
  const std::optional<LoginBlock> block = LoginAnswer(d.session);
  if (!block) return;
  d.modelCode = block->wWebServer;
  video_->SyncPane(d.pane);  // the pane's channel text follows the device type
  PaneSlot& slot = video_->Slot(d.pane);
  if (common::IsLegacyRecorderType(block->wWebServer)) {
    // Older recorders get a list of the inputs that have a PTZ protocol, stored as camera numbers
    // from 1. If only rows 0 and 2 have one, the list is 1, 3 with count 2. The list stops at 16
    // entries.
    slot.cameras = std::make_unique<PaneCameraList>();
    if (block->nCameraCount != 0)
      for (int row = 0; row < kLoginCameraRows; ++row)
        if (common::IsPtzProtocolCode(block->cameras[row].bProtocol) && slot.cameras->count < 16)
          slot.cameras->cameras[slot.cameras->count++] = static_cast<uint8_t>(row + 1);
    // 255 stands for no camera chosen: the count is at most 16, so UpdateKeyPanels' test `selected
    // < count` fails until a real index is set.
    slot.cameras->selected = 255;
  }
  if (block->bMedia != 0) {
    slot.audio = true;
    d.audioChannel = block->bAudioChannel;
  }
  // In a group only the first member to log in rebuilds the panels, because it becomes the active
  // pane; later members must not change the panels of the pane in use. Single devices and monitor
  // logins rebuild them each time.
  if (kind != LoginResult::kMember || item_.kind != shell::kKindGroup || loggedIn_ == 1)
    UpdateKeyPanels(true);
}

void CShowDlg::startRun(shell::DeviceItem& d) {
  // Reads the view's own session, not the device's field, so the frame callback is not attached to
  // a session that another login owns.
  const int session = ownSession(d);
  if (!session) return;
  CallbackPair pair{reinterpret_cast<void*>(&CShowDlg::OnLiveFrame), this};
  StartRun(static_cast<unsigned char>(session), &pair, nullptr);
}

int CShowDlg::ownSession(const shell::DeviceItem& d) const {
  auto it = sessions_.find(&d);
  return it == sessions_.end() ? 0 : it->second;
}

// Ends the opening round. No session at all closes the view; one logged-in group member switches
// to the single layout and leaves the layout commands disabled; two or more enable them.
void CShowDlg::finishLogins() {
  const bool group = item_.kind == shell::kKindGroup;
  if (!group) {
    shell::DeviceItem& d = *devices_.front();
    if (!d.session) {
      logins_->JoinLoginThread();
      shell::ShowMessage(this, shell::ToQString(shell::text::kLoginFailed));
      reject();
      return;
    }
    afterDeviceLogin(d, LoginResult::kAllDone);
    layout_ = kLayoutSingle;
  } else {
    if (loggedIn_ == 0) {
      logins_->JoinLoginThread();
      shell::ShowMessage(this, shell::ToQString(shell::text::kLoginFailed));
      reject();
      return;
    }
    if (loggedIn_ == 1) {
      video_->ResetLayout(kLayoutSingle);
      layout_ = kLayoutSingle;
    } else {
      for (int c : {kCmdSingle, kCmdQuad, kCmdSequence}) commands_->EnableCommand(c, true);
    }
  }
  // From here on relayoutPanes brackets its work with LiveSpeedModify, and QueueMonitorLogin tells
  // the worker that the view is running.
  running_ = true;
  for (int c : {kCmdRotate, kCmdOptions, kCmdDisconnect}) commands_->EnableCommand(c, true);
  int onMainStore = 1;
  // One check yields two answers: whether there is room, which decides on Rec and Snap, and
  // whether the folder is on the main store, which is passed on to the recorder library.
  const bool room = CheckStorageSpace(context_.videoFolder, &onMainStore) != 0;
  if (room) {
    commands_->EnableCommand(kCmdRecord, true);
    commands_->EnableCommand(kCmdSnapshot, true);
  }
  RecSetWinceRam(onMainStore);
  logins_->JoinLoginThread();
  // Devices whose events were accepted while the logins ran wait for this,
  // for a group as for a single device.
  logins_->WakeIfQueued();
  // Group members were started as their own results came in; a single device has been waiting for
  // this point.
  if (!group) startRun(*devices_.front());
  // Grey Rec and Snap keys alone do not say why.
  if (!room) shell::ShowMessage(this, shell::ToQString(shell::text::kDiskFull));
}

// Collects what is known about the active pane and lets ChooseKeyPanels decide. With no active
// device or no login answer only the layout is filled in and the other inputs keep their defaults.
void CShowDlg::UpdateKeyPanels(bool rebuild) {
  PaneSlot* slot = video_->GetActivePane();
  PanelInputs in;
  in.layout = layout_;
  std::optional<LoginBlock> block;
  if (slot && slot->device) block = LoginAnswer(slot->device->session);
  if (block) {
    in.hasBlock = true;
    in.type = block->wWebServer;
    in.userLevel = block->bUserLevel;
    in.firstInputProtocol = FirstInputProtocol(*block);
    if (common::IsLegacyRecorderType(in.type)) {
      const PaneCameraList* list = slot->cameras.get();
      // An older recorder needs PTZ switched on and a valid selection in its camera list; with a
      // count of 2 only the indexes 0 and 1 pass. Other types are asked through PtzCameraShown.
      in.recorderPtzUsable = list && list->ptzOn && list->count && list->selected < list->count;
    } else {
      in.recorderPtzUsable = PtzCameraShown(slot->device->session) != 0;
    }
  }
  const PanelChoice choice = ChooseKeyPanels(in);
  if (choice.showPtz && rebuild) ptzPanel_->SetPtzDeviceType(in.type);
  if (choice.showRecorder && rebuild) recorderPanel_->SetRecorderDeviceType(in.type);
  // Done even without rebuild: when the switch command is enabled, the PTZ panel may be hidden now
  // and shown later by kCmdPanelSwitch, which sets no device type itself.
  if (choice.enableSwitch) ptzPanel_->SetPtzDeviceType(in.type);
  ptzPanel_->setVisible(choice.showPtz);
  recorderPanel_->setVisible(choice.showRecorder);
  commands_->EnableCommand(kCmdPanelSwitch, choice.enableSwitch);
}

void CShowDlg::OnCommand(int command) {
  // Repeated here because callers other than the command bar can reach this public method.
  if (!commands_->IsCommandEnabled(command)) return;
  switch (command) {
    case kCmdRotate:
      if (context_.rotate)
        context_.rotate(*this);
      else
        resize(height(), width());
      break;
    case kCmdSingle:
      setLayoutCommand(kLayoutSingle);
      break;
    case kCmdQuad:
      setLayoutCommand(kLayoutQuad);
      break;
    case kCmdSequence:
      setLayoutCommand(kLayoutSequence);
      break;
    case kCmdRecord:
      onRecord();
      break;
    case kCmdSnapshot:
      onSnapshot();
      break;
    case kCmdPanelSwitch:
      // Exactly one panel is visible after the switch, whatever the state was before.
      if (ptzPanel_->isVisible()) {
        ptzPanel_->hide();
        recorderPanel_->show();
      } else {
        recorderPanel_->hide();
        ptzPanel_->show();
      }
      break;
    case kCmdOptions:
      onOptions();
      break;
    case kCmdDisconnect:
      onDisconnect();
      break;
    default:
      break;
  }
}

void CShowDlg::setLayoutCommand(int layout) {
  video_->SetLayout(layout);
  // Must precede UpdateKeyPanels, which reads layout_ for its choice.
  layout_ = layout;
  UpdateKeyPanels(true);
  // The command of the current layout is disabled and the other two are enabled: after Quad,
  // Single and Sequence can be chosen. Disconnect is unavailable in the sequence layout.
  commands_->EnableCommand(kCmdSingle, layout != kLayoutSingle);
  commands_->EnableCommand(kCmdQuad, layout != kLayoutQuad);
  commands_->EnableCommand(kCmdSequence, layout != kLayoutSequence);
  commands_->EnableCommand(kCmdDisconnect, layout != kLayoutSequence);
}

// Works as a toggle on recording_, one flag for all panes, so callers that only want to stop must
// test the flag first.
void CShowDlg::onRecord() {
  if (recording_) {
    for (int pane = 1; pane <= kPaneCount; ++pane) {
      const shell::DeviceItem* d = video_->Slot(pane).device;
      if (liveState(d)) EndRecord(d->session, 1, 1);
    }
    recording_ = false;
    storageTimer_.stop();
    video_->update();
    return;
  }
  bool started = false;
  for (int pane = 1; pane <= kPaneCount; ++pane) {
    const shell::DeviceItem* d = video_->Slot(pane).device;
    // Panes that are not live or whose recording does not start are passed over. One success is
    // enough: if pane 1 fails and pane 3 starts, the view counts as recording.
    if (!liveState(d) || StartRecord(d->session, 0) == 0) continue;
    started = true;
    shell::ProgramDatabases& db = shell::Databases();
    if (db.video.IsOpen()) {
      shell::VideoRecord record;
      record.kind = shell::kVideoRecording;
      record.startTime = platform::localTime();
      record.device = d->address;
      char16_t file[260] = {};
      // If no file name is available the database record is still written, with an empty path.
      if (GetFileName(d->session, file)) record.filePath = platform::utf16ToUtf8(file);
      if (db.video.WriteRecord(record, true)) videoAdded_ = true;
    }
  }
  // The flag, the icon and the storage check follow a recording that really
  // started; when none did the user is told.
  if (!started) {
    shell::ShowMessage(this, QStringLiteral("Recording could not start!"));
    return;
  }
  recording_ = true;
  storageTimer_.start();
  video_->update();
}

// The timer runs only during a recording. While there is room it does nothing; otherwise old
// recordings are freed first, and the running one is stopped only if nothing could be freed.
// Without an event handler nothing is freed.
void CShowDlg::onStorageTimer() {
  int onMainStore = 1;
  if (CheckStorageSpace(context_.videoFolder, &onMainStore)) return;
  const int freed = context_.events ? context_.events->FreeOldRecordings() : 0;
  bool stopped = false;
  if (freed == 0) {
    // Kept before onRecord clears the flag, since the message at the end depends on it. onRecord
    // is called only while recording, or it would start a new one.
    stopped = recording_;
    if (recording_) onRecord();
    commands_->EnableCommand(kCmdRecord, false);
  }
  // While a recording runs its button stays usable so it can be stopped.
  commands_->EnableCommand(kCmdSnapshot, false);
  // The files written so far are closed whole and stay listed; the user is
  // told why the recording ended (the timer stopped with it, so once).
  if (stopped) shell::ShowMessage(this, shell::ToQString(shell::text::kDiskFull));
}

void CShowDlg::onSnapshot() {
  video_->TakeSnapshot(context_.imageFolder);
}

void CShowDlg::onOptions() {
  PaneSlot* slot = video_->GetActivePane();
  if (!slot || !slot->device || !slot->device->session) return;
  // Paired with the LiveSpeedModify(0) below; a new early return between the two would leave the
  // modified speed in force.
  LiveSpeedModify(1);
  {
    COptionDlg dialog(this, slot->device->session, slot->device->modelCode);
    // Points to a local dialog, so it is reset before the block ends. The accept and backup
    // answers are handled inside the block because they are read from the dialog.
    optionDialog_ = &dialog;
    // The dialog asks the device first; the view may have closed meanwhile.
    if (dialog.Loaded() && !shutDown_) dialog.exec();
    optionDialog_ = nullptr;
    if (dialog.AcceptedEvent()) {
      QueueMonitorLogin();
    } else if (dialog.BackupAsked() && context_.events) {
      const DeviceEventRecord event = dialog.EventRecord();
      context_.events->BackupFromViewDialog(dialog.EventSlot(), &event, this);
    }
  }
  LiveSpeedModify(0);
  // A view that closed while the dialog was open must not take the message target.
  if (!shutDown_) TakeMessageTarget();
}

// Ends the view's session for this device and empties its pane. With `closing` the result is 0 and
// no other pane is made active; otherwise the panes still live are counted for afterPanesLeft.
int CShowDlg::DisconnectPane(shell::DeviceItem& device, bool closing) {
  // Kept in a local because the pane is still needed after the device has been detached from it.
  const int pane = device.pane;
  if (device.phonePlayback) {
    DirectLoginRecord r{};
    shell::CopyField(r.chUser, device.user);
    shell::CopyField(r.chPassword, device.password);
    shell::CopyField(r.chHost, device.address);
    std::snprintf(r.chPort, sizeof r.chPort, "%d", device.port);
    r.nCommand = 4;  // stop_playback
    // Cleared first: the view may close while the recorder is told, and its
    // closing must not tell it again.
    device.phonePlayback = 0;
    shell::WaitOffWindow([&] { return SetDeviceConfig(0, CFG_SET_DVR_PS01, &r); });
  }
  // The view ends the session its own login gave it, whatever the device's
  // session field says by now: the frame callback given to that session must
  // not outlive the view.
  const int session = ownSession(device);
  sessions_.erase(&device);
  if (session) {
    Logout(static_cast<unsigned char>(session));
    if (recording_) EndRecord(session, 1, 1);
  }
  // A session field that names another login's session is that login's: it
  // stays with its state for the one that ends it, or nobody would.
  const bool recordOurs = device.session == 0 || device.session == session;
  if (recordOurs) device.session = 0;
  int remaining = 0;
  if (closing) {
    if (recordOurs) device.state = shell::kStateIdle;
    if (pane) video_->ClearPane(pane);
  } else {
    if (recordOurs) device.state = shell::kStateLoggedOut;
    // The pane goes whatever state the record keeps.
    video_->ClearPane(pane);
    video_->RedrawPane(pane);
    const PaneFlags live = video_->LivePanes();
    for (bool l : live) remaining += l ? 1 : 0;
    // The pane just left is the starting point for choosing the next active one, and this is done
    // only while some pane is still live.
    if (remaining > 0) video_->SetActivePane(NextActivePane(live, pane));
  }
  device.pane = 0;
  return remaining;
}

// Zero panes close the view. One pane goes to the single layout with the layout commands disabled,
// and two or more keep the present layout.
void CShowDlg::afterPanesLeft(int remaining) {
  if (remaining == 0) {
    reject();
  } else if (remaining == 1) {
    video_->ResetLayout(kLayoutSingle);
    layout_ = kLayoutSingle;
    for (int c : {kCmdSingle, kCmdQuad, kCmdSequence}) commands_->EnableCommand(c, false);
  }
}

void CShowDlg::onDisconnect() {
  PaneSlot* slot = video_->GetActivePane();
  if (!slot || !slot->device || !slot->device->session) return;
  shell::DeviceItem& device = *slot->device;
  const int remaining = DisconnectPane(device, false);
  // The device is handed to background monitoring only after its session here has ended, and
  // before afterPanesLeft, which may close the view.
  if (device.monitor && context_.events) context_.events->MonitorAgain(device, false);
  afterPanesLeft(remaining);
}

void CShowDlg::onPaneFailed(int session) {
  const int pane = video_->PaneOfSession(session);
  // Pane 0 means that no pane shows this session any more, so the report is ignored.
  if (!pane) return;
  shell::DeviceItem& device = *video_->Slot(pane).device;
  device.state = shell::kStateNoImageMemory;
  afterPanesLeft(DisconnectPane(device, false));
}

// Returns 0 only when the accepted device already has a pane here. It returns 1 when a login was
// queued and also when there was no device to take.
int CShowDlg::QueueMonitorLogin() {
  shell::DeviceItem* d = context_.events ? context_.events->TakeAcceptedDevice() : nullptr;
  if (!d) return 1;
  // A device already in a pane is recognised before its state changes.
  if (d->pane >= 1 && d->pane <= kPaneCount && video_->Slot(d->pane).device == d) return 0;
  d->state = shell::kStateQueued;
  int id = -1;
  // A device accepted again gets its earlier index. Entries are not removed from monitored_, so an
  // id in a job still under way keeps naming the same device.
  for (size_t i = 0; i < monitored_.size(); ++i)
    if (monitored_[i] == d) id = static_cast<int>(i);
  if (id < 0) {
    monitored_.push_back(d);
    id = static_cast<int>(monitored_.size()) - 1;
  }
  logins_->QueueMonitor(jobFor(*d, id), running_);
  return 1;
}

void CShowDlg::RemoteSearch() {
  PaneSlot* slot = video_->GetActivePane();
  if (!slot || !slot->device || !slot->device->session || !context_.events) return;
  shell::DeviceItem& device = *slot->device;
  LiveSpeedModify(1);
  // Play on a row first stops what the recorder plays now, as the stop key does.
  const int answer =
      context_.events->RemoteSearch(*this, device, [this] { recorderPanel_->PressKey(2080); });
  // Answer 1 means a device event was accepted during the search, so its login is queued as for
  // the other event sources.
  if (answer == 1) QueueMonitorLogin();
  if (!shutDown_) TakeMessageTarget();
  LiveSpeedModify(0);
}

void CShowDlg::onLoginState(uintptr_t wParam) {
  // The high word is the kind and the low 16 bits are the session: 0x00020003 gives kind 2 for
  // session 3, which sets that pane's device back to logged in.
  const uintptr_t kind = wParam >> 16;
  const int session = static_cast<int>(wParam & 0xFFFF);
  const int pane = video_->PaneOfSession(session);
  if (!pane) return;
  shell::DeviceItem& d = *video_->Slot(pane).device;
  // Only switches between logged in and relogging; a device in another state, such as queued or
  // failed, is left alone.
  if (d.state != shell::kStateLoggedIn && d.state != shell::kStateRelogging) return;
  if (kind == 1)
    d.state = shell::kStateRelogging;
  else if (kind == 2)
    d.state = shell::kStateLoggedIn;
  else
    return;
  video_->RedrawPane(pane);
}

void CShowDlg::onChannelState(uintptr_t wParam, intptr_t lParam) {
  if (wParam == kChannelStateFlagClear) {
    const int pane = video_->PaneOfSession(static_cast<int>(lParam));
    if (!pane) return;
    // Stored with the pane even when it is not active, while the key itself is updated only for
    // the active pane, the one the panel serves.
    video_->Slot(pane).toggles.recorderPtzMode = true;
    if (pane == video_->ActivePane()) recorderPanel_->SetKeyState(2090, true);
  } else if (wParam == kChannelStateCameraShown) {
    const PaneSlot* slot = video_->GetActivePane();
    // Only the active pane matters here, as the key panels show no other.
    if (slot && slot->device && slot->device->session == lParam) UpdateKeyPanels(true);
  }
}

// Returns true when the message has been used up. Without the event screens, device events and
// phone triggers return false.
bool CShowDlg::OnMessage(const platform::Message& message) {
  switch (message.msg) {
    case WM_LIVE_CHANNEL_STATE:
      onChannelState(message.wParam, message.lParam);
      return true;
    case WM_LIVE_LOGIN_STATE:
      onLoginState(message.wParam);
      return true;  // always consumed
    case WM_DEVICE_EVENT: {
      shell::EventScreens* events = context_.events;
      if (!events) return false;
      auto* record = reinterpret_cast<DeviceEventRecord*>(message.lParam);
      const int slot = static_cast<int>(message.wParam);
      const int answer = events->HandleNotify(slot, record, this, true);
      if (answer == 1)
        QueueMonitorLogin();
      else if (answer == 2)
        events->BackupFromEvent(slot, record, this, true);
      // lParam carries a record that the sender allocated with malloc. It is released only after
      // HandleNotify and a possible backup have used it, so neither may be moved below this line.
      std::free(record);
      return true;
    }
    case shell::WM_PHONE_TRIGGER: {
      shell::EventScreens* events = context_.events;
      shell::PhoneLink* phone = shell::CurrentPhoneLink();
      if (!events || !phone) return false;
      shell::DeviceItem* device = phone->DeviceById(static_cast<int>(message.lParam));
      // An unknown device id is ignored, but the message still counts as handled.
      if (device && events->HandlePhoneTrigger(*device, this, true) == 1) QueueMonitorLogin();
      return true;
    }
    default:
      return false;
  }
}

void CShowDlg::relayoutPanes() {
  if (!initialised_) return;
  if (running_) LiveSpeedModify(1);
  commands_->PlaceAtBottom();
  const int w = width();
  const int h = height() - commands_->height();
  const shell::ScreenFactors& f = shell::CurrentScreenFactors();
  // Landscape puts the key panel at the right, portrait below the video. With factor 1, a width of
  // 800 gives a 72 wide strip and 728 for the video; an upright height of 600 gives a 66 high band
  // and 534. Both panels share one rectangle, so switching them moves nothing.
  if (w > h) {
    const int strip = static_cast<int>(72 * f.landscapeX);
    video_->setGeometry(0, 0, std::max(1, w - strip), std::max(1, h));
    ptzPanel_->setGeometry(w - strip, 0, strip, h);
    recorderPanel_->setGeometry(w - strip, 0, strip, h);
  } else {
    const int band = static_cast<int>(66 * f.portraitY);
    video_->setGeometry(0, 0, w, std::max(1, h - band));
    ptzPanel_->setGeometry(0, h - band, w, band);
    recorderPanel_->setGeometry(0, h - band, w, band);
  }
  ptzPanel_->RelayoutKeys();
  recorderPanel_->RelayoutKeys();
  if (running_) LiveSpeedModify(0);
}

void CShowDlg::resizeEvent(QResizeEvent* event) {
  ShellDialog::resizeEvent(event);
  relayoutPanes();
}

void CShowDlg::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor(0, 37, 74));
}

void CShowDlg::keyPressEvent(QKeyEvent* event) {
  // Swallowed because a Qt dialog would otherwise press its default button on Enter or close on
  // Escape.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter ||
      event->key() == Qt::Key_Escape) {
    event->accept();
    return;
  }
  ShellDialog::keyPressEvent(event);
}

void CShowDlg::done(int result) {
  // The sessions and frames end before the base class finishes the dialog; reject() also arrives
  // here.
  shutdown();
  ShellDialog::done(result);
}

void CShowDlg::shutdown() {
  if (shutDown_) return;
  // Set first because the work below can let messages run, as when a recorder is told to stop
  // playback, and a nested close must then return at once.
  shutDown_ = true;
  storageTimer_.stop();
  // A login still talking to its device is not waited for: the window stays
  // usable, and the login's session is logged out when it comes back.
  logins_->Stop(0);
  results_->close();
  video_->StopFrames();
  // Also catches a device whose shared session field is already 0 while the view still holds a
  // session for it.
  for (int pane = 1; pane <= kPaneCount; ++pane)
    if (shell::DeviceItem* d = video_->Slot(pane).device; d && (d->session || ownSession(*d)))
      DisconnectPane(*d, true);
  // Sessions of devices no pane shows any more end as well.
  for (const auto& [device, session] : sessions_) Logout(static_cast<unsigned char>(session));
  sessions_.clear();
  // Cleared only after the loop, since DisconnectPane reads it to decide whether a recording must
  // be ended.
  recording_ = false;
  // The devices live on after the view, and those that did not log in still carry a pane number,
  // so it is reset for all of them.
  for (shell::DeviceItem* d : devices_) d->pane = 0;
  for (shell::DeviceItem* d : monitored_) d->pane = 0;
  running_ = false;
  initialised_ = false;
  // Comes last because the EndRecord calls above still need the recorder library.
  if (recorderUp_) RecDllClose();
  recorderUp_ = false;
}

}  // namespace live
