// The libraries format trace lines, but by default nothing is written. A test or
// the program may install a sink. Never pass secrets (passwords, authorization
// headers, URLs with credentials, validation keys) to a trace.
#pragma once

#include <cstdarg>
#include <functional>
#include <string_view>

namespace platform {

using TraceSink = std::function<void(std::string_view line)>;
void setTraceSink(TraceSink sink);
// printf-style; the format must be a literal of ours, never device text.
void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
bool traceEnabled();

}  // namespace platform
