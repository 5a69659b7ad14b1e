// The RTSP client against GStreamer's RTSP server on 127.0.0.1.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/rtsp/rtsp.h"
#include "platform/time/time.h"
#include "rtsp/peer_process.h"

namespace {

using testpeer::PeerProcess;

std::vector<std::string> peerArgs(std::vector<std::string> extra = {}) {
  std::vector<std::string> a = {"/usr/bin/python3", testpeer::sourcePath("tools/gst_rtsp_peer.py")};
  a.insert(a.end(), extra.begin(), extra.end());
  return a;
}

std::string urlOf(const PeerProcess& p, const char* path) {
  return "rtsp://127.0.0.1:" + std::to_string(p.port()) + path;
}

// Reads the interleaved stream for `ms` through readStream, as the reader does, and
// counts RTP packets per channel. Text between packets must be whole RTSP replies
// (the keep-alive answers). False when the framing breaks.
struct StreamCount {
  // Keyed by the channel byte of the interleaved header. Reading it with operator[] adds a zero
  // entry for a channel that was never seen, so a test for absence has to use count().
  std::map<int, int> packets;
  int replies = 0;
};

// `carry` keeps an unfinished packet from one call to the next. Without it the leftover bytes are
// dropped on return, so it is needed when the same session is read again and framing must still
// line up. With `keepAlive` false, notifyRTSP is not called here.
bool readInterleaved(CRtsp& rtsp, uint32_t ms, StreamCount& count, bool keepAlive = true,
                     std::vector<uint8_t>* carry = nullptr) {
  std::vector<uint8_t> local;
  std::vector<uint8_t>& buf = carry ? *carry : local;
  // The signed difference in the loop test keeps the deadline right even when the 32-bit tick
  // counter wraps past zero between here and the end.
  const uint32_t end = platform::tickMs() + ms;
  while (static_cast<int32_t>(end - platform::tickMs()) > 0) {
    if (keepAlive) {
      tagNOTIFY_RTSP_PROPERTIES props{};
      rtsp.notifyRTSP(&props);
      // Over TCP one connection carries everything, so the first and last handle words must name
      // the same descriptor.
      if (props.hSocket3 < 0 || props.hSocket3 != props.hSocket5) return false;
    }
    // Bytes the session has already taken off the socket do not wake poll, so waiting is right
    // only when none are pending.
    if (rtsp.pendingBytes() == 0) {
      pollfd p{rtsp.controlSocket(), POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
    }
    uint8_t chunk[2000];
    const long n = rtsp.readStream(chunk, sizeof chunk);
    // Zero ends the read as a failure, while a negative result just goes round again until the
    // deadline.
    if (n == 0) return false;
    if (n < 0) continue;
    buf.insert(buf.end(), chunk, chunk + n);
    for (;;) {
      if (buf.empty()) break;
      if (buf[0] == '$') {
        if (buf.size() < 4) break;
        // The length is big-endian and leaves out the four header bytes: 0x01 0x2C gives 300, so
        // the whole frame takes 304 bytes.
        const size_t len = (buf[2] << 8) | buf[3];
        if (buf.size() < 4 + len) break;
        // 12 bytes is the fixed RTP header, and the top two bits of its first byte hold the
        // version, which is 2. A frame boundary that has slipped is likely to fail here.
        if (len < 12 || (buf[4] >> 6) != 2) return false;
        ++count.packets[buf[1]];
        buf.erase(buf.begin(), buf.begin() + 4 + len);
        continue;
      }
      static constexpr char kReply[] = "RTSP/1.0 ";
      // Only the bytes that have come so far are compared. With "RTS" in the buffer, three bytes
      // match and the search for the blank line below then waits for more.
      const size_t cmp = std::min(buf.size(), sizeof kReply - 1);
      if (std::memcmp(buf.data(), kReply, cmp) != 0) return false;
      const std::string text(buf.begin(), buf.end());
      const size_t headEnd = text.find("\r\n\r\n");
      if (headEnd == std::string::npos) break;
      ++count.replies;
      // Only the head is removed, so a reply with a body would leave text that fails the checks on
      // the next pass.
      buf.erase(buf.begin(), buf.begin() + headEnd + 4);
    }
  }
  return true;
}

class RtspGst : public ::testing::Test {
 protected:
  PeerProcess peer;
};

TEST_F(RtspGst, TcpVideoAndAudioOnTheirInterleaveChannels) {
  ASSERT_TRUE(peer.start(peerArgs()));
  CRtsp rtsp;
  int status = -1;
  // `status` starts at -1, so the 200 checked below must have been written by this call.
  ASSERT_EQ(rtsp.openRTSP(1, "", "", urlOf(peer, "/live/h264_ulaw").c_str(), peer.port(), 1, 0,
                          nullptr, 0, status),
            1);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(rtsp.nVideoTrackId, 0);
  EXPECT_EQ(rtsp.nAudioTrackId, 1);
  EXPECT_EQ(rtsp.videoPayloadType(), 96);
  EXPECT_EQ(rtsp.audioPayloadType(), 0);
  StreamCount count;
  ASSERT_TRUE(readInterleaved(rtsp, 1500, count));
  EXPECT_GT(count.packets[0], 10);
  EXPECT_GT(count.packets[2], 5);
  // Two tracks use channel pairs 0-1 and 2-3, so nothing may turn up on 4.
  EXPECT_EQ(count.packets.count(4), 0u);
  EXPECT_EQ(rtsp.closeRTSP(), 1);
  EXPECT_EQ(rtsp.closeRTSP(), 0);
}

TEST_F(RtspGst, VideoOnlyAndAudioOnlyTrackIds) {
  ASSERT_TRUE(peer.start(peerArgs()));
  struct Case {
    const char* path;
    int video, audio;
  } cases[] = {{"/live/mjpeg", 0, -1}, {"/live/ulaw", -1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    CRtsp rtsp;
    int status = 0;
    // The port argument is 0 here; the peer's port stands in the URL.
    ASSERT_EQ(rtsp.openRTSP(1, "", "", urlOf(peer, c.path).c_str(), 0, 1, 0, nullptr, 0, status),
              1);
    EXPECT_EQ(rtsp.nVideoTrackId, c.video);
    EXPECT_EQ(rtsp.nAudioTrackId, c.audio);
    StreamCount count;
    ASSERT_TRUE(readInterleaved(rtsp, 800, count));
    // Audio alone also travels on channel 0.
    EXPECT_GT(count.packets[0], 3);
  }
}

TEST_F(RtspGst, UdpDatagramsFromTheDeviceOnly) {
  ASSERT_TRUE(peer.start(peerArgs()));
  CRtsp rtsp;
  int status = 0;
  // The 0, 1 pair after the port asks for UDP, where the TCP tests pass 1, 0.
  ASSERT_EQ(rtsp.openRTSP(2, nullptr, nullptr, urlOf(peer, "/live/h264_ulaw").c_str(), 0, 0, 1,
                          nullptr, 0, status),
            1);
  tagNOTIFY_RTSP_PROPERTIES props{};
  fd_set set;
  FD_ZERO(&set);
  props.pReadSet = &set;
  ASSERT_EQ(rtsp.notifyRTSP(&props), 1);
  // Words 3 and 4 are the caller's own handles on the audio and video sockets.
  ASSERT_GE(props.hSocket3, 0);
  ASSERT_GE(props.hSocket4, 0);
  EXPECT_NE(props.hSocket3, rtsp.audioRtpSocket());
  EXPECT_NE(props.hSocket4, rtsp.videoRtpSocket());
  EXPECT_EQ(props.hSocket5, -1);
  EXPECT_TRUE(FD_ISSET(props.hSocket3, &set));
  EXPECT_TRUE(FD_ISSET(props.hSocket4, &set));
  EXPECT_FALSE(FD_ISSET(rtsp.controlSocket(), &set));
  // A second call must give the same handles again and not open a new pair each time, since the
  // reader calls notifyRTSP over and over.
  tagNOTIFY_RTSP_PROPERTIES again{};
  rtsp.notifyRTSP(&again);
  EXPECT_EQ(again.hSocket3, props.hSocket3);
  EXPECT_EQ(again.hSocket4, props.hSocket4);
  struct stat a {
  }, b{};
  // Different descriptor numbers with the same inode show that the handle is a duplicate of the
  // session's own socket.
  ASSERT_EQ(fstat(props.hSocket4, &a), 0);
  ASSERT_EQ(fstat(rtsp.videoRtpSocket(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);

  int video = 0;
  const uint32_t end = platform::tickMs() + 1500;
  while (static_cast<int32_t>(end - platform::tickMs()) > 0) {
    rtsp.postRTCP();
    pollfd p{props.hSocket4, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    uint8_t dgram[2000];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n =
        recvfrom(props.hSocket4, dgram, sizeof dgram, 0, reinterpret_cast<sockaddr*>(&from), &len);
    ASSERT_GE(n, 12);
    EXPECT_TRUE(rtsp.acceptsDatagramFrom(from));
    EXPECT_EQ(dgram[0] >> 6, 2);
    ++video;
  }
  EXPECT_GT(video, 10);
  sockaddr_in stranger{};
  stranger.sin_family = AF_INET;
  stranger.sin_addr.s_addr = htonl(0x7F000002);
  EXPECT_FALSE(rtsp.acceptsDatagramFrom(stranger));
  // The caller closes its own duplicates; the session's descriptors are separate.
  close(props.hSocket3);
  close(props.hSocket4);
}

TEST_F(RtspGst, MissingMountGivesTheDeviceStatus) {
  ASSERT_TRUE(peer.start(peerArgs()));
  CRtsp rtsp;
  int status = 0;
  EXPECT_EQ(
      rtsp.openRTSP(1, "", "", urlOf(peer, "/live/nothing").c_str(), 0, 1, 0, nullptr, 0, status),
      0);
  EXPECT_EQ(status, 404);
}

TEST_F(RtspGst, BasicAndDigestLogins) {
  for (bool digest : {false, true}) {
    SCOPED_TRACE(digest ? "digest" : "basic");
    // Each scheme needs its own server, because the login options are fixed when the process
    // starts.
    PeerProcess p;
    std::vector<std::string> extra = {"--user", "admin", "--password", "s3cret"};
    if (digest) extra.push_back("--digest");
    ASSERT_TRUE(p.start(peerArgs(extra)));
    const std::string url = urlOf(p, "/live/mjpeg");
    {
      CRtsp rtsp;
      int status = 0;
      EXPECT_EQ(rtsp.openRTSP(1, "admin", "s3cret", url.c_str(), 0, 1, 0, nullptr, 0, status), 1);
      StreamCount count;
      ASSERT_TRUE(readInterleaved(rtsp, 500, count));
      EXPECT_GT(count.packets[0], 0);
    }
    for (const char* password : {"wrong", ""}) {
      CRtsp rtsp;
      int status = 0;
      EXPECT_EQ(rtsp.openRTSP(1, "admin", password, url.c_str(), 0, 1, 0, nullptr, 0, status), 0);
      EXPECT_EQ(status, 401);
    }
  }
}

TEST_F(RtspGst, TextWithLineBreaksIsRefusedBeforeAnythingIsSent) {
  CRtsp rtsp;
  int status = -1;
  // Nobody listens on the port: a refusal must come before any connect.
  const char* url = "rtsp://127.0.0.1:1/live/h264";
  // The four calls put the line break in the user name, the password, the URL and the option text
  // in turn.
  EXPECT_EQ(rtsp.openRTSP(1, "a\r\nX-Evil: 1", "", url, 0, 1, 0, nullptr, 0, status), 0);
  EXPECT_EQ(rtsp.openRTSP(1, "a", "p\n", url, 0, 1, 0, nullptr, 0, status), 0);
  EXPECT_EQ(rtsp.openRTSP(1, "a", "p", "rtsp://127.0.0.1:1/x\r\nA: b", 0, 1, 0, nullptr, 0, status),
            0);
  EXPECT_EQ(rtsp.openRTSP(1, "a", "p", url, 0, 1, 0, "OPTION:SET_PARAMETER&video_ch=1\r\nA: b", 0,
                          status),
            0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(rtsp.setparamRTSP("OPTION:SET_PARAMETER&video_ch=1"), 0);  // no session
}

// The server ends a session that hears nothing for its time-out; the keep-alives
// sent from notifyRTSP keep the stream going well past it.
TEST_F(RtspGst, KeepAlivesOutliveTheSessionTimeout) {
  ASSERT_TRUE(peer.start(peerArgs({"--session-timeout", "2"})));
  for (int transport : {0, 1}) {
    SCOPED_TRACE(transport ? "udp" : "tcp");
    CRtsp rtsp;
    int status = 0;
    ASSERT_EQ(rtsp.openRTSP(1, "", "", urlOf(peer, "/live/mjpeg").c_str(), 0, transport == 0,
                            transport, nullptr, 0, status),
              1);
    EXPECT_EQ(rtsp.sessionTimeoutSeconds(), 2u);
    if (transport == 0) {
      StreamCount before, after;
      // Five seconds is more than twice the two-second time-out, so the packets counted in the
      // next read can come only from a session kept alive.
      ASSERT_TRUE(readInterleaved(rtsp, 5000, before));
      EXPECT_GE(before.replies, 2);  // keep-alive answers met in the stream
      ASSERT_TRUE(readInterleaved(rtsp, 1000, after));
      EXPECT_GT(after.packets[0], 5);
    } else {
      int late = 0;
      const uint32_t start = platform::tickMs();
      while (platform::tickMs() - start < 6000) {
        tagNOTIFY_RTSP_PROPERTIES props{};
        rtsp.notifyRTSP(&props);
        rtsp.postRTCP();
        // The lone video track is read from hSocket3, whereas the session with two tracks has
        // video on hSocket4.
        pollfd p{props.hSocket3, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        uint8_t d[2000];
        // Only datagrams after the fifth second count, well past the time-out; earlier ones would
        // prove nothing.
        if (recv(props.hSocket3, d, sizeof d, 0) > 0 && platform::tickMs() - start > 5000) ++late;
      }
      EXPECT_GT(late, 5);
    }
  }
}

// SET_PARAMETER in the middle of an interleaved stream: the media that arrive
// before the answer are handed to the reader, so its framing never breaks.
TEST_F(RtspGst, SetParameterKeepsTheInterleavedStreamWhole) {
  ASSERT_TRUE(peer.start(peerArgs()));
  CRtsp rtsp;
  int status = 0;
  ASSERT_EQ(
      rtsp.openRTSP(1, "", "", urlOf(peer, "/live/h264_ulaw").c_str(), 0, 1, 0, nullptr, 0, status),
      1);
  // Each round may stop inside a packet, and the next must begin with that packet's first bytes or
  // the '$' check fails.
  std::vector<uint8_t> carry;
  StreamCount count;
  for (int round = 0; round < 5; ++round) {
    ASSERT_TRUE(readInterleaved(rtsp, 150, count, false, &carry));
    // The stock server does not know the parameter and answers with an error: the
    // result reports it, and the stream carries on.
    EXPECT_EQ(rtsp.setparamRTSP("http://127.0.0.1:80/OPTION:SET_PARAMETER&video_ch=2"), 0);
  }
  ASSERT_TRUE(readInterleaved(rtsp, 300, count, false, &carry));
  EXPECT_GT(count.packets[0], 20);
  EXPECT_GT(count.packets[2], 5);
  // An option with no parameter after the '&' is refused too.
  EXPECT_EQ(rtsp.setparamRTSP("OPTION:SET_PARAMETER&"), 0);
}

}  // namespace
