/*
 * Builds, writes and removes the desktop entry that starts the program with the session, checks
 * storage folders, and merges chosen options into the option record. DefaultSettingsActions wraps
 * creating and removing the entry in one callback; ApplyOptionChoices calls it and moves the start
 * bit only after it reports success. StorageFolderProblem runs StorageFolderMakeProblem first,
 * then tries a real file; both return the reason as text.
 */
#include "app/shell/dialogs/settings_options.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "app/shell/xml_document.h"
#include "platform/files/files.h"

namespace shell {
namespace fs = std::filesystem;

AutoStartEntry DefaultAutoStartEntry() {
  AutoStartEntry entry;
  fs::path config;
  // A relative XDG_CONFIG_HOME is ignored in favour of HOME. With neither usable, file stays
  // empty, and creating or removing the entry returns false.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x && fs::path(x).is_absolute())
    config = x;
  else if (const char* home = std::getenv("HOME"); home && *home)
    config = fs::path(home) / ".config";
  if (!config.empty()) entry.file = config / "autostart" / "orbisview.desktop";
  static const int anchor = 0;
  entry.program = platform::moduleDir(&anchor) / "orbisview";
  return entry;
}

std::string AutoStartExecLine(const fs::path& program) {
  // Inside the quotes '"', '`', '$' and '\' take a backslash; the entry's own
  // string escaping then doubles every backslash, and '%' is written twice.
  std::string quoted = "\"";
  for (char c : program.string()) {
    if (c == '"' || c == '`' || c == '$') {
      // A '$' is written as two backslashes and '$': string unescaping leaves one backslash, which
      // the quoting rule then removes.
      quoted += "\\\\";
      quoted += c;
    } else if (c == '\\') {
      quoted += "\\\\\\\\";
    } else if (c == '%') {
      quoted += "%%";
    } else {
      quoted += c;
    }
  }
  return quoted + "\" AppRunAfterReset";
}

bool CreateAutoStart(const AutoStartEntry& entry) {
  if (entry.file.empty() || entry.program.empty()) return false;
  std::error_code ec;
  // The error is not checked here: if the folder is missing, the write below has nowhere to go.
  fs::create_directories(entry.file.parent_path(), ec);
  const std::string text =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Orbisview\n"
      "Exec=" +
      AutoStartExecLine(entry.program) +
      "\n"
      "X-GNOME-Autostart-enabled=true\n";
  return WriteFileAtomically(entry.file, text);
}

bool RemoveAutoStart(const AutoStartEntry& entry) {
  std::error_code ec;
  return !entry.file.empty() && fs::remove(entry.file, ec);
}

SettingsActions DefaultSettingsActions(const AutoStartEntry& entry) {
  SettingsActions actions;
  actions.wakeUp = [](bool) { return false; };
  // The entry is captured by copy, so the callback may outlive the caller's argument.
  actions.autoStart = [entry](bool on) {
    return on ? CreateAutoStart(entry) : RemoveAutoStart(entry);
  };
  return actions;
}

fs::path ChosenStorageFolder(const std::string& text) {
  std::string s = text;
  // The size test keeps the root "/" whole; "/a/" becomes "/a", but "/a//" only "/a/".
  if (s.size() > 1 && s.back() == '/') s.pop_back();
  return fs::path(s);
}

std::string StorageFolderMakeProblem(const fs::path& folder) {
  if (!folder.is_absolute()) return "it is not a full path (one that starts with /)";
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return {};
  fs::create_directories(folder, ec);
  if (ec) return ec.message();
  if (!fs::is_directory(folder, ec))
    return std::make_error_code(std::errc::not_a_directory).message();
  return {};
}

std::string StorageFolderProblem(const fs::path& folder) {
  if (std::string problem = StorageFolderMakeProblem(folder); !problem.empty()) return problem;
  // A folder's mode does not stop root, and a read-only mount or a special file
  // system refuses whatever the mode says: only a file made there tells.
  std::string probe = (folder / ".orbisview-XXXXXX").string();
  // mkstemp replaces the X's inside probe itself, so the unlink below removes the file that was
  // really made.
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) return std::error_code(errno, std::generic_category()).message();
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

namespace {

bool setBit(uint32_t& flags, uint32_t bit, bool on) {
  const uint32_t before = flags;
  flags = on ? (flags | bit) : (flags & ~bit);
  return flags != before;
}

}  // namespace

bool ApplyOptionChoices(OptionRecord& options, const OptionChoices& c,
                        const SettingsActions& actions) {
  bool changed = false;
  auto startBit = [&](uint32_t bit, bool want, const std::function<bool(bool)>& act) {
    // An unchanged choice runs no action, so applying the same settings again does not rewrite or
    // remove the autostart entry.
    if (((options.optionFlags & bit) != 0) == want) return;
    if (act && act(want)) changed |= setBit(options.optionFlags, bit, want);
  };
  startBit(kOptionRunAfterPowerOn, c.runAfterPowerOn, actions.wakeUp);
  startBit(kOptionRunAfterReset, c.runAfterReset, actions.autoStart);
  changed |= setBit(options.optionFlags, kOptionMemoryOverwrite, c.memoryOverwrite);
  changed |= setBit(options.optionFlags, kOptionLogUnanswered, c.logUnanswered);
  changed |= setBit(options.optionFlags, kOptionPlaySound, c.playSound);
  // Zero is a real choice; only negative values mean none. With 5 stored, -1 and 5 change nothing,
  // while 0 is stored and reported as a change.
  if (c.preTime >= 0 && c.preTime != options.preTime) {
    options.preTime = static_cast<uint16_t>(c.preTime);
    changed = true;
  }
  if (c.postTime >= 0 && c.postTime != options.postTime) {
    options.postTime = static_cast<uint16_t>(c.postTime);
    changed = true;
  }
  return changed;
}

}  // namespace shell
