// The road for two recorders that the program reaches only through a
// rendezvous server (tools/rendezvous): a current one streaming over RTSP and
// an older-family one. For each: live video, its disk search and list, a
// backup of a found row; then both backups play. The test runs itself again
// in network and mount namespaces of its own (root only; elsewhere it is
// skipped), where the program's default rendezvous server name leads to
// 127.0.0.2, as a deployment's name would lead to its server.
#include <unistd.h>

#include <QTest>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "journey_support.h"
#include "punchlink/punchlink_peers.h"

namespace journey {
namespace {

using apptest::colours;
using apptest::differing;
using apptest::run;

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
  // The first row each recorder's search list holds.
  for (const auto& [item, rowTime] : {std::pair{kCameraItem, "2026-12-16 10:11:12"},
                                      std::pair{kRecorderItem, "2009-03-03 10:05:00"}}) {
    SCOPED_TRACE(item == kCameraItem ? "the current recorder" : "the older recorder");
    click(main, item.x(), item.y(), 1, 2);
    const std::string show = waitWindow("Show");
    ASSERT_FALSE(show.empty()) << "no live view";
    ASSERT_TRUE(showsMovingVideo(show, kLivePane)) << "no moving video";
    ++backups;
    backUpFirstFoundRow(show, video, backups, backups, rowTime);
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
}  // namespace journey
