// A thread of device logins off the GUI thread, and its bounded stop; the
// background monitors (screens::MonitorLoginWorker) and the live view
// (live::LoginWorker) each run theirs on it.
//
// A login to a device that does not answer lasts as long as the engine's
// connect and reply time-outs and cannot be interrupted. So a login thread
// runs on state it shares with its owner (the thread holds it alive), posts
// its results and never touches a widget; and stopping it is: the owner sets
// its stop flag, waits no longer than it was given until the thread is out of
// its login (or has ended), and joins it. A thread still inside a login then
// is left to end alone (logged); its owner logs out what it brings in.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace shell {

// What one login brought back: Viewhub's slot (1-16 a session, else a
// failure) and the channel group its login record carried after the call.
struct LoginOutcome {
  int slot = 0;
  uint8_t channelGroup = 0;
};

// What a login thread tells its owner's stop, under the owner's mutex.
struct LoginThreadMarks {
  bool busy = false;   // between taking a device and posting its result
  bool ended = false;  // the thread has done its last work
};

class LoginThread {
 public:
  using Clock = std::chrono::steady_clock;
  LoginThread() = default;
  LoginThread(const LoginThread&) = delete;
  LoginThread& operator=(const LoginThread&) = delete;

  // Runs `body` on a new thread; false when the system refuses one.
  bool Start(std::function<void()> body);
  // Waits for a thread that ends by itself (its work is done).
  void Join();
  // The owner has set its stop flag, woken the thread and holds `lock`. Waits
  // on `changed` until `free` holds or `deadline` passes, releases `lock`,
  // then joins the thread, or leaves it to end alone with a warning naming
  // `name`. Nothing to do (and `lock` released) when no thread runs.
  template <typename Free>
  void Stop(std::unique_lock<std::mutex>& lock, std::condition_variable& changed,
            Clock::time_point deadline, Free free, const char* name) {
    const bool ends = !thread_.joinable() || changed.wait_until(lock, deadline, free);
    lock.unlock();
    joinOrLeave(ends, name);
  }

 private:
  void joinOrLeave(bool ends, const char* name);
  std::thread thread_;
};

}  // namespace shell
