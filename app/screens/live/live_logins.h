// The live view's two login threads: one logs in the opened device or the
// members of the opened group one after the other, the other adds monitored
// devices whose event the user accepted while the view runs.
//
// The threads only call Viewhub and post their results; the devices' state,
// session and pane change on the GUI thread when a result arrives. Each job
// carries copies of what its login needs, never a pointer into the device
// list. The threads stop at their stop flag between devices. A login in
// progress cannot be interrupted: closing the view does not wait for it (the
// window would freeze for the device's time-outs); the thread ends with it on
// the shared state, which it keeps alive, and its result is logged out.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "app/shell/login_thread.h"
#include "viewhub/viewhub.h"

namespace live {

struct LoginJob {
  int id = 0;  // what the view knows the device by
  LoginParams params{};
  bool phonePlayback = false;
  DirectLoginRecord startPlayback{};  // sent first when phonePlayback is set
};

struct LoginResult : shell::LoginOutcome {
  enum Kind { kAllDone = 0, kMember = 1, kMonitor = 2 } kind = kAllDone;
  int id = 0;
};

class LoginWorker {
 public:
  // `post` is called on the login threads; it must only queue the result.
  using Post = std::function<void(const LoginResult&)>;
  explicit LoginWorker(Post post);
  ~LoginWorker();

  // Starts the monitor-login thread; false when it cannot run.
  bool StartMonitorThread();
  // Logs the jobs in, in order; `hasActivePane`: audio goes to the first
  // success only when no pane is active yet.
  bool StartLogins(std::vector<LoginJob> jobs, bool hasActivePane);
  // Waits for the login thread after its last result (it ends right after).
  void JoinLoginThread();
  // Queues a monitored device; false when one with its id is queued already.
  // The thread is woken only while `running`.
  bool QueueMonitor(LoginJob job, bool running);
  // Wakes the monitor thread when the queue holds devices.
  void WakeIfQueued();
  bool QueueEmpty() const;
  // Stops both threads: they get `waitMs` together to end, else a thread
  // still inside a login is left to end on its own (logged).
  void Stop(int waitMs);

 private:
  struct Shared;
  static void loginThread(std::shared_ptr<Shared> shared, std::vector<LoginJob> jobs,
                          bool hasActivePane);
  static void monitorThread(std::shared_ptr<Shared> shared);
  static void monitorLoop(Shared& shared);
  static int login(Shared& shared, LoginJob& job, bool audioFirst);

  std::shared_ptr<Shared> shared_;
  shell::LoginThread login_;
  shell::LoginThread monitor_;
};

}  // namespace live
