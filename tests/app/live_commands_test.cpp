// The live view's device commands: PTZ touches and keys, recorder keys and the
// video options, as the requests Viewhub makes of the live engine. The engine
// here is the tests' own (tests/viewhub/viewhub_fakes.h): it logs in with the
// login answer a test gives and records each request with its URL.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/screens/live/key_panel.h"
#include "app/screens/live/live_view.h"
#include "app/screens/live/option_dialog.h"
#include "app/screens/live/video_wnd.h"
#include "app/shell/screen_factors.h"
#include "capturehub/capturehub.h"
#include "live_fixture.h"
#include "shell_fixture.h"
#include "viewhub/viewhub_fakes.h"

// Local recording is not under test here: the recorder library is absent.
int RecDllInitial(void*, const char16_t*) {
  return 0;
}
int RecDllClose() {
  return 0;
}
int StartRecord(int, unsigned char) {
  return 0;
}
int EndRecord(int, int, int) {
  return 0;
}
int GetFileName(int, char16_t*) {
  return 0;
}
void RecSetWinceRam(int) {}

namespace {

using live::CShowDlg;

const std::string kBase = "http://127.0.0.1:8080/cgi-bin/";

using apptest::engine;
using apptest::router;

struct Answer {
  uint16_t type = 24;
  int videoSources = 1;
  int audioSources = 0;
  uint8_t media = 0;
  int independentView = 0;
  // The device's own serial port: a camera protocol, or the recorders' key
  // protocol that their logins report.
  uint8_t masterProtocol = 8;
};

std::vector<std::string> urls() {
  std::lock_guard lock(fakeLive().mutex);
  std::vector<std::string> out;
  for (const FakeLive::Request& r : fakeLive().requests) out.push_back(r.url);
  return out;
}

// Forgets the requests seen; the answers a test set stay.
void forgetRequests() {
  std::lock_guard lock(fakeLive().mutex);
  fakeLive().requests.clear();
}

void mouse(QWidget* w, QEvent::Type type, QPoint at) {
  QMouseEvent event(type, QPointF(at), w->mapToGlobal(QPointF(at)), Qt::LeftButton,
                    type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton,
                    Qt::NoModifier);
  QApplication::sendEvent(w, &event);
}

void drag(QWidget* w, QPoint from, QPoint to) {
  mouse(w, QEvent::MouseButtonPress, from);
  mouse(w, QEvent::MouseMove, (from + to) / 2);
  mouse(w, QEvent::MouseMove, to);
  mouse(w, QEvent::MouseButtonRelease, to);
}

class LiveCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    router();
    shell::SetCurrentScreen(480, 640, 96);
    fakeLive().reset();
    fakeRecorder().reset();
    ASSERT_EQ(LiveDllInitial(nullptr, nullptr, &engine()), 1);
    device_.title = "fake";
    device_.address = "127.0.0.1";
    device_.port = 8080;
    device_.user = "admin";
    device_.password = "secret";
    device_.streamType = 2;
    device_.channel = 1;
  }
  void TearDown() override {
    view_.reset();
    LiveDllClose();
    LiveRegisterMsgHwnd(nullptr);
  }

  // Opens the view of the device with this login answer, and one picture in
  // its pane.
  void open(Answer answer) {
    fakeLive().onLogin = [answer](long, LoginBlock& b) {
      b.wWebServer = answer.type;
      b.wImageWidth = 352;
      b.wImageHeight = 240;
      b.bStreamFormat = 2;
      b.bMedia = answer.media;
      b.bAudioChannel = 1;
      b.videoInputs[0] = {answer.masterProtocol, 1, 0, 9600};
      b.nVideoSources = answer.videoSources;
      b.nAudioSources = answer.audioSources;
      b.nIndependentView = answer.independentView;
      return 1;
    };
    live::LiveViewContext context;
    context.imageFolder = dir_.path;
    context.videoFolder = dir_.path;
    context.playShutter = [] {};
    context.setAttribute = [this](shell::DeviceItem&, const char* name, int value) {
      attributes_.push_back(std::string(name) + "=" + std::to_string(value));
    };
    view_ = std::make_unique<CShowDlg>(device_, std::move(context));
    view_->resize(480, 640);
    view_->show();
    ASSERT_TRUE(apptest::waitFor([&] { return view_->Running() || !view_->isVisible(); }));
    ASSERT_TRUE(view_->Running());
    RawImageInfoBlock p{};
    pixels_.assign(352 * 240 * 3, 0x80);
    p.pImage = pixels_.data();
    p.nWidth = 352;
    p.nHeight = 240;
    p.bStatusByte = 0x40;
    fakeLive().callbacks.pfnGetRawImage(device_.session, reinterpret_cast<long>(&p), 0);
    ASSERT_FALSE(view_->Video()->PaneImage(1).isNull());
    fakeLive().clearCalls();
  }

  apptest::TempDir dir_;
  apptest::CaughtBoxes boxes_;
  shell::DeviceItem device_;
  std::unique_ptr<CShowDlg> view_;
  std::vector<uint8_t> pixels_;
  std::vector<std::string> attributes_;
};

// The pane paints the picture at its place in the pane, upright and in its
// colours, before and after the window changes size; the pane itself keeps
// the picture at the device's size for snapshots.
TEST_F(LiveCommands, APanePaintsThePictureUprightAtItsSize) {
  open({});
  live::CVideoWnd* video = view_->Video();
  constexpr int kW = 352, kH = 240;
  const apptest::QuarteredPicture quarters;
  pixels_ = quarters.bgr(kW, kH);
  auto sendPicture = [&] {
    RawImageInfoBlock p{};
    p.pImage = pixels_.data();
    p.nWidth = kW;
    p.nHeight = kH;
    p.bStatusByte = 0x40;
    fakeLive().callbacks.pfnGetRawImage(device_.session, reinterpret_cast<long>(&p), 0);
  };
  auto expectQuarters = [&](const char* when) {
    SCOPED_TRACE(when);
    const QRect picture = video->PictureRect(1);
    ASSERT_GT(picture.width(), 20);
    const QImage shown = video->grab().toImage();
    EXPECT_EQ(quarters.mismatches(shown, picture), "");
    // Black bands beside the picture, nothing of it outside its place.
    if (picture.top() > 1) {
      EXPECT_EQ(shown.pixel(picture.center().x(), picture.top() - 2) & 0xFFFFFF, 0u);
    }
  };
  sendPicture();
  expectQuarters("as it came");
  video->resize(video->width() / 2, video->height() / 3);
  expectQuarters("the window changed size, the picture did not");
  sendPicture();
  expectQuarters("the next picture at the new size");
  const QImage kept = video->PaneImage(1);
  EXPECT_EQ(kept.size(), QSize(kW, kH));
  EXPECT_EQ(kept.pixel(0, 0) & 0xFFFFFF, quarters.topLeft & 0xFFFFFF);
}

// In the quad layout of a 480 x 640 window a 4:3 picture is 179 rows high:
// its three text lines (the device's time, the frame rate and the channel,
// "CH:1" of a one-channel camera) are drawn whole, the channel's as tall as
// the frame rate's, all inside the picture.
TEST_F(LiveCommands, AQuadPaneDrawsItsTextLinesWhole) {
  open({});
  live::CVideoWnd* video = view_->Video();
  video->SetLayout(live::kLayoutQuad);
  constexpr int kW = 320, kH = 240;
  pixels_.assign(kW * kH * 3, 0x20);
  RawImageInfoBlock p{};
  p.pImage = pixels_.data();
  p.nWidth = kW;
  p.nHeight = kH;
  p.bStatusByte = 0x40;
  p.ftStreamFrameRate = 25;
  p.stDeviceTime = {2026, 12, 4, 17, 10, 20, 30, 0};
  fakeLive().callbacks.pfnGetRawImage(device_.session, reinterpret_cast<long>(&p), 0);
  ASSERT_EQ(video->Slot(1).channel, 1);
  const QRect pane = live::QuadRect(1, video->width(), video->height());
  const QRect picture = video->PictureRect(1);
  ASSERT_TRUE(pane.contains(picture));
  ASSERT_LT(picture.height(), 200) << "a quad pane";
  const QImage shown = video->grab().toImage();
  // The text's yellow (192, 192, 0) on the dark picture: the rows it covers,
  // as bands, over the whole pane.
  auto textIn = [&](int y) {
    for (int x = pane.left(); x <= pane.right(); ++x) {
      const QColor c = shown.pixelColor(x, y);
      if (c.red() > 120 && c.green() > 120 && c.blue() < 60) return true;
    }
    return false;
  };
  std::vector<std::pair<int, int>> bands;  // first and last row
  for (int y = pane.top(); y <= pane.bottom(); ++y) {
    if (!textIn(y)) continue;
    if (!bands.empty() && bands.back().second == y - 1)
      bands.back().second = y;
    else
      bands.push_back({y, y});
  }
  ASSERT_EQ(bands.size(), 3u) << "the time, the frame rate and the channel";
  const int frameRateRows = bands[1].second - bands[1].first + 1;
  const int channelRows = bands[2].second - bands[2].first + 1;
  EXPECT_GE(channelRows, frameRateRows - 1) << "the channel line is not cut";
  for (const auto& [first, last] : bands) {
    EXPECT_GE(first, picture.top());
    EXPECT_LE(last, picture.bottom());
  }
}

TEST_F(LiveCommands, TouchesOnAPtzCameraSendPictureRelativePoints) {
  open({});
  live::CVideoWnd* video = view_->Video();
  const QRect picture = video->PictureRect(1);
  ASSERT_GT(picture.top(), 0);  // letterboxed: the offsets must not leak in
  const std::string point = kBase + "user/PTZ.cgi?action=set&info=coordinates&";
  const std::string resolution =
      "&Resolution=" + std::to_string(picture.width()) + "x" + std::to_string(picture.height());
  struct Case {
    const char* name;
    QPoint from, to;  // relative to the picture
    std::string want;
  } cases[] = {
      {"tap", {50, 40}, {50, 40}, point + "PointX=50&PointY=40" + resolution},
      {"zoom in",
       {40, 30},
       {140, 110},
       point + "PointX=90&PointY=70" + resolution + "&ZoomWidth=100&Direction=zoom_in"},
      {"zoom out",
       {140, 110},
       {40, 30},
       point + "PointX=90&PointY=70" + resolution + "&ZoomWidth=100&Direction=zoom_out"},
      {"right and up", {40, 110}, {140, 30}, ""},
      {"outside the picture", {-20, -20}, {-20, -20}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forgetRequests();
    drag(video, picture.topLeft() + c.from, picture.topLeft() + c.to);
    EXPECT_EQ(urls(),
              c.want.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.want});
  }
}

TEST_F(LiveCommands, PtzKeysOfACamera) {
  open({});
  live::CCmdWnd& keys = *view_->PtzPanel();
  ASSERT_TRUE(keys.isVisible());
  const std::string master = kBase + "user/Serial.cgi?action=write&device=MASTER&data=";
  const std::string limit =
      kBase + "user/Serial.cgi?action=write&instruct=limit&device=MASTER&data=";
  keys.PressKey(2026);  // up
  keys.PressKey(2034);  // the speed toggle: nothing to send
  keys.PressKey(2023);  // the limit form
  const std::vector<std::string> sent = urls();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].rfind(master, 0), 0u) << sent[0];
  EXPECT_EQ(sent[1].rfind(limit, 0), 0u) << sent[1];
  EXPECT_TRUE(view_->Video()->Slot(1).toggles.speed);
  EXPECT_TRUE(keys.State(2034)->checked);
  EXPECT_TRUE(keys.State(2019)->highlighted);
}

// A key that ends the recorder's PTZ mode goes with the mode it had before
// the key: a key-code recorder takes it as the key's value (the request's
// flag), after the recorder's own view is shown again.
TEST_F(LiveCommands, AKeyThatEndsThePtzModeCarriesTheModeBeforeIt) {
  open({66, 16, 0, 0, 1, 27});
  live::CCmdWnd& keys = *view_->RecorderPanel();
  ASSERT_TRUE(keys.isVisible());
  struct Case {
    const char* name;
    bool ptzMode;
    std::vector<std::string> sent;
    uint8_t keyFlag;
  };
  const std::string serial = kBase + "user/Serial.cgi?action=write&device=MASTER&data=";
  const Case cases[] = {
      {"mode on", true, {kBase + "user/Image.cgi?action=set&channel=0", serial}, 1},
      {"mode off", false, {serial}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.ptzMode) keys.PressKey(2090);
    ASSERT_EQ(view_->Video()->Slot(1).toggles.recorderPtzMode, c.ptzMode);
    forgetRequests();
    keys.PressKey(2066);
    EXPECT_FALSE(view_->Video()->Slot(1).toggles.recorderPtzMode);
    const std::vector<FakeLive::Request> sent = fakeLive().requests;
    ASSERT_EQ(sent.size(), c.sent.size());
    for (size_t i = 0; i < sent.size(); ++i)
      EXPECT_EQ(sent[i].url.rfind(c.sent[i], 0), 0u) << sent[i].url;
    EXPECT_EQ(sent.back().flag, c.keyFlag);
  }
}

TEST_F(LiveCommands, RecorderKeysAudioAndPhonePlayback) {
  open({27, 4, 4, 1, 1, 27});
  live::CCmdWnd& keys = *view_->RecorderPanel();
  ASSERT_TRUE(keys.isVisible());
  const std::string master = kBase + "user/Serial.cgi?action=write&device=MASTER&data=";

  keys.PressKey(2066);
  ASSERT_EQ(urls().size(), 1u);
  EXPECT_EQ(urls()[0].rfind(master, 0), 0u) << urls()[0];

  // The PTZ mode: on sends nothing, off shows the recorder's own view again.
  forgetRequests();
  keys.PressKey(2090);
  EXPECT_TRUE(urls().empty());
  EXPECT_TRUE(keys.State(2051)->highlighted);
  keys.PressKey(2090);
  EXPECT_EQ(urls(), std::vector<std::string>{kBase + "user/Image.cgi?action=set&channel=0"});

  // An audio key that the device refuses keeps the old channel.
  forgetRequests();
  fakeLive().onRequest = [](const FakeLive::Request&, std::string& answer) {
    answer = "-3\nERROR: Unknown action.\n";
    return 0;
  };
  keys.PressKey(2088);
  EXPECT_EQ(device_.audioChannel, 1);
  EXPECT_FALSE(keys.State(2088)->checked);
  EXPECT_TRUE(attributes_.empty());
  fakeLive().onRequest = nullptr;
  keys.PressKey(2087);
  EXPECT_EQ(device_.audioChannel, 2);
  EXPECT_EQ(attributes_, std::vector<std::string>{"audiochannel=2"});
  EXPECT_TRUE(keys.State(2087)->checked);
  EXPECT_FALSE(keys.State(2086)->checked);
  EXPECT_EQ(urls().back(), "http://127.0.0.1:8080/OPTION:SET_PARAMETER&audio_ch=2");

  // Stop while the view plays a phone-triggered recording: the recorder is
  // told once, then the key is the recorder's own stop key again.
  device_.phonePlayback = 1;
  forgetRequests();
  keys.PressKey(2080);
  keys.PressKey(2080);
  const std::vector<std::string> sent = urls();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].find("stop_playback"), std::string::npos) << sent[0];
  EXPECT_EQ(sent[1].rfind(master, 0), 0u) << sent[1];
  EXPECT_EQ(device_.phonePlayback, 0);
}

TEST_F(LiveCommands, VideoOptionsSendOnlyWhatChanged) {
  open({});
  std::string quality = "HIGH";
  bool refuseSets = false;
  fakeLive().onRequest = [&](const FakeLive::Request& r, std::string& answer) {
    if (r.url.find("action=get") != std::string::npos) {
      answer = "0\nOK\nVideo.I0.H264.Resolution=4CIF\nVideo.I0.H264.Quality=" + quality + "\n";
      return 1;
    }
    if (refuseSets) {
      answer = "-3\nERROR: Unknown action.\n";
      return 1;
    }
    return 1;
  };
  auto sets = [] {
    std::vector<std::string> out;
    for (const std::string& u : urls())
      if (u.find("action=set") != std::string::npos) out.push_back(u);
    return out;
  };
  struct Case {
    const char* name;
    int quality;  // the index chosen; -1 keeps the current one
    bool refuse;
    std::vector<std::string> sent;
    std::vector<std::string> boxes;
  } cases[] = {
      {"nothing changed", -1, false, {}, {}},
      {"quality only",
       0,
       false,
       {kBase + "user/Config.cgi?action=set&Video.I0.H264.Quality=BEST"},
       {}},
      {"a refused set is told",
       2,
       true,
       {kBase + "user/Config.cgi?action=set&Video.I0.H264.Quality=NORMAL"},
       {"Video option setting failed!"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forgetRequests();
    boxes_.seen.clear();
    refuseSets = c.refuse;
    const int chosen = c.quality;
    apptest::whenModal<live::COptionDlg>([chosen](live::COptionDlg& dialog) {
      EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Video Option(H264)"));
      EXPECT_EQ(dialog.Resolution()->currentText(), QStringLiteral("4CIF"));
      EXPECT_EQ(dialog.Quality()->currentText(), QStringLiteral("HIGH"));
      EXPECT_FALSE(dialog.ApplyButton()->isEnabled());
      if (chosen >= 0) dialog.Quality()->setCurrentIndex(chosen);
      dialog.OnApply();
    });
    view_->OnCommand(live::kCmdOptions);
    EXPECT_EQ(sets(), c.sent);
    EXPECT_EQ(boxes_.seen, c.boxes);
  }

  // A quality the lists do not know selects within them.
  quality = "ULTRA";
  apptest::whenModal<live::COptionDlg>([](live::COptionDlg& dialog) {
    EXPECT_GE(dialog.Quality()->currentIndex(), 0);
    EXPECT_LT(dialog.Quality()->currentIndex(), dialog.Quality()->count());
    dialog.reject();
  });
  view_->OnCommand(live::kCmdOptions);
}

// A key whose request the device is slow to answer: the request waits for a
// timer of the window's thread, so it is only answered because the window's
// event loop runs while the key waits; the key's own step after the answer
// (the audio channel taken) still follows it.
TEST_F(LiveCommands, KeysWaitForTheirAnswerWhileTheWindowRuns) {
  struct Case {
    const char* name;
    Answer answer;
    bool recorderPanel;
    int key;
  } cases[] = {
      {"a camera's PTZ key", {}, false, 2026},
      {"a recorder key", {27, 4, 4, 1, 1, 27}, true, 2066},
      {"a recorder's audio key", {27, 4, 4, 1, 1, 27}, true, 2087},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    view_.reset();  // the last case's view lets the device go first
    open(c.answer);
    auto state = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    auto ticked = std::make_shared<bool>(false);
    auto answeredAfterTick = std::make_shared<int>(-1);
    fakeLive().onRequest = [state, ticked, answeredAfterTick](const FakeLive::Request&,
                                                              std::string&) {
      std::unique_lock lock(state->first);
      // Bounded only so that a window loop that does not run fails the test.
      *answeredAfterTick =
          state->second.wait_for(lock, std::chrono::seconds(20), [&] { return *ticked; }) ? 1 : 0;
      return 1;
    };
    QTimer::singleShot(0, [state, ticked] {
      std::lock_guard lock(state->first);
      *ticked = true;
      state->second.notify_all();
    });
    live::CCmdWnd& keys = c.recorderPanel ? *view_->RecorderPanel() : *view_->PtzPanel();
    ASSERT_TRUE(keys.isVisible());
    keys.PressKey(c.key);
    EXPECT_EQ(*answeredAfterTick, 1);
    if (c.key == 2087) {
      EXPECT_EQ(device_.audioChannel, 2);
    }
    fakeLive().onRequest = nullptr;
  }
}

// The view closes while Disc. tells the recorder to stop a phone-triggered
// playback: the closing finds the pane's device already let go of its
// playback and does not tell the recorder again; the login still ends once.
TEST_F(LiveCommands, TheViewClosedWhileDiscWaitsTellsTheRecorderOnce) {
  open({27, 4, 4, 1, 1, 27});
  device_.phonePlayback = 1;
  forgetRequests();
  auto state = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto closed = std::make_shared<bool>(false);
  fakeLive().onRequest = [state, closed](const FakeLive::Request& r, std::string&) {
    if (r.url.find("stop_playback") == std::string::npos) return 1;
    std::unique_lock lock(state->first);
    state->second.wait_for(lock, std::chrono::seconds(20), [&] { return *closed; });
    return 1;
  };
  CShowDlg* view = view_.get();
  QTimer::singleShot(0, [view, state, closed] {
    view->reject();
    std::lock_guard lock(state->first);
    *closed = true;
    state->second.notify_all();
  });
  view_->OnCommand(live::kCmdDisconnect);
  fakeLive().onRequest = nullptr;
  EXPECT_TRUE(*closed);
  EXPECT_FALSE(view_->isVisible());
  size_t stops = 0;
  for (const std::string& u : urls()) stops += u.find("stop_playback") != std::string::npos;
  EXPECT_EQ(stops, 1u);
  EXPECT_EQ(device_.phonePlayback, 0);
  EXPECT_EQ(device_.session, 0);
}

}  // namespace
