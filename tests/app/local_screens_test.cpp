// The picture browser and the local recordings over real databases and files,
// a recording made by Capturehub played through Replayhub, and the recorder
// search dialogs against the device simulator.
#include <gtest/gtest.h>

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <functional>
#include <memory>

#include "app/screens/image_wnd.h"
#include "app/screens/picture_browser.h"
#include "app/screens/search_dialogs.h"
#include "app/screens/video_screens.h"
#include "app/shell/controls/command_bar.h"
#include "common/byte_order.h"
#include "monitoring_fixture.h"
#include "replaycore/replay_fixtures.h"
#include "replayhub/replayhub.h"

namespace {
using namespace apptest;
using screens::CPictureDlg;
using screens::CVideoDlg;
using screens::CVideoPlayDlg;
namespace fs = std::filesystem;

constexpr int kFirst = 1303, kPrevious = 1304, kNext = 1305, kLast = 1306, kDelete = 1307,
              kDeleteAll = 1308;

// The six keys' enabled states in id order, as a string of 0 and 1.
std::string keys(const CPictureDlg& d) {
  std::string s;
  for (int id = kFirst; id <= kDeleteAll; ++id) s += d.Key(id)->isEnabled() ? '1' : '0';
  return s;
}

// Pictures 1..n of distinct colours; the last written is the newest (first).
void addPictures(const fs::path& folder, int n) {
  shell::Databases().image.DeleteRecord(true, 0, nullptr);
  for (int i = 1; i <= n; ++i) {
    QImage picture(64, 48, QImage::Format_RGB32);
    picture.fill(QColor(i * 40, 255 - i * 40, 0));
    const fs::path file = folder / ("snap" + std::to_string(i) + ".jpg");
    ASSERT_TRUE(picture.save(QString::fromStdString(file.string()), "JPG", 100));
    shell::ImageRecord r;
    r.logTime = {2026, 12, 0, 16, 0, 10, static_cast<uint16_t>(i), 0};
    r.serverTime = r.logTime;
    r.device = "10.0.0.1";
    r.picturePath = file.string();
    ASSERT_TRUE(shell::Databases().image.WriteRecord(r, true));
  }
}

// Which picture (1..5) the dialog shows, by its colour.
int shown(const CPictureDlg& d) {
  if (d.Picture().isNull()) return 0;
  return (qRed(d.Picture().pixel(32, 24)) + 20) / 40;
}

TEST(PictureBrowser, KeyStatesWithNoneOneAndFivePictures) {
  MonitorRig rig(deviceList({deviceElement(2, "Front", 80, 0)}));
  rig.make();
  const fs::path folder = shell::Program().imageFolder;
  struct Case {
    int pictures;
    std::string keys;
  };
  for (const Case& c : {Case{0, "000000"}, Case{1, "000011"}, Case{5, "001111"}}) {
    SCOPED_TRACE(c.pictures);
    addPictures(folder, c.pictures);
    CPictureDlg dialog(rig.window.get());
    dialog.show();
    EXPECT_EQ(keys(dialog), c.keys);
    EXPECT_EQ(shown(dialog), c.pictures) << "the newest first";
  }
}

TEST(PictureBrowser, DeletingTheLastOrTheFirstShowsItsNeighbour) {
  MonitorRig rig(deviceList({deviceElement(2, "Front", 80, 0)}));
  rig.make();
  const fs::path folder = shell::Program().imageFolder;
  addPictures(folder, 5);
  CPictureDlg dialog(rig.window.get());
  dialog.show();
  dialog.OnLast();
  EXPECT_EQ(dialog.Position(), 5);
  EXPECT_EQ(shown(dialog), 1);
  EXPECT_EQ(keys(dialog), "110011");
  dialog.OnDelete();
  EXPECT_EQ(dialog.Position(), 4);
  EXPECT_EQ(shown(dialog), 2) << "the one before the deleted last";
  EXPECT_EQ(keys(dialog), "110011");
  EXPECT_FALSE(fs::exists(folder / "snap1.jpg"));
  dialog.OnFirst();
  dialog.OnDelete();
  EXPECT_EQ(dialog.Position(), 1);
  EXPECT_EQ(shown(dialog), 4);
  EXPECT_EQ(keys(dialog), "001111");
  dialog.OnNext();
  dialog.OnNext();
  EXPECT_EQ(dialog.Position(), 3);
  EXPECT_EQ(keys(dialog), "110011");
  dialog.OnDeleteAll();
  EXPECT_EQ(keys(dialog), "000000");
  EXPECT_TRUE(dialog.Picture().isNull());
  EXPECT_EQ(shell::Databases().image.Count(), 0);
}

// The command bar's Rotate turns the picture and playback screens: the other
// orientation with the other table's places, and back again on a second turn.
TEST(LocalScreens, RotateTurnsThePictureAndPlaybackScreens) {
  MonitorRig rig(deviceList({deviceElement(2, "Front", 80, 0)}));
  rig.make();
  CaughtBoxes boxes;  // the playback screen has no recording to play
  struct Case {
    const char* name;
    std::function<std::unique_ptr<shell::ShellDialog>(QWidget*)> make;
    int picture;  // the control that shows the picture
  };
  const Case cases[] = {
      {"pictures", [](QWidget* main) { return std::make_unique<CPictureDlg>(main); }, 1302},
      {"playback", [](QWidget* main) { return std::make_unique<CVideoPlayDlg>("none.qmx", main); },
       1382},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<shell::ShellDialog> dialog = c.make(rig.window.get());
    dialog->show();
    auto* bar = dialog->findChild<shell::CommandBar*>();
    ASSERT_NE(bar, nullptr);
    ASSERT_NE(bar->Action(shell::kCmdRotateScreen), nullptr);
    const QSize size = dialog->size();
    const shell::Orientation orientation = dialog->CurrentLayoutOrientation();
    const QRect picture = dialog->Control(c.picture)->geometry();
    bar->Action(shell::kCmdRotateScreen)->trigger();
    EXPECT_EQ(dialog->size(), size.transposed());
    EXPECT_NE(dialog->CurrentLayoutOrientation(), orientation);
    EXPECT_NE(dialog->Control(c.picture)->geometry(), picture);
    bar->Action(shell::kCmdRotateScreen)->trigger();
    EXPECT_EQ(dialog->size(), size);
    EXPECT_EQ(dialog->CurrentLayoutOrientation(), orientation);
    EXPECT_EQ(dialog->Control(c.picture)->geometry(), picture);
  }
}

TEST(ImageWindow, PicturesFitTheirRatioAndFieldsShowAtDoubleHeight) {
  const QSize area(240, 180);
  EXPECT_EQ(screens::FitPicture(352, 240, area), QRect(0, 8, 240, 163));
  EXPECT_EQ(screens::FitPicture(704, 240, area), QRect(0, 0, 240, 163).translated(0, 8))
      << "704 x 240 is a field: shown as 704 x 480";
  EXPECT_EQ(screens::FitPicture(100, 200, area), QRect(75, 0, 90, 180));
}

// A played picture (rows bottom-up) is shown upright in its place.
TEST(ImageWindow, APlayedPictureIsShownUpright) {
  apptest::qtApp();
  screens::CImageWnd window(nullptr);
  ASSERT_EQ(window.Init(1), 1);
  window.resize(240, 180);
  const apptest::QuarteredPicture quarters;
  std::vector<uint8_t> pixels = quarters.bgr(352, 240);
  FrameInfoBlock frame{};
  frame.pImage = pixels.data();
  frame.wWidth = 352;
  frame.wHeight = 240;
  window.DrawFrame(&frame);
  const QRect picture = window.PictureRect();
  ASSERT_EQ(picture, QRect(0, 8, 240, 163));
  EXPECT_EQ(quarters.mismatches(window.grab().toImage(), picture), "");
}

// ---- Local recordings ----

struct VideoRig : MonitorRig {
  VideoRig() : MonitorRig(deviceList({deviceElement(2, "Front", 80, 0)})) {
    make();
    shell::Databases().video.DeleteRecord(true, 0, nullptr);
  }
  fs::path video() const { return shell::Program().videoFolder; }
  // A download record with its stream, index and group files.
  std::string addDownload(const std::string& stem, size_t bytes) {
    const fs::path stream = video() / (stem + ".qmx");
    writeFile(stream, std::string(bytes, 'v'));
    writeFile(video() / (stem + ".idx"), "i");
    // A group file of one segment: its second word counts them.
    writeFile(video() / (stem + ".grp"), std::string("GRP0\x01\0\0\0", 8));
    shell::VideoRecord r;
    r.kind = shell::kVideoDownload;
    r.startTime = {2026, 12, 0, 16, 0, 10, 0, 0};
    r.device = "10.0.0.9";
    r.filePath = stream.string();
    EXPECT_TRUE(shell::Databases().video.WriteRecord(r, true));
    return stream.string();
  }
  // A recording of the user's, listed as the recordings screen lists it.
  static bool listRecording(const fs::path& file) {
    shell::VideoRecord r;
    r.startTime = {2026, 12, 0, 16, 0, 10, 0, 0};
    r.device = "10.0.0.9";
    r.filePath = file.string();
    return shell::Databases().video.WriteRecord(r, true);
  }
};

TEST(LocalRecordings, SizesAndDeletionsOfExactlyTheirFiles) {
  VideoRig rig;
  EXPECT_EQ(screens::FileSizeText(rig.addDownload("a", 1572864)), "1.500");
  EXPECT_EQ(screens::FileSizeText((rig.video() / "none.qmx").string()), "Unknown");
  rig.addDownload("b", 4000);
  rig.addDownload("c", 4000);
  writeFile(rig.video() / "other.qmx", "keep");
  CVideoDlg dialog(rig.window.get());
  dialog.show();
  QTreeWidget* list = dialog.List();
  ASSERT_EQ(list->topLevelItemCount(), 3);
  EXPECT_EQ(list->topLevelItem(2)->text(0), "Back");
  EXPECT_EQ(list->topLevelItem(2)->text(3), "1.500");
  EXPECT_EQ(list->topLevelItem(0)->text(2), "10.0.0.9");
  EXPECT_FALSE(dialog.Control(1353)->isEnabled());
  EXPECT_TRUE(dialog.Control(1355)->isEnabled());

  list->setCurrentItem(list->topLevelItem(2));
  dialog.OnDelete();
  EXPECT_EQ(dialog.SelectedRow(), 1) << "the new last row";
  for (const char* name : {"a.qmx", "a.idx", "a.grp"}) EXPECT_FALSE(fs::exists(rig.video() / name));
  EXPECT_TRUE(fs::exists(rig.video() / "b.qmx"));
  dialog.OnDeleteAll();
  EXPECT_EQ(list->topLevelItemCount(), 0);
  for (int id : {1353, 1354, 1355}) EXPECT_FALSE(dialog.Control(id)->isEnabled()) << id;
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(rig.video())) left.push_back(e.path().filename());
  EXPECT_EQ(left, (std::vector<std::string>{"other.qmx"}));

  // A record whose file is gone cannot be played.
  CaughtBoxes boxes;
  rig.addDownload("d", 4000);
  fs::remove(rig.video() / "d.qmx");
  dialog.FillList();
  list->setCurrentItem(list->topLevelItem(0));
  dialog.OnPlay();
  EXPECT_EQ(boxes.seen, (std::vector<std::string>{"Play file failed!"}));
}

TEST(LocalRecordings, ARecordingOfTheRecorderPlaysSeeksAndEnds) {
  replaytest::TempDir dir("orbis-play");
  const replaytest::Stream stream =
      replaytest::makeStream(dir.path, "clip", replaytest::Codec::H264, 100);
  VideoRig rig;
  const fs::path file = replaytest::writeWithCapturehub(rig.video(), stream.video, {});
  ASSERT_FALSE(file.empty());
  ASSERT_TRUE(VideoRig::listRecording(file));
  ASSERT_EQ(PlaybackDllInitail(nullptr, nullptr), 1);
  platform::setTimeScale(2);

  CVideoDlg dialog(rig.window.get());
  dialog.show();
  ASSERT_EQ(dialog.List()->topLevelItemCount(), 1);
  EXPECT_EQ(dialog.List()->topLevelItem(0)->text(0), "User");
  dialog.List()->setCurrentItem(dialog.List()->topLevelItem(0));
  bool played = false;
  onModal<CVideoPlayDlg>([&](CVideoPlayDlg& player) {
    const int index = player.SlotIndex();
    EXPECT_GT(index, 0);
    EXPECT_TRUE(waitFor([&] { return player.Slider()->Position() > 0; })) << "the slider moves";
    EXPECT_FALSE(player.ImageWindow()->FrameLines().empty());
    player.SetPosition(40);
    EXPECT_EQ(player.SeekCount(), 1);
    EXPECT_TRUE(waitFor([&] { return !player.Seeking(); }));
    EXPECT_EQ(player.SeekCount(), 1) << "one seek per move";
    EXPECT_TRUE(waitFor([&] {
      unsigned char state = 0, previous = 0, unused = 0;
      PlaybackGetStatus(index, &state, &previous, &unused);
      return state == kSlotEnded || state == kSlotError;
    })) << "the recording plays to its end and takes the state of its end";
    player.OnStop();
    played = true;
  });
  dialog.OnPlay();
  EXPECT_TRUE(played);
  EXPECT_EQ(PlaybackDllClose(), 1);
}

// A recording of the recorder cut short (a copy that stopped part-way), its
// index left whole: the screen shows the length the file holds, ends the play
// at its last whole picture as at a normal end, and a seek, Pause and Play
// work on afterwards.
TEST(LocalRecordings, ARecordingCutShortEndsWhereItsDataEndsAndPlaysOnAfterASeek) {
  replaytest::TempDir dir("orbis-cut");
  // Six seconds (5.96 s from the first picture to the last); cut inside the
  // 91st picture, 3.56 s of it is left.
  const replaytest::Stream stream =
      replaytest::makeStream(dir.path, "clip", replaytest::Codec::H264, 150);
  VideoRig rig;
  const fs::path file = replaytest::writeWithCapturehub(rig.video(), stream.video, {});
  ASSERT_FALSE(file.empty());
  const replaytest::Bytes index = replaytest::readFile(replaytest::indexOf(file));
  ASSERT_EQ(index.size(), 150u * 36);
  fs::resize_file(file, common::getLe32(index.data() + 90 * 36 + 8) + 100);
  ASSERT_TRUE(VideoRig::listRecording(file));
  ASSERT_EQ(PlaybackDllInitail(nullptr, nullptr), 1);
  platform::setTimeScale(4);

  CVideoDlg dialog(rig.window.get());
  dialog.show();
  dialog.List()->setCurrentItem(dialog.List()->topLevelItem(0));
  bool played = false;
  onModal<CVideoPlayDlg>([&](CVideoPlayDlg& player) {
    const int index = player.SlotIndex();
    ASSERT_GT(index, 0);
    auto state = [&] {
      unsigned char s = 0, previous = 0, unused = 0;
      PlaybackGetStatus(index, &s, &previous, &unused);
      return s;
    };
    auto ended = [&] { return state() == kSlotError && player.Slider()->Position() == 100; };
    ASSERT_TRUE(waitFor(ended)) << "the play ends as a whole recording's does";
    EXPECT_EQ(player.SlotIndex(), index) << "the slot stays";
    const std::vector<QString> lines = player.ImageWindow()->FrameLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].toStdString(), "Percent/Total Time: 100%/0:0:3");

    // Back to a fifth: pictures come again and move the slider back.
    player.SetPosition(20);
    EXPECT_TRUE(waitFor([&] { return !player.Seeking(); }));
    EXPECT_TRUE(waitFor([&] { return player.Slider()->Position() < 100; }));
    player.OnPause();
    EXPECT_EQ(state(), kSlotPaused);
    player.OnPlay();
    EXPECT_EQ(state(), kSlotPlaying);
    EXPECT_TRUE(waitFor(ended)) << "and ends again at the same place";
    EXPECT_EQ(player.ImageWindow()->FrameLines()[0].toStdString(),
              "Percent/Total Time: 100%/0:0:3");
    player.OnStop();
    played = true;
  });
  dialog.OnPlay();
  EXPECT_TRUE(played);
  platform::setTimeScale(1);
  EXPECT_EQ(PlaybackDllClose(), 1);
}

// ---- Recorder search ----

TEST(RecorderSearch, DiskNames) {
  const std::pair<int, const char*> cases[] = {{1, "MASTER-1"}, {2, "SLAVE-1"}, {3, "MASTER-2"},
                                               {4, "SLAVE-2"},  {6, "EXT-002"}, {104, "EXT-100"},
                                               {0, "0"}};
  for (const auto& [disk, name] : cases) EXPECT_EQ(screens::DiskName(disk), name) << disk;
}

// The disk and event lists come from the recorder through the live engine's
// request routing: the simulated recorder answers two disks and one event.
// Opened over the live view, the disk dialog keeps its own small size, its
// "HDD" right above the disk box.
TEST(RecorderSearch, QueriesFillTheListsFromTheRecorder) {
  protocol_test::DevSim sim(monitoredDeviceSettings());
  ASSERT_NE(sim.port(), 0);
  MonitorRig rig(deviceList({deviceElement(2, "Front", sim.port(), 0)}));
  rig.make();
  shell::DeviceItem& device = rig.device(2);
  QWidget view;
  view.resize(480, 640);
  screens::CSearchHddDlg disks(device, &view);
  disks.show();
  EXPECT_EQ(disks.Disks()->count(), 2);
  EXPECT_TRUE(disks.ListButton()->isEnabled());
  const QLabel* label = disks.findChild<QLabel*>();
  ASSERT_NE(label, nullptr);
  EXPECT_LT(disks.Disks()->geometry().top() - label->geometry().center().y(),
            2 * label->sizeHint().height());
  EXPECT_LT(disks.height(), view.height() / 2);

  screens::CSearchListDlg search(device, 1, [] {});
  search.show();
  EXPECT_EQ(search.List()->topLevelItemCount(), 1);
}

// A recorder that does not answer: only Cancel stays, the lists stay empty,
// and the failed search is told rather than shown as an empty list.
TEST(RecorderSearch, FailedQueriesLeaveOnlyCancel) {
  CaughtBoxes boxes;
  uint16_t deadPort = 0;
  {
    protocol_test::DevSim gone(monitoredDeviceSettings());
    deadPort = gone.port();
  }
  ASSERT_NE(deadPort, 0);
  MonitorRig rig(deviceList({deviceElement(2, "Front", deadPort, 0)}));
  rig.make();
  shell::DeviceItem& device = rig.device(2);
  screens::CSearchHddDlg disks(device);
  disks.show();
  EXPECT_EQ(disks.Disks()->count(), 0);
  EXPECT_FALSE(disks.ListButton()->isEnabled());
  EXPECT_TRUE(disks.Control(2504)->isEnabled());

  int stops = 0;
  screens::CSearchListDlg search(device, 1, [&] { ++stops; });
  search.show();
  EXPECT_EQ(search.List()->topLevelItemCount(), 0);
  EXPECT_EQ(boxes.seen, (std::vector<std::string>{"Search failed!"}));
  for (int id : {2202, 2203, 2206}) EXPECT_FALSE(search.Button(id)->isEnabled()) << id;
  search.OnPlay();  // nothing selected: the dialog only closes
  EXPECT_EQ(stops, 0);
  EXPECT_EQ(search.result(), QDialog::Rejected);
}

// A device event while either search dialog runs: an accepted event ends it
// for the monitor login, an event backup ends it with the event kept, a
// logged event leaves it open.
TEST(RecorderSearch, AnEventEndsEitherDialogWithItsAnswer) {
  CaughtBoxes boxes;                                              // the search list's query fails
  MonitorRig rig(deviceList({deviceElement(2, "Front", 9, 0)}));  // no recorder answers
  rig.make();
  shell::DeviceItem& device = rig.device(2);
  shell::EventScreens* const before = rig.services.events;
  int answer = 0;
  apptest::FakeEventScreens events;
  events.handleNotify = [&](int, const DeviceEventRecord*, shell::ShellDialog*, bool) {
    return answer;
  };
  rig.services.events = &events;
  struct Case {
    int answer;
    int result;  // the dialog's Result(); 0: still open
    bool accepted;
    int slot;  // the event kept for a backup
  } cases[] = {
      {screens::kNotifyAccept, screens::kSearchMonitorLogin, true, 0},
      {screens::kNotifyBackup, screens::kSearchEventBackup, false, 3},
      {screens::kNotifyLogged, 0, false, 0},
  };
  auto event = [] {
    auto* record = static_cast<DeviceEventRecord*>(std::calloc(1, sizeof(DeviceEventRecord)));
    record->wChannelMask = 0x0005;
    return platform::Message{WM_DEVICE_EVENT, 3u, reinterpret_cast<intptr_t>(record)};
  };
  auto check = [&](auto& dialog, const Case& c) {
    dialog.show();
    answer = c.answer;
    EXPECT_TRUE(dialog.OnRoutedMessage(event()));
    EXPECT_EQ(dialog.Result(), c.result);
    EXPECT_EQ(dialog.AcceptedEvent(), c.accepted);
    EXPECT_EQ(dialog.isVisible(), c.result == 0);
    EXPECT_EQ(dialog.EventSlot(), c.slot);
    EXPECT_EQ(dialog.EventRecord().wChannelMask, c.slot ? 0x0005 : 0);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    {
      SCOPED_TRACE("disks");
      screens::CSearchHddDlg disks(device);
      check(disks, c);
    }
    {
      SCOPED_TRACE("events");
      screens::CSearchListDlg search(device, 1, [] {});
      check(search, c);
    }
  }
  rig.services.events = before;
}

}  // namespace
