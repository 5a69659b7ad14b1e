// The LAN search dialog over the live engine's broadcast search, against the
// device simulator's devices answering on loopback (request and answer ports of
// the test's own choosing).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QPushButton>
#include <QTreeWidget>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/shell/dialogs/lan_search.h"
#include "platform/time/time.h"
#include "search_dialog_driver.h"
#include "shell_fixture.h"
#include "streamcore/live/broadcast_search.h"
#include "streamcore/protocol_devsim.h"

namespace {
using namespace shell;
using protocol_test::DevSim;

// The dialog reads the engine's records at these places.
static_assert(offsetof(live::DeviceSearchRecord, bKind) == kSearchKindOffset);
static_assert(offsetof(live::DeviceSearchRecord, chAddress) == kSearchAddressOffset);
static_assert(sizeof(live::DeviceSearchRecord::chAddress) == kSearchAddressBytes);
static_assert(offsetof(live::DeviceSearchRecord, wPort) == kSearchPortOffset);
static_assert(sizeof(live::DeviceSearchRecord) == kSearchRecordBytes);

// With the port left at zero, bind lets the kernel pick an unused one, and getsockname reads back
// which it was. The socket is closed before the return, so the port is free to be bound again
// under that number.
uint16_t freeUdpPort() {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// What Viewhub's LiveSearchBroadcast runs in the engine: one search (code 1).
int engineSearch(void* records, long& count) {
  // Each call makes its own search object, so a refresh reuses no object from the search before
  // it. The cast rests on the layout checks above: the buffer comes untyped, and the engine fills
  // it as its own records.
  live::BroadcastSearch search(nullptr);
  return search.Run(1, static_cast<live::DeviceSearchRecord*>(records), &count);
}

// Ties a simulator and the engine's search settings to the life of one test. The destructor puts
// the default settings and time scale back, so that a later test does not inherit them.
struct LoopbackRig : apptest::SearchDialogDriver {
  QApplication& app = apptest::qtApp();
  MessageRouter router;
  apptest::CaughtBoxes boxes;
  std::unique_ptr<DevSim> sim;

  explicit LoopbackRig(const std::string& devices) {
    const uint16_t request = freeUdpPort();
    const uint16_t reply = freeUdpPort();
    // The same two port numbers go to the simulator here and to the engine's settings below; they
    // have to agree for request and answers to meet. The devices text is already a JSON array, so
    // it goes in without quotes.
    sim = std::make_unique<DevSim>(std::vector<std::string>{
        "lan_search={\"port\":" + std::to_string(request) +
        ",\"reply_port\":" + std::to_string(reply) + ",\"devices\":" + devices + "}"});
    EXPECT_NE(sim->port(), 0);
    live::SearchSettings s;
    s.broadcastAddress = "127.0.0.1";
    s.requestPort = request;
    s.replyPort = reply;
    live::installSearchSettings(s);
    // The engine listens five seconds for answers; here one (answers from a
    // busy machine's simulator still come well within it).
    platform::setTimeScale(5);
  }
  ~LoopbackRig() {
    // The dialog is held by the base class, which is destroyed after this struct's own members.
    // Dropping it here ends it while the simulator, boxes and router still exist, and before the
    // settings change.
    dialog.reset();
    platform::setTimeScale(1);
    live::installSearchSettings(live::SearchSettings{});
  }
  CSearchDlg& open() { return openWith(engineSearch); }
  // Hides the driver's rows() with a copy sorted as text, so an index into this result need not be
  // the row's index in the tree.
  std::vector<std::string> rows() const {
    std::vector<std::string> r = SearchDialogDriver::rows();
    std::sort(r.begin(), r.end());  // answers arrive in any order
    return r;
  }
};

TEST(LanSearchLoopback, FoundDevicesAreListedAndOneIsChosen) {
  LoopbackRig rig(R"([{"mac":"00:0f:7c:00:00:01","kind":113,"ip":"10.0.0.5","port":80},)"
                  R"({"mac":"00:0f:7c:00:00:02","kind":17,"ip":"10.0.0.6","port":8080},)"
                  R"({"mac":"00:0f:7c:00:00:03","kind":116,"ip":"10.0.0.7","port":81}])");
  CSearchDlg& d = rig.open();
  ASSERT_TRUE(rig.searched(1));
  EXPECT_TRUE(rig.boxes.seen.empty());
  EXPECT_EQ(rig.rows(),
            (std::vector<std::string>{"10.0.0.5 80 4CH NETWORK DVR",
                                      "10.0.0.6 8080 IP CAMERA(DOME)", "10.0.0.7 81 Unknown"}));
  EXPECT_FALSE(d.LoginButton()->isEnabled());

  // Refresh asks the devices again and needs a new choice.
  d.List()->topLevelItem(0)->setSelected(true);
  EXPECT_TRUE(d.LoginButton()->isEnabled());
  d.OnRefresh();
  // Checked before the second search is waited for: the refresh itself takes the old choice away.
  EXPECT_FALSE(d.LoginButton()->isEnabled());
  ASSERT_TRUE(rig.searched(2));
  EXPECT_EQ(rig.rows().size(), 3u);
  EXPECT_FALSE(d.LoginButton()->isEnabled());
  int sent = 0;
  for (const auto& r : rig.sim->requests()) sent += r.method == "LAN";
  EXPECT_EQ(sent, 2) << "one request per search";

  // Looked up by address because the row order is not fixed. value(0) gives null when nothing
  // matches, which the assertion catches before the item is used.
  QTreeWidgetItem* camera = d.List()->findItems("10.0.0.6", Qt::MatchExactly, 0).value(0);
  ASSERT_NE(camera, nullptr);
  camera->setSelected(true);
  d.OnLogin();
  EXPECT_EQ(d.result(), QDialog::Accepted);
  EXPECT_TRUE(d.Found());
  EXPECT_EQ(d.Address(), "10.0.0.6");
  EXPECT_EQ(d.Port(), 8080);
}

TEST(LanSearchLoopback, NoAnswerIsABroadcastFailure) {
  LoopbackRig rig(R"([{"mac":"00:0f:7c:00:00:01","kind":83,"ip":"10.0.0.5","port":80,)"
                  R"("silent":true}])");
  CSearchDlg& d = rig.open();
  ASSERT_TRUE(rig.searched(1));
  EXPECT_EQ(rig.boxes.seen, std::vector<std::string>{"Broadcast failed!"});
  EXPECT_EQ(d.List()->topLevelItemCount(), 0);
  EXPECT_TRUE(d.RefreshButton()->isEnabled());
}

}  // namespace
