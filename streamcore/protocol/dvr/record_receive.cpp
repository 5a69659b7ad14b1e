#include "streamcore/protocol/dvr/record_receive.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/net/net.h"
#include "streamcore/protocol/server/legacy_packet_header.h"

namespace streamcore {

namespace {

constexpr uint32_t kReadSize = 2000;  // one read, and the most kept for the next record
constexpr uint32_t kHeaderAt = 63;    // bytes held before a header is read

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
  if (c.dwRecvLen > kVideoRecvArea) return fail(rec);

  uint32_t want;
  bool held = false;
  if (c.dwCarryLen > 0) {
    // The next record's first bytes, kept from the last read; they are taken
    // even when this read brings nothing, so a device that stops or closes after
    // a burst still has its last records seen.
    held = true;
    std::memmove(v.baRecv, v.baCarry, c.dwCarryLen);
    c.dwRecvLen = c.dwCarryLen;
    c.dwCarryLen = 0;
    want = kReadSize - c.dwRecvLen;
  } else {
    want = std::min(kReadSize, kVideoRecvArea - c.dwRecvLen);
  }
  const long got =
      want ? platform::net::recvSome(rec.hVideoSocket, v.baRecv + c.dwRecvLen, want) : 0;
  if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return fail(rec);
  if (got <= 0 && !held) return -1;
  if (got > 0) c.dwRecvLen += static_cast<uint32_t>(got);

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

  const uint32_t rest = c.dwRecvLen - c.dwPacketLen;
  if (rest >= kReadSize) return fail(rec);
  std::memcpy(v.baCarry, v.baRecv + c.dwPacketLen, rest);
  c.dwCarryLen = rest;
  c.dwRecvLen = c.dwPacketLen;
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
