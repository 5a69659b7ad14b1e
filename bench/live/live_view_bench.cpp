// The program's live view in its quad layout, four panes of 1280x720 H.264 at
// 25 frames/s from four device simulators on loopback (a group of four
// cameras, logged in and shown as the user would), beside ffplay showing the
// same stream from a fifth simulator at the same time, in a window the size of
// one of our panes. After a warm-up, one window measures:
//   - ours: CPU of the GUI thread (CLOCK_THREAD_CPUTIME_ID, read on it) and of
//     the whole process (getrusage: receiving, decoding, composing, painting)
//     per picture shown: a picture that reached a pane and was painted (one
//     replaced before the next paint is not counted);
//   - ffplay: its CPU from /proc per picture shown. Run with -noframedrop it
//     shows every picture the stream brings, so its count is the window's
//     length times the frame rate.
// The simulators are other processes and are in neither figure. Qt draws
// offscreen (QT_QPA_PLATFORM=offscreen unless set), SDL to its dummy driver.
//
// Usage: live_view_bench [--seconds N] [--warmup N] [--kbps N]
// The stream is a moving test pattern with grain at a capped 3000 kbit/s.
#include <sys/resource.h>
#include <time.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/screens/live/live_logic.h"
#include "app/screens/live/live_view.h"
#include "app/screens/live/video_wnd.h"
#include "app/shell/device_items.h"
#include "app/shell/message_router.h"
#include "app/shell/screen_factors.h"
#include "bench/live/child_process.h"
#include "viewhub/viewhub.h"

namespace {

constexpr int kPanes = 4;
constexpr int kWidth = 1280, kHeight = 720, kFps = 25;
constexpr int kNoise = 12;  // grain strength of the moving source
constexpr int kLoginWaitMs = 60000;

struct Options {
  double seconds = 10;
  double warmup = 8;  // ffplay probes an RTSP stream for a few seconds first
  int kbps = 3000;
};

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--seconds")
      o.seconds = std::atof(argv[i + 1]);
    else if (a == "--warmup")
      o.warmup = std::atof(argv[i + 1]);
    else if (a == "--kbps")
      o.kbps = std::atoi(argv[i + 1]);
    else
      return false;
  }
  return argc % 2 == 1 && o.seconds > 0 && o.warmup >= 0 && o.kbps >= 0;
}

double ms(const timespec& t) {
  return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

double processCpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

// Called on the GUI thread only.
double guiThreadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return ms(t);
}

// Runs the GUI's event loop for `seconds`.
void runFor(double seconds) {
  QEventLoop loop;
  QTimer::singleShot(static_cast<int>(seconds * 1000), &loop, &QEventLoop::quit);
  loop.exec();
}

// The simulated camera on an ephemeral port, sending 720p H.264.
class Simulator {
 public:
  bool start(int kbps) {
    const std::string dir = ORBIS_SOURCE_DIR;
    if (!child_.start(
            {"/usr/bin/python3", dir + "/tools/devsim/devsim.py", "--port", "0", "--scenario",
             dir + "/tools/devsim/scenarios/first_run_camera.json", "--set",
             "rtsp.width=" + std::to_string(kWidth), "--set",
             "rtsp.height=" + std::to_string(kHeight), "--set", "rtsp.fps=" + std::to_string(kFps),
             "--set", "rtsp.noise=" + std::to_string(kbps ? kNoise : 0), "--set",
             "rtsp.h264_kbps=" + std::to_string(kbps)},
            true))
      return false;
    for (int i = 0; i < 30 && port_ == 0; ++i) {
      const std::string line = child_.readLine(1000);
      if (line.rfind("PORT ", 0) == 0) port_ = std::atoi(line.c_str() + 5);
    }
    return port_ > 0;
  }
  uint16_t port() const { return static_cast<uint16_t>(port_); }

 private:
  ChildProcess child_;
  int port_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr, "usage: %s [--seconds N] [--warmup N] [--kbps N]\n", argv[0]);
    return 2;
  }
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ::setenv("SDL_VIDEODRIVER", "dummy", 0);
  ::setenv("SDL_AUDIODRIVER", "dummy", 0);
  QApplication application(argc, argv);

  std::array<Simulator, kPanes + 1> sims;  // the last one feeds ffplay
  for (Simulator& s : sims) {
    if (!s.start(o.kbps)) {
      std::fprintf(stderr, "device simulator did not start\n");
      return 1;
    }
  }

  shell::MessageRouter router;
  router.AddLibraryRegistrar([](platform::MsgTarget poster) { LiveRegisterMsgHwnd(poster); });
  shell::SetCurrentScreen(shell::kDefaultScreenWidth, shell::kDefaultScreenHeight, 96);
  if (LiveDllInitial(nullptr, nullptr, nullptr) != 1) {
    std::fprintf(stderr, "live library did not start\n");
    return 1;
  }
  const std::filesystem::path media =
      std::filesystem::temp_directory_path() / ("live_view_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(media);

  std::array<std::unique_ptr<shell::DeviceItem>, kPanes> devices;
  shell::GroupItem group;
  for (int i = 0; i < kPanes; ++i) {
    auto d = std::make_unique<shell::DeviceItem>();
    d->title = "camera " + std::to_string(i + 1);
    d->address = "127.0.0.1";
    d->port = sims[static_cast<size_t>(i)].port();
    d->streamType = 2;
    d->channel = 1;
    group.openMembers[group.openCount++] = d.get();
    devices[static_cast<size_t>(i)] = std::move(d);
  }
  live::LiveViewContext context;
  context.imageFolder = media / "Image";
  context.videoFolder = media / "Video";
  context.playShutter = [] {};
  context.setAttribute = [](shell::DeviceItem&, const char*, int) {};

  int result = 1;
  {
    live::CShowDlg view(group, context);
    view.resize(shell::kDefaultScreenWidth, shell::kDefaultScreenHeight);
    view.show();
    const auto loginEnd =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kLoginWaitMs);
    while (!view.Running() && view.isVisible() && std::chrono::steady_clock::now() < loginEnd)
      runFor(0.05);
    int loggedIn = 0;
    for (const auto& d : devices) loggedIn += d->state == shell::kStateLoggedIn;
    if (!view.Running() || loggedIn != kPanes || view.Layout() != live::kLayoutQuad) {
      std::fprintf(stderr, "the live view did not show four panes (%d logged in)\n", loggedIn);
    } else {
      const QRect pane = live::QuadRect(1, view.Video()->width(), view.Video()->height());
      ChildProcess ffplay;
      const std::string url =
          "rtsp://127.0.0.1:" + std::to_string(sims[kPanes].port()) + "/live/h264";
      if (!ffplay.start({"/usr/bin/ffplay", "-hide_banner", "-loglevel", "error", "-nostats",
                         "-noframedrop", "-an", "-x", std::to_string(pane.width()), "-y",
                         std::to_string(pane.height()), "-rtsp_transport", "tcp", "-i", url},
                        false)) {
        std::fprintf(stderr, "ffplay did not start\n");
      } else {
        runFor(o.warmup);
        const double gui0 = guiThreadCpuMs(), cpu0 = processCpuMs(), ff0 = ffplay.cpuMs();
        const int64_t shown0 = view.Video()->PicturesShown();
        const int64_t paints0 = view.Video()->FramesDrawn();
        const auto t0 = std::chrono::steady_clock::now();
        runFor(o.seconds);
        const double gui = guiThreadCpuMs() - gui0, cpu = processCpuMs() - cpu0;
        const double ff = ffplay.cpuMs() - ff0;
        const double window =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const int64_t shown = view.Video()->PicturesShown() - shown0;
        const int64_t paints = view.Video()->FramesDrawn() - paints0;
        const bool ffplayRan = ffplay.running();
        ffplay.stop();
        const double ffPictures = window * kFps;
        std::printf("Live view, 4 panes of %dx%d H.264 at %d/s (%d kbit/s), pane %dx%d, %.1f s\n",
                    kWidth, kHeight, kFps, o.kbps, pane.width(), pane.height(), window);
        std::printf("%-34s %12s %14s %14s\n", "", "pictures", "GUI ms/pic", "CPU ms/pic");
        std::printf("%-34s %12lld %14.3f %14.3f\n", "ours (4 panes)", static_cast<long long>(shown),
                    shown ? gui / shown : 0.0, shown ? cpu / shown : 0.0);
        std::printf("%-34s %12.0f %14s %14.3f\n", "ffplay (1 stream)", ffPictures, "-",
                    ff / ffPictures);
        std::printf("ours: %lld paints, %.1f pictures/s of %d sent; ffplay %s\n",
                    static_cast<long long>(paints), shown / window, kPanes * kFps,
                    ffplayRan ? "ran throughout" : "ENDED EARLY (figure invalid)");
        result = shown > 0 && ffplayRan ? 0 : 1;
      }
    }
    view.done(0);
  }
  LiveDllClose();
  std::filesystem::remove_all(media);
  return result;
}
