// The phone line over the simulated line (tools/linesim on a Unix socket), the
// no-line backend, and the matching of callers to devices.
#include "app/shell/phone/phone_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "app/shell/device_list.h"
#include "app/shell/phone/line_backend.h"
#include "app/shell/phone/phone_book.h"
#include "app_test_support.h"
#include "phone_peers.h"
#include "platform/msg/msg.h"
#include "platform/time/time.h"

namespace {

using namespace shell;
using apptest::PeerProcess;

TEST(PhoneNumbers, MatchByTheirLastSevenCharacters) {
  struct Case {
    const char* number;
    const char* phone;
    bool match;
  } cases[] = {
      {"0305551234", "+49305551234", true},  // national and international form
      {"5551234", "5551234", true},
      {"+49 30 555 12 34", "0305551234", false},  // the spaces count
      {"030555123X", "+4930555123x", true},       // letters in any case
      {"0305551234", "0305551235", false},
      {"0305551234", "", false},  // no phone: never called in
      {"1234", "1234", true},     // short numbers compare whole
      {"91234", "1234", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.number) + " / " + c.phone);
    EXPECT_EQ(PhoneNumbersMatch(c.number, c.phone), c.match);
  }
}

// Devices 2-4 with phones; the lookups skip connected ones and take the lower id.
struct PhoneList {
  apptest::TempDir dir;
  AppFolders folders = dir.folders();
  PasswordVault vault{folders.passwordKey()};
  CXmlDocument document;
  DeviceList list{document, vault};
  PhoneList() {
    apptest::writeFile(folders.deviceXml(), apptest::kPhoneDeviceXml);
    EXPECT_TRUE(document.Load(folders.deviceXml()));
    EXPECT_TRUE(list.LoadTreeFromXml());
  }
  DeviceItem& device(int id) { return static_cast<DeviceItem&>(*list.Item(id)); }
};

TEST(PhoneNumbers, TheFirstFreeDeviceInIdOrderAnswers) {
  PhoneList p;
  PhoneBook book;
  book.Publish(p.list);
  EXPECT_EQ(FindDeviceByPhone(p.list, "5551234"), &p.device(2));
  EXPECT_EQ(book.Find("5551234"), 2);
  EXPECT_EQ(book.Find("0409999999"), 0);
  // Queued, logged in, logging in again and monitored devices are connected
  // already; the others are called in.
  struct Case {
    uint8_t state;
    int expected;
  } cases[] = {{kStateQueued, 3},     {kStateLoggedIn, 3},        {kStateRelogging, 3},
               {kStateMonitoring, 3}, {kStateLoggedOut, 2},       {kStateLoginFailed, 2},
               {kStateIdle, 2},       {kStateDownloadingEvent, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.state));
    p.device(2).state = c.state;
    DeviceItem* found = FindDeviceByPhone(p.list, "5551234");
    EXPECT_EQ(found ? found->id : 0, c.expected);
    book.Publish(p.list);
    EXPECT_EQ(book.Find("5551234"), c.expected);
  }
  p.device(3).state = kStateMonitoring;
  p.device(2).state = kStateMonitoring;
  EXPECT_EQ(FindDeviceByPhone(p.list, "5551234"), nullptr);
}

// The line simulator on a socket in a temporary folder, and a phone line on it
// whose callers are looked up in a fixed book.
struct SimulatedLineFixture : ::testing::Test {
  apptest::TempDir dir;
  std::string socket = (dir.path / "line").string();
  PeerProcess sim;
  platform::MessageQueue window;
  CPhoneLine line{MakeSimulatedLineBackend(socket)};

  void SetUp() override {
    ASSERT_TRUE(sim.start(
        {"/usr/bin/python3", "-u", apptest::sourceDir() + "/tools/linesim/linesim.py", socket}));
    ASSERT_EQ(sim.readLine(), "READY " + socket);
    line.SetDeviceFinder(
        [](std::string_view caller) { return PhoneNumbersMatch(caller, "+49305551234") ? 2 : 0; });
    ASSERT_EQ(line.Open(&window, false), 0);
    ASSERT_EQ(sim.readLine(), "CONNECT");
  }
  void TearDown() override {
    line.Close();
    platform::setTimeScale(1);
  }
  // Sends a control command and waits for the simulator to take it.
  void control(const std::string& command) {
    sim.send(command);
    ASSERT_TRUE(sim.awaitAck("OK " + command));
  }
};

TEST_F(SimulatedLineFixture, AKnownCallerIsReportedAnsweredAndDroppedOnConnect) {
  control("ring 0305551234");  // national form of the device's international number
  const std::string ring = sim.readUntil("RING ");
  ASSERT_FALSE(ring.empty());
  const std::string call = ring.substr(5, ring.find(' ', 5) - 5);
  EXPECT_EQ(sim.readLine(), "ANSWER " + call);
  // The call was the signal: it ends as soon as it is connected.
  EXPECT_EQ(sim.readLine(), "DROP " + call);
  platform::Message m{};
  ASSERT_TRUE(window.take(m, 10000));
  EXPECT_EQ(m.msg, WM_PHONE_TRIGGER);
  EXPECT_EQ(m.wParam, 0u);
  EXPECT_EQ(m.lParam, 2);
  EXPECT_FALSE(line.Connected());
  EXPECT_EQ(line.SendDigits("1"), -1);
}

TEST_F(SimulatedLineFixture, UnknownCallersAndCallsWithoutAWindowRingOn) {
  std::vector<std::string> seen;
  control("ring 0409999999");
  line.SetMsgWnd(nullptr);
  control("ring 0305551234");
  // The line's thread reads in order: once it dropped the call the far end
  // gave up, it has seen both offers.
  control("hangup");
  ASSERT_FALSE(sim.readUntil("DROP ", &seen).empty());
  line.SetMsgWnd(&window);
  control("ring +49305551234");
  // Only the last call is answered, and only it reaches the window.
  const std::string answer = sim.readUntil("ANSWER ", &seen);
  ASSERT_FALSE(answer.empty());
  std::string lastRing;
  for (const std::string& l : seen)
    if (l.rfind("RING ", 0) == 0) lastRing = l;
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(),
                          [](const std::string& l) { return l.rfind("RING ", 0) == 0; }),
            3);
  EXPECT_EQ(answer.substr(7), lastRing.substr(5, lastRing.find(' ', 5) - 5));
  platform::Message m{};
  ASSERT_TRUE(window.take(m, 10000));
  EXPECT_EQ(m.lParam, 2);
  EXPECT_EQ(window.size(), 0u);
}

TEST_F(SimulatedLineFixture, DialsSendsTonesAndHangsUp) {
  ASSERT_EQ(line.MakeCall("0305551234", true), 1);
  EXPECT_EQ(sim.readLine(), "DIAL 0305551234");
  EXPECT_TRUE(line.Connected());
  EXPECT_EQ(line.SendDigits("1234*"), 5);
  EXPECT_EQ(sim.readLine(), "TONES 1234*");
  EXPECT_EQ(line.SendDigits("3"), 1);
  EXPECT_EQ(sim.readLine(), "TONES 3");
  line.HangUp();
  EXPECT_EQ(sim.readLine().rfind("DROP ", 0), 0u);
  // Hanging up ends the connected state: tones are refused at once.
  EXPECT_FALSE(line.Connected());
  EXPECT_EQ(line.SendDigits("1"), -1);
  // Numbers and tones that could split the line protocol never leave.
  EXPECT_LT(line.MakeCall("0305551234\nTONES 1 9", true), 0);
  ASSERT_EQ(line.MakeCall("555", true), 1);
  EXPECT_EQ(sim.readLine(), "DIAL 555");
  EXPECT_LT(line.SendDigits("1 2"), 0);
}

TEST_F(SimulatedLineFixture, UnansweredCallsAndUnacknowledgedTonesHangUp) {
  // The 20 s and 10 s waits run fast only where they must run out.
  control("answer off");
  platform::setTimeScale(200);
  EXPECT_EQ(line.MakeCall("0305551234", true), 0);
  platform::setTimeScale(1);
  EXPECT_EQ(sim.readLine(), "DIAL 0305551234");
  EXPECT_EQ(sim.readLine().rfind("DROP ", 0), 0u);
  control("answer on");
  control("tones off");
  ASSERT_EQ(line.MakeCall("0305551234", true), 1);
  EXPECT_EQ(sim.readLine(), "DIAL 0305551234");
  platform::setTimeScale(200);
  EXPECT_EQ(line.SendDigits("1*"), -1);
  EXPECT_EQ(sim.readLine(), "TONES 1*");
  EXPECT_EQ(sim.readLine().rfind("DROP ", 0), 0u);
  EXPECT_FALSE(line.Connected());
}

TEST_F(SimulatedLineFixture, TheFarEndHangingUpEndsTheConnection) {
  ASSERT_EQ(line.MakeCall("0305551234", true), 1);
  EXPECT_EQ(sim.readLine(), "DIAL 0305551234");
  control("hangup");
  EXPECT_EQ(sim.readLine().rfind("DROP ", 0), 0u);  // the line drops the ended call
  EXPECT_FALSE(line.Connected());
  EXPECT_EQ(line.SendDigits("1"), -1);
}

TEST(PhoneLine, WithoutALineNothingWorksAndNothingPretends) {
  platform::MessageQueue window;
  for (int which = 0; which < 2; ++which) {
    CPhoneLine line(which == 0 ? MakeNoLineBackend()
                               : MakeSimulatedLineBackend("/nonexistent/line"));
    EXPECT_EQ(line.Open(&window, false), kLineErrBadDeviceId);
    EXPECT_FALSE(line.IsOpen());
    EXPECT_LT(line.MakeCall("0305551234", true), 0);
    EXPECT_EQ(line.SendDigits("1"), -1);
    line.HangUp();
    line.Close();
  }
}

}  // namespace
