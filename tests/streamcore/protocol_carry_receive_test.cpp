/*
 * Checks the receive step that puts bytes carried over from an earlier read at the front of the
 * receive area, reads more behind them, and later sets aside what follows a finished record. The
 * fixture owns both buffers and the counters; the stream it hands out works on these, so the tests
 * inspect the fixture after each call. A lambda stands for the socket: its return value is the
 * byte count, zero or an error.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "streamcore/protocol/base/carry_receive.h"

namespace streamcore {
namespace {

// A receive area of 6000 bytes with its carry, fed by a scripted read.
struct Areas {
  std::vector<uint8_t> area = std::vector<uint8_t>(6000, 0);
  std::vector<uint8_t> carry = std::vector<uint8_t>(kRecvCarryArea, 0);
  RecvCounters c{};
  CarryStream stream() {
    return {area.data(), static_cast<uint32_t>(area.size()), carry.data(), c};
  }
  // Leaves the state an earlier call would have left; the length does not count the terminator.
  void holdCarry(const char* text) {
    c.dwCarryLen = static_cast<uint32_t>(std::strlen(text));
    std::memcpy(carry.data(), text, c.dwCarryLen);
  }
  std::string held() const { return std::string(area.begin(), area.begin() + c.dwRecvLen); }
};

TEST(CarryReceive, ReadsAppendBehindTheCarriedBytes) {
  Areas a;
  a.holdCarry("abc");
  bool sawHeld = false;
  // dst already points behind "abc", so the two bytes written there complete "abcde".
  const CarryRead r = ReceiveWithCarry(a.stream(), [&](uint8_t* dst, bool held) -> long {
    sawHeld = held;
    std::memcpy(dst, "de", 2);
    return 2;
  });
  EXPECT_EQ(r, CarryRead::Read);
  EXPECT_TRUE(sawHeld);
  EXPECT_EQ(a.held(), "abcde");
  EXPECT_EQ(a.c.dwCarryLen, 0u);
}

TEST(CarryReceive, WhatAReadThatBringsNothingLeaves) {
  struct Case {
    const char* name;
    const char* carried;
    long got;
    CarryRead expected;
    const char* held;
  };
  const Case cases[] = {
      {"carried bytes are still worked on", "xyz", 0, CarryRead::Read, "xyz"},
      {"nothing carried, nothing read", "", 0, CarryRead::Nothing, ""},
      {"a socket error with nothing carried", "", -1, CarryRead::Fail, ""},
      {"a socket error with bytes carried", "xyz", -1, CarryRead::Fail, "xyz"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Areas a;
    a.holdCarry(k.carried);
    EXPECT_EQ(ReceiveWithCarry(a.stream(), [&](uint8_t*, bool) { return k.got; }), k.expected);
    // The carried bytes reach the area before the read result counts, so "xyz" is held even after
    // an error.
    EXPECT_EQ(a.held(), k.held);
  }
}

TEST(CarryReceive, MoreHeldThanTheAreaFailsBeforeAnyRead) {
  Areas a;
  // One more than the 6000 bytes of the area, so there is no room to read into.
  a.c.dwRecvLen = 6001;
  bool read = false;
  EXPECT_EQ(ReceiveWithCarry(a.stream(),
                             [&](uint8_t*, bool) {
                               read = true;
                               return 1L;
                             }),
            CarryRead::Fail);
  EXPECT_FALSE(read);
}

TEST(CarryReceive, TheBytesAfterARecordWaitInTheCarry) {
  Areas a;
  std::memcpy(a.area.data(), "recordNEXT", 10);
  a.c.dwRecvLen = 10;
  a.c.dwPacketLen = 6;
  ASSERT_TRUE(KeepCarry(a.stream(), false));
  EXPECT_EQ(a.held(), "record");
  EXPECT_EQ(std::string(a.carry.begin(), a.carry.begin() + a.c.dwCarryLen), "NEXT");

  // A datagram is one record: what follows it is dropped.
  a.c.dwRecvLen = 10;
  // The first call cut the length to 6 and left 4 carried bytes, so the length is set again and
  // the carry must now drop to 0.
  ASSERT_TRUE(KeepCarry(a.stream(), true));
  EXPECT_EQ(a.c.dwCarryLen, 0u);
  EXPECT_EQ(a.c.dwRecvLen, 6u);
}

TEST(CarryReceive, AWholeReadAfterARecordIsRefused) {
  // The two values sit on either side of the limit. On refusal the received length stays as it
  // was, instead of being cut to the record.
  for (const uint32_t rest : {kCarryReadSize - 1, kCarryReadSize}) {
    SCOPED_TRACE(rest);
    Areas a;
    a.c.dwPacketLen = 100;
    a.c.dwRecvLen = 100 + rest;
    EXPECT_EQ(KeepCarry(a.stream(), false), rest < kCarryReadSize);
    EXPECT_EQ(a.c.dwRecvLen, rest < kCarryReadSize ? 100u : 100u + rest);
  }
}

}  // namespace
}  // namespace streamcore
