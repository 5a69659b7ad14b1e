// Warnings of the shell (a skipped device-list entry, a key that cannot be
// used). They go to standard error unless a sink is installed (tests). Never
// pass a password or other secret.
#pragma once

#include <functional>
#include <string_view>

namespace shell {

using WarningSink = std::function<void(std::string_view line)>;
// Installs a sink (none: standard error again). Not thread-safe against Warn.
void SetWarningSink(WarningSink sink);
// printf-style; the format is a literal of ours.
void Warn(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace shell
