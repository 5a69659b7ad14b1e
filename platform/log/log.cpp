#include "platform/log/log.h"

#include <cstdio>
#include <mutex>

namespace platform {
namespace {
std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}
TraceSink& sink() {
  static TraceSink s;
  return s;
}
}  // namespace

void setTraceSink(TraceSink s) {
  std::lock_guard lock(sinkMutex());
  sink() = std::move(s);
}

bool traceEnabled() {
  std::lock_guard lock(sinkMutex());
  return static_cast<bool>(sink());
}

void trace(const char* format, ...) {
  std::lock_guard lock(sinkMutex());
  if (!sink()) return;
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  sink()(line);
}

}  // namespace platform
