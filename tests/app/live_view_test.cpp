// The live view over Viewhub and the real live engine, against the device
// simulator on loopback: logins, pictures in the panes, snapshots and local
// recording, disconnects, PTZ touches and keys as the simulator records them,
// and the video options.
#include "app/screens/live/live_view.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QComboBox>
#include <QImageReader>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/screens/live/key_panel.h"
#include "app/screens/live/live_logic.h"
#include "app/screens/live/option_dialog.h"
#include "app/screens/live/video_wnd.h"
#include "app/shell/controls/button_ex.h"
#include "app/shell/controls/command_bar.h"
#include "app/shell/program_state.h"
#include "app/shell/screen_factors.h"
#include "live_fixture.h"
#include "platform/time/time.h"
#include "recfile/recording_reader.h"
#include "shell_fixture.h"
#include "streamcore/protocol_devsim.h"
#include "streamcore/streamcore.h"

namespace {

using live::CShowDlg;
using protocol_test::DevSim;

using apptest::engine;
using apptest::router;

std::unique_ptr<shell::DeviceItem> deviceAt(uint16_t port, const std::string& password = "") {
  auto d = std::make_unique<shell::DeviceItem>();
  d->title = "sim";
  d->address = "127.0.0.1";
  d->port = port;
  d->user = password.empty() ? "" : "admin";
  d->password = password;
  d->streamType = 2;
  d->channel = 1;
  return d;
}

// A port nobody listens on: a login there fails at once.
uint16_t closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Distinct colours of an image: a real picture has many, a blank pane one.
int colourCount(const QImage& image) {
  std::set<QRgb> seen;
  for (int y = 0; y < image.height(); y += 4)
    for (int x = 0; x < image.width(); x += 4) seen.insert(image.pixel(x, y));
  return static_cast<int>(seen.size());
}

double rowDifference(const QImage& a, int rowA, const QImage& b, int rowB) {
  double sum = 0;
  for (int x = 0; x < a.width(); ++x) {
    const QRgb p = a.pixel(x, rowA), q = b.pixel(x, rowB);
    sum += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) +
           std::abs(qBlue(p) - qBlue(q));
  }
  return sum / (3.0 * a.width());
}

class LiveView : public ::testing::Test {
 protected:
  void SetUp() override {
    router();
    shell::SetCurrentScreen(480, 640, 96);
    ASSERT_EQ(LiveDllInitial(nullptr, nullptr, &engine()), 1);
    std::filesystem::create_directories(images());
    std::filesystem::create_directories(videos());
  }
  void TearDown() override {
    LiveDllClose();
    engine().QMX_Exit();
    LiveRegisterMsgHwnd(nullptr);
    platform::setTimeScale(1.0);
  }
  std::filesystem::path images() const { return dir_.path / "Image"; }
  std::filesystem::path videos() const { return dir_.path / "Video"; }
  live::LiveViewContext context() {
    live::LiveViewContext c;
    c.imageFolder = images();
    c.videoFolder = videos();
    c.playShutter = [this] { ++shutters_; };
    c.setAttribute = [this](shell::DeviceItem&, const char* name, int value) {
      attributes_.push_back(std::string(name) + "=" + std::to_string(value));
    };
    return c;
  }
  // Shows the view and waits for its logins to end.
  static bool open(CShowDlg& view) {
    view.resize(480, 640);
    view.show();
    return apptest::waitFor([&] { return view.Running() || !view.isVisible(); }) && view.Running();
  }
  static bool picturesIn(CShowDlg& view, int pane, int64_t frames = 3) {
    const int64_t start = view.Video()->FramesDrawn();
    return apptest::waitFor([&] {
      return view.Video()->FramesDrawn() >= start + frames &&
             !view.Video()->PaneImage(pane).isNull();
    });
  }

  apptest::TempDir dir_;
  apptest::CaughtBoxes boxes_;
  int shutters_ = 0;
  std::vector<std::string> attributes_;
};

TEST_F(LiveView, ACameraShowsLiveVideoSnapshotsAndRecords) {
  DevSim sim({}, "first_run_camera.json");
  ASSERT_NE(sim.port(), 0);
  auto device = deviceAt(sim.port());
  CShowDlg view(*device, context());
  ASSERT_TRUE(open(view)) << (boxes_.seen.empty() ? "" : boxes_.seen.front());
  EXPECT_EQ(device->state, shell::kStateLoggedIn);
  EXPECT_EQ(device->modelCode, 24);  // a PTZ camera
  EXPECT_EQ(device->pane, 1);
  EXPECT_EQ(view.Video()->ActivePane(), 1);

  // The commands after the logins of a single device.
  shell::CommandBar& bar = *view.Commands();
  for (int c : {live::kCmdRotate, live::kCmdRecord, live::kCmdSnapshot, live::kCmdOptions,
                live::kCmdDisconnect})
    EXPECT_TRUE(bar.IsCommandEnabled(c)) << c;
  for (int c : {live::kCmdSingle, live::kCmdQuad, live::kCmdSequence, live::kCmdPanelSwitch})
    EXPECT_FALSE(bar.IsCommandEnabled(c)) << c;
  EXPECT_TRUE(view.PtzPanel()->isVisible());
  EXPECT_FALSE(view.RecorderPanel()->isVisible());

  ASSERT_TRUE(picturesIn(view, 1));
  const QImage picture = view.Video()->PaneImage(1);
  EXPECT_EQ(picture.size(), QSize(352, 240));
  EXPECT_GT(colourCount(picture), 20);

  // Two snapshots in a row: two files, the shutter once for each.
  view.OnCommand(live::kCmdSnapshot);
  const QImage after = view.Video()->PaneImage(1);
  view.OnCommand(live::kCmdSnapshot);
  std::vector<std::filesystem::path> shots;
  for (const auto& e : std::filesystem::directory_iterator(images())) shots.push_back(e.path());
  ASSERT_EQ(shots.size(), 2u);
  EXPECT_EQ(shutters_, 2);
  EXPECT_TRUE(view.ImageAdded());
  std::sort(shots.begin(), shots.end());
  QImageReader reader(QString::fromStdString(shots.front().string()));
  EXPECT_EQ(reader.format(), QByteArray("jpeg"));
  const QImage jpeg = reader.read().convertToFormat(QImage::Format_RGB32);
  ASSERT_EQ(jpeg.size(), QSize(352, 240));
  // The file's top row is the picture's top row (the pane keeps rows
  // bottom-up), not its bottom row.
  const QImage shown = after.convertToFormat(QImage::Format_RGB32);
  EXPECT_LT(rowDifference(jpeg, 0, shown, 0), 12.0);
  EXPECT_LT(rowDifference(jpeg, 0, shown, 0), rowDifference(jpeg, 0, shown, shown.height() - 1));

  // Local recording: on, pictures, off; the file passes the independent reader.
  view.OnCommand(live::kCmdRecord);
  ASSERT_TRUE(view.Recording());
  EXPECT_TRUE(bar.IsCommandEnabled(live::kCmdRecord));  // it can always be stopped
  ASSERT_TRUE(picturesIn(view, 1, 30));
  view.OnCommand(live::kCmdRecord);
  EXPECT_FALSE(view.Recording());
  std::vector<std::filesystem::path> streams;
  for (const auto& e : std::filesystem::recursive_directory_iterator(videos()))
    if (e.path().extension() != ".idx" && e.is_regular_file()) streams.push_back(e.path());
  ASSERT_EQ(streams.size(), 1u);
  const testreader::StreamFile recording = testreader::readStream(streams.front());
  EXPECT_TRUE(recording.headerOk);
  EXPECT_EQ(recording.error, "");
  EXPECT_GE(recording.frames.size(), 2u);

  // The last pane leaves: the view closes, the device is logged out.
  view.OnCommand(live::kCmdDisconnect);
  EXPECT_FALSE(view.isVisible());
  EXPECT_EQ(device->state, shell::kStateLoggedOut);
  EXPECT_EQ(device->session, 0);
  EXPECT_EQ(device->pane, 0);
  EXPECT_TRUE(boxes_.seen.empty());
}

// The simulator without a scenario is a stock 16-channel recorder whose one
// stream is MPEG-4 while its login names H.264: the pane shows its pictures
// whichever format the device list asks for.
TEST_F(LiveView, AStockMpeg4RecorderShowsPictures) {
  DevSim sim;
  ASSERT_NE(sim.port(), 0);
  for (uint8_t format : {kStreamH264, kStreamMpeg4, kStreamAuto}) {
    SCOPED_TRACE(int(format));
    auto device = deviceAt(sim.port(), "1234");
    device->streamType = format;
    CShowDlg view(*device, context());
    ASSERT_TRUE(open(view)) << (boxes_.seen.empty() ? "" : boxes_.seen.front());
    EXPECT_EQ(device->modelCode, 39);
    ASSERT_TRUE(picturesIn(view, 1));
    const QImage picture = view.Video()->PaneImage(1);
    EXPECT_EQ(picture.size(), QSize(320, 240));
    EXPECT_GT(colourCount(picture), 20);
    view.reject();
    EXPECT_TRUE(boxes_.seen.empty());
  }
}

// An older recorder's video options: Apply changes the recorder's stream
// settings (as the simulator keeps them), and a recorder that refuses the
// change is told as a failure, never as done.
TEST_F(LiveView, AnOlderRecordersVideoOptionsChangeItOrSayTheyFailed) {
  struct Case {
    const char* name;
    const char* fault;
    std::vector<std::string> kept;
    std::vector<std::string> boxes;
  };
  const Case cases[] = {
      {"taken", "", {"QUA=2"}, {}},
      {"refused",
       R"(dvr2.faults=[{"kind": "fail_set", "option": "QUA"}])",
       {},
       {"Video option setting failed!"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boxes_.seen.clear();
    std::vector<std::string> settings = {"login.legacy=true",
                                         "login.banner=false",
                                         "login.fields.Product-ID=\"529K\"",
                                         "login.fields.Firmware-Version=\"1046\"",
                                         "login.omit=[\"Stream-Format\", \"Video-System\"]",
                                         "dvr2.fps=15"};
    if (*c.fault) settings.back() = c.fault;
    DevSim sim(settings);
    ASSERT_NE(sim.port(), 0);
    auto device = deviceAt(sim.port(), "1234");
    CShowDlg view(*device, context());
    ASSERT_TRUE(open(view)) << (boxes_.seen.empty() ? "" : boxes_.seen.front());
    ASSERT_EQ(device->modelCode, 7);
    apptest::whenModal<live::COptionDlg>([](live::COptionDlg& dialog) {
      EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Video Option(JPEG)"));
      ASSERT_EQ(dialog.Quality()->count(), 3);
      dialog.Quality()->setCurrentIndex(2);  // "LOW"
      dialog.OnApply();
    });
    view.OnCommand(live::kCmdOptions);
    std::vector<std::string> kept;
    for (const auto& r : sim.requests())
      if (r.method == "SETTING") kept.push_back(r.body);
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(boxes_.seen, c.boxes);
    view.reject();
  }
}

// The free space the view sees, as the disk would answer.
struct FreeSpace {
  std::shared_ptr<std::atomic<uint64_t>> bytes = std::make_shared<std::atomic<uint64_t>>(0);
  explicit FreeSpace(uint64_t start) {
    *bytes = start;
    shell::SetFreeSpaceProbe([b = bytes](const std::filesystem::path&) { return b->load(); });
  }
  ~FreeSpace() { shell::SetFreeSpaceProbe(nullptr); }
};

TEST_F(LiveView, AFullDiskIsToldWhenTheViewOpensAndWhenItEndsARecording) {
  DevSim sim({}, "first_run_camera.json");
  ASSERT_NE(sim.port(), 0);
  shell::CommandBar* bar = nullptr;
  {
    SCOPED_TRACE("opening with 10 MiB free");
    FreeSpace space(shell::kLeastFreeBytes);
    auto device = deviceAt(sim.port());
    CShowDlg view(*device, context());
    ASSERT_TRUE(open(view));
    ASSERT_TRUE(apptest::waitFor([&] { return !boxes_.seen.empty(); }));
    EXPECT_EQ(boxes_.seen, std::vector<std::string>{"Disk is full!"});
    bar = view.Commands();
    EXPECT_FALSE(bar->IsCommandEnabled(live::kCmdRecord));
    EXPECT_FALSE(bar->IsCommandEnabled(live::kCmdSnapshot));
    view.OnCommand(live::kCmdDisconnect);
  }
  boxes_.seen.clear();
  {
    SCOPED_TRACE("the disk fills while recording");
    FreeSpace space(64u << 20);
    auto device = deviceAt(sim.port());
    CShowDlg view(*device, context());
    ASSERT_TRUE(open(view));
    EXPECT_TRUE(boxes_.seen.empty());
    ASSERT_TRUE(picturesIn(view, 1));
    view.OnCommand(live::kCmdRecord);
    ASSERT_TRUE(view.Recording());
    ASSERT_TRUE(picturesIn(view, 1, 10));
    *space.bytes = 5u << 20;
    // The storage check runs every few seconds while recording.
    ASSERT_TRUE(apptest::waitFor([&] { return !view.Recording(); }));
    EXPECT_EQ(boxes_.seen, std::vector<std::string>{"Disk is full!"});
    bar = view.Commands();
    EXPECT_FALSE(bar->IsCommandEnabled(live::kCmdRecord));
    EXPECT_FALSE(bar->IsCommandEnabled(live::kCmdSnapshot));
    // What was recorded before the disk filled plays.
    std::vector<std::filesystem::path> streams;
    for (const auto& e : std::filesystem::directory_iterator(videos()))
      if (e.path().extension() == ".qmx") streams.push_back(e.path());
    ASSERT_EQ(streams.size(), 1u);
    const testreader::StreamFile recording = testreader::readStream(streams.front());
    EXPECT_TRUE(recording.headerOk);
    EXPECT_EQ(recording.error, "");
    EXPECT_GE(recording.frames.size(), 2u);
    view.OnCommand(live::kCmdDisconnect);
  }
}

// A monitor login of the device on `port` beside the view's, as Monitoring
// makes one; its Viewhub session.
int monitorLogin(uint16_t port) {
  LoginParams params{};
  std::snprintf(params.chHost, sizeof params.chHost, "127.0.0.1");
  params.wPort = port;
  params.bChannelGroup = 1;
  params.dwConnectMode = 1;
  int slotArg = 0;
  return Login(0, nullptr, &params, slotArg, 0);
}

// A camera whose login takes Viewhub slot 2 (slot 1 holds another device's
// login, as a monitored recorder's does) shows its one channel, "CH:1".
TEST_F(LiveView, APaneNamesTheChannelOfItsStreamNotItsSlot) {
  DevSim recorder({}, "first_run_recorder.json"), camera({}, "first_run_camera.json");
  ASSERT_TRUE(recorder.port() && camera.port());
  const int monitor = monitorLogin(recorder.port());
  ASSERT_EQ(monitor, 1);
  auto device = deviceAt(camera.port());
  CShowDlg view(*device, context());
  ASSERT_TRUE(open(view));
  ASSERT_EQ(device->session, 2);
  ASSERT_TRUE(picturesIn(view, 1));
  EXPECT_EQ(view.Video()->Slot(1).channel, 1);
  view.reject();
  Logout(static_cast<unsigned char>(monitor));
}

// The view ends the sessions its own logins gave it and no other. A device
// whose session field names another login's session by the time its pane
// leaves (a monitor login whose result took the record over) keeps that
// session, logged in and in its record, for the login's owner to end; the
// view's own session ends all the same. On Disc. as on the view's close.
TEST_F(LiveView, APaneThatLeavesEndsTheViewsOwnSessionAndNoOther) {
  for (const bool closing : {false, true}) {
    SCOPED_TRACE(closing ? "the view closes" : "Disc.");
    DevSim camera({}, "first_run_camera.json");
    ASSERT_NE(camera.port(), 0);
    auto device = deviceAt(camera.port());
    CShowDlg view(*device, context());
    ASSERT_TRUE(open(view));
    ASSERT_TRUE(picturesIn(view, 1));
    const int own = device->session;
    ASSERT_NE(own, 0);
    const int monitor = monitorLogin(camera.port());
    ASSERT_GE(monitor, 1);
    device->session = static_cast<uint8_t>(monitor);
    device->state = shell::kStateMonitoring;

    if (closing)
      view.reject();
    else
      view.OnCommand(live::kCmdDisconnect);
    EXPECT_FALSE(view.isVisible());
    EXPECT_EQ(GetLoginParams(static_cast<unsigned char>(own)), nullptr) << "the view's own";
    EXPECT_NE(GetLoginParams(static_cast<unsigned char>(monitor)), nullptr) << "the other";
    EXPECT_EQ(device->session, monitor);
    EXPECT_EQ(device->state, shell::kStateMonitoring);
    EXPECT_EQ(device->pane, 0);
    Logout(static_cast<unsigned char>(monitor));
  }
}

TEST_F(LiveView, AFailedLoginSaysSoAndCloses) {
  DevSim sim({}, "first_run_camera.json");
  ASSERT_NE(sim.port(), 0);
  auto device = deviceAt(sim.port(), "wrong");
  CShowDlg view(*device, context());
  view.resize(480, 640);
  view.show();
  ASSERT_TRUE(apptest::waitFor([&] { return !view.isVisible(); }));
  EXPECT_EQ(boxes_.seen, std::vector<std::string>{"Login Failed!"});
  EXPECT_EQ(device->state, shell::kStateLoginFailed);
  EXPECT_EQ(device->session, 0);
}

TEST_F(LiveView, AGroupInQuadMovesTheActivePaneAsPanesLeave) {
  DevSim a({}, "first_run_camera.json"), c({}, "first_run_camera.json"),
      d({}, "first_run_recorder.json");
  ASSERT_TRUE(a.port() && c.port() && d.port());
  auto m1 = deviceAt(a.port()), m2 = deviceAt(closedPort()), m3 = deviceAt(c.port()),
       m4 = deviceAt(d.port());
  shell::GroupItem group;
  group.switchTime = 5;
  shell::DeviceItem* members[] = {m1.get(), m2.get(), m3.get(), m4.get()};
  for (shell::DeviceItem* m : members) group.openMembers[group.openCount++] = m;

  CShowDlg view(group, context());
  ASSERT_TRUE(open(view));
  EXPECT_EQ(view.Layout(), live::kLayoutQuad);
  EXPECT_EQ(m2->state, shell::kStateLoginFailed);
  EXPECT_EQ(view.Video()->Slot(2).device, nullptr);  // emptied: "No Signal"
  for (int c : {live::kCmdSingle, live::kCmdQuad, live::kCmdSequence})
    EXPECT_TRUE(view.Commands()->IsCommandEnabled(c)) << c;
  EXPECT_EQ(view.Video()->ActivePane(), 1);
  for (int pane : {1, 3, 4}) EXPECT_TRUE(picturesIn(view, pane)) << pane;

  // A tap on another pane makes it active; then it leaves: the nearest below.
  const QRect quadrant3 = live::QuadRect(3, view.Video()->width(), view.Video()->height());
  QTest::mouseClick(view.Video(), Qt::LeftButton, {}, quadrant3.center());
  EXPECT_EQ(view.Video()->ActivePane(), 3);
  EXPECT_TRUE(view.RecorderPanel()->isHidden());  // a camera: the PTZ panel
  view.OnCommand(live::kCmdDisconnect);
  EXPECT_EQ(m3->state, shell::kStateLoggedOut);
  EXPECT_EQ(view.Video()->ActivePane(), 1);
  // Pane 1 leaves: the nearest above; one pane left, the single layout.
  view.OnCommand(live::kCmdDisconnect);
  EXPECT_EQ(view.Video()->ActivePane(), 4);
  EXPECT_EQ(view.Layout(), live::kLayoutSingle);
  for (int c : {live::kCmdSingle, live::kCmdQuad, live::kCmdSequence})
    EXPECT_FALSE(view.Commands()->IsCommandEnabled(c)) << c;
  EXPECT_TRUE(view.RecorderPanel()->isVisible());  // the recorder's keys
  view.OnCommand(live::kCmdDisconnect);
  EXPECT_FALSE(view.isVisible());
}

TEST_F(LiveView, ARecorderShowsItsKeyPanel) {
  DevSim sim({}, "first_run_recorder.json");
  ASSERT_NE(sim.port(), 0);
  auto device = deviceAt(sim.port());
  device->mediaOption = 1;  // video and audio
  CShowDlg view(*device, context());
  ASSERT_TRUE(open(view));
  EXPECT_EQ(device->modelCode, 27);
  EXPECT_TRUE(view.Video()->Slot(1).audio);
  live::CCmdWnd& keys = *view.RecorderPanel();
  ASSERT_TRUE(keys.isVisible());
  EXPECT_FALSE(view.PtzPanel()->isVisible());
  // Four channels: the keys of channels 5-16 and the quad pages are off.
  for (int id : {2050, 2053, 2066, 2080}) EXPECT_TRUE(keys.Key(id)->isEnabled()) << id;
  for (int id : {2054, 2058, 2065, 2067, 2074, 2076}) EXPECT_FALSE(keys.Key(id)->isEnabled()) << id;
  EXPECT_TRUE(keys.Key(2092)->isVisibleTo(&keys));  // the PIR key of this type
  for (int id = 2086; id <= 2089; ++id) EXPECT_TRUE(keys.Key(id)->isVisibleTo(&keys)) << id;
  ASSERT_TRUE(picturesIn(view, 1));

  view.reject();
}

TEST_F(LiveView, APaneShowsItsReloginAndThePictureComesBack) {
  // The engine notices a silent device after 18 seconds of its clock.
  platform::setTimeScale(4.0);
  protocol_test::RestartableSim sim({}, "first_run_camera.json");
  ASSERT_TRUE(sim.start(0));
  auto device = deviceAt(sim.port());
  CShowDlg view(*device, context());
  ASSERT_TRUE(open(view));
  ASSERT_TRUE(picturesIn(view, 1));
  const int session = device->session;

  sim.stop();
  ASSERT_TRUE(apptest::waitFor([&] { return device->state == shell::kStateRelogging; }));
  EXPECT_EQ(device->session, session);
  view.Video()->grab();  // painted with its state text, the pane kept
  EXPECT_EQ(view.Video()->Slot(1).device, device.get());

  ASSERT_TRUE(sim.start(sim.port()));
  ASSERT_TRUE(apptest::waitFor([&] { return device->state == shell::kStateLoggedIn; }));
  EXPECT_TRUE(picturesIn(view, 1));
  view.reject();
  EXPECT_EQ(device->session, 0);
}

}  // namespace
