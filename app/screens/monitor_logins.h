// The background monitors' logins and logouts, on one worker thread.
//
// A login to a device that does not answer lasts as long as the engine's
// connect and reply time-outs; four such devices would hold the window for a
// minute. So the window only queues: the worker logs in, posts each result,
// and logs out what the window let go. Logouts go before the logins still
// queued (they only end sessions that already exist). Each job carries its
// own copy of the login record, never a pointer into the device list; the
// window knows a result by its ticket.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "app/shell/login_thread.h"
#include "viewhub/viewhub.h"

namespace screens {

struct MonitorLoginJob {
  uint64_t ticket = 0;
  LoginParams params{};
  platform::MsgTarget window = nullptr;  // Login's message window, or none
};

struct MonitorLoginResult : shell::LoginOutcome {
  uint64_t ticket = 0;
};

class MonitorLoginWorker {
 public:
  // Called on the worker thread; must only queue the result. A result that
  // finds no receiver (Stop has run) is logged out by the worker itself.
  using Post = std::function<void(const MonitorLoginResult&)>;
  explicit MonitorLoginWorker(Post post);
  ~MonitorLoginWorker();

  // False when the thread cannot run (the jobs then wait for nothing).
  bool Start();
  void QueueLogin(MonitorLoginJob job);
  void QueueLogout(int slot);
  // Logins queued or running (a running one counts until its result is posted).
  size_t LoginsPending() const;
  // Ends the thread: queued logins are dropped, queued logouts still run. The
  // thread gets `waitMs` to end; one that hangs in a login is left to end alone.
  // With `leaveLogin` a login in progress is not waited for at all: a thread
  // inside one is left to end alone at once (the program's end: a device that
  // does not answer has nothing to save, and Viewhub's close logs out what is
  // logged in).
  void Stop(int waitMs, bool leaveLogin = false);

 private:
  struct Shared;
  static void run(std::shared_ptr<Shared> shared);

  std::shared_ptr<Shared> shared_;
  shell::LoginThread thread_;
};

}  // namespace screens
