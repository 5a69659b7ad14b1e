// The video servers' protocol pieces on their own: the packet header, the
// encoder mode written into the PENTA record, the stream-request answer and the
// stream texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "legacy_stream.h"
#include "streamcore/protocol/server/legacy_packet_header.h"
#include "streamcore/protocol/server/server_encoder_config.h"
#include "streamcore/protocol/server/server_live_reader.h"
#include "streamcore/protocol/server/server_stages.h"

namespace streamcore {
namespace {

using legacytest::Bytes;

// The device type selects the header layout the parser expects, so the same bytes can be valid for
// one type and refused for another. The other members keep their defaults, which the tests use to
// see what a call left alone.
MediaDataRec recordOf(uint16_t deviceType) {
  MediaDataRec rec;
  rec.wWebServer = deviceType;
  return rec;
}

// Builds one header with thirteen optional fields and reads it back, then feeds the parser cut-off
// copies. The distinct filler values (0x1111, 0x2222, 0x3333) make a swapped or shifted field show
// up as a wrong number.
TEST(ProtocolServerHeader, EveryFieldOfAServerHeader) {
  // Prefix, group 5 / sub-info 3, kind 0x42, then every flag that has a field.
  Bytes h = {1, 0, 0, 0, 0x53, 0x42, 0, 0};
  // The bits add up to 0xE7FE, which lands in the header low byte first: 0xFE in byte 6 and 0xE7
  // in byte 7.
  const uint16_t flags = 0x0002 | 0x0004 | 0x0008 | 0x0010 | 0x0020 | 0x0040 | 0x0080 | 0x0100 |
                         0x0200 | 0x0400 | 0x2000 | 0x4000 | 0x8000;
  h[6] = static_cast<uint8_t>(flags);
  h[7] = static_cast<uint8_t>(flags >> 8);
  // The optional fields carry no tags of their own apart from the extension, so position is what
  // identifies them. They must be appended in ascending order of their flag bits; a field out of
  // order or of the wrong size shifts those after it.
  legacytest::put16(h, 0x1111);            // mask A
  legacytest::put16(h, 0x2222);            // mask B
  legacytest::put16(h, 0x3333);            // value 8
  legacytest::put16(h, 0xFFFF);            // sequence
  legacytest::put32(h, 123456);            // time stamp
  // The clock counts seconds from 1900-01-01: 3155673600 of them reach 2000-01-01, and 61 more
  // give the minute 1 and second 1 expected below.
  legacytest::put32(h, 3155673600u + 61);  // 2000-01-01 00:01:01
  for (int i = 0; i < 16; ++i) h.push_back(static_cast<uint8_t>(i));
  h.push_back(3);                                      // quality 3 -> 1
  legacytest::put16(h, 0x200);                         // value 200
  legacytest::put16(h, 0x400);                         // value 400
  // The flag word here is 0x0005, little-endian, so bit 0x4 is set and the flag reads back as 1;
  // 0x77 is the info byte.
  h.insert(h.end(), {50, 2, 0x05, 0x00, 0x77, 0x00});  // extension 50, info and flag 0x4
  h.insert(h.end(), {0, 1, 2, 0, 9, 9, 9});            // 0x4000: 1 + 2 bytes skipped
  h.insert(h.end(), {2, 8, 8});                        // 0x8000: 2 bytes skipped
  // Must come after the last field is appended, because the length depends on the final header
  // size: 61 header bytes plus 10 of payload make 71. Those 10 bytes are never appended, so the
  // parse also shows that a complete header is enough without its payload.
  const uint16_t total = static_cast<uint16_t>(h.size() + 10);
  h[2] = static_cast<uint8_t>(total);
  h[3] = static_cast<uint8_t>(total >> 8);

  MediaDataRec rec = recordOf(1);
  ASSERT_EQ(ParseLegacyPacketHeader(h.data(), static_cast<uint32_t>(h.size()), rec), 1);
  EXPECT_EQ(rec.wHdrVersion, 1);
  EXPECT_EQ(rec.wHdrLength, h.size());
  EXPECT_EQ(rec.dwHdrRecordLen, total);
  EXPECT_EQ(rec.bHdrGroup, 5);
  EXPECT_EQ(rec.bHdrSubInfo, 3);
  EXPECT_EQ(rec.bHdrSubType, 2);
  EXPECT_EQ(rec.wHdrFlags, flags);
  EXPECT_EQ(rec.bStatusMaskAValid, 1);
  EXPECT_EQ(rec.wStatusMaskA, 0x1111);
  EXPECT_EQ(rec.wStatusMaskB, 0x2222);
  EXPECT_EQ(rec.wHdrValue8, 0x3333);
  EXPECT_EQ(rec.wHdrPacketSeq, 0xFFFF);
  EXPECT_EQ(rec.dwImageCurrTimeStamp, 123456u);
  EXPECT_EQ(rec.bDeviceTimeValid, 1);
  EXPECT_EQ(rec.stDeviceTime.wYear, 2000);
  EXPECT_EQ(rec.stDeviceTime.wMinute, 1);
  EXPECT_EQ(rec.stDeviceTime.wSecond, 1);
  EXPECT_EQ(rec.bHdrIdentValid, 1);
  EXPECT_EQ(rec.baHdrIdent[15], 15);
  EXPECT_EQ(rec.bQuality, 1);
  EXPECT_EQ(rec.wHdrValue200, 0x200);
  EXPECT_EQ(rec.wHdrValue400, 0x400);
  EXPECT_EQ(rec.bHdrInfo, 0x77);
  EXPECT_EQ(rec.bHdrExt50Flag, 1);

  // Every shorter prefix of the same bytes asks for more and changes nothing.
  for (uint32_t n = 0; n < h.size(); ++n) {
    // A new record for each length, so that a zero header length proves this call stored none, not
    // that an earlier one was undone.
    MediaDataRec partial = recordOf(1);
    ASSERT_EQ(ParseLegacyPacketHeader(h.data(), n, partial), kHeaderIncomplete) << n;
    EXPECT_EQ(partial.wHdrLength, 0);
  }
}

// The length field means different things by type. Servers and types 14 and 15 count the whole
// packet, so 20 leaves 12 bytes of payload after an 8-byte header. Type 7 counts the payload
// alone, so 100 makes a packet of 108. Type 2 has a 32-bit payload length in bytes 4 to 7 and a
// 12-byte header.
TEST(ProtocolServerHeader, PrefixesAndLengthsByDeviceType) {
  struct Case {
    const char* name;
    uint16_t type;
    Bytes bytes;
    int result;
    uint32_t headerLength, packetLength, payloadLength;
  };
  // Result 0 means refused, unlike kHeaderIncomplete, which asks for more bytes. In the overflow
  // row, 0xFFFFFFFF plus the 12 header bytes would wrap to 11 in 32 bits, so the packet has to be
  // refused instead of passing as a tiny one.
  const Case cases[] = {
      {"server, no flags", 1, {1, 0, 20, 0, 0x10, 0, 0, 0}, 1, 8, 20, 12},
      {"server version 2", 4, {2, 0, 8, 0, 0, 0, 0, 0}, 1, 8, 8, 0},
      {"server shorter than its header", 1, {1, 0, 7, 0, 0, 0, 0, 0}, 0, 0, 0, 0},
      {"neither 01 00 nor 02 00", 1, {3, 0, 20, 0, 0, 0, 0, 0}, 0, 0, 0, 0},
      {"01 01", 1, {1, 1, 20, 0, 0, 0, 0, 0}, 0, 0, 0, 0},
      {"recorder, 16-bit payload", 7, {1, 0, 100, 0, 0, 0, 0, 0}, 1, 8, 108, 100},
      {"recorder, 32-bit payload",
       2,
       {2, 0, 0, 0, 0x10, 0x27, 0, 0, 0, 0, 0, 0},
       1,
       12,
       10012,
       10000},
      {"whole-length recorder", 14, {1, 0, 100, 0, 0, 0, 0, 0}, 1, 8, 100, 92},
      {"whole-length recorder, too short", 15, {1, 0, 5, 0, 0, 0, 0, 0}, 0, 0, 0, 0},
      {"recorder, 32-bit payload that overflows",
       2,
       {2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0},
       0,
       0,
       0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MediaDataRec rec = recordOf(c.type);
    ASSERT_EQ(ParseLegacyPacketHeader(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), rec),
              c.result);
    // The zeros in the refused rows are only fillers and are not compared.
    if (c.result != 1) continue;
    EXPECT_EQ(rec.wHdrLength, c.headerLength);
    EXPECT_EQ(rec.dwHdrRecordLen, c.packetLength);
    EXPECT_EQ(rec.dwHdrPayloadLen, c.payloadLength);
  }
}

// Reuses one record over three parses, because the point is what a later header keeps from an
// earlier one.
TEST(ProtocolServerHeader, RecorderTimesAndClock) {
  // Types 2 and 7-9 count 5 ms steps; their clock is a packed word.
  const uint32_t packed = (26u << 26) | (12u << 22) | (16u << 17) | (22u << 12) | (5u << 6) | 9u;
  // Flags 0x60 announce just the time stamp (0x20) and the clock (0x40), in that order. The stamp
  // of 200 steps becomes 200 * 5 = 1000 ms.
  Bytes h = {1, 0, 0, 0, 0, 0, 0x60, 0};
  legacytest::put32(h, 200);
  legacytest::put32(h, packed);
  MediaDataRec rec = recordOf(8);
  ASSERT_EQ(ParseLegacyPacketHeader(h.data(), static_cast<uint32_t>(h.size()), rec), 1);
  EXPECT_EQ(rec.dwImageCurrTimeStamp, 1000u);
  EXPECT_EQ(rec.stDeviceTime.wYear, 2026);
  EXPECT_EQ(rec.stDeviceTime.wMonth, 12);
  EXPECT_EQ(rec.stDeviceTime.wDay, 16);
  EXPECT_EQ(rec.stDeviceTime.wHour, 22);
  EXPECT_EQ(rec.stDeviceTime.wMinute, 5);
  EXPECT_EQ(rec.stDeviceTime.wSecond, 9);

  // A header without the time field leaves the last time alone instead of
  // multiplying it again; type 16 carries its extra value in the kind byte.
  Bytes plain = {1, 0, 8, 0, 0, 0x30, 0, 0};
  rec.wWebServer = 8;
  ASSERT_EQ(ParseLegacyPacketHeader(plain.data(), 8, rec), 1);
  // Scaling the stored value a second time would give 5000 here. The clock differs from the stamp:
  // its valid mark is cleared when the header has no clock.
  EXPECT_EQ(rec.dwImageCurrTimeStamp, 1000u);
  EXPECT_EQ(rec.bDeviceTimeValid, 0);
  rec.wWebServer = 16;
  plain[2] = 8;
  ASSERT_EQ(ParseLegacyPacketHeader(plain.data(), 8, rec), 1);
  EXPECT_EQ(rec.dwHdrExtra, 4u);
}

// The last two members are the expected values after the call, since choosing a mode also corrects
// the wish it was given.
struct ModeCase {
  const char* name;
  uint8_t format, resolution, extra, fieldMode;
  int mode;
  uint8_t extraAfter, fieldModeAfter;
};

// In these rows resolutions 1 and 3 count as full size, and 0, 2 and 4 as half. Full size forces
// field mode 3; half size keeps the wish, and without extra operation 3 selects mode 2 (frames)
// and other values mode 3 (fields). MJPEG clears extra operation, while H.264 gets no mode and
// leaves the choice untouched.
TEST(ProtocolServerEncoder, ModeChoice) {
  const ModeCase cases[] = {
      {"mpeg4 full", 0, 1, 0, 0, 1, 0, 3},        {"mpeg4 full extra", 0, 3, 1, 2, 4, 1, 3},
      {"mpeg4 half extra", 0, 0, 1, 2, 5, 1, 2},  {"mpeg4 half frames", 0, 2, 0, 3, 2, 0, 3},
      {"mpeg4 half fields", 0, 2, 0, 2, 3, 0, 2}, {"mjpeg full", 1, 1, 1, 0, 0, 0, 3},
      {"mjpeg half frames", 1, 0, 1, 3, 2, 0, 3}, {"mjpeg half fields", 1, 4, 0, 0, 3, 0, 0},
      {"h264", 2, 1, 1, 0, kNoEncoderMode, 1, 0},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EncoderChoice choice{c.format, c.resolution, 0, 0, c.extra, c.fieldMode};
    EXPECT_EQ(ChooseEncoderMode(choice), c.mode);
    EXPECT_EQ(choice.bExtraOperation, c.extraAfter);
    EXPECT_EQ(choice.bFieldMode, c.fieldModeAfter);
  }
}

TEST(ProtocolServerEncoder, PentaBytesOfEachMode) {
  // Golden rows: bytes 2, 3, 4, 13, 14, 15, 16, 20, 95, 96, 98, 99, 100 for
  // a PAL server (main height 36 in the record read).
  struct Case {
    uint8_t format, resolution, extra, fieldMode;
    std::vector<uint8_t> bytes;
  };
  // Each golden row lists its values in the order of these offsets, so the two must be changed
  // together.
  const int at[] = {2, 3, 4, 13, 14, 15, 16, 20, 95, 96, 98, 99, 100};
  const Case cases[] = {
      {1, 1, 0, 0, {0, 0, 2, 0, 0, 44, 36, 0, 44, 36, 0, 0, 1}},     // mode 0
      {0, 1, 0, 0, {0, 0, 2, 0, 0, 44, 36, 0, 22, 18, 1, 1, 1}},     // mode 1
      {0, 0, 0, 3, {0, 0, 2, 2, 1, 22, 18, 0, 22, 18, 0, 0, 1}},     // mode 2
      {0, 0, 0, 2, {0xF1, 1, 2, 2, 0, 22, 18, 0, 22, 18, 0, 0, 0}},  // mode 3
      {0, 3, 1, 0, {0, 0, 0, 0, 0, 44, 36, 0, 22, 18, 1, 1, 1}},     // mode 4
      {0, 2, 1, 0, {0xF1, 1, 0, 2, 0, 22, 18, 0, 22, 18, 0, 0, 0}},  // mode 5
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.format) << "/" << int(c.resolution));
    uint8_t penta[kServerPentaRecord];
    // The 0xEE filler makes a byte that was not written stand out, which zeros would hide because
    // many expected values are 0.
    std::memset(penta, 0xEE, sizeof penta);
    // Byte 16 is both input and output: its height of 36 identifies PAL, and the half-size modes
    // then replace it with 18. It has to be set again for each case, after the fill.
    penta[16] = 36;
    // The video system starts at 0, so the 1 expected below can only come from the height.
    EncoderChoice choice{c.format, c.resolution, 2, 0, c.extra, c.fieldMode};
    ApplyEncoderMode(penta, choice);
    EXPECT_EQ(choice.bVideoSystem, 1);
    for (size_t i = 0; i < c.bytes.size(); ++i) EXPECT_EQ(penta[at[i]], c.bytes[i]) << at[i];
    EXPECT_EQ(penta[5], 0xEE);  // bytes outside the table stay as read
  }
}

TEST(ProtocolServerEncoder, QualityAndVideoSystem) {
  struct Case {
    uint8_t format, quality;
    int byte;
    uint8_t value;
  };
  // MPEG-4 quality goes to byte 17 and MJPEG quality to byte 97. A quality outside 0 to 3 gets the
  // same value as quality 1: 5 for MPEG-4, 70 for MJPEG.
  const Case cases[] = {{0, 0, 17, 4},  {0, 1, 17, 5},  {0, 2, 17, 8},  {0, 3, 17, 10},
                        {0, 9, 17, 5},  {1, 0, 97, 70}, {1, 1, 97, 70}, {1, 2, 97, 50},
                        {1, 3, 97, 30}, {1, 7, 97, 70}};
  for (const Case& c : cases) {
    uint8_t penta[kServerPentaRecord] = {};
    penta[16] = 15;
    // Starts with video system 1, so that the change to 0 is visible.
    EncoderChoice choice{c.format, 0, c.quality, 1, 0, 3};
    ApplyEncoderMode(penta, choice);
    EXPECT_EQ(penta[c.byte], c.value) << int(c.format) << " quality " << int(c.quality);
    EXPECT_EQ(choice.bVideoSystem, 0);  // 15 rows: NTSC
    EXPECT_EQ(penta[16], 15);
  }
  // A height the server does not use leaves the video system; an H.264 wish
  // writes nothing at all.
  uint8_t penta[kServerPentaRecord] = {};
  penta[16] = 20;
  EncoderChoice choice{2, 1, 3, 1, 0, 0};
  EXPECT_EQ(ApplyEncoderMode(penta, choice), kNoEncoderMode);
  EXPECT_EQ(choice.bVideoSystem, 1);
  uint8_t zero[kServerPentaRecord] = {};
  zero[16] = 20;
  EXPECT_EQ(std::memcmp(penta, zero, sizeof zero), 0);
}

// Keys and format names match in either case ("user-level", "pal"), and the last pair needs no
// closing ";". Some values are translated on the way in: FIELD-MODE 0 becomes 3 and 1 becomes 2,
// EXTRAOPERATION-MODE is inverted, and JPEG-Q 50 becomes scale 16.
TEST(ProtocolServerAnswer, StreamRequestAnswer) {
  const std::string answer =
      "user-level=60;LIFE-TIME=30;DEVICE-ID0=3;DEVICE-TYPE0=11;BAUD-RATE0=9600;FIELD-MODE=0;"
      "MPEG4-WIDTH=352;MPEG4-HEIGHT=240;MPEG4-QP=5;JPEG-WIDTH=704;JPEG-HEIGHT=480;JPEG-Q=50;"
      "STREAM-PORT=6002;EXTRAOPERATION-MODE=1;VIDEO-FORMAT=pal";
  MediaDataRec rec;
  // Stream format 1 makes the parser take the JPEG size, 704 by 480, from an answer that carries
  // both sizes.
  rec.bStreamFormat = 1;
  ServerFamilyConfig cfg{};
  ParseServerStreamAnswer(answer, rec, cfg);
  EXPECT_EQ(rec.dwLegacyUserLevel, 60u);
  EXPECT_EQ(cfg.nLifeTime, 30);
  EXPECT_EQ(cfg.bDeviceId, 3);
  EXPECT_EQ(cfg.bDeviceType, 11);
  EXPECT_EQ(cfg.dwBaudRate, 9600u);
  EXPECT_EQ(rec.bFieldMode, 3);
  EXPECT_EQ(cfg.bMpeg4Qp, 5);
  EXPECT_EQ(cfg.bJpegQScale, 16);
  EXPECT_EQ(cfg.wStreamPort, 6002);
  EXPECT_EQ(cfg.bExtraOperation, 0);
  EXPECT_EQ(rec.bStreamFormat, 1);
  EXPECT_EQ(rec.wVideoWidth, 704);
  EXPECT_EQ(rec.wVideoHeight, 480);
  // The explicit VIDEO-FORMAT wins over the height, as 480 rows alone would suggest NTSC.
  EXPECT_EQ(rec.bVideoSystem, 1);

  // Extra operation turns the stream into MPEG-4 with its size.
  ParseServerStreamAnswer("EXTRAOPERATION-MODE=0;FIELD-MODE=1;VIDEO-FORMAT=NTSC;", rec, cfg);
  EXPECT_EQ(cfg.bExtraOperation, 1);
  EXPECT_EQ(rec.bStreamFormat, 0);
  EXPECT_EQ(rec.wVideoWidth, 352);
  EXPECT_EQ(rec.bFieldMode, 2);
  EXPECT_EQ(rec.bVideoSystem, 0);
}

TEST(ProtocolServerAnswer, ThreeKeysOnlyAndEdgeValues) {
  MediaDataRec rec;
  ServerFamilyConfig cfg{};
  ParseServerStreamAnswer("USER-LEVEL=40;LIFE-TIME=0;STREAM-PORT=7000;", rec, cfg);
  EXPECT_EQ(rec.dwLegacyUserLevel, 40u);
  EXPECT_EQ(cfg.wStreamPort, 7000);
  EXPECT_EQ(rec.wVideoWidth, 0);
  EXPECT_EQ(rec.wVideoHeight, 0);
  EXPECT_EQ(rec.bVideoSystem, 1);  // a height of 0 is no NTSC height

  EXPECT_EQ(JpegQualityScale(100), 0);
  EXPECT_EQ(JpegQualityScale(0), 31);
  EXPECT_EQ(JpegQualityScale(50), 16);
  // 306 - 256 = 50, hence the same scale as for 50.
  EXPECT_EQ(JpegQualityScale(306), 16);  // modulo 256

  // A value without its closing ";" runs to the end; one of more than 127
  // characters is cut; a key without a value reads as 0.
  ParseServerStreamAnswer("MPEG4-HEIGHT=;STREAM-PORT=" + std::string(200, '1'), rec, cfg);
  EXPECT_EQ(rec.wVideoHeight, 0);
  EXPECT_EQ(cfg.wStreamPort, 0);  // a number beyond 32 bits is no number
  ParseServerStreamAnswer("MPEG4-HEIGHT=240", rec, cfg);
  EXPECT_EQ(rec.wVideoHeight, 240);
  // With no VIDEO-FORMAT key the height decides, and 240 is an NTSC height.
  EXPECT_EQ(rec.bVideoSystem, 0);
}

// Compares the text byte for byte, including the spaces before some line ends. Content-Length
// counts the control text with its line break: 11 characters plus 2 make 13.
TEST(ProtocolServerText, StreamAndControlTexts) {
  const std::string text = ServerStreamText("10.0.0.5", "Session: AB\r\n");
  EXPECT_EQ(text,
            "GET / HTTP/1.1 \r\nAccept: */* \r\nAccept-Language: zh-tw\r\nAccept-Encoding: gzip, "
            "deflate\r\nUser-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; SV1; .NET "
            "CLR 1.1.4322)\r\nHost: 10.0.0.5\r\nConnection: Keep-Alive\r\nContent-Length: "
            "13\r\n\r\nSession: AB\r\n");
}

}  // namespace
}  // namespace streamcore
