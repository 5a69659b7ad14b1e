#include "platform/thread/thread.h"

#include <thread>

#include "platform/log/log.h"

namespace platform {

struct Thread::State {
  std::string name;
  Event stop{true};
  Event done{true};
  std::thread thread;
  std::thread::id id;  // kept after a detach, when thread.get_id() no longer tells
};

Thread::~Thread() {
  if (!state_) return;
  if (running()) {
    stop(kDefaultStopMs);
  } else if (state_->thread.joinable()) {
    if (state_->thread.get_id() == std::this_thread::get_id())
      state_->thread.detach();
    else
      state_->thread.join();
  }
}

bool Thread::start(std::string name, Body body) {
  if (running()) return false;
  if (state_ && state_->thread.joinable()) state_->thread.join();
  auto state = std::make_shared<State>();
  state->name = std::move(name);
  // The thread holds its own reference: if it must be abandoned, everything it
  // touches of ours stays valid until it returns.
  state->thread = std::thread([state, body = std::move(body)] {
    body(state->stop);
    state->done.set();
  });
  state->id = state->thread.get_id();
  state_ = std::move(state);
  return true;
}

void Thread::requestStop() {
  if (state_) state_->stop.set();
}

bool Thread::stop(uint32_t timeoutMs) {
  if (!state_) return true;
  state_->stop.set();
  if (!state_->thread.joinable()) {
    // Joined, or detached by an earlier stop: only its own end tells whether it
    // has stopped, and a thread cannot wait for itself.
    if (state_->id == std::this_thread::get_id()) return true;
    return state_->done.wait(timeoutMs);
  }
  if (state_->thread.get_id() == std::this_thread::get_id()) {
    // Stopping ourselves: the body returns after this call; nobody can join us.
    state_->thread.detach();
    return true;
  }
  if (state_->done.wait(timeoutMs)) {
    state_->thread.join();
    return true;
  }
  trace("thread %s did not stop within %u ms; left to finish on its own\n", state_->name.c_str(),
        timeoutMs);
  state_->thread.detach();
  return false;
}

bool Thread::running() const {
  return state_ && state_->thread.joinable() && !state_->done.isSet();
}

bool Thread::waitFinished(uint32_t timeoutMs) {
  if (!state_) return true;
  if (!state_->done.wait(timeoutMs)) return false;
  if (state_->thread.joinable() && state_->thread.get_id() != std::this_thread::get_id())
    state_->thread.join();
  return true;
}

Event* Thread::stopEvent() {
  return state_ ? &state_->stop : nullptr;
}

}  // namespace platform
