// What the journeys share: the window manager and the program under it, the
// user's hands (xdotool) and eyes (screenshots) on the virtual display, the
// places inside the program's windows at 800x700, and the steps that more
// than one journey takes.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QImage>
#include <QPoint>
#include <QRect>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app_test_support.h"
#include "program_on_screen.h"
#include "screen_helpers.h"
#include "streamcore/protocol_devsim.h"

namespace journey {

namespace fs = std::filesystem;

// The program's path, the test's first argument.
extern std::string gProgram;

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
      if (apptest::run("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") !=
          std::string::npos)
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
std::vector<std::string> windowsNamed(const std::string& title);

// Waits until `count` windows of the title are visible and gives the newest.
std::string waitWindow(const std::string& title, size_t count = 1);

bool waitWindowCount(const std::string& title, size_t count, int timeoutMs = kStepMs);

// A click (or double-click, or right-click) at a place inside a window.
void click(const std::string& window, int x, int y, int button = 1, int repeat = 1);

QImage shootWindow(const std::string& window);

// Moving pictures inside an area of a window: many colours, and a later
// screenshot differs there.
bool showsMovingVideo(const std::string& window, const QRect& area);

// Waits until a window looks the same in two screenshots a moment apart: it
// has drawn what it has to show.
bool waitDrawn(const std::string& window);

// Waits until an area of a window changes from how it looks now.
bool waitAreaChanges(const std::string& window, const QRect& area,
                     const std::function<void()>& act);

std::vector<fs::path> filesIn(const fs::path& folder, const std::string& extension);

// The default device list with the simulators' ports in place of the fixed ones.
std::string firstRunList(uint16_t cameraPort, uint16_t recorderPort);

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
void playRecording(const std::string& main, int row, bool toTheEnd = false);

// In a live view of a recorder: its disk search, its list, and a backup of
// the first row found, to its end, into `video`, which then holds `backups`
// group files and `streams` stream files (with their index files). The row
// shows `rowTime` (the recorder's clock, "yyyy-MM-dd HH:mm:ss"): the backup's
// frames must cover the span its backup asks for from there.
void backUpFirstFoundRow(const std::string& show, const fs::path& video, size_t backups,
                         size_t streams, const std::string& rowTime);

class Journey : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(gProgram.empty()) << "give the program's path";
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
    ASSERT_FALSE(apptest::run("command -v xdotool").empty()) << "scripts/deps.sh installs xdotool";
    ASSERT_FALSE(apptest::run("command -v openbox").empty()) << "scripts/deps.sh installs openbox";
    ASSERT_FALSE(apptest::run("command -v xprop").empty()) << "scripts/deps.sh installs x11-utils";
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
    const std::string answer = apptest::run(
        "/usr/bin/python3 -c \"import urllib.request as u; print(u.urlopen("
        "'http://127.0.0.1:" +
        std::to_string(camera_.port()) + "/devsim/event?" + query + "').read().decode())\"");
    ASSERT_NE(answer.find("OK"), std::string::npos) << answer;
  }

  protocol_test::DevSim camera_{{}, "first_run_camera.json"};
  protocol_test::DevSim recorder_{{}, "first_run_recorder.json"};
  apptest::TempDir home_;
};

}  // namespace journey
