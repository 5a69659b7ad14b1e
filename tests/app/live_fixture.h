// Shared pieces of the live view tests: one Streamcore engine for the test
// program and a message router that hands Viewhub its message target.
#pragma once

#include "app/shell/message_router.h"
#include "qt_app.h"
#include "streamcore/streamcore.h"
#include "viewhub/viewhub.h"

namespace apptest {

inline CQMX_LIVE& engine() {
  static CQMX_LIVE object;
  return object;
}

// Made once and never freed: Viewhub keeps posting to it until the program
// ends.
inline shell::MessageRouter& router() {
  static shell::MessageRouter* r = [] {
    qtApp();
    auto* made = new shell::MessageRouter;
    made->AddLibraryRegistrar([](platform::MsgTarget poster) { LiveRegisterMsgHwnd(poster); });
    return made;
  }();
  return *r;
}

}  // namespace apptest
