// A device list damaged by hand while its backup holds the good one: the user
// is told once, the devices come back, the damaged file is kept and the
// backup keeps every entry past Exit.
#include <QTest>

#include "journey_support.h"

namespace journey {
namespace {

using apptest::colours;
using apptest::differing;
using apptest::run;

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

}  // namespace
}  // namespace journey
