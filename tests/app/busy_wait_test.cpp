// A call that waits on a device, made from the window's thread: it runs on a
// thread of its own while the window's event loop goes on, and the libraries'
// messages wait for its end.
#include "app/shell/busy_wait.h"

#include <gtest/gtest.h>

#include <QTimer>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "app/shell/message_router.h"
#include "qt_app.h"

namespace {
using shell::MessageRouter;

struct Heard : shell::MessageReceiver {
  std::vector<uint32_t> got;
  bool OnRoutedMessage(const platform::Message& m) override {
    got.push_back(m.msg);
    return true;
  }
};

// The call waits for a timer of the window's thread: it only ends because the
// window's loop runs meanwhile. Messages posted during the call reach their
// target after it, in their order.
TEST(WaitOffWindow, TheWindowRunsWhileTheCallWaitsAndMessagesFollowIt) {
  apptest::qtApp();
  MessageRouter router;
  Heard heard;
  router.RegisterTarget(&heard);
  std::mutex mutex;
  std::condition_variable changed;
  bool ticked = false;
  QTimer::singleShot(0, [&] {
    std::lock_guard lock(mutex);
    ticked = true;
    changed.notify_all();
  });
  const std::thread::id window = std::this_thread::get_id();
  std::thread::id ranOn;
  const int result = shell::WaitOffWindow([&] {
    ranOn = std::this_thread::get_id();
    platform::postMessage(MessageRouter::Poster(), 11, 0, 0);
    platform::postMessage(MessageRouter::Poster(), 12, 0, 0);
    std::unique_lock lock(mutex);
    // Bounded only so that a window loop that does not run fails the test.
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return ticked; }) ? 7 : -1;
  });
  EXPECT_EQ(result, 7) << "the window's timer ran during the call";
  EXPECT_NE(ranOn, window);
  EXPECT_TRUE(heard.got.empty()) << "no message in the middle of the call";
  ASSERT_TRUE(apptest::processUntil([&] { return heard.got.size() >= 2; }));
  EXPECT_EQ(heard.got, (std::vector<uint32_t>{11, 12}));

  // A call with nothing to return, and one made off the window's thread,
  // which simply runs where it is.
  bool ran = false;
  shell::WaitOffWindow([&] { ran = true; });
  EXPECT_TRUE(ran);
  std::thread([&] {
    const std::thread::id here = std::this_thread::get_id();
    EXPECT_EQ(shell::WaitOffWindow([] { return std::this_thread::get_id(); }), here);
  }).join();
  router.UnregisterTarget(&heard);
}

}  // namespace
