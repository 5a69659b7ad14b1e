// The older families' stream receives, fed through real sockets: the video
// servers' packet stream (video and audio), its keep-alive and close
// datagrams, and the binary devices' picture records. Lying lengths must end
// the channel without touching anything outside the buffers (the sanitizers
// watch).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "legacy_stream.h"
#include "platform/net/net.h"
#include "streamcore/protocol/binary/binary_live_reader.h"
#include "streamcore/protocol/server/server_live_reader.h"

namespace streamcore {
namespace {

using legacytest::Bytes;
using platform::net::kNoSocket;

// F_GETFD fails with EBADF on a closed descriptor. The answer holds only while nothing else has
// been opened since the close, because the kernel hands out freed numbers again.
bool isOpen(int fd) {
  return fcntl(fd, F_GETFD) != -1;
}

// The key frame's first bytes: an MPEG-4 video object start code.
Bytes keyBody(size_t n, uint8_t fill) {
  // The body needs at least four bytes, since the start code 00 00 01 00 is written over the fill
  // without a length check.
  Bytes b(n, fill);
  b[0] = 0;
  b[1] = 0;
  b[2] = 1;
  b[3] = 0;
  return b;
}
// Differs from keyBody only in the fourth byte: 0xB6 opens a picture directly, with no object
// start code before it. This body too must have at least four bytes.
Bytes interBody(size_t n, uint8_t fill) {
  Bytes b(n, fill);
  b[0] = 0;
  b[1] = 0;
  b[2] = 1;
  b[3] = 0xB6;
  return b;
}

// Runs one reader on one end of a socket pair while the test plays the device on the other. The
// derived structs put `local` into the record's socket field, and from then on the reader closes
// it when it ends the channel. The destructor therefore closes only `peer`.
template <typename Reader>
struct Channel {
  Reader reader;
  // Borrowed from the reader's holder, so it is valid only as long as `reader` is.
  MediaDataRec* rec = nullptr;
  // A test that closes this end itself must set it back to -1, or the destructor closes the number
  // a second time.
  int peer = -1;
  int local = -1;
  // Entry i of `frames` and `stamps` belongs to the same frame. `clockYears` runs along for video
  // only; audio adds nothing to it.
  std::vector<Bytes> frames;
  std::vector<uint32_t> stamps;
  std::vector<uint16_t> clockYears;  // 0 when the completing packet carried no clock

  // Init comes first because the holder is used right after it. The checks are EXPECT, as gtest's
  // ASSERT returns from the function and cannot be used in a constructor.
  explicit Channel(uint16_t deviceType, uint8_t format) {
    EXPECT_EQ(reader.Init(), 1);
    holder().AllocVideoBuffer();
    holder().AllocAudioBuffer();
    rec = holder().pMediaDataRec.get();
    rec->wWebServer = deviceType;
    rec->bStreamFormat = format;
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    local = fds[0];
    peer = fds[1];
    // Only the reader's end is non-blocking: with nothing left to read, a receive comes back and
    // pump can finish. The test's end still blocks.
    platform::net::setNonBlocking(local);
  }
  ~Channel() {
    if (peer >= 0) close(peer);
  }
  MediaDataHolder& holder() { return *reader.pMediaDataHolder; }

  // Writer and reader mostly share one thread, so data beyond what the socket buffers hold would
  // block here for good. MSG_NOSIGNAL turns a write to a closed channel into a failed check
  // instead of a SIGPIPE that kills the test. A failed ASSERT leaves only this function, not the
  // calling test.
  void write(const Bytes& b) {
    ASSERT_EQ(::send(peer, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
  }
  void write(const std::vector<Bytes>& packets) {
    for (const Bytes& p : packets) write(p);
  }
  // Lets the reader take everything written; the last result. The reader reads
  // ahead up to 2000 bytes, which wait for the next readable socket: a test
  // ends its data with that much filler, or closes its end.
  int pump(bool audio = false) {
    // The tests expect 1 for "go on", -1 when nothing more is to be had (also after a quiet
    // close), and 0 when the reader ended the channel. The loop's limit keeps a reader that
    // returns 1 forever from hanging the test.
    int result = 1;
    for (int i = 0; i < 10000 && result == 1; ++i) {
      result = audio ? reader.ComposeAudioFrame(holder()) : reader.ComposeImageFrame(holder());
      // A result of 1 may also mean that only part of a frame came in, so the ready flag decides.
      // The frame is copied at once because the record's pointers lead into buffers the reader
      // goes on using.
      if (!audio && rec->bImageFrameReady) {
        frames.emplace_back(rec->pCurrVideoRec, rec->pCurrVideoRec + rec->dwImageStrmLen);
        stamps.push_back(rec->dwImageTimeStamp);
        clockYears.push_back(rec->bDeviceTimeValid ? rec->stDeviceTime.wYear : 0);
      }
      if (audio && rec->bAudioFrameReady) {
        frames.emplace_back(rec->pAudioFrame, rec->pAudioFrame + rec->dwAudioStrmLen);
        stamps.push_back(rec->dwAudioTimeStamp);
      }
    }
    return result;
  }
  // Tells a channel ended for bad data from one that merely ran dry or was closed by its peer; the
  // latter leaves both flags unset.
  bool removed() const { return rec->bRemoveFlag == 1 && rec->bRenderError == 1; }
};

// Only one of the two socket fields is set, so an audio channel must be pumped with pump(true).
struct ServerChannel : Channel<ServerLiveReader> {
  explicit ServerChannel(uint8_t format = kStreamMpeg4, bool audio = false) : Channel(1, format) {
    (audio ? rec->hAudioSocket : rec->hVideoSocket) = local;
  }
  // Packets that start no frame: they carry the last real packets through the
  // read-ahead.
  void flush(uint16_t& seq, int count = 3) {
    // Three bodies of 1400 bytes make 4200, well over the 2000 bytes of read-ahead. The caller's
    // `seq` moves on with each packet, so the filler itself opens no gap in the numbers.
    for (int i = 0; i < count; ++i) write(legacytest::serverPacket(seq++, 0, Bytes(1400, 0x11)));
  }
};

// The stamps go in as 90 kHz ticks and come out in milliseconds: 90000 / 90 = 1000, 93600 / 90 =
// 1040, 97200 / 90 = 1080.
TEST(ProtocolServerReceive, FramesAcrossPackets) {
  ServerChannel ch;
  uint16_t seq = 100;
  const Bytes key = legacytest::serverFrame(0xE0, 90000, keyBody(5000, 0x42), true);
  const Bytes inter = legacytest::serverFrame(0xE0, 93600, interBody(3001, 0x43));
  ch.write(legacytest::serverPackets(key, seq, 2));
  ch.write(legacytest::serverPackets(inter, seq, 2));
  // A single-packet frame whose header carries the device clock.
  const Bytes clocked = legacytest::serverFrame(0xE0, 97200, interBody(100, 0x44));
  ch.write(legacytest::serverPacket(seq++, 2, clocked, 3155673600u + 3600));
  // The clock above counts seconds from 1900: 36524 days of 86400 seconds are 3155673600, the
  // start of 2000, and 3600 more make it one hour later. Hence the year 2000 below.
  ch.flush(seq);
  EXPECT_EQ(ch.pump(), -1);
  EXPECT_FALSE(ch.removed());
  ASSERT_EQ(ch.frames.size(), 3u);
  EXPECT_EQ(ch.frames[0], key);
  EXPECT_EQ(ch.frames[1], inter);
  EXPECT_EQ(ch.frames[2], clocked);
  EXPECT_EQ(ch.stamps, (std::vector<uint32_t>{1000, 1040, 1080}));
  EXPECT_EQ(ch.clockYears, (std::vector<uint16_t>{0, 0, 2000}));
  EXPECT_EQ(ch.rec->wPictureHdrOffset, 32);  // of the last frame
  EXPECT_EQ(ch.rec->bFrameType, 2);
  EXPECT_EQ(ch.rec->dwImageCount, 3u);
  // The key frame's picture information stayed in the family block until the
  // next frame start, which carried none.
  auto& server = dynamic_cast<ServerMediaDataHolder&>(ch.holder());
  EXPECT_EQ(server.pFamilyConfig->baPictureInfo[72], 0);
}

// The frame head takes 32 bytes and the picture information another 72, so the picture starts at
// 104. Without the information, as in the last frame of the test above, it starts at 32.
TEST(ProtocolServerReceive, PictureInformationAndOffsets) {
  ServerChannel ch;
  uint16_t seq = 0;
  const Bytes key = legacytest::serverFrame(0xE0, 9000, keyBody(600, 1), true);
  ch.write(legacytest::serverPackets(key, seq, 0));
  ch.flush(seq);
  ch.pump();
  ASSERT_EQ(ch.frames.size(), 1u);
  EXPECT_EQ(ch.rec->wPictureHdrOffset, 104);
  EXPECT_EQ(ch.rec->bFrameType, 1);
  EXPECT_EQ(ch.rec->bAudioOn, 1);
  auto& server = dynamic_cast<ServerMediaDataHolder&>(ch.holder());
  // The information is the byte run 1 to 72, so checking both ends shows that it was copied whole
  // and from the right place.
  EXPECT_EQ(server.pFamilyConfig->baPictureInfo[0], 1);
  EXPECT_EQ(server.pFamilyConfig->baPictureInfo[71], 72);
  EXPECT_EQ(server.pFamilyConfig->baPictureInfo[72], 'S');
}

TEST(ProtocolServerReceive, GapsDropFramesAndAKeyFrameItsGroup) {
  // The frames share one time stamp, so only their fill byte tells them apart.
  ServerChannel ch;
  uint16_t seq = 0xFFFD;  // the numbers wrap on the way
  auto frame = [](bool key, uint8_t fill) {
    return legacytest::serverFrame(0xE0, 9000, key ? keyBody(2000, fill) : interBody(2000, fill));
  };
  // Group 1: key, inter; group 2: key (its second packet lost), two inters of
  // the group; group 3: key, inter.
  ch.write(legacytest::serverPackets(frame(true, 1), seq, 1));
  ch.write(legacytest::serverPackets(frame(false, 2), seq, 1));
  // serverPackets counts `seq` on for the unsent packet too, and that is what makes the gap.
  std::vector<Bytes> lost = legacytest::serverPackets(frame(true, 3), seq, 2);
  ch.write(lost[0]);
  ch.write(legacytest::serverPackets(frame(false, 4), seq, 2));
  ch.write(legacytest::serverPackets(frame(false, 5), seq, 2));
  ch.write(legacytest::serverPackets(frame(true, 6), seq, 3));
  ch.write(legacytest::serverPackets(frame(false, 7), seq, 3));
  ch.flush(seq);
  ch.pump();
  EXPECT_FALSE(ch.removed());
  std::vector<uint8_t> fills;
  // Byte 40 lies behind the 32-byte head and the 4-byte start code, so it is the fill.
  for (const Bytes& f : ch.frames) fills.push_back(f[40]);
  // Frame 3 is incomplete. Frames 4 and 5 arrive whole but build on it, so they must go as well,
  // and output resumes with key frame 6.
  EXPECT_EQ(fills, (std::vector<uint8_t>{1, 2, 6, 7}));
}

TEST(ProtocolServerReceive, LyingLengthsEndTheChannel) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // The packet's length field is bytes 2 and 3, low byte first. Only the claim changes; the number
  // of bytes really sent stays the same.
  auto withLength = [](Bytes p, uint16_t length) {
    p[2] = static_cast<uint8_t>(length);
    p[3] = static_cast<uint8_t>(length >> 8);
    return p;
  };
  uint16_t seq = 0;
  // 32 bytes of head and 100 of body make 132 bytes, so the claims of 50 and 10 below are both too
  // small, each for its own check. The frame's length field sits at offset 24 of the head.
  const Bytes small = legacytest::serverFrame(0xE0, 0, keyBody(100, 9));
  Bytes huge = small;
  legacytest::put22(&huge[24], kVideoFrameArea);
  Bytes shorter = small;
  legacytest::put22(&shorter[24], 50);  // less than its first packet holds
  Bytes tiny = small;
  legacytest::put22(&tiny[24], 10);  // less than its own head
  const Case cases[] = {
      {"packet longer than the receive area",
       withLength(legacytest::serverPacket(0, 0, small), 15365)},
      {"packet shorter than its header", withLength(legacytest::serverPacket(0, 0, small), 7)},
      {"unknown prefix", Bytes{9, 0, 40, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"frame longer than the frame area", legacytest::serverPacket(0, 0, huge)},
      {"frame shorter than delivered", legacytest::serverPacket(0, 0, shorter)},
      {"frame shorter than its head", legacytest::serverPacket(0, 0, tiny)},
      {"frame start without its head", legacytest::serverPacket(0, 0, Bytes{0, 0, 1, 0xE0, 1, 2})},
  };
  // Each case needs a fresh channel, as the one before has been ended.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerChannel ch;
    ch.write(c.bytes);
    // The filler gets the bad packet through the read-ahead; without it the reader could just be
    // waiting for more data.
    ch.flush(seq);
    EXPECT_EQ(ch.pump(), 0);
    EXPECT_TRUE(ch.removed());
    EXPECT_EQ(ch.rec->hVideoSocket, kNoSocket);
    // `ch.local` still holds the old number, so this shows that the descriptor was really closed
    // and not just forgotten in the record.
    EXPECT_FALSE(isOpen(ch.local));
    EXPECT_TRUE(ch.frames.empty());
  }
}

TEST(ProtocolServerReceive, LongPacketsAreReadInWholeWords) {
  ServerChannel ch;
  uint16_t seq = 0;
  const Bytes frame = legacytest::serverFrame(0xE0, 0, keyBody(6000, 5));
  // The whole frame goes into one packet, which therefore needs several reads.
  const Bytes packet = legacytest::serverPacket(seq++, 0, frame);
  ASSERT_GT(packet.size(), 4000u);
  // The first read takes 2000 bytes, the next finds an odd 1001 and waits for
  // one more byte, which comes a little later.
  ch.write(Bytes(packet.begin(), packet.begin() + 3001));
  EXPECT_EQ(ch.reader.ComposeImageFrame(ch.holder()), 1);
  // The thread writes to the test's end while this thread is inside the reader on the other end.
  // It must be joined before `ch` is used here again.
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ch.write(Bytes(packet.begin() + 3001, packet.end()));
  });
  EXPECT_EQ(ch.reader.ComposeImageFrame(ch.holder()), 1);
  late.join();
  // The odd 1001 became 1002 with the awaited byte, so the received length stays a multiple of
  // two.
  EXPECT_EQ(ch.holder().pVideoDataRec->counters.dwRecvLen % 2, 0u);
  ch.flush(seq);
  ch.pump();
  ASSERT_EQ(ch.frames.size(), 1u);
  EXPECT_EQ(ch.frames[0], frame);
}

// No filler here: both frames fit into the first read-ahead, so it is the close that must bring
// them out.
TEST(ProtocolServerReceive, TheLastPacketsBeforeACloseAreSeen) {
  ServerChannel ch;
  uint16_t seq = 0;
  const Bytes a = legacytest::serverFrame(0xE0, 0, keyBody(300, 1));
  const Bytes b = legacytest::serverFrame(0xE0, 3600, interBody(300, 2));
  ch.write(legacytest::serverPackets(a, seq, 1));
  ch.write(legacytest::serverPackets(b, seq, 1));
  close(ch.peer);
  ch.peer = -1;
  EXPECT_EQ(ch.pump(), -1);
  EXPECT_FALSE(ch.removed());
  EXPECT_EQ(ch.frames, (std::vector<Bytes>{a, b}));
}

TEST(ProtocolServerReceive, ClosedPeerIsQuiet) {
  ServerChannel ch;
  close(ch.peer);
  ch.peer = -1;
  // The same result as for a socket with no data yet: an orderly close is no error.
  EXPECT_EQ(ch.reader.ComposeImageFrame(ch.holder()), -1);
  EXPECT_FALSE(ch.removed());
}

// A UDP socket on 127.0.0.1 standing for the device's HTTP port.
struct ControlPort {
  // Must outlive the channel under test, since the closing datagram is sent when the reader is
  // destroyed.
  int fd = -1;
  uint16_t port = 0;
  ControlPort() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = platform::net::makeAddress(INADDR_LOOPBACK, 0);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    platform::net::setNonBlocking(fd);
  }
  ~ControlPort() { close(fd); }
  // Gives one string per datagram and ends when the non-blocking socket is empty. Anything beyond
  // 2048 bytes of a datagram is cut off.
  std::vector<std::string> take() {
    std::vector<std::string> got;
    char buf[2048];
    for (long n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) got.emplace_back(buf, buf + n);
    return got;
  }
  // Returns the first datagram and discards others that are already waiting. After five seconds
  // without any it returns "", on which the callers' searches fail.
  std::string waitOne() {
    if (platform::net::waitReadable(fd, 5000) != platform::net::Wait::Ready) return {};
    std::vector<std::string> got = take();
    return got.empty() ? std::string() : got[0];
  }
};

TEST(ProtocolServerReceive, KeepAliveAfterFiveSecondsAndCloseAtTheEnd) {
  ControlPort control;
  {
    ServerChannel ch;
    std::snprintf(ch.rec->chHost, sizeof ch.rec->chHost, "127.0.0.1");
    ch.rec->dwPort = control.port;
    std::snprintf(ch.rec->chSessionId, sizeof ch.rec->chSessionId, "S1234");
    uint16_t seq = 0;
    ch.flush(seq, 1);
    ch.reader.ComposeImageFrame(ch.holder());  // starts the keep-alive watch
    EXPECT_TRUE(control.take().empty());
    // Five seconds pass without a packet; the next receive sends one datagram.
    ch.rec->swKeepAlive.start -= 5 * ch.rec->swKeepAlive.frequency;
    // The watch's start was moved back by five times its ticks per second, so the reader sees five
    // seconds gone without the test sleeping.
    ch.flush(seq, 1);
    ch.reader.ComposeImageFrame(ch.holder());
    const std::string alive = control.waitOne();
    EXPECT_NE(alive.find("GET / HTTP/1.1 \r\n"), std::string::npos);
    // "Session: " is 9 bytes, "S1234" 5 and the line end 2, which gives the 16.
    EXPECT_NE(alive.find("Content-Length: 16\r\n\r\nSession: S1234\r\n"), std::string::npos)
        << alive;
    // Sending must have restarted the watch; otherwise this receive would send a second datagram.
    ch.flush(seq, 1);
    ch.reader.ComposeImageFrame(ch.holder());
    EXPECT_TRUE(control.take().empty());
  }
  // The reader is gone: it said so.
  const std::string closing = control.waitOne();
  EXPECT_NE(closing.find("Session: S1234\r\nConnection: Close\r\n"), std::string::npos) << closing;
}

TEST(ProtocolServerReceive, AudioFrames) {
  ServerChannel ch(kStreamMpeg4, true);
  uint16_t seq = 7;
  Bytes adpcm(320, 0x5A);
  const Bytes a1 = legacytest::serverFrame(0xC0, 180000, adpcm);
  const Bytes a2 = legacytest::serverFrame(0xC0, 182880, adpcm);
  ch.write(legacytest::serverPackets(a1, seq, 0, 200));
  ch.write(legacytest::serverPackets(a2, seq, 0));
  // Eight bodies of 300 bytes make 2400, again more than the read-ahead, and zeros hold no start
  // code.
  for (int i = 0; i < 8; ++i) ch.write(legacytest::serverPacket(seq++, 0, Bytes(300, 0)));
  ch.pump(true);
  EXPECT_FALSE(ch.removed());
  ASSERT_GE(ch.frames.size(), 2u);
  EXPECT_EQ(ch.frames[0], a1);
  EXPECT_EQ(ch.frames[1], a2);
  // 180000 / 90 = 2000 and 182880 / 90 = 2032, the same conversion as for video.
  EXPECT_EQ(ch.stamps[0], 2000u);
  EXPECT_EQ(ch.stamps[1], 2032u);
  EXPECT_EQ(ch.rec->bPacketKind, kPacketAudio);

  // An audio packet must come in one read of 2000 bytes; an audio frame must
  // fit its 8196-byte area.
  ServerChannel longPacket(kStreamMpeg4, true);
  // 2000 bytes of sound plus the 32-byte head are already over the limit before the packet's own
  // header is added.
  longPacket.write(
      legacytest::serverPacket(0, 0, legacytest::serverFrame(0xC0, 0, Bytes(2000, 1))));
  EXPECT_EQ(longPacket.pump(true), 0);
  EXPECT_TRUE(longPacket.removed());
  EXPECT_EQ(longPacket.rec->hAudioSocket, kNoSocket);
  ServerChannel longFrame(kStreamMpeg4, true);
  Bytes big = legacytest::serverFrame(0xC0, 0, Bytes(100, 1));
  // One byte more than the area holds.
  legacytest::put22(&big[24], 8197);
  longFrame.write(legacytest::serverPacket(0, 0, big));
  EXPECT_EQ(longFrame.pump(true), 0);
  EXPECT_TRUE(longFrame.removed());
}

// Datagrams: a server on 127.0.0.1 and a stranger on 127.0.0.2.
TEST(ProtocolServerReceive, DatagramsOnlyFromTheDevice) {
  ServerLiveReader reader;
  ASSERT_EQ(reader.Init(), 1);
  MediaDataHolder& holder = *reader.pMediaDataHolder;
  holder.AllocVideoBuffer();
  MediaDataRec& rec = *holder.pMediaDataRec;
  rec.wWebServer = 1;
  rec.bTransport = 1;
  rec.bMedia = kMediaVideo;
  std::snprintf(rec.chHost, sizeof rec.chHost, "127.0.0.1");

  // The "server": a UDP port that answers the stream request's sender.
  int device = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at = platform::net::makeAddress(INADDR_LOOPBACK, 0);
  ASSERT_EQ(bind(device, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  socklen_t len = sizeof at;
  getsockname(device, reinterpret_cast<sockaddr*>(&at), &len);
  auto& server = dynamic_cast<ServerMediaDataHolder&>(holder);
  // The reader sends its stream request to this port, so it has to be set before StartStream.
  server.pFamilyConfig->wStreamPort = ntohs(at.sin_port);
  std::snprintf(rec.chSessionId, sizeof rec.chSessionId, "U1");
  ASSERT_EQ(reader.StartStream(holder), 1);

  char request[1024];
  sockaddr_in client{};
  // recvfrom reads the length as the room it may fill, so it is set anew before the call.
  len = sizeof client;
  ASSERT_EQ(platform::net::waitReadable(device, 5000), platform::net::Wait::Ready);
  // The sender's address is kept, as the reader's socket can only be reached there.
  const long n =
      recvfrom(device, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&client), &len);
  ASSERT_GT(n, 0);
  EXPECT_NE(std::string(request, n).find("Session: U1\r\nCommand: Mpeg4\r\nCommand: Start Play"),
            std::string::npos);

  int stranger = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in other = platform::net::makeAddress(0x7F000002, 0);
  ASSERT_EQ(bind(stranger, reinterpret_cast<sockaddr*>(&other), sizeof other), 0);

  uint16_t seq = 0;
  const Bytes frame = legacytest::serverFrame(0xE0, 0, keyBody(500, 3));
  const Bytes forged = legacytest::serverFrame(0xE0, 0, keyBody(500, 4));
  const Bytes good = legacytest::serverPackets(frame, seq, 0)[0];
  // Both packets get number 0 and differ only in their fill, so the sender's address is all the
  // reader can tell them apart by.
  seq = 0;
  const Bytes bad = legacytest::serverPackets(forged, seq, 0)[0];
  // Waits until the datagram has arrived at the reader's socket, so that a result of -1 means it
  // was refused and not that it was still on its way.
  auto sendFrom = [&](int fd, const Bytes& b) {
    ASSERT_EQ(
        sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&client), sizeof client),
        static_cast<ssize_t>(b.size()));
    ASSERT_EQ(platform::net::waitReadable(rec.hVideoSocket, 5000), platform::net::Wait::Ready);
  };
  sendFrom(stranger, bad);
  // Not 0: a stranger's datagram must be passed over without ending the channel, or anyone could
  // stop the stream.
  EXPECT_EQ(reader.ComposeImageFrame(holder), -1);
  EXPECT_EQ(rec.bImageFrameReady, 0);
  sendFrom(device, good);
  EXPECT_EQ(reader.ComposeImageFrame(holder), 1);
  ASSERT_EQ(rec.bImageFrameReady, 1);
  EXPECT_EQ(Bytes(rec.pCurrVideoRec, rec.pCurrVideoRec + rec.dwImageStrmLen), frame);
  close(device);
  close(stranger);
}

struct BinaryChannel : Channel<BinaryLiveReader> {
  BinaryChannel() : Channel(3, kStreamMjpeg) { rec->hVideoSocket = local; }
};

// Opens with the JPEG start marker FF D8 and an FF E0 segment marker; the rest is filler that no
// decoder would accept.
const Bytes kJpeg = [] {
  Bytes j(3000, 0x77);
  j[0] = 0xFF;
  j[1] = 0xD8;
  j[2] = 0xFF;
  j[3] = 0xE0;
  return j;
}();

TEST(ProtocolBinaryReceive, PicturesBehindTheirHeaders) {
  BinaryChannel ch;
  Bytes two = legacytest::binaryPicture(kJpeg, 320, 240, static_cast<uint16_t>(kJpeg.size()));
  const Bytes second =
      legacytest::binaryPicture(Bytes(kJpeg.begin(), kJpeg.begin() + 1000), 176, 144, 1000);
  two.insert(two.end(), second.begin(), second.end());
  ch.write(two);  // both in one burst: the second rides in the read-ahead
  ch.write(legacytest::binaryPicture(kJpeg, 320, 240, static_cast<uint16_t>(kJpeg.size())));
  // The third picture is there to push the second through the read-ahead, so only the first two
  // are checked.
  ch.pump();
  EXPECT_FALSE(ch.removed());
  ASSERT_GE(ch.frames.size(), 2u);
  EXPECT_EQ(ch.frames[0], kJpeg);
  EXPECT_EQ(ch.frames[1].size(), 1000u);
  // The record header is already gone from the delivered frame, which begins with the JPEG itself.
  EXPECT_EQ(ch.rec->wPictureHdrOffset, 0);
  EXPECT_EQ(ch.rec->bVideoFlag, 1);
}

TEST(ProtocolBinaryReceive, TheLastPicturesBeforeACloseAreSeen) {
  BinaryChannel ch;
  const Bytes small(kJpeg.begin(), kJpeg.begin() + 500);
  Bytes burst;
  for (int i = 0; i < 3; ++i) {
    const Bytes r = legacytest::binaryPicture(small, 64, 48, 500);
    burst.insert(burst.end(), r.begin(), r.end());
  }
  // All three records fit into one read, so two of them are still in the read-ahead when the peer
  // closes.
  ch.write(burst);
  close(ch.peer);
  ch.peer = -1;
  EXPECT_EQ(ch.pump(), -1);
  EXPECT_EQ(ch.frames, (std::vector<Bytes>{small, small, small}));
}

TEST(ProtocolBinaryReceive, LyingPicturesEndTheChannel) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  Bytes noStars = legacytest::binaryPicture(kJpeg, 320, 240, 3000);
  noStars[0] = '#';
  // 65530 is only 6 below 65536, so adding the header's length in 16 bits wraps round to a tiny
  // total that a check of the upper limit alone would let through.
  const Case cases[] = {
      {"longer than the receive area", legacytest::binaryPicture(kJpeg, 320, 240, 20000)},
      {"shorter than its header (16-bit wrap)", legacytest::binaryPicture(kJpeg, 320, 240, 65530)},
      {"no markers", noStars},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BinaryChannel ch;
    ch.write(c.bytes);
    // Enough bytes to really fill the claimed 20000, so that channel must end because of the
    // length and not for lack of data.
    ch.write(Bytes(20000, 0));
    EXPECT_EQ(ch.pump(), 0);
    EXPECT_TRUE(ch.removed());
    EXPECT_EQ(ch.rec->hVideoSocket, kNoSocket);
    EXPECT_TRUE(ch.frames.empty());
  }
}

}  // namespace
}  // namespace streamcore
