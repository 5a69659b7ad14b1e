#include "app/shell/warnings.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace shell {
namespace {

std::mutex gMutex;
WarningSink gSink;

}  // namespace

void SetWarningSink(WarningSink sink) {
  std::lock_guard lock(gMutex);
  gSink = std::move(sink);
}

void Warn(const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::lock_guard lock(gMutex);
  if (gSink)
    gSink(line);
  else
    std::fprintf(stderr, "orbisview: %s\n", line);
}

}  // namespace shell
