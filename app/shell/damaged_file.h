// A file of the user's that the program finds damaged (the media store, the
// device list) is never dropped: it is kept beside its replacement under a
// name that says so and carries the time it was found. Telling the user is
// the screens' part (TellDamagedFile, shell_dialog.h).
#pragma once

#include <filesystem>

namespace shell {

// The free name "<file>.damaged-YYYYMMDDhhmmss" (local time) beside `file`;
// "-2", "-3", ... follow the time when that name is taken.
std::filesystem::path DamagedCopyName(const std::filesystem::path& file);

// Keeps `file` as it is under its damaged name as well, and leaves it in
// place. Returns the name it is kept under; empty when it could not be kept.
std::filesystem::path KeepDamagedCopy(const std::filesystem::path& file);

}  // namespace shell
