/*
 * Drives the live channel of a CGI device: it opens the status stream, sorts interleaved RTSP
 * packets, publishes received frames in the media record and steps the channel sequences. The
 * methods share no state of their own but work on the records in MediaDataHolder, chiefly
 * MediaDataRec. Login needs the video buffer allocated first and moves the command connection into
 * the video socket. Packet sorting fills in the channel numbers, and the rate report is sent back
 * on the control channel found that way. Sequence steps go to the device as RTSP parameter
 * requests.
 */
#include "streamcore/protocol/cgi/cgi_live_reader.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/byte_order.h"
#include "platform/rtsp/rtsp.h"
#include "streamcore/protocol/base/device_types.h"
#include "streamcore/protocol/base/http_text.h"
#include "streamcore/protocol/base/socket_api.h"

namespace streamcore {

namespace {

constexpr int kRateReportSendTimeoutSec = 5;
// Used when the configured period is zero or negative, so a sequence never runs with a zero
// period.
constexpr int32_t kDefaultSequenceSeconds = 3;

// One step of a quad cycle, shared by the three device types listed; cutMode is the group showing
// now, and step says what to request next.
struct QuadRow {
  uint32_t types[3];
  int32_t cutMode;
  QuadStep step;
};

// Quad groups of 16- and 8-channel recorders, one step per quad period.
constexpr QuadRow kQuadRows[] = {
    {{39, 47, 52}, 1, {"5 6 7 8", 2}},     {{39, 47, 52}, 2, {"9 10 11 12", 3}},
    {{39, 47, 52}, 3, {"13 14 15 16", 4}}, {{39, 47, 52}, 4, {"1 2 3 4", 1}},
    {{40, 46, 53}, 1, {"5 6 7 8", 2}},     {{40, 46, 53}, 2, {"1 2 3 4", 1}},
};

// The interleaved channels each media mode carries its video and its audio on,
// in the order the streams were set up; any other channel is the control one.
// A mode not listed leaves the packet kind as it was.
constexpr int kNoChannel = -1;
struct InterleaveChannels {
  uint8_t media;
  int video;
  int audio;
};
constexpr InterleaveChannels kInterleaveChannels[] = {
    {kMediaVideo, 0, kNoChannel},
    {kMediaVideoAudio, 0, 2},
    {kMediaAudio, kNoChannel, 0},
};

// Channels a multi-channel recorder cycles through in its single-channel
// sequence (all its inputs); 0 means it repeats the current channel.
int32_t sequenceWrap(uint32_t type) {
  return common::IsMultiChannelStreamType(type) ? GetVideoSourceCount(type) : 0;
}

uint32_t periodMs(int32_t seconds) {
  return static_cast<uint32_t>(seconds > 0 ? seconds : kDefaultSequenceSeconds) * 1000u;
}

// One SET_PARAMETER for the video channel selection; restores the cut mode when
// the device does not accept it.
int setVideoChannels(MediaDataHolder& holder, const char* channels, int32_t newCutMode,
                     int32_t subChannel) {
  MediaDataRec& rec = *holder.pMediaDataRec;
  if (!holder.pRtsp) return 0;
  char text[256];
  std::string_view host = FieldText(rec.chHost);
  int n = std::snprintf(text, sizeof text, "http://%.*s:%u/OPTION:SET_PARAMETER&video_ch=%s",
                        static_cast<int>(host.size()), host.data(), rec.dwPort, channels);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof text) return 0;
  int32_t previous = rec.nDevcmdCutMode;
  // The new mode is in the record while the request runs and is rolled back unless the answer is
  // exactly 1. Otherwise NextQuadStep would continue from a group the device never switched to.
  rec.nDevcmdCutMode = newCutMode;
  // Zero means that the caller is switching a quad group and the stored sub-channel must stay as
  // it is.
  if (subChannel > 0) rec.nDevcmdSubChannel = subChannel;
  int result = holder.pRtsp->setparamRTSP(text);
  if (result != 1) rec.nDevcmdCutMode = previous;
  return result;
}

}  // namespace

// Type 39 cycles through modes 1, 2, 3, 4 and back to 1, while type 40 alternates between 1 and 2.
// Mode 0 has no row, so a quad sequence cannot start from it.
const QuadStep* NextQuadStep(uint32_t deviceType, int32_t cutMode) {
  for (const QuadRow& row : kQuadRows) {
    if (row.cutMode != cutMode) continue;
    for (uint32_t t : row.types) {
      if (t == deviceType) return &row.step;
    }
  }
  return nullptr;
}

int CgiLiveReader::Init() {
  return initWith(std::make_unique<CgiMediaDataHolder>(), std::make_unique<CgiCommandTranslator>());
}

int CgiLiveReader::BaseRequestAndRespondCmd(MediaDataHolder& holder, const char* request,
                                            uint32_t requestLen, char* answer, uint32_t answerCap,
                                            uint32_t* answerLen) {
  // The qualified name bypasses virtual dispatch; a plain call would land in this class's own POST
  // client.
  return LiveReader::RequestAndRespondCmd(holder, request, requestLen, nullptr, 0, answer,
                                          answerCap, answerLen, 15, 15, 0);
}

int CgiLiveReader::Login(MediaDataHolder& holder) {
  MediaDataRec* rec = holder.pMediaDataRec.get();
  if (!rec || holder.AllocVideoBuffer() != 1) return 0;
  VideoDataRec& video = *holder.pVideoDataRec;
  constexpr uint32_t kAnswer = 4096;
  static_assert(kAnswer <= sizeof video.baRecv);
  uint32_t len = 0;
  if (RequestAndRespondCmd(holder, "/cgi-bin/guest/ViridAriduve.cgi", 0, nullptr, 0,
                           reinterpret_cast<char*>(video.baRecv), kAnswer, &len, 15, 15, 0) != 1) {
    return 0;
  }
  // The status stream goes on over the same connection; its first bytes (the
  // reply head and whatever followed) are already in the receive area.
  rec->hVideoSocket = rec->hCmdSocket;
  // The handle must be emptied after the move. The next command would otherwise find it open and
  // write its request into the status stream.
  rec->hCmdSocket = kNoSocket;
  // ViridAriduve appends after this count, so the bytes already received are parsed together with
  // the ones that follow.
  video.counters.dwRecvLen = len;
  return 1;
}

int CgiLiveReader::GetAudioId(const uint8_t* data, uint32_t length, MediaDataHolder& holder,
                              uint32_t* outLength) {
  MediaDataRec* rec = holder.pMediaDataRec.get();
  if (!rec || !data || !outLength) return 0;
  const void* marker = std::memchr(data, '$', length);
  // With no marker in the data, everything counts as bytes ahead of it. Empty input gives 0 here
  // and is then turned away by the header length check.
  uint32_t before =
      marker ? static_cast<uint32_t>(static_cast<const uint8_t*>(marker) - data) : length;
  if (before > 0) {
    // Bytes ahead of the marker (an RTSP reply, say) are dropped by the receiver.
    rec->bPacketKind = kPacketBeforeMarker;
    rec->dwPacketLen = before;
    *outLength = before;
    return 1;
  }
  if (length < 4) return 0;
  uint8_t channel = data[1];
  if (channel > 5) return 0;
  // In kMediaVideoAudio, channel 0 is video, 2 is audio and 1, 3, 4 or 5 count as control. The
  // channel number is stored too, since SendRateReport addresses its packet with nCtrlChannelId.
  for (const InterleaveChannels& m : kInterleaveChannels) {
    if (m.media != rec->bMedia) continue;
    if (channel == m.video) {
      rec->bPacketKind = kPacketVideo;
      rec->nVideoChannelId = channel;
    } else if (channel == m.audio) {
      rec->bPacketKind = kPacketAudio;
      rec->nAudioChannelId = channel;
    } else {
      rec->bPacketKind = kPacketOther;
      rec->nCtrlChannelId = channel;
    }
    break;
  }
  // Bytes 2 and 3 hold the length in network order: 0x05 0x78 is 1400. The reported length leaves
  // out the 4-byte header, unlike the case above, where it covers all the bytes to drop.
  const uint32_t payload = common::getBe16(data + 2);
  if (payload == 0) return 0;
  *outLength = payload;
  return 1;
}

int CgiLiveReader::SendRateReport(MediaDataHolder& holder) {
  MediaDataRec* rec = holder.pMediaDataRec.get();
  if (!rec || rec->hVideoSocket == kNoSocket) return 0;
  char text[64];
  int n =
      std::snprintf(text, sizeof text, "FR:%d;DR:%dkbps;", static_cast<int>(rec->ftImgTC_FrameRate),
                    static_cast<int>(rec->ftImgTC_BitRate));
  if (n <= 0 || static_cast<size_t>(n) >= sizeof text) return 0;
  uint8_t packet[4 + sizeof text];
  // The terminator is part of the payload. "FR:25;DR:512kbps;" has 17 characters, so the length
  // field says 18 and the packet is 22 bytes with its header, which is the n + 5 sent below.
  uint16_t payload = static_cast<uint16_t>(n + 1);
  packet[0] = '$';
  packet[1] = static_cast<uint8_t>(rec->nCtrlChannelId);
  packet[2] = static_cast<uint8_t>(payload >> 8);
  packet[3] = static_cast<uint8_t>(payload);
  std::memcpy(packet + 4, text, static_cast<size_t>(n) + 1);
  SocketAPI api;
  return api.send(rec->hVideoSocket, packet, n + 5, kRateReportSendTimeoutSec) > 0 ? 1 : 0;
}

int CgiLiveReader::SetVideoChannel(MediaDataHolder& holder) {
  MediaDataRec* rec = holder.pMediaDataRec.get();
  if (!rec) return 0;
  // Stays 1 when no sequence is due. When both are due in the same call, the quad step runs last
  // and its result replaces the single one.
  int result = 1;
  if (rec->bSingleSequenceOn &&
      rec->swSingleSequence.CheckElapsed(periodMs(rec->nSingleSequenceSeconds))) {
    result = 0;
    // Single stepping applies only outside the quad groups; in any other cut mode nothing is sent
    // and the result stays 0.
    if (rec->nDevcmdCutMode == 0) {
      int32_t channel = rec->nMultiSubChannel;
      if (int32_t wrap = sequenceWrap(rec->wWebServer); wrap > 0) {
        // With 16 inputs, channel 15 is followed by 16 and then by 1, as channels count from 1.
        channel = channel + 1 > wrap ? 1 : channel + 1;
      }
      char number[16];
      std::snprintf(number, sizeof number, "%d", channel);
      result = setVideoChannels(holder, number, 0, channel);
    }
  }
  if (rec->bQuadSequenceOn &&
      rec->swQuadSequence.CheckElapsed(periodMs(rec->nQuadSequenceSeconds))) {
    result = 0;
    if (const QuadStep* step = NextQuadStep(rec->wWebServer, rec->nDevcmdCutMode)) {
      result = setVideoChannels(holder, step->videoChannels, step->nextCutMode, 0);
    }
  }
  return result;
}

int CgiLiveReader::LoadRtspFrame(MediaDataHolder& holder) {
  MediaDataRec* rec = holder.pMediaDataRec.get();
  if (!rec) return 1;
  // Cleared before any early return, so a call that brings no data cannot leave the previous frame
  // marked ready.
  rec->bImageFrameReady = 0;
  rec->bAudioFrameReady = 0;
  CRtsp* rtsp = holder.pRtsp.get();
  if (!rtsp || rtsp->dwRecvLen == 0) return 1;
  if (rtsp->bStreamInfoPresent) ParseRtpExHeader(rtsp->baStreamInfo, holder);
  rec->bPayloadType = rtsp->bPayloadType;
  switch (rtsp->bPayloadType) {
    case 0:
    case 8:
    case 9:
      rec->bAudioFrameReady = rtsp->bFrameComplete;
      // Only the pointer is taken, so the frame bytes stay in the RTSP object's storage and must
      // be used while they are still valid there.
      rec->pAudioFrame = rtsp->pFrameData;
      rec->dwAudioStrmLen = rtsp->dwFrameLen;
      rec->wLastAudioSequence = rec->wAudioSequence;
      rec->wAudioSequence = rtsp->wSequence;
      break;
    case 26:
    case 96:
      // A frame larger than the frame area is skipped: its ready flag stays 0, and neither the
      // counters nor the sequence numbers move.
      if (rtsp->dwFrameLen > kVideoFrameArea) break;
      rec->bImageFrameReady = rtsp->bFrameComplete;
      rec->nImageStreamChannel = rec->nStreamChannel;
      rec->pCurrVideoRec = rtsp->pFrameData;
      rec->dwImageStrmLen = rtsp->dwFrameLen;
      // The old number is saved before it is overwritten, so the record holds two consecutive
      // sequence numbers to compare.
      rec->wLastVideoSequence = rec->wVideoSequence;
      rec->wVideoSequence = rtsp->wSequence;
      // Must come before the key-frame test below, which reads bFrameType. Data that does not
      // start a frame is not probed and is judged by the type already in the record.
      if (rtsp->bFrameStart) ProbeFrameType(rtsp->pFrameData, rtsp->dwFrameLen, holder);
      ++rec->dwImageCount;
      rec->dwByteCount += rtsp->dwFrameLen;
      {
        // Key frames as the RTP receivers count them: H.264 parameter sets, an
        // MPEG-4 I frame, and every JPEG picture.
        const bool key = rec->bStreamFormat == kStreamMjpeg ||
                         (rec->bStreamFormat == kStreamH264 && rec->bFrameType == 3) ||
                         (rec->bStreamFormat == kStreamMpeg4 && rec->bFrameType == 1);
        // Despite its name, this field receives the same key-frame flag as bVideoFlag here.
        rec->bAudioOn = key ? 1 : 0;
        rec->bVideoFlag = key ? 1 : 0;
      }
      break;
    default:
      break;
  }
  return 1;
}

}  // namespace streamcore
