// The reconnect thread's pace against a live engine of the test's own: the
// attempt times are read on the platform's scaled clock, so minutes of pacing
// pass in seconds. Lower bounds are exact (the thread never asks earlier than
// the pace allows). How the thread came to each attempt is read from the
// slot's counters at the attempt, so no check depends on the machine's speed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/msg/msg.h"
#include "platform/sync/sync.h"
#include "platform/time/time.h"
#include "viewhub/channel_session.h"
#include "viewhub/hub_state.h"
#include "viewhub/viewhub.h"
#include "viewhub_fakes.h"

namespace {

constexpr double kScale = 20;

CQMX_LIVE& engine() {
  static CQMX_LIVE object;
  return object;
}

// A slot's pace at an attempt: retry counter, short-wait and long-wait flags.
using Pace = std::tuple<uint32_t, int, int>;

struct Attempt {
  long slot;
  uint64_t at;  // scaled ms
  Pace pace;
};

// Re-logins as the engine sees them; first logins pass untouched.
struct Attempts {
  std::mutex mutex;
  std::condition_variable grew;
  std::vector<Attempt> list;

  void add(long slot, Pace pace) {
    {
      std::lock_guard lock(mutex);
      list.push_back({slot, platform::tickMs64(), pace});
    }
    grew.notify_all();
  }
  // Waits (real time) for `count` attempts.
  std::vector<Attempt> waitFor(size_t count, int realMs = 60000) {
    std::unique_lock lock(mutex);
    grew.wait_for(lock, std::chrono::milliseconds(realMs), [&] { return list.size() >= count; });
    return list;
  }
  size_t size() {
    std::lock_guard lock(mutex);
    return list.size();
  }
};

class Reconnect : public ::testing::Test {
 protected:
  void SetUp() override {
    fakeLive().reset();
    fakeRecorder().reset();
    platform::setTimeScale(kScale);
    ASSERT_EQ(LiveDllInitial(nullptr, nullptr, &engine()), 1);
    LiveRegisterMsgHwnd(&queue);
  }
  void TearDown() override {
    LiveDllClose();
    LiveRegisterMsgHwnd(nullptr);
    platform::setTimeScale(1);
  }

  // Re-logins fail at once (a device that refuses) until `succeedFrom`
  // attempts have been made; each takes `attemptMs` scaled ms.
  void answer(size_t succeedFrom, uint32_t attemptMs = 0) {
    fakeLive().onLogin = [this, succeedFrom, attemptMs](long channel, LoginBlock& b) {
      if (!b.bReLogin) return 1;
      // Read on the reconnect thread, the only one that changes them now.
      const viewhub::ChannelSession& s = *sessions[channel];
      attempts.add(channel, Pace{s.dwRetryCount, s.bShortWait, s.bLongWait});
      if (attemptMs) platform::sleepMs(attemptMs);
      if (attempts.size() >= succeedFrom) return 1;
      b.nResult = -24;
      return 0;
    };
  }
  int login() {
    LoginParams p{};
    p.bChannelGroup = 1;
    p.bStreamFormat = 2;
    p.wPort = 80;
    std::strcpy(p.chHost, "127.0.0.1");
    std::strcpy(p.chUser, "admin");
    int audioFirst = 0;
    const int slot = Login(0, nullptr, &p, audioFirst, 0);
    if (slot > 0 && slot < 4) sessions[slot] = &session(slot);
    return slot;
  }
  void disconnect(int slot) {
    fakeLive().callbacks.pfnGetCallError(slot, QMX_CALL_DISCONNECT, 0, 0);
  }
  bool waitMessage(uintptr_t wParam, int realMs = 10000) {
    platform::Message m{};
    while (queue.take(m, static_cast<uint32_t>(realMs * kScale)))
      if (m.msg == WM_LIVE_LOGIN_STATE && m.wParam == wParam) return true;
    return false;
  }
  // Waits (real time) until the slot is empty.
  static bool waitSlotFree(int slot) {
    for (int i = 0; i < 2000; ++i) {
      if (!GetLoginParams(static_cast<unsigned char>(slot))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  static viewhub::ChannelSession& session(int slot) {
    return *static_cast<viewhub::ChannelSession*>(GetLoginParams(static_cast<unsigned char>(slot)));
  }

  platform::MessageQueue queue;
  Attempts attempts;
  // Slots 1-3, as logged in (set before any disconnect).
  viewhub::ChannelSession* sessions[4] = {};
};

// Gaps between consecutive attempts against their lower bounds (the waits
// happened), and the pace each attempt was made at (the attempt followed the
// wait that allowed it, with no pass between).
void expectPace(const std::vector<Attempt>& got, const std::vector<uint64_t>& lower,
                const std::vector<Pace>& paces, const char* what) {
  ASSERT_EQ(got.size(), paces.size()) << what;
  for (size_t i = 0; i < paces.size(); ++i)
    EXPECT_EQ(got[i].pace, paces[i]) << what << ", attempt " << i;
  ASSERT_GE(got.size(), lower.size() + 1) << what;
  for (size_t i = 0; i < lower.size(); ++i) {
    const uint64_t gap = got[i + 1].at - got[i].at;
    std::printf("%s: gap %zu = %llu ms (pace %llu ms)\n", what, i,
                static_cast<unsigned long long>(gap), static_cast<unsigned long long>(lower[i]));
    EXPECT_GE(gap, lower[i]) << what << ", gap " << i;
  }
}

TEST_F(Reconnect, PaceOfOneChannel) {
  struct Case {
    const char* name;
    uint32_t attemptMs;
    // Lower bounds of the gaps between attempts (scaled ms).
    std::vector<uint64_t> gaps;
    // Retry counter, short and long wait at each attempt.
    std::vector<Pace> paces;
  } cases[] = {
      // Refused at once: waiting passes 1 and 2 s later count the retries to
      // three, then every 30 s from the end of the previous attempt.
      {"quick refusals", 0, {32000, 30000}, {{0, 0, 0}, {3, 0, 1}, {3, 0, 1}}},
      // Attempts of 8 s or more are repeated on the next pass until the
      // counter reaches three; then 30 s after the end of the third.
      {"time-outs", 8500, {9500, 9500, 8500 + 30000}, {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 1}}},
  };
  for (const Case& c : cases) {
    attempts.list.clear();
    const size_t total = c.gaps.size() + 1;
    answer(total + 1, c.attemptMs);
    const int slot = login();
    ASSERT_EQ(slot, 1);
    StartRun(1, nullptr, nullptr);
    const uint64_t lostAt = platform::tickMs64();
    disconnect(slot);
    const std::vector<Attempt> got = attempts.waitFor(total);
    ASSERT_EQ(got.size(), total) << c.name;
    // At once: after the loss, on the first pass (the counter still at 0).
    EXPECT_GE(got[0].at, lostAt) << c.name;
    expectPace(got, c.gaps, c.paces, c.name);
    EXPECT_EQ(session(slot).bLongWait, 1) << c.name;
    ASSERT_EQ(Logout(1), 1);
    // An attempt still running when Logout came ends the slot after it.
    EXPECT_TRUE(waitSlotFree(1)) << c.name;
    EXPECT_EQ(viewhub::hub().lostCount.load(), 0);
    fakeLive().onLogin = nullptr;
  }
}

TEST_F(Reconnect, TwoLostSlotsAreTriedInTurn) {
  // Slow attempts are retried on the next pass: each slot fails once, then
  // logs in again; one attempt a pass, a pass about every second.
  answer(3, 8500);
  const int first = login();
  const int second = login();
  ASSERT_EQ(first, 1);
  ASSERT_EQ(second, 2);
  {
    // Both are lost before the first attempt ends, however slowly this
    // thread runs: the attempt waits for this lock to record itself.
    std::lock_guard hold(attempts.mutex);
    disconnect(first);
    disconnect(second);
  }
  const std::vector<Attempt> got = attempts.waitFor(4);
  ASSERT_EQ(got.size(), 4u);
  std::vector<long> order;
  for (const Attempt& a : got) order.push_back(a.slot);
  EXPECT_EQ(order, (std::vector<long>{1, 2, 1, 2}));
  expectPace(got, {9500, 9500, 9500}, {{0, 0, 0}, {0, 0, 0}, {1, 0, 0}, {1, 0, 0}}, "alternating");
  ASSERT_TRUE(waitMessage(0x20000u + first));
  ASSERT_TRUE(waitMessage(0x20000u + second));
  // The login posts its message before the thread clears the slot's lost mark.
  for (int i = 0; i < 2000 && viewhub::hub().lostCount.load() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(viewhub::hub().lostCount.load(), 0);
  // With nothing lost the thread sleeps until the next disconnect.
  for (int i = 0; i < 2000 && viewhub::hub().wakeEvent->isSet(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(viewhub::hub().wakeEvent->isSet());
  EXPECT_EQ(attempts.size(), 4u);
}

TEST_F(Reconnect, SuccessRunsTheChannelAgainAndKeepsTheWindow) {
  answer(1);
  const int slot = login();
  CallbackPair pair{};
  StartRun(static_cast<unsigned char>(slot), &pair, nullptr);
  disconnect(slot);
  ASSERT_TRUE(waitMessage(0x10000u + slot));
  ASSERT_TRUE(waitMessage(0x20000u + slot));
  // Null window on the re-login: the program's window stays the target.
  EXPECT_EQ(viewhub::hub().msgTarget.load(), &queue);
  const viewhub::ChannelSession& s = session(slot);
  EXPECT_EQ(s.bLoggedIn, 1);
  EXPECT_EQ(s.bLost, 0);
  EXPECT_EQ(s.bStarted, 1);
  EXPECT_EQ(s.dwRetryCount, 0u);
  EXPECT_EQ(s.bShortWait | s.bLongWait, 0);
  const LoginBlock& relogin = fakeLive().logins.back();
  EXPECT_EQ(relogin.bReLogin, 1);
  EXPECT_EQ(relogin.nTalkBackOn, 0);
  EXPECT_EQ(fakeLive().avControls.back(), std::make_pair(slot, 2));
}

TEST_F(Reconnect, SlotLoggedOutWhileLostLeavesTheList) {
  answer(1000);
  const int slot = login();
  disconnect(slot);
  attempts.waitFor(1);
  ASSERT_EQ(Logout(static_cast<unsigned char>(slot)), 1);
  EXPECT_EQ(viewhub::hub().lostCount.load(), 0);
  EXPECT_EQ(viewhub::hub().lostFlags[slot], 0);
  for (int i = 0; i < 2000 && viewhub::hub().wakeEvent->isSet(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(viewhub::hub().wakeEvent->isSet());
  EXPECT_EQ(attempts.size(), 1u);
}

// A re-login that the device answers only when the test releases it: the
// reconnect thread stays inside the attempt meanwhile. Its fields are guarded
// by `mutex`, which the test may use for its own flags too.
struct HeldReLogin {
  std::mutex mutex;
  std::condition_variable changed;
  bool inside = false;
  bool release = false;

  void install(FakeLive& live) {
    live.onLogin = [this](long, LoginBlock& b) {
      if (!b.bReLogin) return 1;
      std::unique_lock lock(mutex);
      inside = true;
      changed.notify_all();
      changed.wait(lock, [&] { return release; });
      return 1;  // the device answers, but too late
    };
  }
  bool waitInside() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return inside; });
  }
};

TEST_F(Reconnect, CloseDuringALongAttemptEndsWithinItsBound) {
  HeldReLogin held;
  held.install(fakeLive());
  const int slot = login();
  disconnect(slot);
  ASSERT_TRUE(held.waitInside());
  LiveDllClose();  // waits for the thread within its bound, then leaves it
  EXPECT_EQ(GetLoginParams(static_cast<unsigned char>(slot)), nullptr);
  {
    std::lock_guard lock(held.mutex);
    EXPECT_FALSE(held.release);  // the attempt is still in the engine
    held.release = true;
  }
  held.changed.notify_all();
  // The late login does not leave a channel running without its slot.
  bool stopped = false;
  for (int i = 0; i < 2000 && !stopped; ++i) {
    {
      std::lock_guard lock(fakeLive().mutex);
      stopped = std::count(fakeLive().stops.begin(), fakeLive().stops.end(), slot) > 0;
    }
    if (!stopped) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(stopped);
}

// Logout does not wait for a re-login of its slot that is still talking to the
// device: it returns, the slot stays taken while the attempt may still open
// the engine's channel, and the reconnect thread ends it after the attempt.
TEST_F(Reconnect, LogoutDuringALongAttemptLeavesTheSlotToTheThread) {
  HeldReLogin held;
  held.install(fakeLive());
  bool loggedOut = false;
  const int slot = login();
  disconnect(slot);
  ASSERT_TRUE(held.waitInside());
  std::thread caller([&] {
    const int result = Logout(static_cast<unsigned char>(slot));
    std::lock_guard lock(held.mutex);
    loggedOut = result == 1;
    held.changed.notify_all();
  });
  bool returnedFirst = false;
  {
    std::unique_lock lock(held.mutex);
    // Released here only when Logout has not come back (a Logout that waits
    // for the attempt would otherwise never return).
    returnedFirst =
        held.changed.wait_for(lock, std::chrono::seconds(20), [&] { return loggedOut; });
    EXPECT_TRUE(returnedFirst) << "Logout waited for the attempt";
    EXPECT_FALSE(held.release);
    if (returnedFirst) {
      EXPECT_NE(GetLoginParams(static_cast<unsigned char>(slot)), nullptr)
          << "the slot is kept while the attempt may still open its channel";
      // Meanwhile a new login takes another slot.
      const int other = login();
      EXPECT_GE(other, 1);
      EXPECT_NE(other, slot);
      if (other >= 1) Logout(static_cast<unsigned char>(other));
    }
    held.release = true;
  }
  held.changed.notify_all();
  caller.join();
  // After its attempt the thread ends the slot and stops the late channel.
  EXPECT_TRUE(waitSlotFree(slot));
  {
    std::lock_guard lock(fakeLive().mutex);
    EXPECT_GT(std::count(fakeLive().stops.begin(), fakeLive().stops.end(), slot), 0);
  }
  EXPECT_EQ(viewhub::hub().lostFlags[slot], 0);
}

}  // namespace
