// The first run as scripts/run.sh gives it, on a virtual X display (run under
// xvfb-run): the program starts with the default device list beside the
// simulated camera, a double-click on the camera opens the live view, and its
// pane shows moving video: two screenshots of the view differ inside the pane
// and not in the command bar.
//
// The default list names the simulator's fixed port; the test starts its
// simulator on a free port and gives the program the default list with that
// port, so it can run beside other tests.
//
// Usage: app_live_screenshot_test <path of orbisview>
#include <gtest/gtest.h>

#include <QImage>
#include <QTest>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app_test_support.h"
#include "program_on_screen.h"
#include "screen_helpers.h"
#include "streamcore/protocol_devsim.h"

namespace {

std::string gProgram;

using apptest::boundsOf;
using apptest::colours;
using apptest::differing;
using apptest::pixelsOf;
using apptest::run;

TEST(LiveScreenshot, TheFirstRunShowsLiveVideoOfTheSimulatedCamera) {
  ASSERT_FALSE(gProgram.empty()) << "give the program's path";
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  ASSERT_FALSE(run("command -v xdotool").empty())
      << "xdotool is missing: scripts/deps.sh installs it";
  protocol_test::DevSim sim({}, "first_run_camera.json");
  ASSERT_NE(sim.port(), 0);

  apptest::TempDir home;
  const char* binary = std::getenv("ORBIS_BINARY_DIR");
  ASSERT_NE(binary, nullptr);
  std::string list =
      apptest::readFile(std::filesystem::path(binary) / "share/orbisview/Device.xml");
  const std::string fixedPort = "port=\"18080\"";
  const size_t at = list.find(fixedPort);
  ASSERT_NE(at, std::string::npos) << "the default list holds the simulated camera";
  list.replace(at, fixedPort.size(), "port=\"" + std::to_string(sim.port()) + "\"");
  apptest::writeFile(home.path / ".local/share/orbisview/Device.xml", list);

  apptest::ProgramOnScreen program(gProgram, home.path, "app_live_screenshot_test");
  ASSERT_TRUE(program.started());
  ASSERT_NE(program.screen(), nullptr);

  // The tree's selected item is the camera (the list's active item): its
  // band is blue while the tree has the focus.
  QImage shot;
  QRect camera;
  (void)QTest::qWaitFor(
      [&] {
        shot = program.shoot();
        camera = boundsOf(shot, qRgb(0, 0, 0xFF));
        return (camera.width() > 20 && camera.height() > 5) || !program.alive();
      },
      120000);
  ASSERT_TRUE(program.alive()) << "the program ended by itself, status " << program.status();
  ASSERT_FALSE(camera.isEmpty()) << "no selected tree item";
  run("xdotool mousemove " + std::to_string(camera.center().x()) + " " +
      std::to_string(camera.center().y()) + " click --repeat 2 --delay 60 1");

  // The live view's window and, inside it, the video window above the key
  // panel and the command bar.
  QRect view;
  (void)QTest::qWaitFor(
      [&] {
        const std::string id = run("xdotool search --onlyvisible --name '^Show$' | head -1");
        if (!id.empty() && id != "\n") {
          int x = 0, y = 0, w = 0, h = 0;
          const std::string geometry =
              run("xdotool getwindowgeometry --shell " + id.substr(0, id.find('\n')));
          std::sscanf(geometry.c_str(), "WINDOW=%*d\nX=%d\nY=%d\nWIDTH=%d\nHEIGHT=%d", &x, &y, &w,
                      &h);
          view = QRect(x, y, w, h);
        }
        return (view.width() > 100 && view.height() > 100) || !program.alive();
      },
      60000);
  ASSERT_TRUE(program.alive()) << "status " << program.status();
  ASSERT_FALSE(view.isEmpty()) << "no live view window";
  const QRect pane(view.left() + 4, view.top() + 4, view.width() - 8, view.height() / 2);
  const QRect commandBar(view.left(), view.bottom() - 20, view.width(), 20);

  // Once the pane shows video, a later screenshot differs inside the pane,
  // and the command bar stays as it was.
  QImage first;
  QImage before;
  (void)QTest::qWaitFor(
      [&] {
        before = first;
        first = program.shoot();
        // The command bar's keys are enabled as the logins end: the first
        // screenshot counts once the bar looks as it did a moment before.
        if (before.isNull() || differing(before, first, commandBar) != 0) return !program.alive();
        // The letterbox bands beside a picture are black; a pane waiting for
        // its login has no black. The main window, still on the screen until
        // the view is drawn, shows its background (0, 37, 74) with black
        // screen beside it where the view is wider.
        return (colours(first, pane) > 50 && pixelsOf(first, pane, qRgb(0, 0, 0)) > 1000 &&
                pixelsOf(first, pane, qRgb(0, 37, 74)) < 100) ||
               !program.alive();
      },
      60000);
  QImage second;
  int moved = 0;
  (void)QTest::qWaitFor(
      [&] {
        second = program.shoot();
        moved = differing(first, second, pane);
        return moved > 500 || !program.alive();
      },
      60000);
  EXPECT_TRUE(program.alive());
  EXPECT_GT(moved, 500) << "the pane did not change";
  EXPECT_EQ(differing(first, second, commandBar), 0) << "the command bar changed";
  if (moved <= 500 || differing(first, second, commandBar) != 0) {
    first.save(QStringLiteral("app_live_screenshot_first.png"));
    second.save(QStringLiteral("app_live_screenshot_second.png"));
  }
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (argc > 1) gProgram = argv[1];
  return RUN_ALL_TESTS();
}
