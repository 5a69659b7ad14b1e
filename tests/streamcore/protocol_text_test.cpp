// Request texts, answer heads and key=value answers, without a network.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "streamcore/protocol/base/command_builder.h"
#include "streamcore/protocol/base/device_types.h"
#include "streamcore/protocol/base/http_text.h"
#include "streamcore/protocol/cgi/cgi_live_reader.h"

namespace streamcore {
namespace {

// The separator depends on what was added since the last SetPath or Reset, not on the text itself:
// the first parameter gets a question mark and later ones an ampersand. That is why the parameter
// after Reset opens with a question mark although the text already holds one.
TEST(ProtocolCommandBuilder, PathThenParameters) {
  CgiCommandBuilder b;
  ASSERT_EQ(b.SetPath(24), 1);
  b.AddIntParam("CH", 3);
  b.AddParam("Cookie", "abc");
  EXPECT_STREQ(b.text(), "/GetDvrHDD.cgi?CH=3&Cookie=abc");
  EXPECT_EQ(b.wParamCount, 2);
  EXPECT_EQ(b.bPathId, 24);
  // Reset keeps the text, so the next parameter opens a second query.
  b.Reset();
  b.AddIntParam("X", -1);
  EXPECT_STREQ(b.text(), "/GetDvrHDD.cgi?CH=3&Cookie=abc?X=-1");
  // A new path replaces everything.
  b.SetPath(45);
  EXPECT_STREQ(b.text(), "/SetRecordSetting.cgi");
  // Index 45 still names a path, while 46 and -1 are refused with 0, so callers have to check the
  // result before they add parameters.
  EXPECT_EQ(b.SetPath(46), 0);
  EXPECT_EQ(b.SetPath(-1), 0);
}

// Encoding works on bytes, not characters: the two-byte character C3 A9 becomes two escapes, and
// the hex digits are upper case. Slash, comma and colon stay as they are, because an escaped date
// would no longer be the literal text devices expect.
TEST(ProtocolCommandBuilder, ValuesAreEncodedWhereTheyWouldSplitTheQuery) {
  struct Case {
    const char* value;
    const char* sent;
  };
  const Case cases[] = {
      {"plain-1.2_3", "plain-1.2_3"},
      {"2026/12/16,10:20:30", "2026/12/16,10:20:30"},  // what devices expect literally
      {"a&b=c", "a%26b%3Dc"},
      {"sp ace+plus", "sp%20ace%2Bplus"},
      {"100%", "100%25"},
      {"cr\rlf\n", "cr%0Dlf%0A"},
      {"#?", "%23%3F"},
      {"\xC3\xA9", "%C3%A9"},
  };
  for (const Case& c : cases) {
    CgiCommandBuilder b;
    b.SetPath(0);
    b.AddParam("v", c.value);
    EXPECT_EQ(std::string(b.text()), std::string("/Login.cgi?v=") + c.sent) << c.value;
  }
}

// A parameter is added whole or not at all. The path and the first parameter take 10 + 10 + 1000 =
// 1020 characters; the second would need 10 for its separator, name and equals sign plus 20 for
// its value, 1050 in all. The refusal leaves both the text and the count as they were, so the
// request can still be used without that parameter.
TEST(ProtocolCommandBuilder, TextNeverPassesItsCapacity) {
  CgiCommandBuilder b;
  b.SetPath(0);
  std::string big(1000, 'a');
  EXPECT_EQ(b.AddParam("Username", big.c_str()), 1);
  std::string before = b.text();
  EXPECT_EQ(b.AddParam("Password", "x1234567890123456789"), 0);  // would not fit
  EXPECT_EQ(std::string(b.text()), before);
  EXPECT_EQ(b.wParamCount, 1);
  EXPECT_LT(b.length(), CgiCommandBuilder::kCapacity);
  EXPECT_EQ(b.AddParam("bad&name", "x"), 0);
}

TEST(ProtocolCommandBuilder, PathTablesByIndexAndPrefix) {
  // Entries 9 and 10 differ only in the case of one letter, so these paths have to be kept and
  // compared exactly as written.
  EXPECT_STREQ(LegacyCgiPathTable[9].path, "/GetLog.cgi");
  EXPECT_STREQ(LegacyCgiPathTable[10].path, "/Getlog.cgi");
  // Two indices may share one path, so a legacy path does not lead back to a single index.
  EXPECT_STREQ(LegacyCgiPathTable[30].path, LegacyCgiPathTable[32].path);
  // Each id equals its position. An entry inserted in the middle would shift the later ones and
  // break this.
  for (size_t i = 0; i < LegacyCgiPathTable.size(); ++i) EXPECT_EQ(LegacyCgiPathTable[i].id, i);
  struct Case {
    const char* request;
    int index;
  };
  // The lookup compares the start of the request and ignores case, so a query behind the path does
  // no harm. A request that matches no entry, the empty one included, gives kCgiPathNone.
  const Case cases[] = {
      {"/cgi-bin/guest/Video.cgi?x", kCgiPathVideo},
      {"/CGI-BIN/SUPERVISOR/firmware.cgi", kCgiPathFirmware},
      {"/cgi-bin/supervisor/NetworkBk.cgi?action=download", kCgiPathNetworkBk},
      {"/cgi-bin/supervisor/Audio.cgi", kCgiPathAudio},
      {"/cgi-bin/guest/ViridAriduve.cgi", kCgiPathViridAriduve},
      {"/maps/tile", 12},
      {"/cgi-bin/user/Config.cgi", kCgiPathNone},
      {"", kCgiPathNone},
  };
  for (const Case& c : cases) EXPECT_EQ(FindCgiPathIndex(c.request), c.index) << c.request;
}

// Builds a zeroed 40-byte frame with a start code at 0 and a PES start code at 8. Offsets counted
// from the id start at byte 11, which puts the flags at 15 and the PTS at 17 to 21. Tests
// overwrite single bytes afterwards to shape their case.
std::vector<uint8_t> pesFrame(uint8_t firstId, uint8_t pesId, uint8_t flags) {
  std::vector<uint8_t> f(40, 0);
  f[0] = 0;
  f[1] = 0;
  f[2] = 1;
  f[3] = firstId;
  // A PES start code at 8: 00 00 01 id, then the flags byte 4 after the id.
  f[8] = 0;
  f[9] = 0;
  f[10] = 1;
  f[11] = pesId;
  f[15] = flags;
  // PTS 0x123456789 (33 bits) in the five bytes 6 after the id.
  const uint64_t pts = 0x123456789ull;
  // The 33 bits are split 3, 8, 7, 8 and 7, with a marker bit set at the low end of the first,
  // third and fifth byte. For 0x123456789 the bytes are 29 8D 15 CF 13; a reader has to drop the
  // marker bits before it joins the pieces.
  f[17] = uint8_t(0x21 | ((pts >> 29) & 0x0E));
  f[18] = uint8_t(pts >> 22);
  f[19] = uint8_t(((pts >> 14) & 0xFE) | 1);
  f[20] = uint8_t(pts >> 7);
  f[21] = uint8_t(((pts << 1) & 0xFE) | 1);
  return f;
}

TEST(ProtocolStreamTime, PesTimestampsAndAudioFlag) {
  uint32_t a = 0, b = 0;
  int audio = -1;
  auto f = pesFrame(0xBA, 0xC0, 0x80);
  // These bytes replace the last PTS byte and those behind it. The second stamp is read from 21 to
  // 23 and the first from 24 to 26, so the order in the frame is the reverse of the output
  // arguments.
  f[21] = 0x85;
  f[22] = 0x5A;
  f[23] = 0x33;
  f[24] = 0x01;
  f[25] = 0x02;
  f[26] = 0x03;
  ASSERT_EQ(ReadPesTimestamps(f.data(), f.size(), &a, &b, &audio), 1);
  EXPECT_EQ(audio, 1);
  // The top bit of 0x85 is dropped, leaving 5, and 0x5A is split into 0x50 and 0x02, its bit 3
  // being dropped. Together they give 0x28000 + 0x2800 + 0x200 + 0x33 = 0x2AA33.
  EXPECT_EQ(b, (0x05u << 15) | (0x50u << 7) | (0x02u << 8) | 0x33u);
  EXPECT_EQ(a, (0x01u << 15) | (0x00u << 7) | (0x02u << 8) | 0x03u);
  auto video = pesFrame(0xBA, 0xE0, 0x80);
  ASSERT_EQ(ReadPesTimestamps(video.data(), video.size(), &a, &b, &audio), 1);
  EXPECT_EQ(audio, 0);
  // Not a stream start, or too short to hold the fixed positions.
  auto other = pesFrame(0x47, 0xE0, 0x80);
  other[3] = 0x47;
  other[0] = 0x47;
  EXPECT_EQ(ReadPesTimestamps(other.data(), other.size(), &a, &b, &audio), 0);
  // The same buffer is accepted with its full 40 bytes, so the length alone causes this refusal.
  EXPECT_EQ(ReadPesTimestamps(video.data(), 31, &a, &b, &audio), 0);
}

TEST(ProtocolStreamTime, PtsAndDeviceDate) {
  auto f = pesFrame(0xBA, 0xE0, 0x80);  // indicator 2: a PTS follows
  // Device date at 27..31: 2026-12-16 22:05:09, year bit 4 of byte 27 clear.
  uint32_t w = (26u << 26) | (12u << 22) | (16u << 17) | (22u << 12) | (5u << 6) | 9u;
  // The date overlaps the PTS bytes only from 28 on; keep them apart.
  f.resize(40);
  f[27] = 0;
  f[28] = uint8_t(w >> 24);
  f[29] = uint8_t(w >> 16);
  f[30] = uint8_t(w >> 8);
  f[31] = uint8_t(w);
  uint32_t ts = 0;
  platform::SystemTime st{};
  ASSERT_EQ(ReadStreamTime(f.data(), f.size(), &ts, &st), 1);
  EXPECT_EQ(ts, 0x23456789u);  // the low 32 bits of the 33-bit stamp
  // The six-bit year counts from 2000, so 26 gives 2026.
  EXPECT_EQ(st.wYear, 2026);
  EXPECT_EQ(st.wMonth, 12);
  EXPECT_EQ(st.wDay, 16);
  EXPECT_EQ(st.wHour, 22);
  EXPECT_EQ(st.wMinute, 5);
  EXPECT_EQ(st.wSecond, 9);
  // Bit 4 of this byte adds 128 to the year, which the six bits in the date word cannot hold: 26 +
  // 128 gives 2154.
  f[27] = 0x10;
  ASSERT_EQ(ReadStreamTime(f.data(), f.size(), &ts, &st), 1);
  EXPECT_EQ(st.wYear, 2026 + 128);
  // Indicator 0 or 1 is passed over; with no other PES the scan finds nothing.
  for (uint8_t flags : {0x00, 0x40}) {
    // The indicator is the top two bits of the flags byte: 0x80 gives 2, 0x40 gives 1 and 0x00
    // gives 0.
    auto g = pesFrame(0xBA, 0xE0, flags);
    EXPECT_EQ(ReadStreamTime(g.data(), g.size(), &ts, nullptr), 0);
  }
}

TEST(ProtocolDeviceTypes, FamiliesCountsAndFormats) {
  struct Case {
    uint32_t type;
    ProtocolFamily family;
    int video;
    int audio;
    int audioAnyway;
    int single;
    int h264;
  };
  // The columns are independent of each other. Types 82 and 83 both have one video source, yet
  // only 82 counts as a single camera, and type 34 sets the audio flag although it has audio
  // sources. The out-of-range type 0xFFFF still gets a usable answer: the CGI family with one
  // video source and no audio.
  const Case cases[] = {
      {1, FAMILY_SERVER, 1, 1, 0, 1, 0},      {2, FAMILY_DVR, 1, 2, 0, 1, 0},
      {3, FAMILY_BINARY, 1, 0, 0, 1, 0},      {9, FAMILY_DVR, 16, 0, 0, 0, 0},
      {17, FAMILY_CGI, 16, 4, 0, 0, 0},       {34, FAMILY_CGI, 4, 4, 1, 0, 1},
      {39, FAMILY_CGI_MULTI, 16, 0, 0, 0, 0}, {45, FAMILY_CGI_MULTI, 4, 4, 0, 0, 1},
      {57, FAMILY_CGI, 4, 1, 1, 0, 1},        {82, FAMILY_CGI, 1, 0, 0, 1, 1},
      {83, FAMILY_CGI, 1, 0, 0, 0, 0},        {0xFFFF, FAMILY_CGI, 1, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(GetProtocolFamily(c.type), c.family);
    EXPECT_EQ(GetVideoSourceCount(c.type), c.video);
    EXPECT_EQ(GetAudioSourceCount(c.type), c.audio);
    EXPECT_EQ(HasAudioWithoutSources(c.type), c.audioAnyway);
    EXPECT_EQ(IsSingleCameraType(c.type), c.single);
    EXPECT_EQ(DefaultsToH264(c.type), c.h264);
  }
  // A type added to or removed from the table has to change this count too.
  EXPECT_EQ(MainProductTypeTable().size(), 60u);
}

TEST(ProtocolDeviceTypes, ResolutionAndQualityNames) {
  // Some names contain others, so a plain search for the shorter name would go wrong: 4cif has to
  // give 3 and not the 2 of CIF, and QVGA must not be taken for VGA. Case is ignored, and 255
  // stands for an unknown name.
  EXPECT_EQ(ResolutionFromName("4cif"), 3);
  EXPECT_EQ(ResolutionFromName("CIF"), 2);
  EXPECT_EQ(ResolutionFromName("QVGA"), 0);
  EXPECT_EQ(ResolutionFromName("VGA640"), 1);
  EXPECT_EQ(ResolutionFromName("SXVGA"), 6);
  EXPECT_EQ(ResolutionFromName("SXGA"), 7);
  EXPECT_EQ(ResolutionFromName("CGA"), 10);
  EXPECT_EQ(ResolutionFromName("1080P"), 255);
  EXPECT_EQ(QualityFromName("normal"), 2);
  EXPECT_EQ(QualityFromName("BASICS"), 3);
  EXPECT_EQ(QualityFromName(""), 255);
}

TEST(ProtocolHttpText, ContentLengthIsFoundHoweverWritten) {
  struct Case {
    const char* head;
    int64_t length;  // -1: none
  };
  // The search starts behind the first line and stops at the blank line, and the name has to begin
  // its line, so X-Content-Length does not count. The value must be digits up to 4294967295; one
  // more is refused instead of wrapping to 0. A signed 64-bit field holds both that limit and the
  // -1 marker.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n", 12},
      {"HTTP/1.1 200 OK\r\ncontent-length:12\r\n\r\n", 12},
      {"HTTP/1.1 200 OK\r\nCONTENT-LENGTH \t:   7  \r\n\r\n", 7},
      {"HTTP/1.1 200 OK\r\nX: 1\r\nContent-Length: 0\r\n\r\n", 0},
      {"HTTP/1.1 200 OK\nContent-Length: 5\n\n", 5},
      {"HTTP/1.1 200 OK\r\nContent-Length: 4294967295\r\n\r\n", 4294967295},
      {"HTTP/1.1 200 OK\r\nContent-Length: 4294967296\r\n\r\n", -1},
      {"HTTP/1.1 200 OK\r\nContent-Length: -3\r\n\r\n", -1},
      {"HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n", -1},
      {"HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n", -1},
      {"HTTP/1.1 200 OK\r\nX-Content-Length: 9\r\n\r\n", -1},
      {"HTTP/1.1 200 OK\r\n\r\nContent-Length: 9\r\n\r\n", -1},  // in the body
      {"Content-Length: 9\r\n\r\n", -1},                         // the status line
  };
  for (const Case& c : cases) {
    auto got = FindContentLength(c.head);
    if (c.length < 0) {
      EXPECT_FALSE(got.has_value()) << c.head;
    } else {
      // ASSERT leaves the test here, since the next line would read an empty optional.
      ASSERT_TRUE(got.has_value()) << c.head;
      EXPECT_EQ(*got, uint64_t(c.length)) << c.head;
    }
  }
}

TEST(ProtocolHttpText, StatusBannerAndErrorCodes) {
  EXPECT_EQ(ParseHttpStatus("HTTP/1.1 401 Unauthorized\r\n"), 401);
  EXPECT_EQ(ParseHttpStatus("HTTP/1.0 200\r\n"), 200);
  EXPECT_FALSE(ParseHttpStatus("HTTP/1.1 OK 200\r\n").has_value());
  EXPECT_FALSE(ParseHttpStatus("garbage").has_value());
  // The word is searched for within the value of the Server line, in any case, so a longer product
  // name matches as well. The same word on an X-Server line does not count.
  EXPECT_TRUE(HasMakerBanner("HTTP/1.1 200 OK\r\nServer: Kelmar-DVR\r\n\r\n"));
  EXPECT_FALSE(HasMakerBanner("HTTP/1.1 200 OK\r\nServer: lighttpd\r\n\r\n"));
  EXPECT_FALSE(HasMakerBanner("HTTP/1.1 200 OK\r\nX-Server: KELMAR\r\n\r\n"));
  SetMakerServerWord("ACME");
  EXPECT_TRUE(HasMakerBanner("HTTP/1.1 200 OK\r\nserver:acme\r\n\r\n"));
  // The word is shared by the whole process, so it has to be put back, or later banner checks
  // would look for the other one.
  SetMakerServerWord("KELMAR");
  // A status without a code of its own gives -100, and so does 200. The function therefore cannot
  // tell success from failure; the caller has to look at the status first.
  const std::pair<int, int> map[] = {{203, -1},  {304, -6},  {401, -8},   {404, -11}, {410, -17},
                                     {500, -18}, {505, -23}, {200, -100}, {418, -100}};
  for (auto [status, code] : map) EXPECT_EQ(HttpStatusToError(status), code) << status;
}

// A first line of 0 counts as success, returned as 1, only when the second line is OK in any case.
// Other numbers come back unchanged as the device's own code, and 0 means the answer was not
// understood or not confirmed.
TEST(ProtocolHttpText, DeviceAnswerStatus) {
  EXPECT_EQ(DeviceAnswerStatus("0\nOK\nA=1\n"), 1);
  EXPECT_EQ(DeviceAnswerStatus("0\nok\n"), 1);
  EXPECT_EQ(DeviceAnswerStatus("0\nERROR\n"), 0);
  EXPECT_EQ(DeviceAnswerStatus("0"), 0);
  EXPECT_EQ(DeviceAnswerStatus("-3\nERROR: Unknown action.\n"), -3);
  EXPECT_EQ(DeviceAnswerStatus("17\n"), 17);
  EXPECT_EQ(DeviceAnswerStatus("OK\n"), 0);
  EXPECT_EQ(DeviceAnswerStatus(""), 0);
}

// Blanks and tabs are skipped, then one sign is taken directly before the digits. Unlike the C
// library's atoi, line breaks are not skipped, so a number on the next line gives 0. The magnitude
// is held at 2147483647 for both signs, which turns -2147483648 into -2147483647.
TEST(ProtocolHttpText, LeadingNumberReadsLikeTheDevicesAtoi) {
  struct Case {
    const char* text;
    int32_t value;
  };
  const Case cases[] = {
      {"42", 42},
      {" \t7", 7},
      {"+5", 5},
      {"-12", -12},
      {"30fps", 30},
      {"8 16", 8},
      {"", 0},
      {"-", 0},
      {"abc", 0},
      {"+-3", 0},
      {"- 3", 0},
      {"\r\n5", 0},
      {"2147483647", 2147483647},
      {"2147483648", 2147483647},
      {"99999999999999999999", 2147483647},
      {"-2147483648", -2147483647},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(LeadingNumber(c.text), c.value);
  }
}

TEST(ProtocolHttpText, FirstWordAndFieldText) {
  EXPECT_EQ(FirstWord("H264 MPEG4"), "H264");
  EXPECT_EQ(FirstWord("PAL\tNTSC"), "PAL");
  // Leading blanks are not skipped: the word ends at the first blank, so here it is empty.
  EXPECT_EQ(FirstWord(" lead"), "");
  EXPECT_EQ(FirstWord("whole"), "whole");

  char field[6];
  // The filler makes stale bytes visible: the whole field behind the text has to be zeroed, not
  // just the one byte after it.
  std::memset(field, 'x', sizeof field);
  CopyFieldText(field, "ab");
  EXPECT_EQ(std::string(field, sizeof field), std::string("ab\0\0\0\0", 6));
  CopyFieldText(field, "abcdefgh");  // cut to leave room for the NUL
  EXPECT_EQ(std::string(field, sizeof field), std::string("abcde\0", 6));
}

TEST(ProtocolLoginParser, LinesAndValues) {
  LiveReader reader;
  ASSERT_EQ(reader.Init(), 1);
  MediaDataHolder& h = *reader.pMediaDataHolder;
  MediaDataRec& rec = *h.pMediaDataRec;
  rec.bStreamFormat = kStreamAuto;
  // A start value the answer cannot produce, so the 60000 below must come from the Life-Time line:
  // one minute in milliseconds.
  rec.dwLifeTime = 7;
  std::string answer =
      "xSession-ID=abc;Life-Time=1 MIN\nUser-Level=Admin\nVideo-Default=H.264 main\n"
      "Product-ShortName=None\nDevice-Title=" +
      std::string(100, 'T') + "\n";
  ASSERT_EQ(reader.ParserReq1Data(answer.c_str(), uint32_t(answer.size()), h), 1);
  EXPECT_STREQ(rec.chSessionId, "abc");  // "contains" the key
  EXPECT_EQ(rec.dwLifeTime, 60000u);
  EXPECT_EQ(rec.bUserLevel, 0);  // an unknown level leaves the field
  EXPECT_EQ(rec.bStreamFormat, kStreamH264);
  EXPECT_EQ(rec.bIndependentView, 0);
  EXPECT_EQ(std::strlen(rec.chDeviceTitle), sizeof rec.chDeviceTitle - 1);  // cut to fit
  // The answer has no line for the source counts, and -1 keeps that apart from a device that
  // reports 0.
  EXPECT_EQ(rec.nVideoSources, -1);
  EXPECT_EQ(rec.nAudioSources, -1);

  rec.bMakerServer = 1;
  EXPECT_EQ(reader.ParserReq1Data("0\nOK\n", 5, h), 1);
  EXPECT_EQ(reader.ParserReq1Data("1\nOK\n", 5, h), 0);
  EXPECT_EQ(reader.ParserReq1Data("0;OK;Product-ID=9", 17, h), 1);  // ";" splits too
  EXPECT_STREQ(rec.chProductId, "9");
  EXPECT_EQ(reader.ParserReq1Data("0\n", 2, h), 0);
}

TEST(ProtocolCgiParser, CapabilityDefaultsAndStatus) {
  CapabilityRecord cap{};
  const char* answer = "0\nOK\nVideo.Input.Num=4\nProduct.ID=99\n";
  ASSERT_EQ(ParseCapabilityAnswer(answer, uint32_t(std::strlen(answer)), cap), 1);
  EXPECT_EQ(cap.nVideoInputs, 4);
  // The record started out zeroed, so the -1 is written by the parser and marks a line the device
  // did not send.
  EXPECT_EQ(cap.nAudioFormat, -1);  // no Audio.Format line
  EXPECT_EQ(cap.nAudioInputs, -1);
  CapabilityRecord untouched{};
  EXPECT_EQ(ParseCapabilityAnswer("-3\nERROR\n", 9, untouched), -3);
  EXPECT_EQ(untouched.nVideoInputs, 0);  // a failed answer fills nothing
  EXPECT_EQ(ParseCapabilityAnswer("0\nNO\n", 5, untouched), 0);
}

TEST(ProtocolCgiParser, ChannelRowsAndCutValues) {
  // make_unique zeroes the record, so a field that is still 0 after parsing shows that no row
  // reached it.
  auto config = std::make_unique<DvrConfigRecord>();
  std::string long_title(300, 'L');
  std::string answer =
      "0\nOK\n"
      "DVR.Device.CH3.DeviceType=PTZ\n"
      "DVR.Device.CH3.Protocol=QMV647\n"
      "DVR.Device.CH16.ID=5\n"
      "DVR.Device.CH17.DeviceType=PTZ\n"
      "DVR.Camera.CH17.Title=Nowhere\n"
      "DVR.Device.CH0.ID=9\n"
      "DVR.Camera.CH4.Title=Two words\n"
      "DVR.Camera.CH5.Title=" +
      long_title +
      "\n"
      "Video.I0.Mpeg4.MaxBitrate=2000\n"
      "DVR.Display.DisplayCovert=maybe\n";
  ASSERT_EQ(ParseDvrConfigAnswer(answer.c_str(), uint32_t(answer.size()), *config), 1);
  // Channel numbers start at 1 and rows at 0, so CH3 fills row 2 and CH16 row 15. CH0 and CH17
  // have no row and are dropped; without that check they would write outside the 16 rows.
  EXPECT_EQ(config->devices[2].dwKind, 1u);
  EXPECT_EQ(config->devices[2].bProtocol, 2);
  EXPECT_EQ(config->devices[15].nId, 5);
  EXPECT_EQ(config->devices[0].nId, 0);
  EXPECT_STREQ(config->chCameraTitle[3], "Two");  // up to the first blank
  EXPECT_EQ(std::strlen(config->chCameraTitle[4]), 127u);
  EXPECT_EQ(config->nDisplayCovert, 1);  // set before parsing, kept for an unknown value
}

TEST(ProtocolCgiParser, RecordKindFollowsTheUrl) {
  CgiCommandTranslator translator;
  NetworkTimeRecord sntp{};
  const char* answer = "0\nOK\nNetwork.SNTP.GMTOffset=45\nNetwork.SNTP.Method=AUTOMATIC\n";
  // The URL goes in with the answer, and the record handed over has to be the one that URL asks
  // for, here the time record for category=Network.
  EXPECT_EQ(
      translator.ParseCgiAnswer("http://h/cgi-bin/user/Config.cgi?action=get&category=Network",
                                answer, uint32_t(std::strlen(answer)), &sntp),
      1);
  EXPECT_EQ(sntp.nGmtOffset, 45);
  EXPECT_EQ(sntp.nMethod, 0);
}

TEST(ProtocolSequences, QuadStepsByType) {
  struct Case {
    uint32_t type;
    int32_t cut;
    const char* channels;
    int32_t next;
  };
  // The channels belong to the cut mode that follows: mode n shows channels 4n - 3 to 4n, so a
  // step to 3 lists 9 to 12. Type 39 returns to 1 after mode 4, while type 53 already does so
  // after mode 2. A type without steps, or a mode outside its cycle, gives null.
  const Case cases[] = {
      {39, 1, "5 6 7 8", 2}, {47, 2, "9 10 11 12", 3}, {52, 3, "13 14 15 16", 4},
      {39, 4, "1 2 3 4", 1}, {40, 1, "5 6 7 8", 2},    {53, 2, "1 2 3 4", 1},
      {40, 3, nullptr, 0},   {45, 1, nullptr, 0},      {39, 0, nullptr, 0},
  };
  for (const Case& c : cases) {
    const QuadStep* step = NextQuadStep(c.type, c.cut);
    if (!c.channels) {
      EXPECT_EQ(step, nullptr) << c.type << "/" << c.cut;
      // A case without channels ends here, as there is no step to look into.
      continue;
    }
    ASSERT_NE(step, nullptr) << c.type << "/" << c.cut;
    EXPECT_STREQ(step->videoChannels, c.channels);
    EXPECT_EQ(step->nextCutMode, c.next);
  }
}

}  // namespace
}  // namespace streamcore
