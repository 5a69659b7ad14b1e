// The settings' options without the dialog: automatic start (an XDG autostart
// entry) and how the option record takes the user's choices.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "app/shell/media_records.h"

namespace shell {

// The program starts with the desktop session through a desktop entry in the
// user's autostart folder whose command runs this build's program with the
// argument that makes it start hidden.
struct AutoStartEntry {
  std::filesystem::path file;     // $XDG_CONFIG_HOME/autostart/orbisview.desktop
  std::filesystem::path program;  // the program the entry starts
};
AutoStartEntry DefaultAutoStartEntry();
// The entry's "Exec" value: the program quoted as desktop entries quote
// arguments, then "AppRunAfterReset".
std::string AutoStartExecLine(const std::filesystem::path& program);
// True when the entry was written.
bool CreateAutoStart(const AutoStartEntry& entry);
// True when an entry was there and is gone: a missing entry is a failure, as
// deleting a shortcut that is not there fails.
bool RemoveAutoStart(const AutoStartEntry& entry);

// What changing the two start options does. Each returns true on success; the
// option bit changes only then.
struct SettingsActions {
  // Running at the device's wake-up: desktop sessions have no such per-user
  // registration, so this always fails (the check box is disabled).
  std::function<bool(bool on)> wakeUp;
  // Starting with the session (the autostart entry).
  std::function<bool(bool on)> autoStart;
};
SettingsActions DefaultSettingsActions(const AutoStartEntry& entry);

// A storage folder as the settings' folder edit gives it: without the one
// trailing separator a folder tree path ends with.
std::filesystem::path ChosenStorageFolder(const std::string& text);
// Why a folder chosen for snapshots or recordings cannot take them: empty when
// it is a full path that exists or can be made and takes a new file; else the
// reason, in the system's words where the system refused.
std::string StorageFolderProblem(const std::filesystem::path& folder);
// The first half of that: empty when it is a full path that is a folder, made
// where it was missing; else the reason. A stored folder at start-up needs no
// more (a read-only one still lists what it holds).
std::string StorageFolderMakeProblem(const std::filesystem::path& folder);

struct OptionChoices {
  bool runAfterPowerOn = false;
  bool runAfterReset = false;
  bool memoryOverwrite = false;
  bool logUnanswered = false;
  bool playSound = false;
  int preTime = -1;  // seconds chosen, -1 none
  int postTime = -1;
};

// Takes the choices into the record: the two start bits only when their
// action succeeds, the others as chosen, the times when chosen and different.
// True when anything changed.
bool ApplyOptionChoices(OptionRecord& options, const OptionChoices& choices,
                        const SettingsActions& actions);

}  // namespace shell
