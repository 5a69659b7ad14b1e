#include "platform/sync/sync.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/thread/thread.h"
#include "platform/time/time.h"

using namespace platform;
using namespace std::chrono_literals;

// Bounds waits that end on an event; only a hang reaches it, however loaded the
// machine.
constexpr int kHangGuardMs = 60000;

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
  std::thread a([&] { released += e.wait(kHangGuardMs); });
  std::thread b([&] { released += e.wait(kHangGuardMs); });
  // Pulse until both are out: one of them may not be waiting yet at the first
  // pulse (a loaded machine may start a thread late), and a pulse only reaches
  // the threads waiting at that moment.
  for (int i = 0; i < kHangGuardMs / 10 && released < 2; ++i) {
    std::this_thread::sleep_for(10ms);
    e.pulse();
  }
  a.join();
  b.join();
  EXPECT_EQ(released, 2);
  EXPECT_FALSE(e.isSet());
}

TEST(Event, AutoResetPulseReleasesAWaiterAndIsNotKeptForLaterOnes) {
  Event e(false);
  e.pulse();  // nobody waits
  EXPECT_FALSE(e.wait(0));

  std::atomic<bool> released{false};
  std::thread a([&] { released = e.wait(kHangGuardMs); });
  for (int i = 0; i < kHangGuardMs / 10 && !released; ++i) {
    std::this_thread::sleep_for(10ms);
    e.pulse();
  }
  a.join();
  EXPECT_TRUE(released);
  EXPECT_FALSE(e.isSet());
  EXPECT_FALSE(e.wait(0));
}

// A waiter that ends its wait on another object leaves an auto-reset pulse
// unused: the pulse must not linger as a set event for the next waiter. The
// semaphore and the pulse land together, so the waiter usually sees both and
// takes the lower index; when it wakes in between there is no waiter at the
// pulse, and the event must be reset just the same.
TEST(Event, AutoResetPulseNotTakenByAMultiWaitIsWithdrawn) {
  for (int trial = 0; trial < 20; ++trial) {
    Event pulsed(false);
    Semaphore other(0, 1);
    std::atomic<bool> waiting{false};
    int got = -2;
    std::thread waiter([&] {
      waiting = true;
      got = waitAny({&other, &pulsed}, 5000);
    });
    while (!waiting) std::this_thread::yield();
    std::this_thread::sleep_for(2ms);
    other.release();
    pulsed.pulse();
    waiter.join();
    EXPECT_EQ(got, 0);
    EXPECT_FALSE(pulsed.wait(0)) << "trial " << trial;
  }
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

  // Shutdown wins over a free lock, and an auto-reset stop event stays set for
  // the other waiters.
  Event autoStop(false, true);
  for (Event* s : {&stop, &autoStop}) {
    LockGuard guard(lock, 1000, s);
    EXPECT_EQ(guard.result(), StoppableLock::Result::Stopped);
    EXPECT_FALSE(guard.owns());
    EXPECT_TRUE(s->isSet());
  }
  EXPECT_FALSE(lock.heldByCurrentThread());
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
  auto finished = std::make_shared<Event>(true);
  {
    Thread stubborn;
    stubborn.start("stubborn", [release, finished](Event&) {
      release->wait();  // ignores its stop event
      finished->set();
    });
    // The thread cannot end before the release below: a stop that returns at
    // all gave up on it after its bounded wait instead of joining.
    EXPECT_FALSE(stubborn.stop(50));
    EXPECT_FALSE(finished->isSet());
  }
  // Its state outlived the Thread object; let it finish cleanly.
  release->set();
  EXPECT_TRUE(finished->wait(kHangGuardMs));
}

TEST(Thread, StopFromInsideTheThreadDoesNotDeadlock) {
  Thread self;
  Event done(true);
  self.start("self", [&](Event&) {
    self.stop(1000);
    done.set();
  });
  EXPECT_TRUE(done.wait(kHangGuardMs));
  self.waitFinished(1000);
}

TEST(Semaphore, InitialCountIsKeptWithinTheMaximum) {
  Semaphore s(5, 2);
  EXPECT_EQ(s.count(), 2);
  Semaphore negative(-3, 2);
  EXPECT_EQ(negative.count(), 0);
  EXPECT_FALSE(negative.tryAcquire());
}

TEST(Thread, StopAfterADetachTellsWhetherTheThreadHasEnded) {
  auto release = std::make_shared<Event>(true);
  Thread stubborn;
  stubborn.start("stubborn", [release](Event&) { release->wait(); });
  EXPECT_FALSE(stubborn.stop(20));
  EXPECT_FALSE(stubborn.stop(20)) << "still running: a second stop must not report success";
  release->set();
  EXPECT_TRUE(stubborn.stop(5000));
  EXPECT_TRUE(stubborn.waitFinished(0));
}

TEST(TimeScale, ScalesTimedWaitsAndTicks) {
  setTimeScale(1000.0);
  Event e(true);
  const uint32_t before = tickMs();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(e.wait(18000));  // 18 s of platform time, 18 ms of real time
  const auto real = std::chrono::steady_clock::now() - start;
  const uint32_t elapsed = tickMs() - before;
  setTimeScale(1.0);
  // Unscaled, the wait would take the whole 18 s; half of that leaves room for
  // a loaded machine.
  EXPECT_LT(real, 9s);
  EXPECT_GE(elapsed, 17000u);
}

// Tests raise the scale while a worker is already waiting; the wait must follow
// the new scale rather than the one it started with.
TEST(TimeScale, ChangeDuringAWaitAppliesAtOnce) {
  struct Reset {
    ~Reset() { setTimeScale(1.0); }
  } reset;
  Event never(true);
  std::atomic<bool> waited{false}, slept{false};
  auto start = std::chrono::steady_clock::now();
  std::thread waiter([&] { waited = !never.wait(30000); });
  std::thread sleeper([&] {
    sleepMs(30000);
    slept = true;
  });
  std::this_thread::sleep_for(50ms);
  setTimeScale(1000.0);
  waiter.join();
  sleeper.join();
  EXPECT_TRUE(waited);
  EXPECT_TRUE(slept);
  // 30 s of platform time at 1000x is 30 ms; at the starting scale it was 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// A test holds the tick nearly still with a small scale and moves it on by
// exact steps: the step lands whole on the tick, and the waits it passes end,
// though at this scale they would last a thousand seconds.
TEST(TimeScale, AdvanceMovesTheTickByItsStepAndEndsTheWaitsItPasses) {
  struct Reset {
    ~Reset() { setTimeScale(1.0); }
  } reset;
  setTimeScale(1e-4);
  constexpr uint64_t kRound = uint64_t{1} << 32;
  const uint64_t before = tickMs64();
  advanceTime(kRound);
  const uint64_t moved = tickMs64() - before;
  EXPECT_GE(moved, kRound);
  EXPECT_LE(moved, kRound + 1);

  Event never(true);
  std::atomic<bool> waited{false}, slept{false};
  std::thread waiter([&] { waited = !never.wait(100); });
  std::thread sleeper([&] {
    sleepMs(100);
    slept = true;
  });
  // A thread may begin its wait only after a step: steps go on until both end.
  for (int i = 0; i < 5000 && !(waited && slept); ++i) {
    advanceTime(100);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(waited);
  EXPECT_TRUE(slept);
  setTimeScale(1.0);  // lets them end for the join if the steps did not
  waiter.join();
  sleeper.join();
}

TEST(Monitor, ProcessExitsWhileAThreadStillWaits) {
  // A library thread left waiting on an event must not stop the process from
  // ending: the child exits with the waiter still blocked.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The event outlives the exit as a library's would: exit destroys static
    // objects, and a waiter slowed down by a loaded machine may only reach its
    // wait while that runs.
    static Event& never = *new Event(true);
    static std::atomic<bool> waiting{false};
    std::thread([] {
      waiting = true;
      never.wait();
    }).detach();
    while (!waiting) std::this_thread::yield();
    std::this_thread::sleep_for(50ms);
    std::exit(0);
  }
  int status = -1;
  for (int i = 0; i < 2000; ++i) {
    if (waitpid(child, &status, WNOHANG) == child) break;
    std::this_thread::sleep_for(10ms);
  }
  if (!WIFEXITED(status)) kill(child, SIGKILL), waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
