// The packet stream of a video server: packets of up to a receive area, each a
// header and a payload whose 16-bit words come byte-swapped, and frames made of
// consecutive payloads. A frame begins with a program-stream head of 32 bytes
// (104 with picture information) that holds the frame's length and time stamp.
// The audio receive is the same for every older family.
//
// Every length the device sends is checked against the area it would fill: a
// packet longer than the receive area, a frame longer than the frame area or
// longer than it said it was, ends the channel instead of writing past a buffer.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/net/net.h"
#include "streamcore/live/media_payload.h"
#include "streamcore/protocol/base/byte_util.h"
#include "streamcore/protocol/base/carry_receive.h"
#include "streamcore/protocol/base/command_builder.h"
#include "streamcore/protocol/base/socket_api.h"
#include "streamcore/protocol/server/legacy_packet_header.h"
#include "streamcore/protocol/server/server_stages.h"

namespace streamcore {

namespace {

constexpr uint32_t kKeepAliveMs = 5000;
constexpr uint32_t kVideoHeaderAt = 10;    // bytes held before a video header is read
constexpr uint32_t kAudioHeaderAt = 63;    // the same for audio
constexpr int kOddByteWaitSec = 5;         // for the byte that makes a long read even
constexpr uint32_t kStreamHeadBytes = 32;  // program-stream head of a frame start
constexpr uint32_t kPictureInfoAt = 32;
constexpr uint32_t kPictureInfoBytes = 72;
constexpr uint16_t kPictureHdrWithInfo = 104;
constexpr uint16_t kPictureHdrPlain = 32;
constexpr uint8_t kPictureInfoMarker = 0x53;  // 'S' at byte 20, bit 7 ignored
constexpr uint32_t kVopObjectStart = 0x00000100;
constexpr uint8_t kGroupNone = 255;
constexpr uint32_t kTicksPerMs = 90;

enum class Step { Packet, Wait, Nothing, Fail };

// Where a stream's bytes go and how it is read.
struct Stream {
  Socket socket;
  uint8_t* area;
  uint32_t areaSize;
  uint8_t* carry;
  RecvCounters& c;
  bool longPackets;  // video: packets up to the receive area, read 2000 bytes at a time
  uint32_t headerAt;
  const sockaddr_in* udpPeer;  // datagrams: the device's address
};

bool wouldBlock() {
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

// One read. > 0 the bytes read; 0 nothing (would block, a closed peer or a
// datagram from someone else); -1 a socket error.
long readSome(const Stream& s, uint8_t* dst, uint32_t size) {
  if (size == 0) return 0;
  long n;
  if (s.udpPeer) {
    sockaddr_in from{};
    n = platform::net::recvFrom(s.socket, dst, size, from);
    // Media comes from the device: a datagram from anywhere else is not taken.
    if (n > 0 && from.sin_addr.s_addr != s.udpPeer->sin_addr.s_addr) return 0;
  } else {
    n = platform::net::recvSome(s.socket, dst, size);
  }
  if (n < 0) return wouldBlock() ? 0 : -1;
  return n;
}

bool follows(uint16_t previous, uint16_t current) {
  return static_cast<uint16_t>(previous + 1) == current;
}

void resetPacket(RecvCounters& c) {
  c.dwRecvLen = 0;
  c.dwHeaderLen = 0;
  c.dwPacketLen = 0;
}

// Reads toward the next whole packet and parses its header. Packet: the packet
// lies at the start of the area (header and packet lengths in the counters), the
// bytes after it kept for the next call.
Step nextPacket(ServerLiveReader& reader, MediaDataHolder& holder, const Stream& s) {
  MediaDataRec& rec = *holder.pMediaDataRec;
  RecvCounters& c = s.c;
  // A packet must fit the receive area; audio packets come in one read.
  const uint32_t limit = s.longPackets ? s.areaSize : kCarryReadSize;

  const CarryStream carried{s.area, s.areaSize, s.carry, c};
  const CarryRead read = ReceiveWithCarry(carried, [&](uint8_t* dst, bool held) -> long {
    if (held || c.dwRecvLen < kCarryReadSize) return readSome(s, dst, kCarryReadSize - c.dwRecvLen);
    if (!s.longPackets)
      return 0;  // a full audio area: the header would have said the packet is too long
    const uint32_t room = s.areaSize - c.dwRecvLen;
    long got = readSome(s, dst, std::min(kCarryReadSize, room));
    // The device writes 16-bit words; a long packet is read in whole words.
    if (got > 0 && (got & 1) && static_cast<uint32_t>(got) < room) {
      SocketAPI api;
      got += api.recv(s.socket, dst + got, 1, kOddByteWaitSec);
    }
    return got;
  });
  if (read == CarryRead::Fail) return Step::Fail;
  if (read == CarryRead::Nothing) return Step::Nothing;

  if (c.dwHeaderLen == 0) {
    const int parsed = c.dwRecvLen < s.headerAt
                           ? kHeaderIncomplete
                           : reader.ParsePacketHeader(holder, s.area, c.dwRecvLen);
    if (parsed == kHeaderIncomplete) {
      // A datagram is a whole packet: one too short for its header is lost, not
      // mended with the next one's bytes.
      if (s.udpPeer) {
        resetPacket(c);
        return Step::Nothing;
      }
      if (c.dwRecvLen >= limit) return Step::Fail;
      return Step::Wait;
    }
    if (parsed != kHeaderParsed) return Step::Fail;
    if (rec.dwHdrRecordLen > limit || rec.dwHdrRecordLen < rec.wHdrLength || rec.wHdrLength == 0)
      return Step::Fail;
    c.dwPacketLen = rec.dwHdrRecordLen;
    c.dwHeaderLen = rec.wHdrLength;
  }
  if (c.dwRecvLen < c.dwPacketLen) {
    if (s.udpPeer) {
      resetPacket(c);
      return Step::Nothing;
    }
    return Step::Wait;
  }

  // Bytes past the packet begin the next one; in a datagram they are nothing.
  if (!KeepCarry(carried, s.udpPeer != nullptr)) return Step::Fail;
  return Step::Packet;
}

int failVideo(MediaDataRec& rec) {
  platform::net::closeSocket(rec.hVideoSocket);
  rec.bRemoveFlag = 1;
  rec.bRenderError = 1;
  return 0;
}

int failAudio(MediaDataRec& rec) {
  platform::net::closeSocket(rec.hAudioSocket);
  rec.bRemoveFlag = 1;
  rec.bRenderError = 1;
  return 0;
}

uint16_t pictureHeaderOffset(const uint8_t* payload, uint32_t length) {
  return length > 20 && (payload[20] & 0x7F) == kPictureInfoMarker ? kPictureHdrWithInfo
                                                                   : kPictureHdrPlain;
}

// What the video and the audio stream of a server differ in: their areas, the
// record fields they fill, how long a frame may be and how a failure ends them.
struct Frames {
  bool video;
  uint8_t* frame;
  uint32_t frameArea;
  uint32_t longestFrame;  // a frame said to be longer ends the channel
  uint16_t& lastSequence;
  uint16_t& sequence;
  uint32_t& frameLength;
  uint8_t& ready;
  uint32_t& timeStamp;
  uint32_t& prevTimeStamp;
  int (*fail)(MediaDataRec&);
  ServerFamilyConfig* cfg;  // video: where the picture information goes
};

// A video packet fits its frame area whatever its length, so the frame-start
// check that audio needs never refuses one.
static_assert(kVideoRecvArea <= kVideoFrameArea);

enum class Start { Taken, Skip, Fail };

// The first packet of a video frame: its head gives the frame's length and the
// picture information, its first word whether it is a key frame. A frame of
// another group than the last key frame's cannot be decoded and is skipped.
Start startVideoFrame(MediaDataRec& rec, ServerFamilyConfig& cfg, RecvCounters& c,
                      const uint8_t* payload, uint32_t payloadLen) {
  const uint16_t offset = pictureHeaderOffset(payload, payloadLen);
  // The frame start must hold its own head and the first word of the picture.
  if (payloadLen < static_cast<uint32_t>(offset) + 4) return Start::Fail;
  if (offset == kPictureHdrWithInfo) {
    std::memcpy(cfg.baPictureInfo, payload + kPictureInfoAt, kPictureInfoBytes);
    cfg.baPictureInfo[kPictureInfoBytes] = kPictureInfoMarker;
  } else {
    std::memset(cfg.baPictureInfo, 0, sizeof cfg.baPictureInfo);
  }
  uint32_t frameLength = 0, timeB = 0;
  int audioFlag = 0;
  if (!ReadPesTimestamps(payload, payloadLen, &frameLength, &timeB, &audioFlag)) return Start::Fail;
  rec.dwImageStrmLen = frameLength;
  rec.wPictureHdrOffset = offset;
  if (common::getBe32(payload + offset) == kVopObjectStart) {
    rec.bFrameType = 1;
    c.bFrameGroup = rec.bHdrGroup;
  } else {
    rec.bFrameType = 2;
    if (rec.bHdrGroup != c.bFrameGroup) return Start::Skip;
  }
  return Start::Taken;
}

// The first packet of an audio frame: its head gives the frame's length.
Start startAudioFrame(MediaDataRec& rec, const uint8_t* payload, uint32_t payloadLen) {
  uint32_t frameLength = 0, timeB = 0;
  int audioFlag = 0;
  if (!ReadPesTimestamps(payload, payloadLen, &frameLength, &timeB, &audioFlag)) return Start::Fail;
  rec.dwAudioStrmLen = frameLength;
  rec.wAudioPictureHdrOffset = pictureHeaderOffset(payload, payloadLen);
  return Start::Taken;
}

// A whole frame's time in 90 kHz ticks, read from its own stream head. A video
// format whose head the receive does not read keeps the last stamp's value.
bool frameTicks(const MediaDataRec& rec, const Frames& f, uint32_t& ticks) {
  if (!f.video) {
    ticks = 0;
    return ReadStreamTime(f.frame, f.frameLength, &ticks, nullptr);
  }
  ticks = rec.dwImageTimeStamp;
  if (rec.bStreamFormat == kStreamMpeg4)
    return ReadStreamTime(f.frame, f.frameLength, &ticks, nullptr);
  if (rec.bStreamFormat == kStreamMjpeg)
    return live::ProbeStreamInfo(1, f.frame, f.frameLength, &ticks, nullptr, nullptr);
  return true;
}

// Reads toward the next packet of the stream and takes it into the frame being
// assembled. Results as ReceiveServerVideo.
int receiveFrame(ServerLiveReader& reader, MediaDataHolder& holder, const Stream& s,
                 const Frames& f) {
  MediaDataRec& rec = *holder.pMediaDataRec;
  RecvCounters& c = s.c;
  const uint8_t kind = f.video ? kPacketVideo : kPacketAudio;
  switch (nextPacket(reader, holder, s)) {
    case Step::Fail:
      return f.fail(rec);
    case Step::Nothing:
      return -1;
    case Step::Wait:
      rec.bPacketKind = kind;
      return 1;
    case Step::Packet:
      break;
  }
  rec.bPacketKind = kind;
  f.lastSequence = f.sequence;
  f.sequence = rec.wHdrPacketSeq;
  if (f.video) rec.dwByteCount += c.dwPacketLen;  // the bit rate is the video's
  uint8_t* payload = s.area + c.dwHeaderLen;
  const uint32_t payloadLen = c.dwPacketLen - c.dwHeaderLen;
  auto done = [&]() {
    resetPacket(c);
    return 1;
  };

  if (c.bAssembling) {
    if (follows(f.lastSequence, f.sequence)) {
      if (payloadLen > f.frameArea - c.dwAssembledLen) return f.fail(rec);
      SwapBytes16(payload, payloadLen);
      std::memcpy(f.frame + c.dwAssembledLen, payload, payloadLen);
      c.dwAssembledLen += payloadLen;
    } else {
      // A lost packet spoils the frame; a lost key frame spoils its group.
      if (f.video && rec.bFrameType == 1) c.bFrameGroup = kGroupNone;
      c.dwAssembledLen = 0;
      c.bAssembling = 0;
    }
  }
  if (!c.bAssembling) {
    if (!reader.IsFrameStart(payload, payloadLen)) return done();
    SwapBytes16(payload, payloadLen);
    const Start start = f.video ? startVideoFrame(rec, *f.cfg, c, payload, payloadLen)
                                : startAudioFrame(rec, payload, payloadLen);
    if (start == Start::Fail) return f.fail(rec);
    if (start == Start::Skip) return done();
    if (payloadLen > f.frameArea) return f.fail(rec);
    std::memcpy(f.frame, payload, payloadLen);
    c.dwAssembledLen = payloadLen;
    c.bAssembling = 1;
  }

  if (f.frameLength > f.longestFrame || f.frameLength < kStreamHeadBytes) return f.fail(rec);
  if (c.dwAssembledLen < f.frameLength) return done();
  if (c.dwAssembledLen > f.frameLength) return f.fail(rec);

  if (f.video) {
    ++rec.dwImageCount;
    if (rec.bStreamFormat == kStreamMjpeg ||
        (rec.bStreamFormat == kStreamMpeg4 && rec.bFrameType == 1)) {
      rec.bAudioOn = 1;
      rec.bVideoFlag = 1;
    }
  }
  f.ready = 1;
  c.bAssembling = 0;
  c.dwAssembledLen = 0;
  f.prevTimeStamp = f.timeStamp;
  uint32_t ticks = 0;
  if (!frameTicks(rec, f, ticks)) return f.fail(rec);
  f.timeStamp = ticks / kTicksPerMs;
  return done();
}

}  // namespace

int ReceiveServerVideo(ServerLiveReader& reader, MediaDataHolder& holder,
                       const sockaddr_in* udpPeer) {
  auto* server = dynamic_cast<ServerMediaDataHolder*>(&holder);
  if (!holder.pMediaDataRec) return 0;
  MediaDataRec& rec = *holder.pMediaDataRec;
  if (!holder.pVideoDataRec || !server || !server->pFamilyConfig) return failVideo(rec);
  VideoDataRec& v = *holder.pVideoDataRec;
  rec.bImageFrameReady = 0;
  rec.pCurrVideoRec = v.baFrame;

  if (rec.swKeepAlive.CheckElapsed(kKeepAliveMs)) reader.SendKeepAlive(holder);

  const Stream s{rec.hVideoSocket, v.baRecv, kVideoRecvArea, v.baCarry,
                 v.counters,       true,     kVideoHeaderAt, udpPeer};
  const Frames f{true,
                 v.baFrame,
                 kVideoFrameArea,
                 kVideoFrameArea - 1,
                 rec.wLastVideoSequence,
                 rec.wVideoSequence,
                 rec.dwImageStrmLen,
                 rec.bImageFrameReady,
                 rec.dwImageTimeStamp,
                 rec.dwPrevImageTimeStamp,
                 &failVideo,
                 server->pFamilyConfig.get()};
  return receiveFrame(reader, holder, s, f);
}

int ReceiveLegacyAudio(ServerLiveReader& reader, MediaDataHolder& holder,
                       const sockaddr_in* udpPeer) {
  if (!holder.pMediaDataRec) return 0;
  MediaDataRec& rec = *holder.pMediaDataRec;
  if (!holder.pAudioDataRec) return failAudio(rec);
  AudioDataRec& a = *holder.pAudioDataRec;
  rec.bAudioFrameReady = 0;
  rec.pAudioFrame = a.baFrame;

  if (rec.bMedia == kMediaAudio && rec.swKeepAlive.CheckElapsed(kKeepAliveMs))
    reader.SendKeepAlive(holder);

  const Stream s{rec.hAudioSocket, a.baRecv, kAudioRecvArea, a.baCarry,
                 a.counters,       false,    kAudioHeaderAt, udpPeer};
  const Frames f{false,
                 a.baFrame,
                 kAudioFrameArea,
                 kAudioFrameArea,
                 rec.wLastAudioSequence,
                 rec.wAudioSequence,
                 rec.dwAudioStrmLen,
                 rec.bAudioFrameReady,
                 rec.dwAudioTimeStamp,
                 rec.dwPrevAudioTimeStamp,
                 &failAudio,
                 nullptr};
  return receiveFrame(reader, holder, s, f);
}

}  // namespace streamcore
