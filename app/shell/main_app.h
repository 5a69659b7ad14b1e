// The program's start-up and shutdown (CMainApp): single instance, command
// line, memory check, version, Viewhub's life around the main window.
//
// The steps that meet the operating system come from the program's services
// and the main window's run from the caller, so the road can be tested without
// a window; main() gives the real ones.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/app_folders.h"
#include "app/shell/program_services.h"
#include "app/shell/screen_factors.h"

namespace shell {

// The program refuses to start with less free memory than this (10 MB).
inline constexpr uint64_t kMinimumFreeMemory = 0xA00000;
// The version text when the build gives none.
inline constexpr const char* kFallbackVersion = "1.1.0.1";

// One instance per user: an exclusive lock on a file in the runtime folder. The
// kernel drops the lock when the process ends, however it ends.
class InstanceLock {
 public:
  enum class Result { kAcquired, kHeldElsewhere, kFailed };
  InstanceLock() = default;
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  Result Acquire(const std::filesystem::path& lockFile);
  void Release();

 private:
  int fd_ = -1;
};

// True when an argument contains "apprunafterwakeup" or "apprunafterreset" in
// any letter case: the program then starts hidden.
bool IsHiddenStart(const std::vector<std::string>& arguments);
// MemAvailable of a /proc/meminfo text, in bytes; 0 when absent.
uint64_t ParseAvailableMemory(std::string_view meminfo);
uint64_t ReadAvailableMemory();

class CMainApp {
 public:
  // The screen factors of a width x height screen at that DPI; show flag 1.
  CMainApp(int screenWidth, int screenHeight, double logicalDpiX);

  // The start-up road; returns when the program is to end. Always 0, as the
  // program's exit code comes from it only through failures shown to the user.
  // The user's folders are prepared (PrepareFolders, with `resources`) only
  // once the single-instance lock is held: a second start changes no file.
  // `runMainWindow` runs the main window until it closes; the services give
  // the memory probe, the message box and Viewhub's life around it.
  int InitInstance(const std::vector<std::string>& arguments, const AppFolders& folders,
                   const std::filesystem::path& resources, const ProgramServices& services,
                   const std::function<void()>& runMainWindow);

  // Lets another start take the single-instance lock. Called once the main
  // window has closed and saved what it keeps (at the latest when
  // `runMainWindow` returns): what is left of this process, Viewhub's close and
  // logins left to devices that do not answer, writes no file of the user's,
  // and a start meanwhile must not be refused.
  void ReleaseInstanceLock() { lock_.Release(); }

  int ShowFlag() const { return showFlag_; }
  const std::string& Version() const { return version_; }
  const ScreenFactors& Factors() const { return factors_; }

  // The program-wide application object while InitInstance runs.
  static CMainApp* Current();

 private:
  ScreenFactors factors_;
  int showFlag_ = 1;
  std::string version_;
  InstanceLock lock_;
};

}  // namespace shell
