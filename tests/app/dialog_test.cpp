/*
 * Checks the shell's dialog layout tables, the dialogs that apply them, the routing of posted
 * messages and the width of message boxes. The table tests read plain data, while those that touch
 * widgets or the router first call apptest::qtApp(), since Qt needs an application object for
 * fonts, timers and event delivery. Small subclasses and receivers record what the base classes
 * hand them, and the tests compare these records, widget geometry or rendered pixels. Delivery is
 * queued, so a test that posts must run the event loop before it looks at the result.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QResizeEvent>
#include <QTimer>
#include <QVBoxLayout>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/shell/dialog_layout.h"
#include "app/shell/message_router.h"
#include "app/shell/shell_dialog.h"
#include "qt_app.h"
#include "viewhub/viewhub.h"

namespace {
using namespace shell;

TEST(LayoutTables, BothOrientationsHoldTheSameControlsInsideTheScreen) {
  // Expected rows per dialog, keyed by the table's own name. Adding a dialog or a row means
  // updating this map; a name that is not in it makes at() throw and the test fail.
  const std::map<std::string, size_t> rowCounts = {
      {"CMainDlg", 6},      {"CLoginDlg", 24},  {"CMultiDeviceDlg", 9}, {"CSearchDlg", 4},
      {"CSettingsDlg", 20}, {"CPictureDlg", 7}, {"CNotifyLogDlg", 7},   {"CSpeechDlg", 22}};
  ASSERT_EQ(layouts::All().size(), rowCounts.size());
  for (const DialogLayout* layout : layouts::All()) {
    SCOPED_TRACE(layout->dialog);
    ASSERT_EQ(layout->portrait.size(), rowCounts.at(layout->dialog));
    // Asserted rather than expected, because the loop below indexes landscape with portrait's size
    // and would read past a shorter table.
    ASSERT_EQ(layout->landscape.size(), layout->portrait.size());
    // Fresh for each layout: an id has to be unique within its dialog, not across dialogs.
    std::set<int> ids;
    for (size_t i = 0; i < layout->portrait.size(); ++i) {
      const DialogLayoutRow& p = layout->portrait[i];
      const DialogLayoutRow& l = layout->landscape[i];
      // Rows are paired by position, so both tables must list their controls in the same order,
      // not merely hold the same ids.
      EXPECT_EQ(p.id, l.id) << "row " << i;
      EXPECT_TRUE(ids.insert(p.id).second) << "id " << p.id << " twice";
      // Portrait tables are drawn up for a 240x320 screen, landscape ones for 320x240. Edges may
      // touch the screen's border, but a row of zero width or height fails.
      EXPECT_TRUE(p.left >= 0 && p.left < p.right && p.right <= 240 && p.top >= 0 &&
                  p.top < p.bottom && p.bottom <= 320)
          << "portrait " << p.id;
      EXPECT_TRUE(l.left >= 0 && l.left < l.right && l.right <= 320 && l.top >= 0 &&
                  l.top < l.bottom && l.bottom <= 240)
          << "landscape " << l.id;
    }
  }
}

TEST(LayoutTables, TheRowsTheScreensAreKnownBy) {
  // Finds a row by id; an unknown id gives a default row, so the mismatch surfaces in the
  // comparison that uses it.
  auto row = [](const DialogLayout& layout, bool portrait, int id) {
    for (const DialogLayoutRow& r : portrait ? layout.portrait : layout.landscape)
      if (r.id == id) return r;
    return DialogLayoutRow{};
  };
  auto same = [](DialogLayoutRow a, DialogLayoutRow b) {
    return a.id == b.id && a.left == b.left && a.top == b.top && a.right == b.right &&
           a.bottom == b.bottom;
  };
  // The four rows at top 240 form a strip: each is 55 wide with a gap of 4, as in 4-59, 63-118,
  // 122-177 and 181-236.
  const DialogLayoutRow portrait[] = {
      {1016, 4, 10, 99, 25},      {1017, 106, 8, 231, 28},    {1020, 4, 240, 59, 261},
      {1021, 63, 240, 118, 261},  {1025, 122, 240, 177, 261}, {1022, 181, 240, 236, 261},
      {1013, 106, 140, 231, 240},
  };
  for (const DialogLayoutRow& r : portrait)
    EXPECT_TRUE(same(row(layouts::kLoginDlg, true, r.id), r)) << r.id;
  EXPECT_TRUE(same(row(layouts::kSearchDlg, true, 1202), {1202, 0, 0, 240, 240}));
  EXPECT_TRUE(same(row(layouts::kSearchDlg, false, 1202), {1202, 0, 0, 258, 188}));
  EXPECT_TRUE(same(row(layouts::kPictureDlg, false, 1302), {1302, 0, 0, 258, 188}));
  EXPECT_TRUE(same(row(layouts::kNotifyLogDlg, false, 2402), {2402, 0, 0, 240, 188}));
  EXPECT_TRUE(same(row(layouts::kMultiDeviceDlg, false, 1108), {1108, 20, 64, 217, 180}));
  EXPECT_TRUE(same(row(layouts::kSettingsDlg, false, 1404), {1404, 0, 0, 318, 120}));
  EXPECT_TRUE(same(row(layouts::kSettingsDlg, false, 1403), {1403, 0, 168, 318, 188}));
  EXPECT_TRUE(same(row(layouts::kSpeechDlg, false, 2823), {2823, 0, 168, 320, 188}));
  EXPECT_TRUE(same(row(layouts::kMainDlg, false, 907), {907, 240, 149, 310, 170}));
  // In landscape the address field ends at 200 and the port field follows it.
  const DialogLayoutRow address = row(layouts::kLoginDlg, false, 1005);
  const DialogLayoutRow port = row(layouts::kLoginDlg, false, 1007);
  EXPECT_EQ(address.right, 200);
  EXPECT_EQ(port.top, address.top);
  EXPECT_GT(port.left, address.right);
  // The same four controls that share one strip in portrait share their left and right edges here,
  // one above the other.
  for (int id : {1020, 1021, 1025, 1022}) {
    EXPECT_EQ(row(layouts::kLoginDlg, false, id).left, 240);
    EXPECT_EQ(row(layouts::kLoginDlg, false, id).right, 309);
  }
}

// The device properties' labels keep a margin from the window's left edge
// (its frame is right there) and stand level with their fields, left of them.
TEST(LayoutTables, DevicePropertiesLabelsStandClearOfTheEdgeBesideTheirFields) {
  auto row = [](bool portrait, int id) {
    for (const DialogLayoutRow& r :
         portrait ? layouts::kLoginDlg.portrait : layouts::kLoginDlg.landscape)
      if (r.id == id) return r;
    return DialogLayoutRow{};
  };
  // Pairs of label id and field id. A new labelled field is checked for its margin and level once
  // its pair is added here.
  const std::pair<int, int> labelled[] = {{1016, 1017}, {1004, 1005}, {1006, 1007}, {1008, 1009},
                                          {1010, 1011}, {1002, 1003}, {1012, 1013}, {1014, 1015},
                                          {1023, 1024}, {1018, 1019}};
  for (bool portrait : {true, false}) {
    for (const auto& [labelId, fieldId] : labelled) {
      // In landscape the port label is hidden; its field follows the address.
      if (!portrait && labelId == 1006) continue;
      SCOPED_TRACE(std::to_string(labelId) + (portrait ? " portrait" : " landscape"));
      const DialogLayoutRow label = row(portrait, labelId);
      const DialogLayoutRow field = row(portrait, fieldId);
      // Catches an id missing from the table before the default row's coordinates are compared as
      // if they were real.
      ASSERT_EQ(label.id, labelId);
      ASSERT_EQ(field.id, fieldId);
      EXPECT_GE(label.left, 4) << "a margin at the left edge";
      EXPECT_LT(label.right, field.left) << "left of its field";
      // A field's own line is about 20 high; combo rows reach down over
      // their lists.
      const int middle = (label.top + label.bottom) / 2;
      // Portrait row 1016 spans 10 to 25, so its middle is 17, which lies between 8 and 28 for
      // field 1017. Field 1013 is 100 high, yet its label must still be level with the first 20.
      EXPECT_TRUE(middle > field.top && middle < field.top + 20) << "level with its field";
    }
  }
}

// Keeps the orientation passed to each RelayoutExtras call, which shows which table the dialog
// chose for a given size.
class LayoutProbe : public ShellDialog {
 public:
  explicit LayoutProbe(const DialogLayout* layout) : ShellDialog(layout, nullptr, false) {}
  std::vector<Orientation> extras;

 protected:
  void RelayoutExtras(Orientation o) override { extras.push_back(o); }
};

TEST(DialogBase, EveryRowIsPlacedAtItsScaledRectangleInBothOrientations) {
  apptest::qtApp();
  for (const DialogLayout* layout : layouts::All()) {
    SCOPED_TRACE(layout->dialog);
    LayoutProbe dialog(layout);
    std::map<int, QWidget*> controls;
    for (const DialogLayoutRow& r : layout->portrait) {
      // The dialog owns these plain widgets as their parent. They are created from the portrait
      // rows, so the landscape pass relies on both tables having the same ids.
      controls[r.id] = new QWidget(&dialog);
      dialog.BindControl(r.id, controls[r.id]);
    }
    // x and y are the screen size divided by the table's base size: 480 / 240 = 2 in portrait, 400
    // / 320 = 1.25 in landscape.
    struct Screen {
      QSize size;
      bool portrait;
      float x, y;
    };
    for (const Screen& s :
         {Screen{{480, 640}, true, 2.0f, 2.0f}, Screen{{640, 480}, false, 2.0f, 2.0f},
          Screen{{240, 400}, true, 1.0f, 1.25f}, Screen{{400, 240}, false, 1.25f, 1.0f}}) {
      dialog.resize(s.size);
      // Qt holds back the resize event of a widget that is not shown, so it is sent by hand.
      // sendEvent returns after the handler has run, and the geometry can be read at once.
      QResizeEvent event(s.size, QSize());
      QCoreApplication::sendEvent(&dialog, &event);
      EXPECT_EQ(dialog.extras.back(), s.portrait ? Orientation::Portrait : Orientation::Landscape);
      for (const DialogLayoutRow& r : s.portrait ? layout->portrait : layout->landscape) {
        // Each edge is scaled and truncated by itself, and the size is their difference, so rows
        // that share an edge still meet. At a scale of 1.25, top 10 and bottom 25 become 12 and
        // 31, a height of 19; scaling the height of 15 directly would give 18.
        const QRect want(static_cast<int>(r.left * s.x), static_cast<int>(r.top * s.y),
                         static_cast<int>(r.right * s.x) - static_cast<int>(r.left * s.x),
                         static_cast<int>(r.bottom * s.y) - static_cast<int>(r.top * s.y));
        EXPECT_EQ(controls[r.id]->geometry(), want)
            << r.id << " at " << s.size.width() << "x" << s.size.height();
      }
    }
  }
}

// Records what reaches it; optionally lets messages pass (not taken).
struct Recorder : MessageReceiver {
  std::vector<uint32_t> got;
  // Returned for each message. False means the receiver declines it and leaves the ownership of
  // any attached record alone.
  bool takes = true;
  bool OnRoutedMessage(const platform::Message& m) override {
    got.push_back(m.msg);
    // Whoever takes a device event owns the record in lParam and must release it; free() matches
    // the calloc() used to make it.
    if (takes && m.msg == WM_DEVICE_EVENT) std::free(reinterpret_cast<void*>(m.lParam));
    return takes;
  }
};

// A dialog that closes itself on message 1 while message 2 is already on its way, which creates
// the handover the router has to survive.
class ChildScreen : public ShellDialog {
 public:
  ChildScreen() : ShellDialog(nullptr) {}
  std::vector<uint32_t> got;

 protected:
  bool OnMessage(const platform::Message& m) override {
    got.push_back(m.msg);
    if (m.msg == 1) {
      // A message posted from another thread that is still pending when this
      // dialog closes.
      std::thread([] { platform::postMessage(MessageRouter::Poster(), 2, 0, 0); }).join();
      reject();
    }
    return true;
  }
};

TEST(MessageRouter, TheTargetReturnsToTheCallerAfterADialogCloses) {
  apptest::qtApp();
  MessageRouter router;
  std::vector<platform::MsgTarget> registered;
  router.AddLibraryRegistrar([&](platform::MsgTarget t) { registered.push_back(t); });
  Recorder main;
  router.RegisterTarget(&main);

  ChildScreen child;
  // A zero timer fires once an event loop runs, here the one inside child.exec(), so message 1 is
  // posted while the child is open.
  QTimer::singleShot(0, [] {
    std::thread([] { platform::postMessage(MessageRouter::Poster(), 1, 0, 0); }).join();
  });
  // exec() returns because message 1 makes the child reject itself; if that message went
  // elsewhere, the call would keep waiting.
  EXPECT_EQ(child.exec(), QDialog::Rejected);
  // Message 2 must not show up here, although it was posted before the child closed.
  EXPECT_EQ(child.got, std::vector<uint32_t>{1});
  // Message 2 may still be queued when exec() returns, so events are processed until main receives
  // something.
  ASSERT_TRUE(apptest::processUntil([&] { return !main.got.empty(); }));
  EXPECT_EQ(main.got, std::vector<uint32_t>{2});
  EXPECT_EQ(router.Target(), &main);
  EXPECT_EQ(registered,
            (std::vector<platform::MsgTarget>{MessageRouter::Poster(), MessageRouter::Poster()}))
      << "the library learns the poster at every registration";
}

TEST(MessageRouter, ADeviceEventNobodyTakesIsFreed) {
  apptest::qtApp();
  // Under the leak checker an event record that is never freed fails the test.
  auto post = [] {
    // Allocated with calloc because the receiving side releases it with free(); new would not
    // match.
    auto* record = static_cast<DeviceEventRecord*>(std::calloc(1, sizeof(DeviceEventRecord)));
    platform::postMessage(MessageRouter::Poster(), WM_DEVICE_EVENT, 1,
                          reinterpret_cast<intptr_t>(record));
  };
  {
    MessageRouter router;
    Recorder passer;
    // The passer declines the event, so freeing the record falls to the router.
    passer.takes = false;
    router.RegisterTarget(&passer);
    post();
    ASSERT_TRUE(apptest::processUntil([&] { return !passer.got.empty(); }));
    // Done after the first event has arrived, so that the declined case really ran. The passer is
    // also destroyed before the router, being declared later, and must not stay registered.
    router.UnregisterTarget(&passer);
    post();  // no target at all
    // Delivers the second event while no target is registered. The third is posted after this, so
    // it stays in the queue until the router's destructor.
    QCoreApplication::processEvents();
    post();  // still queued when the router goes
  }
  post();  // no router
  EXPECT_EQ(MessageRouter::Instance(), nullptr);
}

TEST(MessageRouter, QueuedCallsReachTheirReceiverOrAreDropped) {
  apptest::qtApp();
  QObject receiver;
  int calls = 0;
  // The posting thread has ended before the wait begins, so the queued call cannot depend on it
  // still running.
  std::thread([&] { PostToReceiver(&receiver, [&] { ++calls; }); }).join();
  ASSERT_TRUE(apptest::processUntil([&] { return calls == 1; }));
  auto* gone = new QObject;
  PostToReceiver(gone, [&] { ++calls; });
  // Deleted before any events are processed, so the call is still pending when its receiver goes.
  delete gone;
  // Gives a call that was wrongly kept its chance to run; it would raise the count to 2.
  QCoreApplication::processEvents();
  EXPECT_EQ(calls, 1);
}

// The width a title needs beside the frame's icon and three buttons on the
// usual window managers' themes: more than six lines' height (openbox showed
// "Back... ption" in a window 190 pixels wide, six lines beside the title).
int titleNeeds(const QString& title) {
  QFont bold = QApplication::font();
  bold.setBold(true);
  const QFontMetrics metrics(bold);
  // Scales with the application's font instead of using a fixed number: with a line height of 16,
  // the title needs its own text width plus 112 pixels.
  return metrics.horizontalAdvance(title) + 7 * metrics.height();
}

// A message box with a short text is still wide enough for its whole title
// and the window frame's icon and three buttons beside it.
TEST(MessageBoxes, ShortTextsLeaveRoomForTheWholeTitle) {
  apptest::qtApp();
  struct Case {
    const char* name;
    QString title;
    std::function<void()> show;
  };
  // ShowMessage is given no title, so the first case expects the one it sets by itself, while the
  // second passes its title in.
  const Case cases[] = {
      {"message", QStringLiteral("Orbisview"),
       [] { ShowMessage(nullptr, QStringLiteral("Disk is full!")); }},
      {"question", QStringLiteral("Inquire"),
       [] { AskOkCancel(nullptr, QStringLiteral("Inquire"), QStringLiteral("Delete?")); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Filled in by the timer while the box is open and read after it closes. A width left at 0
    // fails the check.
    int width = 0;
    QString title;
    QTimer poll;
    poll.setInterval(5);
    // The show call blocks in the box's modal loop, so the box is measured from a timer that fires
    // inside that loop.
    QObject::connect(&poll, &QTimer::timeout, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      // The first ticks can come before the box is up; the timer then simply tries again 5 ms
      // later.
      if (!box || !box->isVisible()) return;
      poll.stop();
      width = box->width();
      title = box->windowTitle();
      // Closes the box so that the blocked show call returns and the checks below can run.
      box->done(QMessageBox::Ok);
    });
    poll.start();
    c.show();
    EXPECT_EQ(title, c.title);
    EXPECT_GE(width, titleNeeds(c.title));
  }
}

// A small dialog (a label over its box, two buttons) opened over a screen or
// alone: it keeps the size of its contents, so the label stays at its box,
// and it is wide enough for its whole title, also one given while it shows.
TEST(DialogBase, SmallDialogsKeepTheirRowsTogetherAndTheirTitleWhole) {
  apptest::qtApp();
  struct Case {
    const char* name;
    bool overAScreen;
    bool titleWhileShown;
  };
  for (const Case& c : {Case{"over a screen", true, false}, Case{"alone", false, false},
                        Case{"titled while shown", false, true}}) {
    SCOPED_TRACE(c.name);
    QWidget screen;
    screen.resize(480, 640);
    // Declared after the screen and so destroyed before it, which keeps the parent from deleting a
    // dialog that lives on the stack.
    CBaseDlg dialog(c.overAScreen ? &screen : nullptr, false);
    const QString title = QStringLiteral("Backup Option");
    if (!c.titleWhileShown) dialog.setWindowTitle(title);
    auto* label = new QLabel(QStringLiteral("HDD"), &dialog);
    auto* box = new QComboBox(&dialog);
    box->addItem(QStringLiteral("MASTER-1"));
    auto* column = new QVBoxLayout(&dialog);
    column->addWidget(label);
    column->addWidget(box);
    auto* row = new QHBoxLayout;
    row->addWidget(new QPushButton(QStringLiteral("List"), &dialog));
    row->addWidget(new QPushButton(QStringLiteral("Cancel"), &dialog));
    column->addLayout(row);
    dialog.show();
    // Setting the title after show() checks that the dialog widens for a title that arrives late,
    // not just for one known when it opens.
    if (c.titleWhileShown) dialog.setWindowTitle(title);
    QCoreApplication::processEvents();
    // The label's text is drawn in the middle of its rectangle.
    EXPECT_LT(box->geometry().top() - label->geometry().center().y(),
              2 * label->sizeHint().height())
        << "the label stands right above its box";
    // The limit is 320, half of the screen's 640. In the cases without a parent the screen serves
    // merely as this measure.
    EXPECT_LT(dialog.height(), screen.height() / 2) << "not stretched over the screen";
    EXPECT_GE(dialog.width(), titleNeeds(title)) << "room for the whole title";
  }
}

// Notes that the base class calls DrawBody while painting, and draws nothing itself.
class Titled : public CTitleDlg {
 public:
  Titled() : CTitleDlg(nullptr) {}
  bool bodyDrawn = false;

 protected:
  void DrawBody(QPainter&) override { bodyDrawn = true; }
};

TEST(DialogBase, TheTitleBandAndTheBody) {
  apptest::qtApp();
  Titled dialog;
  dialog.resize(240, 100);
  dialog.SetTitleText(QStringLiteral("MMMMMMMM"));
  QImage image(240, 100, QImage::Format_RGB32);
  // A new QImage holds undefined pixels, so it is filled before anything is drawn or sampled.
  image.fill(Qt::white);
  // Paints straight into the image without showing the dialog, so bodyDrawn and the pixels are
  // ready when it returns.
  dialog.render(&image);
  EXPECT_TRUE(dialog.bodyDrawn);
  EXPECT_EQ(image.pixelColor(100, 22), QColor(Qt::black)) << "the line under the band";
  // One pixel of exactly the title's colour within rows 0 to 21 is enough, since blended pixels at
  // the letters' edges do not match.
  bool blue = false;
  for (int y = 0; y < 22; ++y)
    for (int x = 8; x < 120; ++x) blue = blue || image.pixelColor(x, y) == ColorFromRef(0x9C0000);
  EXPECT_TRUE(blue) << "the title in 0x9C0000";
  // The value carries blue in its high byte and red in its low one, so 0x9C0000 is a dark blue and
  // not a dark red.
  EXPECT_EQ(ColorFromRef(0x9C0000), QColor(0, 0, 0x9C));
}

}  // namespace
