// The older families' command translators against the device simulator: the
// video server's configuration records read and written whole, and the binary
// devices' queries and picture adjustment in their own units.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "protocol_devsim.h"
#include "streamcore/protocol/binary/binary_live_reader.h"
#include "streamcore/protocol/server/server_live_reader.h"

namespace streamcore {
namespace {

using protocol_test::DevSim;

struct ServerRequests : ::testing::Test {
  DevSim sim{{"login.fields.Product-ID=\"842\"", "server={}"}};
  ServerLiveReader reader;
  ServerCommandTranslator* translator = nullptr;

  void SetUp() override {
    ASSERT_NE(sim.port(), 0);
    ASSERT_EQ(reader.Init(), 1);
    MediaDataRec& rec = *reader.pMediaDataHolder->pMediaDataRec;
    protocol_test::pointAt(rec, sim.port(), "admin", "1234");
    rec.wWebServer = 1;
    std::snprintf(rec.chSessionId, sizeof rec.chSessionId, "5A3C9E01");
    translator = dynamic_cast<ServerCommandTranslator*>(reader.pCommandTranslator.get());
    ASSERT_NE(translator, nullptr);
  }
  MediaDataHolder& holder() { return *reader.pMediaDataHolder; }
};

TEST_F(ServerRequests, RecordsAreReadAndWrittenWhole) {
  // A record written goes out as the request body and reads back the same.
  std::vector<uint8_t> dns(12);
  for (size_t i = 0; i < dns.size(); ++i) dns[i] = static_cast<uint8_t>(0x30 + i);
  ASSERT_EQ(translator->ParseAnswer(holder(), kServerCategoryDns, dns.data(), 12), 1);
  std::vector<uint8_t> back(12, 0xEE);
  uint32_t size = 12;
  ASSERT_EQ(translator->SendRequest(holder(), kServerCategoryDns, back.data(), &size), 1);
  EXPECT_EQ(size, 12u);
  EXPECT_EQ(back, dns);

  // A record of another size than asked is refused and left alone.
  std::vector<uint8_t> shorter(16, 0xEE);
  size = 16;
  EXPECT_EQ(translator->SendRequest(holder(), kServerCategoryDns, shorter.data(), &size), 0);
  EXPECT_EQ(size, 16u);
  EXPECT_EQ(shorter, std::vector<uint8_t>(16, 0xEE));
  // One larger than the caller's buffer is not copied either, and is no success
  // that would let the untouched record be written back.
  std::vector<uint8_t> small(4, 0xEE);
  size = 4;
  EXPECT_EQ(translator->SendRequest(holder(), kServerCategoryDns, small.data(), &size), 0);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(small, std::vector<uint8_t>(4, 0xEE));

  // The online users come in whatever length the server has.
  char users[64] = {};
  size = sizeof users;
  ASSERT_EQ(translator->SendRequest(holder(), kServerCategoryOnlineUsers, users, &size), 1);
  EXPECT_EQ(size, 6u);
  EXPECT_STREQ(users, "admin");

  // What the requests looked like on the wire.
  std::vector<protocol_test::RecordedRequest> got = sim.requests();
  ASSERT_GE(got.size(), 5u);
  EXPECT_EQ(got[0].path, "/SetSysCfg.cgi");
  EXPECT_EQ(got[0].query, "Option=DNS&Refresh=True&SessionID=5A3C9E01");
  EXPECT_EQ(got[0].body, std::string(dns.begin(), dns.end()));
  EXPECT_EQ(got[1].query, "Option=DNS&Size=12&SessionID=5A3C9E01");
  EXPECT_EQ(got[4].path, "/GetOnlineUser.cgi");
  EXPECT_EQ(got[4].query, "Size=64&SessionID=5A3C9E01");
}

TEST_F(ServerRequests, CameraBranchesAndRequestsWithoutAServer) {
  uint8_t branch[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(translator->ParseAnswer(holder(), 17, branch, sizeof branch), 1);
  uint32_t size = sizeof branch;
  ASSERT_EQ(translator->SendRequest(holder(), 18, branch, &size), 1);
  std::vector<protocol_test::RecordedRequest> got = sim.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].path, "/SetCameraCfg.cgi");
  EXPECT_EQ(got[0].query, "Branch=PRESET&Size=8&SessionID=5A3C9E01");
  EXPECT_EQ(got[0].body, "");
  EXPECT_EQ(got[1].path, "/GetCameraCfg.cgi");
  EXPECT_EQ(got[1].query, "Branch=CRUISE&Size=8&SessionID=5A3C9E01");

  // Indexes outside the table send nothing; a wrong session is refused.
  EXPECT_EQ(translator->SendRequest(holder(), kServerCategoryCount, branch, &size), 0);
  EXPECT_EQ(translator->ParseAnswer(holder(), -1, branch, 8), 0);
  std::snprintf(holder().pMediaDataRec->chSessionId, 64, "OTHER");
  EXPECT_EQ(translator->SendRequest(holder(), kServerCategoryInf, branch, &size), 0);
  EXPECT_EQ(sim.requests().size(), 3u);
}

struct BinaryRequests : ::testing::Test {
  DevSim sim{{"binary={\"picture\": [90, 96, 127]}"}};
  BinaryLiveReader reader;
  CommandTranslator* translator = nullptr;

  void SetUp() override {
    ASSERT_NE(sim.port(), 0);
    ASSERT_EQ(reader.Init(), 1);
    MediaDataRec& rec = *reader.pMediaDataHolder->pMediaDataRec;
    protocol_test::pointAt(rec, sim.port(), "admin", "1234");
    rec.wWebServer = 3;
    std::memcpy(rec.chSessionId, "TOKEN0123456789", 15);
    translator = reader.pCommandTranslator.get();
  }
  MediaDataHolder& holder() { return *reader.pMediaDataHolder; }
};

TEST_F(BinaryRequests, PictureAdjustmentInTheDevicesUnits) {
  uint8_t record[4] = {0, 0, 0x77, 0};
  uint32_t size = sizeof record;
  ASSERT_EQ(translator->SendRequest(holder(), kBinaryQueryPicture, record, &size), 1);
  EXPECT_EQ(record[0], 100);
  EXPECT_EQ(record[1], 50);
  EXPECT_EQ(record[2], 0x77);
  EXPECT_EQ(record[3], 50);
  EXPECT_EQ(size, 4u);

  const uint8_t percent[4] = {0, 100, 9, 50};
  ASSERT_EQ(translator->ParseAnswer(holder(), kBinarySetPicture, percent, sizeof percent), 1);
  EXPECT_EQ(percent[0], 0);  // the caller's record is left as given
  std::vector<protocol_test::RecordedRequest> got = sim.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].path, "5");
  EXPECT_EQ(got[1].query, "TOKEN0123456789");
  // -90 (0xA6), 192, 127 and 127 x 90 / 127.
  EXPECT_EQ(got[1].body.substr(0, 5), std::string("\xA6\xC0\x7F\x5A\0", 5));
  // The device stored them: a query reads the same percentages back.
  size = sizeof record;
  ASSERT_EQ(translator->SendRequest(holder(), kBinaryQueryPicture, record, &size), 1);
  EXPECT_EQ(record[0], 0);
  EXPECT_EQ(record[1], 100);
  EXPECT_EQ(record[3], 50);

  // Other write types send nothing.
  EXPECT_EQ(translator->ParseAnswer(holder(), kBinarySerialCommand, percent, 4), 1);
  EXPECT_EQ(sim.requests().size(), 3u);
}

TEST_F(BinaryRequests, ScrambledAndPlainAnswers) {
  char text[64] = {};
  uint32_t size = sizeof text;
  ASSERT_EQ(translator->SendRequest(holder(), kBinaryScrambledQuery, text, &size), 1);
  EXPECT_EQ(std::string(text, size), "MODEL=863Z;VERSION=1.2;");
  // An empty answer is no answer; a wrong token is refused by the device.
  size = sizeof text;
  EXPECT_EQ(translator->SendRequest(holder(), 9, text, &size), 0);
  std::memcpy(holder().pMediaDataRec->chSessionId, "WRONG", 5);
  EXPECT_EQ(translator->SendRequest(holder(), kBinaryScrambledQuery, text, &size), 0);
}

}  // namespace
}  // namespace streamcore
