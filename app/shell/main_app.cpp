#include "app/shell/main_app.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include "app/shell/strings.h"

namespace shell {
namespace {

CMainApp* gCurrent = nullptr;

}  // namespace

InstanceLock::~InstanceLock() {
  Release();
}

InstanceLock::Result InstanceLock::Acquire(const std::filesystem::path& lockFile) {
  Release();
  fd_ = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) return Result::kFailed;
  if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return Result::kAcquired;
  const bool held = errno == EWOULDBLOCK;
  ::close(fd_);
  fd_ = -1;
  return held ? Result::kHeldElsewhere : Result::kFailed;
}

void InstanceLock::Release() {
  if (fd_ < 0) return;
  ::close(fd_);  // closing the last descriptor drops the lock
  fd_ = -1;
}

bool IsHiddenStart(const std::vector<std::string>& arguments) {
  for (std::string a : arguments) {
    std::transform(a.begin(), a.end(), a.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (a.find("apprunafterwakeup") != std::string::npos ||
        a.find("apprunafterreset") != std::string::npos)
      return true;
  }
  return false;
}

uint64_t ParseAvailableMemory(std::string_view meminfo) {
  std::istringstream in{std::string(meminfo)};
  std::string key, unit;
  uint64_t value = 0;
  while (in >> key >> value) {
    std::getline(in, unit);
    if (key == "MemAvailable:") return unit.find("kB") != std::string::npos ? value * 1024 : value;
  }
  return 0;
}

uint64_t ReadAvailableMemory() {
  std::ifstream in("/proc/meminfo");
  std::stringstream text;
  text << in.rdbuf();
  return ParseAvailableMemory(text.str());
}

CMainApp::CMainApp(int screenWidth, int screenHeight, double logicalDpiX)
    : factors_(ComputeScreenFactors(screenWidth, screenHeight, logicalDpiX)) {}

CMainApp* CMainApp::Current() {
  return gCurrent;
}

int CMainApp::InitInstance(const std::vector<std::string>& arguments, const AppFolders& folders,
                           const std::filesystem::path& resources, const ProgramServices& services,
                           const std::function<void()>& runMainWindow) {
  auto say = [&](std::string_view text) {
    if (services.showMessage) services.showMessage(text);
  };
  // The lock's folder is the one thing made before the lock is held; while
  // another instance runs it exists already.
  PrepareRuntimeFolder(folders);
  switch (lock_.Acquire(folders.instanceLock())) {
    case InstanceLock::Result::kAcquired:
      break;
    case InstanceLock::Result::kHeldElsewhere:
      say(text::kAppRunning);
      return 0;
    case InstanceLock::Result::kFailed:
      say(text::kAppInitFailed);
      return 0;
  }
  // A folder that cannot be made shows later, as a device list that does not
  // load.
  PrepareFolders(folders, resources);
  if (IsHiddenStart(arguments)) showFlag_ = 0;
  // The handheld added free storage memory; here the object store is the disk
  // and only physical memory counts.
  if (services.availableMemory && services.availableMemory() < kMinimumFreeMemory) {
    say(text::LoadString(137));
    return 0;
  }
  version_ = ORBISVIEW_VERSION;
  if (version_.empty()) version_ = kFallbackVersion;

  gCurrent = this;
  if (services.liveInitial && services.liveInitial() != 0) {
    if (runMainWindow) runMainWindow();
  } else {
    say(text::LoadString(131));
  }
  ReleaseInstanceLock();
  if (services.liveClose) services.liveClose();
  gCurrent = nullptr;
  return 0;
}

}  // namespace shell
