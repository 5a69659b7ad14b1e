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
//     the event log;
//   - a device list damaged by hand while its backup holds the good one: the
//     user is told once, the devices come back, the damaged file is kept and
//     the backup keeps every entry past Exit;
//   - Exit while a monitored device keeps its login waiting: the program ends
//     at once and starts again at once.
// Each step is judged by the windows that come and go, the files the program
// writes and the pixels of the screen.
//
// The clicks are at places inside the windows, as the program lays them out
// on this display's size (800x700).
//
// Usage: app_journey_test <path of orbisview>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCursor>
#include <QImage>
#include <QScreen>
#include <QTest>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app_test_support.h"
#include "program_on_screen.h"
#include "punchlink/punchlink_peers.h"
#include "screen_helpers.h"
#include "silent_peer.h"
#include "streamcore/protocol_devsim.h"

namespace {

namespace fs = std::filesystem;
using apptest::colours;
using apptest::differing;
using apptest::run;

std::string gProgram;

constexpr int kStepMs = 60000;

// The window manager, started before the program so that its windows are
// managed from the start, and ended with the test.
class WindowManager {
 public:
  WindowManager() { start(); }
  ~WindowManager() {
    if (child_ <= 0) return;
    ::kill(child_, SIGTERM);
    ::waitpid(child_, nullptr, 0);
  }
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;

  // A window manager names its check window on the root once it manages the
  // display. One that could not open the display yet (a loaded machine's
  // virtual server still coming up) ended: it is started again.
  // (No Qt application exists yet: a plain wait.)
  bool waitReady() {
    for (int waited = 0; waited < kStepMs; waited += 50) {
      if (run("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") != std::string::npos)
        return true;
      if (child_ > 0 && ::waitpid(child_, nullptr, WNOHANG) == child_) start();
      ::usleep(50000);
    }
    return false;
  }

 private:
  void start() {
    child_ = ::fork();
    if (child_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }

  pid_t child_ = -1;
};

// Openbox managing the display, then the program as a user starts it, with
// `home` as its home folder; both end with this object.
class ProgramUnderOpenbox {
 public:
  explicit ProgramUnderOpenbox(const fs::path& home)
      : managed_(manager_.waitReady()), program_(gProgram, home, "app_journey_test") {}
  bool started() const { return managed_ && program_.started(); }
  apptest::ProgramOnScreen& program() { return program_; }

 private:
  WindowManager manager_;
  bool managed_;
  apptest::ProgramOnScreen program_;
};

// The visible windows of one title, oldest first.
std::vector<std::string> windowsNamed(const std::string& title) {
  std::vector<std::string> ids;
  const std::string out = run("xdotool search --onlyvisible --name '^" + title + "$'");
  size_t at = 0;
  while (at < out.size()) {
    const size_t end = out.find('\n', at);
    const std::string id = out.substr(at, end - at);
    if (!id.empty()) ids.push_back(id);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return ids;
}

// Waits until `count` windows of the title are visible and gives the newest.
std::string waitWindow(const std::string& title, size_t count = 1) {
  std::string id;
  (void)QTest::qWaitFor(
      [&] {
        const auto ids = windowsNamed(title);
        if (ids.size() >= count) id = ids.back();
        return ids.size() >= count;
      },
      kStepMs);
  return id;
}

bool waitWindowCount(const std::string& title, size_t count, int timeoutMs = kStepMs) {
  return QTest::qWaitFor([&] { return windowsNamed(title).size() == count; }, timeoutMs);
}

// A click (or double-click, or right-click) at a place inside a window.
void click(const std::string& window, int x, int y, int button = 1, int repeat = 1) {
  run("xdotool mousemove --window " + window + " " + std::to_string(x) + " " + std::to_string(y) +
      " click --repeat " + std::to_string(repeat) + " --delay 80 " + std::to_string(button));
}

QImage shootWindow(const std::string& window) {
  return QGuiApplication::primaryScreen()
      ->grabWindow(static_cast<WId>(std::stoul(window)))
      .toImage()
      .convertToFormat(QImage::Format_RGB32);
}

// Moving pictures inside an area of a window: many colours, and a later
// screenshot differs there.
bool showsMovingVideo(const std::string& window, const QRect& area) {
  QImage first;
  const bool picture = QTest::qWaitFor(
      [&] {
        first = shootWindow(window);
        return colours(first, area) > 50;
      },
      kStepMs);
  if (!picture) return false;
  return QTest::qWaitFor([&] { return differing(first, shootWindow(window), area) > 500; },
                         kStepMs);
}

// Waits until a window looks the same in two screenshots a moment apart: it
// has drawn what it has to show.
bool waitDrawn(const std::string& window) {
  QImage before;
  return QTest::qWaitFor(
      [&] {
        const QImage now = shootWindow(window);
        const bool same = !before.isNull() && now == before;
        before = now;
        return same;
      },
      kStepMs);
}

// Waits until an area of a window changes from how it looks now.
bool waitAreaChanges(const std::string& window, const QRect& area,
                     const std::function<void()>& act) {
  const QImage before = shootWindow(window);
  act();
  return QTest::qWaitFor([&] { return differing(before, shootWindow(window), area) > 20; },
                         kStepMs);
}

std::vector<fs::path> filesIn(const fs::path& folder, const std::string& extension) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec))
    if (entry.path().extension() == extension) found.push_back(entry.path());
  return found;
}

// The default device list with the simulators' ports in place of the fixed ones.
std::string firstRunList(uint16_t cameraPort, uint16_t recorderPort) {
  const char* binary = std::getenv("ORBIS_BINARY_DIR");
  if (!binary) return {};
  std::string list = apptest::readFile(fs::path(binary) / "share/orbisview/Device.xml");
  for (const auto& [fixed, port] : {std::pair{std::string("port=\"18080\""), cameraPort},
                                    std::pair{std::string("port=\"18081\""), recorderPort}}) {
    const size_t at = list.find(fixed);
    if (at == std::string::npos) return {};
    list.replace(at, fixed.size(), "port=\"" + std::to_string(port) + "\"");
  }
  return list;
}

// Places inside the program's windows at 800x700.
constexpr QPoint kCameraItem{134, 45};
constexpr QPoint kRecorderItem{138, 75};
constexpr QPoint kVideoScreenKey{147, 616};
constexpr QPoint kRecKey{226, 625};
constexpr QPoint kSnapKey{269, 625};
constexpr QPoint kDiscKey{419, 625};
constexpr QPoint kFirstListRow{169, 26};
constexpr QPoint kListPlay{63, 507};
constexpr QPoint kPlayerClose{335, 454};
constexpr QPoint kMonitorMenuItem{80, 21};  // from the pointer
constexpr QPoint kPopupAccept{50, 41};
constexpr QPoint kRecorderSearchKey{280, 589};
constexpr QPoint kDiskListButton{50, 24};  // from the dialog's foot
constexpr QPoint kFirstFoundRow{129, 36};
constexpr QPoint kFoundRowBackup{147, 617};
constexpr QPoint kBackupStart{50, 24};  // from the dialog's foot
constexpr QPoint kExitKey{229, 616};
constexpr QPoint kSettingsKey{22, 615};
constexpr QPoint kEventLogKey{187, 615};
constexpr QPoint kOptionTab{356, 500};
constexpr QPoint kLogUnansweredBox{31, 270};
constexpr QPoint kSettingsOk{24, 615};
const QRect kLogUnansweredArea{24, 262, 220, 16};
const QRect kFirstLogRow{10, 18, 460, 12};
const QRect kFirstFoundRowArea{60, 30, 380, 12};
const QRect kFoundRowBackupArea{107, 607, 80, 20};
const QRect kCameraRow{70, 37, 120, 16};
const QRect kRecorderRow{70, 67, 130, 16};
const QRect kEmptyRow{70, 157, 130, 16};
const QRect kLivePane{4, 4, 472, 300};
const QRect kPlayerPane{4, 4, 472, 300};
// The right end of the player's position slider, where its handle comes at
// the end of a recording.
const QRect kPlayerSliderEnd{425, 497, 14, 20};

// Opens the recordings screen, plays its row `row` and checks the player
// shows moving pictures (and, with `toTheEnd`, that its position reaches the
// end), then closes both.
void playRecording(const std::string& main, int row, bool toTheEnd = false) {
  click(main, kVideoScreenKey.x(), kVideoScreenKey.y());
  const std::string list = waitWindow("Video");
  ASSERT_FALSE(list.empty()) << "no recordings screen";
  click(list, kFirstListRow.x(), kFirstListRow.y() + 17 * row);
  click(list, kListPlay.x(), kListPlay.y());
  const std::string player = waitWindow("Video", 2);
  ASSERT_FALSE(player.empty()) << "no playback screen";
  EXPECT_TRUE(showsMovingVideo(player, kPlayerPane)) << "the recording does not play";
  if (toTheEnd) {
    // The slider's handle is still near its start when the pictures move.
    const QImage playing = shootWindow(player);
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return differing(playing, shootWindow(player), kPlayerSliderEnd) > 20; }, kStepMs))
        << "the position does not reach the end";
  }
  click(player, kPlayerClose.x(), kPlayerClose.y());
  ASSERT_TRUE(waitWindowCount("Video", 1));
  // The list has the focus since its row was clicked; Escape closes it.
  run("xdotool key Escape");
  ASSERT_TRUE(waitWindowCount("Video", 0));
}

// In a live view of a recorder: its disk search, its list, and a backup of
// the first row found, to its end, into `video`, which then holds `backups`
// group files and `streams` stream files (with their index files).
void backUpFirstFoundRow(const std::string& show, const fs::path& video, size_t backups,
                         size_t streams) {
  click(show, kRecorderSearchKey.x(), kRecorderSearchKey.y());
  const std::string disks = waitWindow("HDD Option");
  ASSERT_FALSE(disks.empty()) << "no disk choice";
  ASSERT_TRUE(waitDrawn(disks));
  // A small dialog, as tall as its rows; List stands at its foot.
  click(disks, kDiskListButton.x(), shootWindow(disks).height() - kDiskListButton.y());
  const std::string found = waitWindow("Search List");
  ASSERT_FALSE(found.empty()) << "no search list";
  // The rows arrive from the recorder; a chosen row enables Backup.
  ASSERT_TRUE(
      QTest::qWaitFor([&] { return colours(shootWindow(found), kFirstFoundRowArea) > 2; }, kStepMs))
      << "the search found nothing";
  ASSERT_TRUE(waitAreaChanges(found, kFoundRowBackupArea, [&] {
    click(found, kFirstFoundRow.x(), kFirstFoundRow.y());
  })) << "choosing a row did not enable Backup";
  click(found, kFoundRowBackup.x(), kFoundRowBackup.y());
  const std::string options = waitWindow("Backup Option");
  ASSERT_FALSE(options.empty()) << "no backup options";
  ASSERT_TRUE(waitDrawn(options));
  // The dialog is as tall as its rows; Start stands at its foot.
  click(options, kBackupStart.x(), shootWindow(options).height() - kBackupStart.y());
  ASSERT_TRUE(QTest::qWaitFor([&] { return filesIn(video, ".grp").size() == backups; }, kStepMs))
      << "no backup in " << video;
  // A download's bound, only against a hang: on a loaded machine a recorder
  // behind a relay of the test's own sends slowly.
  ASSERT_TRUE(waitWindowCount("Backup...", 0, 4 * kStepMs)) << "the backup does not end";
  // A listing taken while a window goes away may miss the others: the main
  // window alone is waited for, and a message box would stay beside it.
  EXPECT_TRUE(waitWindowCount("Orbisview", 1)) << "a message came with the backup";
  EXPECT_EQ(filesIn(video, ".qmx").size(), streams);
  EXPECT_EQ(filesIn(video, ".idx").size(), streams);
}

class Journey : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(gProgram.empty()) << "give the program's path";
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
    ASSERT_FALSE(run("command -v xdotool").empty()) << "scripts/deps.sh installs xdotool";
    ASSERT_FALSE(run("command -v openbox").empty()) << "scripts/deps.sh installs openbox";
    ASSERT_FALSE(run("command -v xprop").empty()) << "scripts/deps.sh installs x11-utils";
    ASSERT_NE(camera_.port(), 0);
    ASSERT_NE(recorder_.port(), 0);
    const std::string list = firstRunList(camera_.port(), recorder_.port());
    ASSERT_FALSE(list.empty()) << "the default list holds the two simulated devices";
    apptest::writeFile(data() / "Device.xml", list);
  }

  fs::path data() const { return home_.path / ".local/share/orbisview"; }

  // Event streams the camera has held open for monitor logins so far.
  size_t heldStreams() const {
    size_t n = 0;
    for (const auto& r : camera_.requests())
      if (r.method == "HELD") ++n;
    return n;
  }

  // An alarm on the camera, raised as the README raises it.
  void raiseAlarm(const std::string& query) {
    const std::string answer =
        run("/usr/bin/python3 -c \"import urllib.request as u; print(u.urlopen("
            "'http://127.0.0.1:" +
            std::to_string(camera_.port()) + "/devsim/event?" + query + "').read().decode())\"");
    ASSERT_NE(answer.find("OK"), std::string::npos) << answer;
  }

  protocol_test::DevSim camera_{{}, "first_run_camera.json"};
  protocol_test::DevSim recorder_{{}, "first_run_recorder.json"};
  apptest::TempDir home_;
};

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
    backUpFirstFoundRow(show, data() / "Video", 1, 2);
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

TEST_F(Journey, ADamagedListIsToldOnceAndComesBackFromTheBackup) {
  // The list the user had is in the backup; its copy in the program folder
  // has the root folder's "type" misspelt by hand.
  const std::string good = apptest::readFile(data() / "Device.xml");
  std::string damaged = good;
  const size_t type = damaged.find(R"(title="Devices" type=)");
  ASSERT_NE(type, std::string::npos);
  damaged[type + 17] = 'X';
  const fs::path backup = home_.path / ".config/orbisview/Device.xml";
  apptest::writeFile(backup, good);
  apptest::writeFile(data() / "Device.xml", damaged);

  ProgramUnderOpenbox screen(home_.path);
  ASSERT_TRUE(screen.started()) << "openbox or the program did not start";
  apptest::ProgramOnScreen& program = screen.program();
  // The message comes before the main window: a small box of the program's.
  const std::string box = waitWindow("Orbisview");
  ASSERT_FALSE(box.empty()) << "nothing was told";
  ASSERT_TRUE(waitDrawn(box));
  EXPECT_LT(shootWindow(box).height(), 200) << "not a message box";
  run("xdotool windowactivate --sync " + box + " key Return");
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        const auto ids = windowsNamed("Orbisview");
        return ids.size() == 1 && ids[0] != box;
      },
      kStepMs))
      << "the main window did not follow the message";
  const std::string main = windowsNamed("Orbisview")[0];
  ASSERT_TRUE(waitDrawn(main));
  // A second box would stand where the main window should be.
  EXPECT_GT(shootWindow(main).height(), 400) << "told more than once";
  // Both devices are in the tree: their rows carry text where an empty row
  // shows the plain background.
  const QImage tree = shootWindow(main);
  const int background = colours(tree, kEmptyRow);
  for (const QRect& row : {kCameraRow, kRecorderRow})
    EXPECT_GT(colours(tree, row), background + 12)
        << "an empty row in the tree (" << colours(tree, row) << " colours)";

  std::vector<fs::path> kept;
  for (const auto& entry : fs::directory_iterator(data()))
    if (entry.path().filename().string().rfind("Device.xml.damaged-", 0) == 0)
      kept.push_back(entry.path());
  ASSERT_EQ(kept.size(), 1u) << "no damaged copy beside the list";
  EXPECT_EQ(apptest::readFile(kept[0]), damaged);

  click(main, kExitKey.x(), kExitKey.y());
  const std::string question = waitWindow("Inquire");
  ASSERT_FALSE(question.empty()) << "Exit asked nothing";
  run("xdotool windowactivate --sync " + question + " key Return");
  ASSERT_TRUE(QTest::qWaitFor([&] { return !program.alive(); }, kStepMs)) << "Exit did not end it";
  const std::string after = apptest::readFile(backup);
  EXPECT_EQ(after.find("tXpe"), std::string::npos) << after;
  for (const char* entry : {R"(title="Devices" type="Folder")", R"(title="Simulated camera")",
                            R"(title="Simulated recorder")"})
    EXPECT_NE(after.find(entry), std::string::npos) << entry << " left the backup";
}

// A monitored device that accepts its connection and never answers: Exit,
// then OK in the question. The windows go, the program ends without waiting
// for that login, and a start right after shows the main window rather than
// "Application is running!".
TEST_F(Journey, ExitWhileAMonitorLoginWaitsEndsTheProgramAtOnce) {
  apptest::SilentPeer mute;
  ASSERT_NE(mute.port(), 0);
  apptest::writeFile(
      data() / "Device.xml",
      R"(<?xml version="1.0" encoding="UTF-8"?>
<DeviceList activeid="2" version="0.1.0.0">
  <Folder id="1" title="Devices" type="Folder">
    <Device id="2" title="Mute camera" type="Device" user="" password="" ip="127.0.0.1" phone="" port=")" +
          std::to_string(mute.port()) +
          R"(" transtype="0" streamtype="2" avoption="0" audiochannel="1" monitor="1" channel="1" />
  </Folder>
</DeviceList>
)");
  ProgramUnderOpenbox screen(home_.path);
  ASSERT_TRUE(screen.started()) << "openbox or the program did not start";
  apptest::ProgramOnScreen& program = screen.program();
  const std::string main = waitWindow("Orbisview");
  ASSERT_FALSE(main.empty()) << "no main window";
  ASSERT_TRUE(QTest::qWaitFor([&] { return mute.accepted() >= 1; }, kStepMs))
      << "no monitor login at the mute camera";

  click(main, kExitKey.x(), kExitKey.y());
  const std::string question = waitWindow("Inquire");
  ASSERT_FALSE(question.empty()) << "Exit asked nothing";
  ASSERT_TRUE(waitDrawn(question));
  ASSERT_EQ(mute.closedByClient(), 0) << "the login ended before the Exit; nothing tested";
  run("xdotool windowactivate --sync " + question + " key Return");
  ASSERT_TRUE(waitWindowCount("Orbisview", 0)) << "the main window stays";
  // Only a hang fails this bound: the login alone would hold the program for
  // the engine's time-outs.
  constexpr int kEndMs = 5000;
  EXPECT_TRUE(QTest::qWaitFor([&] { return !program.alive(); }, kEndMs))
      << "the program still runs after Exit";
  ASSERT_FALSE(program.alive());
  EXPECT_TRUE(WIFEXITED(program.status()) && WEXITSTATUS(program.status()) == 0)
      << "the program did not end cleanly, status " << program.status();

  // Started again: the main window, which logs the monitored device in again.
  const int logins = mute.accepted();
  ASSERT_TRUE(program.startAgain());
  ASSERT_FALSE(waitWindow("Orbisview").empty()) << "no window after the start";
  ASSERT_TRUE(QTest::qWaitFor([&] { return mute.accepted() > logins; }, kStepMs))
      << "the second start runs no main window";
  const std::vector<std::string> windows = windowsNamed("Orbisview");
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_GT(shootWindow(windows[0]).height(), 400) << "a message box, not the main window";
  EXPECT_TRUE(program.alive());
}

// ---- Recorders behind NAT ----
//
// The same road for two recorders that the program reaches only through a
// rendezvous server (tools/rendezvous): a current one streaming over RTSP and
// an older-family one. For each: live video, its disk search and list, a
// backup of a found row; then both backups play. The test runs itself again
// in network and mount namespaces of its own (root only; elsewhere it is
// skipped), where the program's default rendezvous server name leads to
// 127.0.0.2, as a deployment's name would lead to its server.

constexpr char kNatLabVariable[] = "ORBIS_JOURNEY_NAT_LAB";
constexpr char kRendezvousServerName[] = "rendezvous.orbisview.invalid";

bool insideNatLab() {
  return std::getenv(kNatLabVariable) != nullptr;
}

// Runs this test again inside the lab: its exit code, -1 when this machine
// gives no such namespaces.
int runInNatLab(const std::string& filter, const fs::path& hosts) {
  if (::geteuid() != 0 ||
      run("unshare --net --mount true && echo ok").find("ok") == std::string::npos)
    return -1;
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const std::string command =
      std::string(
          "unshare --net --mount sh -c 'ip link set lo up && mount --bind \"$0\" /etc/hosts && ") +
      kNatLabVariable + "=1 exec \"$1\" \"$2\" \"$3\"' '" + hosts.string() + "' '" + self +
      "' '--gtest_filter=" + filter + "' '" + gProgram + "'; echo \"exit=$?\"";
  const std::string out = run(command);
  const size_t at = out.rfind("exit=");
  std::printf("%s", out.substr(0, at).c_str());
  return at == std::string::npos ? 255 : std::atoi(out.c_str() + at + 5);
}

class NatJourney : public testing::Test {
 protected:
  fs::path data() const { return home_.path / ".local/share/orbisview"; }
  apptest::TempDir home_;
};

TEST_F(NatJourney, TwoRecordersBehindNatLiveSearchBackupAndPlayback) {
  if (!insideNatLab()) {
    apptest::TempDir lab;
    const fs::path hosts = lab.path / "hosts";
    apptest::writeFile(
        hosts, std::string("127.0.0.1 localhost\n127.0.0.2 ") + kRendezvousServerName + "\n");
    const int result =
        runInNatLab("NatJourney.TwoRecordersBehindNatLiveSearchBackupAndPlayback", hosts);
    if (result < 0) GTEST_SKIP() << "network and mount namespaces need root here";
    EXPECT_EQ(result, 0) << "the road through NAT failed (its output above)";
    return;
  }
  ASSERT_FALSE(gProgram.empty()) << "give the program's path";
  // The rendezvous server on the address its name leads to, and the two
  // recorders behind their peers, registered by name.
  punchlink_test::PeerProcess server(
      "rendezvous_server.py", {"--addr", "127.0.0.2", "--main-port", "443", "--hole-port", "80"});
  ASSERT_FALSE(server.waitLine("READY").empty()) << "no rendezvous server";
  protocol_test::DevSim current{{}, "first_run_recorder.json"};
  protocol_test::DevSim older{{}, "older_recorder.json"};
  ASSERT_NE(current.port(), 0);
  ASSERT_NE(older.port(), 0);
  std::vector<std::unique_ptr<punchlink_test::PeerProcess>> peers;
  for (const auto& [name, port] :
       {std::pair{"rec1", current.port()}, std::pair{"rec2", older.port()}}) {
    peers.push_back(std::make_unique<punchlink_test::PeerProcess>(
        "recorder_peer.py",
        std::vector<std::string>{"--server", "127.0.0.2", "--main-port", "443", "--hole-port", "80",
                                 "--id", name, "--service-port", std::to_string(port)}));
    ASSERT_FALSE(peers.back()->waitLine("READY").empty())
        << "recorder " << name << " not registered";
  }
  // The devices' ports are those of the services behind the peers: the
  // program never reaches them but through the traversal.
  apptest::writeFile(
      data() / "Device.xml",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<DeviceList activeid=\"2\" version=\"0.1.0.0\">\n"
      "  <Folder id=\"1\" title=\"Devices\" type=\"Folder\">\n"
      "    <Device id=\"2\" title=\"Recorder\" type=\"Device\" user=\"\" password=\"\" "
      "ip=\"NAT:rec1\" "
      "phone=\"\" port=\"" +
          std::to_string(current.port()) +
          "\" transtype=\"0\" streamtype=\"2\" "
          "avoption=\"0\" audiochannel=\"1\" monitor=\"0\" channel=\"1\" />\n"
          "    <Device id=\"3\" title=\"Older recorder\" type=\"Device\" user=\"\" password=\"\" "
          "ip=\"NAT:rec2\" phone=\"\" port=\"" +
          std::to_string(older.port()) +
          "\" transtype=\"0\" "
          "streamtype=\"2\" avoption=\"0\" audiochannel=\"1\" monitor=\"0\" channel=\"1\" />\n"
          "  </Folder>\n"
          "</DeviceList>\n");

  ProgramUnderOpenbox screen(home_.path);
  ASSERT_TRUE(screen.started()) << "openbox or the program did not start";
  apptest::ProgramOnScreen& program = screen.program();
  const std::string main = waitWindow("Orbisview");
  ASSERT_FALSE(main.empty()) << "no main window";

  const fs::path video = data() / "Video";
  size_t backups = 0;
  for (const QPoint item : {kCameraItem, kRecorderItem}) {
    SCOPED_TRACE(item == kCameraItem ? "the current recorder" : "the older recorder");
    click(main, item.x(), item.y(), 1, 2);
    const std::string show = waitWindow("Show");
    ASSERT_FALSE(show.empty()) << "no live view";
    ASSERT_TRUE(showsMovingVideo(show, kLivePane)) << "no moving video";
    ++backups;
    backUpFirstFoundRow(show, video, backups, backups);
    if (HasFatalFailure()) return;
    click(show, kDiscKey.x(), kDiscKey.y());
    ASSERT_TRUE(waitWindowCount("Show", 0)) << "Disc. did not close the live view";
  }
  for (int row : {0, 1}) {
    SCOPED_TRACE("backup " + std::to_string(row) + " played back");
    playRecording(main, row);
  }
  // Both connections went to the recorders by name.
  const std::string requests = server.waitLine("EVENT request");
  EXPECT_NE(requests.find("rec"), std::string::npos) << requests;
  EXPECT_TRUE(program.alive()) << "the program ended by itself, status " << program.status();
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (argc > 1) gProgram = argv[1];
  return RUN_ALL_TESTS();
}
