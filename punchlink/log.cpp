// The debug log: six levels, lines cut at 255 bytes, every byte scrambled before it
// reaches the disk. The file is private to the user (0600).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "punchlink/log_scramble.h"
#include "punchlink/natt.h"

namespace punchlink {
namespace {

std::mutex gLogLock;
int gLogFd = -1;
LogScrambler gScrambler;

constexpr const char* kPrefixes[6] = {"- ", ". ",       "< ",
                                      "> ", "[ERROR] ", "[!!!CRITICAL ERROR!!!] "};

}  // namespace

bool openLog(const std::string& path, uint8_t scramble) {
  std::lock_guard<std::mutex> lock(gLogLock);
  if (gLogFd >= 0) ::close(gLogFd);
  gLogFd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (gLogFd < 0) return false;
  // An existing file keeps its old mode through O_CREAT; the log must stay private.
  ::fchmod(gLogFd, 0600);
  gScrambler.setConstant(scramble);
  return true;
}

void closeLog() {
  std::lock_guard<std::mutex> lock(gLogLock);
  if (gLogFd >= 0) {
    ::fsync(gLogFd);
    ::close(gLogFd);
  }
  gLogFd = -1;
}

void NattLog(int level, const char* format, ...) {
  if (!S().cfg.logOn || level < 0 || level > 5) return;
  char line[kLogLineMax + 1];
  int prefix = std::snprintf(line, sizeof(line), "%s", kPrefixes[level]);
  va_list args;
  va_start(args, format);
  std::vsnprintf(line + prefix, sizeof(line) - prefix, format, args);
  va_end(args);
  size_t len = strnlen(line, kLogLineMax);

  std::lock_guard<std::mutex> lock(gLogLock);
  if (gLogFd < 0) return;
  gScrambler.apply(reinterpret_cast<uint8_t*>(line), len);
  ssize_t ignored = ::write(gLogFd, line, len);
  (void)ignored;
}

}  // namespace punchlink
