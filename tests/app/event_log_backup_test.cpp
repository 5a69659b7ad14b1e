// The event log over a real Notify database and the backup dialogs driven by
// download status messages (Replayhub's download slot stands in for the
// library's download start; the files are real files in the video folder).
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDateTimeEdit>
#include <QGroupBox>
#include <QProgressBar>
#include <QPushButton>
#include <cstdlib>
#include <cstring>

#include "app/screens/backup_dialogs.h"
#include "app/screens/event_log.h"
#include "monitoring_fixture.h"
#include "replayhub/replayhub.h"

namespace {
using namespace apptest;
using screens::CBackupOpDlg;
using screens::CBackupProcDlg;
using screens::CNotifyLogDlg;
namespace fs = std::filesystem;

// Writes one record whose device clock runs 30 seconds ahead of the logged time. ASSERT_TRUE
// leaves only this helper when the write fails, so the calling test runs on and then fails at its
// own counts.
void logEvent(const std::string& device, uint16_t mask, int minute) {
  shell::NotifyRecord r;
  r.loggedTime = at(2026, 12, 16, 10, minute, 0);
  r.deviceTime = at(2026, 12, 16, 10, minute, 30);
  r.device = device;
  r.channelMask = mask;
  ASSERT_TRUE(shell::Databases().notify.WriteRecord(r, true));
}

TEST(EventLog, RowsChannelsAndDeletionsBySequence) {
  MonitorRig rig(deviceList({deviceElement(2, "Front", 9, 0)}));
  rig.make();
  // The table is emptied first, because the row count of 3 below holds only when no earlier record
  // is left in it.
  shell::Databases().notify.DeleteRecord(true, 0, nullptr);
  // Bit n of the mask stands for channel n + 1, so 0x0005 (bits 0 and 2) means channels 1 and 3.
  // The minute argument rises with each call, which gives the rows their known age order.
  logEvent("10.0.0.1", 0x0005, 1);
  logEvent("10.0.0.2", 0, 2);  // a phone trigger
  logEvent("10.0.0.3", 0x8000, 3);
  shell::Databases().notify.Reopen(shell::kNotifyDatabase, true);

  CNotifyLogDlg dialog(rig.window.get());
  dialog.show();
  QTreeWidget* list = dialog.List();
  ASSERT_EQ(list->topLevelItemCount(), 3);
  // Newest first.
  EXPECT_EQ(list->topLevelItem(0)->text(0), "Monitor");
  EXPECT_EQ(list->topLevelItem(0)->text(1), "10.0.0.3");
  EXPECT_EQ(list->topLevelItem(1)->text(0), "Phone");
  EXPECT_EQ(list->topLevelItem(2)->text(1), "10.0.0.1");
  // No row is selected yet. 2405 and 2406 need a selected row, while 2407 needs only a list that
  // isn't empty, which is why it alone is enabled here.
  EXPECT_FALSE(dialog.Control(2405)->isEnabled());
  EXPECT_FALSE(dialog.Control(2406)->isEnabled());
  EXPECT_TRUE(dialog.Control(2407)->isEnabled());

  struct Case {
    int row;
    std::vector<QString> channels;
    bool backup;
  };
  // Rows run newest first, so row 0 has mask 0x8000, whose single bit 15 is channel 16. The phone
  // trigger in row 1 has mask 0: it lists no channels and its 2405 stays disabled, though 2406
  // works for every row. Row 2 is 0x0005 with channels 1 and 3.
  for (const Case& c : {Case{0, {"16"}, true}, Case{1, {}, false}, Case{2, {"1", "3"}, true}}) {
    SCOPED_TRACE(c.row);
    list->setCurrentItem(list->topLevelItem(c.row));
    ASSERT_EQ(dialog.Channels()->count(), static_cast<int>(c.channels.size()));
    for (size_t i = 0; i < c.channels.size(); ++i)
      EXPECT_EQ(dialog.Channels()->itemText(static_cast<int>(i)), c.channels[i]);
    EXPECT_EQ(dialog.Control(2405)->isEnabled(), c.backup);
    EXPECT_TRUE(dialog.Control(2406)->isEnabled());
  }

  // Deleting the last of three selects the new last row; the record that goes
  // is the one of the row, found by its sequence number.
  dialog.OnDelete();
  // The loop above ended with row 2 selected, so the record deleted is the oldest one, 10.0.0.1.
  ASSERT_EQ(list->topLevelItemCount(), 2);
  EXPECT_EQ(dialog.SelectedRow(), 1);
  EXPECT_EQ(dialog.Masks(), (std::vector<uint16_t>{0x8000, 0}));
  EXPECT_EQ(shell::Databases().notify.Count(), 2);
  shell::NotifyRecord left;
  shell::Databases().notify.ResetPosition();
  ASSERT_TRUE(shell::Databases().notify.ReadRecord(shell::kReadLast, 0, left));
  EXPECT_EQ(left.device, "10.0.0.2");
  // Nothing is selected between these two calls. The second works only because each deletion moves
  // the selection to a row that still exists.
  dialog.OnDelete();
  dialog.OnDelete();
  EXPECT_EQ(list->topLevelItemCount(), 0);
  EXPECT_EQ(shell::Databases().notify.Count(), 0);
  for (int id : {2405, 2406, 2407}) EXPECT_FALSE(dialog.Control(id)->isEnabled()) << id;
}

// ---- Backups ----

struct BackupRig : MonitorRig {
  // Its address serves as the handle of a started download, so it has to stay in place for as long
  // as a dialog may use that handle.
  PlaybackSlot slot{};
  std::vector<int> stopped;
  std::vector<screens::DownloadRequestRecord> requests;
  // The result code the fake start reports. 1 means started and hands out the slot; any other
  // value goes back to the caller together with a null handle.
  int startResult = 1;
  DownloadInfo last{};  // what the stop tells of the download's last status
  fs::path video;

  BackupRig() : MonitorRig(deviceList({deviceElement(2, "Front", 80, 0)})) {
    make();
    video = shell::Program().videoFolder;
    // The 3 at the end of the name goes with the job number 3 that the tests wait for, and with
    // the id 103 under which they post statuses and see the stop.
    std::snprintf(slot.chName, sizeof slot.chName, "Download3");
    screens::DownloadApi api;
    // Both functions capture this rig by pointer, which ties the installed API to the rig's
    // lifetime. The request is copied because the pointer is the caller's and the tests look at it
    // after the call has returned.
    api.start = [this](platform::MsgTarget, screens::DownloadRequestRecord* request, int& result) {
      requests.push_back(*request);
      result = startResult;
      return startResult == 1 ? static_cast<void*>(&slot) : nullptr;
    };
    api.stop = [this](int id, DownloadInfo* info) {
      stopped.push_back(id);
      // A caller that doesn't want the last status may pass null, so the copy is made only when
      // there is somewhere to put it.
      if (info) *info = last;
    };
    api.setPlayCallback = nullptr;  // no Replayhub behind the fake recorder
    screens::ReplaceDownloadApiForTests(std::move(api));
  }
  // Takes the functions that point at this rig out of the program again. Left in place, they would
  // reach into a destroyed object when a later test starts or stops a download.
  ~BackupRig() { screens::ReplaceDownloadApiForTests({}); }

  // Posts a download status as Replayhub does: a heap copy the receiver frees.
  static void post(uintptr_t id, uint8_t status, const std::string& file = {}, int percent = 0,
                   int totalMinutes = 0) {
    // The zeroed block leaves every field not set below at 0, so a status says nothing beyond what
    // the test gave it. It can't be a local variable, since the message is handled after this
    // function has returned.
    auto* info = static_cast<DownloadInfo*>(std::calloc(1, sizeof(DownloadInfo)));
    info->bStatus = status;
    std::snprintf(info->chFilePath, sizeof info->chFilePath, "%s", file.c_str());
    info->stTotalTime.wMinute = static_cast<uint16_t>(totalMinutes);
    info->stServerTimeFirst = at(2026, 12, 16, 10, 0, 1);
    info->nPercent = percent;
    // Posting only queues the message. Its effect shows once the event loop has run, which is why
    // the tests follow a post with waitFor before they check the dialog.
    platform::postMessage(shell::MessageRouter::Poster(), screens::kMsgDownloadStatus, id,
                          reinterpret_cast<intptr_t>(info));
  }
  // Creates a file of exactly the given size in the video folder and returns its full path. Only
  // name and size matter to the tests; the content is filler.
  std::string file(const std::string& name, size_t bytes) {
    const fs::path p = video / name;
    writeFile(p, std::string(bytes, 'x'));
    return p.string();
  }
};

TEST(Backup, OptionDialogChannelsAndTimes) {
  MonitorRig rig(deviceList({deviceElement(2, "Front", 80, 0)}));
  rig.make();
  struct Case {
    int fromEvent, all, value;
    std::vector<QString> channels;
    int endAfter;
  };
  // With fromEvent set, value is a channel mask: 0x0005 lists 1 and 3, and an empty mask falls
  // back to channel 1. Without it, value is a channel number, so 7 lists just channel 7; with all
  // set as well, 16 is a count and lists 1 to 16. The last field is the preset length of the
  // range, 10 seconds for an event and 20 otherwise.
  const Case cases[] = {
      {1, 0, 0x0005, {"1", "3"}, 10},
      {1, 0, 0, {"1"}, 10},
      {0, 0, 7, {"7"}, 20},
      {0,
       1,
       16,
       {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "14", "15", "16"},
       20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    CBackupOpDlg dialog;
    dialog.fromEvent = c.fromEvent;
    dialog.allFlag = c.all;
    dialog.channelValue = c.value;
    dialog.startTime = at(2026, 12, 16, 10, 0, 0);
    dialog.show();
    ASSERT_EQ(dialog.Channels()->count(), static_cast<int>(c.channels.size()));
    for (size_t i = 0; i < c.channels.size(); ++i)
      EXPECT_EQ(dialog.Channels()->itemText(static_cast<int>(i)), c.channels[i]);
    EXPECT_EQ(dialog.StartPicker()->dateTime().secsTo(dialog.EndPicker()->dateTime()), c.endAfter);
  }

  // An end equal to the start is refused; the range sent ends one second
  // after the picked end.
  CaughtBoxes boxes;
  CBackupOpDlg dialog;
  dialog.channelValue = 4;
  dialog.startTime = at(2026, 12, 16, 23, 59, 50);
  dialog.show();
  // Sets a range of zero length. The refusal must leave the dialog open, because the same dialog
  // is used below for the accepted try.
  dialog.EndPicker()->setDateTime(dialog.StartPicker()->dateTime());
  dialog.OnStart();
  ASSERT_EQ(boxes.seen.size(), 1u);
  EXPECT_EQ(boxes.seen[0], "End time must be large than start time!");
  EXPECT_TRUE(dialog.isVisible());
  // This end lies 19 seconds after the start, on the next day. The range sent ends at 0:0:10 on
  // the 17th, so the added second is checked on a range that crosses midnight.
  dialog.EndPicker()->setDateTime(QDateTime(QDate(2026, 12, 17), QTime(0, 0, 9)));
  dialog.OnStart();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(dialog.channelValue, 4);
  EXPECT_EQ(screens::FormatRequestTime(dialog.endTime), "2026/12/17 0:0:10");
  EXPECT_TRUE(waitFor([&] { return !dialog.Group()->title().isEmpty(); }))
      << "the date of the start shows on the group box";
}

TEST(Backup, TargetNamesAndTheRequest) {
  BackupRig rig;
  const platform::SystemTime start = at(2010, 4, 14, 7, 22, 52);
  // The name is the start time as year, month, day, hour, minute and second without separators:
  // 2010-04-14 07:22:52 becomes 20100414072252.
  const fs::path first = screens::ChooseDownloadTarget(rig.video, start);
  EXPECT_EQ(first.filename(), "20100414072252.qmx");
  EXPECT_FALSE(fs::exists(first)) << "the download library creates it";
  writeFile(first, "x");  // as the first download does
  // A taken name gets a 1 after the seconds, so the digits grow from 14 to 15 and the extension
  // stays.
  EXPECT_EQ(screens::ChooseDownloadTarget(rig.video, start).filename(), "201004140722521.qmx");
  // A taken name in another letter case counts as taken, and so does a name
  // whose companions alone are left.
  writeFile(rig.video / "20100414072253.QMX", "x");
  writeFile(rig.video / "20100414072254.grp", "x");
  // Second 53 is taken by the upper-case .QMX and second 54 by the lone .grp. The expected name is
  // built from the last digit of the second plus the added 1, for example 201004140722531.qmx for
  // 53.
  for (int second : {53, 54}) {
    SCOPED_TRACE(second);
    EXPECT_EQ(screens::ChooseDownloadTarget(rig.video, at(2010, 4, 14, 7, 22, second)).filename(),
              "2010041407225" + std::to_string(second % 10) + "1.qmx");
  }

  // The event range is widened by these seconds on each side: 23:59:58 less 5 gives 23:59:53, and
  // 23:59:59 plus 7 gives 0:0:6 on the first day of the next year. The file name checked below
  // still uses the unwidened start, 23:59:58.
  shell::Program().options.preTime = 5;
  shell::Program().options.postTime = 7;
  screens::DownloadChoice choice;
  choice.disk = 255;
  choice.channel = 3;
  choice.start = at(2026, 12, 31, 23, 59, 58);
  choice.end = at(2026, 12, 31, 23, 59, 59);
  ASSERT_NE(screens::StartDownload(true, nullptr, rig.device(2), choice), nullptr);
  ASSERT_EQ(rig.requests.size(), 1u);
  const auto& r = rig.requests[0];
  EXPECT_STREQ(r.chStartTime, "2026/12/31 23:59:53");
  EXPECT_STREQ(r.chEndTime, "2027/1/1 0:0:6");
  EXPECT_EQ(fs::path(r.chTargetPath), rig.video / "20261231235958.qmx");
  EXPECT_EQ(r.bChannel, 3);
  EXPECT_EQ(r.bNumber, 255);
  EXPECT_EQ(r.dwMinFreeMB, 10u);
  EXPECT_EQ(r.wPort, 80);
  EXPECT_STREQ(r.chUser, "admin");
  EXPECT_STREQ(r.chPassword, "1234");
  EXPECT_EQ(rig.device(2).state, shell::kStateDownloadingEvent);
  EXPECT_EQ(shell::Program().downloadGroupFile, (rig.video / "20261231235958.grp").string());

  // The recorder's refusals, each with its text; the reserved name goes again.
  CaughtBoxes boxes;
  // The boxes are compared as one list further down, so the order of these codes is also the order
  // of the expected texts: -16 no data, -15 busy disk, 0 any plain failure.
  for (int result : {-16, -15, 0}) {
    rig.startResult = result;
    EXPECT_EQ(screens::StartDownload(false, nullptr, rig.device(2), choice), nullptr);
  }
  EXPECT_EQ(boxes.seen, (std::vector<std::string>{"No record data!",
                                                  "The server's hard disk is busy now. Try later!",
                                                  "Download failed!"}));
  // The first download's name has no added digit, so this is the next one for the same start. None
  // of the three refused starts may leave it behind.
  EXPECT_FALSE(fs::exists(rig.video / "202612312359581.qmx"));
  // The pre- and post-times sit in the program's options and not in the rig, so they are put back
  // here to keep them from widening the ranges of later tests.
  shell::Program().options = {};
}

TEST(Backup, ProgressRecordsTheFirstFileAboveTheSmallestSize) {
  // The two sizes lie on either side of the limit: a file of 2048 bytes gets no entry in the video
  // database, and one of 2049 bytes does.
  for (const size_t bytes : {size_t{2048}, size_t{2049}}) {
    SCOPED_TRACE(bytes);
    BackupRig rig;
    shell::Databases().video.DeleteRecord(true, 0, nullptr);
    const std::string stream = rig.file("20261216100000.qmx", bytes);
    bool checked = false;
    // RunBackup blocks in each dialog in turn, so what the test does inside them has to be set up
    // before the call: first the options dialog, then the progress dialog.
    onModal<CBackupOpDlg>([](CBackupOpDlg& d) { d.OnStart(); });
    onModal<CBackupProcDlg>([&](CBackupProcDlg& d) {
      EXPECT_TRUE(waitFor([&] { return d.JobNumber() == 3; }));
      BackupRig::post(104, 6, stream, 100);  // another download's end: ignored
      // Status 4 announces the first file with its total time. The 5 minutes given here are shown
      // as 0:4:59, one second less.
      BackupRig::post(103, 4, stream, 0, 5);
      EXPECT_TRUE(waitFor([&] { return d.TotalText()->text() == "0:4:59"; }));
      // Status 2 only moves the progress and needs no file name. Status 6, posted further down,
      // ends the download and lets RunBackup return.
      BackupRig::post(103, 2, "", 40);
      EXPECT_TRUE(waitFor([&] { return d.Progress()->value() == 40; }));
      EXPECT_EQ(d.PercentText()->text(), "40%");
      BackupRig::post(103, 6, stream, 100);
      // Shows that the handler ran to its end. Without this flag, a progress dialog that never
      // opened would skip the expectations above unnoticed.
      checked = true;
    });
    screens::BackupRequest request;
    request.channelValue = 1;
    request.start = at(2026, 12, 16, 10, 0, 0);
    EXPECT_TRUE(screens::RunBackup(rig.device(2), request));
    EXPECT_TRUE(checked);
    EXPECT_EQ(rig.stopped, (std::vector<int>{103}));
    // The size limit decides only about the database entry: RunBackup answers true and the file
    // stays on disk for both sizes.
    EXPECT_EQ(shell::Databases().video.Count(), bytes > 2048 ? 1 : 0);
    EXPECT_TRUE(fs::exists(stream));
    EXPECT_TRUE(shell::Program().downloadGroupFile.empty());
  }
}

TEST(Backup, CancelRemovesEveryFileOfTheDownloadAndNothingElse) {
  struct Case {
    const char* name;
    size_t announced;  // files whose status the dialog read before the cancel
  };
  for (const Case& c : {Case{"all announced", 3}, Case{"statuses still queued", 1}}) {
    SCOPED_TRACE(c.name);
    BackupRig rig;
    // A recording from an earlier hour that doesn't belong to the download; it must be the only
    // file left after the cancel.
    const std::string other = rig.file("20261216090000.qmx", 4000);
    onModal<CBackupOpDlg>([](CBackupOpDlg& d) { d.OnStart(); });
    onModal<CBackupProcDlg>([&](CBackupProcDlg& d) {
      EXPECT_TRUE(waitFor([&] { return d.JobNumber() == 3; }));
      // What the library made of the target: three segments and the group.
      std::string base = rig.requests.at(0).chTargetPath;
      // Cuts the four characters of ".qmx" off the target, so that the names of the segments,
      // their .idx files and the group can be built on the same base.
      base.resize(base.size() - 4);
      const std::string streams[] = {rig.file(fs::path(base + ".qmx").filename(), 4000),
                                     rig.file(fs::path(base + "_1.qmx").filename(), 4000),
                                     rig.file(fs::path(base + "_2.qmx").filename(), 4000)};
      for (const char* name : {".idx", "_1.idx", "_2.idx", ".grp"})
        rig.file(fs::path(base + name).filename(), 10);
      BackupRig::post(103, 4, streams[0], 0, 1);
      // Status 5 announces a further segment. In the second case announced is 1 and the loop
      // doesn't run, so the dialog has read only the first file's name when it is cancelled.
      for (size_t i = 1; i < c.announced; ++i) BackupRig::post(103, 5, streams[i], 50);
      EXPECT_TRUE(waitFor([&] { return d.fileNames.size() == c.announced; }));
      // The stop hands this status back, naming the third segment. In the second case it is the
      // only thing that tells the dialog of a segment beyond the first.
      std::snprintf(rig.last.chFilePath, sizeof rig.last.chFilePath, "%s", streams[2].c_str());
      d.OnCancel();
    });
    screens::BackupRequest request;
    request.start = at(2026, 12, 16, 10, 0, 0);
    EXPECT_FALSE(screens::RunBackup(rig.device(2), request));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(rig.video)) left.push_back(e.path().string());
    EXPECT_EQ(left, (std::vector<std::string>{other}));
    EXPECT_EQ(rig.stopped, (std::vector<int>{103}));
  }
}

TEST(Backup, NoDataAndDiskFullEndings) {
  // Kept stands for two results at once: RunBackup answers true, and the video database holds one
  // entry. Both need a file announced before the download ended.
  struct Case {
    const char* name;
    bool announced;
    uint32_t message;
    const char* box;
    bool kept;
  };
  const Case cases[] = {
      {"no data at once", false, screens::kMsgDownloadStatus, "No record data!", false},
      {"no data after a file", true, screens::kMsgDownloadStatus, "No record data!", true},
      {"disk full", true, screens::kMsgDownloadDiskFull, "Disk is full!", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BackupRig rig;
    CaughtBoxes boxes;
    shell::Databases().video.DeleteRecord(true, 0, nullptr);
    const std::string stream = rig.file("20261216100000.qmx", 5000);
    onModal<CBackupOpDlg>([](CBackupOpDlg& d) { d.OnStart(); });
    onModal<CBackupProcDlg>([&](CBackupProcDlg& d) {
      EXPECT_TRUE(waitFor([&] { return d.JobNumber() == 3; }));
      if (c.announced) {
        BackupRig::post(103, 4, stream, 0, 1);
        EXPECT_TRUE(waitFor([&] { return d.fileNames.size() == 1; }));
      }
      // The disk-full message carries no status block, so its last argument is 0. The other cases
      // post status 1, which means that the recorder has no data.
      if (c.message == screens::kMsgDownloadDiskFull)
        platform::postMessage(shell::MessageRouter::Poster(), c.message, 103, 0);
      else
        BackupRig::post(103, 1);
    });
    screens::BackupRequest request;
    request.start = at(2026, 12, 16, 10, 0, 0);
    EXPECT_EQ(screens::RunBackup(rig.device(2), request), c.kept);
    EXPECT_EQ(boxes.seen, (std::vector<std::string>{c.box}));
    // The file stays on disk in every case, even where no status named it and RunBackup answered
    // false.
    EXPECT_TRUE(fs::exists(stream));
    EXPECT_EQ(shell::Databases().video.Count(), c.kept ? 1 : 0);
  }
}

}  // namespace
