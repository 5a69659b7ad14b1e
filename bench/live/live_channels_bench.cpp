// Four channels of 1280x720 video at 25 frames/s from the device simulator on
// loopback, received and decoded through CQMX_LIVE, while four ffmpeg processes
// (`ffmpeg -rtsp_transport tcp -i rtsp://... [-pix_fmt P] -f null -`) read the
// same streams from a second simulator at the same time; ffmpeg converts into the
// same pixel format as ours (its I420 stays the decoder's own planes). Streams:
// H.264 of one slice to a picture, H.264 of four slices to a picture (as camera
// encoders and x264's zero-latency tuning cut them), and MJPEG. After a warm-up,
// one window measures:
//   - CPU per delivered picture: ours from getrusage (this process only; the
//     simulators are other processes), ffmpeg's from /proc/<pid>/stat against
//     the frame counts it writes to its -progress file;
//   - heap allocations of this process per received RTP packet and per picture.
// Each RTP packet is counted from the delivered frames: the simulator sends a
// NAL unit of n bytes as one packet up to the payload limit, else as FU-A
// fragments of limit - 2 bytes; parameter sets share one STAP-A packet.
//
// Usage: live_channels_bench [--seconds N] [--warmup N]
//                            [--stream h264|h264-slices|mjpeg]...
//                            [--format bgr32|bgr24|i420|encoded]...
//                            [--kbps N] [--sites N]
// Without --stream every stream is measured; without --format BGR32, BGR24 and
// I420. MJPEG packets are counted from the frame sizes (about one per payload).
// The stream is a test pattern with changing grain at a capped 3000 kbit/s, about
// what a camera gives at this size; --kbps 0 sends the still pattern instead
// (tiny inter frames: mostly fixed costs). "encoded" switches decoding off
// (QMX_AVControl) and measures the receiving path alone, per received picture.
// --sites N names the N call chains
// that allocate most in the window (slows ours).
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/live/alloc_counter.h"
#include "bench/live/child_process.h"
#include "streamcore/login_block.h"
#include "streamcore/streamcore.h"

namespace {

constexpr int kChannels = 4;
constexpr int kWidth = 1280, kHeight = 720, kFps = 25;
constexpr uint32_t kPayloadLimit = 1400;  // the simulator's RTP payload size ("rtsp.mtu")
constexpr int kMaxChannel = 256;
constexpr int kNoise = 12;        // grain strength of the moving source
constexpr int kEncodedOnly = -1;  // a "format" that switches decoding off
constexpr int kSlicesPerPicture = 4;

enum class Stream { H264, H264Slices, Mjpeg };

std::array<std::atomic<uint64_t>, kMaxChannel> gPictures{};
std::atomic<uint64_t> gPackets{0};
std::atomic<uint64_t> gSlices{0};     // H.264 pictures received (their first slices)
std::atomic<uint64_t> gOddFrames{0};  // frames not starting with a start code

uint32_t packetsOfUnit(uint32_t nalBytes) {
  if (nalBytes <= kPayloadLimit) return 1;
  return (nalBytes - 1 + (kPayloadLimit - 2) - 1) / (kPayloadLimit - 2);
}

// A slice NAL unit (from its header) that begins its picture: first_mb_in_slice
// 0 is the single bit 1.
bool firstSlice(const uint8_t* nal, uint32_t left) {
  const uint8_t type = nal[0] & 0x1F;
  return left >= 2 && (type == 1 || type == 5) && (nal[1] & 0x80);
}

bool startCodeAt(const uint8_t* p, uint32_t left) {
  return left >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1;
}

// Packets that carried one delivered H.264 frame (start code, then a NAL unit;
// a key frame may lead with the parameter sets of a STAP-A).
uint32_t packetsOfFrame(const uint8_t* data, uint32_t length) {
  if (!startCodeAt(data, length) || length < 5) {
    gOddFrames.fetch_add(1, std::memory_order_relaxed);
    return 1;
  }
  const uint8_t type = data[4] & 0x1F;
  if (firstSlice(data + 4, length - 4)) gSlices.fetch_add(1, std::memory_order_relaxed);
  if (type != 7 && type != 8) return packetsOfUnit(length - 4);
  // Skip the parameter sets (one packet together) to the first other unit.
  uint32_t at = 4;
  while (at < length) {
    uint32_t next = at;
    while (next < length && !startCodeAt(data + next, length - next)) ++next;
    if (next >= length) return 1;
    const uint8_t t = data[next + 4] & 0x1F;
    if (firstSlice(data + next + 4, length - next - 4))
      gSlices.fetch_add(1, std::memory_order_relaxed);
    if (t != 7 && t != 8) return 1 + packetsOfUnit(length - next - 4);
    at = next + 4;
  }
  return 1;
}

int onBits(unsigned char, long block, long) {
  const auto* b = reinterpret_cast<const BitsInfoBlock*>(block);
  if (b->dwLength >= 2 && b->pData[0] == 0xFF && b->pData[1] == 0xD8) {
    // RFC 2435: an 8-byte header in each packet; the rebuilt JPEG header of a
    // few hundred bytes was not sent.
    gSlices.fetch_add(1, std::memory_order_relaxed);
    gPackets.fetch_add(b->dwLength / (kPayloadLimit - 8) + 1, std::memory_order_relaxed);
  } else if (b->dwFrameType == kFrameWordIntra || b->dwFrameType == kFrameWordInter) {
    gPackets.fetch_add(packetsOfFrame(b->pData, b->dwLength), std::memory_order_relaxed);
  }
  return 1;
}

int onImage(unsigned char channel, long, long) {
  gPictures[channel].fetch_add(1, std::memory_order_relaxed);
  return 1;
}

int onError(long channel, long code, long, long) {
  std::fprintf(stderr, "channel %ld: call error %ld\n", channel, code);
  return 1;
}

double ownCpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

void sleepSeconds(double s) {
  std::this_thread::sleep_for(std::chrono::duration<double>(s));
}

struct Options {
  double seconds = 10;
  double warmup = 8;  // ffmpeg probes an RTSP stream for up to 5 s before it counts
  std::vector<Stream> streams;
  std::vector<int> formats;  // LoginBlock::bPixelFormat values
  int sites = 0;
  int kbps = 3000;
};

const char* streamName(Stream s) {
  switch (s) {
    case Stream::H264:
      return "H.264";
    case Stream::H264Slices:
      return "H.264 of 4 slices a picture";
    default:
      return "MJPEG";
  }
}

// ffmpeg's output pixel format for ours, or none (the decoder's own planes).
std::vector<std::string> ffmpegPixelFormat(int format) {
  switch (format) {
    case 0:
      return {"-pix_fmt", "bgra"};
    case 1:
      return {"-pix_fmt", "bgr24"};
    default:
      return {};
  }
}

const char* formatName(int f) {
  switch (f) {
    case 0:
      return "BGR32 pictures";
    case 1:
      return "BGR24 pictures";
    case 2:
      return "I420 pictures";
    default:
      return "Encoded frames only (ours does not decode; ffmpeg still does)";
  }
}

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (!value) return false;
    ++i;
    if (a == "--seconds") {
      o.seconds = std::atof(value);
    } else if (a == "--warmup") {
      o.warmup = std::atof(value);
    } else if (a == "--kbps") {
      o.kbps = std::atoi(value);
    } else if (a == "--sites") {
      o.sites = std::atoi(value);
    } else if (a == "--stream") {
      const std::string v = value;
      if (v == "h264")
        o.streams.push_back(Stream::H264);
      else if (v == "h264-slices")
        o.streams.push_back(Stream::H264Slices);
      else if (v == "mjpeg")
        o.streams.push_back(Stream::Mjpeg);
      else
        return false;
    } else if (a == "--format") {
      const std::string v = value;
      if (v == "bgr32")
        o.formats.push_back(0);
      else if (v == "bgr24")
        o.formats.push_back(1);
      else if (v == "i420")
        o.formats.push_back(2);
      else if (v == "encoded")
        o.formats.push_back(kEncodedOnly);
      else
        return false;
    } else {
      return false;
    }
  }
  if (o.formats.empty()) o.formats = {0, 1, 2};
  if (o.streams.empty()) o.streams = {Stream::H264, Stream::H264Slices, Stream::Mjpeg};
  return o.seconds > 0 && o.warmup >= 0 && o.kbps >= 0;
}

// The device simulator on an ephemeral port, serving 720p H.264 and MJPEG.
class Simulator {
 public:
  bool start(int kbps, Stream stream) {
    // Type 34 (Product-ID-Minor 198) sends whole frames, so no field weaving on
    // our side: both readers do the same work.
    const std::string dir = ORBIS_SOURCE_DIR;
    if (!child_.start(
            {"/usr/bin/python3", dir + "/tools/devsim/devsim.py", "--port", "0", "--set",
             "rtsp.width=" + std::to_string(kWidth), "--set",
             "rtsp.height=" + std::to_string(kHeight), "--set", "rtsp.fps=" + std::to_string(kFps),
             "--set", "rtsp.mtu=" + std::to_string(kPayloadLimit), "--set",
             "login.fields.Product-ID-Minor=\"198\"", "--set",
             "rtsp.noise=" + std::to_string(kbps ? kNoise : 0), "--set",
             "rtsp.h264_kbps=" + std::to_string(kbps), "--set",
             // ffmpeg's RTP JPEG reader takes no in-band table of 64 bytes:
             // both sides get Q 50 without tables.
             "rtsp.jpeg_tables=false", "--set",
             "rtsp.h264_slices=" +
                 std::to_string(stream == Stream::H264Slices ? kSlicesPerPicture : 1),
             "--set", "login.omit=[\"Stream-Format\"]"},
            true))
      return false;
    for (int i = 0; i < 30 && port_ == 0; ++i) {
      const std::string line = child_.readLine(1000);
      if (line.rfind("PORT ", 0) == 0) port_ = std::atoi(line.c_str() + 5);
    }
    return port_ > 0;
  }
  int port() const { return port_; }
  double cpuMs() const { return child_.cpuMs(); }

 private:
  ChildProcess child_;
  int port_ = 0;
};

// One ffmpeg reading a stream to nothing, reporting its frame count every 0.1 s.
class FfmpegReader {
 public:
  bool start(const std::string& url, int format, const std::filesystem::path& progress) {
    progress_ = progress;
    std::vector<std::string> argv = {"/usr/bin/ffmpeg",
                                     "-nostdin",
                                     "-loglevel",
                                     "error",
                                     "-nostats",
                                     "-progress",
                                     progress.string(),
                                     "-stats_period",
                                     "0.1",
                                     "-rtsp_transport",
                                     "tcp",
                                     "-i",
                                     url};
    for (const std::string& a : ffmpegPixelFormat(format)) argv.push_back(a);
    for (const char* a : {"-f", "null", "-"}) argv.push_back(a);
    return child_.start(argv, false);
  }
  // The last frame count written so far, or -1.
  long frames() const {
    std::ifstream in(progress_);
    std::string line;
    long last = -1;
    while (std::getline(in, line))
      if (line.rfind("frame=", 0) == 0) last = std::atol(line.c_str() + 6);
    return last;
  }
  double cpuMs() const { return child_.cpuMs(); }
  bool running() const { return child_.running(); }
  void stop() { child_.stop(); }

 private:
  ChildProcess child_;
  std::filesystem::path progress_;
};

struct Row {
  Stream stream = Stream::H264;
  int format = 0;
  double oursCpuMs = 0;
  uint64_t oursPictures[kChannels] = {};
  uint64_t packets = 0;
  uint64_t slices = 0;
  uint64_t allocations = 0;
  double ffmpegCpuMs = 0;
  long ffmpegPictures[kChannels] = {};
  double simulatorCpuMs[2] = {};
  double window = 0;
  bool ok = false;
};

Row measure(const Options& o, Stream stream, int format, const std::filesystem::path& dir) {
  Row row;
  row.stream = stream;
  row.format = format;
  Simulator oursSim, theirSim;
  if (!oursSim.start(o.kbps, stream) || !theirSim.start(o.kbps, stream)) {
    std::fprintf(stderr, "device simulator did not start\n");
    return row;
  }

  FfmpegReader readers[kChannels];
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(theirSim.port()) +
                          (stream == Stream::Mjpeg ? "/live/mjpeg" : "/live/h264");
  for (int i = 0; i < kChannels; ++i) {
    if (!readers[i].start(url, format, dir / ("progress" + std::to_string(i) + ".txt"))) {
      std::fprintf(stderr, "ffmpeg did not start\n");
      return row;
    }
  }

  CQMX_LIVE live;
  QMX_CALLBACKS cb{};
  cb.pfnGetBits = &onBits;
  cb.pfnGetRawImage = &onImage;
  cb.pfnGetCallError = &onError;
  live.QMX_Initial(reinterpret_cast<long>(&cb));
  long channels[kChannels] = {};
  for (int i = 0; i < kChannels; ++i) {
    LoginBlock block{};
    std::snprintf(block.chHost, sizeof block.chHost, "127.0.0.1");
    std::snprintf(block.chUser, sizeof block.chUser, "admin");
    std::snprintf(block.chPassword, sizeof block.chPassword, "1234");
    block.wPort = static_cast<uint16_t>(oursSim.port());
    block.bStreamFormat = stream == Stream::Mjpeg ? kStreamMjpeg : kStreamH264;
    block.bPixelFormat = static_cast<uint8_t>(format == kEncodedOnly ? 0 : format);
    if (live.QMX_Login(reinterpret_cast<long>(&channels[i]), reinterpret_cast<long>(&block),
                       sizeof block, 0) != 1 ||
        channels[i] <= 0 || channels[i] >= kMaxChannel) {
      std::fprintf(stderr, "login %d failed (result %d)\n", i + 1, block.nResult);
      live.QMX_Exit();
      return row;
    }
    if (format == kEncodedOnly) live.QMX_AVControl(static_cast<unsigned char>(channels[i]), 0);
  }

  sleepSeconds(o.warmup);  // decoders, buffers and ffmpeg's probing settle

  uint64_t pictures0[kChannels];
  long frames0[kChannels];
  double theirCpu0 = 0;
  for (int i = 0; i < kChannels; ++i) {
    pictures0[i] = gPictures[channels[i]];
    frames0[i] = readers[i].frames();
    theirCpu0 += readers[i].cpuMs();
  }
  const double sim0[2] = {oursSim.cpuMs(), theirSim.cpuMs()};
  const uint64_t packets0 = gPackets;
  const uint64_t slices0 = gSlices;
  const auto t0 = std::chrono::steady_clock::now();
  const double ours0 = ownCpuMs();
  alloc_counter::start(o.sites > 0);

  sleepSeconds(o.seconds);

  row.allocations = alloc_counter::stop();
  row.oursCpuMs = ownCpuMs() - ours0;
  row.window = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  row.packets = gPackets - packets0;
  row.slices = gSlices - slices0;
  bool ffmpegRan = true;
  for (int i = 0; i < kChannels; ++i) {
    row.oursPictures[i] = gPictures[channels[i]] - pictures0[i];
    row.ffmpegPictures[i] = readers[i].frames() - frames0[i];
    row.ffmpegCpuMs += readers[i].cpuMs();
    ffmpegRan = ffmpegRan && readers[i].running() && frames0[i] >= 0;
  }
  row.ffmpegCpuMs -= theirCpu0;
  row.simulatorCpuMs[0] = oursSim.cpuMs() - sim0[0];
  row.simulatorCpuMs[1] = theirSim.cpuMs() - sim0[1];

  live.QMX_Exit();
  for (FfmpegReader& r : readers) r.stop();
  if (!ffmpegRan) std::fprintf(stderr, "an ffmpeg reader was not running through the window\n");
  row.ok = ffmpegRan;
  return row;
}

void print(const Row& r, int kbps) {
  uint64_t ours = 0;
  long theirs = 0;
  for (int i = 0; i < kChannels; ++i) {
    ours += r.oursPictures[i];
    theirs += r.ffmpegPictures[i];
  }
  // Without decoding, ours is per received picture.
  const bool encodedOnly = r.format == kEncodedOnly;
  if (encodedOnly) ours = r.slices;
  const double expected = r.window * kFps;
  std::printf(
      "\n%s, %d channels of %dx%d %s at %d/s, %s, window %.1f s "
      "(%.0f pictures per channel due)\n",
      formatName(r.format), kChannels, kWidth, kHeight, streamName(r.stream), kFps,
      r.stream == Stream::Mjpeg ? "quality 5"
      : kbps                    ? (std::to_string(kbps) + " kbit/s").c_str()
                                : "still pattern",
      r.window, expected);
  std::printf("  %-34s %14s %14s\n", "", "CQMX_LIVE", "ffmpeg");
  std::printf("  %-34s %14.3f %14.3f\n",
              encodedOnly ? "CPU ms per received picture" : "CPU ms per delivered picture",
              ours ? r.oursCpuMs / ours : 0.0, theirs > 0 ? r.ffmpegCpuMs / theirs : 0.0);
  std::printf("  %-34s %14.0f %14.0f\n", "CPU ms in the window", r.oursCpuMs, r.ffmpegCpuMs);
  for (int i = 0; i < kChannels; ++i)
    std::printf("  %-34s %14llu %14ld\n", ("pictures, channel " + std::to_string(i + 1)).c_str(),
                static_cast<unsigned long long>(r.oursPictures[i]), r.ffmpegPictures[i]);
  std::printf("  %-34s %14.0f %14.0f\n", "simulator CPU ms (not counted)", r.simulatorCpuMs[0],
              r.simulatorCpuMs[1]);
  if (encodedOnly)
    std::printf("  %-34s %14llu\n", "pictures received, all channels",
                static_cast<unsigned long long>(r.slices));
  std::printf("  %-34s %14llu\n", "RTP packets received",
              static_cast<unsigned long long>(r.packets));
  std::printf("  %-34s %14llu\n", "heap allocations",
              static_cast<unsigned long long>(r.allocations));
  std::printf("  %-34s %14.4f\n", "allocations per packet",
              r.packets ? static_cast<double>(r.allocations) / r.packets : 0.0);
  std::printf("  %-34s %14.4f\n", "allocations per picture",
              ours ? static_cast<double>(r.allocations) / ours : 0.0);
  if (gOddFrames)
    std::printf("  (%llu frames did not start with a start code)\n",
                static_cast<unsigned long long>(gOddFrames.load()));
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr,
                 "usage: %s [--seconds N] [--warmup N] [--stream h264|h264-slices|mjpeg]... "
                 "[--format bgr32|bgr24|i420|encoded]... "
                 "[--kbps N] [--sites N]\n",
                 argv[0]);
    return 2;
  }
  char pattern[] = "/tmp/live_benchXXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const std::filesystem::path dir = pattern;

  int failures = 0;
  for (Stream stream : o.streams)
    for (int format : o.formats) {
      const Row row = measure(o, stream, format, dir);
      if (!row.ok) {
        ++failures;
        continue;
      }
      print(row, o.kbps);
      if (o.sites > 0) {
        std::printf(
            "\nTop allocating call chains in the window (CPU figures above include the "
            "tracing):\n");
        alloc_counter::printSites(stdout, o.sites);
      }
    }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return failures ? 1 : 0;
}
