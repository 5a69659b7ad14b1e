/*
 * Starts, joins or detaches one std::thread, reporting a refused start as false instead of an
 * exception.
 */
#include "app/shell/login_thread.h"

#include <system_error>

#include "app/shell/warnings.h"

namespace shell {

bool LoginThread::Start(std::function<void()> body) {
  try {
    thread_ = std::thread(std::move(body));
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void LoginThread::Join() {
  if (thread_.joinable()) thread_.join();
}

void LoginThread::joinOrLeave(bool ends, const char* name) {
  if (!thread_.joinable()) return;
  if (ends) {
    thread_.join();
    return;
  }
  Warn("the %s thread has not ended in its time; left to end alone", name);
  // Detaching makes thread_ no longer joinable; destroying it while joinable would call
  // std::terminate.
  thread_.detach();
}

}  // namespace shell
