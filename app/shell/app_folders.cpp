#include "app/shell/app_folders.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

#include "app/shell/xml_document.h"
#include "platform/files/files.h"

namespace shell {
namespace fs = std::filesystem;

namespace {

fs::path homeDir() {
  const char* h = std::getenv("HOME");
  return h && *h ? fs::path(h) : fs::temp_directory_path();
}

// XDG values that are not absolute are to be ignored.
fs::path xdg(const char* name, const fs::path& fallback) {
  const char* v = std::getenv(name);
  if (v && *v && fs::path(v).is_absolute()) return v;
  return fallback;
}

bool makePrivateDir(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!fs::is_directory(dir, ec)) return false;
  ::chmod(dir.c_str(), 0700);
  return true;
}

}  // namespace

AppFolders AppFolders::FromEnvironment() {
  AppFolders f;
  f.program = platform::programDataDir();
  f.config = xdg("XDG_CONFIG_HOME", homeDir() / ".config") / "orbisview";
  f.backup = f.config;
  // Without a runtime folder the lock goes to the temporary folder, one per user.
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  if (run && *run && fs::path(run).is_absolute())
    f.runtime = fs::path(run) / "orbisview";
  else
    f.runtime = fs::temp_directory_path() / ("orbisview-" + std::to_string(::getuid()));
  return f;
}

AppFolders AppFolders::Below(const fs::path& root) {
  AppFolders f;
  f.program = root / "data";
  f.backup = root / "config";
  f.config = root / "config";
  f.runtime = root / "run";
  return f;
}

bool PrepareRuntimeFolder(const AppFolders& folders) {
  return makePrivateDir(folders.runtime);
}

bool PrepareFolders(const AppFolders& folders, const fs::path& resources) {
  std::error_code ec;
  fs::create_directories(folders.program, ec);
  if (!fs::is_directory(folders.program, ec)) return false;
  for (const fs::path& dir : {folders.temp(), folders.defaultImage(), folders.defaultVideo()})
    fs::create_directories(dir, ec);
  makePrivateDir(folders.config);
  PrepareRuntimeFolder(folders);
  if (!folders.backup.empty()) makePrivateDir(folders.backup);

  // A missing device list comes back from the user's backup; the default list
  // is only for a user who has neither, else the exit save would write the
  // default over the backup and the user's devices would be gone for good.
  const fs::path deviceXml = folders.deviceXml();
  const fs::path backupXml = folders.backupDeviceXml();
  if (!fs::exists(deviceXml, ec) && !backupXml.empty() && XmlFileParses(backupXml))
    CopyFileAtomically(backupXml, deviceXml);

  for (const char* name : {"Device.xml", "Telephon.wav", "ShutterSound.wav"}) {
    const fs::path target = folders.program / name;
    const fs::path source = resources / name;
    if (fs::exists(target, ec) || !fs::is_regular_file(source, ec)) continue;
    fs::copy_file(source, target, fs::copy_options::skip_existing, ec);
    // The device list holds passwords: it is the user's alone.
    if (!ec && std::string(name) == "Device.xml") ::chmod(target.c_str(), 0600);
  }
  return true;
}

fs::path GeneratedResourceDir() {
  static const int anchor = 0;
  return platform::moduleDir(&anchor).parent_path() / "share" / "orbisview";
}

}  // namespace shell
