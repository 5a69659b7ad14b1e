// Playback figures beside the ffmpeg tools on the same video:
//  - pacing at normal speed, four channels of 30 s of 25 frames/s H.264 played
//    at once in real time: mean pacing error (how far the whole run is from the
//    time stamps, in percent) and 99th-percentile jitter (how far each picture
//    is from its place in the timeline, in ms);
//  - CPU per picture over that run, beside `ffmpeg -re -i <mp4> -f null -`;
//  - seek time on a 500 MB recording (warm cache): from the seek call to the
//    picture of the new position, beside `ffprobe -read_intervals` reaching the
//    same position in an MP4 remux of the same video;
//  - opening that recording for playback (warm cache), with its index and with
//    no index beside it, when the index is rebuilt from the stream file.
//
// Usage: replay_bench [work folder] (default: a folder under /tmp, removed).
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/time/time.h"
#include "replaycore/coded_streams.h"
#include "replaycore/replaycore.h"
#include "streamcore/recfile/recfile.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr int kChannels = 4;
constexpr int kFps = 25;
constexpr int kSeconds = 30;
constexpr size_t kSeekFileBytes = 500u << 20;

bool run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

Bytes readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Access units of an Annex B stream, with their kind.
struct Unit {
  Bytes data;
  bool key = false;
};
std::vector<Unit> accessUnits(const Bytes& s) {
  std::vector<Unit> units;
  for (Bytes& data : replaytest::h264AccessUnits(s)) {
    const bool key = replaytest::h264Type(data) == 1;
    units.push_back(Unit{std::move(data), key});
  }
  return units;
}

// Writes the units `repeat` times over with Streamcore's segment writer.
fs::path writeRecording(const fs::path& stem, const std::vector<Unit>& units, int repeat,
                        uint16_t width, uint16_t height) {
  fs::path qmx = stem, idx = stem;
  qmx += ".qmx";
  idx += ".idx";
  const int streamFd = ::open(qmx.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  const int indexFd = ::open(idx.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  recfile::RecordWriterState state{};
  uint32_t ts = 1000;
  for (int r = 0; r < repeat; ++r) {
    for (const Unit& u : units) {
      recfile::RecordFrameSource src{};
      src.family = recfile::kFamilyCgi;
      src.bStreamFormat = 2;
      src.bPacketKind = 1;
      src.bFrameType = u.key ? 1 : 2;
      src.pCurrVideoRec = u.data.data();
      src.dwImageStrmLen = static_cast<uint32_t>(u.data.size());
      src.wVideoWidth = width;
      src.wVideoHeight = height;
      src.dwImageTimeStamp = ts;
      src.nImageTimeStampItva = 1000 / kFps;
      recfile::recordWrite(streamFd, indexFd, recfile::kNoFile, state, src);
      ts += 1000 / kFps;
    }
  }
  recfile::recordEnd(streamFd, recfile::kNoFile, state, ts - 1000 / kFps);
  ::close(streamFd);
  ::close(indexFd);
  return qmx;
}

double cpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double wallSeconds(const std::function<void()>& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * static_cast<double>(v.size())))];
}

struct Deliveries {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::vector<uint64_t>> at = std::vector<std::vector<uint64_t>>(kChannels + 1);
  int ends = 0;

  static int onImage(long channel, long, long user, long) {
    auto* self = reinterpret_cast<Deliveries*>(user);
    const uint64_t now = platform::perfCounter();
    {
      std::lock_guard hold(self->mutex);
      if (channel >= 1 && channel <= kChannels) self->at[channel].push_back(now);
    }
    self->changed.notify_all();
    return 0;
  }
  static int onEvent(long, long code, long, long user) {
    auto* self = reinterpret_cast<Deliveries*>(user);
    {
      std::lock_guard hold(self->mutex);
      if (code == QMXPB_CALL_PLAY_FORWARD_END) ++self->ends;
    }
    self->changed.notify_all();
    return 0;
  }
};

PlayRequest requestFor(const fs::path& file, uint8_t state = 0) {
  PlayRequest r{};
  const std::string text = file.string();
  for (size_t i = 0; i < text.size() && i < 259; ++i) r.wchPath[i] = static_cast<char16_t>(text[i]);
  r.bPictureFormat = 1;
  r.bPlayState = state;
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const bool keep = argc > 1;
  const fs::path dir = keep ? fs::path(argv[1]) : fs::temp_directory_path() / "replay-bench";
  fs::create_directories(dir);

  // The video: 30 s of 640x480 at 25 frames/s, a key frame every 2 s.
  const fs::path es = dir / "video.h264";
  const fs::path mp4 = dir / "video.mp4";
  if (!run("ffmpeg -y -nostdin -f lavfi -i testsrc2=size=640x480:rate=25 -t 30 -c:v libx264 "
           "-preset veryfast -profile:v main -bf 0 -g 50 -b:v 1500k -pix_fmt yuv420p -f h264 " +
           es.string()) ||
      !run("ffmpeg -y -nostdin -r 25 -i " + es.string() + " -c copy " + mp4.string())) {
    std::fprintf(stderr, "ffmpeg could not make the video\n");
    return 1;
  }
  const std::vector<Unit> units = accessUnits(readFile(es));
  const fs::path recording = writeRecording(dir / "video", units, 1, 640, 480);
  std::printf("video: %zu pictures, %.1f MB recording\n", units.size(),
              static_cast<double>(fs::file_size(recording)) / 1e6);

  // Pacing and CPU: four channels in real time.
  {
    Deliveries d;
    QMXPB_CALLBACKS cb{nullptr, &Deliveries::onImage, &Deliveries::onEvent,
                       reinterpret_cast<long>(&d)};
    CQMX_PB pb;
    pb.QMXPB_Initial(reinterpret_cast<long>(&cb));
    const double cpuBefore = cpuSeconds(RUSAGE_SELF);
    const auto wallStart = std::chrono::steady_clock::now();
    for (long ch = 1; ch <= kChannels; ++ch) {
      PlayRequest r = requestFor(recording);
      long channel = ch;
      pb.QMXPB_Add(reinterpret_cast<long>(&channel), reinterpret_cast<long>(&r), 0, 0);
    }
    {
      std::unique_lock hold(d.mutex);
      d.changed.wait_for(hold, std::chrono::seconds(kSeconds * 3),
                         [&] { return d.ends == kChannels; });
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    const double cpu = cpuSeconds(RUSAGE_SELF) - cpuBefore;
    pb.QMXPB_Exit();

    std::vector<double> errorPercent, jitterMs;
    size_t pictures = 0;
    for (int ch = 1; ch <= kChannels; ++ch) {
      const std::vector<uint64_t>& at = d.at[ch];
      pictures += at.size();
      if (at.size() < 2) continue;
      const double expectedSpan = static_cast<double>(at.size() - 1) * 1000.0 / kFps;
      const double span = static_cast<double>(at.back() - at.front()) / 1000.0;
      errorPercent.push_back(std::fabs(span - expectedSpan) / expectedSpan * 100);
      // Each picture's distance from its place in the timeline, the timeline
      // fitted to the run (its start is the median offset).
      std::vector<double> offset;
      for (size_t i = 0; i < at.size(); ++i)
        offset.push_back(static_cast<double>(at[i] - at[0]) / 1000.0 -
                         static_cast<double>(i) * 1000.0 / kFps);
      const double median = percentile(offset, 50);
      for (double o : offset) jitterMs.push_back(std::fabs(o - median));
    }
    double meanError = 0;
    for (double e : errorPercent) meanError += e;
    meanError /= errorPercent.empty() ? 1 : static_cast<double>(errorPercent.size());
    std::printf("pacing, %d channels of %d s at %d frames/s (real time, %.1f s):\n", kChannels,
                kSeconds, kFps, wall);
    std::printf(
        "  mean pacing error %.3f %% (target <= 1 %%), p99 jitter %.2f ms (target < 5 ms), "
        "max %.2f ms\n",
        meanError, percentile(jitterMs, 99), percentile(jitterMs, 100));
    std::printf("  CPU per picture: replaycore %.3f ms (%zu pictures decoded to BGR24)\n",
                cpu * 1000 / static_cast<double>(pictures ? pictures : 1), pictures);
  }

  // The peer's CPU per picture on the same video, decoding to nothing.
  {
    const double before = cpuSeconds(RUSAGE_CHILDREN);
    run("ffmpeg -nostdin -threads 1 -re -i " + mp4.string() + " -f null -");
    const double cpu = cpuSeconds(RUSAGE_CHILDREN) - before;
    std::printf("  CPU per picture: ffmpeg -re -threads 1 -f null %.3f ms (%zu pictures)\n",
                cpu * 1000 / static_cast<double>(units.size()), units.size());
  }

  // Seeking in a 500 MB recording: the 30 s repeated, its MP4 remux likewise.
  {
    const size_t oneRun = fs::file_size(recording);
    const int repeat = static_cast<int>((kSeekFileBytes + oneRun - 1) / oneRun);
    const fs::path big = writeRecording(dir / "big", units, repeat, 640, 480);
    std::ofstream list(dir / "list.txt");
    for (int r = 0; r < repeat; ++r) list << "file '" << es.string() << "'\n";
    list.close();
    const fs::path bigMp4 = dir / "big.mp4";
    run("ffmpeg -y -nostdin -f concat -safe 0 -r 25 -i " + (dir / "list.txt").string() +
        " -c copy " + bigMp4.string());
    const double seconds = static_cast<double>(repeat) * kSeconds;
    std::printf("seek, %.0f MB recording (%.0f s), warm cache:\n",
                static_cast<double>(fs::file_size(big)) / 1e6, seconds);
    // Warm the page cache.
    readFile(big);
    readFile(bigMp4);

    Deliveries d;
    QMXPB_CALLBACKS cb{nullptr, &Deliveries::onImage, &Deliveries::onEvent,
                       reinterpret_cast<long>(&d)};
    CQMX_PB pb;
    pb.QMXPB_Initial(reinterpret_cast<long>(&cb));
    PlayRequest r = requestFor(big, kPlayStatePause);
    long channel = 1;
    pb.QMXPB_Add(reinterpret_cast<long>(&channel), reinterpret_cast<long>(&r), 0, 0);
    std::vector<double> ours, peer;
    for (int percent : {10, 90, 30, 70, 50, 95, 5, 60}) {
      size_t before;
      {
        std::lock_guard hold(d.mutex);
        before = d.at[1].size();
      }
      ours.push_back(wallSeconds([&] {
                       pb.QMXPB_ExtraControl(1, 0, percent, 0, 0);
                       std::unique_lock hold(d.mutex);
                       d.changed.wait_for(hold, std::chrono::seconds(10),
                                          [&] { return d.at[1].size() > before; });
                     }) *
                     1000);
      char interval[64];
      std::snprintf(interval, sizeof interval, "%.2f%%+#1", seconds * percent / 100);
      peer.push_back(wallSeconds([&] {
                       run("ffprobe -v error -select_streams v -show_frames -read_intervals " +
                           std::string(interval) + " " + bigMp4.string());
                     }) *
                     1000);
    }
    pb.QMXPB_Exit();
    std::printf(
        "  replaycore seek to the picture shown: median %.1f ms, max %.1f ms (target < "
        "100 ms)\n",
        percentile(ours, 50), percentile(ours, 100));
    std::printf(
        "  ffprobe -read_intervals to the same position (process included): median %.1f "
        "ms, max %.1f ms\n",
        percentile(peer, 50), percentile(peer, 100));

    // Opening it: Add runs on the caller's thread (the program's window
    // thread), so its time is what a user waits for. The same stream file
    // without an index beside it has its index rebuilt from its frames.
    const fs::path unindexed = dir / "unindexed.qmx";
    fs::remove(unindexed);
    fs::create_hard_link(big, unindexed);
    for (const auto& [name, file] : {std::pair{"with its index", big},
                                     std::pair{"index rebuilt from the frames", unindexed}}) {
      std::vector<double> ms;
      for (int i = 0; i < 5; ++i) {
        CQMX_PB opener;
        opener.QMXPB_Initial(0);
        PlayRequest open = requestFor(file, kPlayStatePause);
        long ch = 1;
        int result = 0;
        ms.push_back(wallSeconds([&] {
                       result = opener.QMXPB_Add(reinterpret_cast<long>(&ch),
                                                 reinterpret_cast<long>(&open), 0, 0);
                     }) *
                     1000);
        if (result != 1) std::printf("  open %s failed (%d)\n", name, result);
        opener.QMXPB_Exit();
      }
      std::printf("  open %s: median %.1f ms, max %.1f ms\n", name, percentile(ms, 50),
                  percentile(ms, 100));
    }
  }
  if (!keep) fs::remove_all(dir);
  return 0;
}
