/*
 * Runs blocking Viewhub logins on two threads and hands each outcome to the view through `post`.
 * The first thread works through a fixed list and finishes with kAllDone; the second sleeps until
 * the queue is filled and woken. Both hold the Shared state by shared_ptr instead of using the
 * worker, so they can outlive it. Its flags, marks and queue change under one mutex, while logins
 * and posts run without it, which keeps the GUI thread from waiting on a device.
 */
#include "app/screens/live/live_logins.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "app/shell/message_router.h"

namespace live {

// `post` is set once at construction and needs no lock.
struct LoginWorker::Shared {
  explicit Shared(Post p) : post(std::move(p)) {}
  Post post;
  std::mutex mutex;
  std::condition_variable changed;
  bool stop = false;  // mutex
  bool end = false;   // mutex
  bool wake = false;  // mutex; the manual-reset wake event
  // A thread busy between taking a device and posting its result may wait on
  // the device for the engine's time-outs.
  shell::LoginThreadMarks login;    // mutex
  shell::LoginThreadMarks monitor;  // mutex
  std::deque<LoginJob> queue;       // mutex
};

LoginWorker::LoginWorker(Post post) : shared_(std::make_shared<Shared>(std::move(post))) {}

LoginWorker::~LoginWorker() {
  Stop(30000);
}

bool LoginWorker::StartMonitorThread() {
  return monitor_.Start([shared = shared_] { monitorThread(shared); });
}

bool LoginWorker::StartLogins(std::vector<LoginJob> jobs, bool hasActivePane) {
  return login_.Start([shared = shared_, jobs = std::move(jobs), hasActivePane]() mutable {
    loginThread(shared, std::move(jobs), hasActivePane);
  });
}

// The playback record has to reach the device configuration before Login is called. A result of 1
// to kViewhubSlots is the slot of a successful login.
int LoginWorker::login(Shared&, LoginJob& job, bool audioFirst) {
  if (job.phonePlayback) SetDeviceConfig(0, CFG_SET_DVR_PS01, &job.startPlayback);
  int audio = audioFirst ? 1 : 0;
  return Login(0, shell::MessageRouter::Poster(), &job.params, audio, 0);
}

void LoginWorker::loginThread(std::shared_ptr<Shared> shared, std::vector<LoginJob> jobs,
                              bool hasActivePane) {
  // Until one login succeeds, each job asks for audio: if the first fails, the second still gets
  // the chance.
  bool active = hasActivePane;
  for (LoginJob& job : jobs) {
    {
      // The stop test and the busy mark share one lock, so Stop sees either a thread that will not
      // start another login or one marked busy.
      std::lock_guard lock(shared->mutex);
      if (shared->stop) break;
      shared->login.busy = true;
    }
    const int slot = login(*shared, job, !active);
    if (slot >= 1 && slot <= kViewhubSlots) active = true;
    // Posting comes before clearing `busy`, so once Stop finds the thread out of its login, the
    // result has been delivered.
    shared->post(LoginResult{{slot, job.params.bChannelGroup}, LoginResult::kMember, job.id});
    std::lock_guard lock(shared->mutex);
    shared->login.busy = false;
    shared->changed.notify_all();
  }
  bool stopped;
  {
    std::lock_guard lock(shared->mutex);
    stopped = shared->stop;
  }
  if (!stopped) shared->post(LoginResult{{}, LoginResult::kAllDone, 0});
  std::lock_guard lock(shared->mutex);
  shared->login.ended = true;
  shared->changed.notify_all();
}

// The loop is a separate function so that each of its returns still sets `ended`.
void LoginWorker::monitorThread(std::shared_ptr<Shared> shared) {
  monitorLoop(*shared);
  std::lock_guard lock(shared->mutex);
  shared->monitor.ended = true;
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
        shared.monitor.busy = true;
      }
      const int slot = login(shared, job, false);
      shared.post(LoginResult{{slot, job.params.bChannelGroup}, LoginResult::kMonitor, job.id});
      std::lock_guard lock(shared.mutex);
      shared.monitor.busy = false;
      shared.changed.notify_all();
      if (shared.stop) return;
    }
    std::lock_guard lock(shared.mutex);
    // `wake` is cleared just when the queue is empty, so a device queued during the logins is
    // picked up in the next round.
    if (shared.queue.empty()) shared.wake = false;
  }
}

void LoginWorker::JoinLoginThread() {
  login_.Join();
}

// With `running` false the job stays queued until WakeIfQueued is called.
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
  const auto deadline = shell::LoginThread::Clock::now() + std::chrono::milliseconds(waitMs);
  const auto outOfLogin = [](const shell::LoginThreadMarks& m) { return m.ended || !m.busy; };
  login_.Stop(
      lock, shared_->changed, deadline, [&] { return outOfLogin(shared_->login); },
      "live view's login");
  // The first Stop returns with the lock released, so it is taken again for the second.
  lock.lock();
  monitor_.Stop(
      lock, shared_->changed, deadline, [&] { return outOfLogin(shared_->monitor); },
      "live view's monitor-login");
}

}  // namespace live
