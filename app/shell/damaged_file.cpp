#include "app/shell/damaged_file.h"

#include <cstdio>
#include <string>
#include <system_error>

#include "app/shell/shell_dialog.h"
#include "platform/time/time.h"

namespace shell {
namespace fs = std::filesystem;

fs::path DamagedCopyName(const fs::path& file) {
  const platform::SystemTime now = platform::localTime();
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, ".damaged-%04d%02d%02d%02d%02d%02d", now.wYear, now.wMonth,
                now.wDay, now.wHour, now.wMinute, now.wSecond);
  std::error_code ec;
  fs::path aside = file;
  aside += stamp;
  for (int n = 2; fs::exists(aside, ec); ++n) {
    aside = file;
    aside += std::string(stamp) + "-" + std::to_string(n);
  }
  return aside;
}

void TellDamagedFile(std::string_view what, std::string_view done, const fs::path& keptAs) {
  const std::string text = "The " + std::string(what) + " was damaged. " + std::string(done) +
                           "; the damaged file was kept as " + keptAs.filename().string() + ".";
  ShowMessage(nullptr, QString::fromStdString(text));
}

}  // namespace shell
