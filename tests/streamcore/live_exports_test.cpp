// The exported class without a device: initialisation, calls out of order,
// the no-operation exports and the channel operations on an empty list.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "streamcore/login_block.h"
#include "streamcore/streamcore.h"

namespace {

// Gives InitialOnceAndExitOnce a non-null callback to register; it ignores its arguments and
// answers a fixed 1.
int onError(long, long, long, long) {
  return 1;
}

TEST(LiveExportsTest, CallsBeforeInitialAndAfterExitFail) {
  CQMX_LIVE live;
  LoginBlock block{};
  long channel = 0;
  tagQMX_Request request{const_cast<char*>("http://10.0.0.1/cgi-bin/x"), 0};
  // The channel and the block are both valid here, so the 0 comes from the missing initialisation
  // and not from a bad argument. Addresses travel as long, so the cast compiles only where long
  // can hold a pointer.
  EXPECT_EQ(live.QMX_Login(reinterpret_cast<long>(&channel), reinterpret_cast<long>(&block),
                           sizeof block, 0),
            0);
  EXPECT_EQ(live.QMX_Stop(1), 0);
  EXPECT_EQ(live.QMX_AVControl(1, 3), 0);
  EXPECT_EQ(live.QMX_ExtraControl(1, 0, 1, 0, 0), 0);
  EXPECT_EQ(live.QMX_Request(0, nullptr, &request, nullptr, nullptr), 0);
  EXPECT_EQ(live.QMX_Exit(), 0);
}

TEST(LiveExportsTest, InitialOnceAndExitOnce) {
  CQMX_LIVE live;
  QMX_CALLBACKS cb{};
  cb.pfnGetCallError = &onError;
  ASSERT_EQ(live.QMX_Initial(reinterpret_cast<long>(&cb)), 1);
  // Refused because the engine already runs; the null callback block is not the reason, as the
  // later QMX_Initial(0) succeeds.
  EXPECT_EQ(live.QMX_Initial(0), 0);
  EXPECT_EQ(live.QMX_Exit(), 1);
  EXPECT_EQ(live.QMX_Exit(), 0);
  // The library lock was released every time: initialising again works.
  ASSERT_EQ(live.QMX_Initial(0), 1);
  EXPECT_EQ(live.QMX_Exit(), 1);
}

TEST(LiveExportsTest, ASecondObjectSharesTheRunningEngine) {
  CQMX_LIVE first;
  ASSERT_EQ(first.QMX_Initial(0), 1);
  CQMX_LIVE second;
  EXPECT_EQ(second.QMX_Initial(0), 0);  // the state is process-wide
  // Either object can end the engine, whichever one started it. The first object then finds
  // nothing left to end and gets 0.
  EXPECT_EQ(second.QMX_Exit(), 1);
  EXPECT_EQ(first.QMX_Exit(), 0);
}

TEST(LiveExportsTest, ChannelOperationsOnAnEmptyList) {
  CQMX_LIVE live;
  ASSERT_EQ(live.QMX_Initial(0), 1);
  EXPECT_EQ(live.QMX_Stop(1), 0);
  EXPECT_EQ(live.QMX_AVControl(1, 3), 0);
  // Types 0 to 5 answer 1 even though channel 1 does not exist, unlike QMX_Stop and QMX_AVControl
  // above. The values 6 and -1 below probe both edges of that range.
  for (long type : {0L, 1L, 2L, 3L, 4L, 5L}) EXPECT_EQ(live.QMX_ExtraControl(1, type, 0, 0, 0), 1);
  EXPECT_EQ(live.QMX_ExtraControl(1, 6, 0, 0, 0), 0);
  EXPECT_EQ(live.QMX_ExtraControl(1, -1, 0, 0, 0), 0);
  tagQMX_Request unreadable{const_cast<char*>("rtsp:nothing"), 0};
  EXPECT_EQ(live.QMX_Request(0, nullptr, &unreadable, nullptr, nullptr), 0);
  uint8_t key[16] = {0, 0, 0, 1};
  EXPECT_EQ(live.QMX_RemoCtrlDev(1, reinterpret_cast<long>(key)), 0);  // no such channel
  EXPECT_EQ(live.QMX_Exit(), 1);
}

TEST(LiveExportsTest, LoginWithoutChannelOrBlockLeavesTheLockFree) {
  CQMX_LIVE live;
  ASSERT_EQ(live.QMX_Initial(0), 1);
  LoginBlock block{};
  long channel = 0;
  EXPECT_EQ(live.QMX_Login(0, reinterpret_cast<long>(&block), sizeof block, 0), 0);
  EXPECT_EQ(live.QMX_Login(reinterpret_cast<long>(&channel), 0, sizeof block, 0), 0);
  EXPECT_EQ(live.QMX_Exit(), 1);  // would wait 20 s and fail if the lock were held
}

TEST(LiveExportsTest, ExitWhileChannelCallsRunOnOtherThreads) {
  // The engine must not be freed under a channel call still inside it
  // (AddressSanitizer watches).
  CQMX_LIVE live;
  tagQMX_Request request{const_cast<char*>("http://127.0.0.1:8080/cgi-bin/x"), 0};
  for (int round = 0; round < 20; ++round) {
    ASSERT_EQ(live.QMX_Initial(0), 1);
    std::atomic<bool> done{false};
    std::atomic<int> calls{0};
    // The lambda holds references to done and calls, which live for one round, so the thread must
    // be joined before the round ends.
    std::thread caller([&] {
      while (!done) {
        live.QMX_AVControl(1, 3);
        live.QMX_ExtraControl(1, 4, 1, 0, 0);
        live.QMX_Stop(1);
        live.QMX_Request(0, nullptr, &request, nullptr, nullptr);
        ++calls;
      }
    });
    while (calls < 2) std::this_thread::yield();
    // Runs while the caller is still looping, because done is set only afterwards. EXPECT is
    // needed here: an ASSERT would return with the thread unjoined, and destroying it would
    // terminate the process.
    EXPECT_EQ(live.QMX_Exit(), 1);
    done = true;
    caller.join();
  }
}

// QMX_Initial is left out on purpose of the sequence: these exports answer 1 without a running
// engine.
TEST(LiveExportsTest, NoOperationExportsReturnOne) {
  CQMX_LIVE live;
  EXPECT_EQ(live.QMX_Run(7), 1);
  EXPECT_EQ(live.QMX_LoginInit(1, 2), 1);
  EXPECT_EQ(live.QMX_SetSysCap(1, 2, 3, 4), 1);
  EXPECT_EQ(live.QMX_GetSysCap(1, 2, 3, 4), 1);
  EXPECT_EQ(live.QMX_SetDeviceCommand(1, 2), 1);
  EXPECT_EQ(live.QMX_Request_(1, 2, 3, 4, 5), 1);
  EXPECT_EQ(live.QMX_DebugTrace(0), 1);
  EXPECT_EQ(live.QMX_UpgradeFwRun(0), 1);
  EXPECT_EQ(live.QMX_UpgradeFwStop(), 1);
}

}  // namespace
