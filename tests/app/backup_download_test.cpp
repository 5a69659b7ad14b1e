// Backups end to end: the backup dialogs, offscreen, download a time range
// from the simulated recorder through Replayhub and Replaycore into real files
// of the video folder.
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <QPushButton>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <set>

#include "app/screens/backup_dialogs.h"
#include "app/screens/event_log.h"
#include "app/screens/image_wnd.h"
#include "app/screens/search_dialogs.h"
#include "app/screens/video_screens.h"
#include "monitoring_fixture.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "replaycore/playback_manager.h"
#include "replayhub/replayhub.h"
#include "small_disk.h"
#include "streamcore/recfile/recfile.h"

namespace {
using namespace apptest;
using protocol_test::DevSim;
using screens::CBackupOpDlg;
using screens::CBackupProcDlg;
namespace fs = std::filesystem;

// An H.264 recorder (the product name picks Replaycore's reader) with the
// test's own download settings.
struct Recorder {
  std::unique_ptr<DevSim> sim;
  explicit Recorder(std::vector<std::string> settings) {
    settings.insert(settings.begin(), {"login.fields.Product-Name=H264DVRKR536",
                                       "login.fields.Product-ID-Minor=NONE"});
    sim = std::make_unique<DevSim>(settings);
  }
  // The recorder of a simulator scenario file as it stands.
  explicit Recorder(const std::string& scenario)
      : sim(std::make_unique<DevSim>(std::vector<std::string>{}, scenario)) {}
  std::vector<protocol_test::RecordedRequest> downloads() const {
    std::vector<protocol_test::RecordedRequest> out;
    for (auto& r : sim->requests())
      if (r.method == "DOWNLOAD") out.push_back(r);
    return out;
  }
};

// What the progress dialog showed before it closed.
struct Seen {
  bool started = false;  // the download ran (the dialog had its job)
  std::vector<int> progress;
  QString percent, total;
  std::vector<std::string> files;
};

// A loopback port nobody listens on (the discard service is never run here).
constexpr uint16_t kNobodyPort = 9;

struct BackupRig : Recorder, MonitorRig {
  fs::path video;
  CaughtBoxes boxes;  // a box left open would hold the test

  // `segmentBytes`: where downloads begin a new segment (0: the library's own).
  explicit BackupRig(std::vector<std::string> settings, uint32_t segmentBytes = 0)
      : Recorder(std::move(settings)),
        MonitorRig(deviceList({deviceElement(2, "Recorder", sim->port(), 0)})) {
    wire(segmentBytes);
  }
  // The recorder scripts/run.sh starts beside the program, as device 3 of a
  // list that holds it as the first-run list does (an empty login), after the
  // camera on the same address (here on a port where nothing answers).
  struct FirstRun {};
  explicit BackupRig(FirstRun)
      : Recorder(std::string("first_run_recorder.json")),
        MonitorRig(
            deviceList({emptyLogin(deviceElement(2, "Simulated camera", kNobodyPort, 0)),
                        emptyLogin(deviceElement(3, "Simulated recorder", sim->port(), 0))})) {
    wire(0);
  }
  static std::string emptyLogin(std::string element) {
    const std::string account = "user=\"admin\" password=\"1234\"";
    element.replace(element.find(account), account.size(), "user=\"\" password=\"\"");
    return element;
  }
  void wire(uint32_t segmentBytes) {
    router.AddLibraryRegistrar([](platform::MsgTarget poster) { RegMsgHwnd(poster); });
    CQMX_PB* replaycore = nullptr;
    if (segmentBytes) {
      replaycore = new CQMX_PB();  // Replayhub owns it from here
      replaycore->m_pManager->downloadSegmentBytes = segmentBytes;
    }
    EXPECT_EQ(PlaybackDllInitail(nullptr, replaycore), 1);
    make();
    // Real time: a busy machine must not make the download's 15 s gap
    // between pictures run out mid-stream. A test that waits for it scales.
    platform::setTimeScale(1);
    video = shell::Program().videoFolder;
    // The backups run over Replayhub's own download exports.
  }
  ~BackupRig() { PlaybackDllClose(); }

  // Both dialogs as the live view runs them: the option dialog's proposal
  // taken (channel 1 from 2009-05-01 10:00:00, 20 seconds), then `during`
  // inside the progress dialog once it runs.
  bool backup(Seen& seen, std::function<void(CBackupProcDlg&)> during = {}) {
    watchBackup(seen, std::move(during));
    screens::BackupRequest request;
    request.channelValue = 1;
    request.start = at(2009, 5, 1, 10, 0, 0);
    return screens::RunBackup(device(2), request);
  }
  // The backup dialogs' part of a backup however it was started: the option
  // dialog's proposal taken, what the progress dialog showed into `seen`.
  void watchBackup(Seen& seen, std::function<void(CBackupProcDlg&)> during = {}) {
    onModal<CBackupOpDlg>([](CBackupOpDlg& d) { d.OnStart(); });
    onModal<CBackupProcDlg>([&seen, during](CBackupProcDlg& d) {
      QObject::connect(d.Progress(), &QProgressBar::valueChanged,
                       [&seen](int value) { seen.progress.push_back(value); });
      QObject::connect(&d, &QDialog::finished, [&seen, &d] {
        seen.started = d.JobNumber() != 0;
        seen.percent = d.PercentText()->text();
        seen.total = d.TotalText()->text();
        seen.files = d.fileNames;
      });
      if (during) during(d);
    });
  }

  std::set<std::string> videoFiles() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(video)) names.insert(e.path().filename());
    return names;
  }
};

std::string fileOf(const fs::path& folder, const std::string& name, size_t bytes) {
  const fs::path p = folder / name;
  std::ofstream(p) << std::string(bytes, 'x');
  return p.string();
}

TEST(BackupDownload, RunsToItsEndAndRecordsOnlyAFileAboveTheSmallestSize) {
  struct Case {
    const char* name;
    std::vector<std::string> settings;
    bool recorded;
  };
  const Case cases[] = {
      {"two seconds of video", {}, true},
      {"two small pictures",
       {"download.frames=2", "download.width=32", "download.height=32", "download.audio=false"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BackupRig rig(c.settings);
    shell::Databases().video.DeleteRecord(true, 0, nullptr);
    Seen seen;
    EXPECT_TRUE(rig.backup(seen));
    EXPECT_TRUE(rig.boxes.seen.empty());
    EXPECT_TRUE(seen.started);
    ASSERT_FALSE(seen.progress.empty());
    EXPECT_EQ(seen.progress.back(), 100);
    EXPECT_TRUE(std::is_sorted(seen.progress.begin(), seen.progress.end()));
    EXPECT_EQ(seen.percent, "100%");
    // 21 seconds asked (the picked end plus one), shown less one second.
    EXPECT_EQ(seen.total, "0:0:20");

    const fs::path stream = rig.video / "20090501100000.qmx";
    EXPECT_EQ(seen.files, (std::vector<std::string>{stream.string()}));
    EXPECT_EQ(rig.videoFiles(), (std::set<std::string>{"20090501100000.qmx", "20090501100000.idx",
                                                       "20090501100000.grp"}));
    const auto asked = rig.downloads();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_NE(asked[0].body.find("start_time=2009 05 01 10 00 00"), std::string::npos)
        << asked[0].body;
    EXPECT_EQ(fs::file_size(stream) > shell::kSmallestRecording, c.recorded)
        << fs::file_size(stream);
    shell::CMediaDatabase& db = shell::Databases().video;
    ASSERT_EQ(db.Count(), c.recorded ? 1 : 0);
    if (c.recorded) {
      shell::VideoRecord record;
      ASSERT_TRUE(db.ReadRecord(shell::kReadIndex, 0, record));
      EXPECT_EQ(record.kind, shell::kVideoDownload);
      EXPECT_EQ(record.filePath, stream.string());
      EXPECT_EQ(record.device, "127.0.0.1");
      EXPECT_EQ(screens::FormatRequestTime(record.startTime), "2009/5/1 10:0:0");
    }
    EXPECT_TRUE(shell::Program().downloadGroupFile.empty());
  }
}

TEST(BackupDownload, CancelRemovesTheDownloadsFilesAndNothingElse) {
  struct Case {
    const char* name;
    std::vector<std::string> settings;
    uint32_t segmentBytes;  // 0: the library's own
    size_t files;           // announced at least before the cancel
  };
  const Case cases[] = {
      {"one file", {"download.mode=slow", "download.frames=200"}, 0, 1},
      // The stream holds still after 150 pictures (15 s before the download
      // would give up), long after the third segment began.
      {"three segments",
       {"download.frames=200", "download.gop=10", R"(download.fault={"kind":"stall","after":150})"},
       40000,
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BackupRig rig(c.settings, c.segmentBytes);
    // An earlier download of the same second and a recording stay.
    const std::set<std::string> before = {"20090501100000.qmx", "20090501100000.idx",
                                          "20090501100000.grp", "20090501095959.qmx"};
    for (const std::string& name : before) fileOf(rig.video, name, 3000);
    Seen seen;
    EXPECT_FALSE(rig.backup(seen, [files = c.files](CBackupProcDlg& d) {
      // Cancelled once the files are announced and the last has grown.
      EXPECT_TRUE(
          waitFor([&] { return d.fileNames.size() >= files && d.Progress()->value() > 0; }));
      static_cast<QPushButton*>(d.Control(2705))->click();
    }));
    EXPECT_TRUE(seen.started);
    // The new download took the next free name, and all of its files went.
    ASSERT_GE(seen.files.size(), c.files);
    const fs::path base = rig.video / "200905011000001";
    for (size_t i = 0; i < seen.files.size(); ++i)
      EXPECT_EQ(seen.files[i], recfile::SegmentStreamPath(base.string(), static_cast<uint32_t>(i)));
    EXPECT_EQ(rig.videoFiles(), before);
    for (const std::string& name : before)
      EXPECT_EQ(fs::file_size(rig.video / name), 3000u) << name;
    EXPECT_EQ(shell::Databases().video.Count(), 0);
    EXPECT_EQ(PlaybackIsFileInDL(platform::utf8ToUtf16(seen.files[0]).c_str()), 0)
        << "the download slot is stopped";
  }
}

TEST(BackupDownload, RecorderRefusalsAndSilenceEndWithTheirTexts) {
  struct Case {
    const char* name;
    std::vector<std::string> settings;
    const char* box;
    bool started;  // the refusal came while the download ran
  };
  const Case cases[] = {
      {"disk busy",
       {"download.mode=busy"},
       "The server's hard disk is busy now. Try later!",
       false},
      {"nothing in the range", {"download.answer=-16 NO_DATA"}, "No record data!", false},
      // Accepted, then silent: the no-data wait (scaled) ends it.
      {"silent recorder", {"download.mode=no_data"}, "No record data!", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BackupRig rig(c.settings);
    // The silent recorder's wait runs 20 times faster.
    if (c.started) platform::setTimeScale(20);
    Seen seen;
    EXPECT_FALSE(rig.backup(seen));
    EXPECT_EQ(rig.boxes.seen, (std::vector<std::string>{c.box}));
    EXPECT_EQ(seen.started, c.started);
    EXPECT_EQ(rig.downloads().size(), 1u);
    EXPECT_TRUE(seen.files.empty());
    EXPECT_EQ(rig.videoFiles(), std::set<std::string>{}) << "no file is left behind";
    EXPECT_EQ(shell::Databases().video.Count(), 0);
  }
}

// A new segment waits for a picture that may open it; a stream that ends
// before one comes ends the download with "no record data", and what came
// before stays a backup.
TEST(BackupDownload, NoDataAfterASegmentBeganKeepsWhatCame) {
  // One key picture only: the second segment never gets its first picture.
  BackupRig rig({"download.frames=150", "download.gop=150", "download.noise=20"}, 40000);
  Seen seen;
  EXPECT_TRUE(rig.backup(seen));
  EXPECT_EQ(rig.boxes.seen, (std::vector<std::string>{"No record data!"}));
  const fs::path base = rig.video / "20090501100000";
  ASSERT_EQ(seen.files, (std::vector<std::string>{recfile::SegmentStreamPath(base.string(), 0),
                                                  recfile::SegmentStreamPath(base.string(), 1)}));
  for (const char* name : {".qmx", ".idx", ".grp"})
    EXPECT_TRUE(fs::exists(base.string() + name)) << name;
  EXPECT_GT(fs::file_size(base.string() + ".qmx"), 40000u);
  shell::VideoRecord record;
  ASSERT_EQ(shell::Databases().video.Count(), 1);
  ASSERT_TRUE(shell::Databases().video.ReadRecord(shell::kReadIndex, 0, record));
  EXPECT_EQ(record.filePath, base.string() + ".qmx");
}

// A download that the recorder did not end in order (its process died
// between two pictures, its link broke, or it went silent) is told as a
// failure when the progress dialog closes; what came stays a backup, listed,
// that plays in the recordings screen.
TEST(BackupDownload, ADownloadCutShortIsToldAndWhatCameStays) {
  struct Case {
    const char* name;
    std::vector<std::string> settings;
    int timeScale;  // the silent recorder's no-data wait runs faster
  };
  const Case cases[] = {
      {"closed between pictures", {R"(download.fault={"kind":"drop","after":100})"}, 1},
      {"reset", {R"(download.fault={"kind":"reset","after":100})", "download.pace=0.002"}, 1},
      {"silent", {R"(download.fault={"kind":"stall","after":100})"}, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> settings = {"download.frames=200", "download.gop=10"};
    settings.insert(settings.end(), c.settings.begin(), c.settings.end());
    BackupRig rig(settings);
    shell::Databases().video.DeleteRecord(true, 0, nullptr);
    platform::setTimeScale(c.timeScale);
    Seen seen;
    EXPECT_TRUE(rig.backup(seen));
    platform::setTimeScale(1);
    EXPECT_EQ(rig.boxes.seen, (std::vector<std::string>{"Download failed!"}));
    EXPECT_TRUE(seen.started);
    ASSERT_FALSE(seen.progress.empty());
    EXPECT_LT(seen.progress.back(), 100);
    EXPECT_NE(seen.percent, "100%");

    const fs::path stream = rig.video / "20090501100000.qmx";
    EXPECT_EQ(seen.files, (std::vector<std::string>{stream.string()}));
    EXPECT_EQ(rig.videoFiles(), (std::set<std::string>{"20090501100000.qmx", "20090501100000.idx",
                                                       "20090501100000.grp"}));
    ASSERT_EQ(shell::Databases().video.Count(), 1);
    shell::VideoRecord record;
    ASSERT_TRUE(shell::Databases().video.ReadRecord(shell::kReadIndex, 0, record));
    EXPECT_EQ(record.filePath, stream.string());

    // It plays to its end in the recordings screen.
    platform::setTimeScale(4);
    screens::CVideoDlg recordings(rig.window.get());
    recordings.show();
    ASSERT_EQ(recordings.List()->topLevelItemCount(), 1);
    recordings.List()->setCurrentItem(recordings.List()->topLevelItem(0));
    bool played = false;
    onModal<screens::CVideoPlayDlg>([&](screens::CVideoPlayDlg& player) {
      const int index = player.SlotIndex();
      ASSERT_GT(index, 0);
      EXPECT_TRUE(waitFor([&] { return !player.ImageWindow()->FrameLines().empty(); }));
      EXPECT_TRUE(waitFor([&] {
        unsigned char state = 0, previous = 0, unused = 0;
        PlaybackGetStatus(index, &state, &previous, &unused);
        return state == kSlotEnded || state == kSlotError;
      }));
      EXPECT_EQ(player.Slider()->Position(), 100);
      player.OnStop();
      played = true;
    });
    recordings.OnPlay();
    platform::setTimeScale(1);
    EXPECT_TRUE(played);
    EXPECT_EQ(rig.boxes.seen.size(), 1u) << "only the failure was told";
  }
}

// ---- The first-run recorder ----

// The recorder scripts/run.sh starts beside the program, its scenario as it
// stands: a row of its event list (through the recorder search) or an event
// of it in the event log is backed up to its end, into the video folder, and
// the backup is listed and plays in the recordings screen.
TEST(BackupDownload, TheFirstRunRecordersBackupsRunToTheirEndAndPlay) {
  enum class Road { kSearch, kEventLog };
  for (const Road road : {Road::kSearch, Road::kEventLog}) {
    SCOPED_TRACE(road == Road::kSearch ? "recorder search" : "event log");
    BackupRig rig(BackupRig::FirstRun{});
    ASSERT_NE(rig.sim->port(), 0);
    shell::Databases().video.DeleteRecord(true, 0, nullptr);
    shell::SetFreeSpaceProbe([](const fs::path&) { return uint64_t{1} << 30; });
    Seen seen;
    rig.watchBackup(seen);
    const char* asked = nullptr;  // the start of the range the recorder is asked for
    if (road == Road::kSearch) {
      const ModalRun disks = onModal<screens::CSearchHddDlg>([](screens::CSearchHddDlg& d) {
        ASSERT_TRUE(d.ListButton()->isEnabled());
        d.ListButton()->click();
      });
      const ModalRun rows = onModal<screens::CSearchListDlg>([](screens::CSearchListDlg& l) {
        ASSERT_GE(l.List()->topLevelItemCount(), 1);
        EXPECT_EQ(l.List()->topLevelItem(0)->text(2), "1");
        l.List()->setCurrentItem(l.List()->topLevelItem(0));
        ASSERT_TRUE(l.Button(2203)->isEnabled());
        l.Button(2203)->click();
      });
      shell::ShellDialog view(nullptr);
      screens::RemoteSearch(view, rig.device(3), [] {});
      EXPECT_TRUE(disks.done());
      EXPECT_TRUE(rows.done());
      asked = "start_time=2026 12 16 10 11 12";
    } else {
      shell::Databases().notify.DeleteRecord(true, 0, nullptr);
      shell::NotifyRecord event;
      event.loggedTime = at(2026, 12, 16, 9, 41, 0);
      event.deviceTime = at(2026, 12, 16, 9, 40, 5);
      // As monitoring logs the recorder's event: the camera shares its address.
      event.device = shell::EventDeviceText(rig.device(3));
      event.channelMask = 0x0002;
      ASSERT_TRUE(shell::Databases().notify.WriteRecord(event, true));
      screens::CNotifyLogDlg log(rig.window.get());
      log.show();
      ASSERT_EQ(log.List()->topLevelItemCount(), 1);
      log.List()->setCurrentItem(log.List()->topLevelItem(0));
      ASSERT_TRUE(log.Control(2405)->isEnabled());
      static_cast<QPushButton*>(log.Control(2405))->click();
      // The event's time less the pre time (1 s while the settings were never
      // saved).
      asked = "start_time=2026 12 16 09 40 04";
    }
    shell::SetFreeSpaceProbe(nullptr);

    EXPECT_TRUE(rig.boxes.seen.empty()) << rig.boxes.seen.front();
    EXPECT_TRUE(seen.started);
    ASSERT_FALSE(seen.progress.empty());
    EXPECT_EQ(seen.progress.back(), 100);
    EXPECT_EQ(seen.percent, "100%");
    const auto downloads = rig.downloads();
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_NE(downloads[0].body.find(asked), std::string::npos) << downloads[0].body;
    ASSERT_EQ(seen.files.size(), 1u);
    const fs::path stream = seen.files[0];
    EXPECT_EQ(stream.parent_path(), rig.video);
    for (const char* ext : {".qmx", ".idx", ".grp"})
      EXPECT_TRUE(fs::exists(fs::path(stream).replace_extension(ext))) << ext;
    EXPECT_GT(fs::file_size(stream), shell::kSmallestRecording);

    // Listed in the recordings screen, and played there to its end.
    platform::setTimeScale(4);
    screens::CVideoDlg recordings(rig.window.get());
    recordings.show();
    ASSERT_EQ(recordings.List()->topLevelItemCount(), 1);
    EXPECT_EQ(recordings.List()->topLevelItem(0)->text(0), "Back");
    recordings.List()->setCurrentItem(recordings.List()->topLevelItem(0));
    bool played = false;
    onModal<screens::CVideoPlayDlg>([&](screens::CVideoPlayDlg& player) {
      const int index = player.SlotIndex();
      ASSERT_GT(index, 0);
      EXPECT_TRUE(waitFor([&] { return !player.ImageWindow()->FrameLines().empty(); }))
          << "pictures are shown";
      EXPECT_EQ(player.ImageWindow()->PictureRect().isEmpty(), false);
      // The forward end of a file is reported as the slot's error state.
      EXPECT_TRUE(waitFor([&] {
        unsigned char state = 0, previous = 0, unused = 0;
        PlaybackGetStatus(index, &state, &previous, &unused);
        return state == kSlotEnded || state == kSlotError;
      }));
      EXPECT_EQ(player.Slider()->Position(), 100) << "the backup played to its end";
      player.OnStop();
      played = true;
    });
    recordings.OnPlay();
    EXPECT_TRUE(played);
    EXPECT_TRUE(rig.boxes.seen.empty()) << rig.boxes.seen.front();
  }
}

// ---- A full disk ----

// Free room left for a download: just above the backup's minimum (10 MB).
constexpr uint64_t kRoomAbove = 11u * 1048576u + 64u * 1024u;

uint64_t bytesIn(const fs::path& folder) {
  uint64_t bytes = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) bytes += e.file_size(ec);
  return bytes;
}

// Leaves kRoomAbove free for the video folder, besides what it holds now.
using LeaveRoom = std::function<void(const fs::path& video)>;

// The download writes until less than the minimum stays free. With
// overwriting off nothing gives way; with it on the oldest recordings go first
// and the download goes on until the disk fills again.
void fillsTheDisk(const fs::path& root, const LeaveRoom& leaveRoom) {
  struct Case {
    const char* name;
    bool overwrite;
  };
  for (const Case& c : {Case{"overwriting off", false}, Case{"overwriting on", true}}) {
    SCOPED_TRACE(c.name);
    const fs::path video = root / (c.overwrite ? "on" : "off");
    fs::create_directory(video);
    BackupRig rig({"download.frames=400", "download.gop=10", "download.noise=40"});
    shell::Program().videoFolder = video;
    shell::PublishStorageFolders();
    rig.video = video;
    shell::Program().options.optionFlags = c.overwrite ? shell::kOptionMemoryOverwrite : 0;
    // Two older recordings of 512 KiB each.
    shell::CMediaDatabase& db = shell::Databases().video;
    db.DeleteRecord(true, 0, nullptr);
    std::set<std::string> old;
    for (int day : {1, 2}) {
      shell::VideoRecord record;
      record.startTime = at(2008, 1, day, 0, 0, 0);
      record.device = "10.0.0.9";
      record.filePath = fileOf(video, "2008010" + std::to_string(day) + "000000.qmx", 512 * 1024);
      old.insert(fs::path(record.filePath).filename());
      fileOf(video, "2008010" + std::to_string(day) + "000000.idx", 100);
      old.insert("2008010" + std::to_string(day) + "000000.idx");
      ASSERT_TRUE(db.WriteRecord(record, true));
    }
    leaveRoom(video);

    Seen seen;
    EXPECT_TRUE(rig.backup(seen));
    EXPECT_EQ(rig.boxes.seen, (std::vector<std::string>{"Disk is full!"}));
    EXPECT_TRUE(seen.started);
    EXPECT_LT(seen.progress.empty() ? 0 : seen.progress.back(), 100) << "ended before the range";
    ASSERT_EQ(seen.files.size(), 1u);
    // What was written stays and is recorded, the newest first.
    const fs::path stream = seen.files[0];
    std::set<std::string> expected = {stream.filename()};
    for (const char* ext : {".idx", ".grp"})
      expected.insert(fs::path(stream).replace_extension(ext).filename());
    if (!c.overwrite) expected.insert(old.begin(), old.end());
    EXPECT_EQ(rig.videoFiles(), expected);
    // With the old recordings gone the download wrote on past their room.
    if (c.overwrite) {
      EXPECT_GT(fs::file_size(stream), 1048576u);
    }
    EXPECT_GT(fs::file_size(stream), shell::kSmallestRecording);
    ASSERT_EQ(db.Count(), c.overwrite ? 1 : 3);
    shell::VideoRecord newest;
    ASSERT_TRUE(db.ReadRecord(shell::kReadIndex, 0, newest));
    EXPECT_EQ(newest.filePath, stream.string());
  }
}

TEST(BackupDownload, AFullDiskKeepsWhatWasWritten) {
  if (const char* small = std::getenv("ORBIS_SMALL_DISK")) {
    // Inside a small file system of its own, which the parent made: a filler
    // beside the video folders leaves the room.
    const fs::path root = small;
    fillsTheDisk(root, [&root](const fs::path&) {
      fs::remove(root / "filler");
      struct statvfs s {};
      ASSERT_EQ(::statvfs(root.c_str(), &s), 0);
      const uint64_t free = static_cast<uint64_t>(s.f_bavail) * s.f_frsize;
      ASSERT_GT(free, kRoomAbove);
      fileOf(root, "filler", static_cast<size_t>(free - kRoomAbove));
    });
    return;
  }
  // A user and mount namespace of our own holds a 16 MB tmpfs; where the
  // machine refuses that (containers, locked-down kernels), the free-space
  // query of the platform layer answers for the disk instead.
  const int result = apptest::RunOnSmallDisk("BackupDownload.AFullDiskKeepsWhatWasWritten", 16);
  if (result >= 0) {
    EXPECT_EQ(result, 0) << "the run in the small file system failed (its output is above)";
    return;
  }
  TempDir mountPoint;
  std::printf("No small file system here: the free-space query answers for the disk.\n");
  // As the small file system would: the room less what the folder gained.
  static std::atomic<uint64_t> baseline{0};
  platform::setFreeDiskQuery([](const char* folder, uint64_t* bytes) {
    const uint64_t now = bytesIn(folder);
    *bytes = now < kRoomAbove + baseline ? kRoomAbove + baseline - now : 0;
    return true;
  });
  fillsTheDisk(mountPoint.path, [](const fs::path& video) { baseline = bytesIn(video); });
  platform::setFreeDiskQuery(nullptr);
}

}  // namespace
