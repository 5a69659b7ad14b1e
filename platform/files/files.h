// Where things live on disk.
#pragma once

#include <cstdint>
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

// Bytes that an unprivileged writer may still put into the file system holding
// `folder`; false when it cannot be asked.
bool freeDiskBytes(const std::filesystem::path& folder, uint64_t& bytes);
// Tests on machines where no small file system can be made answer for the
// disk with a query of their own; null restores the file system's answer.
using FreeDiskQuery = bool (*)(const char* folder, uint64_t* bytes);
void setFreeDiskQuery(FreeDiskQuery query);

}  // namespace platform
