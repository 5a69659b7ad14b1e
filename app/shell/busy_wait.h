// Calls that wait on a device, made from the window's thread.
//
// A dialog whose steps must stay in order (ask the recorder, then show what it
// said) cannot go on before the answer, but the window must not freeze while a
// device that does not answer keeps it waiting. WaitOffWindow runs the call
// on a thread of its own and waits for it in a local event loop: the windows
// keep painting and the timers run, the wait cursor shows, user input waits
// until the call is done, and the libraries' window messages (device events,
// phone triggers) are held back and delivered after it, so no popup runs in
// the middle of a dialog's step.
//
// The call must not touch widgets; it gets what it needs by value or from the
// caller's frame, which outlives the wait. The window the caller belongs to
// may have closed meanwhile: the caller checks before it goes on (QPointer for
// what it does not own).
#pragma once

#include <functional>
#include <type_traits>
#include <utility>

namespace shell {

// Runs `call` as above. Off the window's thread, or without an application,
// it simply runs in place.
void RunOffWindow(const std::function<void()>& call);

template <typename Call>
auto WaitOffWindow(Call&& call) -> std::invoke_result_t<Call&> {
  using Result = std::invoke_result_t<Call&>;
  if constexpr (std::is_void_v<Result>) {
    RunOffWindow(call);
  } else {
    Result result{};
    RunOffWindow([&] { result = call(); });
    return result;
  }
}

}  // namespace shell
