// Runs the main window for CMainApp: the window of the device tree, which the
// screens' issue builds on this shell. Until it exists the program runs a plain
// resizable window, so start-up and shutdown can be used end to end.
//
// The playback library joins here: the main window initialises Replayhub after
// loading the device list and closes it last (PlaybackDllInitail and
// PlaybackDllClose). The hooks below are where the program passes them in once
// Replayhub is built; with no hook set nothing is called.
#pragma once

#include <functional>

#include "app/shell/app_folders.h"
#include "app/shell/main_app.h"

namespace shell {

struct PlaybackHooks {
  std::function<int()> initial;  // PlaybackDllInitail(nullptr, nullptr)
  std::function<void()> close;   // PlaybackDllClose()
};
void SetPlaybackHooks(PlaybackHooks hooks);

// Shows the main window modally at 480 x 640 and returns when it closes.
void RunMainWindow(CMainApp& app, const AppFolders& folders);

}  // namespace shell
