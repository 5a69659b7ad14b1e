// Talk-back on a current device's reader: the Audio.cgi request that opens the
// audio connection, and the blocks sent on it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "protocol_devsim.h"
#include "streamcore/protocol/cgi/cgi_live_reader.h"

namespace streamcore {
namespace {

using platform::net::kNoSocket;
using protocol_test::DevSim;
using protocol_test::pointAt;

struct Talk {
  CgiLiveReader reader;
  MediaDataRec* rec = nullptr;
  explicit Talk(uint16_t port, uint16_t type = 17) {
    EXPECT_EQ(reader.Init(), 1);
    rec = reader.pMediaDataHolder->pMediaDataRec.get();
    pointAt(*rec, port, "admin", "1234");
    rec->wWebServer = type;
  }
  MediaDataHolder& holder() { return *reader.pMediaDataHolder; }
};

// All the bytes the simulator's audio endpoint received, once `want` of them
// are there (or the wait for the simulator's records has run out).
std::string received(const DevSim& sim, size_t want) {
  std::string all;
  for (int i = 0; i < protocol_test::kPeerWaitMs / 10; ++i) {
    all.clear();
    for (const auto& r : sim.requests()) {
      if (r.method != "TALK") continue;
      for (size_t k = 0; k + 1 < r.bytes.size(); k += 2) {
        all.push_back(static_cast<char>(std::stoi(r.bytes.substr(k, 2), nullptr, 16)));
      }
    }
    if (all.size() >= want) break;
    usleep(10000);
  }
  return all;
}

TEST(ProtocolTalkBack, OpensTheAudioConnectionAndSendsBlocksUnchanged) {
  DevSim sim;
  Talk t(sim.port());
  ASSERT_EQ(t.reader.OpenAudioOut(t.holder()), 1);
  EXPECT_EQ(t.rec->hCmdSocket, kNoSocket);
  ASSERT_NE(t.rec->hAudioOutSocket, kNoSocket);
  auto requests = sim.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/cgi-bin/supervisor/Audio.cgi");
  EXPECT_EQ(requests[0].body, "action=transmit&mode=mono&sample_bits=8&sample_rate=8000");

  std::vector<uint8_t> block(1000);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 3);
  ASSERT_EQ(t.reader.ComposeAudioOutFrame(t.holder(), block.data(), 1000), 1);
  EXPECT_EQ(t.rec->bLastTalkBackByte, block.back());
  EXPECT_EQ(received(sim, 1000), std::string(block.begin(), block.end()));
  EXPECT_EQ(t.reader.ComposeAudioOutFrame(t.holder(), nullptr, 1000), 0);
  platform::net::closeSocket(t.rec->hAudioOutSocket);
}

// A channel that is not the one the user talks to keeps its connection busy with
// silence repeating the last byte sent: 1000 bytes, 500 for type 23.
TEST(ProtocolTalkBack, OtherChannelsSendSilenceOfTheLastByte) {
  for (uint16_t type : {17, 23}) {
    SCOPED_TRACE(type);
    DevSim sim;
    Talk t(sim.port(), type);
    ASSERT_EQ(t.reader.OpenAudioOut(t.holder()), 1);
    const uint8_t first[4] = {1, 2, 3, 0x5A};
    ASSERT_EQ(t.reader.ComposeAudioOutFrame(t.holder(), first, sizeof first), 1);
    t.rec->bTalkBackOther = 1;
    const uint8_t voice[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    ASSERT_EQ(t.reader.ComposeAudioOutFrame(t.holder(), voice, sizeof voice), 1);
    t.rec->bTalkBackOther = 0;
    // An empty block is silence too.
    ASSERT_EQ(t.reader.ComposeAudioOutFrame(t.holder(), voice, 0), 1);
    const size_t silence = type == 23 ? 500 : 1000;
    const std::string got = received(sim, 4 + 2 * silence);
    ASSERT_EQ(got.size(), 4 + 2 * silence);
    EXPECT_EQ(got.substr(0, 4), std::string("\x01\x02\x03\x5A", 4));
    EXPECT_EQ(got.substr(4), std::string(2 * silence, '\x5A'));
    platform::net::closeSocket(t.rec->hAudioOutSocket);
  }
  // Before anything was sent the silence is zeros.
  DevSim sim;
  Talk t(sim.port());
  ASSERT_EQ(t.reader.OpenAudioOut(t.holder()), 1);
  t.rec->bTalkBackOther = 1;
  const uint8_t any = 7;
  ASSERT_EQ(t.reader.ComposeAudioOutFrame(t.holder(), &any, 1), 1);
  EXPECT_EQ(received(sim, 1000), std::string(1000, '\0'));
  platform::net::closeSocket(t.rec->hAudioOutSocket);
}

TEST(ProtocolTalkBack, RefusedRequestOpensNothing) {
  DevSim refusing({R"(faults=[{"path":"Audio.cgi","kind":"401"}])"});
  Talk t(refusing.port());
  EXPECT_EQ(t.reader.OpenAudioOut(t.holder()), 0);
  EXPECT_EQ(t.rec->hAudioOutSocket, kNoSocket);
  EXPECT_EQ(t.rec->hCmdSocket, kNoSocket);
  const uint8_t block[4] = {1, 2, 3, 4};
  EXPECT_EQ(t.reader.ComposeAudioOutFrame(t.holder(), block, 4), 0);

  // A device that answers with an error line instead of "0" and "OK".
  DevSim erring({R"(faults=[{"path":"Audio.cgi","kind":"error_answer"}])"});
  Talk wrong(erring.port());
  EXPECT_EQ(wrong.reader.OpenAudioOut(wrong.holder()), -1);
  EXPECT_EQ(wrong.rec->hAudioOutSocket, kNoSocket);
}

TEST(ProtocolTalkBack, BrokenConnectionReportsZero) {
  DevSim sim;
  Talk t(sim.port());
  ASSERT_EQ(t.reader.OpenAudioOut(t.holder()), 1);
  shutdown(t.rec->hAudioOutSocket, SHUT_WR);
  const uint8_t block[4] = {1, 2, 3, 4};
  EXPECT_EQ(t.reader.ComposeAudioOutFrame(t.holder(), block, 4), 0);
  platform::net::closeSocket(t.rec->hAudioOutSocket);
}

}  // namespace
}  // namespace streamcore
