// What the start-up does with the device list's file before it loads it: the
// restore rule between the program's copy and its backup, and the setting
// aside of a damaged copy.
//
// A copy is damaged when it does not parse or does not read whole (elements
// skipped, or entries holding an attribute or a value the program never
// writes; see device_list.h). It is kept beside the list as
// "Device.xml.damaged-<time>", and the backup takes its place where it gives
// back what the copy lost:
//  - for a copy that does not parse: a backup that parses;
//  - for a copy that parses: a backup that reads whole, holds every entry the
//    copy holds whole as the copy holds it (same place, same attributes), and
//    holds more entries than those. A copy changed since the backup was made
//    (a run that ended without its exit save) keeps what it holds whole: it
//    stays, to be loaded as far as it reads.
// A backup that is not whole itself and takes the place of a copy that does
// not parse is kept aside too, in its own folder, before the load drops what
// it cannot read.
#pragma once

#include <filesystem>
#include <string>

#include "app/shell/app_folders.h"

namespace shell {

// What the start-up found of a damaged list: the user is told once.
struct DamagedList {
  std::filesystem::path keptAs;  // the damaged file beside the list; empty: none
  bool fromBackup = false;       // the backup copy took the list's place
  // A copy of the backup beside it; empty: none. With `fromBackup`, the
  // backup's own damaged copy, where a backup that is not whole took the
  // list's place; without, a sound backup that holds whole an entry the list
  // stays with in part, kept before an exit can refresh it from that list.
  std::filesystem::path backupKeptAs;
};

// Run before loading. A damaged program copy is handled as above. For a sound
// one, the restore rule: replaces the program's copy from the backup when the
// program's copy is smaller, both versions are equal texts and the backup is
// newer; a missing program copy is restored from a backup that parses. A
// backup that does not read whole never replaces a list that parses. Returns
// the version text, or empty. `damaged` (may be null) says what was done.
std::string RestoreDeviceXml(const AppFolders& folders, DamagedList* damaged = nullptr);

}  // namespace shell
