// The program as a user starts it, on a virtual X display (run under xvfb-run):
// its main window must show the device tree. The test starts orbisview with
// its own home folder, watches the screen until the window's background and a
// tree item's colours are on it, then ends the program.
//
// Usage: app_screenshot_test <path of orbisview>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <cstdio>
#include <string>

#include "app_test_support.h"

namespace {

std::string gProgram;

int countOf(const QImage& image, QRgb colour) {
  int n = 0;
  for (int y = 0; y < image.height(); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = 0; x < image.width(); ++x) n += (line[x] & 0xFFFFFF) == (colour & 0xFFFFFF);
  }
  return n;
}

TEST(Screenshot, TheMainWindowShowsTheDeviceTree) {
  ASSERT_FALSE(gProgram.empty()) << "give the program's path";
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  apptest::TempDir home;
  // The program starts before this process opens its own display connection.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The user's folders all below the temporary home.
    ::setenv("HOME", home.path.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home.path / "run").c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("ORBISVIEW_DATA_DIR");
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::execl(gProgram.c_str(), gProgram.c_str(), static_cast<char*>(nullptr));
    std::perror("exec");
    ::_exit(127);
  }

  int argc = 1;
  char name[] = "app_screenshot_test";
  char* argv[] = {name, nullptr};
  QGuiApplication app(argc, argv);
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) ::kill(child, SIGTERM);
  ASSERT_NE(screen, nullptr);

  // The window's background (0, 37, 74) and the band behind a tree item's
  // text (0x663300, or 0xFF0000 for the selected item while the tree has the
  // focus) must both be on the screen: the main window with its tree.
  const QRgb background = qRgb(0, 37, 74);
  const QRgb itemBand = qRgb(0x00, 0x33, 0x66);
  const QRgb selectedBand = qRgb(0x00, 0x00, 0xFF);
  QImage shot;
  auto items = [&] { return countOf(shot, itemBand) + countOf(shot, selectedBand); };
  int status = 0;
  bool ended = false;
  bool shown = false;
  QTest::qWaitFor(
      [&] {
        ended = ::waitpid(child, &status, WNOHANG) == child;
        shot = screen->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
        shown = countOf(shot, background) > 5000 && items() > 50;
        return shown || ended;
      },
      120000);
  EXPECT_FALSE(ended) << "the program ended by itself, status " << status;
  if (!ended) {
    ::kill(child, SIGTERM);
    ::waitpid(child, &status, 0);
  }
  if (!shown) shot.save(QStringLiteral("app_screenshot_test.png"));
  EXPECT_TRUE(shown) << "background pixels " << countOf(shot, background) << ", item pixels "
                     << items() << " (the screen is in app_screenshot_test.png)";
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (argc > 1) gProgram = argv[1];
  return RUN_ALL_TESTS();
}
