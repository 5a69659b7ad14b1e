#include "app/screens/live/live_logins.h"

#include <chrono>
#include <tuple>

#include "app/shell/message_router.h"
#include "app/shell/warnings.h"

namespace live {

struct LoginWorker::Shared {
  explicit Shared(Post p) : post(std::move(p)) {}
  Post post;
  std::mutex mutex;
  std::condition_variable changed;
  bool stop = false;          // mutex
  bool end = false;           // mutex
  bool wake = false;          // mutex; the manual-reset wake event
  bool loginEnded = false;    // mutex
  bool monitorEnded = false;  // mutex
  // A thread between taking a device and posting its result: it may wait on
  // the device for the engine's time-outs.
  bool loginBusy = false;      // mutex
  bool monitorBusy = false;    // mutex
  std::deque<LoginJob> queue;  // mutex
};

LoginWorker::LoginWorker(Post post) : shared_(std::make_shared<Shared>(std::move(post))) {}

LoginWorker::~LoginWorker() {
  Stop(30000);
}

bool LoginWorker::StartMonitorThread() {
  try {
    monitor_ = std::thread(monitorThread, shared_);
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

bool LoginWorker::StartLogins(std::vector<LoginJob> jobs, bool hasActivePane) {
  try {
    login_ = std::thread(loginThread, shared_, std::move(jobs), hasActivePane);
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

int LoginWorker::login(Shared&, LoginJob& job, bool audioFirst) {
  if (job.phonePlayback) SetDeviceConfig(0, CFG_SET_DVR_PS01, &job.startPlayback);
  int audio = audioFirst ? 1 : 0;
  return Login(0, shell::MessageRouter::Poster(), &job.params, audio, 0);
}

void LoginWorker::loginThread(std::shared_ptr<Shared> shared, std::vector<LoginJob> jobs,
                              bool hasActivePane) {
  bool active = hasActivePane;
  for (LoginJob& job : jobs) {
    {
      std::lock_guard lock(shared->mutex);
      if (shared->stop) break;
      shared->loginBusy = true;
    }
    const int slot = login(*shared, job, !active);
    if (slot >= 1 && slot <= kViewhubSlots) active = true;
    shared->post(LoginResult{LoginResult::kMember, job.id, slot, job.params.bChannelGroup});
    std::lock_guard lock(shared->mutex);
    shared->loginBusy = false;
    shared->changed.notify_all();
  }
  bool stopped;
  {
    std::lock_guard lock(shared->mutex);
    stopped = shared->stop;
  }
  if (!stopped) shared->post(LoginResult{LoginResult::kAllDone, 0, 0, 0});
  std::lock_guard lock(shared->mutex);
  shared->loginEnded = true;
  shared->changed.notify_all();
}

void LoginWorker::monitorThread(std::shared_ptr<Shared> shared) {
  monitorLoop(*shared);
  std::lock_guard lock(shared->mutex);
  shared->monitorEnded = true;
  shared->changed.notify_all();
}

void LoginWorker::monitorLoop(Shared& shared) {
  for (;;) {
    std::deque<LoginJob> jobs;
    {
      std::unique_lock lock(shared.mutex);
      shared.changed.wait(lock, [&] { return shared.wake || shared.end; });
      if (shared.end || shared.stop) return;
      // The whole queue is taken at once.
      jobs.swap(shared.queue);
    }
    for (LoginJob& job : jobs) {
      {
        std::lock_guard lock(shared.mutex);
        if (shared.stop) return;
        shared.monitorBusy = true;
      }
      const int slot = login(shared, job, false);
      shared.post(LoginResult{LoginResult::kMonitor, job.id, slot, job.params.bChannelGroup});
      std::lock_guard lock(shared.mutex);
      shared.monitorBusy = false;
      shared.changed.notify_all();
      if (shared.stop) return;
    }
    std::lock_guard lock(shared.mutex);
    if (shared.queue.empty()) shared.wake = false;
  }
}

void LoginWorker::JoinLoginThread() {
  if (login_.joinable()) login_.join();
}

bool LoginWorker::QueueMonitor(LoginJob job, bool running) {
  std::lock_guard lock(shared_->mutex);
  for (const LoginJob& queued : shared_->queue)
    if (queued.id == job.id) return false;
  shared_->queue.push_back(std::move(job));
  if (running) {
    shared_->wake = true;
    shared_->changed.notify_all();
  }
  return true;
}

void LoginWorker::WakeIfQueued() {
  std::lock_guard lock(shared_->mutex);
  if (shared_->queue.empty()) return;
  shared_->wake = true;
  shared_->changed.notify_all();
}

bool LoginWorker::QueueEmpty() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->queue.empty();
}

void LoginWorker::Stop(int waitMs) {
  std::unique_lock lock(shared_->mutex);
  shared_->stop = true;
  shared_->end = true;
  shared_->queue.clear();
  shared_->changed.notify_all();
  // A thread that is not inside a login ends at once (it only waits on this
  // state); one inside a login ends with the login, its results going nowhere
  // (the view logs them out). The caller waits no longer than it was given.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  const bool loginEnds = !login_.joinable() || shared_->changed.wait_until(lock, deadline, [&] {
    return shared_->loginEnded || !shared_->loginBusy;
  });
  const bool monitorEnds = !monitor_.joinable() || shared_->changed.wait_until(lock, deadline, [&] {
    return shared_->monitorEnded || !shared_->monitorBusy;
  });
  lock.unlock();
  for (auto [thread, ends, name] : {std::tuple{&login_, loginEnds, "login"},
                                    std::tuple{&monitor_, monitorEnds, "monitor-login"}}) {
    if (!thread->joinable()) continue;
    if (ends) {
      thread->join();
    } else {
      shell::Warn("the live view's %s thread is still in a login; left to end alone", name);
      thread->detach();
    }
  }
}

}  // namespace live
