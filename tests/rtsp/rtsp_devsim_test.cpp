// The RTSP client and the CGI reader's RTP receive against the device simulator:
// set-up, the stream information in every packet, channel changes by
// SET_PARAMETER, logins, and whole pictures decoded from what the reader
// assembles, over TCP and UDP.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "decoders/h264/slicedec.h"
#include "decoders/mpeg4/visualdec.h"
#include "decoders/output/decode_output.h"
#include "platform/rtsp/rtsp.h"
#include "platform/time/time.h"
#include "rtsp/peer_process.h"
#include "streamcore/live/media_payload.h"
#include "streamcore/protocol/base/rtp_packet.h"
#include "streamcore/protocol/cgi/cgi_live_reader.h"
#include "streamcore/protocol/cgi/rtp_stream_info.h"

namespace {

using namespace streamcore;
using testpeer::PeerProcess;

bool startSim(PeerProcess& p, std::vector<std::string> sets = {}) {
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   testpeer::sourcePath("tools/devsim/devsim.py")};
  for (const auto& s : sets) {
    argv.push_back("--set");
    argv.push_back(s);
  }
  return p.start(argv);
}

std::string url(const PeerProcess& p, const std::string& path) {
  return "rtsp://127.0.0.1:" + std::to_string(p.port()) + path;
}

// Reads interleaved packets through the session until `done` holds, for at most
// a bound that only guards against a hang; calls `onPacket` with each channel
// number and RTP packet.
template <typename F, typename D>
void readPackets(CRtsp& rtsp, F onPacket, D done) {
  std::vector<uint8_t> buf;
  const uint32_t end = platform::tickMs() + 30000;
  while (!done() && static_cast<int32_t>(end - platform::tickMs()) > 0) {
    if (rtsp.pendingBytes() == 0) {
      pollfd p{rtsp.controlSocket(), POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
    }
    uint8_t chunk[4096];
    const long n = rtsp.readStream(chunk, sizeof chunk);
    if (n <= 0) continue;
    buf.insert(buf.end(), chunk, chunk + n);
    while (buf.size() >= 4 && buf[0] == '$') {
      const size_t len = (buf[2] << 8) | buf[3];
      if (buf.size() < 4 + len) break;
      onPacket(buf[1], buf.data() + 4, static_cast<uint32_t>(len));
      buf.erase(buf.begin(), buf.begin() + 4 + len);
    }
    ASSERT_TRUE(buf.empty() || buf[0] == '$' || buf[0] == 'R');
    if (!buf.empty() && buf[0] == 'R') {
      const std::string text(buf.begin(), buf.end());
      const size_t e = text.find("\r\n\r\n");
      if (e != std::string::npos) buf.erase(buf.begin(), buf.begin() + e + 4);
    }
  }
}

TEST(RtspDevsim, StreamInformationAndChannelChanges) {
  PeerProcess sim;
  ASSERT_TRUE(startSim(sim));
  CRtsp rtsp;
  int status = 0;
  ASSERT_EQ(rtsp.openRTSP(1, "admin", "1234", url(sim, "/live/h264_ulaw/ch1").c_str(), 0, 1, 0,
                          "OPTION:SET_PARAMETER&video_ch=2", 0, status),
            1);
  EXPECT_EQ(rtsp.nVideoTrackId, 0);
  EXPECT_EQ(rtsp.nAudioTrackId, 1);
  int video = 0, audio = 0, channel = -1;
  auto check = [&](uint8_t ch, const uint8_t* rtp, uint32_t len) {
    RtpHeader h;
    ASSERT_EQ(ParseRtpHeader(rtp, len, h), RtpCheck::Ok);
    ASSERT_NE(h.extension, nullptr);
    StreamInfoRecord info;
    ASSERT_EQ(ParseStreamInfo(h.extension, h.extensionLength, info), 1);
    EXPECT_EQ(info.bTimePresent, 1);
    EXPECT_EQ(info.channelList.bCount, 1);
    if (ch == 0) {
      ++video;
      EXPECT_EQ(h.payloadType, 96);
      EXPECT_EQ(info.wWidth, 320);
      EXPECT_EQ(info.wHeight, 240);
      channel = info.nChannel;
    } else if (ch == 2) {
      ++audio;
      EXPECT_EQ(h.payloadType, 0);
    }
  };
  readPackets(rtsp, check, [&] { return video > 5 && audio > 5; });
  EXPECT_GT(video, 5);
  EXPECT_GT(audio, 5);
  EXPECT_EQ(channel, 2);  // the SET_PARAMETER sent before PLAY

  // Changing channel mid-stream: the answer is found among the media, and the
  // stream goes on whole with the new channel.
  ASSERT_EQ(rtsp.setparamRTSP("http://127.0.0.1:80/OPTION:SET_PARAMETER&video_ch=5"), 1);
  video = 0;
  readPackets(rtsp, check, [&] { return channel == 5 && video > 3; });
  EXPECT_EQ(channel, 5);
  EXPECT_EQ(rtsp.setparamRTSP("OPTION:SET_PARAMETER&video_ch=abc"), 0);
  EXPECT_EQ(rtsp.setparamRTSP("OPTION:SET_PARAMETER&audio_ch=1"), 1);
  video = 0;
  readPackets(rtsp, check, [&] { return video > 3; });
  EXPECT_GT(video, 3);
}

TEST(RtspDevsim, LoginsAndRefusals) {
  struct Case {
    const char* auth;
    const char* password;
    int result;
    int status;
  } cases[] = {{"basic", "1234", 1, 200},
               {"digest", "1234", 1, 200},
               {"digest", "bad", 0, 401},
               {"basic", "", 0, 401}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.auth) + " " + c.password);
    PeerProcess sim;
    ASSERT_TRUE(startSim(sim, {std::string("rtsp.auth=") + c.auth}));
    CRtsp rtsp;
    int status = 0;
    EXPECT_EQ(rtsp.openRTSP(1, "admin", c.password, url(sim, "/live/mjpeg").c_str(), 0, 1, 0,
                            nullptr, 0, status),
              c.result);
    EXPECT_EQ(status, c.status);
  }
  PeerProcess sim;
  ASSERT_TRUE(startSim(sim, {R"(rtsp.faults=[{"kind":"refuse_setparam"}])"}));
  CRtsp rtsp;
  int status = 0;
  EXPECT_EQ(rtsp.openRTSP(1, "", "", url(sim, "/live/h264").c_str(), 0, 1, 0,
                          "OPTION:SET_PARAMETER&video_ch=1", 0, status),
            0);
  EXPECT_EQ(status, 451);
  EXPECT_EQ(
      rtsp.openRTSP(1, "", "", url(sim, "/live/nothing").c_str(), 0, 1, 0, nullptr, 0, status), 0);
  EXPECT_EQ(status, 404);
}

// The whole receive path: session, reader, payload conversion, assembly, and the
// decoders, for each codec over each transport.
struct Pipeline {
  CgiLiveReader reader;
  MediaDataHolder* holder = nullptr;
  MediaDataRec* rec = nullptr;

  bool open(const std::string& u, uint8_t format, uint8_t media, uint8_t transport) {
    if (reader.Init() != 1) return false;
    holder = reader.pMediaDataHolder.get();
    rec = holder->pMediaDataRec.get();
    rec->bStreamFormat = format;
    rec->bMedia = media;
    rec->bTransport = transport;
    holder->AllocVideoBuffer();
    holder->AllocAudioBuffer();
    if (holder->CreateRtsp() != 1) return false;
    int status = 0;
    return holder->pRtsp->openRTSP(1, "", "", u.c_str(), 0, transport == 0, transport, nullptr, 0,
                                   status) == 1;
  }

  // One pass of the network thread, as it treats an RTSP channel.
  template <typename OnFrame>
  void pass(OnFrame onFrame) {
    tagNOTIFY_RTSP_PROPERTIES props{};
    holder->pRtsp->notifyRTSP(&props);
    if (rec->bTransport == 0) {
      rec->hVideoSocket = props.hSocket3;
    } else if (rec->bMedia == kMediaVideoAudio) {
      rec->hAudioSocket = props.hSocket3;
      rec->hVideoSocket = props.hSocket4;
    } else {
      rec->hVideoSocket = props.hSocket3;
    }
    pollfd fds[2] = {{rec->hVideoSocket, POLLIN, 0}, {rec->hAudioSocket, POLLIN, 0}};
    if (poll(fds, rec->hAudioSocket >= 0 ? 2 : 1, 100) <= 0) return;
    if (rec->bTransport == 0) {
      ASSERT_EQ(reader.ReceiveRtsp(*holder), 1);
    } else {
      holder->pRtsp->postRTCP();
      if (fds[1].revents) {
        ASSERT_EQ(reader.ComposeAudioFrame(*holder), 1);
      }
      if (fds[0].revents) {
        ASSERT_EQ(reader.ComposeImageFrame(*holder), 1);
      }
    }
    onFrame();
  }
};

TEST(RtspDevsim, PicturesFromEveryCodecAndTransport) {
  PeerProcess sim;
  ASSERT_TRUE(startSim(sim, {R"(rtsp.jpeg_tables=false)"}));
  PeerProcess simTables;
  ASSERT_TRUE(startSim(simTables));
  struct Case {
    const char* path;
    uint8_t format, media, transport;
    bool tables;
  } cases[] = {
      {"/live/h264", kStreamH264, kMediaVideo, 0, true},
      {"/live/h264_ulaw", kStreamH264, kMediaVideoAudio, 1, true},
      {"/live/mjpeg_ulaw", kStreamMjpeg, kMediaVideoAudio, 0, true},
      {"/live/mjpeg", kStreamMjpeg, kMediaVideo, 1, false},
      {"/live/mjpeg", kStreamMjpeg, kMediaVideo, 0, false},
      {"/live/mpeg4", kStreamMpeg4, kMediaVideo, 0, true},
      {"/live/m.peg4_ulaw/ch1", kStreamMpeg4, kMediaVideoAudio, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.transport ? " udp" : " tcp"));
    Pipeline pl;
    ASSERT_TRUE(pl.open(url(c.tables ? simTables : sim, c.path), c.format, c.media, c.transport));
    CH264Ipp5Dec* dec = nullptr;
    CH264Ipp5Dec::Create(&dec);
    CMPEG4Ipp5Dec* mpeg4 = nullptr;
    CMPEG4Ipp5Dec::Create(&mpeg4);
    std::vector<uint8_t> out(decoder_output::outputBytes(CS_BGR32, 320, 240));
    int pictures = 0, audioFrames = 0, frames = 0;
    const uint32_t end = platform::tickMs() + 1500;
    while (static_cast<int32_t>(end - platform::tickMs()) > 0 && !HasFatalFailure()) {
      pl.pass([&] {
        MediaDataRec& r = *pl.rec;
        if (r.bAudioFrameReady) {
          ++audioFrames;
          EXPECT_EQ(r.dwAudioStrmLen, 160u);
        }
        if (!r.bImageFrameReady) return;
        ++frames;
        uint16_t w = 0, h = 0;
        int got = 0;
        if (c.format == kStreamH264)
          got = dec->QMX_Decoder(CS_BGR32, r.pCurrVideoRec, r.dwImageStrmLen, out.data(),
                                 out.size(), &w, &h, DECODE_NONE);
        else if (c.format == kStreamMpeg4)
          got = mpeg4->QMX_Decoder(CS_BGR32, r.pCurrVideoRec, r.dwImageStrmLen, out.data(),
                                   out.size(), &w, &h, DECODE_NONE);
        else
          got = live::DecodeJpeg(CS_BGR32, r.pCurrVideoRec, r.dwImageStrmLen, out.data(),
                                 out.size(), &w, &h, 0);
        if (got == 1) {
          ++pictures;
          EXPECT_EQ(w, 320);
          EXPECT_EQ(h, 240);
        }
        EXPECT_EQ(r.wVideoWidth, 320);
      });
    }
    EXPECT_GE(pictures, 20);
    if (c.media == kMediaVideoAudio) {
      EXPECT_GE(audioFrames, 40);
    }
    CH264Ipp5Dec::Delete(&dec);
    CMPEG4Ipp5Dec::Delete(&mpeg4);
    for (auto* s : {&pl.rec->hVideoSocket, &pl.rec->hAudioSocket})
      if (*s >= 0) close(*s);
  }
}

TEST(RtspDevsim, BrokenStreamsBreakTheChannel) {
  struct Case {
    const char* fault;
    uint8_t transport;
  } cases[] = {{"version", 0}, {"padding", 0}, {"wide", 0}, {"version", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    PeerProcess sim;
    ASSERT_TRUE(
        startSim(sim, {std::string(R"(rtsp.faults=[{"kind":")") + c.fault + R"(","after":5}])"}));
    Pipeline pl;
    ASSERT_TRUE(pl.open(url(sim, "/live/h264"), kStreamH264, kMediaVideo, c.transport));
    int result = 1;
    const uint32_t end = platform::tickMs() + 2000;
    while (result == 1 && static_cast<int32_t>(end - platform::tickMs()) > 0) {
      tagNOTIFY_RTSP_PROPERTIES props{};
      pl.holder->pRtsp->notifyRTSP(&props);
      pl.rec->hVideoSocket = props.hSocket3;
      pollfd p{pl.rec->hVideoSocket, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      result = c.transport == 0 ? pl.reader.ReceiveRtsp(*pl.holder)
                                : pl.reader.ComposeImageFrame(*pl.holder);
      if (result == 1 && c.transport == 0) {
        // Keep the socket word for the next pass as the network thread would.
        continue;
      }
    }
    EXPECT_EQ(result, 0);
    EXPECT_EQ(pl.rec->bRemoveFlag, 1);
  }
}

}  // namespace

namespace {

// Faults that a channel lives through, and the ends of a stream.
TEST(RtspDevsim, StreamFaults) {
  struct Case {
    const char* fault;
    int after;
    uint8_t transport;
    int lastResult;       // what the receiver gives at the end
    bool picturesBefore;  // pictures before the fault
    bool picturesAfter;   // pictures some time after it
  } cases[] = {
      {"oversize", 5, 0, 1, true, true},  // dropped, then the next key frame
      {"gap", 0, 1, 1, false, true},      // the key frame is lost: nothing until the next one
      {"silence", 5, 0, 1, true, false},
      {"close", 5, 0, -1, true, false},
  };
  // Without the time item the receiver takes frame times from the RTP clock,
  // 40 ms a frame from 0: the stream itself says which picture came before the
  // fault, however late a loaded machine handles it.
  constexpr uint32_t kFrameMs = 40;
  constexpr int kLastFrame = 54;  // 2.2 s of stream
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    PeerProcess sim;
    ASSERT_TRUE(startSim(sim, {std::string(R"(rtsp.faults=[{"kind":")") + c.fault +
                                   R"(","after":)" + std::to_string(c.after) + "}]",
                               "rtsp.time_item=false"}));
    Pipeline pl;
    ASSERT_TRUE(pl.open(url(sim, "/live/h264"), kStreamH264, kMediaVideo, c.transport));
    CH264Ipp5Dec* dec = nullptr;
    CH264Ipp5Dec::Create(&dec);
    std::vector<uint8_t> out(decoder_output::outputBytes(CS_I420, 320, 240));
    int early = 0, late = 0, result = 1, lastFrame = -1;
    // Real time only bounds the loop: a stream that has gone silent is given
    // up after a while without frames.
    auto lastReady = std::chrono::steady_clock::now();
    const auto giveUp = lastReady + std::chrono::seconds(60);
    for (auto now = lastReady; result == 1 && lastFrame < kLastFrame && now < giveUp &&
                               now - lastReady < std::chrono::seconds(5);
         now = std::chrono::steady_clock::now()) {
      tagNOTIFY_RTSP_PROPERTIES props{};
      pl.holder->pRtsp->notifyRTSP(&props);
      pl.rec->hVideoSocket = props.hSocket3;
      pollfd p{pl.rec->hVideoSocket, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      result = c.transport == 0 ? pl.reader.ReceiveRtsp(*pl.holder)
                                : pl.reader.ComposeImageFrame(*pl.holder);
      if (!pl.rec->bImageFrameReady) continue;
      lastReady = std::chrono::steady_clock::now();
      lastFrame = static_cast<int>(pl.rec->dwImageTimeStamp / kFrameMs);
      uint16_t w = 0, h = 0;
      if (dec->QMX_Decoder(CS_I420, pl.rec->pCurrVideoRec, pl.rec->dwImageStrmLen, out.data(),
                           out.size(), &w, &h, DECODE_NONE) == 1)
        ++(lastFrame < c.after ? early : late);
    }
    EXPECT_EQ(result, c.lastResult);
    EXPECT_EQ(early > 0, c.picturesBefore);
    // 25 frames a second, a key frame each second: the stream resumes at the next.
    if (c.picturesAfter) {
      EXPECT_GE(late, 10);
      EXPECT_LE(late, 40);
    } else {
      EXPECT_LE(late, 5);
    }
    CH264Ipp5Dec::Delete(&dec);
  }
}

}  // namespace

namespace {

// UDP media sockets take datagrams from the device's address only: a stranger's
// datagram, even one that would break the channel, is passed over.
TEST(RtspDevsim, DatagramsFromStrangersArePassedOver) {
  PeerProcess sim;
  ASSERT_TRUE(startSim(sim));
  Pipeline pl;
  ASSERT_TRUE(pl.open(url(sim, "/live/h264"), kStreamH264, kMediaVideo, 1));
  tagNOTIFY_RTSP_PROPERTIES props{};
  pl.holder->pRtsp->notifyRTSP(&props);
  pl.rec->hVideoSocket = props.hSocket3;
  sockaddr_in to{};
  socklen_t len = sizeof to;
  ASSERT_EQ(getsockname(props.hSocket3, reinterpret_cast<sockaddr*>(&to), &len), 0);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  const int stranger = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x7F000002);  // 127.0.0.2
  ASSERT_EQ(bind(stranger, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  const uint8_t junk[5] = {0x80, 0, 0, 0, 0};
  // Drain what the device sent so far, then let only the stranger's datagram wait.
  for (int i = 0; i < 200 && pl.reader.ComposeImageFrame(*pl.holder) == 1; ++i) {
    pollfd p{props.hSocket3, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) break;
  }
  int passedOver = 0;
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(sendto(stranger, junk, sizeof junk, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              5);
    pollfd p{props.hSocket3, POLLIN, 0};
    ASSERT_GT(poll(&p, 1, 1000), 0);
    ASSERT_EQ(pl.reader.ComposeImageFrame(*pl.holder), 1);
    ++passedOver;
  }
  EXPECT_EQ(passedOver, 5);
  EXPECT_EQ(pl.rec->bRemoveFlag, 0);
  // The same from the device's own address breaks it.
  const int device = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_EQ(sendto(device, junk, sizeof junk, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 5);
  int result = 1;
  for (int i = 0; i < 200 && result == 1; ++i) {
    pollfd p{props.hSocket3, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) break;
    result = pl.reader.ComposeImageFrame(*pl.holder);
  }
  EXPECT_EQ(result, 0);
  close(stranger);
  close(device);
}

}  // namespace
