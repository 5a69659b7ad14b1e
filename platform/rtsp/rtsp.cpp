#include "platform/rtsp/rtsp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "platform/log/log.h"
#include "platform/net/net.h"
#include "platform/rtsp/rtsp_interleave.h"
#include "platform/rtsp/rtsp_message.h"
#include "platform/time/time.h"

namespace net = platform::net;
using namespace platform::rtsp;

namespace {

constexpr uint32_t kDefaultReplyTimeoutMs = 10000;
constexpr uint32_t kRtcpIntervalMs = 5000;
constexpr size_t kMaxPendingBytes = 1024 * 1024;
constexpr const char* kUserAgent = "Orbisview RTSP";
// RFC 2326's "Unsupported transport".
constexpr int kUnsupportedTransport = 461;

struct Track {
  bool present = false;
  int payloadType = -1;
  std::string controlUrl;
  net::Socket rtp = net::kNoSocket;
  net::Socket rtcp = net::kNoSocket;
  int serverRtcpPort = -1;
};

// Binds an RTP socket on an even port and its RTCP socket on the next one.
bool bindPortPair(net::Socket& rtp, net::Socket& rtcp, uint16_t& port) {
  for (int attempt = 0; attempt < 32; ++attempt) {
    net::Socket a = net::openSocket(net::Kind::Udp);
    if (a == net::kNoSocket) return false;
    sockaddr_in any = net::makeAddress(INADDR_ANY, 0);
    socklen_t len = sizeof any;
    if (bind(a, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
        getsockname(a, reinterpret_cast<sockaddr*>(&any), &len) != 0) {
      net::closeSocket(a);
      return false;
    }
    const uint16_t p = ntohs(any.sin_port);
    if (p % 2 != 0 || p == 65534) {
      net::closeSocket(a);
      continue;
    }
    net::Socket b = net::openSocket(net::Kind::Udp);
    sockaddr_in next = net::makeAddress(INADDR_ANY, static_cast<uint16_t>(p + 1));
    if (b != net::kNoSocket && bind(b, reinterpret_cast<sockaddr*>(&next), sizeof next) == 0) {
      net::setNonBlocking(a);
      net::setNonBlocking(b);
      // An intra picture arrives as one burst of datagrams; the default buffer can
      // overflow before the network thread's next pass.
      const int bytes = 1 << 20;
      setsockopt(a, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
      rtp = a;
      rtcp = b;
      port = p;
      return true;
    }
    net::closeSocket(a);
    net::closeSocket(b);
  }
  return false;
}

void addToSet(fd_set* set, int fd) {
  // fd_set cannot name descriptors past FD_SETSIZE; writing one would overrun it.
  if (set && fd >= 0 && fd < FD_SETSIZE) FD_SET(fd, set);
}

}  // namespace

struct CRtsp::Session {
  std::mutex io;
  net::Socket ctrl = net::kNoSocket;
  bool ctrlOpen = false;
  sockaddr_in peer{};
  std::string url;
  std::string base;
  std::string user, password;
  Challenge challenge;
  uint32_t nonceCount = 0;
  std::string cnonce;
  uint32_t cseq = 0;
  std::string sessionId;
  uint32_t timeoutSeconds = 60;
  bool tcp = true;
  bool playing = false;
  bool getParameter = false;
  uint32_t replyTimeoutMs = kDefaultReplyTimeoutMs;
  uint32_t lastRequestMs = 0;
  uint32_t lastRtcpMs = 0;
  bool rtcpStarted = false;
  uint32_t ssrc = 0;

  // Bytes read from the connection during a dialogue and not consumed by it.
  std::string rx;
  // Media read here that the reader has not taken yet, in stream order.
  std::vector<uint8_t> pending;
  size_t pendingPos = 0;
  // Framing at the end of everything read from the connection so far.
  InterleaveTracker tracker;

  Track video, audio;
  // Duplicates handed out through notifyRTSP; owned by the caller once handed out.
  int handedCtrl = -1, handedVideo = -1, handedAudio = -1;
  bool handedOut = false;

  void handOut() {
    if (handedOut) return;
    handedOut = true;
    auto dupOf = [](int fd) { return fd >= 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1; };
    if (tcp) {
      handedCtrl = dupOf(ctrl);
    } else {
      handedVideo = dupOf(video.rtp);
      handedAudio = dupOf(audio.rtp);
    }
  }

  ~Session() {
    for (Track* t : {&video, &audio}) {
      net::closeSocket(t->rtp);
      net::closeSocket(t->rtcp);
    }
    net::closeSocket(ctrl);
  }

  uint32_t keepAliveIntervalMs() const {
    // Half the session time-out leaves room for a late network pass.
    return timeoutSeconds * 1000 / 2;
  }

  bool sendAll(const std::string& text) {
    size_t sent = 0;
    while (sent < text.size()) {
      const long n = net::sendSome(ctrl, text.data() + sent, text.size() - sent);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
          net::waitWritable(ctrl, replyTimeoutMs) == net::Wait::Ready)
        continue;
      return false;
    }
    return true;
  }

  std::string buildRequest(const char* method, const std::string& uri, const std::string& extra,
                           const std::string& body) {
    std::string req = std::string(method) + " " + uri + " RTSP/1.0\r\n";
    req += "CSeq: " + std::to_string(++cseq) + "\r\n";
    req += std::string("User-Agent: ") + kUserAgent + "\r\n";
    if (!sessionId.empty()) req += "Session: " + sessionId + "\r\n";
    if (challenge.scheme != Challenge::Scheme::None)
      req += "Authorization: " +
             authorization(challenge, user, password, method, uri, ++nonceCount, cnonce) + "\r\n";
    req += extra;
    if (!body.empty()) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n";
    req += body;
    return req;
  }

  bool keepMedia(const char* data, size_t size) {
    if (pending.size() - pendingPos + size > kMaxPendingBytes) return false;
    if (pendingPos > 0 && pendingPos == pending.size()) {
      pending.clear();
      pendingPos = 0;
    }
    pending.insert(pending.end(), data, data + size);
    return true;
  }

  // Reads more bytes into rx; false on time-out, error or close.
  bool readMore(uint32_t deadline) {
    const uint32_t now = platform::tickMs();
    const int32_t left = static_cast<int32_t>(deadline - now);
    if (left <= 0) return false;
    if (net::waitReadable(ctrl, static_cast<uint32_t>(left)) != net::Wait::Ready) return false;
    char buf[4096];
    const long n = net::recvSome(ctrl, buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n <= 0) {
      if (n == 0) ctrlOpen = false;
      return false;
    }
    rx.append(buf, static_cast<size_t>(n));
    return true;
  }

  // Waits for the reply with our CSeq. Interleaved media met on the way are kept for
  // the reader; other replies (late keep-alive answers) and server requests are
  // passed over.
  bool readReply(Reply& reply) {
    const uint32_t deadline = platform::tickMs() + replyTimeoutMs;
    for (;;) {
      if (rx.empty() && !readMore(deadline)) return false;
      if (rx[0] == '$') {
        if (rx.size() < 4) {
          if (!readMore(deadline)) return false;
          continue;
        }
        const size_t frame = 4 + ((static_cast<uint8_t>(rx[2]) << 8) | static_cast<uint8_t>(rx[3]));
        if (rx.size() < frame) {
          if (!readMore(deadline)) return false;
          continue;
        }
        if (!keepMedia(rx.data(), frame)) return false;
        rx.erase(0, frame);
        continue;
      }
      size_t consumed = 0;
      Reply r;
      const Parse p = parseReply(rx, r, consumed);
      if (p == Parse::Incomplete) {
        if (!readMore(deadline)) return false;
        continue;
      }
      if (p == Parse::Complete) {
        rx.erase(0, consumed);
        if (r.header("CSeq") == std::to_string(cseq)) {
          reply = std::move(r);
          return true;
        }
        continue;
      }
      // Not a reply: skip to the next thing that may begin one.
      size_t next = std::string::npos;
      for (size_t i = 1; i < rx.size(); ++i) {
        const std::string_view tail = std::string_view(rx).substr(i, 5);
        if (rx[i] == '$' || std::string_view("RTSP/").substr(0, tail.size()) == tail) {
          next = i;
          break;
        }
      }
      if (next == std::string::npos) {
        rx.clear();
      } else {
        rx.erase(0, next);
      }
    }
  }

  // One request and its reply. A first 401 with credentials at hand is answered once
  // with the authorization the device asked for.
  // `afterSend` runs between sending the first request and reading its answer;
  // after that the reading stands at a reply's end, a packet boundary.
  template <typename AfterSend = bool (*)()>
  bool exchange(
      const char* method, const std::string& uri, const std::string& extra, const std::string& body,
      Reply& reply, AfterSend afterSend = [] { return true; }) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!sendAll(buildRequest(method, uri, extra, body))) return false;
      lastRequestMs = platform::tickMs();
      if ((attempt == 0 && !afterSend()) || !readReply(reply)) return false;
      if (reply.status != 401 || attempt == 1 || (user.empty() && password.empty())) return true;
      Challenge c = parseChallenge(reply.headersNamed("WWW-Authenticate"));
      if (c.scheme == Challenge::Scheme::None) return true;
      // A second 401 for the same answer means the credentials are wrong.
      if (challenge.scheme != Challenge::Scheme::None && c.nonce == challenge.nonce) return true;
      challenge = std::move(c);
      nonceCount = 0;
    }
    return true;
  }

  // Brings the connection's framing to a packet boundary for a dialogue after
  // PLAY: the rest of a packet the reader has begun is read and kept for it.
  bool alignToPacket() {
    const uint32_t deadline = platform::tickMs() + replyTimeoutMs;
    while (tracker.midPacket()) {
      char buf[4096];
      const size_t want = std::min(sizeof buf, tracker.bytesToBoundary());
      const int32_t left = static_cast<int32_t>(deadline - platform::tickMs());
      if (left <= 0 || net::waitReadable(ctrl, static_cast<uint32_t>(left)) != net::Wait::Ready)
        return false;
      const long n = net::recvSome(ctrl, buf, want);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) return false;
      tracker.feed(reinterpret_cast<uint8_t*>(buf), static_cast<size_t>(n));
      if (!keepMedia(buf, static_cast<size_t>(n))) return false;
    }
    return true;
  }

  // What is left in rx after a dialogue belongs to the media stream.
  bool handOverRest() {
    tracker.reset();
    tracker.feed(reinterpret_cast<const uint8_t*>(rx.data()), rx.size());
    const bool ok = keepMedia(rx.data(), rx.size());
    rx.clear();
    return ok;
  }

  void sendKeepAlive() {
    const std::string req =
        buildRequest(getParameter ? "GET_PARAMETER" : "OPTIONS", getParameter ? base : url, {}, {});
    if (sendAll(req)) lastRequestMs = platform::tickMs();
  }

  // UDP sessions: the reader never reads the RTSP connection, so its replies are
  // taken here without waiting.
  void drainControl() {
    if (!ctrlOpen) return;
    char buf[4096];
    for (;;) {
      const long n = net::recvSome(ctrl, buf, sizeof buf);
      if (n == 0) {
        ctrlOpen = false;
        return;
      }
      if (n < 0) return;
      rx.append(buf, static_cast<size_t>(n));
    }
  }

  void discardReplies() {
    for (;;) {
      Reply r;
      size_t consumed = 0;
      const Parse p = parseReply(rx, r, consumed);
      if (p == Parse::Complete) {
        rx.erase(0, consumed);
        continue;
      }
      if (p == Parse::Bad) rx.clear();
      return;
    }
  }
};

CRtsp::CRtsp() = default;
CRtsp::~CRtsp() {
  closeRTSP();
}

int CRtsp::openRTSP(int channel, const char* user, const char* password, const char* url, int port,
                    int /*bIsTunnelOverHTTP*/, int bTransport, const char* setParam, int nIsNATConn,
                    int& status) {
  status = 0;
  closeRTSP();
  nVideoTrackId = -1;
  nAudioTrackId = -1;
  const std::string userText = user ? user : "", passwordText = password ? password : "";
  if (!url || hasLineBreak(url) || hasLineBreak(userText) || hasLineBreak(passwordText) ||
      (setParam && hasLineBreak(setParam)))
    return 0;

  Url parsed;
  if (!parseUrl(url, 0, parsed)) return 0;
  // The URL names the port the engine formatted into it; `port` only fills in a
  // URL that has none.
  if (std::string_view(url).find(':', 7) == std::string_view::npos && port > 0 && port <= 65535)
    parsed.port = static_cast<uint16_t>(port);

  auto s = std::make_unique<Session>();
  s->url = url;
  s->base = url;
  s->user = userText;
  s->password = passwordText;
  s->tcp = bTransport == 0;
  std::random_device rd;
  s->ssrc = rd();
  char cnonce[17];
  std::snprintf(cnonce, sizeof cnonce, "%08x%08x", rd(), rd());
  s->cnonce = cnonce;
  const uint32_t replyTimeout = session_ ? session_->replyTimeoutMs : replyTimeoutMs_;
  s->replyTimeoutMs = replyTimeout;

  if (nIsNATConn == 1) {
    // A recorder behind NAT is reached over one relayed TCP connection: nothing
    // can send it datagrams, nor it us.
    if (!s->tcp) {
      platform::trace("RTSP CH%d: a NAT host streams over TCP only\n", channel);
      status = kUnsupportedTransport;
      return 0;
    }
    s->ctrl = net::openSocket(net::Kind::Tcp);
    if (s->ctrl == net::kNoSocket) return 0;
    socklen_t len = sizeof s->peer;
    if (!net::connectThroughNat(s->ctrl, parsed.host, parsed.port, net::kNatConnectTimeoutMs) ||
        getpeername(s->ctrl, reinterpret_cast<sockaddr*>(&s->peer), &len) != 0) {
      platform::trace("RTSP CH%d: connect through NAT failed\n", channel);
      return 0;
    }
  } else {
    if (!net::resolveIPv4(parsed.host, parsed.port, s->peer)) return 0;
    s->ctrl = net::openSocket(net::Kind::Tcp);
    if (s->ctrl == net::kNoSocket) return 0;
    if (net::connectWithin(s->ctrl, s->peer, s->replyTimeoutMs) != net::Wait::Ready) {
      platform::trace("RTSP CH%d: connect failed\n", channel);
      return 0;
    }
  }
  s->ctrlOpen = true;

  Reply reply;
  if (!s->exchange("OPTIONS", s->url, {}, {}, reply)) return 0;
  if (reply.status == 401) {
    status = 401;
    return 0;
  }
  if (reply.status == 200)
    s->getParameter = reply.header("Public").find("GET_PARAMETER") != std::string_view::npos;

  if (!s->exchange("DESCRIBE", s->url, "Accept: application/sdp\r\n", {}, reply)) return 0;
  if (reply.status != 200) {
    status = reply.status;
    return 0;
  }
  for (const char* name : {"Content-Base", "Content-Location"}) {
    const std::string_view b = reply.header(name);
    if (!b.empty() && !hasLineBreak(b)) {
      s->base = std::string(b);
      break;
    }
  }
  const Sdp sdp = parseSdp(reply.body);
  const std::string sessionBase =
      sdp.control.empty() || sdp.control == "*" ? s->base : resolveControl(s->base, sdp.control);
  for (size_t i = 0; i < sdp.media.size(); ++i) {
    const SdpMedia& m = sdp.media[i];
    Track* t = nullptr;
    if (m.kind == "video" && nVideoTrackId < 0) {
      nVideoTrackId = static_cast<int32_t>(i);
      t = &s->video;
    } else if (m.kind == "audio" && nAudioTrackId < 0) {
      nAudioTrackId = static_cast<int32_t>(i);
      t = &s->audio;
    }
    if (!t) continue;
    t->present = true;
    t->payloadType = m.payloadType;
    t->controlUrl = resolveControl(sessionBase, m.control);
    if (hasLineBreak(t->controlUrl)) return 0;
  }
  if (!s->video.present && !s->audio.present) {
    // Nothing to play: a device answering this way gives no usable stream.
    status = 415;
    return 0;
  }

  // The reader expects video on interleave channel 0 and audio on 2, or audio alone
  // on 0.
  int nextChannel = 0;
  for (Track* t : {&s->video, &s->audio}) {
    if (!t->present) continue;
    std::string transport;
    if (s->tcp) {
      transport = "Transport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string(nextChannel) +
                  "-" + std::to_string(nextChannel + 1) + "\r\n";
      nextChannel += 2;
    } else {
      uint16_t p = 0;
      if (!bindPortPair(t->rtp, t->rtcp, p)) return 0;
      transport = "Transport: RTP/AVP;unicast;client_port=" + std::to_string(p) + "-" +
                  std::to_string(p + 1) + "\r\n";
    }
    if (!s->exchange("SETUP", t->controlUrl, transport, {}, reply)) return 0;
    if (reply.status != 200) {
      status = reply.status;
      return 0;
    }
    const std::string_view sessionValue = reply.header("Session");
    if (sessionValue.empty() || hasLineBreak(sessionValue)) return 0;
    if (s->sessionId.empty()) {
      const SessionHeader sh = parseSession(sessionValue);
      if (sh.id.empty()) return 0;
      s->sessionId = sh.id;
      s->timeoutSeconds = sh.timeoutSeconds;
    }
    const Transport tr = parseTransport(reply.header("Transport"));
    if (!s->tcp)
      t->serverRtcpPort =
          tr.serverPort1 > 0 ? tr.serverPort1 : (tr.serverPort0 > 0 ? tr.serverPort0 + 1 : -1);
  }

  if (setParam) {
    const std::string body = setParameterBody(setParam);
    if (!body.empty()) {
      if (!s->exchange("SET_PARAMETER", s->base, "Content-Type: text/parameters\r\n", body + "\r\n",
                       reply))
        return 0;
      if (reply.status != 200) {
        status = reply.status;
        return 0;
      }
    }
  }

  if (!s->exchange("PLAY", s->base, "Range: npt=0.000-\r\n", {}, reply)) return 0;
  if (reply.status != 200) {
    status = reply.status;
    return 0;
  }
  status = 200;
  s->playing = true;
  net::setNonBlocking(s->ctrl);
  if (s->tcp) {
    if (!s->handOverRest()) return 0;
  } else {
    s->discardReplies();
  }
  session_ = std::move(s);
  return 1;
}

int CRtsp::setparamRTSP(const char* text) {
  if (!session_ || !text || hasLineBreak(text)) return 0;
  const std::string body = setParameterBody(text);
  if (body.empty()) return 0;
  Session& s = *session_;
  std::lock_guard lock(s.io);
  if (!s.ctrlOpen) return 0;
  // The request goes out first: the rest of the packet the reader has begun may
  // only come once the device has it (and its answer follows that packet).
  const bool interleaved = s.tcp && s.playing;
  Reply reply;
  const bool answered =
      s.exchange("SET_PARAMETER", s.base, "Content-Type: text/parameters\r\n", body + "\r\n", reply,
                 [&] { return !interleaved || s.alignToPacket(); });
  if (interleaved && !s.handOverRest()) return 0;
  return answered && reply.status == 200 ? 1 : 0;
}

int CRtsp::notifyRTSP(tagNOTIFY_RTSP_PROPERTIES* props) {
  if (!session_ || !props) return 0;
  Session& s = *session_;
  props->hSocket3 = props->hSocket4 = props->hSocket5 = -1;
  s.handOut();
  if (s.tcp) {
    props->hSocket3 = props->hSocket4 = props->hSocket5 = s.handedCtrl;
    addToSet(props->pReadSet, s.handedCtrl);
  } else if (s.audio.present) {
    props->hSocket3 = s.handedAudio;
    addToSet(props->pReadSet, s.handedAudio);
    if (s.video.present) {
      props->hSocket4 = s.handedVideo;
      addToSet(props->pReadSet, s.handedVideo);
    }
  } else {
    props->hSocket3 = s.handedVideo;
    addToSet(props->pReadSet, s.handedVideo);
  }

  // Never wait here for a set-parameter dialogue of another thread: that would stall
  // every channel of the network thread.
  std::unique_lock lock(s.io, std::try_to_lock);
  if (!lock.owns_lock()) return 1;
  if (!s.tcp) {
    s.drainControl();
    s.discardReplies();
  }
  if (s.ctrlOpen && s.playing && platform::tickMs() - s.lastRequestMs >= s.keepAliveIntervalMs())
    s.sendKeepAlive();
  return 1;
}

int CRtsp::postRTCP() {
  if (!session_ || session_->tcp) return 1;
  Session& s = *session_;
  const uint32_t now = platform::tickMs();
  for (Track* t : {&s.video, &s.audio}) {
    if (!t->present) continue;
    uint8_t drain[1500];
    sockaddr_in from{};
    while (net::recvFrom(t->rtcp, drain, sizeof drain, from) > 0) {
    }
  }
  if (s.rtcpStarted && now - s.lastRtcpMs < kRtcpIntervalMs) return 1;
  s.rtcpStarted = true;
  s.lastRtcpMs = now;
  // An empty receiver report and an SDES CNAME: enough for the device to see that
  // the receiver is alive.
  static constexpr char kCname[] = "orbisview";
  const size_t cnameLen = sizeof kCname - 1;
  uint8_t pkt[64] = {};
  size_t n = 0;
  auto put32 = [&](uint32_t v) {
    pkt[n++] = static_cast<uint8_t>(v >> 24);
    pkt[n++] = static_cast<uint8_t>(v >> 16);
    pkt[n++] = static_cast<uint8_t>(v >> 8);
    pkt[n++] = static_cast<uint8_t>(v);
  };
  put32(0x80C90001u);  // RR, no report blocks, length 1 word
  put32(s.ssrc);
  const size_t sdesWords = (4 + 2 + cnameLen + 1 + 3) / 4;  // SSRC, item header, text, end byte
  put32(0x81CA0000u | static_cast<uint32_t>(sdesWords));
  put32(s.ssrc);
  pkt[n++] = 1;  // CNAME
  pkt[n++] = static_cast<uint8_t>(cnameLen);
  std::memcpy(pkt + n, kCname, cnameLen);
  n += cnameLen;
  n = 8 + 4 + sdesWords * 4;  // end bytes are the zeros already there
  for (Track* t : {&s.video, &s.audio}) {
    if (!t->present || t->serverRtcpPort <= 0) continue;
    sockaddr_in to = s.peer;
    to.sin_port = htons(static_cast<uint16_t>(t->serverRtcpPort));
    net::sendTo(t->rtcp, pkt, n, to);
  }
  return 1;
}

int CRtsp::closeRTSP() {
  if (!session_) return 0;
  {
    Session& s = *session_;
    std::lock_guard lock(s.io);
    if (s.ctrlOpen && s.playing) {
      // The answer is not awaited: the session ends either way.
      const std::string req = s.buildRequest("TEARDOWN", s.base, {}, {});
      net::sendSome(s.ctrl, req.data(), req.size());
    }
  }
  replyTimeoutMs_ = session_->replyTimeoutMs;
  session_.reset();
  return 1;
}

long CRtsp::readStream(void* buffer, size_t size) {
  if (!session_ || !buffer) {
    errno = EBADF;
    return -1;
  }
  Session& s = *session_;
  std::unique_lock lock(s.io, std::try_to_lock);
  if (!lock.owns_lock()) {
    errno = EAGAIN;
    return -1;
  }
  if (s.pendingPos < s.pending.size()) {
    const size_t n = std::min(size, s.pending.size() - s.pendingPos);
    std::memcpy(buffer, s.pending.data() + s.pendingPos, n);
    s.pendingPos += n;
    if (s.pendingPos == s.pending.size()) {
      s.pending.clear();
      s.pendingPos = 0;
    }
    return static_cast<long>(n);
  }
  const long n = net::recvSome(s.ctrl, buffer, size);
  if (n > 0) s.tracker.feed(static_cast<const uint8_t*>(buffer), static_cast<size_t>(n));
  if (n == 0) s.ctrlOpen = false;
  return n;
}

size_t CRtsp::pendingBytes() const {
  if (!session_) return 0;
  std::lock_guard lock(session_->io);
  return session_->pending.size() - session_->pendingPos;
}

bool CRtsp::releaseSocket(int fd) {
  if (!session_ || fd < 0) return false;
  Session& s = *session_;
  bool found = false;
  for (int* handed : {&s.handedCtrl, &s.handedVideo, &s.handedAudio}) {
    if (*handed != fd) continue;
    *handed = -1;
    found = true;
  }
  if (found) ::close(fd);
  return found;
}

bool CRtsp::acceptsDatagramFrom(const sockaddr_in& from) const {
  return session_ && from.sin_family == AF_INET &&
         from.sin_addr.s_addr == session_->peer.sin_addr.s_addr;
}

int CRtsp::controlSocket() const {
  return session_ ? session_->ctrl : -1;
}
int CRtsp::videoRtpSocket() const {
  return session_ ? session_->video.rtp : -1;
}
int CRtsp::audioRtpSocket() const {
  return session_ ? session_->audio.rtp : -1;
}

void CRtsp::setReplyTimeoutMs(uint32_t ms) {
  replyTimeoutMs_ = ms;
  if (session_) session_->replyTimeoutMs = ms;
}

uint32_t CRtsp::sessionTimeoutSeconds() const {
  return session_ ? session_->timeoutSeconds : 60;
}
int CRtsp::videoPayloadType() const {
  return session_ && session_->video.present ? session_->video.payloadType : -1;
}
int CRtsp::audioPayloadType() const {
  return session_ && session_->audio.present ? session_->audio.payloadType : -1;
}
