#include "platform/msg/msg.h"

#include <gtest/gtest.h>

#include <thread>

using namespace platform;

TEST(Messages, PostedInOrderAndNullTargetRefused) {
  MessageQueue q;
  EXPECT_FALSE(postMessage(nullptr, 2029, 1, 2));
  std::thread poster([&] {
    for (uintptr_t i = 0; i < 3; ++i)
      EXPECT_TRUE(postMessage(&q, 2030, i, -static_cast<intptr_t>(i)));
  });
  poster.join();
  Message m{};
  for (uintptr_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(q.take(m, 1000));
    EXPECT_EQ(m.msg, 2030u);
    EXPECT_EQ(m.wParam, i);
    EXPECT_EQ(m.lParam, -static_cast<intptr_t>(i));
  }
  EXPECT_FALSE(q.take(m, 10));
}
