// Shared pieces of the screen tests: a user's folders with a device list, the
// message boxes caught instead of shown, and a way to act inside a modal
// dialog once its exec() is running.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>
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

// Runs `act` with the modal dialog of type T as soon as its exec() runs. The
// events of a wait before that (a dialog that asks its device first, in a
// local loop) are passed by until the dialog is modal.
template <typename T>
void whenModal(std::function<void(T&)> act) {
  auto* poll = new QTimer;
  auto rounds = std::make_shared<int>(0);
  poll->setInterval(0);
  QObject::connect(poll, &QTimer::timeout, [poll, act, rounds] {
    auto* dialog = qobject_cast<T*>(QApplication::activeModalWidget());
    const bool found = dialog && dialog->isVisible();
    if (!found && ++*rounds < 1000000) return;
    poll->stop();
    poll->deleteLater();
    if (found)
      act(*dialog);
    else
      ADD_FAILURE() << "no modal dialog of the expected type";
  });
  poll->start();
}

// A picture as the video libraries hand it over: 24-bit BGR, rows bottom-up,
// in four quarters of the colours given as they are seen.
struct QuarteredPicture {
  QRgb topLeft = qRgb(255, 0, 0), topRight = qRgb(0, 255, 0);
  QRgb bottomLeft = qRgb(0, 0, 255), bottomRight = qRgb(255, 255, 255);

  std::vector<uint8_t> bgr(int width, int height) const {
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 3);
    for (int row = 0; row < height; ++row)
      for (int x = 0; x < width; ++x) {
        const bool top = row >= height / 2;  // the last rows in memory are the top
        const QRgb c =
            top ? (x < width / 2 ? topLeft : topRight) : (x < width / 2 ? bottomLeft : bottomRight);
        uint8_t* px = &pixels[(static_cast<size_t>(row) * width + x) * 3];
        px[0] = static_cast<uint8_t>(qBlue(c));
        px[1] = static_cast<uint8_t>(qGreen(c));
        px[2] = static_cast<uint8_t>(qRed(c));
      }
    return pixels;
  }
  // The quarters' centres in `picture` (a place in `shown`) that do not show
  // their colour within 8 a channel, as "x,y: got for want" lines; "" when
  // all four do.
  std::string mismatches(const QImage& shown, const QRect& picture) const {
    const int qx = picture.width() / 4, qy = picture.height() / 4;
    const std::pair<QPoint, QRgb> spots[] = {
        {picture.topLeft() + QPoint(qx, qy), topLeft},
        {picture.topLeft() + QPoint(3 * qx, qy), topRight},
        {picture.topLeft() + QPoint(qx, 3 * qy), bottomLeft},
        {picture.topLeft() + QPoint(3 * qx, 3 * qy), bottomRight}};
    std::string out;
    for (const auto& [at, want] : spots) {
      const QRgb got = shown.pixel(at);
      if (std::abs(qRed(got) - qRed(want)) <= 8 && std::abs(qGreen(got) - qGreen(want)) <= 8 &&
          std::abs(qBlue(got) - qBlue(want)) <= 8)
        continue;
      out += QStringLiteral("%1,%2: %3 for %4\n")
                 .arg(at.x())
                 .arg(at.y())
                 .arg(got & 0xFFFFFF, 6, 16, QLatin1Char('0'))
                 .arg(want & 0xFFFFFF, 6, 16, QLatin1Char('0'))
                 .toStdString();
    }
    return out;
  }
};

// Each (label, box) pair of a dialog stands level, middle to middle (a label
// draws its text in its middle, a combo box is only as high as its field), at
// sizes of both orientations; with `textFits`, each label is also as high as
// its text.
inline void expectLevelWithLabels(shell::ShellDialog& d,
                                  const std::vector<std::pair<int, int>>& labelled,
                                  bool textFits = false) {
  for (const QSize size : {QSize(240, 320), QSize(480, 640), QSize(640, 480), QSize(800, 700)}) {
    SCOPED_TRACE(std::to_string(size.width()) + "x" + std::to_string(size.height()));
    d.resize(size);
    QCoreApplication::processEvents();
    for (const auto& [labelId, boxId] : labelled) {
      SCOPED_TRACE(labelId);
      const QRect label = d.Control(labelId)->geometry();
      const QRect box = d.Control(boxId)->geometry();
      EXPECT_LE(std::abs(label.center().y() - box.center().y()), 1)
          << "label " << label.top() << "-" << label.bottom() << ", box " << box.top() << "-"
          << box.bottom();
      if (textFits)
        EXPECT_GE(label.height(), d.Control(labelId)->sizeHint().height()) << "the text fits";
    }
  }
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
