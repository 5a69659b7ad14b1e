// A small file system of a test's own: the test program runs one of its tests
// again inside a user and mount namespace that holds a tmpfs, so a disk that
// fills up is a real one (ENOSPC from the kernel), not a faked answer.
#pragma once

#include <spawn.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app_test_support.h"

extern char** environ;

namespace apptest {

// Inside the run: the root of the small file system; empty outside it.
inline std::filesystem::path SmallDiskRoot() {
  const char* root = std::getenv("ORBIS_SMALL_DISK");
  return root && *root ? std::filesystem::path(root) : std::filesystem::path();
}

// Runs the test `filter` (a --gtest_filter value) of this program again on a
// tmpfs of `megabytes`. Its exit code; -1 when this machine gives no such
// namespace (containers, locked-down kernels), so the caller can say so.
inline int RunOnSmallDisk(const std::string& filter, int megabytes) {
  auto run = [](std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t child = -1;
    if (posix_spawnp(&child, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
  };
  TempDir mountPoint;
  const std::string mount =
      "mount -t tmpfs -o size=" + std::to_string(megabytes) + "m tmpfs \"$0\"";
  if (run({"unshare", "-rm", "sh", "-c", mount, mountPoint.path.string()}) != 0) return -1;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const int result =
      run({"unshare", "-rm", "sh", "-c", mount + " && ORBIS_SMALL_DISK=\"$0\" exec \"$@\"",
           mountPoint.path.string(), self, "--gtest_filter=" + filter});
  // The namespace was there: a run that did not end by itself is a failure,
  // never a machine without namespaces.
  return result < 0 ? 255 : result;
}

// Fills the file system of `filler` to the last block with that file; true
// when no block is left.
inline bool FillDisk(const std::filesystem::path& filler) {
  {
    std::ofstream out(filler, std::ios::binary);
    const std::string chunk(4096, 'f');
    while (out.write(chunk.data(), static_cast<std::streamsize>(chunk.size())) && out.flush()) {
    }
  }
  struct statvfs s {};
  return ::statvfs(filler.parent_path().c_str(), &s) == 0 && s.f_bavail == 0;
}

}  // namespace apptest
