// The relay's dispatcher: one thread per traversed socket hands the recorder's
// frames to the local connections they belong to. Frames of every local
// connection come in that one stream, so the dispatcher never waits for one
// local connection: what a socket does not take at once waits in that
// connection's queue while the dispatcher goes on reading the recorder, and it
// waits for the recorder and for every full local socket at once.
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "platform/time/time.h"
#include "punchlink/frame_reader.h"
#include "punchlink/natt.h"
#include "punchlink/outbound_queue.h"
#include "punchlink/relay.h"

namespace punchlink {

namespace {

constexpr uint32_t kRelayRecvTimeoutMs = 180000;

// A local connection whose socket has not taken all that came for it.
struct Backlog {
  std::shared_ptr<SharedSocket> conn;
  OutboundQueue queue;
};

class Dispatcher {
 public:
  explicit Dispatcher(RelayParams p)
      : p_(std::move(p)), st_(S()), reader_(p_.dvr->fd), stopFd_(st_.evCloseConnection.pollFd()) {}
  void run();

 private:
  // Each returns false when the relay must end.
  bool handleBuffered();
  bool handleTag(const FrameReader::Frame& frame);
  bool waitAndFlush(bool framesWaiting);
  void deliver(uint32_t serial);
  void flushBacklog(uint32_t serial);
  void dropLocal(uint32_t serial, const std::shared_ptr<SharedSocket>& conn);
  void closeFromRecorder(uint32_t serial);
  std::shared_ptr<SharedSocket> connectionOf(uint32_t serial);
  void logDvrDropped();
  void endRelay();

  RelayParams p_;
  NattState& st_;
  FrameReader reader_;
  const int stopFd_;        // polls readable once the close event is set
  std::vector<iovec> run_;  // payloads of consecutive frames of one connection
  // The connection of the last data frame; most frames follow one of their own serial.
  uint32_t cachedSerial_ = 0;
  std::shared_ptr<SharedSocket> cached_;
  // By serial; only this thread uses them. Each belongs to its connection
  // object: a serial may come back for a newer connection.
  std::map<uint32_t, Backlog> backlogs_;
  std::vector<pollfd> fds_;
  std::vector<uint32_t> polledSerials_;  // the serial of fds_[i + 2]
  uint64_t lastHeardMs_ = 0;             // platform tick of the recorder's last bytes
};

std::shared_ptr<SharedSocket> Dispatcher::connectionOf(uint32_t serial) {
  if (!cached_ || cachedSerial_ != serial || cached_->isDead()) {
    platform::LockGuard lock(st_.mainLock);
    auto it = st_.localConnections.find(gfKey(p_.dvr->fd, serial));
    cached_ = it == st_.localConnections.end() ? nullptr : it->second;
    cachedSerial_ = serial;
  }
  return cached_;
}

void Dispatcher::logDvrDropped() {
  NattLog(4, "!!!14recv error: (%d)%s", errno, "");
  NattLog(4, "DVR connection dropped!!!\n");
  {
    platform::LockGuard lock(st_.mainLock);
    NattLog(0, "\n\n\n\n\n######################map_size()=%d!!!\n\n\n\n\n",
            int(st_.registry.size()));
  }
  recordFailure(FAIL_DVR_LINK);
}

bool Dispatcher::handleBuffered() {
  FrameReader::Frame frame;
  bool have = reader_.nextBuffered(frame);
  while (have) {
    if (frame.kind == FrameKind::Data) {
      // Frames of the same connection that are already here go out in one
      // gathered send, straight from the reader's buffer; the payloads stay
      // valid, as nothing is read from the socket meanwhile.
      const uint32_t serial = frame.serial;
      run_.clear();
      do {
        run_.push_back({const_cast<uint8_t*>(frame.payload), size_t(frame.result)});
      } while ((have = reader_.nextBuffered(frame)) && frame.kind == FrameKind::Data &&
               frame.serial == serial);
      deliver(serial);
    } else {
      if (!handleTag(frame)) return false;
      have = reader_.nextBuffered(frame);
    }
    if (p_.dvr->isDead() || st_.evCloseConnection.isSet()) return false;
  }
  return true;
}

bool Dispatcher::handleTag(const FrameReader::Frame& frame) {
  switch (frame.kind) {
    case FrameKind::Closed:
      closeFromRecorder(frame.serial);
      return true;
    case FrameKind::Handshake: {
      VirtualServerHandshakePkt hs{};
      decode(std::span<const uint8_t>(frame.payload, 20), hs);
      NattLog(0, "DVR HandShake!! type:%d port:%u GFSN:%u DVRSN:%u\n", int(hs.ePacketType),
              unsigned(hs.nTargetDVRPort), unsigned(hs.dwSocketGFSN), unsigned(hs.dwSocketDVRSN));
      return true;
    }
    case FrameKind::KeepAlive:
      NattLog(1, "Get keep-alive ACK from DVR!\n");
      return true;
    default:
      logDvrDropped();
      return false;
  }
}

void Dispatcher::closeFromRecorder(uint32_t serial) {
  platform::LockGuard lock(st_.mainLock);
  auto it = st_.localConnections.find(gfKey(p_.dvr->fd, serial));
  if (it == st_.localConnections.end()) {
    NattLog(0, "DVR inform to Close sockGF, but can't find that to close, skip!!\n");
    return;
  }
  const std::shared_ptr<SharedSocket>& conn = it->second;
  NattLog(0, "DVR inform to Close sockGF #%d!!\n", conn->fd);
  auto b = backlogs_.find(serial);
  if (b != backlogs_.end() && b->second.conn == conn) {
    // The recorder sent these bytes before it closed: the reader gets them,
    // then the end.
    conn->farEndClosed = true;
    return;
  }
  NattLog(0, "Close sockGF #%d!!\n", conn->fd);
  conn->shutdown();
}

void Dispatcher::deliver(uint32_t serial) {
  std::shared_ptr<SharedSocket> conn = connectionOf(serial);
  // Nobody to give the payload to: it is dropped.
  if (!conn || conn->isDead() || conn->farEndClosed) return;
  auto b = backlogs_.find(serial);
  // What still waits for an earlier connection of this serial was never this
  // one's: it goes with the connection it was for.
  if (b != backlogs_.end() && b->second.conn != conn) {
    backlogs_.erase(b);
    b = backlogs_.end();
  }
  OutboundQueue::Result result;
  if (b == backlogs_.end()) {
    iovec* pieces = run_.data();
    size_t count = run_.size();
    if (!sendGatheredNow(conn->fd, pieces, count)) {
      result = OutboundQueue::Result::Failed;
    } else {
      if (count == 0) return;
      // The socket is full: the rest waits, without a second send.
      b = backlogs_.emplace(serial, Backlog{conn, {}}).first;
      result = b->second.queue.keep(pieces, count);
    }
  } else {
    result = b->second.queue.write(conn->fd, run_.data(), run_.size());
  }
  switch (result) {
    case OutboundQueue::Result::Done:
      backlogs_.erase(b);
      return;
    case OutboundQueue::Result::Waiting:
      return;
    case OutboundQueue::Result::Overflow:
      NattLog(4, "sockGF #%d is more than %zu bytes behind, closing it\n", conn->fd,
              kLocalBacklogLimit);
      dropLocal(serial, conn);
      return;
    case OutboundQueue::Result::Failed:
      break;
  }
  NattLog(4, "!!!3send error: sock:%d, (%d)%s", conn->fd, errno, "");
  dropLocal(serial, conn);
}

void Dispatcher::flushBacklog(uint32_t serial) {
  auto b = backlogs_.find(serial);
  if (b == backlogs_.end()) return;
  std::shared_ptr<SharedSocket> conn = b->second.conn;
  switch (b->second.queue.flush(conn->fd)) {
    case OutboundQueue::Result::Done:
      backlogs_.erase(b);
      if (conn->farEndClosed) {
        NattLog(0, "Close sockGF #%d!!\n", conn->fd);
        conn->shutdown();
      }
      return;
    case OutboundQueue::Result::Waiting:
      return;
    default:
      if (!conn->isDead()) NattLog(4, "!!!3send error: sock:%d, (%d)%s", conn->fd, errno, "");
      dropLocal(serial, conn);
      return;
  }
}

// A local connection that cannot take its data is closed, and the recorder told.
// The close frame is its sender thread's to send: that thread sends it behind
// the connection's last data, and may wait for the recorder to take other
// connections' uploads first, which this thread must never do.
void Dispatcher::dropLocal(uint32_t serial, const std::shared_ptr<SharedSocket>& conn) {
  auto b = backlogs_.find(serial);
  if (b != backlogs_.end() && b->second.conn == conn) backlogs_.erase(b);
  // Whoever ended it has told the recorder, or the recorder ended it.
  if (conn->isDead()) return;
  if (!conn->farEndClosed) {
    NattLog(0, "Cant send to sockGF #%d, send stSock.sockGF closed message out to DVR... \n",
            conn->fd);
    conn->closeOwed = true;
  }
  NattLog(0, "Close sockGF #%d!!\n", conn->fd);
  conn->shutdown();
}

// Waits for the recorder's next bytes, the close event, a local socket with
// room for its backlog, or the end of a time limit; writes backlogs where there
// is room. With frames already waiting it only looks, without waiting.
bool Dispatcher::waitAndFlush(bool framesWaiting) {
  fds_.clear();
  polledSerials_.clear();
  fds_.push_back({p_.dvr->fd, POLLIN, 0});
  fds_.push_back({stopFd_, POLLIN, 0});
  // The recorder's silence and a local reader that takes nothing have their
  // limits: the first ends the relay, the second that connection.
  uint64_t deadline = lastHeardMs_ + kRelayRecvTimeoutMs;
  for (const auto& [serial, b] : backlogs_) {
    fds_.push_back({b.conn->fd, POLLOUT, 0});
    polledSerials_.push_back(serial);
    deadline = std::min(deadline, b.queue.lastProgressMs() + kPacketTimeoutMs);
  }
  int waitMs = 0;
  const uint64_t now = platform::tickMs64();
  if (!framesWaiting && deadline > now)
    waitMs = int(std::max<uint32_t>(1, platform::realWaitMs(uint32_t(deadline - now))));
  if (::poll(fds_.data(), fds_.size(), waitMs) < 0) {
    if (errno == EINTR) return true;
    logDvrDropped();
    return false;
  }
  if (fds_[1].revents & POLLIN) {
    logDvrDropped();
    return false;
  }
  for (size_t i = 2; i < fds_.size(); ++i)
    if (fds_[i].revents) flushBacklog(polledSerials_[i - 2]);

  const uint64_t later = platform::tickMs64();
  for (uint32_t serial : polledSerials_) {
    auto b = backlogs_.find(serial);
    if (b == backlogs_.end() || later - b->second.queue.lastProgressMs() < kPacketTimeoutMs)
      continue;
    NattLog(4, "!!!Timeout on send select(): (%d)%s\n", 0, "");
    std::shared_ptr<SharedSocket> conn = b->second.conn;
    NattLog(4, "!!!3send error: sock:%d, (%d)%s", conn->fd, ETIMEDOUT, "");
    dropLocal(serial, conn);
  }
  if (!framesWaiting && !(fds_[0].revents) && later - lastHeardMs_ >= kRelayRecvTimeoutMs) {
    NattLog(4, "!!!Timeout on DoRecvBridgedData 1 select(): (%d)%s\n", 0, "");
    errno = ETIMEDOUT;
    logDvrDropped();
    return false;
  }
  return true;
}

void Dispatcher::run() {
  NattLog(0, "ThreadProc_VirtualServerDVRToGlanceframeDispatcher Start...\n");
  lastHeardMs_ = platform::tickMs64();
  for (;;) {
    if (!handleBuffered()) break;
    FrameReader::Fill got = reader_.fill();
    if (got == FrameReader::Fill::Closed || got == FrameReader::Fill::Failed) {
      if (got == FrameReader::Fill::Closed)
        NattLog(4, "!!! DoRecvBridgedData recv 1 error: (%d):%s", 0, "");
      logDvrDropped();
      break;
    }
    if (got == FrameReader::Fill::Got) {
      lastHeardMs_ = platform::tickMs64();
      if (backlogs_.empty()) continue;
    }
    if (!waitAndFlush(got == FrameReader::Fill::Got)) break;
  }
  endRelay();
}

void Dispatcher::endRelay() {
  platform::LockGuard lock(st_.mainLock);
  std::string listenKey = keyFor(p_.host, REG_CODE_VIRTUAL_SERVER_LISTEN_SOCKET);
  auto it = st_.relayListeners.find(listenKey);
  if (it == st_.relayListeners.end() || it->second != p_.listener) {
    NattLog(0, "cannot find listening socket in corresponding virtual server!!!\n");
  } else {
    NattLog(0, "Drop listening socket (%d) in corresponding virtual server!!!\n", p_.listener->fd);
    st_.relayListeners.erase(it);
    st_.registry.erase(listenKey);
  }
  // This relay's listener ends with it, registered or not.
  p_.listener->shutdown();
  std::string prefix = std::to_string(p_.dvr->fd) + "_";
  for (auto c = st_.localConnections.begin(); c != st_.localConnections.end();) {
    if (c->first.compare(0, prefix.size(), prefix) == 0) {
      NattLog(0, "--Close sockGF #%d...\n", c->second->fd);
      c->second->shutdown();
      st_.registry.erase(c->first);
      c = st_.localConnections.erase(c);
    } else {
      ++c;
    }
  }
  // Connections the recorder ended that were still being written to.
  for (auto& [serial, b] : backlogs_) b.conn->shutdown();
  backlogs_.clear();
  NattLog(0, "Close sockDVR #%d!!\n", p_.dvr->fd);
  p_.dvr->shutdown();
  NattLog(0, "ThreadProc_VirtualServerDVRToGlanceframeDispatcher end\n");
}

}  // namespace

void ThreadProc_VirtualServerDVRToGlanceframeDispatcher(RelayParams p) {
  Dispatcher(std::move(p)).run();
}

}  // namespace punchlink
