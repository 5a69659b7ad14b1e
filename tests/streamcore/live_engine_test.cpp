// The session manager with real loopback channels: silence, removal and lifetime
// timers on a sped-up clock, removal on request, the hand-off ring's
// back-pressure and the rules that hold frames back.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "live_fixture.h"
#include "platform/time/time.h"
#include "streamcore/live/dvr_live.h"

namespace {

using livetest::LoopbackChannel;
using livetest::Recorder;

using livetest::waitUntil;

class LiveEngineTest : public ::testing::Test {
 protected:
  void TearDown() override {
    dvr.reset();
    platform::setTimeScale(1.0);
  }

  // Adds a channel with the settings that `configure` gives it.
  LoopbackChannel* add(int number,
                       const std::function<void(streamcore::MediaDataRec&)>& configure = {}) {
    auto channel = std::make_unique<LoopbackChannel>();
    LoopbackChannel* raw = channel.get();
    raw->record.bFamily = streamcore::FAMILY_SERVER;  // no device-clock rule unless a test asks
    raw->record.bStreamFormat = 3;                    // no decoder: pictures pass unchanged
    static_cast<QMX_CALLBACKS&>(raw->record) = recorder.callbacks();
    if (configure) configure(raw->record);
    removed = raw->record.hRemoveEvent;
    EXPECT_EQ(dvr->Run(&number, std::move(channel)), 1);
    return raw;
  }
  // Without threads: four frames of `ch` fill the ring, which nobody empties.
  void fillRing(LoopbackChannel& ch) {
    ch.frame = {7};
    ch.record.bFamily = streamcore::FAMILY_SERVER;
    ch.record.bImageFrameReady = 1;
    ch.record.pCurrVideoRec = ch.frame.data();
    ch.record.dwImageStrmLen = 1;
    for (int i = 0; i < 4; ++i) ASSERT_EQ(dvr->network().Render(ch), 1);
  }
  template <typename F>
  void locked(F f) {
    ASSERT_EQ(dvr->LockList(), CDVRLive::LockResult::Taken);
    f();
    dvr->UnlockList();
  }

  Recorder recorder;
  std::unique_ptr<CDVRLive> dvr = std::make_unique<CDVRLive>(nullptr);
  std::shared_ptr<platform::Event> removed;
};

TEST_F(LiveEngineTest, SilenceReportsAndRemovalSequences) {
  struct Case {
    const char* name;
    uint8_t transport;
    std::vector<long> codes;
  };
  const Case cases[] = {
      // -3 at 10 s, removal and -1 at 18 s.
      {"tcp", 0, {QMX_CALL_TIMEOUT5S, QMX_CALL_DISCONNECT}},
      // A UDP channel measuring no frames is removed at the 10 s mark with -2.
      {"udp", 1, {QMX_CALL_TIMEOUT5S, QMX_CALL_ADJUST_CONNECT}},
  };
  platform::setTimeScale(100);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recorder.errors.clear();
    add(1, [&](streamcore::MediaDataRec& r) {
      r.bTransport = c.transport;
      r.ftImgTC_FrameRate = 0;
    });
    ASSERT_TRUE(waitUntil([&] { return removed->isSet(); }));
    ASSERT_TRUE(waitUntil([&] { return recorder.codes().size() == c.codes.size(); }));
    EXPECT_EQ(recorder.codes(), c.codes);
    EXPECT_EQ(recorder.errors.back().channel, 1);
    EXPECT_EQ(dvr->channels().total(), 0u);
  }
}

TEST_F(LiveEngineTest, RemovalReportsByCause) {
  struct Case {
    const char* name;
    uint32_t level;
    int32_t errorCode;
    uint8_t adjust, renderError, lifeTimeEnd;
    long code;
    const char* text;
  };
  // The kept text is device text: it must arrive as it stands, never read as a format.
  const Case cases[] = {
      {"adjust", 0, 0, 1, 1, 0, QMX_CALL_ADJUST_CONNECT, ""},
      {"broken", 0, 0, 0, 1, 0, QMX_CALL_DISCONNECT, ""},
      {"watch-only go live", 1, 1, 0, 1, 0, QMX_CALL_VIRIDARIDUVE_GOLIVE,
       "Status=normal\nEvent=%s%n%x"},
      {"watch-only lost", 1, 0, 0, 1, 0, QMX_CALL_VIRIDARIDUVE_DISCONNECT, ""},
      {"lifetime", 0, 0, 0, 0, 1, QMX_CALL_LIFETIME_END, ""},
  };
  platform::setTimeScale(20);  // the idle passes' one-second waits, shortened
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recorder.errors.clear();
    add(4, [&](streamcore::MediaDataRec& r) {
      r.nExConnectLevel = c.level;
      r.nCallErrorCode = c.errorCode;
      std::strcpy(r.chCallErrorText, "Event=%s%n%x");
    });
    locked([&] {
      streamcore::MediaDataRec& r = dvr->channels().Find(4)->rec();
      r.bAdjustConnectFlag = c.adjust;
      r.bRenderError = c.renderError;
      r.bLifeTimeEnd = c.lifeTimeEnd;
      r.bRemoveFlag = 1;
    });
    ASSERT_TRUE(waitUntil([&] { return removed->isSet() && !recorder.codes().empty(); }));
    std::lock_guard g(recorder.lock);
    ASSERT_EQ(recorder.errors.size(), 1u);
    EXPECT_EQ(recorder.errors[0].code, c.code);
    EXPECT_EQ(recorder.errors[0].channel, 4);
    EXPECT_EQ(recorder.errors[0].text, c.text);
  }
}

TEST_F(LiveEngineTest, LifetimeEndsAStreamingChannel) {
  // Real time and a lifetime shorter than the first silence report (10 s): the
  // lifetime must end the channel first however a loaded machine pauses the feeder.
  platform::setTimeScale(1);
  LoopbackChannel* ch = add(2, [](streamcore::MediaDataRec& r) { r.dwLifeTime = 3000; });
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    while (!stop) {
      ch->send(1, {1, 2, 3});
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      if (removed->isSet()) break;
    }
  });
  const bool gone = waitUntil([&] { return removed->isSet(); });
  stop = true;
  feeder.join();
  ASSERT_TRUE(gone);
  ASSERT_TRUE(waitUntil([&] { return !recorder.codes().empty(); }));
  EXPECT_EQ(recorder.codes(), std::vector<long>{QMX_CALL_LIFETIME_END});
  EXPECT_GT(recorder.bitsCount(), 0u);
}

TEST_F(LiveEngineTest, AudioOnlyChannelIsKeptByItsAudio) {
  // 18 s without video removes a channel; one that carries no video must stay
  // while its audio flows (25 s here). A gentle scale: a feeder paused by a
  // loaded machine for 1.8 s would look like those 18 s.
  platform::setTimeScale(10);
  LoopbackChannel* ch = add(2, [](streamcore::MediaDataRec& r) { r.bMedia = 2; });
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
  while (std::chrono::steady_clock::now() < end && !removed->isSet()) {
    ch->send(0, {0xFF, 0xFF});
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(removed->isSet());
  EXPECT_TRUE(recorder.codes().empty());
  EXPECT_NE(dvr->channels().Find(2), nullptr);
}

TEST_F(LiveEngineTest, ChannelCallFromTheRemovalReportFailsAtOnce) {
  // The report runs on the network thread with the list lock held: a channel
  // call from it cannot get the lock and must say so instead of hanging.
  // (Without that it would wait out the lock's 50 s.)
  static CDVRLive* engine;
  static std::atomic<int> result;
  engine = dvr.get();
  result = -1;
  auto channel = std::make_unique<LoopbackChannel>();
  channel->record.bFamily = streamcore::FAMILY_SERVER;
  channel->record.pfnGetCallError = [](long, long, long, long) {
    const CDVRLive::LockResult r = engine->LockList();
    if (r == CDVRLive::LockResult::Taken) engine->UnlockList();
    result = static_cast<int>(r);
    return 1;
  };
  channel->record.bRenderError = 1;
  channel->record.bRemoveFlag = 1;
  int number = 1;
  ASSERT_EQ(dvr->Run(&number, std::move(channel)), 1);
  ASSERT_TRUE(waitUntil([&] { return result != -1; }));
  EXPECT_EQ(result, static_cast<int>(CDVRLive::LockResult::TimedOut));
  // The lock is free again for everyone else.
  locked([] {});
}

TEST_F(LiveEngineTest, RemovalOnRequestIsNotReported) {
  std::atomic<bool> destroyed{false};
  LoopbackChannel* ch = add(3);
  ch->destroyed = &destroyed;
  locked([&] { dvr->channels().Find(3)->rec().bRemoveFlag = 1; });
  ASSERT_TRUE(waitUntil([&] { return removed->isSet(); }));
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(dvr->channels().Find(3), nullptr);
  // Give the thread a few more passes: still nothing to report.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(recorder.codes().empty());
}

TEST_F(LiveEngineTest, EncodedFramesWaitForDeviceTimeAndAKeyFrame) {
  // A camera whose stream carries its clock, not set yet.
  LoopbackChannel* ch = add(1, [](streamcore::MediaDataRec& r) {
    r.bFamily = streamcore::FAMILY_CGI;
    r.wWebServer = 26;
    r.bHdrTimePresent = 1;
  });
  ch->send(1, {0xA0});
  ch->send(1, {0xA1});
  ASSERT_TRUE(waitUntil([&] { return ch->clockSyncs >= 1 && recorder.imageCount() >= 2; }));
  EXPECT_EQ(recorder.bitsCount(), 0u);  // decoded pictures flow, encoded frames do not

  locked([&] { ch->record.bDeviceTimeValid = 1; });
  ch->send(1, {0xB0}, /*key=*/false);
  ASSERT_TRUE(waitUntil([&] { return recorder.imageCount() >= 3; }));
  EXPECT_EQ(recorder.bitsCount(), 0u);  // delivery restarts at a key frame
  ch->send(1, {0xC0});
  ASSERT_TRUE(waitUntil([&] { return recorder.bitsCount() == 1; }));
  std::lock_guard g(recorder.lock);
  EXPECT_EQ(recorder.bitsData[0], std::vector<uint8_t>{0xC0});
  EXPECT_STREQ(recorder.bits[0].chModelTag, "560");
}

TEST_F(LiveEngineTest, EncodedFramesOfADeviceWithoutClockDoNotWaitForIt) {
  // A device given as 0xFFFF, whose stream carries no clock: its device time
  // never becomes valid, yet its frames leave (and are recorded) from the first
  // key frame, while its clock is still asked to be set.
  LoopbackChannel* ch = add(1, [](streamcore::MediaDataRec& r) {
    r.bFamily = streamcore::FAMILY_CGI;
    r.wWebServer = 0xFFFF;
    r.bEncodedDeliveryStart = 0;
  });
  ch->send(1, {0xA0}, /*key=*/false);
  ch->send(1, {0xB0});
  ch->send(1, {0xB1}, /*key=*/false);
  ASSERT_TRUE(waitUntil([&] { return ch->clockSyncs >= 1 && recorder.bitsCount() == 2; }));
  std::lock_guard g(recorder.lock);
  EXPECT_EQ(recorder.bitsData[0], std::vector<uint8_t>{0xB0});
  EXPECT_EQ(recorder.bitsData[1], std::vector<uint8_t>{0xB1});
  EXPECT_EQ(recorder.bits[0].bDeviceTimeValid, 0);
}

TEST_F(LiveEngineTest, OlderFirmwareOfTypes22And23NeedsNoClock) {
  LoopbackChannel* ch = add(1, [](streamcore::MediaDataRec& r) {
    r.bFamily = streamcore::FAMILY_CGI;
    r.wWebServer = 22;
    std::strcpy(r.chFirmwareVersion, "1041");
  });
  ch->send(1, {0x01});
  ASSERT_TRUE(waitUntil([&] { return recorder.bitsCount() == 1; }));
  EXPECT_EQ(ch->clockSyncs, 0);
  EXPECT_EQ(recorder.bits[0].bDeviceTimeValid, 1);
}

TEST_F(LiveEngineTest, VideoOffKeepsEncodedDeliveryOnly) {
  LoopbackChannel* ch = add(1, [](streamcore::MediaDataRec& r) { r.bVideoOff = 1; });
  ch->send(1, {1});
  ch->send(1, {2});
  ASSERT_TRUE(waitUntil([&] { return recorder.bitsCount() == 2; }));
  EXPECT_EQ(recorder.imageCount(), 0u);
}

TEST_F(LiveEngineTest, RingAppliesBackPressureAndLosesNothing) {
  platform::Event hold(true, false);
  recorder.holdBits = &hold;
  LoopbackChannel* ch = add(1);
  for (uint8_t i = 0; i < 10; ++i) ch->send(1, {i});
  // The compose thread is held inside the first callback; the network thread
  // fills the other four slots and then waits for a free one.
  ASSERT_TRUE(
      waitUntil([&] { return dvr->ring().freeSlots() == 0 && dvr->ring().filledSlots() == 3; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(dvr->ring().freeSlots(), 0);
  EXPECT_EQ(recorder.bitsCount(), 0u);
  // While the network thread waits for a slot, a channel call gets the list lock.
  ASSERT_TRUE(waitUntil([&] { return dvr->ring().writerWaiting(); }));
  locked([] {});
  hold.set();
  ASSERT_TRUE(waitUntil([&] { return recorder.bitsCount() == 10; }));
  std::lock_guard g(recorder.lock);
  for (uint8_t i = 0; i < 10; ++i) EXPECT_EQ(recorder.bitsData[i], std::vector<uint8_t>{i});
}

TEST_F(LiveEngineTest, StopEndsTheWaitForAFreeSlot) {
  // No threads run: four frames fill the ring and nobody frees a slot, so the
  // fifth hand-off can only end through the stop event.
  LoopbackChannel ch;
  fillRing(ch);
  EXPECT_EQ(dvr->ring().freeSlots(), 0);
  std::atomic<int> result{0};
  std::thread handOff([&] { result = dvr->network().Render(ch); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(result, 0);  // still waiting
  dvr->stopEvent().set();
  handOff.join();
  EXPECT_EQ(result, -1);
}

TEST_F(LiveEngineTest, CoveredCameraIsWithheldAndShownBlack) {
  LoopbackChannel* ch = add(1, [](streamcore::MediaDataRec& r) {
    r.bFamily = streamcore::FAMILY_CGI_MULTI;
    r.wWebServer = 22;
    std::strcpy(r.chFirmwareVersion, "1000");
    r.nDevcmdCutMode = 1;
    r.bPixelFormat = 1;
    r.wVideoWidth = 8;
    r.wVideoHeight = 4;
    r.nStreamChannel = 3;
    r.bVCoverValid = 1;
    r.wVCoverMask = 1u << 2;
  });
  ch->send(1, {9, 9, 9});
  ASSERT_TRUE(waitUntil([&] { return recorder.imageCount() == 1; }));
  EXPECT_EQ(recorder.bitsCount(), 0u);
  const RawImageInfoBlock& img = recorder.images[0];
  EXPECT_EQ(img.nWidth, 8);
  EXPECT_EQ(img.nHeight, 4);
  EXPECT_EQ(img.nDevcmdSubChannel, 3);
}

TEST_F(LiveEngineTest, OverlongMuLawFrameIsRecordedButNotPlayed) {
  LoopbackChannel* ch = add(1, [](streamcore::MediaDataRec& r) {
    r.bMedia = 1;
    r.bAudioFormat = 6;
  });
  ch->send(0, std::vector<uint8_t>(8193, 0xFF));
  ch->send(0, std::vector<uint8_t>(160, 0xFF));
  ASSERT_TRUE(waitUntil([&] { return recorder.bitsCount() == 2; }));
  ASSERT_TRUE(waitUntil([&] { return !recorder.audio.empty(); }));
  std::lock_guard g(recorder.lock);
  ASSERT_EQ(recorder.audio.size(), 1u);
  EXPECT_EQ(recorder.audio[0].dwLength, 160u);
  EXPECT_EQ(recorder.bits[0].dwLength, 8193u);
  EXPECT_EQ(recorder.bits[0].dwFrameType, kFrameWordMuLaw);
}

TEST_F(LiveEngineTest, DecoderDeleteRequestEndsAtTheStopEvent) {
  // No threads run: four frames fill the ring, so the removal of a channel can
  // hand its decoder deletion to the compose side only once a slot is free, and
  // only the stop event ends that wait. The list lock stays free meanwhile.
  platform::setTimeScale(20);  // the pass's one-second socket wait, shortened
  LoopbackChannel filler;
  fillRing(filler);

  auto gone = std::make_unique<LoopbackChannel>();
  gone->record.bFamily = streamcore::FAMILY_SERVER;
  gone->record.bRemoveFlag = 1;
  gone->nListNumber = 2;
  std::shared_ptr<platform::Event> goneEvent = gone->record.hRemoveEvent;
  locked([&] {
    std::unique_ptr<live::LiveChannel> channel = std::move(gone);
    ASSERT_TRUE(dvr->channels().Add(channel));
  });
  std::atomic<int> passed{-1};
  std::thread pass([&] { passed = dvr->network().Pass() ? 1 : 0; });
  ASSERT_TRUE(waitUntil([&] { return dvr->ring().writerWaiting(); }));
  locked([] {});
  EXPECT_FALSE(goneEvent->isSet());
  dvr->stopEvent().set();
  pass.join();
  EXPECT_EQ(passed, 0);
}

TEST_F(LiveEngineTest, RunRefusesANumberInUse) {
  std::atomic<bool> destroyed{false};
  add(5);
  auto second = std::make_unique<LoopbackChannel>();
  second->destroyed = &destroyed;
  int number = 5;
  EXPECT_EQ(dvr->Run(&number, std::move(second)), 0);
  EXPECT_TRUE(destroyed);
  number = 0;
  EXPECT_EQ(dvr->Run(&number, std::make_unique<LoopbackChannel>()), 1);
  EXPECT_EQ(number, 1);
}

}  // namespace
