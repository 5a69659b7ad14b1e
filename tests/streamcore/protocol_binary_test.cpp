// The binary devices' protocol pieces on their own: the 96-byte request, the
// login answer, the picture header and the picture adjustment in the devices'
// units.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "legacy_stream.h"
#include "streamcore/protocol/binary/binary_live_reader.h"

namespace streamcore {
namespace {

using legacytest::Bytes;

TEST(ProtocolBinaryRequest, GoldenBytes) {
  const uint8_t session[16] = {'T', 'O', 'K', 'E', 'N', '0', '1', '2',
                               '3', '4', '5', '6', '7', '8', '9', 'X'};
  const uint8_t params[3] = {1, 2, 3};
  uint8_t out[kBinaryRequestSize];
  // The buffer starts as 0xCC and is compared whole against a zeroed vector, so a padding byte the
  // builder leaves unwritten fails the test.
  std::memset(out, 0xCC, sizeof out);
  BuildBinaryRequest(kBinarySerialCommand, session, params, sizeof params, out);
  Bytes want(96, 0);
  // The marker is 11 characters, bytes 0 to 10, so byte 11 stays zero and the command number
  // starts at byte 12.
  std::memcpy(want.data(), "QMX847B-CMD", 11);
  want[12] = 11;
  std::memcpy(want.data() + 16, session, 16);
  want[32] = 1;
  want[33] = 2;
  want[34] = 3;
  EXPECT_EQ(Bytes(out, out + 96), want);

  // No session: zeros; parameters beyond 64 bytes are not written.
  const Bytes many(100, 0x55);
  // The four bytes of this command differ, which shows the order: the low byte 4 lands at 12 and
  // the high byte 1 at 15. The buffer still holds the first request, so the zeros checked below
  // prove that a null session clears bytes 16 to 31. Of the 100 parameter bytes, 64 fit in 32 to
  // 95.
  BuildBinaryRequest(0x01020304, nullptr, many.data(), many.size(), out);
  EXPECT_EQ(out[12], 4);
  EXPECT_EQ(out[15], 1);
  for (int i = 16; i < 32; ++i) EXPECT_EQ(out[i], 0);
  for (int i = 32; i < 96; ++i) EXPECT_EQ(out[i], 0x55);
}

// A login answer: token, the text from byte 16, filler, and the 28-byte tail.
Bytes loginAnswer(const std::string& text, int32_t lifetime, char last) {
  Bytes b(16, 0);
  std::memcpy(b.data(), "ABCDEFGHIJKLMNOP", 16);
  b.insert(b.end(), text.begin(), text.end());
  b.push_back(0);
  // The tail follows the text directly, so its place moves with the text length and its fields are
  // counted back from the end E of the answer.
  Bytes tail(28, 0);
  for (int i = 0; i < 7; ++i) tail[i] = static_cast<uint8_t>(0x70 + i);
  // The lifetime sits in four bytes, low byte first, from E - 20. The cast to unsigned makes the
  // shifts of -1 give four 0xFF bytes.
  for (int i = 0; i < 4; ++i)
    tail[8 + i] = static_cast<uint8_t>(static_cast<uint32_t>(lifetime) >> (8 * i));
  tail[17] = 0x31;  // E - 11
  tail[18] = 0x32;  // E - 10
  tail[20] = 0x33;  // E - 8
  tail[27] = static_cast<uint8_t>(last);
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

TEST(ProtocolBinaryLogin, AnswerFields) {
  const Bytes a = loginAnswer("40;12;3;7;5;TYPE=3;", 5, 'P');
  MediaDataRec rec;
  BinaryFamilyConfig cfg{};
  ASSERT_EQ(ParseBinaryLoginAnswer(a.data(), static_cast<uint32_t>(a.size()), rec, cfg), 1);
  // The token is 16 bytes, but the string ends after 15: the last place holds the terminator, so
  // the "P" is lost.
  EXPECT_EQ(std::string(rec.chSessionId), "ABCDEFGHIJKLMNO");
  EXPECT_EQ(rec.dwLegacyUserLevel, 40u);
  EXPECT_EQ(cfg.bSerialDeviceType, 12);
  EXPECT_EQ(cfg.bLoginValue2, 3);
  EXPECT_EQ(cfg.bSerialAddress, 7);
  EXPECT_EQ(cfg.bLoginValue4, 5);
  // The answer contains no 2400 and cfg starts zeroed, so the parser sets both rates itself.
  EXPECT_EQ(cfg.dwBaudRate, 2400u);
  EXPECT_EQ(cfg.dwBaudRate2, 2400u);
  EXPECT_EQ(cfg.baLoginTail[0], 0x70);
  EXPECT_EQ(cfg.baLoginTail[6], 0x76);
  // A lifetime of 5 is stored as 5 * 60 = 300 seconds.
  EXPECT_EQ(cfg.nLifeTimeSeconds, 300);
  EXPECT_EQ(cfg.wTailValue1, 0x31);
  EXPECT_EQ(cfg.wTailValue2, 0x32);
  EXPECT_EQ(cfg.bTailValue3, 0x33);
  EXPECT_EQ(rec.bVideoSystem, 1);
}

TEST(ProtocolBinaryLogin, VideoSystemLifetimeAndShortAnswers) {
  struct Case {
    const char* name;
    std::string text;
    int32_t lifetime;
    char last;
    int result;
    uint8_t videoSystem;  // starts at 7
    int32_t seconds;
  };
  // A lifetime of -1 is kept as it is instead of becoming -60, while 2 gives 120.
  const Case cases[] = {
      {"ntsc", "1;0;0;0;0;TYPE=3;", -1, 'N', 1, 0, -1},
      {"type named, unknown system", "1;0;0;0;0;TYPE=3;", 1, 'X', 0, 7, 0},
      {"no type: last byte not read", "1;0;0;0;0;", 2, 'X', 1, 7, 120},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes a = loginAnswer(c.text, c.lifetime, c.last);
    MediaDataRec rec;
    // 7 is neither the 0 set for "N" nor the 1 set for "P", so a field the parser did not write
    // can be told apart.
    rec.bVideoSystem = 7;
    BinaryFamilyConfig cfg{};
    EXPECT_EQ(ParseBinaryLoginAnswer(a.data(), static_cast<uint32_t>(a.size()), rec, cfg),
              c.result);
    EXPECT_EQ(rec.bVideoSystem, c.videoSystem);
    // The seconds in the refused row are a filler and are not compared.
    if (c.result == 1) {
      EXPECT_EQ(cfg.nLifeTimeSeconds, c.seconds);
    }
  }
  // Too short to hold the token, the text and the tail: refused, nothing read.
  const Bytes shortAnswer(43, 'N');
  MediaDataRec rec;
  BinaryFamilyConfig cfg{};
  // The token and the tail alone take 16 + 28 = 44 bytes, so 43 is the longest length that has to
  // be refused.
  EXPECT_EQ(ParseBinaryLoginAnswer(shortAnswer.data(), 43, rec, cfg), 0);
  EXPECT_EQ(rec.chSessionId[0], 0);
}

TEST(ProtocolBinaryPicture, Header) {
  const Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 1, 2, 3};
  Bytes r = legacytest::binaryPicture(jpeg, 320, 240, static_cast<uint16_t>(jpeg.size()));
  MediaDataRec rec;
  ASSERT_EQ(ParseBinaryPictureHeader(r.data(), static_cast<uint32_t>(r.size()), rec), 1);
  EXPECT_EQ(rec.dwHdrPayloadLen, jpeg.size());
  EXPECT_EQ(rec.wHdrLength, 32);
  // The record length counts the header too: 32 + 7 = 39.
  EXPECT_EQ(rec.dwHdrRecordLen, 32 + jpeg.size());
  EXPECT_EQ(rec.wVideoWidth, 320);
  EXPECT_EQ(rec.wVideoHeight, 240);
  EXPECT_EQ(rec.bHdrSubInfo, 7);
  EXPECT_EQ(rec.baHdrIdent[0], 0xA0);
  EXPECT_EQ(rec.bStatusMaskBValid, 1);
  EXPECT_EQ(rec.dwHdrExtra, 9u);
  EXPECT_EQ(rec.bQuality, 2);

  // The record length is 16 bits: a payload of 65530 gives 26.
  Bytes big = legacytest::binaryPicture(jpeg, 1, 1, 65530);
  ASSERT_EQ(ParseBinaryPictureHeader(big.data(), static_cast<uint32_t>(big.size()), rec), 1);
  // 32 + 65530 = 65562, and less 65536 that is 26.
  EXPECT_EQ(rec.dwHdrRecordLen, 26u);

  // Flags without both alarm bits, a missing marker, a missing JPEG start, too few bytes.
  r[28] = 0x02;
  ASSERT_EQ(ParseBinaryPictureHeader(r.data(), static_cast<uint32_t>(r.size()), rec), 1);
  EXPECT_EQ(rec.bStatusMaskBValid, 0);
  // Each broken record starts from a fresh copy of r, so one change at a time causes the refusal.
  Bytes bad = r;
  bad[2] = '+';
  EXPECT_EQ(ParseBinaryPictureHeader(bad.data(), static_cast<uint32_t>(bad.size()), rec), 0);
  bad = r;
  bad[33] = 0xD9;
  EXPECT_EQ(ParseBinaryPictureHeader(bad.data(), static_cast<uint32_t>(bad.size()), rec), 0);
  // The picture starts at byte 32 with FF D8; 33 bytes end between those two.
  EXPECT_EQ(ParseBinaryPictureHeader(r.data(), 33, rec), 0);
}

TEST(ProtocolBinaryPicture, AdjustmentUnits) {
  struct Case {
    uint8_t percent;
    int8_t hue;
    uint8_t saturation, brightness;
  };
  // The units follow whole-number arithmetic: hue is percent * 180 / 100 - 90, saturation percent
  // * 192 / 100, brightness 27 + 2 * percent. For 99 that is 178 - 90 = 88, 190 and 225. A percent
  // above 100 counts as 100.
  const Case cases[] = {{0, -90, 0, 27},
                        {50, 0, 96, 127},
                        {99, 88, 190, 225},
                        {100, 90, 192, 227},
                        {200, 90, 192, 227}};
  for (const Case& c : cases) {
    // The third byte has no device unit and must pass through unchanged.
    uint8_t record[4] = {c.percent, c.percent, 0x11, c.percent};
    PictureAdjustToDevice(record);
    EXPECT_EQ(static_cast<int8_t>(record[0]), c.hue) << int(c.percent);
    EXPECT_EQ(record[1], c.saturation) << int(c.percent);
    EXPECT_EQ(record[2], 0x11);
    EXPECT_EQ(record[3], c.brightness) << int(c.percent);
  }
  uint8_t zero[4] = {};
  PictureAdjustToDevice(zero);
  EXPECT_EQ(zero[0], 0xA6);  // -90 as the device reads it

  // The device answers with three bytes, so the third of the record is kept. Backwards: (90 + 90)
  // * 100 / 180 = 100, 96 * 100 / 192 = 50 and (127 - 27) / 2 = 50.
  const uint8_t answer[3] = {90, 96, 127};
  uint8_t record[4] = {1, 2, 0x33, 4};
  PictureAdjustFromDevice(answer, record);
  EXPECT_EQ(record[0], 100);
  EXPECT_EQ(record[1], 50);
  EXPECT_EQ(record[2], 0x33);
  EXPECT_EQ(record[3], 50);
}

}  // namespace
}  // namespace streamcore
