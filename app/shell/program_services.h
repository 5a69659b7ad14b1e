// The program's services: what the main window and the screens call of the
// screens built above the shell and of the libraries the shell does not link.
// main() makes the one object, fills it and hands it to the main window by
// reference; the screens the main window runs reach it through the window.
//
// The shell is built below the screens, so it knows monitoring and the tree
// editing by the interfaces below (screens::Monitoring and shell::TreeEditing
// implement them). The function members are where a library export stands or
// where the tests put a fake of their own; each says which.
#pragma once

#include <QString>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "app/shell/dialogs/lan_search.h"
#include "viewhub/viewhub.h"

namespace shell {

class CMainDlg;
class ShellDialog;
struct DeviceItem;
struct TreeItem;

// What a live view reports when it closes.
struct LiveViewOutcome {
  bool savedSnapshot = false;
  bool savedRecording = false;
};

// Background monitoring and the event flow every screen shares
// (screens::Monitoring). The shell's tests implement it with fakes.
class EventScreens {
 public:
  virtual ~EventScreens() = default;

  // The main window's monitors: the start-up logins, the periodic restart of
  // monitors that reported an event, a monitor paused for a live view and the
  // paused ones logged in again after it, the tree menu's "&Monitor", and the
  // accept action of an event the user accepted.
  virtual void StartMonitors() = 0;
  virtual void RefreshMonitors() = 0;
  virtual void PauseMonitor(DeviceItem& device) = 0;
  virtual void ResumeMonitors() = 0;
  virtual void ToggleMonitor(DeviceItem& device) = 0;
  virtual void OpenAcceptedDevice() = 0;
  // A monitor login stopped (with `remove`: out of the map, its look and
  // designation cleared) and started again (with `add`: into the map;
  // without, only a device that has its place in the map); the tree editing
  // and the live view use them for a device that is deleted, whose
  // connection changed, or that a live view let go.
  virtual void StopMonitor(DeviceItem& device, bool remove) = 0;
  virtual bool MonitorAgain(DeviceItem& device, bool add) = 0;
  // A device leaves the list: monitoring forgets it (its accepted events).
  virtual void Forget(const DeviceItem& device) = 0;
  // The list screens: 910 pictures, 911 recordings, 912 event log.
  virtual void RunListScreen(CMainDlg& main, int command) = 0;

  // The routine every screen calls for a device event: 1 accept, 2 backup,
  // 4 an unanswered event was logged, 0 otherwise.
  virtual int HandleNotify(int slot, const DeviceEventRecord* record, ShellDialog* window,
                           bool pauseLive) = 0;
  // The event backup a screen asked for with answer 2.
  virtual void BackupFromEvent(int slot, const DeviceEventRecord* record, ShellDialog* window,
                               bool pauseLive) = 0;
  // The event backup the live view (or its recorder search) runs after its
  // dialog closed for one: a video store without room tells "There isn't
  // enough memory!".
  virtual void BackupFromViewDialog(int slot, const DeviceEventRecord* record,
                                    ShellDialog* view) = 0;
  // A phone trigger (WM_PHONE_TRIGGER) of a known device: the same answers
  // (never 2: a call has nothing to back up).
  virtual int HandlePhoneTrigger(DeviceItem& device, ShellDialog* window, bool pauseLive) = 0;
  // A backup runs: events that come meanwhile are only logged.
  virtual void SetBackupRunning(bool running) = 0;

  // What the live view asks while it runs: the device of the first accepted
  // event, taken from the accept list (null: none); old recordings freed when
  // its storage check fails (0: nothing freed); and the recorder's disk and
  // event search of its search key, with the view's stop of the recorder's
  // playback (1: an event was accepted inside it, the view then queues that
  // device's login).
  virtual DeviceItem* TakeAcceptedDevice() = 0;
  virtual int FreeOldRecordings() = 0;
  virtual int RemoteSearch(ShellDialog& view, DeviceItem& device,
                           std::function<void()> stopRecorderPlayback) = 0;
};

// The tree editing commands (shell::TreeEditing): 903-907, adding the device
// a LAN search found and the end of a folder title's in-place edit.
class TreeEditor {
 public:
  virtual ~TreeEditor() = default;
  virtual void OnCommand(CMainDlg& main, int command) = 0;
  virtual void AddFoundDevice(CMainDlg& main, const QString& address, int port) = 0;
  virtual void EndLabelEdit(CMainDlg& main, TreeItem& item, const QString& text) = 0;
};

struct ProgramServices {
  // Made on the GUI thread; the newest one is the installed one until it goes.
  ProgramServices();
  ~ProgramServices();
  ProgramServices(const ProgramServices&) = delete;
  ProgramServices& operator=(const ProgramServices&) = delete;

  // Null: not part of this program (the commands that need them are off, and
  // screens leave device events to the router).
  EventScreens* events = nullptr;
  TreeEditor* treeEditing = nullptr;
  // The main window once its start-up road has loaded the list.
  CMainDlg* mainWindow = nullptr;

  // The live view (live::OpenLiveView). A function: the shell's tests count
  // the views opened instead.
  std::function<LiveViewOutcome(CMainDlg& main, TreeItem& item)> openLiveView;
  // The libraries' lives: Viewhub's LiveDllInitial/LiveDllClose around the
  // main window, Replayhub's PlaybackDllInitail/PlaybackDllClose inside it.
  // Functions: the shell does not link the libraries, and the start-up tests
  // record the calls instead.
  std::function<int()> liveInitial;
  std::function<void()> liveClose;
  std::function<int()> playbackInitial;
  std::function<void()> playbackClose;
  // Viewhub's LAN search (LiveSearchBroadcast).
  SearchFunction lanSearch;
  // The start-up checks' probes (default: MemAvailable); the tests give their
  // own.
  std::function<uint64_t()> availableMemory;
  std::function<void(std::string_view text)> showMessage;  // a topmost box

 private:
  ProgramServices* previous_;
};

// The installed services, for the code no caller can hand them to: the
// dialog base's device events and phone triggers, and the screens opened
// from those. Null before main() (or a test) made them.
ProgramServices* InstalledServices();

}  // namespace shell
