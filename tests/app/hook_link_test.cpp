// The phone-hook link against the real helper (orbisview-dialguard) on its
// Unix socket: registration, call reports reaching the screen in front as
// phone triggers, the answer command, and the user checks on both ends.
#include "app/shell/phone/hook_link.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <string>
#include <vector>

#include "app/shell/device_list.h"
#include "app/shell/message_router.h"
#include "app/shell/phone/phone_link.h"
#include "app/shell/shell_dialog.h"
#include "phone_peers.h"
#include "shell_fixture.h"

namespace {

using namespace shell;
using apptest::LineClient;
using apptest::PeerProcess;

constexpr uid_t kNobody = 65534;

// A screen that records the phone triggers it is sent.
class Receiver : public ShellDialog {
 public:
  Receiver() : ShellDialog(nullptr) {}
  std::vector<intptr_t> triggers;

 protected:
  bool OnMessage(const platform::Message& m) override {
    if (m.msg != WM_PHONE_TRIGGER) return false;
    triggers.push_back(m.lParam);
    return true;
  }
};

struct HookFixture : ::testing::Test {
  apptest::TempDir dir;
  std::string runtime = (dir.path / "hook").string();
  std::string socket = runtime + "/Orbisview_DialGuard";
  AppFolders folders = dir.folders();
  PasswordVault vault{folders.passwordKey()};
  CXmlDocument document;
  DeviceList list{document, vault};
  PeerProcess helper;
  MessageRouter router;

  void SetUp() override {
    apptest::qtApp();
    ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
    apptest::writeFile(folders.deviceXml(), apptest::kPhoneDeviceXml);
    ASSERT_TRUE(document.Load(folders.deviceXml()));
    ASSERT_TRUE(list.LoadTreeFromXml());
    ASSERT_TRUE(helper.start({apptest::binaryDir() + "/bin/orbisview-dialguard", socket}));
    ASSERT_EQ(helper.readLine(), "READY");
  }
};

TEST_F(HookFixture, ReportsOfKnownFreeDevicesBecomePhoneTriggersAndAreAnswered) {
  PhoneLink link(list);
  link.OpenAttached(MakeNoLineBackend(), socket);
  link.AllowRegister();
  Receiver screen;
  screen.show();
  EXPECT_EQ(helper.readLine(), "REGISTER");
  LineClient watcher(socket);
  ASSERT_TRUE(watcher.connected());

  static_cast<DeviceItem*>(list.Item(4))->state = kStateMonitoring;
  const std::string nines61(61, '9');
  const std::string nines51(51, '9');
  // In order: unknown; a monitored device; a national number matching the
  // international one of device 2 (the lower id of two matches); a long
  // report still within its 63 characters; one whose number is cut off.
  for (const std::string& number :
       {std::string("0409999999"), std::string("0401112222"), std::string("0305551234"),
        nines51 + "5551234", nines61 + "5551234"})
    watcher.send("call " + number);
  ASSERT_TRUE(apptest::processUntil([&] { return screen.triggers.size() >= 2; }));
  EXPECT_EQ(watcher.readLine(), "answer-then-hang-up");
  EXPECT_EQ(watcher.readLine(), "answer-then-hang-up");
  screen.reject();
  // The helper hears everything in order: two answers, then the screen's
  // "unregister".
  std::vector<std::string> log;
  ASSERT_EQ(helper.readUntil("UNREGISTER", &log), "UNREGISTER");
  EXPECT_EQ(std::count(log.begin(), log.end(), "ANSWER-THEN-HANG-UP"), 2);
  EXPECT_EQ(screen.triggers, (std::vector<intptr_t>{2, 2}));
  link.Close();
}

TEST_F(HookFixture, AnotherUsersProcessIsRefused) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  PhoneLink link(list);
  link.OpenAttached(MakeNoLineBackend(), socket);
  link.AllowRegister();
  Receiver screen;
  screen.show();
  EXPECT_EQ(helper.readLine(), "REGISTER");
  // The folder keeps others out; a hard link in an open folder to a socket
  // opened up stands for a hole in it, which the peer check still closes.
  const std::string open = (dir.path / "open").string();
  ASSERT_EQ(::mkdir(open.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);
  const std::string linked = open + "/hook";
  ASSERT_EQ(::link(socket.c_str(), linked.c_str()), 0);
  ASSERT_EQ(::chmod(socket.c_str(), 0666), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    LineClient intruder(linked);
    if (!intruder.connected()) ::_exit(3);
    intruder.send("call 0305551234");
    intruder.send("register");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(helper.readLine(), "REFUSED " + std::to_string(kNobody));
  // The program stays registered and hears only its own user's calls.
  LineClient watcher(socket);
  watcher.send("call 0305551234");
  ASSERT_TRUE(apptest::processUntil([&] { return !screen.triggers.empty(); }));
  EXPECT_EQ(watcher.readLine(), "answer-then-hang-up");
  EXPECT_EQ(screen.triggers, (std::vector<intptr_t>{2}));
  screen.reject();
  link.Close();
}

TEST(HookLink, AHelperOfAnotherUserIsNotTalkedTo) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  apptest::qtApp();
  apptest::TempDir dir;
  ASSERT_EQ(::chmod(dir.path.c_str(), 0777), 0);
  const std::string path = (dir.path / "Orbisview_DialGuard").string();
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    ::close(done[1]);
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0)
      ::_exit(3);
    ::chmod(path.c_str(), 0666);
    (void)!::write(ready[1], "r", 1);
    char c;
    (void)!::read(done[0], &c, 1);  // until the parent is done
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(done[0]);
  char c;
  const bool listening = ::read(ready[0], &c, 1) == 1;
  if (listening) {
    HookLink link;
    link.Attach(path);
    EXPECT_FALSE(link.Send("register"));
  }
  ::close(done[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(ready[0]);
  EXPECT_TRUE(listening) << "the other user's listener failed: " << WEXITSTATUS(status);
}

TEST(HookLink, TheHelperWantsAPrivateFolder) {
  apptest::TempDir dir;
  ASSERT_EQ(::chmod(dir.path.c_str(), 0755), 0);
  PeerProcess helper;
  ASSERT_TRUE(helper.start(
      {apptest::binaryDir() + "/bin/orbisview-dialguard", (dir.path / "sock").string()}));
  EXPECT_EQ(helper.wait(), 1);
}

TEST(HookLink, AMissingHelperShowsItsFailureOnlyWhenStarted) {
  apptest::qtApp();
  apptest::TempDir dir;
  apptest::CaughtBoxes boxes;
  MessageRouter router;
  CXmlDocument document;
  PasswordVault vault(dir.folders().passwordKey());
  DeviceList list(document, vault);
  {
    // Not installed: nothing is sent and no box appears.
    PhoneLink link(list);
    link.Open(MakeNoLineBackend(), dir.path / "no-such-helper", dir.path / "sock");
    link.AllowRegister();
    EXPECT_FALSE(link.HookStarted());
    Receiver screen;
    screen.show();
    screen.reject();
    EXPECT_TRUE(boxes.seen.empty());
    EXPECT_EQ(link.Line().MakeCall("1", true), kLineErrInvalLineHandle);
  }
  {
    // Started but gone: every command says so.
    PhoneLink link(list);
    link.OpenAttached(MakeNoLineBackend(), dir.path / "sock");
    link.AllowRegister();
    Receiver screen;
    screen.show();
    screen.reject();
    EXPECT_EQ(boxes.seen,
              (std::vector<std::string>{"Create DialGuard Failed!", "Create DialGuard Failed!"}));
  }
}

}  // namespace
