#include "streamcore/protocol/dvr/record_receive.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/net/net.h"
#include "streamcore/protocol/base/carry_receive.h"
#include "streamcore/protocol/server/legacy_packet_header.h"

namespace streamcore {

namespace {

constexpr uint32_t kHeaderAt = 63;  // bytes held before a header is read

int fail(MediaDataRec& rec) {
  platform::net::closeSocket(rec.hVideoSocket);
  rec.bRemoveFlag = 1;
  rec.bRenderError = 1;
  return 0;
}

}  // namespace

int ReceiveRecordFrame(LiveReader& reader, MediaDataHolder& holder,
                       RecordHeaderParser parseHeader) {
  if (!holder.pMediaDataRec) return 0;
  MediaDataRec& rec = *holder.pMediaDataRec;
  if (!holder.pVideoDataRec || !parseHeader) return fail(rec);
  VideoDataRec& v = *holder.pVideoDataRec;
  RecvCounters& c = v.counters;
  rec.pCurrVideoRec = v.baFrame;
  rec.bImageFrameReady = 0;
  reader.UpdateBitRate(holder);
  const CarryStream s{v.baRecv, kVideoRecvArea, v.baCarry, c};
  const CarryRead read = ReceiveWithCarry(s, [&](uint8_t* dst, bool held) -> long {
    const uint32_t want = held ? kCarryReadSize - c.dwRecvLen
                               : std::min(kCarryReadSize, kVideoRecvArea - c.dwRecvLen);
    if (want == 0) return 0;
    const long got = platform::net::recvSome(rec.hVideoSocket, dst, want);
    if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
    return got;
  });
  if (read == CarryRead::Fail) return fail(rec);
  if (read == CarryRead::Nothing) return -1;

  if (c.dwHeaderLen == 0) {
    if (c.dwRecvLen < kHeaderAt) return 1;
    const int parsed = rec.bFamily1Header == 1
                           ? reader.ParsePacketHeader(holder, v.baRecv, c.dwRecvLen)
                           : parseHeader(reader, v.baRecv, c.dwRecvLen, holder);
    if (parsed == kHeaderIncomplete && c.dwRecvLen < kVideoRecvArea) return 1;
    if (parsed != kHeaderParsed) return fail(rec);
    // A record must fit the receive area and hold its own header: any other
    // length is a lie that would read or write past the buffers.
    if (rec.dwHdrRecordLen > kVideoRecvArea || rec.wHdrLength == 0 ||
        rec.dwHdrRecordLen < rec.wHdrLength)
      return fail(rec);
    rec.dwImageStrmLen = rec.dwHdrPayloadLen;
    c.dwPacketLen = rec.dwHdrRecordLen;
    c.dwHeaderLen = rec.wHdrLength;
    rec.bPacketKind = kPacketVideo;
  }
  if (c.dwRecvLen < c.dwPacketLen) return 1;

  if (!KeepCarry(s, false)) return fail(rec);
  rec.wLastVideoSequence = rec.wVideoSequence;
  rec.wVideoSequence = rec.wHdrPacketSeq;
  rec.dwByteCount += c.dwPacketLen;

  const uint8_t* payload = v.baRecv + c.dwHeaderLen;
  const uint32_t payloadLen = c.dwPacketLen - c.dwHeaderLen;
  c.dwRecvLen = 0;
  c.dwHeaderLen = 0;
  c.dwPacketLen = 0;
  if (!c.bAssembling) {
    if (!reader.IsFrameStart(payload, payloadLen)) return 1;
    rec.wPictureHdrOffset = 0;
    std::memcpy(v.baFrame, payload, payloadLen);
    c.dwAssembledLen = payloadLen;
    c.bAssembling = 1;
  } else {
    if (payloadLen > kVideoFrameArea - c.dwAssembledLen) return fail(rec);
    std::memcpy(v.baFrame + c.dwAssembledLen, payload, payloadLen);
    c.dwAssembledLen += payloadLen;
  }

  if (rec.dwImageStrmLen >= kVideoFrameArea) return fail(rec);
  if (c.dwAssembledLen < rec.dwImageStrmLen) return 1;
  if (c.dwAssembledLen > rec.dwImageStrmLen) return fail(rec);
  ++rec.dwImageCount;
  if (rec.bPacketKind == kPacketVideo &&
      ((rec.bStreamFormat == kStreamMpeg4 && rec.bFrameType == 1) ||
       rec.bStreamFormat == kStreamMjpeg)) {
    rec.bAudioOn = 1;
    rec.bVideoFlag = 1;
  }
  rec.bImageFrameReady = 1;
  c.bAssembling = 0;
  c.dwAssembledLen = 0;
  rec.dwPrevImageTimeStamp = rec.dwImageTimeStamp;
  rec.dwImageTimeStamp = rec.dwImageCurrTimeStamp;
  return 1;
}

}  // namespace streamcore
