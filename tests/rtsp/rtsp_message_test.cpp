// Text-level pieces of the RTSP client, on texts as servers send them.
#include "platform/rtsp/rtsp_message.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/rtsp/rtsp_interleave.h"

namespace {

using namespace platform::rtsp;

// The port written in the URL wins, then defaultPort, and a defaultPort of 0 stands for 554, the
// RTSP port. So cam.local without a port gives 554 for 0 and 80 for 80. The scheme matches in
// either case, user and password are left out of the host, and a missing path becomes "/".
TEST(RtspUrl, Parses) {
  struct Case {
    const char* text;
    uint16_t defaultPort;
    bool ok;
    const char* host;
    uint16_t port;
    const char* path;
  } cases[] = {
      {"rtsp://10.0.0.5:8080/live/h264", 0, true, "10.0.0.5", 8080, "/live/h264"},
      {"rtsp://cam.local/live/mjpeg", 0, true, "cam.local", 554, "/live/mjpeg"},
      {"rtsp://cam.local/live/mjpeg", 80, true, "cam.local", 80, "/live/mjpeg"},
      {"RTSP://u:p@1.2.3.4:99", 0, true, "1.2.3.4", 99, "/"},
      {"rtsp://1.2.3.4:0/x", 0, false, "", 0, ""},
      {"rtsp://1.2.3.4:70000/x", 0, false, "", 0, ""},
      {"rtsp://:554/x", 0, false, "", 0, ""},
      {"http://1.2.3.4/x", 0, false, "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Url u;
    // ASSERT leaves the whole test at the first wrong verdict, because the fields of u mean
    // nothing when parsing went the other way. Refused texts skip the field checks, so what
    // parseUrl leaves in u after a failure is not laid down here.
    ASSERT_EQ(parseUrl(c.text, c.defaultPort, u), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.port, c.port);
    EXPECT_EQ(u.path, c.path);
  }
}

TEST(RtspReply, CompleteIncompleteAndBad) {
  // The length header is in lower case and names 5 bytes, which is exactly "v=0" with its line
  // end. The "$rest" behind it stands for the start of an interleaved packet that arrived in the
  // same read.
  const std::string ok =
      "RTSP/1.0 200 OK\r\nCSeq: 3\r\ncontent-length: 5\r\nSession: "
      "ab;timeout=30\r\n\r\nv=0\r\n$rest";
  Reply r;
  size_t used = 0;
  ASSERT_EQ(parseReply(ok, r, used), Parse::Complete);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("cseq"), "3");
  EXPECT_EQ(r.body, "v=0\r\n");
  // used must count the head and body and nothing more, since the caller goes on reading the
  // stream from that offset.
  EXPECT_EQ(ok.substr(used), "$rest");

  // Every cut short of the whole reply waits for more.
  const size_t whole = ok.size() - 5;
  // The cut runs from 0, so an empty buffer also counts as Incomplete and not as Bad. whole leaves
  // out the 5 bytes of "$rest", because from there on the reply is complete.
  for (size_t cut = 0; cut < whole; ++cut) {
    SCOPED_TRACE(cut);
    ASSERT_EQ(parseReply(ok.substr(0, cut), r, used), Parse::Incomplete);
  }

  struct Bad {
    const char* text;
  } bad[] = {
      {"HTTP/1.0 200 OK\r\n\r\n"},
      {"RTSP/1.0 abc\r\n\r\n"},
      {"RTSP/1.0 200 OK\r\nNoColonHere\r\n\r\n"},
      {"RTSP/1.0 200 OK\r\nContent-Length: 99999999\r\n\r\n"},
      {"$\x00\x00\x10"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.text);
    EXPECT_EQ(parseReply(b.text, r, used), Parse::Bad);
  }
  // replace swaps five characters for five, so the text stays 10 bytes over kMaxHeadBytes and has
  // no end of head. It looks like a reply that is still arriving, but past the limit the answer
  // must be Bad, or a caller would gather bytes without end.
  EXPECT_EQ(parseReply(std::string(kMaxHeadBytes + 10, 'R').replace(0, 5, "RTSP/"), r, used),
            Parse::Bad);
}

// An attribute line belongs to the last "m=" line above it, or to the session when there is none
// yet. That is why the first control, "*", lands in s.control, and why the third track, which has
// no lines of its own, keeps an empty control and takes 26 from its "m=" line.
TEST(RtspSdp, TracksControlsAndPayloadTypes) {
  const char* sdp =
      "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=x\r\na=control:*\r\n"
      "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:stream=0\r\n"
      "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\na=control:rtsp://h/live/trackID=1\r\n"
      "m=video 0 RTP/AVP 26\r\n";
  const Sdp s = parseSdp(sdp);
  ASSERT_EQ(s.media.size(), 3u);
  EXPECT_EQ(s.control, "*");
  EXPECT_EQ(s.media[0].kind, "video");
  EXPECT_EQ(s.media[0].payloadType, 96);
  EXPECT_EQ(s.media[0].encoding, "H264");
  EXPECT_EQ(s.media[0].clockRate, 90000);
  EXPECT_EQ(s.media[1].payloadType, 0);
  EXPECT_EQ(s.media[1].control, "rtsp://h/live/trackID=1");
  EXPECT_EQ(s.media[2].payloadType, 26);
  EXPECT_TRUE(s.media[2].control.empty());

  // Joining must leave exactly one slash whether or not the base ends with one. A control that is
  // a full URL replaces the base, even on another host, and an empty control means the base
  // itself.
  EXPECT_EQ(resolveControl("rtsp://h/live/h264/", "stream=0"), "rtsp://h/live/h264/stream=0");
  EXPECT_EQ(resolveControl("rtsp://h/live/h264", "stream=0"), "rtsp://h/live/h264/stream=0");
  EXPECT_EQ(resolveControl("rtsp://h/live/h264", "rtsp://o/t"), "rtsp://o/t");
  EXPECT_EQ(resolveControl("rtsp://h/live/h264", ""), "rtsp://h/live/h264");
  // A payload type that is no number reads as -1, since 0 is a real type (PCMU above). The track
  // is still listed, so the index of later tracks does not shift.
  EXPECT_TRUE(parseSdp("m=video x RTP/AVP zz\r\n").media[0].payloadType == -1);
}

TEST(RtspHeaders, TransportAndSession) {
  Transport t = parseTransport("RTP/AVP/TCP;unicast;interleaved=2-3;ssrc=1234");
  EXPECT_TRUE(t.interleaved);
  EXPECT_EQ(t.channel0, 2);
  EXPECT_EQ(t.channel1, 3);
  t = parseTransport("RTP/AVP;unicast;client_port=5000-5001;server_port=6970-6971");
  EXPECT_FALSE(t.interleaved);
  EXPECT_EQ(t.serverPort0, 6970);
  EXPECT_EQ(t.serverPort1, 6971);
  // 99999 is above 65535, the highest port, and the pair yields no port at all: both fields read
  // -1.
  t = parseTransport("RTP/AVP;server_port=0-99999");
  EXPECT_EQ(t.serverPort0, -1);
  EXPECT_EQ(t.serverPort1, -1);

  SessionHeader s = parseSession("12345678;timeout=30");
  EXPECT_EQ(s.id, "12345678");
  EXPECT_EQ(s.timeoutSeconds, 30u);
  // 60 seconds stands in when the timeout is absent, is 0, or does not fit: 99999999999 is larger
  // than 32 bits can hold. A timeout of 0 taken as it stands would make the session expire at
  // once.
  EXPECT_EQ(parseSession("abc").timeoutSeconds, 60u);
  EXPECT_EQ(parseSession("abc;timeout=0").timeoutSeconds, 60u);
  EXPECT_EQ(parseSession("abc;timeout=99999999999").timeoutSeconds, 60u);
}

TEST(RtspAuth, BasicAndDigest) {
  Challenge basic = parseChallenge({"Basic realm=\"cam\""});
  ASSERT_EQ(basic.scheme, Challenge::Scheme::Basic);
  // Basic is the base64 of "Aladdin:open sesame". The method, URL, count and client nonce passed
  // along play no part in it.
  EXPECT_EQ(authorization(basic, "Aladdin", "open sesame", "DESCRIBE", "rtsp://x", 1, ""),
            "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");

  // The worked example of RFC 2617 section 3.5.
  Challenge d = parseChallenge({"Basic realm=\"x\"",
                                "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
                                "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
                                "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\""});
  // Digest is chosen although Basic is offered first. The qop value holds a comma inside its
  // quotes, so the parameters cannot simply be split at commas.
  ASSERT_EQ(d.scheme, Challenge::Scheme::Digest);
  EXPECT_TRUE(d.qopAuth);
  // Count and client nonce come in as arguments, which makes the response repeatable and lets it
  // be compared with a published value. The count 1 is written as eight hex digits, 00000001.
  const std::string a =
      authorization(d, "Mufasa", "Circle Of Life", "GET", "/dir/index.html", 1, "0a4f113b");
  EXPECT_NE(a.find("response=\"6629fae49393a05397450978507c4ef1\""), std::string::npos) << a;
  EXPECT_NE(a.find("nc=00000001"), std::string::npos);
  EXPECT_NE(a.find("opaque=\"5ccc069c403ebaf9f0171e9517f40e41\""), std::string::npos);

  // Without qop the response leaves nonce count and client nonce out (RFC 2069).
  Challenge old = parseChallenge({"Digest realm=\"r\", nonce=\"n\""});
  ASSERT_EQ(old.scheme, Challenge::Scheme::Digest);
  EXPECT_EQ(authorization(old, "u", "p", "DESCRIBE", "rtsp://h/x", 1, "c").find("nc="),
            std::string::npos);

  // An algorithm other than MD5, or a missing nonce, cannot be answered.
  EXPECT_EQ(parseChallenge({"Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256"}).scheme,
            Challenge::Scheme::None);
  EXPECT_EQ(parseChallenge({"Digest realm=\"r\""}).scheme, Challenge::Scheme::None);

  // Values that would carry a line break into our request are not answered.
  for (const char* v :
       {"Digest realm=\"r\", nonce=\"n\nX-Injected: 1\"", "Digest realm=\"r\rX: 1\", nonce=\"n\"",
        "Digest realm=\"r\", nonce=\"n\", opaque=\"o\nX: 1\""}) {
    // Nonce, realm and opaque are echoed in the Authorization header, where a line break would
    // begin a header of the server's choosing. One such value is enough to drop the whole
    // challenge to None.
    EXPECT_EQ(parseChallenge({v}).scheme, Challenge::Scheme::None) << v;
  }
}

TEST(RtspText, LineBreaksAndSetParameterBodies) {
  EXPECT_TRUE(hasLineBreak("a\rb"));
  EXPECT_TRUE(hasLineBreak("a\n"));
  EXPECT_FALSE(hasLineBreak("plain text"));
  struct Case {
    const char* text;
    const char* body;
  } cases[] = {
      {"OPTION:SET_PARAMETER&video_ch=3", "video_ch=3"},
      {"http://10.0.0.1:80/OPTION:SET_PARAMETER&video_ch=1 2 3 4", "video_ch=1 2 3 4"},
      {"OPTION:SET_PARAMETER&audio_ch=1", "audio_ch=1"},
      {"OPTION:SET_PARAMETER&", ""},
      {"OPTION:SET_PARAMETER&video_ch=", ""},
      {"OPTION:SET_PARAMETER&=3", ""},
      {"video_ch=3", ""},
  };
  // The body is whatever follows "OPTION:SET_PARAMETER&", also when a full URL stands before it,
  // and blanks inside the value are kept. With the name or the value missing, as in "video_ch=" or
  // "=3", the result is empty.
  for (const Case& c : cases) EXPECT_EQ(setParameterBody(c.text), c.body) << c.text;
}

TEST(RtspInterleave, TrackerFindsPacketBoundariesAcrossChunks) {
  // A reply, a packet of 5 bytes, another reply fragment, a packet of 300 bytes.
  std::string stream = "RTSP/1.0 200 OK\r\nCSeq: 9\r\n\r\n";
  // The length 4 has to be given because the packet header contains zero bytes, at which a plain C
  // string would end. The header is "$", a channel byte and a 16-bit length, high byte first.
  stream += std::string("$\x00\x00\x05", 4) + "abcde";
  stream += "RTSP/1.0 200 OK\r\n\r\n";
  // The length bytes 01 2c make 256 + 44 = 300, so both bytes of the length are put to use.
  stream += std::string("$\x02\x01\x2c", 4) + std::string(300, 'x');
  // Feeding any split must land on the same state at each split point.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    // One tracker gets the bytes in a single call and the other one at a time. Equal states at
    // each cut show that feed keeps all it needs between calls, even when a cut falls inside a
    // reply or a packet header.
    InterleaveTracker t;
    t.feed(reinterpret_cast<const uint8_t*>(stream.data()), cut);
    InterleaveTracker whole;
    for (size_t i = 0; i < cut; ++i)
      whole.feed(reinterpret_cast<const uint8_t*>(stream.data()) + i, 1);
    ASSERT_EQ(t.midPacket(), whole.midPacket()) << cut;
    ASSERT_EQ(t.bytesToBoundary(), whole.bytesToBoundary()) << cut;
  }
  InterleaveTracker t;
  t.feed(reinterpret_cast<const uint8_t*>(stream.data()), stream.size() - 100);
  EXPECT_TRUE(t.midPacket());
  EXPECT_EQ(t.bytesToBoundary(), 100u);
  // The bytes fed here are the start of the stream, with a "$" at offset 28. Inside a packet they
  // are mere payload and must be counted, not searched, so the tracker ends exactly on the
  // boundary.
  t.feed(reinterpret_cast<const uint8_t*>(stream.data()), 100);
  EXPECT_FALSE(t.midPacket());
  const uint8_t header[] = {'$', 0};
  t.feed(header, 2);
  EXPECT_TRUE(t.midPacket());
  // With two of the four header bytes seen the packet length is still unknown, so the distance
  // given is the 2 bytes that complete the header.
  EXPECT_EQ(t.bytesToBoundary(), 2u);
}

}  // namespace
