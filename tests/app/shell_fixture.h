// Shared pieces of the screen tests: a user's folders with a device list, the
// message boxes caught instead of shown, and a way to act inside a modal
// dialog once its exec() is running.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "app/shell/message_router.h"
#include "app/shell/shell_dialog.h"
#include "app_test_support.h"
#include "qt_app.h"

namespace apptest {

// Two folders, four devices and a group of three of them; item 4 is active.
inline const char* kFixtureDeviceXml = R"(<?xml version="1.0"?>
<DeviceList activeid="4" version="1.0">
  <Folder id="1" title="Devices" type="Folder">
    <Device id="2" title="Gate" type="Device" user="admin" password="" ip="10.0.0.2" phone="" port="80" transtype="0" streamtype="0" avoption="0" audiochannel="1" monitor="0" channel="1"/>
    <Device id="3" title="Yard" type="Device" user="admin" password="" ip="10.0.0.3" phone="" port="80" transtype="0" streamtype="0" avoption="0" audiochannel="1" monitor="0" channel="1"/>
    <Device id="4" title="Hall" type="Device" user="admin" password="" ip="10.0.0.4" phone="" port="80" transtype="0" streamtype="0" avoption="0" audiochannel="1" monitor="0" channel="1"/>
    <Group id="5" title="All three" type="Group" time="5" len="3" devices="2,3,4,"/>
  </Folder>
  <Folder id="6" title="Office" type="Folder">
    <Device id="7" title="Desk" type="Device" user="admin" password="" ip="10.0.0.7" phone="" port="80" transtype="0" streamtype="0" avoption="0" audiochannel="1" monitor="1" channel="1"/>
    <Device id="8" title="Door" type="Device" user="admin" password="" ip="10.0.0.8" phone="" port="80" transtype="0" streamtype="0" avoption="0" audiochannel="1" monitor="0" channel="1"/>
  </Folder>
</DeviceList>
)";

// Waits, handling events, until `done` holds (timers included).
inline bool waitFor(const std::function<bool()>& done) {
  return QTest::qWaitFor(done, 60000);
}

// Message boxes recorded (caption, text) and answered with `answer`.
struct CaughtBoxes {
  std::vector<std::string> seen;
  bool answer = true;
  CaughtBoxes() {
    shell::SetMessageBoxHandler([this](const QString& caption, const QString& text) {
      seen.push_back((caption.isEmpty() ? "" : caption.toStdString() + ": ") + text.toStdString());
      return answer;
    });
  }
  ~CaughtBoxes() { shell::SetMessageBoxHandler(nullptr); }
};

// Runs `act` with the modal dialog of type T as soon as its exec() runs.
template <typename T>
void whenModal(std::function<void(T&)> act) {
  QTimer::singleShot(0, [act] {
    auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget());
    if (dialog)
      act(*dialog);
    else
      ADD_FAILURE() << "no modal dialog of the expected type";
  });
}

// A user's folders below a temporary folder, with a device list.
struct UserFolders {
  TempDir dir;
  shell::AppFolders folders = dir.folders();
  explicit UserFolders(const std::string& deviceXml = kFixtureDeviceXml) {
    if (!deviceXml.empty()) writeFile(folders.deviceXml(), deviceXml);
  }
};

}  // namespace apptest
