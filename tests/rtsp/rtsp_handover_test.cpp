// Bytes the RTSP client reads past a reply belong to the media stream. A scripted
// peer on loopback puts media right behind the PLAY reply, and answers a
// SET_PARAMETER sent while the reader stands in the middle of a packet only after
// more media: the reader must still see every media byte, once, in order.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/rtsp/rtsp.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes packet(uint8_t channel, size_t size, uint8_t fill) {
  Bytes p = {'$', channel, static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
  for (size_t i = 0; i < size; ++i) p.push_back(static_cast<uint8_t>(fill + i));
  return p;
}

class ScriptedPeer {
 public:
  // `setParamStatus`: the answer to SET_PARAMETER.
  explicit ScriptedPeer(int setParamStatus) : status_(setParamStatus) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(listener_, 1);
    p1 = packet(0, 300, 1);
    p2 = packet(0, 3000, 2);
    p3 = packet(1, 40, 3);
    p4 = packet(0, 500, 4);
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedPeer() {
    shutdown(listener_, SHUT_RDWR);
    if (conn_ >= 0) shutdown(conn_, SHUT_RDWR);
    thread_.join();
    close(listener_);
    if (conn_ >= 0) close(conn_);
  }
  int port() const { return port_; }
  Bytes media() const {
    Bytes all = p1;
    for (const Bytes* p : {&p2, &p3, &p4}) all.insert(all.end(), p->begin(), p->end());
    return all;
  }

  Bytes p1, p2, p3, p4;

 private:
  void send(const std::string& s) { ::send(conn_, s.data(), s.size(), MSG_NOSIGNAL); }
  void send(const Bytes& b, size_t from = 0, size_t to = std::string::npos) {
    to = std::min(to, b.size());
    ::send(conn_, b.data() + from, to - from, MSG_NOSIGNAL);
  }
  std::string reply(const std::string& cseq, const std::string& extra,
                    const std::string& body = "") {
    std::string r = "RTSP/1.0 " +
                    std::string(extra.rfind("STATUS ", 0) == 0 ? extra.substr(7, 3) : "200") +
                    " X\r\nCSeq: " + cseq + "\r\n";
    if (extra.rfind("STATUS ", 0) != 0) r += extra;
    if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return r + "\r\n" + body;
  }

  void run() {
    conn_ = accept(listener_, nullptr, nullptr);
    if (conn_ < 0) return;
    std::string in;
    char buf[4096];
    for (;;) {
      const size_t end = in.find("\r\n\r\n");
      if (end == std::string::npos) {
        const ssize_t n = recv(conn_, buf, sizeof buf, 0);
        if (n <= 0) return;
        in.append(buf, static_cast<size_t>(n));
        continue;
      }
      std::string head = in.substr(0, end);
      size_t bodyLen = 0;
      if (size_t cl = head.find("Content-Length: "); cl != std::string::npos)
        bodyLen = std::stoul(head.substr(cl + 16));
      while (in.size() < end + 4 + bodyLen) {
        const ssize_t n = recv(conn_, buf, sizeof buf, 0);
        if (n <= 0) return;
        in.append(buf, static_cast<size_t>(n));
      }
      in.erase(0, end + 4 + bodyLen);
      const size_t c = head.find("CSeq: ");
      const std::string cseq = head.substr(c + 6, head.find("\r\n", c) - c - 6);
      const std::string method = head.substr(0, head.find(' '));
      if (method == "OPTIONS") {
        send(reply(cseq, "Public: OPTIONS, DESCRIBE, SETUP, PLAY, SET_PARAMETER\r\n"));
      } else if (method == "DESCRIBE") {
        send(reply(cseq, "", "v=0\r\nm=video 0 RTP/AVP 96\r\na=control:trackID=0\r\n"));
      } else if (method == "SETUP") {
        send(reply(cseq, "Session: abc;timeout=60\r\nTransport: RTP/AVP/TCP;interleaved=0-1\r\n"));
      } else if (method == "PLAY") {
        // Media right behind the reply, in the same segment, then half a packet.
        std::string r = reply(cseq, "Session: abc\r\n");
        r.append(p1.begin(), p1.end());
        send(r);
        send(p2, 0, 1500);
      } else if (method == "SET_PARAMETER") {
        send(p2, 1500);
        send(p3);
        if (status_ == 200)
          send(reply(cseq, "Session: abc\r\n"));
        else
          send(reply(cseq, "STATUS 451"));
        send(p4);
      }
    }
  }

  int status_;
  int listener_ = -1;
  int conn_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Reads through the session until `want` bytes have come, or nothing more comes.
void readInto(CRtsp& rtsp, Bytes& got, size_t want, size_t chunk) {
  while (got.size() < want) {
    if (rtsp.pendingBytes() == 0) {
      pollfd p{rtsp.controlSocket(), POLLIN, 0};
      if (poll(&p, 1, 2000) <= 0) return;
    }
    uint8_t buf[4096];
    const long n = rtsp.readStream(buf, std::min(chunk, want - got.size()));
    if (n == 0) return;
    if (n > 0) got.insert(got.end(), buf, buf + n);
  }
}

TEST(RtspHandover, MediaPastRepliesReachTheReaderWholeAndInOrder) {
  for (int status : {200, 451}) {
    SCOPED_TRACE(status);
    ScriptedPeer peer(status);
    CRtsp rtsp;
    int st = 0;
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(peer.port()) + "/live/h264";
    ASSERT_EQ(rtsp.openRTSP(1, "", "", url.c_str(), 0, 1, 0, nullptr, 0, st), 1);
    EXPECT_EQ(rtsp.nVideoTrackId, 0);
    EXPECT_EQ(rtsp.nAudioTrackId, -1);
    // The reader stops in the middle of the second packet.
    Bytes got;
    readInto(rtsp, got, peer.p1.size() + 700, 333);
    ASSERT_EQ(got.size(), peer.p1.size() + 700);
    EXPECT_EQ(rtsp.setparamRTSP("OPTION:SET_PARAMETER&video_ch=2"), status == 200 ? 1 : 0);
    const Bytes all = peer.media();
    readInto(rtsp, got, all.size(), 4096);
    ASSERT_EQ(got.size(), all.size());
    EXPECT_TRUE(got == all);
  }
}

// A reader whose connection broke gives the session's handle back: it is closed,
// and the session hands it out no more, since its number may soon name another
// connection.
TEST(RtspHandover, ReleasedHandleIsClosedAndNoLongerHandedOut) {
  ScriptedPeer peer(200);
  CRtsp rtsp;
  int st = 0;
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(peer.port()) + "/live/h264";
  ASSERT_EQ(rtsp.openRTSP(1, "", "", url.c_str(), 0, 1, 0, nullptr, 0, st), 1);
  tagNOTIFY_RTSP_PROPERTIES props{};
  ASSERT_EQ(rtsp.notifyRTSP(&props), 1);
  const int fd = props.hSocket3;
  ASSERT_GE(fd, 0);
  EXPECT_NE(fd, rtsp.controlSocket());
  EXPECT_FALSE(
      rtsp.releaseSocket(rtsp.controlSocket()));  // the session's own: not the caller's to give
  EXPECT_TRUE(rtsp.releaseSocket(fd));
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  EXPECT_GE(fcntl(rtsp.controlSocket(), F_GETFD), 0);
  props = {};
  ASSERT_EQ(rtsp.notifyRTSP(&props), 1);
  EXPECT_EQ(props.hSocket3, -1);
  EXPECT_EQ(props.hSocket4, -1);
  EXPECT_EQ(props.hSocket5, -1);
  EXPECT_FALSE(rtsp.releaseSocket(fd));
}

}  // namespace
