// Exit while a monitored device keeps its login waiting: the program ends at
// once and starts again at once.
#include <sys/wait.h>

#include <QTest>

#include "journey_support.h"
#include "silent_peer.h"

namespace journey {
namespace {

using apptest::colours;
using apptest::differing;
using apptest::run;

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

}  // namespace
}  // namespace journey
