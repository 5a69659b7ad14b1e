// Replaycore's download road below Replayhub: its login and command client
// against the device simulator, the helpers only Replaycore has, the download
// readers on byte streams made here, and a download through NAT traversal
// (Punchlink's rendezvous server and recorder peer on loopback).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>

#include "platform/net/net.h"
#include "platform/sync/sync.h"
#include "platform/time/time.h"
#include "punchlink/settings.h"
#include "punchlink_loopback.h"
#include "punchlink_peers.h"
#include "recfile/recording_reader.h"
#include "replaycore/client/command_client.h"
#include "replaycore/download/download_job.h"
#include "replaycore/download/download_reader.h"
#include "replaycore/playback_manager.h"
#include "replaycore/replay_fixtures.h"
#include "streamcore/protocol_devsim.h"

namespace {

namespace fs = std::filesystem;
using protocol_test::DevSim;
using replaycore::DownloadFormat;
using replaycore::DownloadReader;

// A login reader pointed at the simulator.
struct LoginReader {
  streamcore::LiveReader reader;
  explicit LoginReader(uint16_t port, const char* password = "1234") {
    reader.Init();
    protocol_test::pointAt(rec(), port, "admin", password);
  }
  streamcore::MediaDataRec& rec() { return *reader.pMediaDataHolder->pMediaDataRec; }
};

TEST(DownloadLogin, ProductsGiveTheirDeviceTypes) {
  struct Case {
    const char* id;
    const char* minor;
    uint16_t before;  // the record's device type before the login
    uint16_t type;
  };
  const Case cases[] = {
      {"560", "QMR498", 0, 64},
      {"560", "qmr498", 0, 17},
      // Type 33 is not among the types this map gives for "560".
      {"560", "587", 0, 17},
      {"467", "587", 0, 33},
      {"467", "999", 0, 22},
      {"41X", "478", 0, 58},
      {"41X", "470", 5, 5},
      {"842", "", 0, 1},
      {"6KT PM", "", 0, 16},
      {"ABC", "", 0, 17},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id) + "/" + c.minor);
    DevSim sim({std::string("login.fields.Product-ID=") + c.id,
                std::string("login.fields.Product-ID-Minor=") + c.minor,
                "login.omit=[\"Video-NbrOfSources\", \"Audio-NbrOfSources\"]"});
    LoginReader login(sim.port());
    login.rec().wWebServer = c.before;
    login.rec().bMedia = streamcore::kMediaVideoAudio;
    ASSERT_EQ(replaycore::Login(login.reader), 1);
    EXPECT_EQ(login.rec().wWebServer, c.type);
    // Counts the answer did not give come from the device type.
    EXPECT_EQ(login.rec().nVideoSources, replaycore::DefaultVideoSources(c.type));
    EXPECT_EQ(login.rec().nAudioSources, replaycore::DefaultAudioSources(c.type));
    // Without sound sources the media selection becomes video only.
    EXPECT_EQ(login.rec().bMedia, replaycore::DefaultAudioSources(c.type) == 0
                                      ? streamcore::kMediaVideo
                                      : streamcore::kMediaVideoAudio);
  }
}

TEST(DownloadLogin, FailuresGiveTheClientsCodes) {
  struct Case {
    const char* fault;
    int result;
  };
  const Case cases[] = {
      {R"([{"path": "Login.cgi", "kind": "401"}])", -2},
      {R"([{"path": "Login.cgi", "kind": "404"}])", 0},
      {R"([{"path": "Login.cgi", "kind": "status", "code": 210}])", -10},
      {R"([{"path": "Login.cgi", "kind": "status", "code": 216}])", -16},
      {R"([{"path": "Login.cgi", "kind": "garbage"}])", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    DevSim sim({std::string("faults=") + c.fault});
    LoginReader login(sim.port());
    EXPECT_EQ(replaycore::Login(login.reader), c.result);
  }
  protocol_test::DeadPort dead;
  LoginReader nobody(dead.port());
  EXPECT_EQ(replaycore::Login(nobody.reader), 0);  // not the live engine's -24
}

TEST(DownloadHelpers, FamiliesStatusesAndBitTexts) {
  for (auto [type, family] : {std::pair{1, 1},
                              {6, 1},
                              {2, 2},
                              {16, 2},
                              {3, 3},
                              {13, 3},
                              {39, 4},
                              {61, 4},
                              {17, 0},
                              {70, 0},
                              {78, 0}}) {
    EXPECT_EQ(replaycore::GetProtocolFamily(type), family) << type;
  }
  for (auto [status, result] :
       {std::pair{201, -1}, {210, -10}, {216, -16}, {217, 0}, {401, -2}, {404, 0}, {500, 0}}) {
    EXPECT_EQ(replaycore::ReplayStatusToResult(status), result) << status;
  }
  uint32_t mask = 7;
  EXPECT_EQ(replaycore::BitTextToMask("1000000000000001", 16, &mask), 1);
  EXPECT_EQ(mask, 0x8001u);
  EXPECT_EQ(replaycore::BitTextToMask("01x1", 4, &mask), 1);
  EXPECT_EQ(mask, 0x5000u);
  EXPECT_EQ(replaycore::BitTextToMask("10000000000000001", 17, &mask), 0);
  EXPECT_EQ(mask, 0u);
}

// The texts a caller of the event callback receives for the writer's reports.
TEST(DownloadHelpers, StatusTextsOfTheReports) {
  using replaycore::DownloadProgress;
  using replaycore::DownloadStatus;
  const platform::SystemTime server{2009, 5, 5, 1, 10, 0, 7, 0};
  const platform::SystemTime span{0, 0, 0, 1, 2, 3, 4, 0};
  struct Case {
    const char* name;
    DownloadProgress progress;
    const char* text;
  };
  const Case cases[] = {
      {"first",
       {DownloadStatus::First, "/v/a.qmx", span, false, {}, 0},
       "Status=download_first\nFile.Path=/v/a.qmx\nDownload.TotalTime=00/00/01 02:03:04\n"
       "DVR.Percent=0\n"},
      {"first with the device time",
       {DownloadStatus::First, "/v/a.qmx", span, true, server, 0},
       "Status=download_first\nFile.Path=/v/a.qmx\nDownload.TotalTime=00/00/01 02:03:04\n"
       "Server.Time=2009/05/01 10:00:07\nDVR.Percent=0\n"},
      {"normal",
       {DownloadStatus::Normal, "", {}, false, {}, 42},
       "Status=normal\nDVR.Percent=42\n"},
      {"normal with the device time",
       {DownloadStatus::Normal, "", {}, true, server, 7},
       "Status=normal\nServer.Time=2009/05/01 10:00:07\nDVR.Percent=7\n"},
      {"a new segment",
       {DownloadStatus::SwitchFile, "/v/a_1.qmx", {}, true, server, 55},
       "Status=download_switch_file\nFile.Path=/v/a_1.qmx\nServer.Time=2009/05/01 "
       "10:00:07\nDVR.Percent=55\n"},
      {"the end",
       {DownloadStatus::End, "/v/a_1.qmx", {}, false, {}, 100},
       "Status=download_end\nFile.Path=/v/a_1.qmx\nDVR.Percent=100\n"},
      {"a full disk",
       {DownloadStatus::DiskFull, "/v/a.qmx", {}, true, server, 3},
       "Status=hdd_no_size\n"},
      {"no data",
       {DownloadStatus::NoRecordData, "", {}, true, server, 0},
       "Status=no_record_data\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(replaycore::DownloadStatusText(c.progress), c.text);
  }
}

// A full segment waits for a key frame to open the next one; a stream whose
// key frames stop switches without one only at twice the limit.
TEST(DownloadHelpers, SegmentsSwitchAtAKeyFrameOnceFull) {
  struct Case {
    uint32_t written;
    uint32_t limit;
    bool keyFrame;
    bool due;
  };
  constexpr uint32_t k500MB = 500u * 1048576u;
  const Case cases[] = {
      {39999, 40000, true, false},        {40000, 40000, false, false},
      {40000, 40000, true, true},         {79999, 40000, false, false},
      {80000, 40000, false, true},        {k500MB - 1, k500MB, true, false},
      {k500MB + 7, k500MB, false, false}, {2 * k500MB - 1, k500MB, false, false},
      {2 * k500MB, k500MB, false, true},  {4000000000u, k500MB, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.written << " of " << c.limit << (c.keyFrame ? " key" : ""));
    EXPECT_EQ(replaycore::SegmentSwitchDue(c.written, c.limit, c.keyFrame), c.due);
  }
}

// ---- The readers on streams made here ----

void le32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}

// Seconds and microseconds of a time stamp in milliseconds from 2009-05-01.
constexpr uint32_t kBase = 1241172000;

std::string h264Header(uint16_t mark, uint32_t word, uint32_t ms) {
  std::string s("\x00\x00\x00\x01\x1E", 5);
  s.push_back(static_cast<char>(mark >> 8));
  s.push_back(static_cast<char>(mark));
  s.push_back('\0');
  le32(s, word);
  le32(s, kBase + ms / 1000);
  le32(s, (ms % 1000) * 1000);
  return s;
}

// A picture: an SPS and an I slice (key), or a P slice.
std::string h264Picture(bool key, uint32_t ms) {
  std::string s = h264Header(0x0F07, 0x0102, ms);
  if (key) s += std::string("\x00\x00\x00\x01\x67\x42\x00\x1E\xAB", 9);
  s += key ? std::string("\x00\x00\x00\x01\x65\xB8\x10\x20", 8)
           : std::string("\x00\x00\x00\x01\x41\xC0\x10\x20", 8);
  s += std::string(300, '\x55');
  return s;
}

std::string h264Audio(uint32_t ms) {
  return h264Header(0x0F0C, 160, ms) + std::string(160, '\xFF');
}

std::string mpeg4Picture(bool intra, uint32_t ms) {
  std::string s("\x00\x00\x01\xB2\x0F\x01", 6);
  le32(s, kBase + ms / 1000);
  le32(s, (ms % 1000) * 1000);
  s += std::string("\x00\x00\x01\xB6", 4);
  s.push_back(intra ? '\x10' : '\x50');
  s += std::string(1200, '\x33');
  return s;
}

struct Assembled {
  bool video;
  uint8_t type;
  int32_t interval;
  uint8_t opens;  // recordingStarted after this frame
  uint32_t length;
};

// Feeds `stream` to a reader through a socket pair (closed behind the bytes)
// and collects what each receive step assembles until the stream ends.
// `announced`: the answer length the recorder announced (0: none);
// `inOrder`: whether the reader took the close for the recorder's own end.
std::vector<Assembled> assemble(DownloadFormat format, uint8_t streamFormat,
                                const std::string& stream, uint32_t announced = 0,
                                bool* inOrder = nullptr) {
  DownloadReader reader(format);
  EXPECT_EQ(reader.Init(), 1);
  streamcore::MediaDataHolder& holder = *reader.pMediaDataHolder;
  holder.AllocVideoBuffer();
  holder.AllocAudioBuffer();
  streamcore::MediaDataRec& rec = *holder.pMediaDataRec;
  rec.bStreamFormat = streamFormat;
  rec.dwContentLength = announced;
  int sv[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  EXPECT_EQ(send(sv[1], stream.data(), stream.size(), 0), static_cast<ssize_t>(stream.size()));
  shutdown(sv[1], SHUT_WR);
  platform::net::setNonBlocking(sv[0]);
  rec.hVideoSocket = sv[0];
  std::vector<Assembled> out;
  for (int step = 0; step < 10000 && !rec.bRemoveFlag; ++step) {
    reader.ComposeImageFrame(holder);
    if (rec.bImageFrameReady) {
      out.push_back({true, rec.bFrameType, rec.nImageTimeStampItva, reader.recordingStarted,
                     rec.dwImageStrmLen});
    } else if (rec.bAudioFrameReady) {
      out.push_back({false, 0, 0, reader.recordingStarted, rec.dwAudioStrmLen});
    }
  }
  EXPECT_EQ(rec.bRemoveFlag, 1);  // the end of the stream ends the download
  if (inOrder) *inOrder = reader.endedInOrder();
  close(sv[1]);
  platform::net::closeSocket(rec.hVideoSocket);
  return out;
}

TEST(DownloadReaders, H264StartingMidFrameAndIntervalsThatJump) {
  // Bytes of a picture whose head was missed come first; then pictures at
  // 0, 40, 5040 (a jump of 5 s), 5000 (back in time) and 5040 ms.
  std::string stream = h264Picture(false, 0).substr(37);
  const uint32_t times[] = {0, 40, 5040, 5000, 5040};
  for (size_t i = 0; i < 5; ++i) stream += h264Picture(i == 0, times[i]) + h264Audio(times[i]);
  const auto got = assemble(DownloadFormat::H264Marked, streamcore::kStreamH264, stream);
  std::vector<int32_t> intervals;
  for (const Assembled& a : got) {
    if (a.video) intervals.push_back(a.interval);
  }
  EXPECT_EQ(intervals, (std::vector<int32_t>{0, 40, 200, 200, 40}));
  ASSERT_EQ(got.size(), 10u);
  EXPECT_EQ(got[0].type, 1);  // its parameter sets and an IDR slice
  EXPECT_EQ(got[0].opens, 1);
  EXPECT_EQ(got[0].length, h264Picture(true, 0).size());
  EXPECT_EQ(got[2].type, 2);
  EXPECT_EQ(got[1].length, 160u);
}

TEST(DownloadReaders, Mpeg4SegmentsOpenAtTheFirstIntraPicture) {
  std::string stream;
  for (int i = 0; i < 6; ++i) stream += mpeg4Picture(i == 3, static_cast<uint32_t>(i) * 40);
  stream += mpeg4Picture(false, 240);  // completes the one before
  const auto got = assemble(DownloadFormat::Mpeg4Elementary, streamcore::kStreamMpeg4, stream);
  ASSERT_EQ(got.size(), 6u);
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].type, i == 3 ? 1 : 2);
    EXPECT_EQ(got[i].opens, i >= 3 ? 1 : 0);
  }
}

// Nothing follows the last picture of a stream without sound: it is whole
// when the recorder closed after all it announced, and is dropped when the
// close came early or no length was announced. Only a close after all that
// was announced is the recorder's own end of the download; any other is a cut.
TEST(DownloadReaders, TheLastPictureCountsOnlyInAStreamThatCameWhole) {
  struct Case {
    const char* name;
    DownloadFormat format;
    bool cutLast;     // the last picture stops half-way
    bool announced;   // the answer announced a length
    uint32_t unsent;  // announced bytes that never came
    size_t pictures;
    bool inOrder;  // the recorder ended the stream
  };
  constexpr DownloadFormat kH264 = DownloadFormat::H264Marked;
  constexpr DownloadFormat kMpeg4 = DownloadFormat::Mpeg4Elementary;
  const Case cases[] = {
      {"H.264 closed at its length", kH264, false, true, 0, 3, true},
      {"H.264 closed one byte early", kH264, false, true, 1, 2, false},
      {"H.264 closed between pictures, more announced", kH264, false, true, 4000, 2, false},
      {"H.264 cut, the whole announced", kH264, true, true, 160, 2, false},
      {"H.264 without a length, the last picture open", kH264, false, false, 0, 2, false},
      {"MPEG-4 closed at its length", kMpeg4, false, true, 0, 3, true},
      {"MPEG-4 closed between pictures, more announced", kMpeg4, false, true, 4000, 2, false},
      {"MPEG-4 cut, the whole announced", kMpeg4, true, true, 605, 2, false},
      {"MPEG-4 without a length, the last picture open", kMpeg4, false, false, 0, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool h264 = c.format == kH264;
    std::vector<std::string> pictures;
    for (uint32_t i = 0; i < 3; ++i)
      pictures.push_back(h264 ? h264Picture(i == 0, i * 40) : mpeg4Picture(i == 0, i * 40));
    if (c.cutLast) pictures.back().resize(pictures.back().size() / 2);
    std::string stream;
    for (const std::string& p : pictures) stream += p;
    const uint32_t announced = c.announced ? static_cast<uint32_t>(stream.size()) + c.unsent : 0;
    bool inOrder = !c.inOrder;
    const auto got = assemble(c.format, h264 ? streamcore::kStreamH264 : streamcore::kStreamMpeg4,
                              stream, announced, &inOrder);
    EXPECT_EQ(inOrder, c.inOrder);
    ASSERT_EQ(got.size(), c.pictures);
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_TRUE(got[i].video);
      EXPECT_EQ(got[i].length, pictures[i].size());
    }
  }
}

TEST(DownloadReaders, OverlongAudioEndsTheStream) {
  std::string stream = h264Picture(true, 0) + h264Header(0x0F0C, 9000, 0) + std::string(64, 'a');
  const auto got = assemble(DownloadFormat::H264Marked, streamcore::kStreamH264, stream);
  ASSERT_EQ(got.size(), 1u);  // the picture before it
  EXPECT_TRUE(got[0].video);
}

// ---- A stop that cannot wait for the writer ----

// A program whose event callback blocks in the download's first status text
// until the test releases it.
struct StuckProgram {
  std::mutex mutex;
  std::condition_variable changed;
  bool inside = false;
  bool released = false;
  std::vector<std::string> texts;

  static int onEvent(long, long code, long text, long user) {
    auto* self = reinterpret_cast<StuckProgram*>(user);
    if (code != QMXPB_CALL_DL_NOTIFY || !text) return 1;
    std::unique_lock hold(self->mutex);
    self->texts.emplace_back(reinterpret_cast<const char*>(text));
    if (self->texts.size() == 1) {
      self->inside = true;
      self->changed.notify_all();
      self->changed.wait_for(hold, std::chrono::seconds(60), [&] { return self->released; });
    }
    return 1;
  }
  bool waitInside() {
    std::unique_lock hold(mutex);
    return changed.wait_for(hold, std::chrono::seconds(60), [&] { return inside; });
  }
  void release() {
    std::lock_guard hold(mutex);
    released = true;
    changed.notify_all();
  }
};

// Whether a file of the watched folder named `name` was closed after being
// open for writing, waiting up to `waitMs` for it.
bool closedAfterWriting(int watch, const std::string& name, int waitMs) {
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    pollfd p{watch, POLLIN, 0};
    if (::poll(&p, 1, waitMs) <= 0) return false;
    const ssize_t n = ::read(watch, buffer, sizeof buffer);
    if (n <= 0) return false;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
      if ((e->mask & IN_CLOSE_WRITE) && e->len && name == e->name) return true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
}

// A writer stuck in the program's callback past the stop's bound is left to
// end by itself: the stop returns, but the files, the reader and the job stay
// with the writer until it ends, and it tells the program nothing more (the
// download channel may be another download's by then). The sanitizer sees any
// use of what a stop freed under it.
TEST(DownloadStop, AWriterStuckInACallbackKeepsWhatItUses) {
  replaytest::TempDir dir("stuck");
  DevSim sim({"login.fields.Product-Name=H264DVRKR536", "login.fields.Product-ID-Minor=NONE",
              "download.format=h264"});
  ASSERT_NE(sim.port(), 0);
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, dir.path.c_str(), IN_CLOSE_WRITE), 0);

  StuckProgram program;
  CQMX_PB pb;
  QMXPB_CALLBACKS callbacks{nullptr, nullptr, &StuckProgram::onEvent,
                            reinterpret_cast<long>(&program)};
  ASSERT_EQ(pb.QMXPB_Initial(reinterpret_cast<long>(&callbacks)), 1);
  DownloadRequest request =
      replaytest::downloadRequest("127.0.0.1", sim.port(), (dir.path / "stuck.qmx").string());
  long id = 101;
  ASSERT_EQ(pb.QMXPB_DL_Add(reinterpret_cast<long>(&id), reinterpret_cast<long>(&request),
                            sizeof request, 0),
            1);
  ASSERT_TRUE(program.waitInside());

  // The stop's bound passes on the scaled clock.
  platform::setTimeScale(100);
  const int stopped = pb.QMXPB_DL_Stop(101);
  platform::setTimeScale(1);
  EXPECT_EQ(stopped, 1);
  EXPECT_FALSE(closedAfterWriting(watch, "stuck.grp", 0)) << "closed under the writer";

  program.release();
  EXPECT_TRUE(closedAfterWriting(watch, "stuck.grp", 60000)) << "the writer did not end";
  {
    std::lock_guard hold(program.mutex);
    ASSERT_EQ(program.texts.size(), 1u);
    EXPECT_EQ(program.texts[0].rfind("Status=download_first", 0), 0u);
  }
  ::close(watch);
  // The writer ended its segment as a download's end does: its header counts
  // every frame in the file.
  const auto written = testreader::readStream(dir.path / "stuck.qmx");
  ASSERT_TRUE(written.headerOk) << written.error;
  EXPECT_FALSE(written.frames.empty());
  EXPECT_EQ(written.header.frameCount, written.frames.size());
}

// ---- Through NAT ----

// The download status texts of the manager's event callback.
struct Texts {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> texts;
  // Runs on the writer's thread for each text before it is kept, as the
  // program's callback does: the writer waits for it.
  std::function<void(const std::string&)> whileTold;
  static int onEvent(long, long code, long text, long user) {
    auto* self = reinterpret_cast<Texts*>(user);
    if (code != QMXPB_CALL_DL_NOTIFY || !text) return 0;
    if (self->whileTold) self->whileTold(reinterpret_cast<const char*>(text));
    std::lock_guard hold(self->mutex);
    self->texts.emplace_back(reinterpret_cast<const char*>(text));
    self->changed.notify_all();
    return 0;
  }
  bool waitForEnd() {
    return waitUntil([](const std::vector<std::string>& t) {
      return !t.empty() && t.back().rfind("Status=download_end", 0) == 0;
    });
  }
  bool waitUntil(const std::function<bool(const std::vector<std::string>&)>& done) {
    std::unique_lock hold(mutex);
    return changed.wait_for(hold, std::chrono::seconds(60), [&] { return done(texts); });
  }
  // The percent of the last text.
  int lastPercent() {
    std::lock_guard hold(mutex);
    const size_t at = texts.empty() ? std::string::npos : texts.back().find("DVR.Percent=");
    return at == std::string::npos ? -1 : std::atoi(texts.back().c_str() + at + 12);
  }
};

// The recorder that registered as "rec1".
DownloadRequest natRequest(uint16_t port, const std::string& target) {
  return replaytest::downloadRequest("NAT:rec1", port, target);
}

// Starts a download as id 101, its events going to `events`.
bool startDownload(CQMX_PB& pb, Texts& events, DownloadRequest& request) {
  QMXPB_CALLBACKS callbacks{nullptr, nullptr, &Texts::onEvent, reinterpret_cast<long>(&events)};
  if (pb.QMXPB_Initial(reinterpret_cast<long>(&callbacks)) != 1) return false;
  long id = 101;
  return pb.QMXPB_DL_Add(reinterpret_cast<long>(&id), reinterpret_cast<long>(&request),
                         sizeof request, 0) == 1;
}

// ---- Writes the disk refuses at the end ----

// The descriptor this process holds open on `path`, or -1.
int descriptorOf(const fs::path& path) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
    const fs::path target = fs::read_symlink(entry.path(), ec);
    if (!ec && target == path) return std::atoi(entry.path().filename().c_str());
  }
  return -1;
}

// The writer's descriptor of `path` becomes one that can only read the file,
// so its next write there fails as on a disk gone bad; the bytes already in
// the file stay.
bool refuseWritesTo(const fs::path& path) {
  const int fd = descriptorOf(path);
  const int readOnly = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const bool swapped = fd >= 0 && readOnly >= 0 && ::dup2(readOnly, fd) == fd;
  if (readOnly >= 0) ::close(readOnly);
  return swapped;
}

fs::path indexOf(const fs::path& stream) {
  return recfile::WithExtension(stream.string(), recfile::kIndexExtension);
}

// Waits, up to a minute, until the file at `path` holds `bytes`.
bool waitForSize(const fs::path& path, uintmax_t bytes) {
  const int watch = inotify_init1(IN_CLOEXEC);
  if (watch < 0 || inotify_add_watch(watch, path.parent_path().c_str(), IN_MODIFY) < 0)
    return false;
  alignas(inotify_event) char buffer[4096];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  std::error_code ec;
  bool reached = false;
  while (!reached && std::chrono::steady_clock::now() < deadline) {
    reached = fs::file_size(path, ec) == bytes;
    pollfd p{watch, POLLIN, 0};
    if (!reached && ::poll(&p, 1, 1000) > 0 && ::read(watch, buffer, sizeof buffer) < 0) break;
  }
  ::close(watch);
  return reached;
}

// A download reaches its end, by its range or by the recorder's orderly close,
// but the disk refused part of it: its end must not carry 100, so the program
// tells the user the backup failed. Both ends are checked whole first, so a
// percent below 100 is the refused write's doing.
TEST(DownloadEnd, AWriteRefusedAtTheEndKeepsItBelow100) {
  replaytest::TempDir dir("refused");

  // The range ends at the 26th of 50 pictures. The disk refuses the index in
  // the pass that completes it, where the writer's periodic flush falls (the
  // program took a flush interval in its callback): the frames of that flush
  // are dropped, and nothing is left for the end's own flush to fail on.
  {
    SCOPED_TRACE("the last flush");
    DevSim sim({"login.fields.Product-Name=H264DVRKR536", "login.fields.Product-ID-Minor=NONE",
                "download.format=h264", "download.audio=false"});
    ASSERT_NE(sim.port(), 0);
    auto download = [&](const char* name, bool refuse) {
      Texts events;
      const fs::path target = dir.path / name;
      bool refused = false;
      if (refuse) {
        events.whileTold = [&](const std::string& text) {
          if (refused || text.find("DVR.Percent=99") == std::string::npos) return;
          refused = true;
          EXPECT_TRUE(refuseWritesTo(indexOf(target)));
          platform::sleepMs(replaycore::CDWLoadPlayback::kFlushEveryMs);
        };
      }
      CQMX_PB pb;
      DownloadRequest request = replaytest::downloadRequest("127.0.0.1", sim.port(), target);
      std::strcpy(request.chEndTime, "2009/5/1 10:0:1");
      EXPECT_TRUE(startDownload(pb, events, request));
      EXPECT_TRUE(events.waitForEnd());
      pb.QMXPB_DL_Stop(101);
      EXPECT_EQ(refused, refuse);
      return events.lastPercent();
    };
    EXPECT_EQ(download("range-whole.qmx", false), 100);
    const int percent = download("range-refused.qmx", true);
    EXPECT_GE(percent, 0);
    EXPECT_LT(percent, 100);
  }

  // The recorder sends its whole range, then waits until the test lets it end
  // the connection in order. While it waits every frame reaches the disk (the
  // sound after the last picture ends that picture); then the disk refuses the
  // stream file, so only the end record's header rewrite fails.
  {
    SCOPED_TRACE("the end record");
    const fs::path release = dir.path / "release";
    DevSim sim({"login.fields.Product-Name=H264DVRKR536", "login.fields.Product-ID-Minor=NONE",
                "download.format=h264", "download.frames=20", "download.linger=120",
                "download.release=" + release.string()});
    ASSERT_NE(sim.port(), 0);
    auto download = [&](const char* name, const std::function<void(const fs::path&)>& meanwhile) {
      Texts events;
      const fs::path target = dir.path / name;
      CQMX_PB pb;
      DownloadRequest request = replaytest::downloadRequest("127.0.0.1", sim.port(), target);
      EXPECT_TRUE(startDownload(pb, events, request));
      meanwhile(target);
      std::ofstream(release).put('x');
      EXPECT_TRUE(events.waitForEnd());
      pb.QMXPB_DL_Stop(101);
      fs::remove(release);
      return events.lastPercent();
    };
    EXPECT_EQ(download("close-whole.qmx", [](const fs::path&) {}), 100);
    std::error_code ec;
    const uintmax_t indexBytes = fs::file_size(indexOf(dir.path / "close-whole.qmx"), ec);
    ASSERT_GT(indexBytes, 0u);
    const int percent = download("close-refused.qmx", [&](const fs::path& target) {
      ASSERT_TRUE(waitForSize(indexOf(target), indexBytes));
      EXPECT_TRUE(refuseWritesTo(target));
    });
    EXPECT_GE(percent, 0);
    EXPECT_LT(percent, 100);
  }
}

// Runs the clock `factor` times faster while it lives; a failed ASSERT in its
// scope leaves the clock at its normal pace for the tests that follow.
class ScaledClock {
 public:
  explicit ScaledClock(double factor) { platform::setTimeScale(factor); }
  ~ScaledClock() { platform::setTimeScale(1); }
  ScaledClock(const ScaledClock&) = delete;
  ScaledClock& operator=(const ScaledClock&) = delete;
};

class NatDownload : public punchlink_test::Loopback {
 protected:
  // The rendezvous server, and the recorder's peer registered as "rec1" in
  // front of `servicePort`; the library started again on them (it initialised
  // itself with its defaults when it was loaded).
  void startLab(uint16_t servicePort) {
    startServer();
    startRecorder({"--service-port", std::to_string(servicePort)});
    DLL_NATSocket_DeInit();
    initLibrary();
  }
};

TEST_F(NatDownload, ARecorderBehindNatIsReachedByItsName) {
  replaytest::TempDir dir("natdl");
  DevSim sim({"login.fields.Product-Name=H264DVRKR536", "login.fields.Product-ID-Minor=NONE",
              "download.format=h264"});
  ASSERT_NE(sim.port(), 0);
  startLab(sim.port());

  Texts events;
  CQMX_PB pb;
  const std::string target = (dir.path / "nat.qmx").string();
  DownloadRequest request = natRequest(sim.port(), target);
  ASSERT_TRUE(startDownload(pb, events, request));
  ASSERT_TRUE(events.waitForEnd());
  {
    std::lock_guard hold(events.mutex);
    EXPECT_EQ(events.texts.front().rfind("Status=download_first\nFile.Path=" + target, 0), 0u);
  }
  EXPECT_EQ(pb.QMXPB_DL_Stop(101), 1);
  EXPECT_EQ(pb.QMXPB_DL_Stop(101), 0);
  EXPECT_GT(replaytest::readFile(dir.path / "nat.qmx").size(), 1000u);
  EXPECT_EQ(events.lastPercent(), 100);
}

// The traversal drops in the middle of a download (the recorder's peer ends):
// the download ends as one cut short, below 100 percent, never as a whole
// one, and what came stays a file set whose every frame is counted.
TEST_F(NatDownload, ADroppedTraversalCutsTheDownloadShort) {
  replaytest::TempDir dir("natcut");
  DevSim sim({"login.fields.Product-Name=H264DVRKR536", "login.fields.Product-ID-Minor=NONE",
              "download.format=h264", "download.mode=slow", "download.frames=400"});
  ASSERT_NE(sim.port(), 0);
  startLab(sim.port());

  Texts events;
  CQMX_PB pb;
  DownloadRequest request = natRequest(sim.port(), (dir.path / "cut.qmx").string());
  ASSERT_TRUE(startDownload(pb, events, request));
  // A few pictures written, then the traversal goes.
  ASSERT_TRUE(events.waitUntil([](const std::vector<std::string>& t) {
    return t.size() >= 3 && t.back().rfind("Status=normal", 0) == 0;
  }));
  recorder_.reset();
  // A link that goes silent rather than closed ends on the no-data wait.
  {
    const ScaledClock faster(20);
    ASSERT_TRUE(events.waitForEnd());
  }
  const int percent = events.lastPercent();
  EXPECT_GE(percent, 0);
  EXPECT_LT(percent, 100);
  EXPECT_EQ(pb.QMXPB_DL_Stop(101), 1);
  const auto written = testreader::readStream(dir.path / "cut.qmx");
  ASSERT_TRUE(written.headerOk) << written.error;
  EXPECT_FALSE(written.frames.empty());
  EXPECT_EQ(written.header.frameCount, written.frames.size());
}

// The head of the next RTSP answer on `s` ("" when the connection ends or no
// answer comes), read a byte at a time so nothing after it is taken.
std::string rtspAnswer(int s) {
  std::string head;
  while (head.size() < 4096 && head.find("\r\n\r\n") == std::string::npos) {
    pollfd p{s, POLLIN, 0};
    char c;
    if (::poll(&p, 1, 60000) <= 0 || ::recv(s, &c, 1, 0) != 1) return {};
    head.push_back(c);
  }
  return head;
}

// The recorder's frames for all its connections come through one traversal: a
// live stream of the same recorder whose reader takes nothing at all (a live
// view that stops reading while its pictures wait) must not hold up a download
// beside it. The download is judged by what arrived, picture by picture.
TEST_F(NatDownload, ADownloadComesWholeBesideALiveReaderThatTakesNothing) {
  replaytest::TempDir dir("natslow");
  const fs::path sent = dir.path / "sent.bin";
  // Ten seconds of pictures, sent in five as a recorder paces them; a live
  // stream of grainy pictures, near a megabyte a second.
  DevSim sim({"login.fields.Product-Name=H264DVRKR536", "login.fields.Product-ID-Minor=NONE",
              "download.format=h264", "download.frames=250", "download.pace=0.02",
              "download.dump=" + sent.string(), "rtsp.width=320", "rtsp.height=240",
              "rtsp.noise=100"});
  ASSERT_NE(sim.port(), 0);
  startLab(sim.port());

  // The live reader: an RTSP session with its media interleaved on the relayed
  // connection, which is never read once the media flows. Its small receive
  // buffer leaves the backlog to the relay.
  int live = newSocket();
  int small = 16384;
  ::setsockopt(live, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_EQ(DLL_NATSocket_HostNameConnect(live, "rec1", sim.port(), 10000), NATT_CONNECTED);
  punchlink_test::setBlockingMode(live);
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(sim.port()) + "/live/h264";
  const std::string setup = "SETUP " + url +
                            " RTSP/1.0\r\nCSeq: 1\r\nTransport: "
                            "RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n";
  ASSERT_TRUE(punchlink_test::writeAll(live, setup.data(), setup.size()));
  const std::string setupAnswer = rtspAnswer(live);
  ASSERT_EQ(setupAnswer.rfind("RTSP/1.0 200", 0), 0u) << setupAnswer;
  const size_t at = setupAnswer.find("Session: ");
  ASSERT_NE(at, std::string::npos) << setupAnswer;
  const std::string session = setupAnswer.substr(at + 9, setupAnswer.find(';', at) - at - 9);
  const std::string play =
      "PLAY " + url + " RTSP/1.0\r\nCSeq: 2\r\nSession: " + session + "\r\n\r\n";
  ASSERT_TRUE(punchlink_test::writeAll(live, play.data(), play.size()));
  ASSERT_EQ(rtspAnswer(live).rfind("RTSP/1.0 200", 0), 0u);
  // The media has begun.
  pollfd media{live, POLLIN, 0};
  ASSERT_EQ(::poll(&media, 1, 60000), 1);

  Texts events;
  CQMX_PB pb;
  DownloadRequest request = natRequest(sim.port(), (dir.path / "slow.qmx").string());
  std::strcpy(request.chEndTime, "2009/5/1 10:0:10");
  ASSERT_TRUE(startDownload(pb, events, request));
  ASSERT_TRUE(events.waitForEnd());
  EXPECT_EQ(pb.QMXPB_DL_Stop(101), 1);

  // Every picture the recorder sent is in the file, up to the last one's time.
  const size_t pictures = replaytest::h264AccessUnits(replaytest::readFile(sent)).size();
  ASSERT_EQ(pictures, 250u);
  const auto read = testreader::readStream(dir.path / "slow.qmx");
  EXPECT_EQ(read.error, "");
  size_t video = 0;
  for (const auto& f : read.frames) video += f.get(0x80) == 8 ? 1 : 0;
  EXPECT_EQ(video, pictures);
  // 25 pictures a second: the last one 9.96 s of device time after the first.
  EXPECT_EQ(read.header.lastTimeStamp - read.header.firstTimeStamp, (pictures - 1) * 40);
}

// ---- Through real NAT ----

// The namespace laboratory of the traversal tests (two masquerading routers
// that keep source ports, the rendezvous server on the public side): the
// recorder's simulator and its traversal peer behind one router, this process
// behind the other. Needs root; skips itself where namespaces cannot be made.
class NatLabDownload : public ::testing::Test {
 protected:
  static std::string labScript() {
    const char* src = std::getenv("ORBIS_SOURCE_DIR");
    return std::string(src ? src : ".") + "/tests/punchlink/punchlink_nat_lab.sh";
  }
  static bool enter(const std::string& netns) {
    const int fd = ::open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool done = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    return done;
  }
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
    if (std::system("command -v nft >/dev/null 2>&1 && command -v ip >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "needs ip and nft";
    prefix_ = "rd" + std::to_string(::getpid() % 100000);
    std::system((labScript() + " down " + prefix_ + " >/dev/null 2>&1").c_str());
    if (std::system((labScript() + " up " + prefix_ + " preserve >/dev/null 2>&1").c_str()) != 0) {
      std::system((labScript() + " down " + prefix_ + " >/dev/null 2>&1").c_str());
      GTEST_SKIP() << "network namespaces cannot be made here";
    }
    labUp_ = true;
    home_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(home_, 0);
  }
  void TearDown() override {
    DLL_NATSocket_DeInit();
    if (home_ >= 0) {
      ::setns(home_, CLONE_NEWNET);
      ::close(home_);
    }
    recorder_.reset();
    server_.reset();
    sim_.reset();
    if (labUp_) std::system((labScript() + " down " + prefix_ + " >/dev/null 2>&1").c_str());
  }

  std::string prefix_;
  bool labUp_ = false;
  int home_ = -1;
  std::unique_ptr<DevSim> sim_;
  std::unique_ptr<punchlink_test::PeerProcess> server_, recorder_;
};

TEST_F(NatLabDownload, ARecorderBehindPortPreservingNatDownloadsWhole) {
  replaytest::TempDir dir("natlab");
  const fs::path sent = dir.path / "sent.bin";
  // The simulator starts from this thread, inside the recorder's namespace.
  ASSERT_TRUE(enter(prefix_ + "d"));
  sim_ = std::make_unique<DevSim>(std::vector<std::string>{
      "login.fields.Product-Name=H264DVRKR536", "login.fields.Product-ID-Minor=NONE",
      "download.format=h264", "download.dump=" + sent.string()});
  ASSERT_EQ(::setns(home_, CLONE_NEWNET), 0);
  ASSERT_NE(sim_->port(), 0);
  server_ = std::make_unique<punchlink_test::PeerProcess>(
      "rendezvous_server.py", std::vector<std::string>{"--addr", "198.51.100.10"}, prefix_ + "pub");
  const std::string ready = server_->waitLine("READY");
  ASSERT_FALSE(ready.empty());
  const std::string mainPort = std::to_string(punchlink_test::fieldOf(ready, "main"));
  const std::string holePort = std::to_string(punchlink_test::fieldOf(ready, "hole"));
  recorder_ = std::make_unique<punchlink_test::PeerProcess>(
      "recorder_peer.py",
      std::vector<std::string>{"--server", "198.51.100.10", "--main-port", mainPort, "--hole-port",
                               holePort, "--id", "rec1", "--service-port",
                               std::to_string(sim_->port())},
      prefix_ + "d");
  ASSERT_FALSE(recorder_->waitLine("READY").empty());

  // The viewer: this thread, and the threads the libraries start from it.
  ASSERT_TRUE(enter(prefix_ + "v"));
  punchlink::NattSettings settings;
  settings.serverName = "198.51.100.10";
  settings.serverAddress = "198.51.100.10";
  settings.serverMainPort = static_cast<uint16_t>(std::stoi(mainPort));
  settings.serverHolePort = static_cast<uint16_t>(std::stoi(holePort));
  settings.firstRelayPort = 20000;
  DLL_NATSocket_DeInit();
  punchlink::installSettings(settings);
  ASSERT_EQ(DLL_NATSocket_Init(1), NATT_INIT_OK);

  Texts events;
  CQMX_PB pb;
  DownloadRequest request = natRequest(sim_->port(), (dir.path / "lab.qmx").string());
  ASSERT_TRUE(startDownload(pb, events, request));
  ASSERT_TRUE(events.waitForEnd());
  EXPECT_EQ(pb.QMXPB_DL_Stop(101), 1);
  // The rendezvous server saw the viewer's private address inside its
  // registration and its router's public one on the wire: the connection
  // went through the NAT.
  bool viewerSeen = false;
  for (const std::string& reg : server_->linesWith("EVENT register session=hole")) {
    if (punchlink_test::textOf(reg, "local") != "10.1.0.2") continue;
    viewerSeen = true;
    EXPECT_EQ(punchlink_test::textOf(reg, "public"), "198.51.100.1");
  }
  EXPECT_TRUE(viewerSeen);

  // Every picture the recorder sent is in the file set, behind its index.
  const size_t pictures = replaytest::h264AccessUnits(replaytest::readFile(sent)).size();
  ASSERT_GT(pictures, 0u);
  size_t video = 0;
  const auto read = testreader::readStream(dir.path / "lab.qmx");
  EXPECT_EQ(read.error, "");
  for (const auto& f : read.frames) video += f.get(0x80) == 8 ? 1 : 0;
  EXPECT_EQ(video, pictures);
  EXPECT_EQ(fs::file_size(dir.path / "lab.idx"), read.frames.size() * 36);
}

}  // namespace
