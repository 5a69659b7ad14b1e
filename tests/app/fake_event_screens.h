// Event screens of the test's own in the program's services: each call the
// test gives a function for runs it, the others do nothing (answer 0, no
// device, nothing freed).
#pragma once

#include <functional>
#include <utility>

#include "app/shell/program_services.h"
#include "app/shell/shell_dialog.h"

namespace apptest {

// Every function starts out empty, so a test sets only the ones it cares about and puts the
// object's address into the services. The object must outlive any dialog that may still call it.
struct FakeEventScreens : shell::EventScreens {
  std::function<void()> startMonitors, refreshMonitors, resumeMonitors, openAcceptedDevice;
  std::function<void(shell::DeviceItem&)> pauseMonitor, toggleMonitor;
  std::function<void(shell::DeviceItem&, bool remove)> stopMonitor;
  std::function<bool(shell::DeviceItem&, bool add)> monitorAgain;
  std::function<void(const shell::DeviceItem&)> forget;
  std::function<void(shell::CMainDlg&, int command)> runListScreen;
  // The answer goes straight back to the dialog that got the event. A test that wants the event
  // accepted has to give a function that returns 1, since the 0 of an unset one leaves it
  // unaccepted.
  std::function<int(int slot, const DeviceEventRecord*, shell::ShellDialog*, bool pauseLive)>
      handleNotify;
  std::function<void(int slot, const DeviceEventRecord*, shell::ShellDialog*, bool pauseLive)>
      backupFromEvent;
  std::function<void(int slot, const DeviceEventRecord*, shell::ShellDialog*)> backupFromViewDialog;
  std::function<int(shell::DeviceItem&, shell::ShellDialog*, bool pauseLive)> handlePhoneTrigger;

  void StartMonitors() override { call(startMonitors); }
  void RefreshMonitors() override { call(refreshMonitors); }
  void PauseMonitor(shell::DeviceItem& d) override { call(pauseMonitor, d); }
  void ResumeMonitors() override { call(resumeMonitors); }
  void ToggleMonitor(shell::DeviceItem& d) override { call(toggleMonitor, d); }
  void OpenAcceptedDevice() override { call(openAcceptedDevice); }
  void StopMonitor(shell::DeviceItem& d, bool remove) override { call(stopMonitor, d, remove); }
  // Methods with an answer can't go through call, which returns nothing, so they test for an unset
  // function themselves and name their own default.
  bool MonitorAgain(shell::DeviceItem& d, bool add) override {
    return monitorAgain ? monitorAgain(d, add) : false;
  }
  void Forget(const shell::DeviceItem& d) override { call(forget, d); }
  void RunListScreen(shell::CMainDlg& m, int command) override { call(runListScreen, m, command); }
  int HandleNotify(int slot, const DeviceEventRecord* r, shell::ShellDialog* w,
                   bool pauseLive) override {
    return handleNotify ? handleNotify(slot, r, w, pauseLive) : 0;
  }
  void BackupFromEvent(int slot, const DeviceEventRecord* r, shell::ShellDialog* w,
                       bool pauseLive) override {
    call(backupFromEvent, slot, r, w, pauseLive);
  }
  void BackupFromViewDialog(int slot, const DeviceEventRecord* r,
                            shell::ShellDialog* view) override {
    call(backupFromViewDialog, slot, r, view);
  }
  int HandlePhoneTrigger(shell::DeviceItem& d, shell::ShellDialog* w, bool pauseLive) override {
    return handlePhoneTrigger ? handlePhoneTrigger(d, w, pauseLive) : 0;
  }
  // From here on a test can't step in: these methods have no function behind them and give a fixed
  // answer.
  void SetBackupRunning(bool) override {}
  shell::DeviceItem* TakeAcceptedDevice() override { return nullptr; }
  int FreeOldRecordings() override { return 0; }
  // The callback is dropped without being run, so code that waits for it gets nothing from this
  // fake.
  int RemoteSearch(shell::ShellDialog&, shell::DeviceItem&, std::function<void()>) override {
    return 0;
  }

 private:
  // Forwarding keeps a DeviceItem& a reference, so the test's function works on the caller's own
  // device and not on a copy.
  template <typename F, typename... A>
  static void call(const F& f, A&&... a) {
    // Calling an empty std::function throws std::bad_function_call, so an unset one is skipped.
    if (f) f(std::forward<A>(a)...);
  }
};

}  // namespace apptest
