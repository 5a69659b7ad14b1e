// A file of the user's that the program finds damaged (the media store, the
// device list) is never dropped: it is kept beside its replacement under a
// name that says so and carries the time it was found. Telling the user is
// the screens' part (TellDamagedFile, shell_dialog.h).
#pragma once

#include <filesystem>
#include <string_view>

namespace shell {

// What a kept copy's name says it is.
inline constexpr std::string_view kDamagedCopyTag = "damaged";
// A sound backup kept from being refreshed by a lesser list.
inline constexpr std::string_view kBackupCopyTag = "kept";

// The free name "<file>.<tag>-YYYYMMDDhhmmss" (local time) beside `file`;
// "-2", "-3", ... follow the time when that name is taken.
std::filesystem::path CopyAsideName(const std::filesystem::path& file, std::string_view tag);
inline std::filesystem::path DamagedCopyName(const std::filesystem::path& file) {
  return CopyAsideName(file, kDamagedCopyTag);
}

// Keeps `file` as it is under such a name as well, and leaves it in place.
// Returns the name it is kept under; empty when it could not be kept.
std::filesystem::path KeepCopyAside(const std::filesystem::path& file, std::string_view tag);
inline std::filesystem::path KeepDamagedCopy(const std::filesystem::path& file) {
  return KeepCopyAside(file, kDamagedCopyTag);
}

}  // namespace shell
