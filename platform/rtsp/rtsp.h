// The RTSP session library (RFC 2326): one CRtsp per RTSP channel. It sets the
// session up (OPTIONS, DESCRIBE with SDP, SETUP per track, PLAY), keeps it alive,
// changes stream parameters (SET_PARAMETER) and tears it down. It does not read
// media: with RTP over TCP the channel's reader reads the connection itself
// (through readStream, so that bytes read past a reply here are never lost); with
// RTP over UDP the reader receives the datagrams on the sockets notifyRTSP names.
//
// The operation names and the public data members are those the live engine was
// written against, hence the unusual spelling.
#pragma once

#include <netinet/in.h>
#include <sys/select.h>

#include <cstddef>
#include <cstdint>
#include <memory>

// Filled by CRtsp::notifyRTSP. Eleven words; the caller zeroes it and points the
// first one at its read set. Which session socket lands in which word:
//   RTP over TCP: words 3, 4 and 5 all hold the RTSP connection.
//   RTP over UDP: with an audio track word 3 holds the audio RTP socket and word 4
//   the video RTP socket (when there is video); without audio word 3 holds the
//   video RTP socket. Unused words stay -1.
// The handles are the caller's: duplicates made once per session, the same each
// call, which the caller closes (the channel record closes its socket words). So
// closing them never closes the session's own descriptors, nor, closed twice,
// another connection that took the same number.
struct tagNOTIFY_RTSP_PROPERTIES {
  fd_set* pReadSet;      // word 1: the caller's read set (may be null)
  uint32_t dwUnused2;    // word 2
  int hSocket3;          // word 3
  int hSocket4;          // word 4
  int hSocket5;          // word 5
  uint32_t dwUnused[6];  // words 6-11
};

class CRtsp {
 public:
  CRtsp();
  ~CRtsp();
  CRtsp(const CRtsp&) = delete;
  CRtsp& operator=(const CRtsp&) = delete;

  // Sets the session up and starts it playing. bTransport 0 carries RTP inside the
  // RTSP TCP connection (video on interleave channels 0-1, audio on 2-3), 1 over UDP.
  // bIsTunnelOverHTTP only repeats what bTransport says. nIsNATConn 1: the URL's
  // host is a recorder behind NAT, reached through the process's traversal
  // (platform::net::connectThroughNat); such a session runs over TCP only, and
  // asked for UDP it fails with status 461. setParam, when given, is a text
  // "OPTION:SET_PARAMETER&name=value" sent before PLAY.
  // Returns 1 when playing; otherwise 0 with status = the RTSP status code of the
  // failing reply, or 0 when there was no reply (connection, time-out, bad input).
  // Texts holding CR or LF are refused.
  int openRTSP(int channel, const char* user, const char* password, const char* url, int port,
               int bIsTunnelOverHTTP, int bTransport, const char* setParam, int nIsNATConn,
               int& status);

  // Sends SET_PARAMETER for the one "name=value" after "OPTION:SET_PARAMETER&" in
  // `text` (alone or inside a request URL). 1 when the device answered 200. With RTP
  // over TCP, media that arrive before the reply are kept for readStream. Safe to
  // call from another thread than the one reading the stream.
  int setparamRTSP(const char* text);

  // Puts the session's sockets into the read set and fills words 3-5 (see above).
  // Also sends the keep-alive when it is due and, with UDP, drains replies on the
  // RTSP connection. Returns 1, or 0 when no session is open.
  int notifyRTSP(tagNOTIFY_RTSP_PROPERTIES* props);

  // UDP sessions: sends a receiver report on each RTCP socket when one is due and
  // drains the device's RTCP packets. Returns 1.
  int postRTCP();

  // Sends TEARDOWN (when playing) and closes every socket. Returns 1 when a session
  // was open, else 0. Harmless to call twice.
  int closeRTSP();

  // --- Additions for our reader ---

  // Reads media from the RTSP TCP connection: first any bytes that were read here
  // past a reply (after PLAY or during setparamRTSP), then from the socket. Result as
  // recv: > 0 bytes, 0 the peer closed, -1 an error (errno set; EAGAIN when nothing
  // is waiting, or while another thread's setparamRTSP has the connection).
  long readStream(void* buffer, size_t size);
  // Bytes waiting from a reply exchange that readStream will hand over first.
  size_t pendingBytes() const;

  // Gives back a handle that notifyRTSP handed out, as the reader does when the
  // connection breaks: the handle is closed and its words are -1 from then on.
  // Returns true when `fd` was one of those handles (nothing is done otherwise).
  bool releaseSocket(int fd);

  // True when a media datagram from `from` may be taken: only the device's address.
  bool acceptsDatagramFrom(const sockaddr_in& from) const;

  // The RTSP connection (-1 when none) and, with UDP, the RTP sockets.
  int controlSocket() const;
  int videoRtpSocket() const;
  int audioRtpSocket() const;

  // Time-out of the connect and of each reply, in platform milliseconds.
  void setReplyTimeoutMs(uint32_t ms);
  // The session time-out the device announced (seconds; 60 when it named none).
  uint32_t sessionTimeoutSeconds() const;
  // Payload types from the SDP (-1 when the track is absent).
  int videoPayloadType() const;
  int audioPayloadType() const;

  // --- Public data the live engine reads ---

  // Index of the video / audio media section in the device's SDP; -1 = no such track.
  int32_t nVideoTrackId = -1;
  int32_t nAudioTrackId = -1;

  // The current frame for LoadRtspFrame. This library leaves frame assembly to the
  // reader, so dwRecvLen stays 0 (no frame waiting).
  uint8_t bFrameStart = 0;
  uint8_t bFrameComplete = 0;
  uint8_t bPayloadType = 0;
  uint8_t bStreamInfoPresent = 0;
  uint8_t* pFrameData = nullptr;
  uint32_t dwFrameLen = 0;
  uint32_t dwRecvLen = 0;
  uint16_t wSequence = 0;
  uint8_t baStreamInfo[1020] = {};

 private:
  struct Session;
  std::unique_ptr<Session> session_;
  uint32_t replyTimeoutMs_ = 10000;
};
