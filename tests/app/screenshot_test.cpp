// The program as a user starts it, on a virtual X display (run under xvfb-run):
// its main window must show the device tree and its command bar. The test starts orbisview with
// its own home folder, watches the screen until the window's background and a
// tree item's colours are on it, then ends the program.
//
// Usage: app_screenshot_test <path of orbisview>
#include <gtest/gtest.h>

#include <QImage>
#include <QTest>
#include <cstdlib>
#include <string>

#include "app_test_support.h"
#include "program_on_screen.h"
#include "screen_helpers.h"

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
  apptest::ProgramOnScreen program(gProgram, home.path, "app_screenshot_test");
  ASSERT_TRUE(program.started());
  ASSERT_NE(program.screen(), nullptr);

  // The window's background (0, 37, 74) and the band behind a tree item's
  // text (0x663300, or 0xFF0000 for the selected item while the tree has the
  // focus) must both be on the screen: the main window with its tree.
  const QRgb background = qRgb(0, 37, 74);
  const QRgb itemBand = qRgb(0x00, 0x33, 0x66);
  const QRgb selectedBand = qRgb(0x00, 0x00, 0xFF);
  QImage shot;
  auto items = [&] { return countOf(shot, itemBand) + countOf(shot, selectedBand); };
  bool shown = false;
  (void)QTest::qWaitFor(
      [&] {
        shot = program.shoot();
        shown = countOf(shot, background) > 5000 && items() > 50;
        return shown || !program.alive();
      },
      120000);
  EXPECT_TRUE(program.alive()) << "the program ended by itself, status " << program.status();
  if (!shown) shot.save(QStringLiteral("app_screenshot_test.png"));
  EXPECT_TRUE(shown) << "background pixels " << countOf(shot, background) << ", item pixels "
                     << items() << " (the screen is in app_screenshot_test.png)";

  // The command bar along the window's bottom has its own light face over the
  // navy, and the icons of the working commands (settings, search, exit: the
  // media lists are empty) are dark on it.
  const QRect bar = apptest::boundsOf(shot, qRgb(212, 208, 200));
  int ink = 0;
  for (int y = bar.top(); y <= bar.bottom(); ++y)
    for (int x = bar.left(); x <= bar.right(); ++x) ink += qGray(shot.pixel(x, y)) < 60;
  EXPECT_GT(bar.width(), 300) << "the command bar's face";
  EXPECT_GT(ink, 100) << "dark icons on the command bar";
  if (bar.width() <= 300 || ink <= 100) shot.save(QStringLiteral("app_screenshot_test_bar.png"));
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (argc > 1) gProgram = argv[1];
  return RUN_ALL_TESTS();
}
