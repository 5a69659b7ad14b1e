// A channel for the session manager's tests: it reads length-prefixed frames
// from a real TCP connection on 127.0.0.1 that the test writes into.
//   message: kind (1 video, 0 audio), flags (bit 0 key frame), u32 LE length, bytes
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/net/net.h"
#include "streamcore/live/live_channel.h"
#include "streamcore/protocol/base/live_reader.h"

namespace livetest {

// Gives a test both ends of a loopback connection and a log of the callbacks. A frame travels from
// send() through the socket into buffered; receive() takes one whole frame out per call, keeps its
// payload in frame and points record at it. collectSockets() has to look at buffered as well,
// because bytes already read no longer make the socket readable. Recorder stands at the receiving
// end: its callbacks find it again through the user data and append under the same lock that the
// counting methods take.
class LoopbackChannel : public live::LiveChannel {
 public:
  LoopbackChannel() {
    // As a reader's record starts: frame rate 1 until measured, G.711 audio; and
    // delivery open from the start.
    record.ftImgTC_FrameRate = 1.0f;
    record.bAudioFormat = 6;
    record.bPacketKind = streamcore::kPacketVideo;
    record.bDecodeStart = record.bEncodedDeliveryStart = 1;
    using namespace platform::net;
    Socket listener = openSocket(Kind::Tcp);
    sockaddr_in addr = makeAddress(0x7F000001, 0);
    ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener, 1);
    // Binding to port 0 let the system choose a free port, so the connect needs the address read
    // back first.
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    // One thread can connect and then accept, because the listen backlog completes the handshake
    // in between.
    peer = openSocket(Kind::Tcp);
    ::connect(peer, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    sock = ::accept(listener, nullptr, nullptr);
    closeSocket(listener);
    // With nothing to read, recv in receive() must return at once instead of blocking its caller.
    setNonBlocking(sock);
  }
  ~LoopbackChannel() override {
    platform::net::closeSocket(sock);
    platform::net::closeSocket(peer);
    if (destroyed) destroyed->store(true);
  }

  // Test side: queue one frame.
  void send(uint8_t kind, const std::vector<uint8_t>& data, bool key = true) {
    std::vector<uint8_t> m{kind, static_cast<uint8_t>(key ? 1 : 0)};
    const uint32_t n = static_cast<uint32_t>(data.size());
    // Low byte first: a 300-byte payload gives 2C 01 00 00.
    for (int i = 0; i < 4; ++i) m.push_back(static_cast<uint8_t>(n >> (8 * i)));
    m.insert(m.end(), data.begin(), data.end());
    // Keeps frames sent by two threads from mixing in the byte stream.
    std::lock_guard g(sendLock);
    ::send(peer, m.data(), m.size(), MSG_NOSIGNAL);
  }
  void closePeer() { platform::net::closeSocket(peer); }

  streamcore::MediaDataRec& rec() override { return record; }

  void collectSockets(live::SocketSet& read, live::SocketSet& write, bool) override {
    read.add(sock);
    // A whole frame still buffered: the writable socket keeps the pass from waiting.
    if (completeBuffered()) write.add(sock);
  }
  bool completeBuffered() const {
    // The length can be read only once all six header bytes are in. A 300-byte payload then needs
    // 306 bytes buffered.
    if (buffered.size() < 6) return false;
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(buffered[2 + i]) << (8 * i);
    return buffered.size() >= 6 + n;
  }

  bool receive(const live::SocketSet& readable, const live::SocketSet&) override {
    streamcore::MediaDataRec& rec = record;
    // Cleared on every call, so a call that returns false does not announce the previous frame
    // again.
    rec.bImageFrameReady = rec.bAudioFrameReady = 0;
    if (readable.contains(sock)) {
      uint8_t tmp[65536];
      const long got = ::recv(sock, tmp, sizeof tmp, 0);
      // One read may bring part of a frame or several; whatever is not taken now waits here for
      // later calls.
      if (got > 0) buffered.insert(buffered.end(), tmp, tmp + got);
    }
    if (!completeBuffered()) return false;
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(buffered[2 + i]) << (8 * i);
    const uint8_t kind = buffered[0];
    const bool key = buffered[1] & 1;
    // Copied out before the erase below shifts the bytes. The pointers put in the record hold only
    // until the next frame replaces this one.
    frame.assign(buffered.begin() + 6, buffered.begin() + 6 + n);
    buffered.erase(buffered.begin(), buffered.begin() + 6 + n);
    rec.bPacketKind = kind;
    if (kind == 1) {
      rec.pCurrVideoRec = frame.data();
      rec.dwImageStrmLen = n;
      rec.bImageFrameReady = 1;
      rec.bFrameType = key ? 1 : 2;
      if (key) rec.bDecodeStart = rec.bEncodedDeliveryStart = 1;
    } else {
      rec.pAudioFrame = frame.data();
      rec.dwAudioStrmLen = n;
      rec.bAudioFrameReady = 1;
    }
    return true;
  }

  int syncDeviceClock() override {
    ++clockSyncs;
    return 1;
  }

  streamcore::MediaDataRec record;
  platform::net::Socket sock = platform::net::kNoSocket;
  platform::net::Socket peer = platform::net::kNoSocket;
  std::vector<uint8_t> buffered, frame;
  std::mutex sendLock;
  std::atomic<int> clockSyncs{0};
  // Optional and owned by the test; it must outlive the channel, whose destructor sets it.
  std::atomic<bool>* destroyed = nullptr;
};

// Records every callback, for assertions from the test thread.
struct Recorder {
  struct CallError {
    long channel;
    long code;
    std::string text;
  };
  std::mutex lock;
  std::vector<CallError> errors;
  std::vector<BitsInfoBlock> bits;
  std::vector<std::vector<uint8_t>> bitsData;
  std::vector<RawImageInfoBlock> images;
  std::vector<RawAudioInfoBlock> audio;
  platform::Event* holdBits = nullptr;  // when set, GetBits waits for it
  std::atomic<int> bitsEntered{0};

  QMX_CALLBACKS callbacks() {
    QMX_CALLBACKS cb{};
    cb.pfnGetBits = [](unsigned char, long block, long user) {
      auto* self = reinterpret_cast<Recorder*>(user);
      // Counted before the wait, so a test can see that a callback is being held.
      ++self->bitsEntered;
      // Waits before taking the lock, so the other callbacks and the counts still work meanwhile.
      if (self->holdBits) self->holdBits->wait();
      const auto* b = reinterpret_cast<const BitsInfoBlock*>(block);
      std::lock_guard g(self->lock);
      self->bits.push_back(*b);
      // The stored block holds just a pointer, so the bytes are copied for use after the callback
      // returns.
      self->bitsData.emplace_back(b->pData, b->pData + b->dwLength);
      return 1;
    };
    cb.pfnGetRawImage = [](unsigned char, long block, long user) {
      auto* self = reinterpret_cast<Recorder*>(user);
      std::lock_guard g(self->lock);
      self->images.push_back(*reinterpret_cast<const RawImageInfoBlock*>(block));
      return 1;
    };
    cb.pfnGetRawAudio = [](unsigned char, long block, long user) {
      auto* self = reinterpret_cast<Recorder*>(user);
      std::lock_guard g(self->lock);
      self->audio.push_back(*reinterpret_cast<const RawAudioInfoBlock*>(block));
      return 1;
    };
    cb.pfnGetCallError = [](long channel, long code, long text, long user) {
      auto* self = reinterpret_cast<Recorder*>(user);
      std::lock_guard g(self->lock);
      // A null text is stored as an empty string.
      self->errors.push_back({channel, code, text ? reinterpret_cast<const char*>(text) : ""});
      return 1;
    };
    // The recorder must stay at this address for as long as callbacks can arrive.
    cb.dwUserData = reinterpret_cast<long>(this);
    return cb;
  }
  std::vector<long> codes() {
    std::lock_guard g(lock);
    std::vector<long> out;
    for (auto& e : errors) out.push_back(e.code);
    return out;
  }
  size_t bitsCount() {
    std::lock_guard g(lock);
    return bits.size();
  }
  size_t imageCount() {
    std::lock_guard g(lock);
    return images.size();
  }
  size_t audioCount() {
    std::lock_guard g(lock);
    return audio.size();
  }
  // Forgets everything received so far.
  void clear() {
    // bitsEntered and holdBits keep their values.
    std::lock_guard g(lock);
    errors.clear();
    bits.clear();
    bitsData.clear();
    images.clear();
    audio.clear();
  }
};

}  // namespace livetest
