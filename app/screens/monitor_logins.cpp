#include "app/screens/monitor_logins.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace screens {

struct MonitorLoginWorker::Shared {
  explicit Shared(Post p) : post(std::move(p)) {}
  mutable std::mutex mutex;
  std::condition_variable changed;
  Post post;                           // mutex; empty after Stop
  bool stop = false;                   // mutex
  shell::LoginThreadMarks marks;       // mutex
  size_t running = 0;                  // mutex; a login between its take and its post
  std::deque<MonitorLoginJob> logins;  // mutex
  std::deque<int> logouts;             // mutex
};

MonitorLoginWorker::MonitorLoginWorker(Post post)
    : shared_(std::make_shared<Shared>(std::move(post))) {}

MonitorLoginWorker::~MonitorLoginWorker() {
  Stop(10000);
}

bool MonitorLoginWorker::Start() {
  return thread_.Start([shared = shared_] { run(shared); });
}

void MonitorLoginWorker::QueueLogin(MonitorLoginJob job) {
  std::lock_guard lock(shared_->mutex);
  shared_->logins.push_back(job);
  shared_->changed.notify_all();
}

void MonitorLoginWorker::QueueLogout(int slot) {
  if (slot < 1 || slot > kViewhubSlots) return;
  std::lock_guard lock(shared_->mutex);
  shared_->logouts.push_back(slot);
  shared_->changed.notify_all();
}

size_t MonitorLoginWorker::LoginsPending() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->logins.size() + shared_->running;
}

void MonitorLoginWorker::run(std::shared_ptr<Shared> shared) {
  std::unique_lock lock(shared->mutex);
  for (;;) {
    shared->changed.wait(
        lock, [&] { return shared->stop || !shared->logouts.empty() || !shared->logins.empty(); });
    if (!shared->logouts.empty()) {
      const int slot = shared->logouts.front();
      shared->logouts.pop_front();
      lock.unlock();
      Logout(static_cast<unsigned char>(slot));
      lock.lock();
      continue;
    }
    if (shared->stop) break;
    MonitorLoginJob job = shared->logins.front();
    shared->logins.pop_front();
    ++shared->running;
    lock.unlock();
    int audioFirst = 0;
    const int slot = Login(0, job.window, &job.params, audioFirst, 0);
    lock.lock();
    --shared->running;
    const MonitorLoginResult result{{slot, job.params.bChannelGroup}, job.ticket};
    if (shared->post) {
      shared->post(result);
    } else if (slot >= 1 && slot <= kViewhubSlots) {
      // Nobody takes the session any more: it must not stay logged in unseen.
      lock.unlock();
      Logout(static_cast<unsigned char>(slot));
      lock.lock();
    }
  }
  shared->marks.ended = true;
  shared->changed.notify_all();
}

void MonitorLoginWorker::Stop(int waitMs, bool leaveLogin) {
  std::unique_lock lock(shared_->mutex);
  shared_->stop = true;
  shared_->post = nullptr;
  shared_->logins.clear();
  shared_->changed.notify_all();
  // The logouts still queued run first: the thread is waited for to its end.
  // A login in progress may hold it for the engine's whole time-outs (once
  // stopped it starts none), and logouts queued behind it only end sessions
  // that Viewhub's close ends as well.
  const int wait = leaveLogin && shared_->running > 0 ? 0 : waitMs;
  thread_.Stop(
      lock, shared_->changed, shell::LoginThread::Clock::now() + std::chrono::milliseconds(wait),
      [&] { return shared_->marks.ended; }, "monitor login");
}

}  // namespace screens
