/*
 * Runs the text parsers and byte-order helpers over small tables of inputs. Output is filled with
 * a nonzero pattern before most parser calls, so a byte that was cleared can be told from one that
 * was never touched. The parsers differ in this: the comma list leaves unused bytes alone, while
 * the hex and byte-list parsers zero the rest of their count. The remaining tests fix byte order,
 * odd lengths and checksum wrap-around.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "streamcore/protocol/base/byte_util.h"

namespace streamcore {
namespace {

TEST(ByteUtil, ToUpperTouchesOnlyLettersWithinLength) {
  // Length 8 ends just after the 0xE9 byte, so that byte is in range but stays as it is because it
  // is no ASCII letter, and the q lies outside.
  char text[] = "abc-xyz\xe9q";
  EXPECT_EQ(ToUpperInPlace(text, 8), 1);
  EXPECT_STREQ(text, "ABC-XYZ\xe9q");
}

TEST(ByteUtil, BitTextToMask) {
  struct Case {
    const char* text;
    uint16_t mask;
    int result;
  };
  // The first character is the top bit, so "0101" gives 0x4000 + 0x1000. A character other than 0
  // or 1 still uses up a position as a zero bit, and a 17th character fails the call.
  const Case cases[] = {
      {"1000000000000001", 0x8001, 1}, {"1", 0x8000, 1},   {"0101", 0x5000, 1}, {"", 0, 1},
      {"11111111111111111", 0, 0},     {"1x1", 0xA000, 1},
  };
  for (const Case& c : cases) {
    // The nonzero start proves that the mask is also cleared for empty and overlong text.
    uint16_t mask = 0xBEEF;
    EXPECT_EQ(BitTextToMask(c.text, std::strlen(c.text), mask), c.result) << c.text;
    EXPECT_EQ(mask, c.mask) << c.text;
  }
}

TEST(ByteUtil, CommaListToBytes) {
  struct Case {
    const char* text;
    std::vector<uint8_t> expected;  // the first bytes; the rest keep their 0xEE fill
  };
  // Values keep their low eight bits (256 becomes 0, -1 becomes 255), and items after the
  // sixteenth are dropped, which the last four bytes of the array would reveal.
  const Case cases[] = {
      {"1,2,3", {1, 2, 3}},
      {"255,256,-1", {255, 0, 255}},
      {"12", {12}},
      {"123456", {}},  // six characters without a comma: not a list
      {"1,,7", {1, 0, 7}},
      {"1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18",
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
  };
  for (const Case& c : cases) {
    std::array<uint8_t, 20> out;
    out.fill(0xEE);
    CommaListToBytes(c.text, out.data());
    for (size_t i = 0; i < out.size(); ++i) {
      const uint8_t want = i < c.expected.size() ? c.expected[i] : 0xEE;
      EXPECT_EQ(out[i], want) << c.text << " at " << i;
    }
  }
}

TEST(ByteUtil, HexTextToBytes) {
  struct Case {
    const char* text;
    char separator;
    size_t count;
    std::vector<uint8_t> expected;  // all `count` bytes
  };
  const Case cases[] = {
      {"00:1a:2B:ff", ':', 4, {0x00, 0x1A, 0x2B, 0xFF}},
      {"001a2bff", ':', 4, {0x00, 0x1A, 0x2B, 0xFF}},
      {"0102030405", '-', 3, {1, 2, 3}},  // never beyond count
      {"ab-c", '-', 3, {0xAB, 0x0C, 0}},  // a lone last digit
      {"12zz34", '-', 3, {0x12, 0, 0}},   // stops at a stray character
      {"", ':', 2, {0, 0}},
  };
  for (const Case& c : cases) {
    // The extra byte is a guard against writing past count.
    std::vector<uint8_t> out(c.count + 1, 0xEE);
    EXPECT_EQ(HexTextToBytes(c.text, out.data(), c.count, c.separator), 1);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + c.count), c.expected) << c.text;
    EXPECT_EQ(out[c.count], 0xEE) << c.text;
  }
}

TEST(ByteUtil, ParseByteList) {
  struct Case {
    const char* text;
    char separator;
    size_t count;
    std::vector<uint8_t> expected;
  };
  // A value over 255 wraps (300 - 256 = 44), and a field that is no number counts as 0 without
  // ending the parse.
  const Case cases[] = {
      {"192.168.0.1", '.', 4, {192, 168, 0, 1}},
      {"1.2.3.4.5", '.', 4, {1, 2, 3, 4}},
      {"7", '.', 4, {7, 0, 0, 0}},
      {"", '.', 3, {0, 0, 0}},
      {"300;x;2", ';', 3, {44, 0, 2}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> out(c.count + 1, 0xEE);
    EXPECT_EQ(ParseByteList(c.text, out.data(), c.count, c.separator), 1);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + c.count), c.expected) << c.text;
    EXPECT_EQ(out[c.count], 0xEE) << c.text;
  }
}

TEST(ByteUtil, EndianHelpers) {
  uint8_t b[6] = {};
  common::putLe32(b, 0x11223344);
  common::putLe16(b + 4, 0xA1B2);
  const uint8_t want[6] = {0x44, 0x33, 0x22, 0x11, 0xB2, 0xA1};
  EXPECT_EQ(std::memcmp(b, want, 6), 0);
  // Reading little-endian bytes back as big-endian must reverse the value, which ties both helper
  // families to one layout.
  EXPECT_EQ(common::getBe32(b), 0x44332211u);
  EXPECT_EQ(common::getBe16(b + 4), 0xB2A1);
}

TEST(ByteUtil, SwapBytes16LeavesOddTail) {
  uint8_t b[7] = {1, 2, 3, 4, 5, 6, 7};
  EXPECT_EQ(SwapBytes16(b, 5), 1);
  const uint8_t want[7] = {2, 1, 4, 3, 5, 6, 7};
  EXPECT_EQ(std::memcmp(b, want, 7), 0);
}

TEST(ByteUtil, Checksum16) {
  const uint8_t b[] = {0x01, 0x02, 0x03, 0xFF, 0xFF, 0xFF};
  struct Case {
    // The end is exclusive and comes before the start, as in the call's argument order.
    int end;
    int start;
    uint16_t sum;
  };
  // Pairs are summed as little-endian words: bytes 01 02 form 0x0201. An odd end adds its last
  // byte as a low byte, and the full range sums to 0x20103, kept as 0x0103.
  const Case cases[] = {
      {3, 0, 0x0204},  // 0x0201 + 0x03
      {2, 0, 0x0201},
      {2, 1, 0},                                   // fewer than two bytes and an even end
      {1, 0, 0x01},                                // odd end: the byte alone
      {3, 1, 0x0204},                              // start rounds down to even
      {6, 0, uint16_t(0x0201 + 0xFF03 + 0xFFFF)},  // wraps modulo 65536
      {0, 4, 0},                                   // reversed range
  };
  for (const Case& c : cases)
    EXPECT_EQ(Checksum16(b, c.end, c.start), c.sum) << c.start << ".." << c.end;
}

}  // namespace
}  // namespace streamcore
