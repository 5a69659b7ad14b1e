// Replaycore's download road below Replayhub: its login and command client
// against the device simulator, the helpers only Replaycore has, the download
// readers on byte streams made here, and a download through NAT traversal
// (Punchlink's rendezvous server and recorder peer on loopback).
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>

#include "platform/net/net.h"
#include "punchlink_loopback.h"
#include "replaycore/client/command_client.h"
#include "replaycore/download/download_reader.h"
#include "replaycore/playback_manager.h"
#include "replaycore/replay_fixtures.h"
#include "streamcore/protocol_devsim.h"

namespace {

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
std::vector<Assembled> assemble(DownloadFormat format, uint8_t streamFormat,
                                const std::string& stream) {
  DownloadReader reader(format);
  EXPECT_EQ(reader.Init(), 1);
  streamcore::MediaDataHolder& holder = *reader.pMediaDataHolder;
  holder.AllocVideoBuffer();
  holder.AllocAudioBuffer();
  streamcore::MediaDataRec& rec = *holder.pMediaDataRec;
  rec.bStreamFormat = streamFormat;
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

TEST(DownloadReaders, OverlongAudioEndsTheStream) {
  std::string stream = h264Picture(true, 0) + h264Header(0x0F0C, 9000, 0) + std::string(64, 'a');
  const auto got = assemble(DownloadFormat::H264Marked, streamcore::kStreamH264, stream);
  ASSERT_EQ(got.size(), 1u);  // the picture before it
  EXPECT_TRUE(got[0].video);
}

// ---- Through NAT ----

class NatDownload : public punchlink_test::Loopback {};

TEST_F(NatDownload, ARecorderBehindNatIsReachedByItsName) {
  replaytest::TempDir dir("natdl");
  DevSim sim({"login.fields.Product-Name=H264DVRKR536", "login.fields.Product-ID-Minor=NONE",
              "download.format=h264"});
  ASSERT_NE(sim.port(), 0);
  startServer();
  startRecorder({"--service-port", std::to_string(sim.port())});
  // The library initialised itself with its defaults when it was loaded.
  DLL_NATSocket_DeInit();
  initLibrary();

  struct Events {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> texts;
    static int onEvent(long, long code, long text, long user) {
      auto* self = reinterpret_cast<Events*>(user);
      if (code != QMXPB_CALL_DL_NOTIFY || !text) return 0;
      std::lock_guard hold(self->mutex);
      self->texts.emplace_back(reinterpret_cast<const char*>(text));
      self->changed.notify_all();
      return 0;
    }
  } events;
  CQMX_PB pb;
  QMXPB_CALLBACKS callbacks{nullptr, nullptr, &Events::onEvent, reinterpret_cast<long>(&events)};
  ASSERT_EQ(pb.QMXPB_Initial(reinterpret_cast<long>(&callbacks)), 1);

  DownloadRequest request{};
  std::strcpy(request.chUser, "admin");
  std::strcpy(request.chPassword, "1234");
  std::strcpy(request.chHost, "NAT:rec1");
  request.wPort = sim.port();
  request.bChannel = 1;
  std::strcpy(request.chStartTime, "2009/5/1 10:0:0");
  std::strcpy(request.chEndTime, "2009/5/1 10:0:2");
  const std::string target = (dir.path / "nat.qmx").string();
  std::strcpy(request.chTargetPath, target.c_str());
  request.dwMinFreeMB = 1;
  long id = 101;
  ASSERT_EQ(pb.QMXPB_DL_Add(reinterpret_cast<long>(&id), reinterpret_cast<long>(&request),
                            sizeof request, 0),
            1);
  {
    std::unique_lock hold(events.mutex);
    ASSERT_TRUE(events.changed.wait_for(hold, std::chrono::seconds(60), [&] {
      return !events.texts.empty() && events.texts.back().rfind("Status=download_end", 0) == 0;
    }));
    EXPECT_EQ(events.texts.front().rfind("Status=download_first\nFile.Path=" + target, 0), 0u);
  }
  EXPECT_EQ(pb.QMXPB_DL_Stop(101), 1);
  EXPECT_EQ(pb.QMXPB_DL_Stop(101), 0);
  EXPECT_GT(replaytest::readFile(dir.path / "nat.qmx").size(), 1000u);
}

}  // namespace
