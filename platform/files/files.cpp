#include "platform/files/files.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <atomic>
#include <cstdlib>
#include <system_error>

namespace platform {
namespace fs = std::filesystem;

namespace {

fs::path home() {
  const char* h = std::getenv("HOME");
  return h && *h ? fs::path(h) : fs::temp_directory_path();
}

std::atomic<FreeDiskQuery> freeDiskQuery{nullptr};

fs::path fromEnv(const char* name, const fs::path& fallback) {
  const char* v = std::getenv(name);
  // Relative values are ignored, as the XDG rules ask.
  if (v && *v && fs::path(v).is_absolute()) return fs::path(v);
  return fallback;
}

}  // namespace

fs::path moduleDir(const void* address) {
  Dl_info info{};
  if (address && dladdr(address, &info) && info.dli_fname) {
    std::error_code ec;
    fs::path p = fs::canonical(info.dli_fname, ec);
    if (!ec) return p.parent_path();
  }
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path() : exe.parent_path();
}

fs::path programDataDir() {
  fs::path dir;
  if (const char* d = std::getenv("ORBISVIEW_DATA_DIR"); d && *d)
    dir = d;
  else
    dir = fromEnv("XDG_DATA_HOME", home() / ".local" / "share") / "orbisview";
  std::error_code ec;
  fs::create_directories(dir, ec);
  return dir;
}

fs::path userStateDir() {
  fs::path dir = fromEnv("XDG_STATE_HOME", home() / ".local" / "state") / "orbisview";
  std::error_code ec;
  if (fs::create_directories(dir, ec)) ::chmod(dir.c_str(), 0700);
  return dir;
}

bool freeDiskBytes(const fs::path& folder, uint64_t& bytes) {
  if (const FreeDiskQuery query = freeDiskQuery.load()) return query(folder.c_str(), &bytes);
  struct statvfs s;
  if (::statvfs(folder.c_str(), &s) != 0) return false;
  bytes = static_cast<uint64_t>(s.f_bavail) * s.f_frsize;
  return true;
}

void setFreeDiskQuery(FreeDiskQuery query) {
  freeDiskQuery.store(query);
}

}  // namespace platform
