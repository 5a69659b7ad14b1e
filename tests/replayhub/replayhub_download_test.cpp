// Downloads through Replayhub's exports, as the program starts them, from the
// recorder side of the device simulator: each stream format end to end (the
// files then play back as the source), progress messages, faults of the
// recorder and of the disk, and the target paths that are refused.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <set>

#include "replaycore/playback_manager.h"
#include "replaycore/replay_fixtures.h"
#include "replayhub/replayhub.h"
#include "streamcore/protocol_devsim.h"

namespace {

using namespace replaytest;
using protocol_test::DevSim;

constexpr uint32_t kWaitMs = 60000;

struct Format {
  const char* name;     // the simulator's format
  const char* product;  // the product name that selects the reader
  Codec codec;
};
constexpr Format kH264{"h264", "H264DVRKR536", Codec::H264};
constexpr Format kMpeg4{"mpeg4", "MP4DVR_TUFA", Codec::Mpeg4};
// Any other recorder sends MPEG-4 in program-stream packets.
constexpr Format kProgram{"ps", "DVR-16", Codec::Mpeg4};

// A recorder of `format` with extra simulator settings.
std::unique_ptr<DevSim> recorder(const Format& format, const fs::path& dump,
                                 std::vector<std::string> extra = {}) {
  std::vector<std::string> settings = {
      std::string("login.fields.Product-Name=") + format.product,
      "login.fields.Product-ID-Minor=NONE",
      std::string("download.format=") + format.name,
      "download.dump=" + dump.string(),
  };
  settings.insert(settings.end(), extra.begin(), extra.end());
  return std::make_unique<DevSim>(settings);
}

DownloadRequest requestFor(uint16_t port, const std::string& target) {
  DownloadRequest r = downloadRequest("127.0.0.1", port, target);
  r.bNumber = 1;
  return r;
}

// What the program's window received for a download.
struct Statuses {
  std::vector<DownloadInfo> infos;
  int diskFull = 0;
};

class Downloads : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(PlaybackDllInitail(nullptr, nullptr), 1);
    RegMsgHwnd(&window);
  }
  void TearDown() override {
    EXPECT_EQ(PlaybackDllClose(), 1);
    drain();
  }

  // Statuses told after a test stopped reading (the end that follows a
  // disk-full message) are copies the program would free.
  void drain() {
    platform::Message m{};
    while (window.take(m, 0))
      if (m.msg == WM_DOWNLOAD_STATUS) std::free(reinterpret_cast<void*>(m.lParam));
  }

  // Messages until the download's last status (end, no data) or a disk-full
  // message. Every DownloadInfo copy is freed here, as the program does.
  Statuses collect(uint32_t id) {
    Statuses s;
    platform::Message m{};
    while (window.take(m, kWaitMs)) {
      if (m.msg == WM_DOWNLOAD_DISK_FULL && m.wParam == id) {
        ++s.diskFull;
        break;
      }
      if (m.msg != WM_DOWNLOAD_STATUS || m.wParam != id) continue;
      auto* info = reinterpret_cast<DownloadInfo*>(m.lParam);
      s.infos.push_back(*info);
      std::free(info);
      if (s.infos.back().bStatus == 6 || s.infos.back().bStatus == 1) break;
    }
    return s;
  }

  // Plays a downloaded file through a playback slot; the pictures delivered.
  std::vector<Bytes> play(const fs::path& file) {
    struct Pictures {
      std::mutex mutex;
      std::vector<Bytes> all;
      static int onFrame(void* user, FrameInfoBlock* f) {
        auto* self = static_cast<Pictures*>(user);
        std::lock_guard hold(self->mutex);
        self->all.emplace_back(f->pImage, f->pImage + f->wWidth * f->wHeight * 3);
        return 0;
      }
    };
    static Pictures pictures;
    {
      std::lock_guard hold(pictures.mutex);
      pictures.all.clear();
    }
    CallbackPair pair{reinterpret_cast<void*>(&Pictures::onFrame), &pictures};
    PlaybackSetCallback(&pair);
    int index = 0;
    auto* slot = static_cast<PlaybackSlot*>(PlaybackInitial(0, &index, 0, 0, 0));
    if (!slot) return {};
    const std::u16string wide = platform::utf8ToUtf16(file.string());
    std::copy(wide.begin(), wide.end(), slot->wchFilePath);
    int a = 0, b = 0;
    platform::setTimeScale(20);
    if (PlaybackStart(index, nullptr, a, 0, b, 0) == 1) {
      platform::Message m{};
      while (window.take(m, kWaitMs)) {
        if (m.msg == WM_PLAY_ERROR && (m.lParam >> 16) == index) break;
      }
    }
    platform::setTimeScale(1);
    PlaybackStop(index, 1, nullptr);
    std::lock_guard hold(pictures.mutex);
    return pictures.all;
  }

  platform::MessageQueue window;
  TempDir dir{"download"};
};

class EachFormat : public Downloads, public ::testing::WithParamInterface<Format> {};

TEST_P(EachFormat, DownloadsTheRangeAndItPlaysAsTheSource) {
  const Format format = GetParam();
  auto sim = recorder(format, dir.path / "sent.bin");
  ASSERT_NE(sim->port(), 0);
  const fs::path target = dir.path / "clip.qmx";
  DownloadRequest request = requestFor(sim->port(), target.string());
  int result = 0;
  auto* slot = static_cast<PlaybackSlot*>(PlaybackDLStart(nullptr, &request, 0, 0, result));
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(slot->dwDownloadId, 101u);
  EXPECT_STREQ(slot->chName, "Download1");
  EXPECT_EQ(PlaybackIsFileInDL(platform::utf8ToUtf16(target.string()).c_str()), 1);

  const Statuses s = collect(101);
  ASSERT_GE(s.infos.size(), 3u);
  EXPECT_EQ(s.infos.front().bStatus, 4);  // the first file
  EXPECT_STREQ(s.infos.front().chFilePath, target.c_str());
  EXPECT_EQ(s.infos.front().stTotalTime.wSecond, 2);
  int last = -1;
  for (size_t i = 1; i + 1 < s.infos.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(s.infos[i].bStatus, 2);
    EXPECT_GT(s.infos[i].nPercent, last);
    EXPECT_LT(s.infos[i].nPercent, 100);
    last = s.infos[i].nPercent;
  }
  EXPECT_EQ(s.infos.back().bStatus, 6);
  EXPECT_EQ(s.infos.back().nPercent, 100);
  EXPECT_EQ(s.infos.back().stServerTimeEnd.wYear, 2009);

  DownloadInfo last_info{};
  PlaybackStop(101, 1, &last_info);
  EXPECT_EQ(last_info.bStatus, 6);
  EXPECT_EQ(PlaybackIsFileInDL(platform::utf8ToUtf16(target.string()).c_str()), 0);
  for (const char* ext : {".qmx", ".idx", ".grp"}) {
    EXPECT_TRUE(fs::exists(dir.path / (std::string("clip") + ext))) << ext;
  }

  // The download plays as the source decodes.
  const Bytes sent = readFile(dir.path / "sent.bin");
  const std::vector<Bytes> packets =
      format.codec == Codec::H264 ? h264AccessUnits(sent) : mpeg4Packets(sent);
  const auto oracle = oracleDecode(format.codec, packets);
  const std::vector<Bytes> shown = play(target);
  ASSERT_EQ(shown.size(), packets.size());
  for (size_t i = 0; i < shown.size(); ++i) {
    SCOPED_TRACE(i);
    if (format.codec == Codec::H264) {
      EXPECT_TRUE(shown[i] == oracle.at(static_cast<int64_t>(i)).bgr);
    } else {
      EXPECT_GE(psnr(shown[i], oracle.at(static_cast<int64_t>(i)).bgr), 45.0);
    }
  }
}

// Without sound nothing follows a recording's last picture but the end of the
// stream: a recorder that closes after the length it announced has sent that
// picture whole, and it is kept.
TEST_P(EachFormat, ARangeWithoutSoundKeepsItsLastPicture) {
  const Format format = GetParam();
  auto sim = recorder(format, dir.path / "sent.bin", {"download.audio=false"});
  ASSERT_NE(sim->port(), 0);
  const fs::path target = dir.path / "quiet.qmx";
  DownloadRequest request = requestFor(sim->port(), target.string());
  int result = 0;
  ASSERT_NE(PlaybackDLStart(nullptr, &request, 0, 0, result), nullptr);
  const Statuses s = collect(101);
  ASSERT_FALSE(s.infos.empty());
  EXPECT_EQ(s.infos.back().bStatus, 6);
  // The recorder ended it (before the range's end: it had no more).
  EXPECT_EQ(s.infos.back().nPercent, 100);
  PlaybackStop(101, 1, nullptr);

  const Bytes sent = readFile(dir.path / "sent.bin");
  const std::vector<Bytes> packets =
      format.codec == Codec::H264 ? h264AccessUnits(sent) : mpeg4Packets(sent);
  ASSERT_EQ(packets.size(), 50u);
  const auto oracle = oracleDecode(format.codec, packets);
  const std::vector<Bytes> shown = play(target);
  ASSERT_EQ(shown.size(), packets.size());
  // The last picture is the source's last, not a cut or repeated one.
  if (format.codec == Codec::H264) {
    EXPECT_TRUE(shown.back() == oracle.at(49).bgr);
  } else {
    EXPECT_GE(psnr(shown.back(), oracle.at(49).bgr), 45.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, EachFormat, ::testing::Values(kH264, kMpeg4, kProgram),
                         [](const auto& info) { return std::string(info.param.name); });

// A family-2 recorder: its own start of a download (device information, the
// video connection, the request on the command connection) and the program
// stream in length-prefixed blocks.
TEST_F(Downloads, Family2RecordersSendBlocks) {
  const fs::path sent = dir.path / "sent.bin";
  DevSim sim({"dvr2={}", "login.legacy=true", "login.banner=false", "login.fields.Product-ID=529K",
              "login.fields.Firmware-Version=1046", "dvr2.download_dump=" + sent.string()});
  ASSERT_NE(sim.port(), 0);
  const fs::path target = dir.path / "dvr.qmx";
  DownloadRequest request = requestFor(sim.port(), target.string());
  request.bChannel = 2;
  int result = 0;
  ASSERT_NE(PlaybackDLStart(nullptr, &request, 0, 0, result), nullptr);
  const Statuses s = collect(101);
  ASSERT_FALSE(s.infos.empty());
  EXPECT_EQ(s.infos.front().bStatus, 4);
  EXPECT_EQ(s.infos.back().bStatus, 6);
  // Its pictures end before the range does: the recorder's close after its
  // last whole block ends the download.
  EXPECT_EQ(s.infos.back().nPercent, 100);
  PlaybackStop(101, 1, nullptr);
  // The requests in their order, with the session cookie and the range.
  std::vector<std::string> paths;
  std::string download;
  for (const auto& r : sim.requests()) {
    paths.push_back(r.path);
    if (r.path == "/NetworkBk.cgi") download = r.query;
  }
  auto at = [&](const char* path) {
    return std::find(paths.begin(), paths.end(), path) - paths.begin();
  };
  EXPECT_LT(at("/Login.cgi"), at("/Getdeviceinfo.cgi"));
  EXPECT_LT(at("/Getdeviceinfo.cgi"), at("/Getvideo.cgi"));
  EXPECT_LT(at("/Getvideo.cgi"), at("/NetworkBk.cgi"));
  EXPECT_LT(at("/NetworkBk.cgi"), static_cast<long>(paths.size()));
  EXPECT_EQ(
      download,
      "Cookie=5A3C9E01&Year=2009&Month=5&Day=1&Hour=10&Minute=0&Second=0&Num=0&CH=1&Size=500");
  const std::vector<Bytes> packets = mpeg4Packets(readFile(sent));
  const auto oracle = oracleDecode(Codec::Mpeg4, packets);
  const std::vector<Bytes> shown = play(target);
  ASSERT_EQ(shown.size(), packets.size());
  for (size_t i = 0; i < shown.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(psnr(shown[i], oracle.at(static_cast<int64_t>(i)).bgr), 45.0);
  }
}

// A family-2 recorder announces no length: its connection closing inside a
// block ends the download as one cut short, and the pictures of the whole
// blocks before it play.
TEST_F(Downloads, Family2ClosedInsideABlockIsCutShort) {
  DevSim sim({"dvr2={}", "login.legacy=true", "login.banner=false", "login.fields.Product-ID=529K",
              "login.fields.Firmware-Version=1046",
              R"(dvr2.faults=[{"kind": "download_cut", "after": 30}])"});
  ASSERT_NE(sim.port(), 0);
  const fs::path target = dir.path / "dvrcut.qmx";
  DownloadRequest request = requestFor(sim.port(), target.string());
  int result = 0;
  ASSERT_NE(PlaybackDLStart(nullptr, &request, 0, 0, result), nullptr);
  const Statuses s = collect(101);
  ASSERT_FALSE(s.infos.empty());
  EXPECT_EQ(s.infos.back().bStatus, 6);
  EXPECT_TRUE(DownloadCutShort(s.infos.back())) << s.infos.back().nPercent;
  PlaybackStop(101, 1, nullptr);
  const size_t shown = play(target).size();
  EXPECT_GT(shown, 0u);
  EXPECT_LT(shown, 30u);
}

// Faults of the recorder's stream, in each format: each ends the download as
// one cut short (its end status below 100 percent, which the program tells
// the user), and what was written plays to its last whole picture.
TEST_F(Downloads, RecorderFaultsCutTheDownloadShortAndKeepWhatCameWhole) {
  struct Case {
    const char* name;
    Format format;
    const char* fault;
    bool sound;
    size_t wholePictures;  // pictures known to be whole before the fault
    bool exact;            // false: a reset may take what was not read yet
  };
  // Without sound the cut picture is the last thing before the close: the
  // recorder had announced more, so it is known to be cut and is dropped. A
  // stall without sound loses its last picture too: neither a next header
  // nor the end of the stream ever tells that it is whole.
  const Case cases[] = {
      {"cut mid-picture", kH264, R"({"kind": "cut", "after": 30})", true, 30, true},
      {"cut mid-picture, no sound", kH264, R"({"kind": "cut", "after": 30})", false, 30, true},
      {"cut mid-picture, program stream", kProgram, R"({"kind": "cut", "after": 30})", true, 30,
       true},
      {"closed between pictures", kH264, R"({"kind": "drop", "after": 30})", true, 30, true},
      {"closed between pictures, MPEG-4", kMpeg4, R"({"kind": "drop", "after": 30})", true, 30,
       true},
      {"closed between pictures, program stream", kProgram, R"({"kind": "drop", "after": 30})",
       true, 30, true},
      {"reset", kH264, R"({"kind": "reset", "after": 30})", true, 30, false},
      {"lying audio length", kH264, R"({"kind": "lie", "after": 20})", true, 21, true},
      {"stall", kH264, R"({"kind": "stall", "after": 12})", true, 12, true},
      {"stall, no sound", kH264, R"({"kind": "stall", "after": 12})", false, 11, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir.path / c.name;
    fs::create_directory(folder);
    std::vector<std::string> settings = {
        std::string("download.fault=") + c.fault,
        std::string("download.audio=") + (c.sound ? "true" : "false")};
    // Paced, so that the pictures before a reset have been read when it comes.
    if (!c.exact) settings.push_back("download.pace=0.005");
    auto sim = recorder(c.format, folder / "sent.bin", settings);
    ASSERT_NE(sim->port(), 0);
    DownloadRequest request = requestFor(sim->port(), (folder / "clip.qmx").string());
    // The stall ends on the no-data time-out, which the scaled clock shortens.
    platform::setTimeScale(60);
    int result = 0;
    ASSERT_NE(PlaybackDLStart(nullptr, &request, 0, 0, result), nullptr);
    const Statuses s = collect(101);
    platform::setTimeScale(1);
    ASSERT_FALSE(s.infos.empty());
    EXPECT_EQ(s.infos.back().bStatus, 6);
    EXPECT_LT(s.infos.back().nPercent, 100);
    EXPECT_TRUE(DownloadCutShort(s.infos.back()));
    PlaybackStop(101, 1, nullptr);
    const size_t shown = play(folder / "clip.qmx").size();
    if (c.exact) {
      EXPECT_EQ(shown, c.wholePictures);
    } else {
      EXPECT_GE(shown, 1u);
      EXPECT_LE(shown, c.wholePictures);
    }
    // Nothing but the download's own files (and the simulator's copy).
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename());
    EXPECT_EQ(names, (std::set<std::string>{"clip.qmx", "clip.idx", "clip.grp", "sent.bin"}));
  }
}

// The recorder's process is killed in the middle of a download: its
// connection closes as an orderly one would, but short of what its answer
// announced, so the download ends as one cut short, and what came plays.
TEST_F(Downloads, AKilledRecorderCutsTheDownloadShort) {
  protocol_test::RestartableSim sim({"login.fields.Product-Name=H264DVRKR536",
                                     "login.fields.Product-ID-Minor=NONE", "download.format=h264",
                                     "download.mode=slow"});
  ASSERT_TRUE(sim.start());
  const fs::path target = dir.path / "killed.qmx";
  DownloadRequest request = requestFor(sim.port(), target.string());
  int result = 0;
  ASSERT_NE(PlaybackDLStart(nullptr, &request, 0, 0, result), nullptr);
  // Killed once a fifth of the range has come.
  Statuses s;
  platform::Message m{};
  while (window.take(m, kWaitMs)) {
    if (m.msg != WM_DOWNLOAD_STATUS || m.wParam != 101) continue;
    auto* info = reinterpret_cast<DownloadInfo*>(m.lParam);
    s.infos.push_back(*info);
    std::free(info);
    if (s.infos.back().bStatus == 2 && s.infos.back().nPercent >= 20) break;
  }
  ASSERT_FALSE(s.infos.empty());
  ASSERT_EQ(s.infos.back().bStatus, 2);
  sim.stop();
  const Statuses end = collect(101);
  ASSERT_FALSE(end.infos.empty());
  EXPECT_EQ(end.infos.back().bStatus, 6);
  EXPECT_TRUE(DownloadCutShort(end.infos.back())) << end.infos.back().nPercent;
  EXPECT_GE(end.infos.back().nPercent, 20);
  PlaybackStop(101, 1, nullptr);
  EXPECT_GT(play(target).size(), 5u);
}

TEST_F(Downloads, RecorderAnswersAreTheStartsResult) {
  struct Case {
    const char* answer;
    int result;
  };
  for (const Case& c :
       {Case{"-16 NO_DATA", -16}, Case{"-15 BUSY", -15}, Case{"1 LATER", 0}, Case{"0 FAIL", 0}}) {
    SCOPED_TRACE(c.answer);
    auto sim = recorder(kH264, dir.path / "sent.bin", {std::string("download.answer=") + c.answer});
    DownloadRequest request = requestFor(sim->port(), (dir.path / "clip.qmx").string());
    int result = 99;
    EXPECT_EQ(PlaybackDLStart(nullptr, &request, 0, 0, result), nullptr);
    EXPECT_EQ(result, c.result);
    EXPECT_FALSE(fs::exists(dir.path / "clip.qmx"));
  }
  // A wrong password fails at the login, before any download request.
  auto sim = recorder(kH264, dir.path / "sent.bin");
  DownloadRequest request = requestFor(sim->port(), (dir.path / "clip.qmx").string());
  std::strcpy(request.chPassword, "wrong");
  int result = 99;
  EXPECT_EQ(PlaybackDLStart(nullptr, &request, 0, 0, result), nullptr);
  EXPECT_EQ(result, 0);
  for (const auto& r : sim->requests()) EXPECT_NE(r.method, "DOWNLOAD");
}

TEST_F(Downloads, TargetPathsThatAreRefusedTouchNothing) {
  auto sim = recorder(kH264, dir.path / "sent.bin");
  const fs::path outside = dir.path / "outside";
  fs::create_directory(outside);
  { std::ofstream(outside / "precious.qmx") << "keep"; }
  fs::create_directory(dir.path / "sub");
  fs::create_symlink(outside / "precious.qmx", dir.path / "sub" / "link.qmx");
  const std::string base = dir.path.string();
  const std::string refused[] = {
      "relative/clip.qmx",        base + "/sub/../clip.qmx", base + "/sub/clip.mp4",
      base + "/missing/clip.qmx", base + "/sub/link.qmx",
  };
  for (const std::string& target : refused) {
    SCOPED_TRACE(target);
    DownloadRequest request = requestFor(sim->port(), target);
    int result = 99;
    EXPECT_EQ(PlaybackDLStart(nullptr, &request, 0, 0, result), nullptr);
    EXPECT_EQ(result, 0);
  }
  for (const auto& r : sim->requests()) EXPECT_NE(r.method, "DOWNLOAD");
  std::set<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir.path)) {
    names.insert(e.path().lexically_relative(dir.path).string());
  }
  EXPECT_EQ(names,
            (std::set<std::string>{"outside", "outside/precious.qmx", "sub", "sub/link.qmx"}));
  EXPECT_EQ(readFile(outside / "precious.qmx"), Bytes({'k', 'e', 'e', 'p'}));
}

TEST_F(Downloads, ATakenNameGetsANumberAndDotsInFoldersStay) {
  auto sim = recorder(kH264, dir.path / "sent.bin");
  const fs::path folder = dir.path / "my.videos";
  fs::create_directory(folder);
  { std::ofstream(folder / "clip.qmx") << "older"; }
  DownloadRequest request = requestFor(sim->port(), (folder / "clip.qmx").string());
  int result = 0;
  ASSERT_NE(PlaybackDLStart(nullptr, &request, 0, 0, result), nullptr);
  const std::string chosen = (folder / "clip1.qmx").string();
  EXPECT_STREQ(request.chTargetPath, chosen.c_str());
  const Statuses s = collect(101);
  ASSERT_FALSE(s.infos.empty());
  EXPECT_EQ(s.infos.back().bStatus, 6);
  PlaybackStop(101, 1, nullptr);
  EXPECT_EQ(readFile(folder / "clip.qmx"), Bytes({'o', 'l', 'd', 'e', 'r'}));
  EXPECT_TRUE(fs::exists(folder / "clip1.idx"));
  EXPECT_TRUE(fs::exists(folder / "clip1.grp"));
  EXPECT_EQ(play(chosen).size(), 50u);
}

// The child of the crash test: downloads until it is killed.
TEST_F(Downloads, DISABLED_ChildDownloadsUntilKilled) {
  const char* port = std::getenv("ORBIS_CHILD_PORT");
  const char* target = std::getenv("ORBIS_CHILD_TARGET");
  ASSERT_TRUE(port && target);
  DownloadRequest request = requestFor(static_cast<uint16_t>(std::atoi(port)), target);
  std::strcpy(request.chEndTime, "2009/5/1 10:1:0");
  int result = 0;
  ASSERT_NE(PlaybackDLStart(nullptr, &request, 0, 0, result), nullptr);
  collect(101);  // the parent kills this process on the way
}

// A downloading process killed mid-way leaves a file set that plays up to the
// pictures written before the kill.
TEST_F(Downloads, AKilledDownloaderLeavesFilesThatPlay) {
  auto sim = recorder(kH264, dir.path / "sent.bin",
                      {"download.frames=250", "download.gop=10", "download.pace=0.02"});
  const fs::path target = dir.path / "crash.qmx";
  const std::string portText = std::to_string(sim->port());
  std::vector<std::string> env = {"ORBIS_CHILD_PORT=" + portText,
                                  "ORBIS_CHILD_TARGET=" + target.string()};
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string all = "--gtest_also_run_disabled_tests";
  std::string filter = "--gtest_filter=Downloads.DISABLED_ChildDownloadsUntilKilled";
  char* argv[] = {self.data(), all.data(), filter.data(), nullptr};
  pid_t child = -1;
  ASSERT_EQ(posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
  // Wait until the index names a few dozen pictures, then kill.
  const fs::path index = dir.path / "crash.idx";
  bool grown = false;
  for (int i = 0; i < 6000 && !grown; ++i) {
    std::error_code ec;
    grown = fs::file_size(index, ec) >= 60 * 36 && !ec;
    if (!grown) usleep(10000);
  }
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(grown);
  const size_t shown = play(target).size();
  EXPECT_GE(shown, 25u);
  EXPECT_LT(shown, 250u);
}

// Pictures of a download played while it arrives, as the program's frame
// callback gets them, with what was on disk at each one.
struct Arrivals {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Bytes> pictures;
  // Index records on disk when each picture was delivered.
  std::vector<uint64_t> entriesOnDisk;
  fs::path index;

  static int onFrame(void* user, FrameInfoBlock* f) {
    auto* self = static_cast<Arrivals*>(user);
    std::error_code ec;
    const uint64_t size = fs::file_size(self->index, ec);
    std::lock_guard hold(self->mutex);
    self->pictures.emplace_back(f->pImage, f->pImage + f->wWidth * f->wHeight * 3);
    self->entriesOnDisk.push_back(ec ? 0 : size / 36);
    self->changed.notify_all();
    return 0;
  }
  size_t count() {
    std::lock_guard hold(mutex);
    return pictures.size();
  }
  // Waits until `n` pictures have arrived; false when they did not come.
  bool waitFor(size_t n) {
    std::unique_lock hold(mutex);
    return changed.wait_for(hold, std::chrono::milliseconds(kWaitMs),
                            [&] { return pictures.size() >= n; });
  }
};

class PlayWhileDownloading : public Downloads {
 protected:
  void SetUp() override {
    // Our own Replaycore object, for the play control no export of Replayhub
    // passes on.
    pb = new CQMX_PB();
    ASSERT_EQ(PlaybackDllInitail(nullptr, pb), 1);
    RegMsgHwnd(&window);
    CallbackPair pair{reinterpret_cast<void*>(&Arrivals::onFrame), &arrivals};
    PlaybackSetCallback(&pair);
  }
  // A paced recorder, so that the files grow for a few seconds. A sound block
  // follows every picture: picture i is index entry 2i + 1.
  std::unique_ptr<DevSim> pacedRecorder(int frames) {
    return recorder(
        kH264, dir.path / "sent.bin",
        {"download.frames=" + std::to_string(frames), "download.gop=10", "download.pace=0.01"});
  }
  PlaybackSlot* start(uint16_t port) {
    arrivals.index = dir.path / "live.idx";
    DownloadRequest request = requestFor(port, (dir.path / "live.qmx").string());
    std::strcpy(request.chEndTime, "2009/5/1 10:1:0");
    request.dwPlayWhileLoad = 1;
    int result = 0;
    auto* slot = static_cast<PlaybackSlot*>(PlaybackDLStart(nullptr, &request, 0, 0, result));
    EXPECT_EQ(result, 1);
    return slot;
  }
  std::map<int64_t, OraclePicture> oracle() {
    return oracleDecode(Codec::H264, h264AccessUnits(readFile(dir.path / "sent.bin")));
  }

  Arrivals arrivals;
  CQMX_PB* pb = nullptr;  // destroyed by PlaybackDllClose
};

// Playback follows the growing files to their end: every source picture, in
// order and exact, and none before its index record was on disk.
TEST_F(PlayWhileDownloading, FollowsTheGrowingFilesToTheirEnd) {
  constexpr int kFrames = 100;
  auto sim = pacedRecorder(kFrames);
  PlaybackSlot* slot = start(sim->port());
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->bPicturesWanted, 1);
  ASSERT_TRUE(arrivals.waitFor(kFrames)) << arrivals.count() << " pictures";
  const Statuses s = collect(101);
  ASSERT_FALSE(s.infos.empty());
  EXPECT_EQ(s.infos.back().bStatus, 6);
  PlaybackStop(101, 1, nullptr);

  const auto source = oracle();
  ASSERT_EQ(source.size(), static_cast<size_t>(kFrames));
  std::lock_guard hold(arrivals.mutex);
  ASSERT_EQ(arrivals.pictures.size(), static_cast<size_t>(kFrames));
  for (size_t i = 0; i < arrivals.pictures.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(arrivals.pictures[i] == source.at(static_cast<int64_t>(i)).bgr);
    EXPECT_GE(arrivals.entriesOnDisk[i], 2 * i + 1);
  }
  // The first picture came while the files were still growing.
  EXPECT_LT(arrivals.entriesOnDisk.front(), 2u * kFrames);
}

// Pause, step and seek act on the played download while it still grows; the
// pictures stay in the source's order, and after the seek to the start play
// runs from the first picture to the last.
TEST_F(PlayWhileDownloading, ControlAndSeekWhileItGrows) {
  constexpr int kFrames = 200;
  auto sim = pacedRecorder(kFrames);
  ASSERT_NE(start(sim->port()), nullptr);

  ASSERT_TRUE(arrivals.waitFor(5));
  EXPECT_EQ(pb->QMXPB_DL_Control(101, kPlayStatePause, kKeepValue, kKeepValue), 1);
  const size_t paused = arrivals.count();
  EXPECT_EQ(pb->QMXPB_DL_Control(101, kPlayStateStep, kKeepValue, kKeepValue), 1);
  ASSERT_TRUE(arrivals.waitFor(paused + 1));

  // A seek while stepping shows the picture of the new position.
  const size_t beforeSeek = arrivals.count();
  std::error_code ec;
  const uint64_t entriesAtSeek = fs::file_size(dir.path / "live.idx", ec) / 36;
  PlaybackSetPos(101, 0);
  ASSERT_TRUE(arrivals.waitFor(beforeSeek + 1));
  EXPECT_EQ(pb->QMXPB_DL_Control(101, kPlayStatePlay, kKeepValue, kKeepValue), 1);
  ASSERT_TRUE(arrivals.waitFor(beforeSeek + kFrames)) << arrivals.count() << " pictures";
  const Statuses s = collect(101);
  ASSERT_FALSE(s.infos.empty());
  EXPECT_EQ(s.infos.back().bStatus, 6);
  PlaybackStop(101, 1, nullptr);
  // No picture after the end: the pin was emptied with the stop.
  EXPECT_EQ(pb->QMXPB_DL_Control(101, kPlayStatePlay, kKeepValue, kKeepValue), 0);

  EXPECT_LT(entriesAtSeek, 2u * kFrames);
  const auto source = oracle();
  std::lock_guard hold(arrivals.mutex);
  ASSERT_EQ(arrivals.pictures.size(), beforeSeek + kFrames);
  for (size_t i = 0; i < arrivals.pictures.size(); ++i) {
    SCOPED_TRACE(i);
    const size_t picture = i < beforeSeek ? i : i - beforeSeek;
    EXPECT_TRUE(arrivals.pictures[i] == source.at(static_cast<int64_t>(picture)).bgr);
  }
}

// The child of the small-disk test, in a mount namespace of its own: two
// downloads, each into a small file system of its own that fills up.
TEST_F(Downloads, DISABLED_ChildFillsSmallDisks) {
  const char* port = std::getenv("ORBIS_CHILD_PORT");
  const char* folder = std::getenv("ORBIS_CHILD_TARGET");
  ASSERT_TRUE(port && folder);
  const fs::path base(folder);
  for (const char* disk : {"stops", "room"}) {
    fs::create_directories(base / disk);
    ASSERT_EQ(::mount("tmpfs", (base / disk).c_str(), "tmpfs", 0, "size=1536k"), 0)
        << std::strerror(errno);
  }
  // Seen by the parent: the namespace and the mounts exist.
  std::ofstream(base / "mounted") << "yes";
  const auto source = oracleDecode(Codec::H264, h264AccessUnits(readFile(base / "sent.bin")));

  auto download = [&](const char* disk) {
    DownloadRequest request =
        requestFor(static_cast<uint16_t>(std::atoi(port)), (base / disk / "clip.qmx").string());
    std::strcpy(request.chEndTime, "2009/5/1 10:1:0");
    request.dwMinFreeMB = 0;
    int result = 0;
    EXPECT_NE(PlaybackDLStart(nullptr, &request, 0, 0, result), nullptr);
    const Statuses s = collect(101);
    DownloadInfo last{};
    PlaybackStop(101, 1, &last);
    drain();
    return std::make_pair(s, last);
  };
  auto playsAsTheSource = [&](const char* disk) {
    const std::vector<Bytes> shown = play(base / disk / "clip.qmx");
    EXPECT_GT(shown.size(), 10u);
    EXPECT_LT(shown.size(), source.size());
    for (size_t i = 0; i < shown.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_TRUE(shown[i] == source.at(static_cast<int64_t>(i)).bgr);
    }
  };

  // Without a play callback the download stops once less than a megabyte is
  // left, with the disk-full message.
  {
    SCOPED_TRACE("stops");
    const auto [s, last] = download("stops");
    EXPECT_EQ(s.diskFull, 1);
    EXPECT_EQ(last.bStatus, 6);
    playsAsTheSource("stops");
  }
  // A callback that claims to have made room lets it write on until the disk
  // refuses: the download ends with its end status as one cut short, the
  // files cut back to their last whole frame.
  static std::atomic<int> asked{0};
  struct Room {
    static int make(void*, int status) {
      if (status == 3) ++asked;
      return 1;
    }
  };
  CallbackPair pair{reinterpret_cast<void*>(&Room::make), nullptr};
  PlaybackSetPlayCallback(&pair);
  {
    SCOPED_TRACE("room");
    const auto [s, last] = download("room");
    EXPECT_EQ(s.diskFull, 0);
    EXPECT_EQ(asked.load(), 1);
    ASSERT_FALSE(s.infos.empty());
    EXPECT_EQ(s.infos.back().bStatus, 6);
    EXPECT_TRUE(DownloadCutShort(s.infos.back())) << s.infos.back().nPercent;
    playsAsTheSource("room");
  }
}

// A real file system that fills: a small tmpfs, mounted by a child process in
// a mount namespace of its own (as root, or as an unprivileged user inside a
// user namespace), so that nothing is left mounted whatever happens.
TEST_F(Downloads, SmallDisksFillAndWhatWasWrittenPlays) {
  const fs::path sent = dir.path / "sent.bin";
  auto sim = recorder(kH264, sent,
                      {"download.frames=400", "download.gop=10", "download.noise=30",
                       "download.width=352", "download.height=288"});
  ASSERT_NE(sim->port(), 0);
  // The simulator writes its copy of the pictures when it is first asked.
  {
    DownloadRequest probe = requestFor(sim->port(), (dir.path / "probe.qmx").string());
    probe.dwMinFreeMB = 0;
    int result = 0;
    ASSERT_NE(PlaybackDLStart(nullptr, &probe, 0, 0, result), nullptr);
    collect(101);
    PlaybackStop(101, 1, nullptr);
  }
  ASSERT_TRUE(fs::exists(sent));
  std::vector<std::string> env = {"ORBIS_CHILD_PORT=" + std::to_string(sim->port()),
                                  "ORBIS_CHILD_TARGET=" + dir.path.string()};
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string unshare = "unshare";
  std::string flags = ::geteuid() == 0 ? "--mount" : "--map-root-user";
  std::string mountFlag = "--mount";
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string all = "--gtest_also_run_disabled_tests";
  std::string filter = "--gtest_filter=Downloads.DISABLED_ChildFillsSmallDisks";
  std::vector<char*> argv = {unshare.data(), flags.data()};
  if (::geteuid() != 0) argv.push_back(mountFlag.data());
  for (std::string* a : {&self, &all, &filter}) argv.push_back(a->data());
  argv.push_back(nullptr);
  pid_t child = -1;
  ASSERT_EQ(posix_spawnp(&child, "unshare", nullptr, nullptr, argv.data(), envp.data()), 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  if (!fs::exists(dir.path / "mounted")) {
    GTEST_SKIP() << "no mount namespace with a tmpfs can be made here; the injected "
                    "free-space test stands in";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's checks failed";
  // Nothing stayed mounted out here.
  EXPECT_FALSE(fs::exists(dir.path / "stops" / "clip.qmx"));
}

// Segments begin at the size limit (made small here): each new one is told
// with its path, named after the target, listed in the group file, and begins
// with a key frame, so every segment plays on its own.
TEST(DownloadSegments, SplitAtTheSizeLimit) {
  TempDir dir("segments");
  auto sim = recorder(kH264, dir.path / "sent.bin", {"download.frames=100", "download.gop=10"});
  auto* pb = new CQMX_PB();
  pb->m_pManager->downloadSegmentBytes = 40000;
  ASSERT_EQ(PlaybackDllInitail(nullptr, pb), 1);
  platform::MessageQueue window;
  RegMsgHwnd(&window);
  DownloadRequest request = requestFor(sim->port(), (dir.path / "seg.qmx").string());
  std::strcpy(request.chEndTime, "2009/5/1 10:0:4");
  int result = 0;
  ASSERT_NE(PlaybackDLStart(nullptr, &request, 0, 0, result), nullptr);
  std::vector<std::string> switched;
  platform::Message m{};
  uint8_t last = 0;
  while (last != 6 && window.take(m, kWaitMs)) {
    if (m.msg != WM_DOWNLOAD_STATUS) continue;
    auto* info = reinterpret_cast<DownloadInfo*>(m.lParam);
    last = info->bStatus;
    if (last == 5) switched.push_back(info->chFilePath);
    std::free(info);
  }
  EXPECT_EQ(last, 6);
  PlaybackStop(101, 1, nullptr);
  ASSERT_GE(switched.size(), 2u);
  for (size_t i = 0; i < switched.size(); ++i) {
    SCOPED_TRACE(i);
    const fs::path segment = dir.path / ("seg_" + std::to_string(i + 1) + ".qmx");
    EXPECT_EQ(switched[i], segment.string());
    EXPECT_TRUE(fs::exists(dir.path / ("seg_" + std::to_string(i + 1) + ".idx")));
    EXPECT_LE(fs::file_size(dir.path / (i ? switched[i - 1] : "seg.qmx")), 40000u + 20000u);
  }
  // The group file's counters: every frame of every segment, and the count of
  // segments.
  const Bytes group = readFile(dir.path / "seg.grp");
  ASSERT_GE(group.size(), 8u);
  const uint32_t segments = group[4] | (group[5] << 8) | (group[6] << 16) | (group[7] << 24);
  EXPECT_EQ(segments, switched.size() + 1);
  EXPECT_TRUE(fs::exists(dir.path / "seg.idx"));
  EXPECT_EQ(PlaybackDllClose(), 1);
  while (window.take(m, 0))
    if (m.msg == WM_DOWNLOAD_STATUS) std::free(reinterpret_cast<void*>(m.lParam));
}

// Downloads through an object of our own whose segments begin at a small size.
class SegmentedDownloads : public Downloads {
 protected:
  void SetUp() override {}
  void start(uint32_t segmentBytes) {
    auto* pb = new CQMX_PB();  // destroyed by PlaybackDllClose
    pb->m_pManager->downloadSegmentBytes = segmentBytes;
    ASSERT_EQ(PlaybackDllInitail(nullptr, pb), 1);
    RegMsgHwnd(&window);
  }
};

// A segment that is full goes on to the next key frame, and the next segment
// begins with it: every segment plays on its own from its first picture, and
// together they hold every picture of the range, in order.
TEST_F(SegmentedDownloads, NoPictureIsLostBetweenSegments) {
  struct Case {
    const char* name;
    bool sound;
  };
  for (const Case& c : {Case{"with sound", true}, Case{"without sound", false}}) {
    SCOPED_TRACE(c.name);
    start(25000);
    const fs::path folder = dir.path / (c.sound ? "sound" : "quiet");
    fs::create_directory(folder);
    auto sim = recorder(kH264, folder / "sent.bin",
                        {"download.frames=100", "download.gop=10",
                         std::string("download.audio=") + (c.sound ? "true" : "false")});
    DownloadRequest request = requestFor(sim->port(), (folder / "seg.qmx").string());
    std::strcpy(request.chEndTime, "2009/5/1 10:0:4");
    int result = 0;
    ASSERT_NE(PlaybackDLStart(nullptr, &request, 0, 0, result), nullptr);
    const Statuses s = collect(101);
    ASSERT_FALSE(s.infos.empty());
    EXPECT_EQ(s.infos.back().bStatus, 6);
    PlaybackStop(101, 1, nullptr);
    std::vector<fs::path> segments = {folder / "seg.qmx"};
    for (const DownloadInfo& info : s.infos)
      if (info.bStatus == 5) segments.emplace_back(info.chFilePath);
    ASSERT_GE(segments.size(), 3u);

    const auto oracle = oracleDecode(Codec::H264, h264AccessUnits(readFile(folder / "sent.bin")));
    ASSERT_EQ(oracle.size(), 100u);
    // Which source picture each segment shows (-1: not one of them exactly).
    std::vector<int64_t> shown, all(100);
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int64_t>(i);
    for (const fs::path& segment : segments) {
      const std::vector<Bytes> pictures = play(segment);
      EXPECT_FALSE(pictures.empty()) << segment;
      for (const Bytes& picture : pictures) {
        // The expected picture first: a search through all of them is slow.
        const auto expected = oracle.find(static_cast<int64_t>(shown.size()));
        shown.push_back(expected != oracle.end() && picture == expected->second.bgr
                            ? expected->first
                            : whichPicture(oracle, picture, 99));
      }
    }
    EXPECT_EQ(shown, all);
    EXPECT_EQ(PlaybackDllClose(), 1);
    drain();
  }
}

// The disk counts as full when the folder's free space is not above the
// request's minimum: asking for more than any disk has fills it at once.
TEST_F(Downloads, DiskFullEndsTheDownloadUnlessThePlayCallbackMakesRoom) {
  auto sim = recorder(kH264, dir.path / "sent.bin");
  {
    DownloadRequest request = requestFor(sim->port(), (dir.path / "full.qmx").string());
    request.dwMinFreeMB = 0xFFFFFFFF;
    int result = 0;
    ASSERT_NE(PlaybackDLStart(nullptr, &request, 0, 0, result), nullptr);
    const Statuses s = collect(101);
    EXPECT_EQ(s.diskFull, 1);
    // The download ends at once: either before its first picture (no file,
    // no further status) or with its first pictures kept and its end told.
    DownloadInfo last{};
    PlaybackStop(101, 1, &last);
    drain();
    if (fs::exists(dir.path / "full.qmx")) {
      EXPECT_EQ(last.bStatus, 6);
      EXPECT_LT(play(dir.path / "full.qmx").size(), 50u);
    } else {
      EXPECT_EQ(last.bStatus, 3);  // the disk-full status was the last
    }
  }
  // A callback that makes room is asked once while the disk stays full, and
  // the download goes on to its end without a disk-full message.
  static std::atomic<int> asked{0};
  struct Room {
    static int make(void*, int status) {
      if (status == 3) ++asked;
      return 1;
    }
  };
  CallbackPair pair{reinterpret_cast<void*>(&Room::make), nullptr};
  PlaybackSetPlayCallback(&pair);
  DownloadRequest request = requestFor(sim->port(), (dir.path / "room.qmx").string());
  request.dwMinFreeMB = 0xFFFFFFFF;
  int result = 0;
  ASSERT_NE(PlaybackDLStart(nullptr, &request, 0, 0, result), nullptr);
  const Statuses s = collect(101);
  EXPECT_EQ(s.diskFull, 0);
  EXPECT_EQ(asked.load(), 1);
  ASSERT_FALSE(s.infos.empty());
  EXPECT_EQ(s.infos.back().bStatus, 6);
  PlaybackStop(101, 1, nullptr);
  EXPECT_EQ(play(dir.path / "room.qmx").size(), 50u);
}

}  // namespace
