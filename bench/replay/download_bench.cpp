// Download write rate beside a plain loop: a long H.264 download from the
// device simulator's recorder on loopback, written as a recording file set,
// against a loop that writes the same number of bytes in 64 KB blocks to the
// same file system; and our CPU per megabyte written. The simulator (Python)
// sends the whole unpaced answer in one send, so the socket and our receiving
// end set the rate. Two figures: from the request (login and the recorder's
// answer included) and from the first frame written to the end.
//
// Usage: download_bench [work folder] (default: a folder under /tmp, removed).
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "replaycore/replaycore.h"
#include "streamcore/protocol_devsim.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Done {
  std::mutex mutex;
  std::condition_variable changed;
  bool ended = false;
  Clock::time_point first;
  static int onEvent(long, long code, long text, long user) {
    auto* self = reinterpret_cast<Done*>(user);
    if (code != QMXPB_CALL_DL_NOTIFY || !text) return 0;
    const char* status = reinterpret_cast<const char*>(text);
    if (std::strncmp(status, "Status=download_first", 21) == 0) self->first = Clock::now();
    if (std::strncmp(status, "Status=download_end", 19) == 0) {
      std::lock_guard hold(self->mutex);
      self->ended = true;
      self->changed.notify_all();
    }
    return 0;
  }
};

uint64_t folderBytes(const fs::path& dir, const std::string& prefix) {
  uint64_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().rfind(prefix, 0) == 0) n += e.file_size();
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path work = argc > 1 ? fs::path(argv[1]) : protocol_test::makeTempDir("dlbench");
  fs::create_directories(work);
  std::printf("work folder %s\n", work.c_str());

  protocol_test::DevSim sim(
      {"login.fields.Product-Name=H264DVRKR536", "login.fields.Product-ID-Minor=NONE",
       "download.format=h264", "download.width=1280", "download.height=720", "download.frames=1500",
       "download.gop=50", "download.noise=20", "download.kbps=8000", "download.audio=false"});
  if (!sim.port()) {
    std::fprintf(stderr, "the simulator did not start\n");
    return 1;
  }

  CQMX_PB pb;
  Done done;
  QMXPB_CALLBACKS callbacks{nullptr, nullptr, &Done::onEvent, reinterpret_cast<long>(&done)};
  pb.QMXPB_Initial(reinterpret_cast<long>(&callbacks));
  DownloadRequest request{};
  std::strcpy(request.chUser, "admin");
  std::strcpy(request.chPassword, "1234");
  std::strcpy(request.chHost, "127.0.0.1");
  request.wPort = sim.port();
  request.bChannel = 1;
  std::strcpy(request.chStartTime, "2009/5/1 10:0:0");
  std::strcpy(request.chEndTime, "2009/5/1 10:2:0");
  std::snprintf(request.chTargetPath, sizeof request.chTargetPath, "%s",
                (work / "bench.qmx").c_str());
  request.dwMinFreeMB = 1;

  // A first download warms the simulator's ffmpeg cache and the page cache.
  for (int round = 0; round < 2; ++round) {
    for (const auto& e : fs::directory_iterator(work)) fs::remove(e.path());
    done.ended = false;
    const double cpu0 = cpuSeconds();
    const auto t0 = Clock::now();
    long id = 101;
    if (pb.QMXPB_DL_Add(reinterpret_cast<long>(&id), reinterpret_cast<long>(&request),
                        sizeof request, 0) != 1) {
      std::fprintf(stderr, "the download did not start\n");
      return 1;
    }
    {
      std::unique_lock hold(done.mutex);
      done.changed.wait_for(hold, std::chrono::minutes(5), [&] { return done.ended; });
    }
    const auto t1 = Clock::now();
    const double seconds = std::chrono::duration<double>(t1 - t0).count();
    const double writing = std::chrono::duration<double>(t1 - done.first).count();
    const double cpu = cpuSeconds() - cpu0;
    pb.QMXPB_DL_Stop(101);
    if (round == 0) continue;
    const uint64_t bytes = folderBytes(work, "bench");
    const double mb = static_cast<double>(bytes) / 1048576.0;

    // The plain loop: the same bytes in 64 KB blocks, to a new file.
    std::vector<char> block(64 * 1024, 'x');
    const fs::path plain = work / "plain.bin";
    const auto p0 = Clock::now();
    const int fd = ::open(plain.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (uint64_t left = bytes; left > 0;) {
      const size_t n = left < block.size() ? static_cast<size_t>(left) : block.size();
      if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) break;
      left -= n;
    }
    ::close(fd);
    const double plainSeconds = std::chrono::duration<double>(Clock::now() - p0).count();

    std::printf("download: %.1f MB in %.3f s = %.1f MB/s from the request, CPU %.2f ms per MB\n",
                mb, seconds, mb / seconds, cpu * 1000.0 / mb);
    std::printf("download: %.3f s = %.1f MB/s from the first frame written to the end\n", writing,
                mb / writing);
    std::printf("plain 64 KB loop: %.1f MB in %.3f s = %.1f MB/s\n", mb, plainSeconds,
                mb / plainSeconds);
    std::printf("download rate = %.1f%% of the plain rate (%.1f%% from the first frame)\n",
                100.0 * (mb / seconds) / (mb / plainSeconds),
                100.0 * (mb / writing) / (mb / plainSeconds));
  }
  if (argc <= 1) fs::remove_all(work);
  return 0;
}
