// The automatic channel sequences of multi-channel recorders, sent as
// SET_PARAMETER on a real RTSP session with the device simulator.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/rtsp/rtsp.h"
#include "platform/time/time.h"
#include "protocol_devsim.h"
#include "streamcore/protocol/cgi/cgi_live_reader.h"

namespace streamcore {
namespace {

using protocol_test::DevSim;

// Platform time runs fast so that one-second sequence periods pass in a
// millisecond; the RTSP replies get a matching allowance.
class ProtocolSequence : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(sim_.port(), 0);
    ASSERT_EQ(reader_.Init(), 1);
    rec_ = reader_.pMediaDataHolder->pMediaDataRec.get();
    protocol_test::pointAt(*rec_, sim_.port(), "admin", "1234");
    ASSERT_EQ(holder().CreateRtsp(), 1);
    std::string url = "rtsp://127.0.0.1:" + std::to_string(sim_.port()) + "/live/h264";
    int status = 0;
    ASSERT_EQ(holder().pRtsp->openRTSP(1, "admin", "1234", url.c_str(), sim_.port(), 1, 0, nullptr,
                                       0, status),
              1);
    platform::setTimeScale(1000.0);
    holder().pRtsp->setReplyTimeoutMs(5000000);
  }
  void TearDown() override { platform::setTimeScale(1.0); }

  MediaDataHolder& holder() { return *reader_.pMediaDataHolder; }

  // One due step: the first call starts the watch, the next one after the
  // period sends.
  int step() {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return reader_.SetVideoChannel(holder());
  }

  std::vector<std::string> sentChannels() {
    std::vector<std::string> out;
    for (const auto& r : sim_.requests()) {
      if (r.method == "SET_PARAMETER") out.push_back(r.body);
    }
    return out;
  }

  DevSim sim_;
  CgiLiveReader reader_;
  MediaDataRec* rec_ = nullptr;
};

TEST_F(ProtocolSequence, SingleChannelWrapsOnAFourChannelRecorder) {
  rec_->wWebServer = 45;
  rec_->bSingleSequenceOn = 1;
  rec_->nSingleSequenceSeconds = 1;
  rec_->nMultiSubChannel = 4;
  EXPECT_EQ(reader_.SetVideoChannel(holder()), 1);  // starts the watch, nothing due
  EXPECT_EQ(step(), 1);
  EXPECT_EQ(rec_->nDevcmdSubChannel, 1);
  EXPECT_EQ(rec_->nDevcmdCutMode, 0);
  // With a quad selected the single-channel sequence sends nothing.
  rec_->nDevcmdCutMode = 2;
  EXPECT_EQ(step(), 0);
  EXPECT_EQ(sentChannels(), (std::vector<std::string>{"video_ch=1\r\n"}));
}

TEST_F(ProtocolSequence, QuadSequenceStepsThroughSixteenChannels) {
  rec_->wWebServer = 39;
  rec_->bQuadSequenceOn = 1;
  rec_->nQuadSequenceSeconds = 1;
  rec_->nDevcmdCutMode = 1;
  reader_.SetVideoChannel(holder());
  std::vector<int32_t> codes;
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(step(), 1);
    codes.push_back(rec_->nDevcmdCutMode);
  }
  EXPECT_EQ(codes, (std::vector<int32_t>{2, 3, 4, 1}));
  EXPECT_EQ(sentChannels(),
            (std::vector<std::string>{"video_ch=5 6 7 8\r\n", "video_ch=9 10 11 12\r\n",
                                      "video_ch=13 14 15 16\r\n", "video_ch=1 2 3 4\r\n"}));
}

TEST_F(ProtocolSequence, RefusedStepKeepsTheSelection) {
  // The simulator refuses channel numbers above 16.
  rec_->wWebServer = 17;  // not a multi-channel type: the current channel is sent again
  rec_->bSingleSequenceOn = 1;
  rec_->nSingleSequenceSeconds = 1;
  rec_->nMultiSubChannel = 17;
  reader_.SetVideoChannel(holder());
  EXPECT_NE(step(), 1);
  EXPECT_EQ(rec_->nDevcmdCutMode, 0);
  EXPECT_EQ(sentChannels(), (std::vector<std::string>{"video_ch=17\r\n"}));
}

}  // namespace
}  // namespace streamcore
