// Byte layouts of the rendezvous packets and relay frames, the version number, the
// log scramble and the result texts.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "punchlink/log_scramble.h"
#include "punchlink/natt.h"
#include "punchlink/packets.h"
#include "punchlink/punchlink.h"

using namespace punchlink;

namespace {

// Pins the rendezvous packet layouts to exact bytes: put32 and putStr build the expected buffer by
// hand, little-endian over a zero fill, and comparing it with what encode writes turns a moved
// field into a byte mismatch. The packets of the server test go through expectBothWays, which also
// decodes the golden bytes and encodes the result again. Tables then check relay frame sizes,
// version numbers, failure mapping and port arithmetic at the 65535 edge. The last test pushes
// three megabytes through a local stream socket while a thread reads, to show that a gathered send
// resumes after partial writes.
void put32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = uint8_t(v >> (8 * i));
}
// Copies the characters without their terminator. The buffer must already be zeroed and long
// enough, because the zero after the text and the padding of the field come from that fill.
void putStr(std::vector<uint8_t>& b, size_t off, const char* s) {
  std::memcpy(&b[off], s, std::strlen(s));
}

// The offsets add up from the field widths: the type at 0, a 32-byte address at 4, the port at 36,
// texts of 32, 64, 32 and 32 bytes at 40, 72, 136 and 168, and the version number at 200, which
// makes 204 bytes.
TEST(PunchlinkWire, RegisterPacketIsByteExact) {
  // Value initialisation clears the text arrays, so the bytes behind each copied string are zero
  // and can match the zero fill of the expected buffer.
  RegisterPkt p{};
  p.ePacketType = PACKET_TYPE_REGISTER;
  std::strcpy(p.szLocalAddr, "10.0.0.7");
  p.nLocalPort = 0x1234;
  std::strcpy(p.szRegName, "Glanceframe");
  std::strcpy(p.szClientId, "001a2b3c4d5e_77");
  std::strcpy(p.szPassword, "pw");
  std::strcpy(p.szVersion, "v1.1.12.090402");
  p.dwVersion = 10010012;
  std::vector<uint8_t> got(sizeof(p));
  encode(p, got.data());

  std::vector<uint8_t> want(204, 0);
  want[0] = 3;
  putStr(want, 4, "10.0.0.7");
  // The port 0x1234 goes out low byte first, 0x34 at 36 and 0x12 at 37; the two upper bytes of its
  // word stay zero.
  want[36] = 0x34;
  want[37] = 0x12;
  putStr(want, 40, "Glanceframe");
  putStr(want, 72, "001a2b3c4d5e_77");
  putStr(want, 136, "pw");
  putStr(want, 168, "v1.1.12.090402");
  put32(want, 200, 10010012);
  EXPECT_EQ(got, want);
}

TEST(PunchlinkWire, SmallPacketsAreByteExact) {
  std::vector<uint8_t> b(148);
  // The fourth value is zero and sits at offset 12, so the expected buffer has no put32 for it.
  // The two texts take 64 bytes each, from 20 and from 84, up to the end at 148.
  RequestSwapABPositionPkt swap{
      PACKET_TYPE_REQUEST_SWAP_AB_POSITION, 0x01020304, 5, 0, 0xA0B0C0D0, "me", "rec1"};
  encode(swap, b.data());
  std::vector<uint8_t> want(148, 0);
  want[0] = 12;
  put32(want, 4, 0x01020304);
  put32(want, 8, 5);
  put32(want, 16, 0xA0B0C0D0);
  putStr(want, 20, "me");
  putStr(want, 84, "rec1");
  EXPECT_EQ(b, want);

  std::vector<uint8_t> ka(12);
  encode(ClientKeepAlivePkt{PACKET_TYPE_CLIENT_KEEP_ALIVE, 9, 1}, ka.data());
  EXPECT_EQ(ka, (std::vector<uint8_t>{13, 0, 0, 0, 9, 0, 0, 0, 1, 0, 0, 0}));

  std::vector<uint8_t> cancel(8);
  encode(CancelConnectionRequestPkt{PACKET_TYPE_CANCEL_CONNECTION_REQUEST, 0}, cancel.data());
  EXPECT_EQ(cancel, (std::vector<uint8_t>{15, 0, 0, 0, 0, 0, 0, 0}));

  std::vector<uint8_t> hs(20);
  // 554 is 0x22A and appears as 2A 02 at offset 4; 0x11223344 appears reversed at offset 12.
  encode(VirtualServerHandshakePkt{PACKET_TYPE_VIRTUAL_SERVER_HANDSHAKE, 554, 7, 0x11223344, 0},
         hs.data());
  EXPECT_EQ(hs, (std::vector<uint8_t>{14, 0, 0,    0,    0x2A, 0x02, 0, 0, 7, 0,
                                      0,  0, 0x44, 0x33, 0x22, 0x11, 0, 0, 0, 0}));

  std::vector<uint8_t> ok(12);
  encode(ConnectedToTargetOkPkt{PACKET_TYPE_CONNECTED_TO_TARGET_OK, 2, 3}, ok.data());
  EXPECT_EQ(ok, (std::vector<uint8_t>{11, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0}));
}

// Encodes `p` and compares with the golden bytes, then decodes the golden bytes
// and encodes the result again: both directions follow the same offsets.
template <class Pkt>
void expectBothWays(const Pkt& p, const std::vector<uint8_t>& want) {
  // The buffer starts as 0xEE rather than zero, so a byte that encode leaves unwritten, such as
  // padding behind a short text, shows up as a difference.
  std::vector<uint8_t> got(sizeof(Pkt), 0xEE);
  encode(p, got.data());
  EXPECT_EQ(got, want);
  Pkt back{};
  // A fatal assertion returns from this helper alone, not from the calling test, so the packets
  // that follow are still checked.
  ASSERT_TRUE(decode(want, back));
  std::vector<uint8_t> again(sizeof(Pkt), 0xEE);
  encode(back, again.data());
  EXPECT_EQ(again, want);
}

// The packets share one helper, so a failure inside it would point at the same line for all of
// them; the trace in each block names the packet concerned.
TEST(PunchlinkWire, ServerPacketsAreByteExactBothWays) {
  {
    SCOPED_TRACE("server info");
    ServerInfoPkt p{PACKET_TYPE_SERVER_INFO_HOLE, "198.51.100.4", 0xABCD, 0x01020304, "hole-1"};
    std::vector<uint8_t> want(108, 0);
    want[0] = 2;
    putStr(want, 4, "198.51.100.4");
    put32(want, 36, 0xABCD);
    put32(want, 40, 0x01020304);
    putStr(want, 44, "hole-1");
    expectBothWays(p, want);
  }
  {
    SCOPED_TRACE("register result");
    RegisterResultPkt p{PACKET_TYPE_REGISTER_RESULT, -2, "203.0.113.9"};
    std::vector<uint8_t> want(40, 0);
    want[0] = 4;
    // The result -2 travels as its two's complement word 0xFFFFFFFE, that is FE FF FF FF in the
    // buffer.
    put32(want, 4, 0xFFFFFFFE);
    putStr(want, 8, "203.0.113.9");
    expectBothWays(p, want);
  }
  {
    SCOPED_TRACE("connection request");
    ReqConnClientPkt p{PACKET_TYPE_REQ_CONN_CLIENT, 77, 21000, "rec1"};
    std::vector<uint8_t> want(76, 0);
    want[0] = 5;
    put32(want, 4, 77);
    put32(want, 8, 21000);
    putStr(want, 12, "rec1");
    expectBothWays(p, want);
  }
  {
    SCOPED_TRACE("connection request result");
    ReqConnClientResultPkt p{PACKET_TYPE_REQ_CONN_RESULT, 3, 0x55667788, "rec2"};
    std::vector<uint8_t> want(76, 0);
    want[0] = 6;
    put32(want, 4, 3);
    put32(want, 8, 0x55667788);
    putStr(want, 12, "rec2");
    expectBothWays(p, want);
  }
  {
    SCOPED_TRACE("hole notice");
    // The second value is zero, so the word at offset 4 is left to the zero fill; 22 and 33 follow
    // at 8 and 12.
    HoleNoticePkt p{PACKET_TYPE_HOLE_LISTEN_READY, 0, 22, 33, "viewer_1"};
    std::vector<uint8_t> want(80, 0);
    want[0] = 9;
    put32(want, 8, 22);
    put32(want, 12, 33);
    putStr(want, 16, "viewer_1");
    expectBothWays(p, want);
  }
  {
    SCOPED_TRACE("direct connect");
    TcpDirectConnectPkt p{PACKET_TYPE_TCP_DIRECT_CONNECT, 0x0A0B0C0D, "192.0.2.44", 6000, "rec3"};
    std::vector<uint8_t> want(108, 0);
    want[0] = 10;
    put32(want, 4, 0x0A0B0C0D);
    putStr(want, 8, "192.0.2.44");
    put32(want, 40, 6000);
    putStr(want, 44, "rec3");
    expectBothWays(p, want);
  }
  {
    SCOPED_TRACE("make hole request");
    // The timeout does not follow a 64-byte name directly: the name starts at 88 and the timeout
    // is at 168, 80 bytes further on.
    ServerRequestMakeHolePkt p{PACKET_TYPE_SERVER_REQUEST_MAKE_HOLE,
                               1,
                               2,
                               3,
                               "203.0.113.5",
                               7000,
                               "192.168.7.9",
                               40000,
                               "viewer_2",
                               29000};
    std::vector<uint8_t> want(172, 0);
    want[0] = 7;
    put32(want, 4, 1);
    put32(want, 8, 2);
    put32(want, 12, 3);
    putStr(want, 16, "203.0.113.5");
    put32(want, 48, 7000);
    putStr(want, 52, "192.168.7.9");
    put32(want, 84, 40000);
    putStr(want, 88, "viewer_2");
    put32(want, 168, 29000);
    expectBothWays(p, want);
  }
}

// Checks decode field by field against hand-placed bytes. The three serials differ (11, 22, 33),
// as do the ports and the addresses, so two fields read from each other's offsets cannot pass.
TEST(PunchlinkWire, MakeHoleRequestDecodesFromOffsets) {
  std::vector<uint8_t> b(172, 0);
  b[0] = 7;
  put32(b, 4, 11);
  put32(b, 8, 22);
  put32(b, 12, 33);
  putStr(b, 16, "203.0.113.5");
  put32(b, 48, 7000);
  putStr(b, 52, "192.168.7.9");
  put32(b, 84, 40000);
  putStr(b, 88, "viewer_1");
  put32(b, 168, 29000);
  ServerRequestMakeHolePkt p{};
  ASSERT_TRUE(decode(b, p));
  EXPECT_EQ(p.dwSerial1, 11u);
  EXPECT_EQ(p.dwPeerSerial, 22u);
  EXPECT_EQ(p.dwSerial3, 33u);
  EXPECT_STREQ(p.szPeerPublicAddr, "203.0.113.5");
  EXPECT_EQ(p.nPeerPublicPort, 7000u);
  EXPECT_STREQ(p.szPeerLocalAddr, "192.168.7.9");
  EXPECT_EQ(p.nPeerLocalPort, 40000u);
  EXPECT_STREQ(p.szPeerName, "viewer_1");
  EXPECT_EQ(p.dwWaitTimeoutMs, 29000u);
  // One byte short is refused.
  EXPECT_FALSE(decode(std::span<const uint8_t>(b.data(), 171), p));
}

TEST(PunchlinkWire, UnterminatedTextFieldsComeBackTerminated) {
  // Filling the whole packet with letters leaves no zero byte in the text fields. The type and the
  // port are then written over it, since the port would otherwise read as 0x58585858.
  std::vector<uint8_t> b(108, 'X');
  put32(b, 0, PACKET_TYPE_TCP_DIRECT_CONNECT);
  put32(b, 40, 6000);
  TcpDirectConnectPkt p{};
  ASSERT_TRUE(decode(b, p));
  // decode gives up the last byte of a field for the terminator: 32 bytes at offset 8 leave 31
  // characters, and 64 bytes at offset 44 leave 63.
  EXPECT_EQ(std::strlen(p.szTargetAddr), 31u);
  EXPECT_EQ(std::strlen(p.szTargetName), 63u);
  EXPECT_EQ(p.nTargetPort, 6000u);

  std::vector<uint8_t> info(108, 'Y');
  put32(info, 0, PACKET_TYPE_SERVER_INFO_MAIN);
  ServerInfoPkt s{};
  ASSERT_TRUE(decode(info, s));
  EXPECT_EQ(std::strlen(s.szPublicAddr), 31u);
  EXPECT_EQ(std::strlen(s.szName), 63u);
}

TEST(PunchlinkWire, PacketSizesByType) {
  // Types 1 and 2 share one size, as do 8 and 9. The values just outside the range 1 to 15, and
  // -1, must give 0, which means that there is no such packet.
  struct Case {
    int32_t type;
    size_t size;
  } cases[] = {{1, 108}, {2, 108}, {3, 204}, {4, 40},   {5, 76},  {6, 76},
               {7, 172}, {8, 80},  {9, 80},  {10, 108}, {11, 12}, {12, 148},
               {13, 12}, {14, 20}, {15, 8},  {0, 0},    {16, 0},  {-1, 0}};
  for (const Case& c : cases) EXPECT_EQ(packetSizeForType(c.type), c.size) << c.type;
}

TEST(PunchlinkWire, VersionTextToNumber) {
  // The number is major * 10000000 + minor * 10000 + build: v1.1.12 gives 10000000 + 10000 + 12 =
  // 10010012. A fourth part does not change it. A missing v, fewer than three parts, an empty or
  // non-numeric part, and null all give 0.
  struct Case {
    const char* text;
    uint32_t number;
  } cases[] = {{"v1.1.12.090402", 10010012},
               {"v2.0.3", 20000003},
               {"v1.1", 0},
               {"1.1.12", 0},
               {"", 0},
               {"vx.1.2", 0},
               {"v1..2", 0},
               {nullptr, 0}};
  for (const Case& c : cases)
    EXPECT_EQ(versionTextToNumber(c.text), c.number) << (c.text ? c.text : "null");
}

TEST(PunchlinkWire, RelayFrameShapes) {
  // A positive size counts the 8-byte header, so 9 is the smallest data frame with one byte of
  // payload and 4096 the largest with 4088. Three negative values are tags with a fixed payload of
  // 4, 20 or 0 bytes. INT_MIN has to be refused even though subtracting the header from it would
  // overflow.
  struct Case {
    int32_t size;
    FrameKind kind;
    size_t payload;
  } cases[] = {{-99999, FrameKind::Closed, 4},    {-99998, FrameKind::Handshake, 20},
               {-99997, FrameKind::KeepAlive, 0}, {8, FrameKind::Invalid, 0},
               {9, FrameKind::Data, 1},           {4096, FrameKind::Data, 4088},
               {4097, FrameKind::Invalid, 0},     {0, FrameKind::Invalid, 0},
               {-99996, FrameKind::Invalid, 0},   {INT_MIN, FrameKind::Invalid, 0},
               {INT_MAX, FrameKind::Invalid, 0}};
  for (const Case& c : cases) {
    FrameShape s = classifyFrame({c.size, 1});
    EXPECT_EQ(s.kind, c.kind) << c.size;
    EXPECT_EQ(s.payloadBytes, c.payload) << c.size;
  }
  uint8_t b[8];
  // A keep-alive carries its tag in both header words. -99997 is 0xFFFE7963 as a 32-bit word,
  // hence 63 79 FE FF twice.
  encodeFrameHeader({PACKET_TAG_KEEP_ALIVE, uint32_t(PACKET_TAG_KEEP_ALIVE)}, b);
  EXPECT_EQ(std::vector<uint8_t>(b, b + 8),
            (std::vector<uint8_t>{0x63, 0x79, 0xFE, 0xFF, 0x63, 0x79, 0xFE, 0xFF}));
  BridgedFrameHeader h = decodeFrameHeader(b);
  EXPECT_EQ(h.nSize, -99997);
}

TEST(PunchlinkWire, LogScrambleRollsOverElevenCountsAcrossLines) {
  LogScrambler s(0x5C);
  // Over zero bytes the output is the counter XOR the key, which makes the counter visible: line1
  // takes counts 0 to 4, and line2 goes on with 5 to 10 and then 0.
  std::vector<uint8_t> line1(5, 0), line2(7, 0);
  s.apply(line1.data(), line1.size());
  s.apply(line2.data(), line2.size());
  // The counter runs 0..10 and carries from line to line: the 12th byte is 0 again.
  EXPECT_EQ(line1[0], 0x5C);
  EXPECT_EQ(line1[4], 4 ^ 0x5C);
  EXPECT_EQ(line2[5], 10 ^ 0x5C);
  EXPECT_EQ(line2[6], 0x5C);

  // Undoing the scramble needs a second scrambler with the same key and a fresh counter. After
  // these 50 bytes the first one stands at 50 mod 11 = 6 and would no longer match the start of
  // the text.
  LogScrambler a(0x17), b(0x17);
  std::string text = "a line of the log that is longer than eleven bytes";
  std::vector<uint8_t> bytes(text.begin(), text.end());
  a.apply(bytes.data(), bytes.size());
  EXPECT_NE(std::string(bytes.begin(), bytes.end()), text);
  b.apply(bytes.data(), bytes.size());
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), text);
}

TEST(PunchlinkWire, ResultTexts) {
  EXPECT_STREQ(DLL_NATSocket_ErrorCodeToStr(17),
               "NAT_TRAVERSAL: Connection to target established.");
  EXPECT_STREQ(DLL_NATSocket_ErrorCodeToStr(0), "NAT_TRAVERSAL: General fail!");
  EXPECT_STREQ(DLL_NATSocket_ErrorCodeToStr(32), "NAT_TRAVERSAL: OK.");
  // Codes past 32 share one fallback text, up to the largest 32-bit value, so the lookup must
  // check its range before it indexes anything.
  for (uint32_t code : {33u, 34u, 0xFFFFFFFFu})
    EXPECT_STREQ(DLL_NATSocket_ErrorCodeToStr(code),
                 "NAT_TRAVERSAL: err... I don't know about this error code...!? XD");
}

TEST(PunchlinkWire, FailureReasonsMapToResults) {
  // The names do not pair up one to one: FAIL_REQUEST_FAILED gives NATT_RESOLVE_TARGET_FAIL, for
  // example. FAIL_NONE and the numbers 3 and 99 end in the general NATT_TARGET_FAIL.
  struct Case {
    int reason;
    NattResult result;
  } cases[] = {{FAIL_SOCKET, NATT_SOCKET_FAIL},
               {FAIL_API, NATT_API_FAIL},
               {FAIL_RESOLVE_SERVER, NATT_RESOLVE_SERVER_FAIL},
               {FAIL_CONNECT_SERVER, NATT_CONNECT_SERVER_FAIL},
               {FAIL_SERVER_DROPPED, NATT_SERVER_DROPPED},
               {FAIL_REGISTER, NATT_REGISTER_FAIL},
               {FAIL_SERVER_FULL, NATT_SERVER_FULL},
               {FAIL_TARGET_ERROR, NATT_TARGET_ERROR},
               {FAIL_REQUEST_FAILED, NATT_RESOLVE_TARGET_FAIL},
               {FAIL_CONNECT_TARGET, NATT_CONNECT_TARGET_FAIL},
               {FAIL_TARGET_NOT_EXIST, NATT_TARGET_NOT_EXIST},
               {FAIL_TARGET_REJECT, NATT_TARGET_REJECT},
               {FAIL_VIEWER_LINK, NATT_VIEWER_ERROR},
               {FAIL_DVR_LINK, NATT_DVR_ERROR},
               {FAIL_NONE, NATT_TARGET_FAIL},
               {3, NATT_TARGET_FAIL},
               {99, NATT_TARGET_FAIL}};
  for (const Case& c : cases) EXPECT_EQ(resultForReason(c.reason), c.result) << c.reason;
}

TEST(PunchlinkWire, DefaultKeyAnswerIsTheSharedRule) {
  // The recorder peer in tools/rendezvous applies the same rule; these values
  // pin it so that both ends cannot drift apart unnoticed.
  EXPECT_EQ(defaultKeyAnswer(0), 0x3401C606u);
  EXPECT_EQ(defaultKeyAnswer(0x4E415454u), 0x13579BDFu);
  EXPECT_NE(defaultKeyAnswer(1), defaultKeyAnswer(2));
}

TEST(PunchlinkPorts, ParallelConnectAndPunchPorts) {
  // Pass 0 keeps the local port and steps the remote one: index 9 gives 5000 to 6009. Pass 1 steps
  // the local port from base + 10 and fixes the remote one at target + 18: index 9 gives 5019 to
  // 6018. If either port would pass 65535, or the target is 0, both come back as 0, so no
  // half-valid pair is returned.
  struct Case {
    int pass, index;
    uint32_t base, target;
    uint16_t local, remote;
  } cases[] = {
      {0, 0, 5000, 6000, 5000, 6000},   {0, 9, 5000, 6000, 5000, 6009},
      {1, 0, 5000, 6000, 5010, 6018},   {1, 9, 5000, 6000, 5019, 6018},
      {0, 5, 5000, 65530, 5000, 65535}, {0, 6, 5000, 65530, 0, 0},
      {1, 0, 5000, 65517, 5010, 65535}, {1, 0, 5000, 65518, 0, 0},
      {1, 9, 65520, 6000, 0, 0},        {0, 0, 5000, 0, 0, 0},
  };
  for (const Case& c : cases) {
    PortPair p = parallelConnectPorts(c.pass, c.index, c.base, c.target);
    EXPECT_EQ(p.local, c.local) << c.pass << " " << c.index << " " << c.base << " " << c.target;
    EXPECT_EQ(p.remote, c.remote) << c.pass << " " << c.index << " " << c.base << " " << c.target;
  }
  EXPECT_EQ(punchPort(7000, 0), 7000);
  EXPECT_EQ(punchPort(7000, 19), 7019);
  // 65530 + 5 is the last port there is; one more would wrap in 16 bits, so 0 is returned instead.
  EXPECT_EQ(punchPort(65530, 5), 65535);
  EXPECT_EQ(punchPort(65530, 6), 0);
}

TEST(PunchlinkSockets, GatheredSendSurvivesPartialWritesAndEmptyPieces) {
  // A small send buffer makes the sends stop inside pieces; more pieces than one
  // system call takes make the send go on in several calls.
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  int small = 4096;
  setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  std::vector<uint8_t> data(3 << 20);
  // i * 131 alone repeats after 256 bytes. Adding i >> 11 shifts the pattern every 2048 bytes, so
  // a lost or repeated stretch of a multiple of 256 bytes is noticed too.
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 131 + (i >> 11));
  std::vector<iovec> pieces;
  // One round of eight pieces covers 10107 bytes, so three megabytes make 2492 pieces. The zero
  // lengths test that an empty piece neither stops the send nor shifts the data.
  size_t sizes[] = {0, 1, 8, 4088, 0, 7, 6000, 3};
  for (size_t off = 0, k = 0; off < data.size(); ++k) {
    // The last piece is cut to what remains. An empty piece leaves off unchanged, but k still
    // moves on, so the loop ends.
    size_t n = std::min(sizes[k % std::size(sizes)], data.size() - off);
    pieces.push_back({data.data() + off, n});
    off += n;
  }
  ASSERT_GT(pieces.size(), size_t(IOV_MAX));
  std::vector<uint8_t> got;
  std::thread reader([&] {
    uint8_t buf[5000];
    ssize_t n;
    while ((n = read(pair[1], buf, sizeof(buf))) > 0) got.insert(got.end(), buf, buf + n);
  });
  // Not a fatal assertion: returning here would destroy a thread that is still joinable, which
  // terminates the whole program.
  EXPECT_TRUE(sendAllGathered(pair[0], pieces.data(), pieces.size(), 10000));
  // Closing the sending side makes read return 0 and ends the reader's loop; without it the join
  // below would wait for ever. The received bytes may be compared only after that join, as no lock
  // guards them.
  shutdown(pair[0], SHUT_WR);
  reader.join();
  close(pair[0]);
  close(pair[1]);
  EXPECT_TRUE(got == data) << "received " << got.size() << " of " << data.size() << " bytes";
}

}  // namespace
