/*
 * Checks the way from program start to the main window and back out: screen scaling, hidden-start
 * arguments, the memory figure, the single-instance lock and the numbered texts. Road supplies the
 * services that InitInstance() calls and logs each call as a string, so a test can compare the
 * whole sequence, order included. Tests about a second instance give several Roads the same
 * folders, because the lock is a path inside them. A refused start shows as a message box and
 * nothing else in the log.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app/shell/main_app.h"
#include "app/shell/screen_factors.h"
#include "app/shell/strings.h"
#include "app_test_support.h"

namespace {
namespace fs = std::filesystem;
using namespace shell;
using apptest::TempDir;

TEST(ScreenFactors, ForSeveralSizesAndDpis) {
  struct Case {
    int width, height;
    double dpi;
    float dpiFactor, landscapeX, landscapeY, portraitX, portraitY;
  };
  // The dpi factor is dpi / 96, but falls back to 1 for zero, negative or above 480: 480 gives 5,
  // 481 gives 1. The size factors measure the long side against 320 and the short side against
  // 240, whichever way the screen is turned. So 1080x1920 gives 1920 / 320 = 6 and 1080 / 240 =
  // 4.5, and portrait swaps the two.
  const Case cases[] = {
      {480, 640, 96, 1.0f, 2.0f, 2.0f, 2.0f, 2.0f},
      {640, 480, 192, 2.0f, 2.0f, 2.0f, 2.0f, 2.0f},  // the sides, not the aspect, count
      {240, 400, 96, 1.0f, 1.25f, 1.0f, 1.0f, 1.25f},
      {240, 320, 0, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f},
      {240, 320, 480, 5.0f, 1.0f, 1.0f, 1.0f, 1.0f},
      {240, 320, 481, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f},
      {240, 320, -96, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f},
      {1080, 1920, 144, 1.5f, 6.0f, 4.5f, 4.5f, 6.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " at " << c.dpi);
    const ScreenFactors f = ComputeScreenFactors(c.width, c.height, c.dpi);
    EXPECT_FLOAT_EQ(f.dpi, c.dpiFactor);
    EXPECT_FLOAT_EQ(f.landscapeX, c.landscapeX);
    EXPECT_FLOAT_EQ(f.landscapeY, c.landscapeY);
    EXPECT_FLOAT_EQ(f.portraitX, c.portraitX);
    EXPECT_FLOAT_EQ(f.portraitY, c.portraitY);
  }
  EXPECT_EQ(OrientationOf(480, 640), Orientation::Portrait);
  EXPECT_EQ(OrientationOf(640, 480), Orientation::Landscape);
  EXPECT_FALSE(UseHighResolutionBitmaps(ComputeScreenFactors(240, 320, 96)));
  EXPECT_TRUE(UseHighResolutionBitmaps(ComputeScreenFactors(480, 640, 96)));
}

// The marker may stand anywhere inside an argument, in any case and at any position, but it must
// be whole within one argument: "apprunafter" followed by "reset" does not count.
TEST(Startup, HiddenStartArguments) {
  EXPECT_TRUE(IsHiddenStart({"AppRunAfterReset"}));
  EXPECT_TRUE(IsHiddenStart({"x", "--apprunafterwakeup=1"}));
  EXPECT_TRUE(IsHiddenStart({"zzAPPRUNAFTERWAKEUPzz"}));
  EXPECT_FALSE(IsHiddenStart({"apprunafter", "reset"}));
  EXPECT_FALSE(IsHiddenStart({}));
}

TEST(Startup, AvailableMemoryFromMeminfo) {
  // MemAvailable counts, not MemFree, and its kB are turned into bytes. Text without that line
  // gives 0.
  EXPECT_EQ(ParseAvailableMemory("MemTotal:  100 kB\nMemFree:   5 kB\nMemAvailable:   10240 kB\n"),
            10240u * 1024);
  EXPECT_EQ(ParseAvailableMemory("MemTotal: 100 kB\n"), 0u);
  EXPECT_GT(ReadAvailableMemory(), 0u);
}

// One start of the program in folders of its own, with every service replaced by a logging lambda.
// The lambdas capture `this`, so a Road must not be copied or moved: the copy would log into the
// original.
struct Road {
  TempDir dir;
  std::vector<std::string> calls;
  ProgramServices services;
  AppFolders folders = AppFolders::Below(dir.path / "user");
  fs::path resources = dir.path / "resources";
  // Exactly the minimum, which is still enough; one byte less is refused.
  uint64_t memory = kMinimumFreeMemory;
  // What liveInitial answers; 0 means failure.
  int liveResult = 1;
  // Whether another start could take the lock while the main window ran and
  // when Viewhub closed.
  bool lockFreeInMainWindow = false;
  bool lockFreeAtLiveClose = false;

  Road() {
    services.availableMemory = [this] { return memory; };
    services.showMessage = [this](std::string_view t) {
      calls.push_back("box: " + std::string(t));
    };
    services.liveInitial = [this] {
      calls.push_back("LiveDllInitial");
      return liveResult;
    };
    services.liveClose = [this] {
      calls.push_back("LiveDllClose");
      lockFreeAtLiveClose = lockFree();
    };
  }
  // Tries the lock from this same process, so the lock has to refuse a second holder within one
  // process too. A per-process lock, such as a POSIX fcntl() record lock, would make this answer
  // true at the wrong time.
  bool lockFree() const {
    InstanceLock other;
    return other.Acquire(folders.instanceLock()) == InstanceLock::Result::kAcquired;
  }
  // The last lambda takes the place of the main window and returns at once, as if the user had
  // left immediately. The log is never cleared, so a second run on the same Road would append to
  // the first.
  std::vector<std::string> run(std::vector<std::string> args = {}) {
    CMainApp app(480, 640, 96);
    app.InitInstance(args, folders, resources, services, [this] {
      calls.push_back(CMainApp::Current() ? "main window" : "main window without app");
      lockFreeInMainWindow = lockFree();
    });
    hidden = app.ShowFlag() == 0;
    version = app.Version();
    return calls;
  }
  bool hidden = false;
  std::string version;
};

TEST(Startup, TheRoadAroundTheMainWindow) {
  Road road;
  EXPECT_EQ(road.run({"AppRunAfterReset"}),
            (std::vector<std::string>{"LiveDllInitial", "main window", "LiveDllClose"}));
  EXPECT_TRUE(road.hidden);
  EXPECT_EQ(road.version, ORBISVIEW_VERSION);
  EXPECT_TRUE(fs::is_directory(road.folders.temp())) << "the folders are prepared";
}

// The lock is held while the main window runs and free once it has closed:
// a start after the user's Exit is not refused while Viewhub still closes.
TEST(Startup, TheLockIsFreeOnceTheMainWindowHasClosed) {
  Road road;
  road.run();
  EXPECT_FALSE(road.lockFreeInMainWindow);
  EXPECT_TRUE(road.lockFreeAtLiveClose);
}

// The main window is never reached, yet LiveDllClose still follows the failed start.
TEST(Startup, ALiveLibraryFailureIsShownAndStillClosed) {
  Road road;
  road.liveResult = 0;
  EXPECT_EQ(road.run(), (std::vector<std::string>{"LiveDllInitial", "box: LiveDll init error!",
                                                  "LiveDllClose"}));
}

TEST(Startup, TheMemoryCheckRefusesBelowTenMegabytes) {
  Road low;
  low.memory = kMinimumFreeMemory - 1;
  // The box is the only entry: the check comes before the live library is started.
  EXPECT_EQ(low.run(), (std::vector<std::string>{"box: Memory is insufficient!"}));
  Road exact;
  EXPECT_EQ(exact.run().front(), "LiveDllInitial");
}

// A second instance is refused while the first holds the lock, and the lock is
// free again once the first is killed outright.
TEST(Startup, OneInstanceAndTheLockDiesWithItsProcess) {
  TempDir dir;
  const AppFolders folders = AppFolders::Below(dir.path);
  // The child takes the lock directly, without InitInstance(), so the folder is prepared by hand.
  ASSERT_TRUE(PrepareRuntimeFolder(folders));
  // Carries one byte from the child once it has tried the lock, so the second start cannot run too
  // early.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t first = ::fork();
  ASSERT_GE(first, 0);
  if (first == 0) {
    InstanceLock lock;
    const char ok = lock.Acquire(folders.instanceLock()) == InstanceLock::Result::kAcquired ? 1 : 0;
    if (::write(ready[1], &ok, 1) != 1) ::_exit(1);
    // Keeps the lock held and the child out of the test runner. SIGKILL ends it without any
    // cleanup code, so only the system can free the lock.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  // With the parent's own write end closed, a child that dies early makes read() return 0 instead
  // of waiting forever.
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(ok, 1);

  Road second;
  second.folders = folders;
  EXPECT_EQ(second.run(), (std::vector<std::string>{"box: Application is running!"}));

  ::kill(first, SIGKILL);
  // kill() only sends the signal. Waiting for the child makes sure the process, and its hold on
  // the lock, is gone before the third start.
  int status = 0;
  ::waitpid(first, &status, 0);
  Road third;
  third.folders = folders;
  EXPECT_EQ(third.run().front(), "LiveDllInitial");

  // No runtime folder can be made where a file stands.
  Road noFolder;
  // The file takes the runtime folder's place, so preparing that folder must fail and the start
  // ends before the live library.
  apptest::writeFile(noFolder.folders.runtime, "");
  EXPECT_EQ(noFolder.run(), (std::vector<std::string>{"box: Application initiation failed!"}));
}

// Every file and folder below `root`: its kind, mode and content.
std::map<std::string, std::string> treeOf(const fs::path& root) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // Looks at a link itself and not at its target. Times are left out, so a file rewritten with
    // the same bytes would go unnoticed.
    const fs::file_status st = entry.symlink_status();
    std::string what = std::to_string(static_cast<int>(st.type())) + " " +
                       std::to_string(static_cast<int>(st.permissions()));
    if (entry.is_regular_file()) what += " " + apptest::readFile(entry.path());
    tree[fs::relative(entry.path(), root).string()] = what;
  }
  return tree;
}

// A start while another instance holds the lock changes no file: the folders
// that are missing stay missing, the resources stay uninstalled, and a device
// list that is gone is not brought back from the backup (the running instance
// writes its own at exit).
TEST(Startup, ASecondInstanceChangesNoFile) {
  Road second;
  const AppFolders& folders = second.folders;
  ASSERT_TRUE(PrepareRuntimeFolder(folders));
  InstanceLock first;
  ASSERT_EQ(first.Acquire(folders.instanceLock()), InstanceLock::Result::kAcquired);
  const std::string list =
      R"(<?xml version="1.0" encoding="UTF-8"?><DeviceList activeid="1" version="0.1.0.0">)"
      R"(<Folder id="1" title="Devices" type="Folder"/></DeviceList>)";
  // Sets up everything a start could be tempted to act on: a backup while the device list is
  // missing, resources not yet installed, and a database whose content would show an overwrite.
  apptest::writeFile(folders.backupDeviceXml(), list);
  apptest::writeFile(folders.program / "Media.db", "the first instance's");
  apptest::writeFile(second.resources / "Device.xml", list);
  apptest::writeFile(second.resources / "Telephon.wav", "RIFF");
  // Taken after the lock was acquired, so whatever that left on disk is already part of the
  // picture.
  const auto before = treeOf(second.dir.path);

  EXPECT_EQ(second.run(), (std::vector<std::string>{"box: Application is running!"}));
  EXPECT_EQ(treeOf(second.dir.path), before);
  EXPECT_FALSE(fs::exists(folders.deviceXml()));

  // Once the first has ended, a start prepares what was missing.
  first.Release();
  Road third;
  third.folders = folders;
  third.resources = second.resources;
  EXPECT_EQ(third.run().front(), "LiveDllInitial");
  // The backup and the resource hold the same text, so this shows that the list is back, not which
  // of the two it came from.
  EXPECT_EQ(apptest::readFile(folders.deviceXml()), list);
  EXPECT_TRUE(fs::is_directory(folders.temp()));
}

TEST(StringTable, NumberedTextsAsTheSystemHasThem) {
  EXPECT_EQ(text::LoadString(140), "Memory Error!");
  EXPECT_EQ(text::LoadString(139), "Tree item number can't be larger than 32!");
  EXPECT_EQ(text::LoadString(135), "Can't select more than four devices!");
  // An unknown number gives an empty text, not an error.
  EXPECT_EQ(text::LoadString(999), "");
  EXPECT_EQ(text::kServerDiskBusy, "The server's hard disk is busy now. Try later!");
}

}  // namespace
