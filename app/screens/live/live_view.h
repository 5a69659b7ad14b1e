// The live view (CShowDlg): one device or one group of the device tree live,
// in up to four panes, with the command bar (rotate, layouts, recording,
// snapshot, key panel switch, video options, disconnect), the PTZ and
// recorder-key panels, local recording through the recorder library and
// snapshots.
#pragma once

#include <QTimer>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "app/screens/live/live_logins.h"
#include "app/shell/device_items.h"
#include "app/shell/program_services.h"
#include "app/shell/shell_dialog.h"
#include "app/shell/wave_file.h"

namespace shell {
class CommandBar;
}

namespace live {

class CVideoWnd;
class CCmdWnd;
class COptionDlg;

enum LiveCommand : int {
  kCmdRotate = 1520,
  kCmdSingle = 1521,
  kCmdQuad = 1522,
  kCmdSequence = 1523,
  kCmdRecord = 1524,
  kCmdSnapshot = 1525,
  kCmdPanelSwitch = 1526,
  kCmdOptions = 1527,
  kCmdDisconnect = 1528,
};

// What the live view needs of the program around it.
struct LiveViewContext {
  std::filesystem::path imageFolder;
  std::filesystem::path videoFolder;
  std::filesystem::path shutterSound;
  // Monitoring and the event flow (null: none): device events and phone
  // triggers, the accept list, a monitored device whose pane left (or that
  // found no pane) logged in again as a background monitor, old recordings
  // freed when storage runs short, and the recorder's search key.
  shell::EventScreens* events = nullptr;
  // Writes one attribute of a device's Device.xml element and saves the list.
  // A function: the tests record the attributes without a device list.
  std::function<void(shell::DeviceItem& device, const char* name, int value)> setAttribute;
  // The shutter sound after a snapshot (default: the shutter sound file); the
  // tests count the snapshots instead.
  std::function<void()> playShutter;
  // The rotate command; default: the window's width and height swapped.
  std::function<void(QWidget& window)> rotate;
};

class CShowDlg : public shell::ShellDialog {
  Q_OBJECT

 public:
  // `item` is a DeviceItem, or a GroupItem whose open members are filled.
  CShowDlg(shell::TreeItem& item, LiveViewContext context, QWidget* parent = nullptr);
  ~CShowDlg() override;

  // The frame callback given to StartRun (compose thread).
  static void OnLiveFrame(void* user, FrameInfoBlock* frame);

  void OnCommand(int command);
  void UpdateKeyPanels(bool rebuild);
  // Logs a pane's device out; the number of panes still logged in.
  int DisconnectPane(shell::DeviceItem& device, bool closing);
  // After the user accepted a monitored device's event: its login is queued.
  int QueueMonitorLogin();
  // The recorder-key panel's search key: the recorder's disk and event search
  // for the active pane's device.
  void RemoteSearch();

  CVideoWnd* Video() const { return video_; }
  CCmdWnd* PtzPanel() const { return ptzPanel_; }
  CCmdWnd* RecorderPanel() const { return recorderPanel_; }
  shell::CommandBar* Commands() const { return commands_; }
  int Layout() const { return layout_; }
  bool Running() const { return running_; }
  bool Recording() const { return recording_; }
  bool ImageAdded() const { return imageAdded_; }
  bool VideoAdded() const { return videoAdded_; }
  // The option dialog while it is open.
  COptionDlg* OptionDialog() const { return optionDialog_; }
  // Emitted after the login results are applied (tests wait on it).
  int LoginResultsSeen() const { return loginResults_; }

  void done(int result) override;

 protected:
  void SetUpDialog() override;
  bool OnMessage(const platform::Message& message) override;
  void resizeEvent(QResizeEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  struct ResultBox;
  void onLoginResult(const LoginResult& result);
  void applyLogin(shell::DeviceItem& device, const LoginResult& result);
  void afterDeviceLogin(shell::DeviceItem& device, int kind);
  void finishLogins();
  void startRun(shell::DeviceItem& device);
  LoginJob jobFor(shell::DeviceItem& device, int id);
  shell::DeviceItem* deviceOf(int id) const;
  // The Viewhub session this view's login holds for the device, or 0.
  int ownSession(const shell::DeviceItem& device) const;
  void onPaneFailed(int session);
  void onLoginState(uintptr_t wParam);
  void onChannelState(uintptr_t wParam, intptr_t lParam);
  void onRecord();
  void onStorageTimer();
  void onSnapshot();
  void onOptions();
  void onDisconnect();
  void setLayoutCommand(int layout);
  void afterPanesLeft(int remaining);
  void relayoutPanes();
  void shutdown();

  shell::TreeItem& item_;
  LiveViewContext context_;
  std::vector<shell::DeviceItem*> devices_;    // the opened device or the group's members
  std::vector<shell::DeviceItem*> monitored_;  // devices added by the monitor logins
  // The sessions the view's logins hold, by device. The view starts and ends
  // these alone: the device's session field is shared with the monitoring.
  std::map<const shell::DeviceItem*, int> sessions_;
  CVideoWnd* video_ = nullptr;
  CCmdWnd* ptzPanel_ = nullptr;
  CCmdWnd* recorderPanel_ = nullptr;
  shell::CommandBar* commands_ = nullptr;
  COptionDlg* optionDialog_ = nullptr;
  std::shared_ptr<ResultBox> results_;
  std::unique_ptr<LoginWorker> logins_;
  QTimer storageTimer_;  // timer 200
  QTimer shutterStop_;   // timer 12
  common::WavPlayer* shutter_ = nullptr;
  int layout_ = 0;
  int loggedIn_ = 0;  // a group's logged-in counter
  int loginResults_ = 0;
  bool running_ = false;
  bool initialised_ = false;
  bool recording_ = false;
  bool imageAdded_ = false;
  bool videoAdded_ = false;
  bool recorderUp_ = false;
  bool shutDown_ = false;
};

}  // namespace live
