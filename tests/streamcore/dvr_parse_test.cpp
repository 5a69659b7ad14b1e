// The family-2 recorder's frame header and device-information answer, and the
// firmware-version comparison the family-2 code decides by.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "streamcore/protocol/dvr/dvr_device_info.h"
#include "streamcore/protocol/dvr/dvr_header.h"
#include "streamcore/protocol/dvr/legacy_helpers.h"

namespace {

using namespace streamcore;

// The recorder's numbers are little-endian. Bytes are pushed lowest first by shifting, so the test
// data do not depend on the machine's own byte order: 1000 goes in as E8 03 00 00.
void putU32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void putU16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}

TEST(DvrHeader2, FieldsInFlagOrder) {
  // Every field present: 60 bytes of header.
  std::vector<uint8_t> h;
  putU32(h, 0x3FFF);
  putU32(h, 1000);                                     // payload length
  for (int i = 0; i < 32; ++i) h.push_back(0xA0 + i);  // identification
  putU16(h, 0xEEEE);                                   // reserved
  h.push_back(7);                                      // info
  h.push_back(3);                                      // quality
  putU32(h, 200);                                      // 200 x 5 ms
  h.push_back(9);                                      // sub info
  putU16(h, 0x1234);                                   // mask B
  putU16(h, 0x5678);                                   // mask A
  putU16(h, 0xEEEE);                                   // reserved
  h.push_back(0x42);                                   // extra
  // 2009-03-01 10:05:07
  putU32(h, (9u << 26) | (3u << 22) | (1u << 17) | (10u << 12) | (5u << 6) | 7u);
  // 4 flags + 4 length + 32 identification + 2 reserved + 1 info + 1 quality + 4 time + 1 sub info
  // + 2 mask B + 2 mask A + 2 reserved + 1 extra + 4 date = 60. The check guards the test's own
  // data before the parser is blamed for anything.
  ASSERT_EQ(h.size(), 60u);

  MediaDataRec rec;
  ASSERT_EQ(ParseDvrHeader2(h.data(), h.size(), rec), 1);
  EXPECT_EQ(rec.dwHdrFlags, 0x3FFFu);
  EXPECT_EQ(rec.wHdrLength, 60);
  EXPECT_EQ(rec.dwHdrPayloadLen, 1000u);
  // The record length is header plus payload, 60 + 1000. The reserved 0xEEEE fields have to be
  // stepped over, or each field behind them would be read two bytes early.
  EXPECT_EQ(rec.dwHdrRecordLen, 1060u);
  EXPECT_EQ(rec.baHdrIdent[0], 0xA0);
  EXPECT_EQ(rec.baHdrIdent[31], 0xA0 + 31);
  EXPECT_EQ(rec.bHdrInfo, 7);
  EXPECT_EQ(rec.bQuality, 3);
  EXPECT_EQ(rec.dwImageCurrTimeStamp, 1000u);
  EXPECT_EQ(rec.bHdrSubInfo, 9);
  EXPECT_EQ(rec.bStatusMaskBValid, 1);
  EXPECT_EQ(rec.wStatusMaskB, 0x1234);
  EXPECT_EQ(rec.bStatusMaskAValid, 1);
  EXPECT_EQ(rec.wStatusMaskA, 0x5678);
  EXPECT_EQ(rec.dwHdrExtra, 0x42u);
  EXPECT_EQ(rec.bHdrExt50Flag, 1);
  EXPECT_EQ(rec.bDeviceTimeValid, 1);
  // The date is packed in 32 bits, from the top: 6 bits of years since 2000, 4 month, 5 day, 5
  // hour, 6 minute, 6 second. The 9 in the year bits therefore reads as 2009.
  EXPECT_EQ(rec.stDeviceTime.wYear, 2009);
  EXPECT_EQ(rec.stDeviceTime.wMonth, 3);
  EXPECT_EQ(rec.stDeviceTime.wDay, 1);
  EXPECT_EQ(rec.stDeviceTime.wHour, 10);
  EXPECT_EQ(rec.stDeviceTime.wMinute, 5);
  EXPECT_EQ(rec.stDeviceTime.wSecond, 7);
}

// Three results are told apart: 1 for a header taken, -1 for one whose bytes have not all arrived,
// and 0 for a record too large for the receive area. A caller can wait after -1 but not after 0.
TEST(DvrHeader2, LengthsAndRefusals) {
  struct Case {
    const char* name;
    uint32_t flags;
    uint32_t payload;
    size_t held;  // bytes given to the parser; 0 = the whole header
    int result;
    uint16_t headerLength;
  };
  // With 0x1 alone the header is 4 + 4 = 8 bytes, so a payload of kVideoRecvArea - 8 fills the
  // area exactly. Flags 0x400 and 0x1000 bring no bytes and leave the length at 8. In 32 bits
  // 0xFFFFFFFC + 8 would come out as 4, which looks like a tiny record.
  const Case cases[] = {
      {"payload length only", 0x1, 500, 0, 1, 8},
      {"no fields", 0x0, 0, 0, 1, 4},
      {"flags without fields change nothing", 0x1 | 0x400 | 0x1000, 10, 0, 1, 8},
      {"header cut before its payload length", 0x1, 500, 6, -1, 0},
      {"header cut inside its identification", 0x3, 10, 20, -1, 0},
      {"record just fits the receive area", 0x1, kVideoRecvArea - 8, 0, 1, 8},
      {"record one byte over the receive area", 0x1, kVideoRecvArea - 7, 0, 0, 0},
      // A lying length near 4 GB must not wrap into a short record.
      {"payload length that would wrap", 0x1, 0xFFFFFFFC, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> h;
    putU32(h, c.flags);
    if (c.flags & 0x1) putU32(h, c.payload);
    if (c.flags & 0x2)
      for (int i = 0; i < 32; ++i) h.push_back(0);
    const size_t held = c.held ? c.held : h.size();
    MediaDataRec rec;
    // 77 is a marker that no case yields as a record length, so finding it afterwards shows the
    // parser wrote nothing.
    rec.dwHdrRecordLen = 77;
    ASSERT_EQ(ParseDvrHeader2(h.data(), held, rec), c.result);
    if (c.result == 1) {
      EXPECT_EQ(rec.wHdrLength, c.headerLength);
      EXPECT_EQ(rec.dwHdrRecordLen, c.headerLength + ((c.flags & 1) ? c.payload : 0));
      EXPECT_EQ(rec.bHdrExt50Flag, (c.flags & 0x1000) ? 1 : 0);
      EXPECT_EQ(rec.bDeviceTimeValid, 0);
    } else {
      EXPECT_EQ(rec.dwHdrRecordLen, 77u) << "a refused header leaves the record alone";
    }
  }
}

// The result speaks of the first version: 1 means older, 0 the same, 2 newer, and -1 that the two
// cannot be compared. Characters are ranked as text, so "A000" is newer than "9999".
TEST(LegacyHelpers, VersionComparison) {
  struct Case {
    const char* a;
    const char* b;
    int result;
  };
  const Case cases[] = {
      {"1023", "1024", 1}, {"1024", "1024", 0},
      {"1046", "1035", 2}, {"10245", "1024", -1},  // not four characters: never older
      {"", "1024", -1},    {"A000", "9999", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(CompareVersion4(c.a, c.b), c.result);
  }
  // VersionOlder turns the -1 of an odd-length version into false, so such firmware goes the way
  // of firmware that is not older.
  EXPECT_FALSE(VersionOlder("10245", "1024"));
  EXPECT_TRUE(VersionOlder("1023", "1024"));
  EXPECT_EQ(IsLegacyRecorderModel("527K"), 1);
  // The model check heeds case: "527k" is not "527K".
  EXPECT_EQ(IsLegacyRecorderModel("527k"), 0);
  EXPECT_EQ(IsLegacyRecorderModel2("864Z"), 1);
}

// The parser spreads one answer over two places, the channel's record and the family
// configuration, so a test needs both back.
struct InfoResult {
  MediaDataRec rec;
  DvrFamilyConfig cfg{};
};

// Product, firmware and INF flags are set before parsing because the RETR rule reads them. Each
// call starts from a new record and a zeroed configuration, so no value can leak from one answer
// into the next.
InfoResult parseInfo(const std::string& text, const char* product = "847K",
                     const char* firmware = "1050", uint32_t infFlags = 0) {
  InfoResult r;
  std::snprintf(r.rec.chProductId, sizeof r.rec.chProductId, "%s", product);
  std::snprintf(r.rec.chFirmwareVersion, sizeof r.rec.chFirmwareVersion, "%s", firmware);
  r.rec.dwInfFlags = infFlags;
  EXPECT_EQ(ParseDvrDeviceInfo(text.data(), text.size(), r.rec, r.cfg), 1);
  return r;
}

TEST(DvrDeviceInfo, MastersSlavesAndVersions) {
  const InfoResult r = parseInfo(
      "lifetime=3600;MASTERNUM=2;MID=4;MTYPE=1;MID=6;MTYPE=5;MultiCh=1;VideoMode=1;"
      "UserLevel=10;Boot-Version=b102;5829-Version=P201;FPGA-Version=F303;"
      "SLAVENUM=3;SID=1;STYPE=1;SPROTOCOL=1;SID=2;STYPE=1;SPROTOCOL=0;SID=3;STYPE=7;");
  // Repeated keys are read in step with the count: the first MID and MTYPE belong to the first
  // master, the next pair to the second. Types are translated on the way, so MTYPE=1 is stored as
  // 11 while MTYPE=5 stays 5.
  EXPECT_EQ(r.cfg.nLifeTime, 3600);
  ASSERT_EQ(r.cfg.bMasterCount, 2);
  EXPECT_EQ(r.cfg.aMaster[0].bId, 4);
  EXPECT_EQ(r.cfg.aMaster[0].bType, 11) << "bus protocol 1 is the command table's 11";
  EXPECT_EQ(r.cfg.aMaster[0].dwBaudRate, 2400u);
  EXPECT_EQ(r.cfg.aMaster[1].bId, 6);
  EXPECT_EQ(r.cfg.aMaster[1].bType, 5);
  EXPECT_EQ(r.cfg.bMultiChannel, 1);
  EXPECT_EQ(r.rec.bVideoSystem, 1);
  EXPECT_EQ(r.rec.dwLegacyUserLevel, 20u);
  EXPECT_STREQ(r.cfg.chBootVersion, "B102") << "the whole answer is upper-cased";
  EXPECT_STREQ(r.cfg.chPartVersion, "P201");
  EXPECT_STREQ(r.cfg.chFpgaVersion, "F303");
  ASSERT_EQ(r.cfg.bSlaveCount, 3);
  EXPECT_EQ(r.cfg.aSlave[0].bId, 1);
  EXPECT_EQ(r.cfg.aSlave[0].bType, 18) << "type 11 on the P-D protocol is 18";
  EXPECT_EQ(r.cfg.aSlave[1].bType, 11);
  EXPECT_EQ(r.cfg.aSlave[2].bId, 3);
  EXPECT_EQ(r.cfg.aSlave[2].bType, 0) << "no SPROTOCOL: the type is not stored";
  EXPECT_EQ(r.cfg.aSlave[2].dwBaudRate, 2400u);
}

TEST(DvrDeviceInfo, Rules) {
  // LINKDEVICE wins over MASTERNUM.
  InfoResult r = parseInfo("LINKDEVICE=3;MASTERNUM=2;MID=4;MTYPE=1;");
  // With LINKDEVICE there is one master, of the type it names, and the MID and MTYPE that follow
  // are not used: the id stays 0 and not 4.
  EXPECT_EQ(r.cfg.bMasterCount, 1);
  EXPECT_EQ(r.cfg.aMaster[0].bType, 3);
  EXPECT_EQ(r.cfg.aMaster[0].bId, 0);

  // User levels.
  for (auto [level, code] : {std::pair{0, 4u}, {10, 20u}, {20, 40u}, {30, 60u}, {99, 60u}}) {
    // The four levels 0, 10, 20 and 30 map to 4, 20, 40 and 60, and a level off the list, such as
    // 99, gets 60.
    r = parseInfo("USERLEVEL=" + std::to_string(level) + ";");
    EXPECT_EQ(r.rec.dwLegacyUserLevel, code) << level;
  }

  // Counts beyond the places are clamped; an absent MID keeps the previous one.
  r = parseInfo("MASTERNUM=9;MID=2;MTYPE=4;SLAVENUM=200;SID=5;STYPE=1;SPROTOCOL=0;");
  // Nine masters become 2 and 200 slaves become 16, the sizes the configuration has room for. The
  // single MID=2 and MTYPE=4 serve the second master too, and the one SID=5 reaches down to the
  // sixteenth slave.
  EXPECT_EQ(r.cfg.bMasterCount, 2);
  EXPECT_EQ(r.cfg.aMaster[1].bId, 2);
  EXPECT_EQ(r.cfg.aMaster[1].bType, 4);
  EXPECT_EQ(r.cfg.bSlaveCount, 16);
  EXPECT_EQ(r.cfg.aSlave[15].bId, 5);

  // A short key is found only as a key of its own, never inside a longer one.
  r = parseInfo("SESSIONID=77;SLAVENUM=1;SID=9;STYPE=1;SPROTOCOL=1;");
  EXPECT_EQ(r.cfg.aSlave[0].bId, 9);

  // The last item may come without its ";"; a value longer than 127 is cut.
  r = parseInfo("BOOT-VERSION=" + std::string(300, 'x'));
  // Two cuts apply in turn: 300 characters to 127, then to the 19 that this field holds besides
  // its terminator.
  EXPECT_EQ(std::strlen(r.cfg.chBootVersion), 19u);
  r = parseInfo("LIFETIME=42");
  EXPECT_EQ(r.cfg.nLifeTime, 42);

  // RETR names the first master by model; newer firmware of those models honours
  // it only with relay-contact alarm inputs.
  r = parseInfo("RETR=1;", "527K", "1030");
  // RETR gives a type by model, 22 for the 527K and 19 for the 521K, and none for the 847K. At
  // firmware 1030 it counts without INF flags; at 1040 the 521K needs INF bit 0 set, otherwise its
  // type stays 0.
  EXPECT_EQ(r.cfg.aMaster[0].bType, 22);
  r = parseInfo("RETR=1;", "521K", "1040", 0);
  EXPECT_EQ(r.cfg.aMaster[0].bType, 0);
  r = parseInfo("RETR=1;", "521K", "1040", 1);
  EXPECT_EQ(r.cfg.aMaster[0].bType, 19);
  r = parseInfo("RETR=1;", "847K", "1040", 1);
  EXPECT_EQ(r.cfg.aMaster[0].bType, 0);
}

}  // namespace
