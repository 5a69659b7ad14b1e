// RTP receive and frame composition of the CGI-family reader: RTP interleaved in
// the RTSP TCP connection (ReceiveRtsp) or one datagram per call on the UDP video
// and audio sockets (ComposeImageFrame, ComposeAudioFrame). Packets are parsed,
// their JPEG and H.264 payloads turned into decodable data in place, and frames
// assembled in the channel's frame areas; a finished frame is announced by the
// ready flags that the network thread reads after the call.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/log/log.h"
#include "platform/net/net.h"
#include "platform/rtsp/rtsp.h"
#include "streamcore/live/media_payload.h"
#include "streamcore/protocol/base/byte_util.h"
#include "streamcore/protocol/base/rtp_packet.h"
#include "streamcore/protocol/cgi/cgi_live_reader.h"
#include "streamcore/protocol/cgi/rtp_stream_info.h"

namespace streamcore {
namespace {

// Room kept in front of a JPEG or H.264 payload for rebuilt headers and start codes.
constexpr uint32_t kRoom = 1024;
// Packets taken per call at most, so one busy channel cannot hold up the others.
constexpr int kMaxPacketsPerCall = 64;
constexpr uint32_t kUdpVideoRead = 2000;
constexpr uint32_t kUdpAudioRead = 1600;
// A frame without its end marker "expects" one byte less than the frame area:
// it completes only at its marker, or overflows.
constexpr uint32_t kVideoOpenExpect = kVideoFrameArea - 1;
constexpr uint32_t kAudioOpenExpect = kAudioFrameArea - 1;  // 8195
// The largest interleaved packet that fits the video receive area behind the room.
constexpr uint32_t kMaxTcpPacket = kVideoRecvArea - kRoom;
constexpr uint8_t kWaitKeyFrame = 0xFF;
constexpr uint8_t kRtpPayloadPcmu = 0;  // RFC 3551's static G.711 mu-law

bool usesRoom(const MediaDataRec& r) {
  return r.bStreamFormat == kStreamMjpeg || r.bStreamFormat == kStreamH264;
}
bool keyFrameStream(const MediaDataRec& r) {
  return r.bStreamFormat == kStreamH264 || r.bStreamFormat == kStreamMpeg4;
}

// One parsed and converted packet.
struct Packet {
  uint8_t kind = kPacketOther;
  uint8_t* payload = nullptr;
  uint32_t payloadLen = 0;
  uint32_t packetLen = 0;  // as received, with the interleave header over TCP
  uint8_t marker = 0;      // ends the frame (for H.264: the NAL unit)
  uint8_t rtpMarker = 0;   // the RTP header's marker (for H.264: the access unit ends)
  uint8_t frameStart = 0;
  uint8_t payloadType = 0;
};

enum class Step { Ok, Drop, Fail };

// The connection is broken: stop reading it and let the network thread remove the
// channel. The socket word is cleared, so the descriptor is closed here: the
// record would not find it any more. An RTSP session's handle goes back to the
// session, which then hands it out no longer (its number may soon name another
// connection).
int failAction(MediaDataHolder& holder, platform::net::Socket& s) {
  MediaDataRec& r = *holder.pMediaDataRec;
  if (s != platform::net::kNoSocket) {
    shutdown(s, SHUT_RDWR);
    if (!(holder.pRtsp && holder.pRtsp->releaseSocket(s))) platform::net::closeSocket(s);
  }
  s = platform::net::kNoSocket;
  r.bRemoveFlag = 1;
  r.bRenderError = 1;
  return 0;
}

void updateStatistics(MediaDataRec& r) {
  if (!r.swBitRate.started()) {
    r.swBitRate.Elapsed(1);
    return;
  }
  const uint32_t ms = r.swBitRate.Elapsed(0);
  if (ms < 1000) return;
  r.ftImgTC_FrameRate = static_cast<float>(r.dwImageCount * 1000u / ms);
  r.ftImgTC_BitRate = static_cast<float>(((r.dwByteCount * 1000u / ms) * 8u) / 1024u);
  r.dwImageCount = 0;
  r.dwByteCount = 0;
  r.swBitRate.Elapsed(1);
}

// The header of one RTP packet (`rtp`, without interleave header) into the record
// and `p`: time stamp and stream information from the extension, sequence number,
// marker and frame-start flag. False when the header is refused.
bool loadHeader(CgiLiveReader& reader, MediaDataHolder& holder, uint8_t* rtp, uint32_t rtpLen,
                Packet& p) {
  MediaDataRec& r = *holder.pMediaDataRec;
  RtpHeader h;
  if (ParseRtpHeader(rtp, rtpLen, h) != RtpCheck::Ok) return false;
  const bool video = p.kind == kPacketVideo;
  if (h.extension) {
    StreamInfoRecord info;
    if (!ParseStreamInfo(h.extension, h.extensionLength, info)) return false;
    if (!info.bTimePresent) info.dwTimeStampMs = RtpClockMs(h.timeStamp, video);
    reader.ParseRtpExHeader(&info, holder);
    r.bStreamInfoSeen = 1;
    r.bHdrTimePresent = info.bTimePresent;
  } else if (!r.bStreamInfoSeen) {
    // A stream that carries no stream information at all (devices given as
    // 0xFFFF, streams wider than the picture item allows): the RTP clock is the
    // only time its frames have. Where the stream does carry it, a packet
    // without it keeps the time of the last packet that did.
    r.dwImageCurrTimeStamp = RtpClockMs(h.timeStamp, video);
  }
  p.payload = rtp + h.headerLength;
  p.payloadLen = rtpLen - h.headerLength;
  p.marker = h.marker;
  p.rtpMarker = h.marker;
  p.payloadType = h.payloadType;
  r.wHdrLen = static_cast<uint16_t>(h.headerLength);
  r.wHdrPacketSeq = h.sequence;
  r.bHdrMarker = h.marker;
  r.bPayloadType = h.payloadType;

  const uint32_t word = p.payloadLen >= 4 ? common::getBe32(p.payload) : 0xFFFFFFFFu;
  if (!video) {
    p.frameStart = 1;
  } else if (r.bStreamFormat == kStreamMpeg4) {
    p.frameStart = (word & 0xFFFFFF00u) == 0x100u;
  } else if (r.bStreamFormat == kStreamMjpeg) {
    p.frameStart = word == 0 || (word >> 16) == 0xFFD8;
  }
  r.bHdrFrameStart = p.frameStart;

  if (video) {
    r.wLastVideoSequence = r.wVideoSequence;
    r.wVideoSequence = h.sequence;
  } else {
    // A device given as 0xFFFF is asked for G.711 mu-law and announces no audio
    // kind at login: its static payload type names it.
    if (r.bAudioFormat == 0 && h.payloadType == kRtpPayloadPcmu) r.bAudioFormat = kAudioMuLaw;
    r.wLastAudioSequence = r.wAudioSequence;
    r.wAudioSequence = h.sequence;
  }
  return true;
}

// Payload conversion of a video packet whose payload has kRoom bytes in front.
// False when the payload is malformed (the packet is then dropped).
bool convertPayload(MediaDataRec& r, Packet& p) {
  if (r.bStreamFormat == kStreamH264) {
    if (p.payloadLen == 0) return false;
    int32_t change = 0;
    uint8_t start = 0, end = 0;
    if (!live::DepacketizeH264(&p.payload, p.payloadLen, kRoom, &change, &start, &end))
      return false;
    p.payloadLen = static_cast<uint32_t>(static_cast<int64_t>(p.payloadLen) - change);
    p.marker = end;
    p.frameStart = start;
    r.bHdrMarker = end;
    r.bHdrFrameStart = start;
  } else if (r.bStreamFormat == kStreamMjpeg) {
    int32_t offset = 0;
    if (!live::DepacketizeJpeg(p.payload, p.payloadLen, kRoom, &offset)) return false;
    if (offset > static_cast<int64_t>(p.payloadLen)) return false;
    p.payload += offset;
    p.payloadLen = static_cast<uint32_t>(static_cast<int64_t>(p.payloadLen) - offset);
    r.dwJpegHeaderOffset = static_cast<uint32_t>(offset);
  }
  r.wHdrLen = 0;
  return true;
}

bool isKeyFrame(const MediaDataRec& r) {
  switch (r.bStreamFormat) {
    case kStreamMjpeg:
      return true;
    case kStreamH264:
      return r.bFrameType == 3;
    case kStreamMpeg4:
      return r.bFrameType == 1;
    default:
      return false;
  }
}

void completeVideo(MediaDataRec& r, VideoDataRec& v, const Packet& p) {
  RecvCounters& c = v.counters;
  r.bImageFrameReady = 1;
  r.nImageStreamChannel = r.nStreamChannel;
  // An H.264 frame is one NAL unit; the RTP marker ends its access unit.
  r.bPictureContinues = r.bStreamFormat == kStreamH264 && !p.rtpMarker ? 1 : 0;
  ++r.dwImageCount;
  const uint8_t key = isKeyFrame(r) ? 1 : 0;
  r.bAudioOn = key;
  r.bVideoFlag = key;
  r.pCurrVideoRec = v.baFrame;
  r.dwImageStrmLen = c.dwAssembledLen;
  c.bAssembling = 0;
  const bool first =
      r.dwPrevImageTimeStamp == 0 && r.dwImageTimeStamp == 0 && r.nImageTimeStampItva == 0;
  r.dwPrevImageTimeStamp = r.dwImageTimeStamp;
  r.dwImageTimeStamp = r.dwImageCurrTimeStamp;
  const int64_t step = static_cast<int64_t>(r.dwImageTimeStamp) - r.dwPrevImageTimeStamp;
  r.nImageTimeStampItva = first ? 0 : static_cast<int32_t>(step < 0 ? -step : step);
}

void dropVideo(VideoDataRec& v) {
  v.counters.dwAssembledLen = 0;
  v.counters.bAssembling = 0;
  v.counters.bHeaderParsed = 0;
}

// The VCOVER bit of the stream's channel (channels 1-16).
bool streamCovered(const MediaDataRec& r) {
  return r.nStreamChannel >= 1 && r.nStreamChannel <= 16 &&
         ((r.wVCoverMask >> (r.nStreamChannel - 1)) & 1);
}

Step assembleVideoTcp(CgiLiveReader& reader, MediaDataHolder& holder, const Packet& p) {
  MediaDataRec& r = *holder.pMediaDataRec;
  VideoDataRec& v = *holder.pVideoDataRec;
  RecvCounters& c = v.counters;
  // bHeaderParsed: bytes are held that did not yet open a frame (MPEG-4 below).
  if (!c.bAssembling && !c.bHeaderParsed) c.dwAssembledLen = 0;
  r.dwByteCount += p.packetLen;
  if (p.payloadLen > kVideoFrameArea - c.dwAssembledLen) {
    // Over long: the frame is dropped and a key frame awaited.
    c.bKeyFrameWait = kWaitKeyFrame;
    dropVideo(v);
    return Step::Drop;
  }
  std::memcpy(v.baFrame + c.dwAssembledLen, p.payload, p.payloadLen);
  c.dwAssembledLen += p.payloadLen;

  static constexpr uint8_t kUserData[12] = {0, 0, 1, 0xB2, 0, 0, 0, 0, 0, 0, 0, 0};
  r.bUserDataOnly = p.payloadLen >= 12 && std::memcmp(p.payload, kUserData, 12) == 0;
  if (!r.bUserDataOnly && r.bStreamFormat == kStreamMpeg4 && !streamCovered(r) &&
      c.dwAssembledLen < 32) {
    c.bHeaderParsed = c.bAssembling ? 0 : 1;  // too little to tell yet
    return Step::Ok;
  }
  c.bHeaderParsed = 0;

  if (!c.bAssembling) {
    if (!reader.IsFrameStart(v.baFrame, c.dwAssembledLen)) {
      dropVideo(v);
      return Step::Drop;
    }
    if (!r.bUserDataOnly) {
      const uint32_t at = r.dwFrameTypeOffset < c.dwAssembledLen ? r.dwFrameTypeOffset : 0;
      if (!LiveReader::ProbeFrameType(v.baFrame + at, c.dwAssembledLen - at, holder)) {
        platform::trace("???#%d QMX CH%d: Image ParserBitsHead error. \n", __LINE__,
                        static_cast<int>(r.dwChannel));
        return Step::Fail;
      }
    }
    c.bAssembling = 1;
    if (r.bStreamFormat == kStreamMjpeg ||
        (keyFrameStream(r) && (r.bFrameType == 1 || r.bFrameType == 3)))
      c.bKeyFrameWait = 1;
  }
  const uint32_t expected = p.marker ? c.dwAssembledLen : kVideoOpenExpect;
  if (c.dwAssembledLen >= kVideoFrameArea) c.bKeyFrameWait = kWaitKeyFrame;
  if (c.bKeyFrameWait == kWaitKeyFrame) {
    dropVideo(v);
    return Step::Drop;
  }
  if (c.dwAssembledLen == expected)
    completeVideo(r, v, p);
  else if (c.dwAssembledLen > expected)
    return Step::Fail;
  return Step::Ok;
}

Step assembleVideoUdp(CgiLiveReader& reader, MediaDataHolder& holder, const Packet& p) {
  MediaDataRec& r = *holder.pMediaDataRec;
  VideoDataRec& v = *holder.pVideoDataRec;
  RecvCounters& c = v.counters;
  r.dwByteCount += p.packetLen;
  if (c.bAssembling) {
    if (r.wVideoSequence != static_cast<uint16_t>(r.wLastVideoSequence + 1)) {
      dropVideo(v);
      if (keyFrameStream(r)) c.bKeyFrameWait = kWaitKeyFrame;
      return Step::Drop;
    }
    if (p.payloadLen > kVideoFrameArea - c.dwAssembledLen) {
      dropVideo(v);
      return Step::Fail;
    }
    std::memcpy(v.baFrame + c.dwAssembledLen, p.payload, p.payloadLen);
    c.dwAssembledLen += p.payloadLen;
  } else {
    if (!reader.IsFrameStart(p.payload, p.payloadLen)) return Step::Drop;
    if (!LiveReader::ProbeFrameType(p.payload, p.payloadLen, holder)) {
      platform::trace("???#%d QMX CH%d: Image ParserBitsHead error. \n", __LINE__,
                      static_cast<int>(r.dwChannel));
      return Step::Fail;
    }
    if (c.bKeyFrameWait == kWaitKeyFrame && keyFrameStream(r) && r.bFrameType != 1 &&
        r.bFrameType != 3)
      return Step::Drop;
    c.bKeyFrameWait = 0;
    if (p.payloadLen > kVideoFrameArea) return Step::Fail;
    std::memcpy(v.baFrame, p.payload, p.payloadLen);
    c.dwAssembledLen = p.payloadLen;
    c.bAssembling = 1;
  }
  const uint32_t expected = p.marker ? c.dwAssembledLen : kVideoOpenExpect;
  if (c.dwAssembledLen >= kVideoFrameArea) {
    dropVideo(v);
    return Step::Fail;
  }
  if (c.dwAssembledLen == expected)
    completeVideo(r, v, p);
  else if (c.dwAssembledLen > expected)
    return Step::Fail;
  return Step::Ok;
}

// G.711 packets are whole frames by themselves; their marker only flags the start
// of a talk spurt, so waiting for it would join packets until the frame area
// overflowed.
bool selfContainedAudio(uint8_t payloadType) {
  return payloadType == 0 || payloadType == 8;
}

Step assembleAudio(MediaDataHolder& holder, const Packet& p, bool udp) {
  MediaDataRec& r = *holder.pMediaDataRec;
  AudioDataRec& a = *holder.pAudioDataRec;
  RecvCounters& c = a.counters;
  if (!a.bAssembling) c.dwAssembledLen = 0;
  if (p.payloadLen > kAudioFrameArea - c.dwAssembledLen) {
    platform::trace("???#%d QMX CH%d: audio frame len is overflow, dwFrameLen = %lu. \n", __LINE__,
                    static_cast<int>(r.dwChannel),
                    static_cast<unsigned long>(c.dwAssembledLen + p.payloadLen));
    return Step::Fail;
  }
  std::memcpy(a.baFrame + c.dwAssembledLen, p.payload, p.payloadLen);
  c.dwAssembledLen += p.payloadLen;
  a.bAssembling = 1;
  if (udp) r.dwByteCount += p.payloadLen;
  const bool ends = p.marker || selfContainedAudio(p.payloadType);
  const uint32_t expected = ends ? c.dwAssembledLen : kAudioOpenExpect;
  if (c.dwAssembledLen == expected) {
    r.bAudioFrameReady = 1;
    r.pAudioFrame = a.baFrame;
    r.dwAudioStrmLen = c.dwAssembledLen;
    const bool first =
        r.dwPrevAudioTimeStamp == 0 && r.dwAudioTimeStamp == 0 && r.nAudioTimeStampItva == 0;
    r.dwPrevAudioTimeStamp = r.dwAudioTimeStamp;
    r.dwAudioTimeStamp = r.dwImageCurrTimeStamp;
    const int64_t step = static_cast<int64_t>(r.dwAudioTimeStamp) - r.dwPrevAudioTimeStamp;
    r.nAudioTimeStampItva = first ? 0 : static_cast<int32_t>(step < 0 ? -step : step);
    a.bAssembling = 0;
  } else if (c.dwAssembledLen > expected) {
    return Step::Fail;
  }
  return Step::Ok;
}

// Reads from the RTSP connection: through the session object, which hands over
// first what it read past its own replies.
long readConnection(MediaDataHolder& holder, void* buffer, size_t size) {
  MediaDataRec& r = *holder.pMediaDataRec;
  if (holder.pRtsp) return holder.pRtsp->readStream(buffer, size);
  if (r.hVideoSocket == platform::net::kNoSocket) {
    errno = EBADF;
    return -1;
  }
  return platform::net::recvSome(r.hVideoSocket, buffer, size);
}

bool wouldBlock() {
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
}

// One interleaved packet (whole, at `data`) through header, conversion and assembly.
Step takeInterleaved(CgiLiveReader& reader, MediaDataHolder& holder, const uint8_t* data,
                     uint32_t total) {
  MediaDataRec& r = *holder.pMediaDataRec;
  Packet p;
  p.kind = r.bPacketKind;
  p.packetLen = total;
  if (p.kind == kPacketVideo) {
    if (!holder.pVideoDataRec) return Step::Drop;
    // Copied behind the room, where conversion may write in front of the payload.
    uint8_t* area = holder.pVideoDataRec->baRecv + (usesRoom(r) ? kRoom : 0);
    std::memcpy(area, data + 4, total - 4);
    if (!loadHeader(reader, holder, area, total - 4, p)) {
      platform::trace("???#%d QMX CH%d: load RTPHeader error. \n", __LINE__,
                      static_cast<int>(r.dwChannel));
      return Step::Fail;
    }
    if (!convertPayload(r, p)) return Step::Drop;
    return assembleVideoTcp(reader, holder, p);
  }
  if (p.kind == kPacketAudio) {
    if (!holder.pAudioDataRec) return Step::Drop;
    uint8_t* area = holder.pAudioDataRec->baRecv;
    std::memcpy(area, data + 4, total - 4);
    if (!loadHeader(reader, holder, area, total - 4, p)) {
      platform::trace("???#%d QMX CH%d: load RTPHeader error. \n", __LINE__,
                      static_cast<int>(r.dwChannel));
      return Step::Fail;
    }
    return assembleAudio(holder, p, false);
  }
  return Step::Drop;  // another channel (RTCP): not ours to read
}

}  // namespace

int CgiLiveReader::ReceiveRtsp(MediaDataHolder& holder) {
  MediaDataRec* rp = holder.pMediaDataRec.get();
  if (!rp) return 0;
  MediaDataRec& r = *rp;
  r.bImageFrameReady = 0;
  r.bAudioFrameReady = 0;
  uint8_t* buf = r.baRecvResideBuffer;
  uint32_t held = r.dwRecvResideLen <= kRecvResideBuffer ? r.dwRecvResideLen : 0;

  // Reads never run past the packet in hand: what this call does not take stays
  // in the connection, so the socket keeps polling readable and the network
  // thread comes back for it at once. (Bytes read ahead would wait here, unseen,
  // for the device's next burst.) bRecvPacketOpen: the bytes before `held` ended
  // a packet, so the next byte must begin another packet or a reply.
  bool failed = false, closed = false;
  for (int packets = 0; packets < kMaxPacketsPerCall && !failed;) {
    if (held < 4) {
      const long n = readConnection(holder, buf + held, 4 - held);
      if (n == 0) {
        closed = true;
        break;
      }
      if (n < 0) {
        failed = !wouldBlock();
        break;
      }
      if (held == 0 && r.bRecvPacketOpen && buf[0] != '$' && buf[0] != 'R') {
        failed = true;
        break;
      }
      held += static_cast<uint32_t>(n);
      if (buf[0] != '$') {
        // A reply between packets: passed over up to the next marker.
        r.bRecvPacketOpen = 0;
        const void* marker = std::memchr(buf, '$', held);
        const uint32_t drop =
            marker ? static_cast<uint32_t>(static_cast<const uint8_t*>(marker) - buf) : held;
        std::memmove(buf, buf + drop, held - drop);
        held -= drop;
      }
      continue;
    }
    uint32_t len = 0;
    if (!GetAudioId(buf, held, holder, &len)) {
      failed = true;
      break;
    }
    const uint32_t total = len + 4;
    if (total > kMaxTcpPacket) {
      failed = true;
      break;
    }
    // One video and one audio frame per call: the network thread reads the ready
    // flags after the call, so a second frame of a kind waits for the next one.
    if ((r.bPacketKind == kPacketVideo && r.bImageFrameReady) ||
        (r.bPacketKind == kPacketAudio && r.bAudioFrameReady))
      break;
    if (held < total) {
      const long n = readConnection(holder, buf + held, total - held);
      if (n == 0) {
        closed = true;
        break;
      }
      if (n < 0) {
        failed = !wouldBlock();
        break;
      }
      held += static_cast<uint32_t>(n);
      if (held < total) break;  // the rest is still on its way
    }
    if (takeInterleaved(*this, holder, buf, total) == Step::Fail) failed = true;
    held = 0;
    r.bRecvPacketOpen = 1;
    ++packets;
  }
  r.dwRecvResideLen = held;
  r.pRecvPos = buf;
  r.nCurrRecvResideLen = static_cast<int32_t>(held);

  updateStatistics(r);
  if (failed) {
    r.dwRecvResideLen = 0;
    return failAction(holder, r.hVideoSocket);
  }
  return closed ? -1 : 1;
}

int CgiLiveReader::ComposeImageFrame(MediaDataHolder& holder) {
  MediaDataRec* rp = holder.pMediaDataRec.get();
  if (!rp || !holder.pVideoDataRec) return 0;
  MediaDataRec& r = *rp;
  r.bRtpMode = 1;
  r.bImageFrameReady = 0;
  uint8_t* area = holder.pVideoDataRec->baRecv + (usesRoom(r) ? kRoom : 0);
  sockaddr_in from{};
  const long n = platform::net::recvFrom(r.hVideoSocket, area, kUdpVideoRead, from);
  if (n < 0 && wouldBlock()) return 1;
  if (n < 0) return failAction(holder, r.hVideoSocket);
  // Datagrams from anywhere but the device are not ours.
  if (holder.pRtsp && !holder.pRtsp->acceptsDatagramFrom(from)) return 1;
  bool failed = n < 12;
  if (!failed) {
    Packet p;
    p.kind = kPacketVideo;
    p.packetLen = static_cast<uint32_t>(n);
    r.bPacketKind = kPacketVideo;
    if (!loadHeader(*this, holder, area, static_cast<uint32_t>(n), p)) {
      platform::trace("???#%d QMX CH%d: load RTPHeader error. \n", __LINE__,
                      static_cast<int>(r.dwChannel));
      failed = true;
    } else if (convertPayload(r, p)) {
      failed = assembleVideoUdp(*this, holder, p) == Step::Fail;
    }
  }
  updateStatistics(r);
  return failed ? failAction(holder, r.hVideoSocket) : 1;
}

int CgiLiveReader::ComposeAudioFrame(MediaDataHolder& holder) {
  MediaDataRec* rp = holder.pMediaDataRec.get();
  if (!rp || !holder.pAudioDataRec) return 0;
  MediaDataRec& r = *rp;
  r.bRtpMode = 1;
  r.bAudioFrameReady = 0;
  uint8_t* area = holder.pAudioDataRec->baRecv;
  sockaddr_in from{};
  const long n = platform::net::recvFrom(r.hAudioSocket, area, kUdpAudioRead, from);
  if (n < 0 && wouldBlock()) return 1;
  if (n < 0) return failAction(holder, r.hAudioSocket);
  if (holder.pRtsp && !holder.pRtsp->acceptsDatagramFrom(from)) return 1;
  if (n < 12) return failAction(holder, r.hAudioSocket);
  Packet p;
  p.kind = kPacketAudio;
  p.packetLen = static_cast<uint32_t>(n);
  r.bPacketKind = kPacketAudio;
  if (!loadHeader(*this, holder, area, static_cast<uint32_t>(n), p))
    return failAction(holder, r.hAudioSocket);
  return assembleAudio(holder, p, true) == Step::Fail ? failAction(holder, r.hAudioSocket) : 1;
}

int CgiLiveReader::LoadRtpHeader(MediaDataHolder& holder, const uint8_t* data, uint32_t length) {
  MediaDataRec* r = holder.pMediaDataRec.get();
  if (!r || !data || length == 0) return 0;
  const uint8_t* rtp = data;
  uint32_t rtpLen = length;
  if (data[0] == '$' || r->bTransport == kTransportTcp) {
    uint32_t len = 0;
    if (!GetAudioId(data, length, holder, &len)) return 0;
    if (r->bPacketKind == kPacketBeforeMarker) return 1;
    r->dwPacketLen = len + 4;
    if (length < len + 4) return 0;
    rtp = data + 4;
    rtpLen = len;
  } else {
    r->dwPacketLen = length;
  }
  // The header is parsed from a copy: this entry point takes read-only data.
  uint8_t copy[kVideoRecvArea];
  if (rtpLen > sizeof copy) return 0;
  std::memcpy(copy, rtp, rtpLen);
  Packet p;
  p.kind = r->bPacketKind;
  return loadHeader(*this, holder, copy, rtpLen, p) ? 1 : 0;
}

int CgiLiveReader::ParserRTPExHeadOverRTSP(const uint8_t* data, uint32_t length, void* streamInfo) {
  if (!streamInfo) return 0;
  return ParseStreamInfo(data, length, *static_cast<StreamInfoRecord*>(streamInfo));
}

int CgiLiveReader::ParseRtpExHeader(const void* streamInfo, MediaDataHolder& holder) {
  if (!streamInfo || !holder.pMediaDataRec) return 1;
  return ApplyStreamInfo(*static_cast<const StreamInfoRecord*>(streamInfo), *holder.pMediaDataRec);
}

}  // namespace streamcore
