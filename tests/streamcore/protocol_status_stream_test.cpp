// The watch-only status stream read by a current device's reader: parts behind
// heads with their Content-Length, keep-alives, the go-live part and malformed
// streams, fed through a socket pair.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/net/net.h"
#include "protocol_devsim.h"
#include "streamcore/protocol/cgi/cgi_live_reader.h"

namespace streamcore {
namespace {

using platform::net::kNoSocket;

std::string part(const std::string& text, const char* name = "Content-Length") {
  return std::string(name) + ": " + std::to_string(text.size()) + "\r\n\r\n" + text;
}

const std::string kAlive = "0\nOK\nViridAriduve=Alive\n";

struct Stream {
  CgiLiveReader reader;
  MediaDataRec* rec = nullptr;
  int peer = -1;
  Stream() {
    EXPECT_EQ(reader.Init(), 1);
    rec = reader.pMediaDataHolder->pMediaDataRec.get();
    EXPECT_EQ(reader.pMediaDataHolder->AllocVideoBuffer(), 1);
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    rec->hVideoSocket = sv[0];
    platform::net::setNonBlocking(sv[0]);
    peer = sv[1];
  }
  ~Stream() {
    if (peer >= 0) close(peer);
  }
  MediaDataHolder& holder() { return *reader.pMediaDataHolder; }
  VideoDataRec& video() { return *reader.pMediaDataHolder->pVideoDataRec; }
  void write(const std::string& bytes) {
    ASSERT_EQ(::send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // As the login leaves them: bytes already held in the receive area.
  void held(const std::string& bytes) {
    std::memcpy(video().baRecv, bytes.data(), bytes.size());
    video().counters.dwRecvLen = static_cast<uint32_t>(bytes.size());
  }
  int read() { return reader.ViridAriduve(holder(), 1); }
  bool ended() const {
    return rec->hVideoSocket == kNoSocket && rec->bRemoveFlag == 1 && rec->bRenderError == 1;
  }
};

TEST(StatusStream, KeepAlivesHoldTheChannel) {
  Stream s;
  // The reply head is the first part's head; a second part came with it.
  s.held("HTTP/1.1 200 OK\r\nServer: x\r\nContent-Length: " + std::to_string(kAlive.size()) +
         "\r\n\r\n" + kAlive + part(kAlive));
  EXPECT_EQ(s.reader.ViridAriduve(s.holder(), 0), 1);
  EXPECT_EQ(s.rec->dwImageCount, 2u);
  EXPECT_EQ(s.rec->bImageFrameReady, 1);
  EXPECT_EQ(s.video().counters.dwRecvLen, 0u);

  // A part arriving in pieces: nothing is counted until it is whole; a header
  // name in lower case is understood.
  const std::string next = part(kAlive, "content-length");
  s.write(next.substr(0, 10));
  EXPECT_EQ(s.read(), 1);
  EXPECT_EQ(s.rec->bImageFrameReady, 0);
  s.write(next.substr(10, 20));
  EXPECT_EQ(s.read(), 1);
  EXPECT_EQ(s.rec->bImageFrameReady, 0);
  s.write(next.substr(30));
  EXPECT_EQ(s.read(), 1);
  EXPECT_EQ(s.rec->bImageFrameReady, 1);
  EXPECT_EQ(s.rec->dwImageCount, 3u);
  EXPECT_FALSE(s.ended());
  // Nothing to read: -1, the channel stays.
  EXPECT_EQ(s.read(), -1);
  EXPECT_FALSE(s.ended());
}

TEST(StatusStream, GoLiveEndsTheChannelWithTheStatusLines) {
  Stream s;
  s.write(part(kAlive) + part("0\nOK\nViridAriduve=Start\nEvent=Alarm\nChannel=3\n"));
  EXPECT_EQ(s.read(), 0);
  EXPECT_TRUE(s.ended());
  EXPECT_EQ(s.rec->nCallErrorCode, 1);
  EXPECT_STREQ(s.rec->chCallErrorText, "ViridAriduve=Start\nEvent=Alarm\nChannel=3\n");
}

TEST(StatusStream, DeviceCodesAndMalformedGoLive) {
  struct Case {
    const char* text;
    int result;
    bool ends;
  };
  const Case cases[] = {
      {"-2\nViridAriduve=Start\n", -2, false},  // the device's own code: the channel stays
      {"1\nViridAriduve=Start\n", 0, true},     // 1 goes live as "0"/"OK" does
      {"0\nFAIL\nViridAriduve=Start\n", 0, true},
      {"0\nok\nViridAriduve=Start", 0, true},  // "OK" in any case, last line unended
      {"Unrelated=1\n", 1, false},             // other texts are ignored
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Stream s;
    s.write(part(c.text));
    EXPECT_EQ(s.read(), c.result);
    EXPECT_EQ(s.ended(), c.ends);
  }
}

TEST(StatusStream, LongStatusIsCutAtACharacterBoundary) {
  Stream s;
  // 120 ASCII characters, then two-byte characters across the cut.
  std::string line(118, 'a');
  for (int i = 0; i < 10; ++i) line += "\xC3\xA9";
  s.write(part("0\nOK\n" + line + "\nSecond=line\n" + "ViridAriduve=Start\n"));
  EXPECT_EQ(s.read(), 0);
  EXPECT_EQ(s.rec->nCallErrorCode, 1);
  const std::string status = s.rec->chCallErrorText;
  EXPECT_LE(status.size(), 123u);
  EXPECT_EQ(status.substr(0, 118), std::string(118, 'a'));
  // Whole characters only.
  EXPECT_EQ((status.size() - 118) % 2, 0u);
  EXPECT_EQ(status.find("Second"), std::string::npos);
}

TEST(StatusStream, MalformedStreamsEndTheChannel) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"head without Content-Length", "X-Note: 1\r\n\r\n" + kAlive},
      {"longer than the receive area", "Content-Length: 20000\r\n\r\n" + kAlive},
      {"longer than the frame area", "Content-Length: 4294967295\r\n\r\n"},
      {"value not a number", "Content-Length: lots\r\n\r\n" + kAlive},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stream s;
    s.write(c.bytes);
    EXPECT_EQ(s.read(), 0);
    EXPECT_TRUE(s.ended());
    EXPECT_EQ(s.rec->nCallErrorCode, 0);
  }
}

TEST(StatusStream, ReplyHeadWithoutLengthIsSkipped) {
  Stream s;
  s.held("HTTP/1.1 200 OK\r\nServer: x\r\n\r\n" + part(kAlive));
  EXPECT_EQ(s.reader.ViridAriduve(s.holder(), 0), 1);
  EXPECT_EQ(s.rec->dwImageCount, 1u);
  EXPECT_FALSE(s.ended());
}

TEST(StatusStream, HeadThatNeverEndsFillsTheAreaAndEndsTheChannel) {
  Stream s;
  const std::string filler(2000, 'x');
  int result = 1;
  for (int i = 0; i < 20 && result == 1; ++i) {
    s.write(filler);
    result = s.read();
  }
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(s.ended());
  EXPECT_LE(s.video().counters.dwRecvLen, sizeof s.video().baRecv);
}

TEST(StatusStream, LostConnectionEndsTheChannel) {
  Stream s;
  s.write(part(kAlive));
  EXPECT_EQ(s.read(), 1);
  close(s.peer);
  s.peer = -1;
  EXPECT_EQ(s.read(), 0);
  EXPECT_TRUE(s.ended());
  EXPECT_EQ(s.rec->nCallErrorCode, 0);
}

// The watch-only login against the simulator, then its parts.
TEST(StatusStream, LoginThenKeepAlivesFromTheSimulator) {
  protocol_test::DevSim sim({R"(viridariduve={"alive":3,"interval":0.01,"split":7})"});
  CgiLiveReader reader;
  ASSERT_EQ(reader.Init(), 1);
  MediaDataRec& rec = *reader.pMediaDataHolder->pMediaDataRec;
  protocol_test::pointAt(rec, sim.port(), "admin", "1234");
  rec.wWebServer = 17;
  ASSERT_EQ(reader.Login(*reader.pMediaDataHolder), 1);
  for (int i = 0; i < 500 && rec.dwImageCount < 3; ++i) {
    if (platform::net::waitReadable(rec.hVideoSocket, 2000) != platform::net::Wait::Ready) break;
    ASSERT_EQ(reader.ViridAriduve(*reader.pMediaDataHolder, 1), 1);
  }
  EXPECT_EQ(rec.dwImageCount, 3u);
  platform::net::closeSocket(rec.hVideoSocket);
}

}  // namespace
}  // namespace streamcore
