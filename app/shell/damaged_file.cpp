#include "app/shell/damaged_file.h"

#include <cstdio>
#include <string>
#include <system_error>

#include "app/shell/xml_document.h"
#include "platform/time/time.h"

namespace shell {
namespace fs = std::filesystem;

fs::path CopyAsideName(const fs::path& file, std::string_view tag) {
  const platform::SystemTime now = platform::localTime();
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, ".%.*s-%04d%02d%02d%02d%02d%02d", static_cast<int>(tag.size()),
                tag.data(), now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond);
  std::error_code ec;
  fs::path aside = file;
  aside += stamp;
  for (int n = 2; fs::exists(aside, ec); ++n) {
    aside = file;
    aside += std::string(stamp) + "-" + std::to_string(n);
  }
  return aside;
}

fs::path KeepCopyAside(const fs::path& file, std::string_view tag) {
  const fs::path aside = CopyAsideName(file, tag);
  // A link needs no room on a full disk; where the file system has none, the
  // file is copied.
  std::error_code ec;
  fs::create_hard_link(file, aside, ec);
  if (ec && !CopyFileAtomically(file, aside)) return {};
  return aside;
}

}  // namespace shell
