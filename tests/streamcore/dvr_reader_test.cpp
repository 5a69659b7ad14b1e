// The family-2 reader on its own against the device simulator's recorder: the
// second login by model and firmware, the stream requests, and frames assembled
// from the recorder's framed stream, with its faults.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/net/net.h"
#include "protocol_devsim.h"
#include "streamcore/protocol/dvr/dvr_live_reader.h"

namespace {

using namespace streamcore;
using protocol_test::DevSim;

// These three values together decide which blocks the login reads, how the channel is numbered and
// which header the video carries, so the tables below vary them as one unit.
struct Device {
  uint16_t type;
  const char* product;
  const char* firmware;
};

std::unique_ptr<DevSim> recorder(const Device& d, std::vector<std::string> more = {}) {
  more.push_back("dvr2.fps=20");
  more.push_back(std::string("login.fields.Product-ID=\"") + d.product + "\"");
  more.push_back(std::string("login.fields.Firmware-Version=\"") + d.firmware + "\"");
  return std::make_unique<DevSim>(more);
}

// Fills the record with what an earlier login would have left there: session id, product and
// firmware. That lets the second login run alone. A failed step is only reported, not thrown, so
// the reader is handed back in any case.
std::unique_ptr<DvrLiveReader> readerFor(const DevSim& sim, const Device& d) {
  auto reader = std::make_unique<DvrLiveReader>();
  EXPECT_EQ(reader->Init(), 1);
  MediaDataRec& m = *reader->pMediaDataHolder->pMediaDataRec;
  protocol_test::pointAt(m, sim.port(), "admin", "1234");
  m.wWebServer = d.type;
  // Channel 1 is sent as CH=0 to types 7, 8 and 9 but as CH=1 to type 2, which the login table
  // spells out.
  m.dwChannel = 1;
  m.bStreamFormat = kStreamMjpeg;
  std::snprintf(m.chSessionId, sizeof m.chSessionId, "5A3C9E01");
  std::snprintf(m.chProductId, sizeof m.chProductId, "%s", d.product);
  std::snprintf(m.chFirmwareVersion, sizeof m.chFirmwareVersion, "%s", d.firmware);
  // Both buffers have to exist before the first receive, since frames are put together in them;
  // tests without audio allocate the audio buffer as well.
  EXPECT_EQ(reader->pMediaDataHolder->AllocVideoBuffer(), 1);
  EXPECT_EQ(reader->pMediaDataHolder->AllocAudioBuffer(), 1);
  return reader;
}

TEST(DvrReader, LoginByModelAndFirmware) {
  struct Case {
    Device device;
    uint8_t resolution, quality;
    std::vector<std::string> targets;
    uint8_t family1Header;
    uint32_t infFlags;
    const char* title;
  };
  // Models and firmware part here. The 529K at 1046 and the 521K at 1040 are asked for INF and
  // SYSTEM, the 847K at 1030 for SYSTEM, and the 527K at 1020 for neither. A login that skips
  // SYSTEM leaves the title empty, and one that skips INF leaves the flags at 0. Resolution and
  // quality are translated too: on type 2, resolution 0 goes out as RES=1 and quality 3 as QUA=2.
  const Case cases[] = {
      {{7, "529K", "1046"},
       1,
       2,
       {"/GetSysCfg.cgi?Option=INF&Size=44&Cookie=5A3C9E01",
        "/GetSysCfg.cgi?Option=SYSTEM&Size=36&Cookie=5A3C9E01",
        "/Getdeviceinfo.cgi?Cookie=5A3C9E01&NEWHR=2&RES=0&QUA=1&CH=0"},
       1,
       1,
       "FrontDVR"},
      {{2, "847K", "1030"},
       0,
       3,
       {"/GetSysCfg.cgi?Option=SYSTEM&Size=36&Cookie=5A3C9E01",
        "/Getdeviceinfo.cgi?Cookie=5A3C9E01&RES=1&QUA=2&CH=1"},
       0,
       0,
       "FrontDVR"},
      {{8, "527K", "1020"},
       3,
       0,
       {"/Getdeviceinfo.cgi?Cookie=5A3C9E01&RES=0&QUA=0&CH=0"},
       0,
       0,
       ""},
      {{9, "521K", "1040"},
       2,
       7,
       {"/GetSysCfg.cgi?Option=INF&Size=44&Cookie=5A3C9E01",
        "/GetSysCfg.cgi?Option=SYSTEM&Size=36&Cookie=5A3C9E01",
        "/Getdeviceinfo.cgi?Cookie=5A3C9E01&RES=1&QUA=1&CH=0"},
       0,
       1,
       "FrontDVR"},
      {{14, "572N", "1050"}, 1, 1, {"/Getdeviceinfo.cgi"}, 0, 0, ""},
      {{16, "6KT PM", "1050"}, 1, 1, {"/Getdeviceinfo.cgi?SessionID=5A3C9E01"}, 1, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device.product);
    auto sim = recorder(c.device);
    ASSERT_NE(sim->port(), 0);
    auto reader = readerFor(*sim, c.device);
    MediaDataRec& m = *reader->pMediaDataHolder->pMediaDataRec;
    m.bResolution = c.resolution;
    m.bQuality = c.quality;
    // Video alone is asked for, so the login must leave the audio socket unopened, as checked
    // below.
    m.bMedia = kMediaVideo;
    ASSERT_EQ(reader->Login(*reader->pMediaDataHolder), 1);
    EXPECT_EQ(m.bFamily1Header, c.family1Header);
    EXPECT_EQ(m.dwInfFlags, c.infFlags);
    EXPECT_STREQ(m.chDeviceTitle, c.title);
    // The device information: one master and two slaves on the bus.
    const DvrFamilyConfig& cfg = *reader->holder()->pFamilyConfig;
    EXPECT_EQ(cfg.nLifeTime, 3600);
    EXPECT_EQ(cfg.bMasterCount, 1);
    EXPECT_EQ(cfg.aMaster[0].bType, 11);
    EXPECT_EQ(cfg.bSlaveCount, 2);
    EXPECT_EQ(cfg.aSlave[0].bType, 18);
    EXPECT_EQ(m.dwLegacyUserLevel, 60u);
    EXPECT_NE(m.hVideoSocket, platform::net::kNoSocket);
    EXPECT_EQ(m.hAudioSocket, platform::net::kNoSocket);

    // One request more than the targets listed: the last is the one that opens the video stream,
    // and it must come after all the configuration reads.
    auto requests = sim->waitForRequests(c.targets.size() + 1);
    ASSERT_EQ(requests.size(), c.targets.size() + 1);
    for (size_t i = 0; i < c.targets.size(); ++i) EXPECT_EQ(requests[i].target, c.targets[i]);
    const std::string video =
        c.device.type == 16 ? "/Getvideo.cgi?SessionID=5A3C9E01" : "/Getvideo.cgi?Cookie=5A3C9E01";
    EXPECT_EQ(requests.back().target, video);
    // The Host header is sent with nothing after it, and this pins those exact bytes.
    EXPECT_NE(requests.back().head.find("\r\nHost: \r\n"), std::string::npos);
  }
}

TEST(DvrReader, LoginFailures) {
  const Device d{7, "529K", "1046"};
  // A block the login needs that cannot be read.
  auto sim = recorder(d, {"dvr2.faults=[{\"kind\": \"wrong_size\", \"option\": \"SYSTEM\"}]"});
  auto reader = readerFor(*sim, d);
  // A block that fails gives a code of its own, distinct from the 0 for a recorder that cannot be
  // reached.
  EXPECT_EQ(reader->Login(*reader->pMediaDataHolder), kDvrLoginBlockFailed);

  // The recorder refuses the session.
  sim = recorder(d);
  reader = readerFor(*sim, d);
  // The recorder knows the session 5A3C9E01; another id makes it turn down the first block read,
  // which shows up as the same block failure.
  std::snprintf(reader->pMediaDataHolder->pMediaDataRec->chSessionId, 64, "0000");
  EXPECT_EQ(reader->Login(*reader->pMediaDataHolder), kDvrLoginBlockFailed);

  // Nothing listens for the stream.
  protocol_test::DeadPort dead;
  // Type 14 reads no configuration block, so the dead port cannot appear as a block failure and
  // the login ends with 0.
  reader = readerFor(*sim, {14, "572N", "1050"});
  reader->pMediaDataHolder->pMediaDataRec->dwPort = dead.port();
  EXPECT_EQ(reader->Login(*reader->pMediaDataHolder), 0);
}

// The picture size of a baseline JPEG from its SOF0 segment.
bool jpegSize(const uint8_t* p, size_t n, int& w, int& h) {
  // The walk starts behind the two bytes of the start marker. A segment's length counts its own
  // two bytes but not the marker, so the next marker lies at i + 2 + len: a length of 16 moves on
  // by 18. In SOF0 one precision byte comes first, which puts the height at i + 5 and the width at
  // i + 7. The bound keeps p[i + 8] inside the data.
  for (size_t i = 2; i + 9 < n;) {
    if (p[i] != 0xFF) return false;
    const uint8_t marker = p[i + 1];
    const size_t len = (p[i + 2] << 8) | p[i + 3];
    if (marker == 0xC0) {
      h = (p[i + 5] << 8) | p[i + 6];
      w = (p[i + 7] << 8) | p[i + 8];
      return true;
    }
    i += 2 + len;
  }
  return false;
}

// Feeds the reader like the network thread: a receive each time the socket is
// readable. Returns the last result once `frames` frames were complete, or on
// the first result other than 1.
int receive(DvrLiveReader& reader, int frames, std::vector<std::vector<uint8_t>>* got = nullptr,
            std::vector<uint32_t>* stamps = nullptr, int quietLimit = 0) {
  MediaDataHolder& holder = *reader.pMediaDataHolder;
  MediaDataRec& m = *holder.pMediaDataRec;
  int done = 0, quiet = 0;
  for (int pass = 0; pass < 20000; ++pass) {
    // Results made here rather than by the reader: 0 when the socket is already gone, -2 when it
    // does not turn readable within 5 seconds, and -3 when 20000 passes were not enough. The
    // limits keep a stalled stream from hanging the test.
    if (m.hVideoSocket == platform::net::kNoSocket) return 0;
    const auto wait = platform::net::waitReadable(m.hVideoSocket, 5000);
    if (wait != platform::net::Wait::Ready) return -2;
    const int r = reader.ComposeImageFrame(holder);
    // A -1 means that nothing was read this time. Without a quietLimit such passes are skipped;
    // with one, the pass that reaches it ends the loop. quiet is not set back by a good read, so
    // it counts over the whole call.
    if (r == -1 && quietLimit && ++quiet >= quietLimit) return -1;
    if (r != 1 && r != -1) return r;
    if (r != 1) continue;
    // One receive may bring only part of a frame, so a result of 1 is not yet a picture; the ready
    // flag decides.
    if (!m.bImageFrameReady) continue;
    // The frame is copied out at once, as the pointer and length in the record describe the
    // current frame and will change with the next.
    if (got) got->emplace_back(m.pCurrVideoRec, m.pCurrVideoRec + m.dwImageStrmLen);
    if (stamps) stamps->push_back(m.dwImageTimeStamp);
    if (++done == frames) return 1;
  }
  return -3;
}

TEST(DvrReader, FramesOfTheRightSize) {
  struct Case {
    Device device;
    uint8_t resolution;
    const char* info;
    int width, height;
  };
  // The video mode sets the height: 240 lines for mode 0 and 288 for mode 1 on the 847K, 228 and
  // 276 on the others. The resolution sets the width, 352 or 704 on the 847K and 320 or 640
  // elsewhere.
  const Case cases[] = {
      {{2, "847K", "1030"}, 1, "VIDEOMODE=0;", 704, 240},
      {{2, "847K", "1030"}, 0, "VIDEOMODE=1;", 352, 288},
      {{7, "529K", "1040"}, 0, "VIDEOMODE=0;", 320, 228},
      {{9, "521K", "1020"}, 3, "VIDEOMODE=1;", 640, 276},
      // Newer firmware of the first models: the family-1 header on the video.
      {{7, "529K", "1046"}, 1, "VIDEOMODE=0;", 640, 228},
      {{16, "6KT PM", "1050"}, 0, "VIDEOMODE=1;", 320, 276},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.device.product) + " " + c.info);
    auto sim = recorder(c.device, {std::string("dvr2.device_info=\"") + c.info + "\""});
    auto reader = readerFor(*sim, c.device);
    MediaDataRec& m = *reader->pMediaDataHolder->pMediaDataRec;
    m.bResolution = c.resolution;
    ASSERT_EQ(reader->Login(*reader->pMediaDataHolder), 1);
    std::vector<std::vector<uint8_t>> frames;
    std::vector<uint32_t> stamps;
    ASSERT_EQ(receive(*reader, 4, &frames, &stamps), 1);
    for (const auto& f : frames) {
      ASSERT_GT(f.size(), 4u);
      // FF D8 opens a JPEG and FF D9 closes it. Finding both at the very ends shows that no record
      // header is left in front and no padding behind, so dwImageStrmLen is exact.
      EXPECT_EQ(f[0], 0xFF);
      EXPECT_EQ(f[1], 0xD8);
      EXPECT_EQ(f[f.size() - 2], 0xFF);
      EXPECT_EQ(f[f.size() - 1], 0xD9);
      int w = 0, h = 0;
      ASSERT_TRUE(jpegSize(f.data(), f.size(), w, h));
      EXPECT_EQ(w, c.width);
      EXPECT_EQ(h, c.height);
    }
    // Neighbouring frames may share a stamp, so the check allows equal values and forbids just a
    // step back.
    for (size_t i = 1; i < stamps.size(); ++i) EXPECT_GE(stamps[i], stamps[i - 1]);
    EXPECT_EQ(m.bVideoFlag, 1);
    EXPECT_EQ(m.bPacketKind, kPacketVideo);
    EXPECT_EQ(m.bDeviceTimeValid, 1);
    EXPECT_GE(m.stDeviceTime.wYear, 2024);
    EXPECT_EQ(m.bStatusMaskAValid, 1);
    EXPECT_EQ(m.wStatusMaskA, 1);
  }
}

TEST(DvrReader, StreamFaults) {
  const Device d{2, "847K", "1030"};
  {
    SCOPED_TRACE("lying length");
    auto sim = recorder(d, {"dvr2.faults=[{\"kind\": \"lying_length\", \"after\": 2}]"});
    auto reader = readerFor(*sim, d);
    ASSERT_EQ(reader->Login(*reader->pMediaDataHolder), 1);
    std::vector<std::vector<uint8_t>> frames;
    // 100 frames are far more than will come, so it is the fault that ends the loop. The stream is
    // framed by its lengths; once one is false the next header cannot be found, and the reader
    // gives up the socket and marks the channel for removal.
    EXPECT_EQ(receive(*reader, 100, &frames), 0);
    EXPECT_EQ(frames.size(), 2u);
    const MediaDataRec& m = *reader->pMediaDataHolder->pMediaDataRec;
    EXPECT_EQ(m.bRemoveFlag, 1);
    EXPECT_EQ(m.bRenderError, 1);
    EXPECT_EQ(m.hVideoSocket, platform::net::kNoSocket);
  }
  {
    SCOPED_TRACE("closed inside a record");
    auto sim = recorder(d, {"dvr2.faults=[{\"kind\": \"close_mid_frame\", \"after\": 1}]"});
    auto reader = readerFor(*sim, d);
    ASSERT_EQ(reader->Login(*reader->pMediaDataHolder), 1);
    std::vector<std::vector<uint8_t>> frames;
    // The peer's close is no socket error: nothing read, the channel left to its
    // silence timers.
    EXPECT_EQ(receive(*reader, 100, &frames, nullptr, 5), -1);
    // A socket closed by the peer stays readable, so each wait returns at once and each receive
    // reads nothing. Five such passes end the loop with -1. The record cut in half must not be
    // offered as a second frame.
    EXPECT_EQ(frames.size(), 1u);
    const MediaDataRec& m = *reader->pMediaDataHolder->pMediaDataRec;
    EXPECT_EQ(m.bRemoveFlag, 0);
    EXPECT_EQ(m.bImageFrameReady, 0);
  }
}

TEST(DvrReader, AudioBesideTheVideo) {
  const Device d{7, "529K", "1046"};
  auto sim = recorder(d);
  auto reader = readerFor(*sim, d);
  MediaDataHolder& holder = *reader->pMediaDataHolder;
  MediaDataRec& m = *holder.pMediaDataRec;
  // Asking for both media makes the login open a second socket for the sound; the two streams are
  // then received apart, each with its own call.
  m.bMedia = kMediaVideoAudio;
  m.bAudioFormat = 3;
  ASSERT_EQ(reader->Login(holder), 1);
  ASSERT_NE(m.hAudioSocket, platform::net::kNoSocket);
  std::vector<uint32_t> stamps;
  for (int pass = 0; pass < 2000 && stamps.size() < 5; ++pass) {
    ASSERT_EQ(platform::net::waitReadable(m.hAudioSocket, 5000), platform::net::Wait::Ready);
    ASSERT_EQ(reader->ComposeAudioFrame(holder), 1);
    if (!m.bAudioFrameReady) continue;
    // A 64-byte stream head, then the nibbles of 256 samples.
    ASSERT_EQ(m.dwAudioStrmLen, 64u + 128u);
    EXPECT_EQ(m.pAudioFrame[0], 0x00);
    EXPECT_EQ(m.pAudioFrame[2], 0x01);
    EXPECT_EQ(m.pAudioFrame[3], 0xC0);
    stamps.push_back(m.dwAudioTimeStamp);
  }
  // Guards the loop below: had the passes run out with fewer stamps, comparing neighbours would
  // prove little or nothing.
  ASSERT_EQ(stamps.size(), 5u);
  // 256 samples at 8000 Hz: 32 ms apart.
  for (size_t i = 1; i < stamps.size(); ++i) EXPECT_EQ(stamps[i] - stamps[i - 1], 32u);
  EXPECT_EQ(m.bPacketKind, kPacketAudio);
  // The video goes on beside it.
  ASSERT_EQ(receive(*reader, 2), 1);
}

}  // namespace
