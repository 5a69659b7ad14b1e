// Where things live on disk.
#pragma once

#include <filesystem>

namespace platform {

// Folder of the module (executable or shared library) holding `address`.
std::filesystem::path moduleDir(const void* address);
// The program folder for data files: $ORBISVIEW_DATA_DIR, else
// $XDG_DATA_HOME/orbisview, else ~/.local/share/orbisview. Created on demand.
std::filesystem::path programDataDir();
// Per-user state (logs): $XDG_STATE_HOME/orbisview, else ~/.local/state/orbisview.
// Created on demand with mode 0700.
std::filesystem::path userStateDir();

}  // namespace platform
