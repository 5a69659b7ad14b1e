// The main window's way into the live view.
#pragma once

#include "app/shell/main_window/main_window.h"

namespace live {

// Runs the live view of a device, or of a group whose open members the main
// window filled, until it closes.
shell::LiveViewOutcome OpenLiveView(shell::CMainDlg& main, shell::TreeItem& item);

}  // namespace live
