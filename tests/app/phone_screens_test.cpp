// The phone keypad and the device properties dialog, offscreen, over the
// simulated line (tools/linesim) where a call is needed.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <string>
#include <vector>

#include "app/screens/device_properties.h"
#include "app/screens/phone_keypad.h"
#include "app/shell/message_router.h"
#include "app/shell/phone/line_backend.h"
#include "app/shell/phone/phone_line.h"
#include "phone_peers.h"
#include "platform/time/time.h"
#include "shell_fixture.h"
#include "silent_peer.h"

namespace {

using namespace shell;
using apptest::CaughtBoxes;
using apptest::PeerProcess;

// A line simulator and a phone line on it; `call()` connects a call.
struct LineRig {
  // Members are built in this order and torn down in reverse: the folder exists before the socket
  // path is formed from it, the path before the backend takes it, and the line goes away before
  // the simulator and the folder do.
  apptest::TempDir dir;
  std::string socket = (dir.path / "line").string();
  PeerProcess sim;
  CPhoneLine line{MakeSimulatedLineBackend(socket)};
  MessageRouter router;

  LineRig() {
    apptest::qtApp();
    platform::setTimeScale(4);  // the keypad's two-second spacing
    EXPECT_TRUE(sim.start(
        {"/usr/bin/python3", "-u", apptest::sourceDir() + "/tools/linesim/linesim.py", socket}));
    // READY is awaited before Open, since the simulator has to be up before the line can connect
    // to it. Reading READY and CONNECT here also means the next line a test reads comes from its
    // own actions.
    EXPECT_EQ(sim.readLine(), "READY " + socket);
    EXPECT_EQ(line.Open(MessageRouter::Poster(), false), 0);
    EXPECT_EQ(sim.readLine(), "CONNECT");
  }
  ~LineRig() {
    line.Close();
    // The scale outlives this object, so it goes back to 1 for the tests that follow.
    platform::setTimeScale(1);
  }
  // A failed ASSERT returns from this function only, not from the test that called it. The DIAL
  // line is consumed here, so the next line read belongs to what follows the call.
  void call() {
    ASSERT_EQ(line.MakeCall("0305551234", true), 1);
    ASSERT_EQ(sim.readLine(), "DIAL 0305551234");
  }
  void control(const std::string& command) {
    sim.send(command);
    // Waiting for the echo, such as "OK hangup" for "hangup", makes sure the simulator has taken
    // the command before the test goes on.
    ASSERT_TRUE(sim.awaitAck("OK " + command));
  }
};

// The cast is unchecked: the id must belong to a QLabel of this dialog.
QString labelText(ShellDialog& d, int id) {
  return static_cast<QLabel*>(d.Control(id))->text();
}

TEST(Keypad, PasswordActionAndSectionGoOutAsTonesTwoSecondsApart) {
  LineRig rig;
  rig.call();
  CSpeechDlg keypad(rig.line);
  keypad.show();
  EXPECT_EQ(keypad.StatusText(), "Ready");
  keypad.OnDel();  // nothing to delete
  EXPECT_EQ(keypad.Password(), "");
  // The ids rise with the digits, 2804 for 1 up to 2807 for 4, so the password reads 1234 and one
  // deletion leaves 123.
  for (int id : {2804, 2805, 2806, 2807}) keypad.OnKey(id);  // 1 2 3 4
  keypad.OnDel();
  EXPECT_EQ(keypad.Password(), "123");
  EXPECT_EQ(labelText(keypad, 2802), "Password: ***") << "never in the clear";
  EXPECT_EQ(keypad.StatusText(), "Input");
  keypad.OnKey(2813);  // *
  // The star ends the password and is sent along with it, so everything goes out as one string,
  // 123*.
  EXPECT_EQ(rig.sim.readLine(), "TONES 123*");
  EXPECT_EQ(keypad.CurrentStep(), CSpeechDlg::kStepAction);
  EXPECT_EQ(keypad.StatusText(), "Ready");
  EXPECT_TRUE(keypad.Button(2815)->isVisible()) << "Exit stays";
  EXPECT_FALSE(keypad.Button(2804)->isVisible());
  EXPECT_EQ(keypad.Button(2821)->text(), "Record");
  EXPECT_EQ(keypad.Button(2822)->text(), "Play");
  keypad.OnKey(2805);     // hidden keys do nothing in the action step
  keypad.OnAction(2822);  // Play, pressed at once: it waits its two seconds
  // Had Record replaced Play or queued up behind it, the tones read below would differ: Play alone
  // accounts for the 3.
  keypad.OnAction(2821);  // the first choice holds
  ASSERT_TRUE(apptest::waitFor([&] { return keypad.CurrentStep() == CSpeechDlg::kStepSection; }));
  EXPECT_TRUE(keypad.Button(2804)->isVisible());
  EXPECT_FALSE(keypad.Button(2822)->isVisible());
  // A section key pressed at once waits its two seconds too.
  keypad.OnKey(2805);  // section 2
  // The label shows the choice at once, before the wait for its tone begins.
  EXPECT_EQ(labelText(keypad, 2819), "Section: 2");
  ASSERT_TRUE(apptest::waitFor([&] { return keypad.StatusText() == "Playing"; }));
  EXPECT_EQ(rig.sim.readLine(), "TONES 3");
  EXPECT_EQ(rig.sim.readLine(), "TONES 2");
  const auto& sent = keypad.SentTones();
  // Exactly three entries also show that the hidden key and the late Record press sent nothing.
  // The ASSERT guards the indexing below.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].digits, "123*");
  EXPECT_EQ(sent[1].digits, "3");
  EXPECT_EQ(sent[2].digits, "2");
  // Only the lower bound is checked: a tone may leave later than the spacing, but not sooner.
  EXPECT_GE(sent[1].atMs - sent[0].atMs, CSpeechDlg::kToneSpacingMs);
  EXPECT_GE(sent[2].atMs - sent[1].atMs, CSpeechDlg::kToneSpacingMs);
  // Leaving the screen ends the call.
  keypad.OnExit();
  // Searching backwards from position 0 is a prefix test: the line must begin with DROP, and the
  // rest of it is left open.
  EXPECT_EQ(rig.sim.readLine().rfind("DROP ", 0), 0u);
  EXPECT_FALSE(keypad.isVisible());
}

TEST(Keypad, AFailedToneHangsUpAndCloses) {
  LineRig rig;
  rig.call();
  CaughtBoxes boxes;
  CSpeechDlg keypad(rig.line);
  keypad.show();
  rig.control("hangup");  // the recorder hangs up before the password
  // The DROP is awaited so that the keys below meet a line that is already down.
  ASSERT_EQ(rig.sim.readLine().rfind("DROP ", 0), 0u);
  // These two keys make up the password string 1*, and sending it is what fails.
  keypad.OnKey(2804);
  keypad.OnKey(2813);
  EXPECT_EQ(boxes.seen, (std::vector<std::string>{"Send password failed!"}));
  EXPECT_FALSE(keypad.isVisible());
  EXPECT_EQ(keypad.result(), QDialog::Rejected);
}

TEST(Properties, SpeechChecksKeepTheLastFailure) {
  struct Case {
    const char* address;
    int port;
    const char* user;
    const char* password;
    const char* phone;
    const char* message;
  } cases[] = {
      {"10.0.0.2", 80, "admin", "pw", "0305551234", ""},
      {"", 80, "admin", "pw", "0305551234", "The IP address is empty or wrong!"},
      {"0.0.0.0", 80, "admin", "pw", "0305551234", "The IP address is empty or wrong!"},
      {"10.0.0.2", 0, "admin", "pw", "0305551234", "The Port is empty or wrong!"},
      {"10.0.0.2", 80, "", "pw", "0305551234", "The user name can't be empty!"},
      {"10.0.0.2", 80, "admin", "", "0305551234", "The password can't be empty!"},
      {"", 0, "", "", "", "The phone number can't be empty!"},
      {"0.0.0.0", 0, "", "pw", "1", "The user name can't be empty!"},
  };
  // A later failure replaces the message of an earlier one, in the order address, port, user,
  // password, phone. In the last case the first three fail while "pw" and "1" pass, so the user
  // name's message remains. When no check fails the text is empty.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(SpeechCheck(c.address, c.port, c.user, c.password, c.phone).toStdString(), c.message);
  }
}

struct PropertiesRig {
  // Held first, so that the QApplication exists before the other members are built.
  QApplication& app = apptest::qtApp();
  MessageRouter router;
  CPhoneLine noLine{MakeNoLineBackend()};
  std::vector<DirectLoginRecord> commands;
  int commandResult = 1;
  int keypads = 0;
  // Keeps a copy of each record and answers with commandResult, which a test may change between
  // dialogs: 1 lets the dialog go on to dial, 0 stops it there. It captures this, so the rig must
  // stay in place and outlive the dialogs using it.
  CLoginDlg::DirectCommand direct = [this](DirectLoginRecord& r) {
    commands.push_back(r);
    return commandResult;
  };
  // Counts the openings instead of running a keypad, so OnSpeech returns without anyone having to
  // close one.
  CLoginDlg::RunKeypad keypad = [this](CPhoneLine&, QWidget*) { ++keypads; };
};

TEST(Properties, PortsFrom1To65535AndDigitsOnly) {
  PropertiesRig rig;
  CaughtBoxes boxes;
  struct Case {
    const char* typed;
    bool accepted;
  } cases[] = {{"0", false},    {"1", true},      {"9999", true}, {"10000", true},
               {"65535", true}, {"65536", false}, {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    boxes.seen.clear();
    CLoginDlg d(rig.noLine, rig.direct, rig.keypad);
    d.show();
    // QLineEdit does not apply a validator to setText, so even a value that could not be typed
    // reaches the check in OnApply.
    d.Edit(CLoginDlg::kPort)->setText(c.typed);
    d.OnApply();
    EXPECT_EQ(d.isVisible(), !c.accepted);
    // The result tells the ways out apart: 1 for Apply, 2 for Login, and 0 for Cancel or a dialog
    // still open.
    EXPECT_EQ(d.result, c.accepted ? 1 : 0);
    if (c.accepted) {
      EXPECT_EQ(d.port, std::atoi(c.typed));
      EXPECT_TRUE(boxes.seen.empty());
    } else {
      EXPECT_EQ(boxes.seen,
                (std::vector<std::string>{"Please enter an integer between 1 and 65535."}));
    }
  }
  CLoginDlg d(rig.noLine, rig.direct, rig.keypad);
  d.show();
  QLineEdit* port = d.Edit(CLoginDlg::kPort);
  port->clear();
  // Unlike setText, key clicks pass through the field's input filtering one by one: the letter and
  // the minus sign are dropped and 8, 0, 1 remain.
  QTest::keyClicks(port, "8a0-1");
  EXPECT_EQ(port->text(), "801");
  // Addresses up to the record's field less one; the others up to 31.
  EXPECT_EQ(d.Edit(CLoginDlg::kAddress)->maxLength(), 127);
  for (int id : {CLoginDlg::kName, CLoginDlg::kUser, CLoginDlg::kPassword, CLoginDlg::kPhone})
    EXPECT_EQ(d.Edit(id)->maxLength(), 31);
  // Login saves too, with its own answer.
  d.OnLogin();
  EXPECT_EQ(d.result, 2);
  EXPECT_EQ(d.port, 801);
}

// A label's text is drawn in the middle of its rectangle, and a combo box is
// only as high as its field while its row reaches over its list: each box's
// middle stands level with its label's, at every size and orientation.
TEST(Properties, EachComboBoxStandsLevelWithItsLabel) {
  PropertiesRig rig;
  CLoginDlg d(rig.noLine, rig.direct, rig.keypad);
  d.show();
  apptest::expectLevelWithLabels(d,
                                 {{CLoginDlg::kTransferLabel, CLoginDlg::kTransfer},
                                  {CLoginDlg::kStreamLabel, CLoginDlg::kStream},
                                  {CLoginDlg::kAvLabel, CLoginDlg::kAv},
                                  {CLoginDlg::kChannelLabel, CLoginDlg::kChannel}},
                                 true);
}

TEST(Properties, EnterAndEscapeNeverEndItAndEditsSelectTheirText) {
  PropertiesRig rig;
  platform::setTimeScale(20);
  CLoginDlg d(rig.noLine, rig.direct, rig.keypad);
  // Set before show(), so that the edit already holds the text whose selection is checked below.
  d.userName = "admin";
  d.show();
  QLineEdit* user = d.Edit(CLoginDlg::kUser);
  // In a plain QDialog, Return can press the default button and Escape rejects the dialog; here
  // neither may close it.
  QTest::keyClick(user, Qt::Key_Return);
  QTest::keyClick(&d, Qt::Key_Escape);
  EXPECT_TRUE(d.isVisible());
  // A widget gets keyboard focus only in the active window, so activation comes before setFocus.
  d.activateWindow();
  user->setFocus();
  EXPECT_TRUE(apptest::processUntil([&] { return user->selectedText() == "admin"; }));
  EXPECT_EQ(d.LastFocusedEdit(), CLoginDlg::kUser);
  platform::setTimeScale(1);
}

TEST(Properties, TheAddressLabelCarriesThePortInLandscape) {
  PropertiesRig rig;
  CLoginDlg d(rig.noLine, rig.direct, rig.keypad);
  d.resize(240, 320);
  d.show();
  EXPECT_TRUE(d.Control(CLoginDlg::kPortLabel)->isVisible());
  EXPECT_EQ(labelText(d, CLoginDlg::kAddressLabel), "IP Address:");
  d.resize(320, 240);
  // No event loop runs between the resize and these checks, so the new layout must be in place
  // when resize returns.
  EXPECT_FALSE(d.Control(CLoginDlg::kPortLabel)->isVisible());
  EXPECT_EQ(labelText(d, CLoginDlg::kAddressLabel), "IP Address&Port:");
}

// Gives a dialog values that pass all five speech checks. Callers do this before show().
void fillForSpeech(CLoginDlg& d) {
  d.address = "10.0.0.2";
  d.port = 8080;
  d.userName = "admin";
  d.password = "secret";
  d.phoneNumber = "0305551234";
}

TEST(Properties, SpeechWithoutALineOrWithoutTheRecorder) {
  PropertiesRig rig;
  CaughtBoxes boxes;
  {
    CLoginDlg d(rig.noLine, rig.direct, rig.keypad);
    fillForSpeech(d);
    d.show();
    d.OnSpeech();
    EXPECT_EQ(boxes.seen, (std::vector<std::string>{"Dial phone failed!"}));
    // The command was sent although dialling failed, so it goes out before the call is tried. The
    // ASSERT guards the index below.
    ASSERT_EQ(rig.commands.size(), 1u);
    const DirectLoginRecord& r = rig.commands[0];
    EXPECT_STREQ(r.chUser, "admin");
    EXPECT_STREQ(r.chPassword, "secret");
    EXPECT_STREQ(r.chHost, "10.0.0.2");
    // The port is a number in the dialog but text in the record.
    EXPECT_STREQ(r.chPort, "8080");
    EXPECT_EQ(r.nCommand, 1);
    EXPECT_EQ(rig.keypads, 0);
  }
  boxes.seen.clear();
  // With the command refused no call is tried: the dial message must not follow in the list below.
  rig.commandResult = 0;
  {
    CLoginDlg d(rig.noLine, rig.direct, rig.keypad);
    fillForSpeech(d);
    d.show();
    d.OnSpeech();
    EXPECT_EQ(boxes.seen, (std::vector<std::string>{"Send command failed!"}));
  }
  boxes.seen.clear();
  {
    CLoginDlg d(rig.noLine, rig.direct, rig.keypad);
    d.show();
    d.OnSpeech();  // nothing filled: only the last check's message
    // The command result is still 0 here, so a dialog that went past its checks would add "Send
    // command failed!" as well.
    EXPECT_EQ(boxes.seen, (std::vector<std::string>{"The phone number can't be empty!"}));
    EXPECT_TRUE(d.isVisible());
  }
}

TEST(Properties, SpeechDialsTheRecorderAndOpensTheKeypad) {
  LineRig line;
  PropertiesRig rig;
  CaughtBoxes boxes;
  // Stands in for the rig's own keypad to check that the call is already connected at the moment
  // the keypad opens.
  CLoginDlg d(line.line, rig.direct, [&](CPhoneLine& l, QWidget*) {
    ++rig.keypads;
    EXPECT_TRUE(l.Connected());
  });
  fillForSpeech(d);
  d.show();
  d.OnSpeech();
  EXPECT_EQ(line.sim.readLine(), "DIAL 0305551234");
  EXPECT_EQ(rig.keypads, 1);
  EXPECT_TRUE(boxes.seen.empty());
  // Cancel hangs up.
  d.OnCancel();
  EXPECT_EQ(line.sim.readLine().rfind("DROP ", 0), 0u);
  EXPECT_EQ(d.result, 0);
  // A recorder that never answers: the line gives up and the dialog says so.
  line.control("answer off");
  CLoginDlg again(line.line, rig.direct, rig.keypad);
  fillForSpeech(again);
  again.show();
  // Shortens the wait for an answer that never comes; the destructor of LineRig restores the
  // scale.
  platform::setTimeScale(400);
  again.OnSpeech();
  // The list was empty after the first dialog's call, so the single box comes from the second one.
  EXPECT_EQ(boxes.seen, (std::vector<std::string>{"Dial phone failed!"}));
}

// A recorder that never takes the call: the dialog waits for the line's 20
// seconds before it says so, and the window answers its timer meanwhile.
TEST(Properties, TheCallIsWaitedForWhileTheWindowRuns) {
  LineRig line;
  PropertiesRig rig;
  CaughtBoxes boxes;
  line.control("answer off");
  CLoginDlg d(line.line, rig.direct, rig.keypad);
  fillForSpeech(d);
  d.show();
  platform::setTimeScale(20);
  // Started right before OnSpeech, so that building and showing the dialog do not count as a gap.
  apptest::GuiWatchdog dog;
  d.OnSpeech();
  // A wait that blocked the window's thread would show up as one gap about as long as the wait
  // itself.
  EXPECT_LT(dog.longestGapMs(), 200);
  EXPECT_EQ(rig.commands.size(), 1u) << "the recorder was told first";
  EXPECT_EQ(boxes.seen, (std::vector<std::string>{"Dial phone failed!"}));
  EXPECT_EQ(rig.keypads, 0);
}

}  // namespace
