// The older video servers and binary devices through CQMX_LIVE alone, against
// the device simulator: login with the encoder configuration, pictures of the
// right size over each transport, audio, the keep-alive and close datagrams,
// the silence and loss reports under the test clock, and devices that lie about
// their lengths or answer short.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "live_fixture.h"

namespace {

using protocol_test::DevSim;

using livetest::waitUntil;

// A video server of type 1; its login names no stream format.
std::vector<std::string> server(std::vector<std::string> more = {}) {
  // The list is taken by value, so the settings can be appended without changing the caller's.
  more.push_back("login.fields.Product-ID=\"842\"");
  more.push_back("login.omit=[\"Stream-Format\"]");
  bool configured = false;
  // rfind with position 0 tests for a prefix. Both "server={...}" and "server.faults=..." count as
  // configuring the server, and the empty default is then left out.
  for (const std::string& s : more) configured = configured || s.rfind("server", 0) == 0;
  if (!configured) more.push_back("server={}");
  return more;
}

// Works like server() with the prefix "binary", but adds no login fields; a case that goes through
// the HTTP login supplies its own Product-ID.
std::vector<std::string> binary(std::vector<std::string> more = {}) {
  bool configured = false;
  for (const std::string& s : more) configured = configured || s.rfind("binary", 0) == 0;
  if (!configured) more.push_back("binary={}");
  return more;
}

// The tag may fill its array without a terminating zero, so the length is bounded by the array
// size.
std::string tagOf(const BitsInfoBlock& b) {
  return std::string(b.chModelTag, strnlen(b.chModelTag, sizeof b.chModelTag));
}

class LiveLegacyTest : public livetest::LiveFixture {
 protected:
  // Starts the engine and logs in, with the channel delivering to the fixture's recorder. The
  // result -1000 marks a failed QMX_Initial, apart from the 0 and 1 of a login. A deviceType of 0
  // leaves the type to be learned; the login writes the type it settled on back into wWebServer.
  int login(const DevSim& sim, LoginBlock& block, long& channel, uint16_t deviceType = 0) {
    if (initial() != 1) return -1000;
    block.wWebServer = deviceType;
    return loginTo(sim, block, channel);
  }
};

// Each case has its own simulator and its own engine session. The recorder is cleared first,
// because the counts waited for below would otherwise include the previous case.
TEST_F(LiveLegacyTest, ServerOverEachTransportAndFormat) {
  struct Case {
    const char* name;
    uint8_t format, transport, media, resolution;
    uint16_t width, height;
    uint8_t codecClass;
  };
  const Case cases[] = {
      {"mpeg4 tcp with audio", 0, 0, 1, 0, 352, 240, kCodecClassMpeg4Server},
      {"mpeg4 udp with audio", 0, 1, 1, 2, 352, 240, kCodecClassMpeg4Server},
      {"mjpeg tcp", 1, 0, 0, 0, 352, 240, kCodecClassMjpeg},
      {"mjpeg udp full size", 1, 1, 0, 1, 704, 480, kCodecClassMjpeg},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    DevSim sim(server());
    ASSERT_NE(sim.port(), 0);
    LoginBlock block{};
    block.bStreamFormat = c.format;
    block.bTransport = c.transport;
    block.bMedia = c.media;
    block.bResolution = c.resolution;
    block.bQuality = 3;
    long channel = 0;
    ASSERT_EQ(login(sim, block, channel), 1) << block.nResult;
    // The block went in with type 0, so this 1 was learned from the login answer.
    EXPECT_EQ(block.wWebServer, 1);
    EXPECT_EQ(block.bPixelFormat, 1);
    EXPECT_EQ(block.wImageWidth, c.width);
    EXPECT_EQ(block.wImageHeight, c.height);
    EXPECT_EQ(block.bVideoSystem, 0);
    // The serial device the stream answer named.
    EXPECT_EQ(block.nVideoInputCount, 1);
    EXPECT_EQ(block.videoInputs[0].bProtocol, 11);
    EXPECT_EQ(block.videoInputs[0].bAddress, 1);
    EXPECT_EQ(block.videoInputs[0].nBaudRate, 9600);

    // The encoder configuration the server was given: the mode's sizes and the
    // quality byte of the stream format.
    std::string penta;
    // Searches the simulator's request log for the configuration write; if there were several, the
    // last body is kept. Without any, the size check below fails before a byte is indexed.
    for (const auto& r : sim.requests())
      if (r.path == "/SetSysCfg.cgi" && r.query.find("Option=PENTA") != std::string::npos)
        penta = r.body;
    ASSERT_EQ(penta.size(), 168u);
    // Resolutions 1 and 3 count as full size, though the cases above use only 0, 1 and 2.
    const bool full = c.resolution == 1 || c.resolution == 3;
    EXPECT_EQ(static_cast<uint8_t>(penta[15]), full ? 44 : 22);
    // The quality byte sits at a different place for each stream format: with bQuality 3, offset
    // 17 must hold 10 for format 0, and offset 97 must hold 30 for format 1.
    if (c.format == 0) {
      EXPECT_EQ(static_cast<uint8_t>(penta[17]), 10);
    }
    if (c.format == 1) {
      EXPECT_EQ(static_cast<uint8_t>(penta[97]), 30);
    }

    // Decoded pictures and undecoded blocks arrive through separate callbacks, so both are waited
    // for; audio is waited for only when the case asked for it, as it would otherwise never come.
    ASSERT_TRUE(waitUntil(
        [&] {
          return calls.imageCount() >= 3 && calls.bitsCount() >= 3 &&
                 (c.media == 0 || calls.audioCount() >= 3);
        },
        20000));
    std::lock_guard g(calls.lock);
    const RawImageInfoBlock& img = calls.images.back();
    EXPECT_EQ(img.nWidth, c.width);
    EXPECT_EQ(img.nHeight, c.height);
    // Blocks of another codec class are skipped in the loop, so this flag keeps the test from
    // passing when no video block came at all.
    bool sawVideo = false;
    for (const BitsInfoBlock& b : calls.bits) {
      if (b.bCodecClass != c.codecClass) continue;
      sawVideo = true;
      EXPECT_EQ(tagOf(b), "842");
      EXPECT_EQ(b.bDeviceTimeValid, 1);
      EXPECT_GE(b.stDeviceTime.wYear, 2020);
    }
    EXPECT_TRUE(sawVideo);
    if (c.media == 1) {
      const RawAudioInfoBlock& a = calls.audio.back();
      EXPECT_EQ(a.wfx.nSamplesPerSec, 8000u);
      EXPECT_EQ(a.wfx.wBitsPerSample, 16);
      // ADPCM here packs two samples into a byte: 256 bytes give 512 samples, and at 16 bits each
      // that makes 1024 bytes.
      EXPECT_EQ(a.dwLength, 1024u);  // 256 ADPCM bytes behind the 64-byte head
    }
    live.QMX_Exit();
  }
}

TEST_F(LiveLegacyTest, ServerKeepAliveAndCloseDatagrams) {
  DevSim sim(server());
  LoginBlock block{};
  block.bStreamFormat = 1;
  long channel = 0;
  ASSERT_EQ(login(sim, block, channel), 1) << block.nResult;
  ASSERT_TRUE(waitUntil([&] { return calls.imageCount() >= 2; }, 20000));
  // At 20 times the speed, five seconds pass in a quarter of a second. The scale is raised only
  // after pictures have arrived, so the login itself runs at normal speed; TearDown restores it.
  platform::setTimeScale(20);  // five seconds of the channel's clock go by quickly
  // Counts the logged datagrams that contain the text; it reads the log afresh on each call, so it
  // can be polled.
  auto datagrams = [&](const char* text) {
    int n = 0;
    for (const auto& r : sim.requests())
      if (r.method == "DATAGRAM" && r.body.find(text) != std::string::npos) ++n;
    return n;
  };
  // Two datagrams are needed to show that the keep-alive repeats and is not sent just once at the
  // start.
  ASSERT_TRUE(waitUntil([&] { return datagrams("Session: 5A3C9E01\r\n") >= 2; }, 20000));
  // Checked before QMX_Stop, so the close datagram found afterwards can be put down to the stop.
  EXPECT_EQ(datagrams("Connection: Close"), 0);
  EXPECT_EQ(live.QMX_Stop(static_cast<unsigned char>(channel)), 1);
  EXPECT_TRUE(waitUntil([&] { return datagrams("Connection: Close\r\n") == 1; }, 10000));
}

TEST_F(LiveLegacyTest, ServerLoginRefusals) {
  struct Case {
    const char* name;
    std::vector<std::string> settings;
    bool configured;  // the encoder configuration was written before the refusal
  };
  // The first four cases must fail before the configuration is written back; the missing stream
  // port is noticed only after that write.
  const Case cases[] = {
      {"a PENTA record one byte short", server({"server.faults=[{\"kind\": \"wrong_size\"}]"}),
       false},
      {"a PENTA answer longer than the record",
       server({"server.faults=[{\"kind\": \"long_answer\"}]"}), false},
      {"another maker's server", server({"server.maker=\"OTHER\""}), false},
      {"a profile the viewer does not know", server({"server.penta_profile=5"}), false},
      {"no stream port", server({"server.omit=[\"STREAM-PORT\"]"}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DevSim sim(c.settings);
    LoginBlock block{};
    long channel = 0;
    EXPECT_EQ(login(sim, block, channel), 0);
    EXPECT_EQ(block.nResult, -100);
    // Nothing half-read went back into the server.
    int writes = 0;
    // The comparison adds 1 for each configuration write and 0 for other requests.
    for (const auto& r : sim.requests()) writes += r.path == "/SetSysCfg.cgi";
    EXPECT_EQ(writes, c.configured ? 1 : 0);
    live.QMX_Exit();
  }
  // A re-login keeps the server's configuration as it is.
  DevSim sim(server({"server.faults=[{\"kind\": \"wrong_size\"}]"}));
  // The simulator has the same short record that made the first case fail. The login succeeds now
  // because, with bReLogin set, no SysCfg request is made and the faulty record is never fetched.
  LoginBlock block{};
  block.bReLogin = 1;
  long channel = 0;
  ASSERT_EQ(login(sim, block, channel), 1) << block.nResult;
  for (const auto& r : sim.requests()) EXPECT_EQ(r.path.find("SysCfg"), std::string::npos);
}

TEST_F(LiveLegacyTest, BinaryDevicePictures) {
  struct Case {
    const char* name;
    uint16_t loginType;  // 3 skips the HTTP login
    std::vector<std::string> settings;
    uint16_t type;
  };
  // The first case passes type 3 in and must get it back; the second passes 0 and must learn type
  // 10 from the Product-ID.
  const Case cases[] = {
      {"type given", 3, binary({"binary.video_system=\"P\""}), 3},
      {"type learned at login", 0, binary({"login.fields.Product-ID=\"863Z\""}), 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    DevSim sim(c.settings);
    LoginBlock block{};
    block.bMedia = 1;  // these devices have no audio: video alone is streamed
    long channel = 0;
    ASSERT_EQ(login(sim, block, channel, c.loginType), 1) << block.nResult;
    EXPECT_EQ(block.wWebServer, c.type);
    // The login corrects the block to what the device can deliver: the audio asked for is taken
    // back, and the stream format changes from the 0 of the empty block to 1.
    EXPECT_EQ(block.bMedia, 0);
    EXPECT_EQ(block.bStreamFormat, 1);
    EXPECT_EQ(block.nVideoInputCount, 2);
    EXPECT_EQ(block.videoInputs[0].bProtocol, 12);
    EXPECT_EQ(block.videoInputs[0].bAddress, 1);
    EXPECT_EQ(block.videoInputs[0].nBaudRate, 2400);
    EXPECT_EQ(block.cameras[0].bProtocol, 12);
    // Only the first case configures the simulator's video system, so only there is the resulting
    // value checked.
    if (c.loginType == 3) {
      EXPECT_EQ(block.bVideoSystem, 1);
    }

    ASSERT_TRUE(
        waitUntil([&] { return calls.imageCount() >= 3 && calls.bitsCount() >= 3; }, 20000));
    std::lock_guard g(calls.lock);
    EXPECT_EQ(calls.images.back().nWidth, 320);
    EXPECT_EQ(calls.images.back().nHeight, 240);
    EXPECT_EQ(calls.bits.back().bCodecClass, kCodecClassMjpeg);
    EXPECT_EQ(tagOf(calls.bits.back()), "847K");
    const std::vector<uint8_t>& jpeg = calls.bitsData.back();
    // The size is asserted first because the next two lines index the data. FF D8 is the marker
    // that opens a JPEG picture.
    ASSERT_GE(jpeg.size(), 2u);
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
    live.QMX_Exit();
  }
}

// Device type 3 skips the HTTP login, so the fault meets the device's own protocol directly. Both
// a truncated answer and a refusal must end in the same -100.
TEST_F(LiveLegacyTest, BinaryLoginRefusals) {
  for (const char* fault : {"short_answer", "refuse"}) {
    SCOPED_TRACE(fault);
    DevSim sim(binary({std::string("binary.faults=[{\"kind\": \"") + fault + "\"}]"}));
    LoginBlock block{};
    long channel = 0;
    EXPECT_EQ(login(sim, block, channel, 3), 0);
    EXPECT_EQ(block.nResult, -100);
    live.QMX_Exit();
  }
}

// Silence and loss: the same codes and timings as current devices, under the
// test clock.
TEST_F(LiveLegacyTest, SilenceAndLossAreReported) {
  struct Case {
    const char* name;
    std::vector<std::string> settings;
    uint16_t loginType;
    uint8_t transport;
    std::vector<long> codes;
  };
  // The order of the codes matters. The five-second timeout comes first in each case, even when
  // the device closes the connection; after it, TCP ends in a disconnect, while UDP reports
  // QMX_CALL_ADJUST_CONNECT.
  const Case cases[] = {
      {"server tcp silent",
       server({"server={\"faults\": [{\"kind\": \"silence\", \"after\": 10}]}"}),
       0,
       0,
       {QMX_CALL_TIMEOUT5S, QMX_CALL_DISCONNECT}},
      {"server udp silent",
       server({"server={\"faults\": [{\"kind\": \"silence\", \"after\": 10}]}"}),
       0,
       1,
       {QMX_CALL_TIMEOUT5S, QMX_CALL_ADJUST_CONNECT}},
      {"server closes mid-frame",
       server({"server={\"faults\": [{\"kind\": \"close_mid_frame\", \"after\": 10}]}"}),
       0,
       0,
       {QMX_CALL_TIMEOUT5S, QMX_CALL_DISCONNECT}},
      {"binary silent",
       binary({"binary={\"faults\": [{\"kind\": \"silence\", \"after\": 10}]}"}),
       3,
       0,
       {QMX_CALL_TIMEOUT5S, QMX_CALL_DISCONNECT}},
      {"binary closes mid-frame",
       binary({"binary={\"faults\": [{\"kind\": \"close_mid_frame\", \"after\": 10}]}"}),
       3,
       0,
       {QMX_CALL_TIMEOUT5S, QMX_CALL_DISCONNECT}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    DevSim sim(c.settings);
    LoginBlock block{};
    block.bStreamFormat = 1;
    block.bTransport = c.transport;
    long channel = 0;
    ASSERT_EQ(login(sim, block, channel, c.loginType), 1) << block.nResult;
    // Pictures must have arrived before the clock is sped up, which shows that the channel was
    // working and keeps the login out of the faster time.
    ASSERT_TRUE(waitUntil([&] { return calls.imageCount() >= 5; }, 20000));
    platform::setTimeScale(25);
    // Waits for at least the expected number of codes; the comparison of the whole list then also
    // fails on a surplus or a wrongly ordered one.
    ASSERT_TRUE(waitUntil([&] { return calls.codes().size() >= c.codes.size(); }, 20000));
    EXPECT_EQ(calls.codes(), c.codes);
    // The channel has already ended with its last report, so there is nothing left to stop and the
    // answer is 0.
    EXPECT_EQ(live.QMX_Stop(static_cast<unsigned char>(channel)), 0);
    live.QMX_Exit();
    // Set back here as well as in TearDown, since the next case logs in within the same test and
    // needs the normal speed.
    platform::setTimeScale(1.0);
  }
}

// Devices that lie about their lengths: the channel ends at once with a report,
// and nothing is touched outside the buffers (the sanitizers watch).
TEST_F(LiveLegacyTest, LyingLengthsEndTheChannel) {
  struct Case {
    const char* name;
    std::vector<std::string> settings;
    uint16_t loginType;
  };
  // Builds one setting: fault("server", "huge_frame") gives server={"faults": [{"kind":
  // "huge_frame", "after": 5}]}. It starts with the device name, so server() and binary() see it
  // as a configuration and add no empty one.
  auto fault = [](const char* device, const char* kind) {
    return std::string(device) + "={\"faults\": [{\"kind\": \"" + kind + "\", \"after\": 5}]}";
  };
  const Case cases[] = {
      {"server packet", server({fault("server", "lying_length")}), 0},
      {"server frame", server({fault("server", "huge_frame")}), 0},
      {"binary picture", binary({fault("binary", "lying_length")}), 3},
      {"binary picture wrapping", binary({fault("binary", "wrap_length")}), 3},
      {"binary picture without markers", binary({fault("binary", "no_markers")}), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    DevSim sim(c.settings);
    LoginBlock block{};
    block.bStreamFormat = 1;
    long channel = 0;
    ASSERT_EQ(login(sim, block, channel, c.loginType), 1) << block.nResult;
    // The clock is left at normal speed here, because these reports must not depend on a timeout
    // running out.
    ASSERT_TRUE(waitUntil([&] { return !calls.codes().empty(); }, 20000));
    // A lone disconnect, without the five-second timeout before it, is what tells a rejected
    // length from the silence tested above.
    EXPECT_EQ(calls.codes(), std::vector<long>{QMX_CALL_DISCONNECT});
    // At least one picture came through, so the channel was delivering before the bad length ended
    // it.
    EXPECT_GE(calls.imageCount(), 1u);
    live.QMX_Exit();
  }
}

}  // namespace
