#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/log/log.h"
#include "platform/sync/sync.h"
#include "platform/time/time.h"
#include "streamcore/protocol/base/stopwatch.h"
#include "streamcore/protocol/base/trace_hook.h"

namespace streamcore {
namespace {

class ScaledTime : public ::testing::Test {
 protected:
  void TearDown() override { platform::setTimeScale(1.0); }
};

TEST_F(ScaledTime, FreshWatchStartsWithoutFiring) {
  // The clock held almost still: however long a loaded machine keeps the test
  // from running, the interval cannot pass between the two checks.
  platform::setTimeScale(1e-6);
  Stopwatch w;
  EXPECT_FALSE(w.started());
  EXPECT_EQ(w.CheckElapsed(2000), 0);
  EXPECT_TRUE(w.started());
  EXPECT_EQ(w.CheckElapsed(2000), 0);
}

TEST_F(ScaledTime, FiresAndRestartsAfterTheInterval) {
  platform::setTimeScale(200.0);
  Stopwatch w;
  w.Elapsed(1);
  platform::sleepMs(2500);  // 12.5 ms of real time
  const uint32_t elapsed = w.Elapsed(0);
  EXPECT_GE(elapsed, 2500u);
  EXPECT_EQ(w.CheckElapsed(2000), 1);
  EXPECT_EQ(w.CheckElapsed(2000), 0) << "restarted when it fired";
}

TEST_F(ScaledTime, ElapsedStartsAnUnstartedWatch) {
  platform::setTimeScale(1e-6);  // held still, as above
  Stopwatch w;
  EXPECT_LT(w.Elapsed(0), 100u);
  EXPECT_TRUE(w.started());
  EXPECT_EQ(w.Elapsed(1), 1u);
}

TEST_F(ScaledTime, LongRunsKeepTheLow32BitsOfMilliseconds) {
  platform::setTimeScale(1e-6);  // held still, as above
  Stopwatch w;
  w.Elapsed(1);
  // Sixty days ago: 5,184,000,000 ms, which no longer fits 32 bits.
  w.start -= w.frequency * 60 * 86400;
  const uint32_t ms = w.Elapsed(0);
  const uint32_t expected = uint32_t(5184000000ull & 0xFFFFFFFFull);
  EXPECT_GE(ms, expected);
  EXPECT_LT(ms, expected + 1000);
}

TEST(TraceHook, SilentUntilASinkIsInstalled) {
  std::vector<std::string> lines;
  EXPECT_EQ(TraceHook(nullptr, 1, "#%d QMX CH%d: Login in. \n", 7, 2), 1);
  platform::setTraceSink([&](std::string_view line) { lines.emplace_back(line); });
  EXPECT_EQ(TraceHook(nullptr, 1, "#%d QMX CH%d: Login in. \n", 7, 2), 1);
  platform::setTraceSink(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("#7 QMX CH2: Login in."), std::string::npos);
}

}  // namespace
}  // namespace streamcore
