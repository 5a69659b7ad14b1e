// A file of the user's that the program finds damaged (the media store, the
// device list) is never dropped: it is kept beside its replacement under a
// name that says so and carries the time it was found, and the user is told
// once what took its place and where the damaged file is.
#pragma once

#include <filesystem>
#include <string_view>

namespace shell {

// The free name "<file>.damaged-YYYYMMDDhhmmss" (local time) beside `file`;
// "-2", "-3", ... follow the time when that name is taken.
std::filesystem::path DamagedCopyName(const std::filesystem::path& file);

// The message box: "The <what> was damaged. <done>; the damaged file was kept
// as <name>." `done` says what the program did in its place.
void TellDamagedFile(std::string_view what, std::string_view done,
                     const std::filesystem::path& keptAs);

}  // namespace shell
