#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <poll.h>
#include <thread>

#include "platform/sync/sync.h"
#include "platform/thread/thread.h"
#include "platform/time/time.h"

using namespace platform;
using namespace std::chrono_literals;

TEST(Event, ManualStaysSetAutoResetsAfterOneWaiter) {
  Event manual(true), automatic(false);
  manual.set();
  automatic.set();
  EXPECT_TRUE(manual.wait(0));
  EXPECT_TRUE(manual.wait(0));
  EXPECT_TRUE(automatic.wait(0));
  EXPECT_FALSE(automatic.wait(0));
  manual.reset();
  EXPECT_FALSE(manual.wait(10));
}

TEST(Event, TimedWaitTimesOutAndIsWokenBySet) {
  Event e(false);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(e.wait(50));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 45ms);
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    e.set();
  });
  EXPECT_TRUE(e.wait(5000));
  t.join();
}

TEST(Event, PulseReleasesCurrentWaitersAndLeavesItReset) {
  Event e(true);
  e.pulse();  // nobody waits: nothing happens
  EXPECT_FALSE(e.isSet());
  std::atomic<int> released{0};
  std::thread a([&] { released += e.wait(5000); });
  std::thread b([&] { released += e.wait(5000); });
  while (released == 0) {
    std::this_thread::sleep_for(20ms);
    e.pulse();
    if (released == 2) break;
  }
  a.join();
  b.join();
  EXPECT_EQ(released, 2);
  EXPECT_FALSE(e.isSet());
}

TEST(Event, PollFdFollowsTheState) {
  Event e(true);
  pollfd p{e.pollFd(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);
  e.set();
  EXPECT_EQ(poll(&p, 1, 0), 1);
  e.reset();
  EXPECT_EQ(poll(&p, 1, 0), 0);
  Event preset(true, true);
  pollfd q{preset.pollFd(), POLLIN, 0};
  EXPECT_EQ(poll(&q, 1, 0), 1);
}

TEST(WaitAny, ReportsLowestSignalledIndexAndConsumesOnlyIt) {
  Event a(false), b(false), c(false);
  Semaphore s(0, 5);
  b.set();
  c.set();
  EXPECT_EQ(waitAny({&a, &b, &c, &s}, 0), 1);
  EXPECT_FALSE(b.isSet());
  EXPECT_TRUE(c.isSet());
  EXPECT_EQ(waitAny({&a, &b, &c, &s}, 0), 2);
  EXPECT_EQ(waitAny({&a, &b, &c, &s}, 20), kWaitTimeout);
  s.release(1);
  EXPECT_EQ(waitAny({&a, &b, &c, &s}, 0), 3);
  EXPECT_EQ(s.count(), 0);
}

TEST(Semaphore, CountsAndRefusesPassingTheMaximum) {
  Semaphore s(1, 2);
  long previous = -1;
  EXPECT_TRUE(s.release(1, &previous));
  EXPECT_EQ(previous, 1);
  EXPECT_FALSE(s.release(1));
  EXPECT_EQ(s.count(), 2);
  EXPECT_TRUE(s.tryAcquire());
  EXPECT_TRUE(s.tryAcquire());
  EXPECT_FALSE(s.tryAcquire());
  EXPECT_FALSE(s.acquire(20));
}

TEST(StoppableLock, RecursiveForOwnerTimesOutForOthersAndEndsOnStop) {
  StoppableLock lock;
  ASSERT_EQ(lock.lock(), StoppableLock::Result::Acquired);
  ASSERT_EQ(lock.lock(0), StoppableLock::Result::Acquired);
  EXPECT_TRUE(lock.heldByCurrentThread());

  Event stop(true);
  StoppableLock::Result timed{}, stopped{};
  bool unlockedByStranger = true;
  std::thread other([&] {
    unlockedByStranger = lock.unlock();
    timed = lock.lock(30);
    stopped = lock.lock(kInfinite, &stop);
  });
  std::this_thread::sleep_for(100ms);
  stop.set();
  other.join();
  EXPECT_FALSE(unlockedByStranger);
  EXPECT_EQ(timed, StoppableLock::Result::TimedOut);
  EXPECT_EQ(stopped, StoppableLock::Result::Stopped);
  EXPECT_TRUE(stop.isSet());
  EXPECT_TRUE(lock.unlock());
  EXPECT_TRUE(lock.unlock());
  EXPECT_FALSE(lock.unlock());

  std::thread taker([&] {
    LockGuard guard(lock, 1000);
    EXPECT_TRUE(guard.owns());
  });
  taker.join();
}

TEST(Thread, StopsCooperativeThreadAndDetachesOneThatNeverReturns) {
  Thread polite;
  std::atomic<bool> sawStop{false};
  ASSERT_TRUE(polite.start("polite", [&](Event& stop) {
    stop.wait();
    sawStop = true;
  }));
  EXPECT_TRUE(polite.running());
  EXPECT_TRUE(polite.stop(2000));
  EXPECT_TRUE(sawStop);
  EXPECT_FALSE(polite.running());

  auto release = std::make_shared<Event>(true);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  {
    Thread stubborn;
    stubborn.start("stubborn", [release, finished](Event&) {
      release->wait();  // ignores its stop event
      *finished = true;
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(stubborn.stop(50));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
  // Its state outlived the Thread object; let it finish cleanly.
  release->set();
  for (int i = 0; i < 200 && !*finished; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(*finished);
}

TEST(Thread, StopFromInsideTheThreadDoesNotDeadlock) {
  Thread self;
  Event done(true);
  self.start("self", [&](Event&) {
    self.stop(1000);
    done.set();
  });
  EXPECT_TRUE(done.wait(2000));
  self.waitFinished(1000);
}

TEST(TimeScale, ScalesTimedWaitsAndTicks) {
  setTimeScale(100.0);
  Event e(true);
  const uint32_t before = tickMs();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(e.wait(18000));  // 18 s of platform time
  const auto real = std::chrono::steady_clock::now() - start;
  const uint32_t elapsed = tickMs() - before;
  setTimeScale(1.0);
  EXPECT_LT(real, 2s);
  EXPECT_GE(elapsed, 17000u);
}
