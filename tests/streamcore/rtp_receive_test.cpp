// RTP receive and frame composition of the CGI reader, fed through real sockets:
// a socket pair for the interleaved RTSP connection, loopback UDP for datagrams;
// and the frame-rate limiter the network pass runs on the frames completed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "decoders/output/decode_output.h"
#include "platform/net/net.h"
#include "platform/sync/sync.h"
#include "platform/time/time.h"
#include "streamcore/live/media_payload.h"
#include "streamcore/live/reader_channel.h"
#include "streamcore/live/socket_set.h"
#include "streamcore/protocol/cgi/cgi_live_reader.h"

namespace {

using namespace streamcore;
using Bytes = std::vector<uint8_t>;

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

struct Rtp {
  uint8_t pt = 96;
  uint16_t seq = 1;
  uint32_t ts = 9000;
  bool marker = false;
  Bytes payload = {};
  Bytes extension = {};  // extension data, a multiple of 4 bytes
  uint8_t version = 2;
  bool padding = false;

  Bytes bytes() const {
    Bytes b = {static_cast<uint8_t>((version << 6) | (padding ? 0x20 : 0) |
                                    (extension.empty() ? 0 : 0x10)),
               static_cast<uint8_t>((marker ? 0x80 : 0) | pt),
               static_cast<uint8_t>(seq >> 8),
               static_cast<uint8_t>(seq),
               static_cast<uint8_t>(ts >> 24),
               static_cast<uint8_t>(ts >> 16),
               static_cast<uint8_t>(ts >> 8),
               static_cast<uint8_t>(ts),
               1,
               2,
               3,
               4};
    if (!extension.empty()) {
      const size_t words = extension.size() / 4;
      b.insert(b.end(),
               {0xAB, 0xAC, static_cast<uint8_t>(words >> 8), static_cast<uint8_t>(words)});
      b.insert(b.end(), extension.begin(), extension.end());
    }
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
  }
};

Bytes interleave(uint8_t channel, const Bytes& rtp) {
  Bytes b = {'$', channel, static_cast<uint8_t>(rtp.size() >> 8), static_cast<uint8_t>(rtp.size())};
  b.insert(b.end(), rtp.begin(), rtp.end());
  return b;
}

Bytes extItem(uint16_t tag, const Bytes& value) {
  const uint16_t n = static_cast<uint16_t>(value.size() + 4);
  Bytes b = {0xFF,
             0xFE,
             static_cast<uint8_t>(n >> 8),
             static_cast<uint8_t>(n),
             static_cast<uint8_t>(tag >> 8),
             static_cast<uint8_t>(tag)};
  b.insert(b.end(), value.begin(), value.end());
  while (b.size() % 4) b.push_back(0);
  return b;
}

class Channel {
 public:
  Channel(uint8_t format, uint8_t media, bool udp) {
    EXPECT_EQ(reader.Init(), 1);
    holder().pMediaDataRec->bStreamFormat = format;
    holder().pMediaDataRec->bMedia = media;
    holder().pMediaDataRec->bTransport = udp ? 1 : 0;
    holder().AllocVideoBuffer();
    holder().AllocAudioBuffer();
    if (!udp) {
      int sv[2];
      EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
      // The network thread only calls when the socket is readable; the tests also
      // call with nothing new, so our end must not block.
      fcntl(sv[0], F_SETFL, O_NONBLOCK);
      rec().hVideoSocket = sv[0];
      peer_ = sv[1];
    } else {
      for (auto* s : {&rec().hVideoSocket, &rec().hAudioSocket}) {
        *s = platform::net::openSocket(platform::net::Kind::Udp);
        sockaddr_in a = platform::net::makeAddress(INADDR_LOOPBACK, 0);
        bind(*s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        platform::net::setNonBlocking(*s);
      }
      peer_ = platform::net::openSocket(platform::net::Kind::Udp);
    }
  }
  ~Channel() {
    if (peer_ >= 0) close(peer_);
  }
  void closePeer() {
    close(peer_);
    peer_ = -1;
  }

  MediaDataHolder& holder() { return *reader.pMediaDataHolder; }
  MediaDataRec& rec() { return *holder().pMediaDataRec; }
  const Bytes videoFrame() {
    return Bytes(rec().pCurrVideoRec, rec().pCurrVideoRec + rec().dwImageStrmLen);
  }
  const Bytes audioFrame() {
    return Bytes(rec().pAudioFrame, rec().pAudioFrame + rec().dwAudioStrmLen);
  }

  void write(const Bytes& b) {
    ASSERT_EQ(::write(peer_, b.data(), b.size()), static_cast<ssize_t>(b.size()));
  }
  void sendTo(platform::net::Socket to, const Bytes& b) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(to, reinterpret_cast<sockaddr*>(&a), &len);
    ASSERT_EQ(sendto(peer_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
              static_cast<ssize_t>(b.size()));
    usleep(2000);
  }
  int receive() { return reader.ReceiveRtsp(holder()); }

  CgiLiveReader reader;

 private:
  int peer_ = -1;
};

const Bytes kSps = {0x67, 0x42, 0x00, 0x1E, 0xAB};
const Bytes kStartCode = {0, 0, 0, 1};

TEST(RtpTcp, H264FragmentsJoinAcrossReadsIntoOneNalUnit) {
  Channel ch(kStreamH264, kMediaVideo, false);
  // SPS as a single NAL unit: a frame of its own, a key frame.
  ch.write(interleave(0, Rtp{.seq = 1, .payload = kSps}.bytes()));
  ASSERT_EQ(ch.receive(), 1);
  ASSERT_EQ(ch.rec().bImageFrameReady, 1);
  EXPECT_EQ(ch.videoFrame(), cat({kStartCode, kSps}));
  EXPECT_EQ(ch.rec().bFrameType, 3);
  EXPECT_EQ(ch.rec().bVideoFlag, 1);

  // An IDR slice in three FU-A fragments, written a few bytes at a time.
  Bytes a(700, 0x11), b(700, 0x22), c(300, 0x33);
  const Bytes stream = cat(
      {interleave(0, Rtp{.seq = 2, .payload = cat({{0x7C, 0x85}, a})}.bytes()),
       interleave(0, Rtp{.seq = 3, .payload = cat({{0x7C, 0x05}, b})}.bytes()),
       interleave(0, Rtp{.seq = 4, .marker = true, .payload = cat({{0x7C, 0x45}, c})}.bytes())});
  int ready = 0;
  for (size_t at = 0; at < stream.size(); at += 333) {
    ch.write(Bytes(stream.begin() + at, stream.begin() + std::min(stream.size(), at + 333)));
    ASSERT_EQ(ch.receive(), 1) << at;
    if (ch.rec().bImageFrameReady) {
      ++ready;
      EXPECT_GE(at + 333, stream.size());  // only once the last byte is in
    }
  }
  while (!ready && ch.receive() == 1 && ch.rec().dwRecvResideLen > 0)
    ready += ch.rec().bImageFrameReady;
  ASSERT_EQ(ready, 1);
  EXPECT_EQ(ch.videoFrame(), cat({kStartCode, {0x65}, a, b, c}));
  EXPECT_EQ(ch.rec().bFrameType, 1);
  EXPECT_EQ(ch.rec().wVideoSequence, 4);
  EXPECT_EQ(ch.rec().wLastVideoSequence, 3);
}

TEST(RtpTcp, RepliesBetweenPacketsAndWhatBreaksTheConnection) {
  {
    Channel ch(kStreamH264, kMediaVideo, false);
    ch.write(cat({Bytes{'R', 'T', 'S', 'P', '/', '1', '.', '0', ' ', '2', '0', '0', ' ', 'O', 'K',
                        '\r', '\n', '\r', '\n'},
                  interleave(0, Rtp{.payload = kSps}.bytes())}));
    ASSERT_EQ(ch.receive(), 1);
    EXPECT_EQ(ch.rec().bImageFrameReady, 1);
  }
  struct Case {
    const char* name;
    Bytes stream;
  } cases[] = {
      {"junk after a packet", cat({interleave(0, Rtp{.payload = kSps}.bytes()), {'X', 'Y'}})},
      {"RTP version 1", interleave(0, Rtp{.payload = kSps, .version = 1}.bytes())},
      {"padding bit", interleave(0, Rtp{.payload = kSps, .padding = true}.bytes())},
      {"interleave channel 6", interleave(6, Rtp{.payload = kSps}.bytes())},
      {"zero-length packet", {'$', 0, 0, 0}},
      {"picture wider than 1280",
       interleave(
           0, Rtp{.payload = kSps, .extension = extItem(0x0F00, {1, 0x07, 0x80, 0x04, 0x38, 10})}
                  .bytes())},
      {"packet larger than the receive area", cat({{'$', 0, 0x3F, 0xFF}, Bytes(2000, 0)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Channel ch(kStreamH264, kMediaVideo, false);
    const int fd = ch.rec().hVideoSocket;
    ch.write(c.stream);
    EXPECT_EQ(ch.receive(), 0);
    EXPECT_EQ(ch.rec().bRemoveFlag, 1);
    EXPECT_EQ(ch.rec().bRenderError, 1);
    EXPECT_EQ(ch.rec().hVideoSocket, platform::net::kNoSocket);
    // With its word cleared the record could no longer close it: it is closed.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  }
}

TEST(RtpTcp, PeerCloseIsNotABreak) {
  Channel ch(kStreamH264, kMediaVideo, false);
  ch.closePeer();
  EXPECT_EQ(ch.receive(), -1);
  EXPECT_EQ(ch.rec().bRemoveFlag, 0);
}

TEST(RtpTcp, VideoAndAudioFramesOnePerKindPerCall) {
  Channel ch(kStreamH264, kMediaVideoAudio, false);
  const Bytes pcm1(160, 0x55), pcm2(160, 0x66);
  // Two G.711 packets without markers, a video NAL unit, and RTCP on channel 1.
  ch.write(cat({interleave(2, Rtp{.pt = 0, .seq = 10, .payload = pcm1}.bytes()),
                interleave(1, Bytes(28, 0x80)), interleave(0, Rtp{.payload = kSps}.bytes()),
                interleave(2, Rtp{.pt = 0, .seq = 11, .payload = pcm2}.bytes())}));
  ASSERT_EQ(ch.receive(), 1);
  EXPECT_EQ(ch.rec().bAudioFrameReady, 1);
  EXPECT_EQ(ch.audioFrame(), pcm1);
  EXPECT_EQ(ch.rec().bImageFrameReady, 1);
  EXPECT_EQ(ch.rec().nCtrlChannelId, 1);
  ASSERT_EQ(ch.receive(), 1);
  EXPECT_EQ(ch.rec().bAudioFrameReady, 1);
  EXPECT_EQ(ch.audioFrame(), pcm2);
  EXPECT_EQ(ch.rec().bImageFrameReady, 0);
  EXPECT_EQ(ch.rec().wAudioSequence, 11);
}

TEST(RtpTcp, MarkerlessAudioOfADynamicTypeFillsTheFrameArea) {
  // Complete only at exactly 8195 bytes; one byte more breaks the connection.
  for (uint32_t last : {8195u - 8000u, 8196u - 8000u}) {
    SCOPED_TRACE(last);
    Channel ch(kStreamH264, kMediaAudio, false);
    int ready = 0, result = 1;
    for (int i = 0; i < 8 && result == 1; ++i) {
      ch.write(interleave(
          0, Rtp{.pt = 97, .seq = static_cast<uint16_t>(i), .payload = Bytes(1000, 1)}.bytes()));
      result = ch.receive();
      ready += ch.rec().bAudioFrameReady;
    }
    ch.write(interleave(0, Rtp{.pt = 97, .seq = 8, .payload = Bytes(last, 2)}.bytes()));
    result = ch.receive();
    ready += ch.rec().bAudioFrameReady;
    if (last == 195) {
      EXPECT_EQ(result, 1);
      EXPECT_EQ(ready, 1);
      EXPECT_EQ(ch.rec().dwAudioStrmLen, 8195u);
    } else {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(ready, 0);
    }
  }
}

TEST(RtpTcp, MarkerlessVideoOverflowIsDroppedUntilAKeyFrame) {
  Channel ch(kStreamMjpeg, kMediaVideo, false);
  // A JPEG start, then continuation fragments without a marker past the frame area.
  Bytes first = cat({{0, 0, 0, 0, 1, 50, 8, 6}, Bytes(1200, 0x10)});
  ch.write(interleave(0, Rtp{.pt = 26, .payload = first}.bytes()));
  ASSERT_EQ(ch.receive(), 1);
  uint32_t offset = 1200;
  int results = 0;
  const int fragments = static_cast<int>(kVideoFrameArea / 1200) + 10;
  for (int i = 0; i < fragments; ++i, offset += 1200) {
    Bytes frag = cat({{0, static_cast<uint8_t>(offset >> 16), static_cast<uint8_t>(offset >> 8),
                       static_cast<uint8_t>(offset), 1, 50, 8, 6},
                      Bytes(1200, 0x20)});
    ch.write(
        interleave(0, Rtp{.pt = 26, .seq = static_cast<uint16_t>(2 + i), .payload = frag}.bytes()));
    results += ch.receive() == 1;
    EXPECT_EQ(ch.rec().bImageFrameReady, 0);
  }
  EXPECT_EQ(results, fragments);
  EXPECT_EQ(ch.holder().pVideoDataRec->counters.bKeyFrameWait, 0xFF);
}

// A JPEG compressed here, sent as RFC 2435 fragments, must come out as a JPEG that
// decodes to the same size.
TEST(RtpTcp, JpegFragmentsBecomeADecodableFrame) {
  const int w = 64, h = 48;
  Bytes rgb(w * h * 3, 0x80);
  tjhandle tj = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  ASSERT_EQ(tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &jpeg, &size, TJSAMP_420, 50, 0), 0);
  Bytes source(jpeg, jpeg + size);
  tjFree(jpeg);
  tjDestroy(tj);
  // Scan data after SOS.
  size_t i = 2;
  while (!(source[i] == 0xFF && source[i + 1] == 0xDA))
    i += 2 + ((source[i + 2] << 8) | source[i + 3]);
  const Bytes scan(source.begin() + i + 2 + ((source[i + 2] << 8) | source[i + 3]), source.end());
  const size_t half = scan.size() / 2;

  Channel ch(kStreamMjpeg, kMediaVideo, false);
  auto fragment = [&](uint32_t off, const Bytes& data) {
    return cat({{0, static_cast<uint8_t>(off >> 16), static_cast<uint8_t>(off >> 8),
                 static_cast<uint8_t>(off), 1, 50, w / 8, h / 8},
                data});
  };
  ch.write(cat({interleave(0, Rtp{.pt = 26,
                                  .seq = 1,
                                  .payload = fragment(0, Bytes(scan.begin(), scan.begin() + half))}
                                  .bytes()),
                interleave(0, Rtp{.pt = 26,
                                  .seq = 2,
                                  .marker = true,
                                  .payload = fragment(static_cast<uint32_t>(half),
                                                      Bytes(scan.begin() + half, scan.end()))}
                                  .bytes())}));
  ASSERT_EQ(ch.receive(), 1);
  ASSERT_EQ(ch.rec().bImageFrameReady, 1);
  const Bytes frame = ch.videoFrame();
  Bytes out(w * h * 3);
  uint16_t ow = 0, oh = 0;
  EXPECT_EQ(live::DecodeJpeg(CS_BGR24, frame.data(), static_cast<uint32_t>(frame.size()),
                             out.data(), out.size(), &ow, &oh, 0),
            1);
  EXPECT_EQ(ow, w);
  EXPECT_EQ(oh, h);
  EXPECT_EQ(ch.rec().bVideoFlag, 1);
}

TEST(RtpTcp, TimeStampsFromTheExtensionOrTheRtpClock) {
  Channel ch(kStreamH264, kMediaVideo, false);
  const uint32_t seconds = 1198368000 + 100;
  Bytes time =
      extItem(0x0F01, {static_cast<uint8_t>(seconds >> 24), static_cast<uint8_t>(seconds >> 16),
                       static_cast<uint8_t>(seconds >> 8), static_cast<uint8_t>(seconds), 0, 0,
                       0x03, 0xE8});
  ch.write(interleave(0, Rtp{.seq = 1, .ts = 900000, .payload = kSps, .extension = time}.bytes()));
  ASSERT_EQ(ch.receive(), 1);
  EXPECT_EQ(ch.rec().dwImageTimeStamp, 100001u);
  EXPECT_EQ(ch.rec().stDeviceTime.wYear, 2007);
  EXPECT_EQ(ch.rec().bHdrTimePresent, 1);
  // Extension without a time item: the 90 kHz RTP clock.
  ch.write(interleave(
      0,
      Rtp{.seq = 2, .ts = 900000, .payload = kSps, .extension = extItem(0x0F03, {'a'})}.bytes()));
  ASSERT_EQ(ch.receive(), 1);
  EXPECT_EQ(ch.rec().dwImageTimeStamp, 10000u);
  EXPECT_EQ(ch.rec().nImageTimeStampItva, 90001);
  EXPECT_EQ(ch.rec().bHdrTimePresent, 0);
  // No extension at all: the time stamp stays.
  ch.write(interleave(0, Rtp{.seq = 3, .ts = 1800000, .payload = kSps}.bytes()));
  ASSERT_EQ(ch.receive(), 1);
  EXPECT_EQ(ch.rec().dwImageTimeStamp, 10000u);
}

TEST(RtpTcp, StreamWithoutStreamInformationTakesTheRtpClock) {
  // No packet carries the extension: video counts the 90 kHz clock, audio the
  // 8 kHz one, and nothing says the device sends its clock.
  Channel ch(kStreamH264, kMediaVideoAudio, false);
  ch.write(interleave(0, Rtp{.seq = 1, .ts = 900000, .payload = kSps}.bytes()));
  ASSERT_EQ(ch.receive(), 1);
  EXPECT_EQ(ch.rec().dwImageTimeStamp, 10000u);
  ch.write(interleave(0, Rtp{.seq = 2, .ts = 903600, .payload = kSps}.bytes()));
  ASSERT_EQ(ch.receive(), 1);
  EXPECT_EQ(ch.rec().dwImageTimeStamp, 10040u);
  EXPECT_EQ(ch.rec().nImageTimeStampItva, 40);
  ch.write(interleave(2, Rtp{.pt = 0, .seq = 1, .ts = 16000, .payload = Bytes(160, 0x55)}.bytes()));
  ASSERT_EQ(ch.receive(), 1);
  ASSERT_EQ(ch.rec().bAudioFrameReady, 1);
  EXPECT_EQ(ch.rec().dwAudioTimeStamp, 2000u);
  EXPECT_EQ(ch.rec().bHdrTimePresent, 0);
}

TEST(RtpUdp, SequenceGapDropsUntilAKeyFrame) {
  Channel ch(kStreamH264, kMediaVideo, true);
  const auto video = ch.rec().hVideoSocket;
  auto fu = [](uint16_t seq, uint8_t header, bool marker) {
    return Rtp{.seq = seq, .marker = marker, .payload = {0x7C, header, 0x99, 0x98}}.bytes();
  };
  auto pSlice = [](uint16_t seq) {
    return Rtp{.seq = seq, .marker = true, .payload = {0x41, 0x98, 0x01}}.bytes();
  };
  struct Step {
    Bytes datagram;
    int ready;
  } steps[] = {
      {Rtp{.seq = 1, .payload = kSps}.bytes(), 1},
      {fu(2, 0x85, false), 0},
      {fu(4, 0x45, true), 0},  // 3 is missing: the IDR is dropped
      {pSlice(5), 0},          // a P slice waits for a key frame
      {pSlice(6), 0},
      {Rtp{.seq = 7, .payload = kSps}.bytes(), 1},
      {pSlice(8), 1},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    ch.sendTo(video, steps[i].datagram);
    ASSERT_EQ(ch.reader.ComposeImageFrame(ch.holder()), 1) << i;
    EXPECT_EQ(ch.rec().bImageFrameReady, steps[i].ready) << i;
    EXPECT_EQ(ch.rec().bRtpMode, 1);
  }
  // A datagram shorter than an RTP header breaks the channel.
  ch.sendTo(video, Bytes(11, 0x80));
  EXPECT_EQ(ch.reader.ComposeImageFrame(ch.holder()), 0);
  EXPECT_EQ(ch.rec().bRemoveFlag, 1);
}

// Over UDP a frame that never ends and outgrows the frame area breaks the channel
// (over TCP it is dropped silently, above); nothing is copied past the area.
TEST(RtpUdp, MarkerlessVideoPastTheFrameAreaBreaksTheChannel) {
  Channel ch(kStreamH264, kMediaVideo, true);
  const auto video = ch.rec().hVideoSocket;
  const Bytes data(1898, 0x5A);
  // FU-A start: start code, rebuilt NAL header and the data (1903 bytes); each
  // middle fragment adds its 1898 data bytes. The first that no longer fits:
  const int failing = static_cast<int>((kVideoFrameArea - 1903) / 1898 + 1);
  const int fd = video;
  for (int i = 0; i <= failing; ++i) {
    SCOPED_TRACE(i);
    const Bytes payload = cat({{0x7C, static_cast<uint8_t>(i == 0 ? 0x85 : 0x05)}, data});
    ch.sendTo(video, Rtp{.seq = static_cast<uint16_t>(100 + i), .payload = payload}.bytes());
    const int result = ch.reader.ComposeImageFrame(ch.holder());
    EXPECT_EQ(ch.rec().bImageFrameReady, 0);
    if (i < failing) {
      ASSERT_EQ(result, 1);
    } else {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(ch.rec().bRemoveFlag, 1);
      EXPECT_EQ(ch.rec().hVideoSocket, platform::net::kNoSocket);
      EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    }
  }
}

TEST(RtpUdp, AudioDatagrams) {
  Channel ch(kStreamH264, kMediaVideoAudio, true);
  const auto audio = ch.rec().hAudioSocket;
  const Bytes pcm(160, 0x42);
  ch.sendTo(audio, Rtp{.pt = 0, .seq = 5, .payload = pcm}.bytes());
  ASSERT_EQ(ch.reader.ComposeAudioFrame(ch.holder()), 1);
  EXPECT_EQ(ch.rec().bAudioFrameReady, 1);
  EXPECT_EQ(ch.audioFrame(), pcm);
  EXPECT_EQ(ch.rec().dwByteCount, 160u);
  // Nothing waiting: nothing happens.
  EXPECT_EQ(ch.reader.ComposeAudioFrame(ch.holder()), 1);
  EXPECT_EQ(ch.rec().bAudioFrameReady, 0);
  ch.sendTo(audio, Rtp{.pt = 0, .seq = 6, .payload = pcm, .padding = true}.bytes());
  EXPECT_EQ(ch.reader.ComposeAudioFrame(ch.holder()), 0);
  EXPECT_EQ(ch.rec().hAudioSocket, platform::net::kNoSocket);
}

}  // namespace

namespace {

// Frame and bit rates are measured over whole seconds: the first figures come one
// second after the first call, and until then the earlier values stand.
TEST(RtpTcp, StatisticsOncePerSecond) {
  platform::setTimeScale(20);
  Channel ch(kStreamH264, kMediaVideo, false);
  ch.rec().ftImgTC_FrameRate = 7.0f;
  ch.rec().ftImgTC_BitRate = 9.0f;
  for (uint16_t i = 0; i < 4; ++i) {
    // A 1000-byte slice and an SPS, each a frame.
    Bytes slice(1000, 0x5A);
    slice[0] = 0x41;
    ch.write(cat({interleave(0, Rtp{.seq = i, .payload = slice}.bytes()),
                  interleave(0, Rtp{.seq = i, .payload = kSps}.bytes())}));
    ASSERT_EQ(ch.receive(), 1);
    ASSERT_EQ(ch.receive(), 1);
  }
  EXPECT_EQ(ch.rec().ftImgTC_FrameRate, 7.0f);
  EXPECT_EQ(ch.rec().ftImgTC_BitRate, 9.0f);
  platform::sleepMs(1200);
  ch.write(interleave(0, Rtp{.seq = 9, .payload = kSps}.bytes()));
  ASSERT_EQ(ch.receive(), 1);
  platform::setTimeScale(1);
  // Nine frames and about 4 KB over 1.2 seconds (or a little more on a busy machine).
  EXPECT_GE(ch.rec().ftImgTC_FrameRate, 3.0f);
  EXPECT_LE(ch.rec().ftImgTC_FrameRate, 7.0f);
  EXPECT_GE(ch.rec().ftImgTC_BitRate, 8.0f);
  EXPECT_LE(ch.rec().ftImgTC_BitRate, 33.0f);
  EXPECT_EQ(ch.rec().dwImageCount, 0u);
  EXPECT_EQ(ch.rec().dwByteCount, 0u);
}

}  // namespace

namespace {

// Several frames in one burst: each call delivers one, and what it leaves stays in
// the connection, so the socket still polls readable until the last is taken.
TEST(RtpTcp, FramesLeftForLaterKeepTheSocketReadable) {
  Channel ch(kStreamH264, kMediaVideo, false);
  Bytes burst;
  for (uint16_t i = 0; i < 3; ++i) {
    const Bytes slice = {0x41, 0x9A, static_cast<uint8_t>(i)};
    burst = cat({burst, interleave(0, Rtp{.seq = i, .marker = true, .payload = slice}.bytes())});
  }
  ch.write(burst);
  for (int i = 0; i < 3; ++i) {
    pollfd p{ch.rec().hVideoSocket, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 0), 1) << i;
    ASSERT_EQ(ch.receive(), 1);
    ASSERT_EQ(ch.rec().bImageFrameReady, 1) << i;
    EXPECT_EQ(ch.videoFrame().back(), i);
  }
  pollfd p{ch.rec().hVideoSocket, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);
}

// The frame-rate limiter as the network pass runs it on received frames: a
// login frame rate of 10 keeps pictures 100 ms apart by their time stamps
// (item 0x0F01 here, milliseconds in its microseconds word).
TEST(ReceivedPictures, FrameRateLimiterJudgesEachPicture) {
  struct Frame {
    uint32_t ms;  // time stamp
    Bytes nal;    // H.264: the frame's NAL unit; JPEG: none (a picture of its own)
    bool last;    // ends the picture (the RTP marker)
  };
  struct Case {
    const char* name;
    uint8_t format;
    std::vector<Frame> frames;
    std::vector<int> kept;  // per frame, 1 kept, 0 held back
  };
  const Bytes slice = {0x41, 0x9A, 0x02, 0x03};  // a non-IDR slice
  std::vector<Frame> spaced, seconds;
  for (uint32_t t = 1000; t < 1440; t += 40) spaced.push_back({t, {}, true});
  for (uint32_t t : {5000u, 6000u})
    for (int i = 0; i < 12; ++i) seconds.push_back({t, {}, true});
  const Case cases[] = {
      {"jpeg 40 ms apart", kStreamMjpeg, spaced, {1, 0, 0, 1, 0, 1, 0, 0, 1, 0, 1}},
      // Twelve pictures to a time stamp: the first second starts the spacing,
      // the next lets ten through (the tenth brings the spacing up to its time).
      {"jpeg stamped by whole seconds", kStreamMjpeg, seconds, {1, 0, 0, 0, 0, 0, 0, 0,
                                                                0, 0, 0, 0, 1, 1, 1, 1,
                                                                1, 1, 1, 1, 1, 1, 0, 0}},
      // Two slices to a picture: kept or held back together.
      {"h264 pictures of two slices",
       kStreamH264,
       {{1000, kSps, false},
        {1000, {0x65, 0x88, 0x01}, true},
        {1040, slice, false},
        {1040, slice, true},
        {1080, slice, false},
        {1080, slice, true},
        {1120, slice, false},
        {1120, slice, true}},
       {1, 1, 0, 0, 0, 0, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto reader = std::make_unique<CgiLiveReader>();
    ASSERT_EQ(reader->Init(), 1);
    MediaDataHolder& holder = *reader->pMediaDataHolder;
    holder.AllocVideoBuffer();
    MediaDataRec& m = *holder.pMediaDataRec;
    m.bStreamFormat = c.format;
    m.bMedia = kMediaVideo;
    m.bUseRtsp = 1;
    m.dwFrameRate = 10;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    fcntl(sv[0], F_SETFL, O_NONBLOCK);
    m.hVideoSocket = sv[0];
    live::ReaderChannel channel(std::move(reader));
    live::SocketSet readable, none;
    readable.add(sv[0]);

    std::vector<int> kept;
    uint16_t seq = 1;
    for (const Frame& f : c.frames) {
      const uint32_t seconds = 1198368000 + f.ms / 1000, micro = (f.ms % 1000) * 1000;
      const Bytes time =
          extItem(0x0F01, {static_cast<uint8_t>(seconds >> 24), static_cast<uint8_t>(seconds >> 16),
                           static_cast<uint8_t>(seconds >> 8), static_cast<uint8_t>(seconds),
                           static_cast<uint8_t>(micro >> 24), static_cast<uint8_t>(micro >> 16),
                           static_cast<uint8_t>(micro >> 8), static_cast<uint8_t>(micro)});
      const Bytes payload =
          c.format == kStreamMjpeg ? Bytes{0, 0, 0, 0, 1, 50, 8, 6, 0x12, 0x34, 0xFF, 0xD9} : f.nal;
      const Bytes rtp = Rtp{.pt = static_cast<uint8_t>(c.format == kStreamMjpeg ? 26 : 96),
                            .seq = seq++,
                            .marker = f.last,
                            .payload = payload,
                            .extension = time}
                            .bytes();
      ASSERT_EQ(::write(sv[1], interleave(0, rtp).data(), rtp.size() + 4),
                static_cast<ssize_t>(rtp.size() + 4));
      channel.receive(readable, none);
      ASSERT_EQ(m.bImageFrameReady, 1);
      kept.push_back(m.bPictureHeld ? 0 : 1);
    }
    EXPECT_EQ(kept, c.kept);
    close(sv[1]);
  }
}

}  // namespace
