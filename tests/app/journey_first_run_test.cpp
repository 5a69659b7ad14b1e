// The road a new user walks, on a virtual X display with a window manager
// (run under xvfb-run; the test starts openbox itself), the mouse driven by
// xdotool, on the first-run device list that scripts/run.sh gives with its two
// simulated devices:
//   - the camera: live video, Rec, Snap, and the recording, damaged in its
//     middle, played back from the recordings screen past the damage to its
//     end;
//   - the recorder: its disk search, a backup of a found row, and the backup
//     played back from the recordings screen;
//   - an alarm raised on the simulated camera, accepted in its popup, opens
//     the camera's live video;
//   - an alarm raised as the README raises it, without a time, and left
//     unanswered with "Auto write log after 30s no answer" set, is listed in
//     the event log.
// Each step is judged by the windows that come and go, the files the program
// writes and the pixels of the screen.
//
// The clicks are at places inside the windows, as the program lays them out
// on this display's size (800x700).
//
// Usage: app_journey_test <path of orbisview>
#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <QTest>

#include "journey_support.h"

namespace journey {
namespace {

using apptest::colours;
using apptest::differing;
using apptest::run;

TEST_F(Journey, LiveRecordingSnapshotPlaybackAndAlarms) {
  ProgramUnderOpenbox screen(home_.path);
  ASSERT_TRUE(screen.started()) << "openbox or the program did not start";
  apptest::ProgramOnScreen& program = screen.program();
  const std::string main = waitWindow("Orbisview");
  ASSERT_FALSE(main.empty()) << "no main window";

  // The camera's live video, a recording of a few seconds and a snapshot.
  {
    SCOPED_TRACE("live view of the camera");
    click(main, kCameraItem.x(), kCameraItem.y(), 1, 2);
    const std::string show = waitWindow("Show");
    ASSERT_FALSE(show.empty()) << "no live view";
    ASSERT_TRUE(showsMovingVideo(show, kLivePane)) << "no moving video";
    click(show, kRecKey.x(), kRecKey.y());
    const fs::path video = data() / "Video";
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          const auto files = filesIn(video, ".qmx");
          return files.size() == 1 && fs::file_size(files[0]) > 60000;
        },
        kStepMs))
        << "no recording grows in " << video;
    click(show, kRecKey.x(), kRecKey.y());
    click(show, kSnapKey.x(), kSnapKey.y());
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return filesIn(data() / "Image", ".jpg").size() == 1; }, kStepMs))
        << "no snapshot";
    click(show, kDiscKey.x(), kDiscKey.y());
    ASSERT_TRUE(waitWindowCount("Show", 0)) << "Disc. did not close the live view";
    EXPECT_EQ(filesIn(video, ".idx").size(), 1u);
    // Random bytes over the middle of the recording, from the last bytes of a
    // picture on, its index as it was.
    const fs::path recording = filesIn(video, ".qmx").at(0);
    const std::string index = apptest::readFile(filesIn(video, ".idx").at(0));
    const size_t middle = index.size() / 36 / 2 * 36;
    ASSERT_GT(middle, 0u);
    size_t from = 0;
    for (int b = 3; b >= 0; --b) from = from << 8 | static_cast<uint8_t>(index[middle + 8 + b]);
    std::string bytes = apptest::readFile(recording);
    uint32_t x = 0x5EED0006;
    for (size_t i = from - 40, end = i + 4096; i < end && i < bytes.size(); ++i) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      bytes[i] = static_cast<char>(x >> 24);
    }
    apptest::writeFile(recording, bytes);
  }
  // The recorder's disk search finds its recordings; the first one found is
  // backed up into the video folder.
  {
    SCOPED_TRACE("a backup from the recorder");
    click(main, kRecorderItem.x(), kRecorderItem.y(), 1, 2);
    const std::string show = waitWindow("Show");
    ASSERT_FALSE(show.empty()) << "no live view";
    ASSERT_TRUE(showsMovingVideo(show, kLivePane)) << "no moving video";
    // The camera's recording is in the folder already.
    // Its newest event first, as the recorder's search list holds it.
    backUpFirstFoundRow(show, data() / "Video", 1, 2, "2026-12-16 10:11:12");
    if (HasFatalFailure()) return;
    click(show, kDiscKey.x(), kDiscKey.y());
    ASSERT_TRUE(waitWindowCount("Show", 0)) << "Disc. did not close the live view";
  }
  // Both the camera's recording and the backup are listed and play to their
  // ends, the camera's past its damage.
  for (int row : {0, 1}) {
    SCOPED_TRACE("recording " + std::to_string(row) + " played back");
    playRecording(main, row, true);
  }

  // Monitoring the camera from the tree's menu; an alarm on the camera, once
  // accepted, opens its live video.
  {
    SCOPED_TRACE("an accepted alarm");
    // The menu opens at the pointer: the screen below and right of it changes.
    run("xdotool mousemove --window " + main + " " + std::to_string(kCameraItem.x()) + " " +
        std::to_string(kCameraItem.y()));
    const QImage before = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    const QPoint pointer = QCursor::pos();
    const QRect menuArea(pointer + QPoint(10, 10), QSize(120, 20));
    click(main, kCameraItem.x(), kCameraItem.y(), 3);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
          return differing(before, QGuiApplication::primaryScreen()->grabWindow(0).toImage(),
                           menuArea) > 200;
        },
        kStepMs))
        << "no menu on the camera";
    run("xdotool mousemove_relative -- " + std::to_string(kMonitorMenuItem.x()) + " " +
        std::to_string(kMonitorMenuItem.y()) + " click 1");
    ASSERT_TRUE(QTest::qWaitFor([&] { return heldStreams() >= 1; }, kStepMs))
        << "the camera is not monitored";
    raiseAlarm("time=2026/12/17%2010:11:12&channel=0x0001");
    if (HasFatalFailure()) return;
    const std::string popup = waitWindow("Monitor Trigger");
    ASSERT_FALSE(popup.empty()) << "no alarm popup";
    click(popup, kPopupAccept.x(), kPopupAccept.y());
    const std::string show = waitWindow("Show");
    ASSERT_FALSE(show.empty()) << "accepting the alarm opened no live view";
    EXPECT_TRUE(showsMovingVideo(show, kLivePane)) << "no moving video after the alarm";
    click(show, kDiscKey.x(), kDiscKey.y());
    EXPECT_TRUE(waitWindowCount("Show", 0));
  }
  // The README's alarm carries no time: the camera stamps it with its own
  // clock, so an unanswered one is logged when the settings say so.
  {
    SCOPED_TRACE("an unanswered alarm in the event log");
    click(main, kSettingsKey.x(), kSettingsKey.y());
    const std::string settings = waitWindow("File Open");
    ASSERT_FALSE(settings.empty()) << "no settings";
    ASSERT_TRUE(waitDrawn(settings));
    ASSERT_TRUE(waitAreaChanges(settings, kLogUnansweredArea, [&] {
      click(settings, kOptionTab.x(), kOptionTab.y());
    })) << "no Option page";
    ASSERT_TRUE(waitAreaChanges(settings, kLogUnansweredArea, [&] {
      click(settings, kLogUnansweredBox.x(), kLogUnansweredBox.y());
    })) << "the option is not set";
    click(settings, kSettingsOk.x(), kSettingsOk.y());
    ASSERT_TRUE(waitWindowCount("File Open", 0));
    // The live view gave the camera back to the background monitor.
    ASSERT_TRUE(QTest::qWaitFor([&] { return heldStreams() >= 2; }, kStepMs))
        << "the camera is not monitored again";
    raiseAlarm("channel=0x0001");
    if (HasFatalFailure()) return;
    ASSERT_FALSE(waitWindow("Monitor Trigger").empty()) << "no alarm popup";
    // Nobody answers: the popup ends after its 30 seconds and logs the alarm.
    ASSERT_TRUE(waitWindowCount("Monitor Trigger", 0));
    click(main, kEventLogKey.x(), kEventLogKey.y());
    const std::string log = waitWindow("Notify");
    ASSERT_FALSE(log.empty()) << "no event log: nothing was logged";
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return colours(shootWindow(log), kFirstLogRow) > 2; }, kStepMs))
        << "the alarm is not listed";
  }
  EXPECT_TRUE(program.alive()) << "the program ended by itself, status " << program.status();
}

}  // namespace
}  // namespace journey
