/*
 * Formats a debug line, cut at 1023 characters, and passes it to the platform trace; with tracing
 * off nothing is formatted.
 */
#include "streamcore/protocol/base/trace_hook.h"

#include <cstdarg>
#include <cstdio>

#include "platform/log/log.h"

namespace streamcore {

int TraceHook(void*, int, const char* format, ...) {
  if (!platform::traceEnabled()) return 1;
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  platform::trace("%s", line);
  return 1;
}

}  // namespace streamcore
