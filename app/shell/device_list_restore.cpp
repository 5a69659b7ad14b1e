#include "app/shell/device_list_restore.h"

#include <algorithm>
#include <system_error>

#include "app/shell/damaged_file.h"
#include "app/shell/device_list.h"
#include "app/shell/warnings.h"
#include "app/shell/xml_document.h"

namespace shell {
namespace fs = std::filesystem;

namespace {

std::string versionOf(const fs::path& path) {
  CXmlDocument doc;
  if (!doc.Load(path)) return {};
  return doc.FirstElement().GetAttribute("version");
}

// Whether the backup gives back what the damaged copy lost (see the header).
bool backupGivesBack(const ListFileReading& list, const ListFileReading& backup) {
  if (!backup.parses) return false;
  if (!list.parses) return true;
  if (!backup.Whole()) return false;
  return std::includes(backup.wholeEntries.begin(), backup.wholeEntries.end(),
                       list.wholeEntries.begin(), list.wholeEntries.end()) &&
         backup.wholeEntries.size() > list.wholeEntries.size();
}

// Whether the backup holds whole an entry that the copy holds only in part:
// the one whole copy of that entry, which an exit would overwrite once the
// list, its unreadable parts dropped, reads whole again.
bool backupHoldsWhatTheCopyDamaged(const ListFileReading& list, const ListFileReading& backup) {
  for (int id : list.partlyReadIds)
    if (std::binary_search(backup.wholeIds.begin(), backup.wholeIds.end(), id)) return true;
  return false;
}

// The program copy that does not parse or does not read whole is kept aside;
// the backup takes its place where it gives back what the copy lost. Only a
// file that does not parse and has no backup to replace it stays as it is,
// unkept: its load fails and says so.
DamagedList setAsideDamagedList(const AppFolders& folders) {
  const fs::path program = folders.deviceXml();
  std::error_code ec;
  if (!fs::exists(program, ec)) return {};
  const ListFileReading list = DeviceList::ReadListFile(program);
  if (list.Whole()) return {};
  const fs::path backupFile = folders.backupDeviceXml();
  const ListFileReading backup =
      backupFile.empty() ? ListFileReading{} : DeviceList::ReadListFile(backupFile);
  const bool fromBackup = backupGivesBack(list, backup);
  if (!list.parses && !fromBackup) return {};
  if (!fromBackup) {
    const fs::path aside = KeepDamagedCopy(program);
    if (aside.empty()) {
      Warn("%s does not read whole and could not be kept aside", program.c_str());
      return {};
    }
    Warn("%s loses %d entries and holds %d not whole; kept as %s", program.c_str(), list.lost,
         list.partlyRead, aside.c_str());
    // The list stays (the backup lacks what it holds whole), and the backup's
    // whole copies of its damaged entries are kept from the next refresh.
    fs::path backupAside;
    if (backup.parses && backupHoldsWhatTheCopyDamaged(list, backup)) {
      backupAside = KeepCopyAside(backupFile, kBackupCopyTag);
      if (backupAside.empty()) Warn("%s could not be kept aside", backupFile.c_str());
    }
    return {aside, false, backupAside};
  }
  // Only a copy that does not parse takes a backup that is not whole. The
  // load drops what the backup cannot read, and the exit refreshes the backup
  // from that list: its own damaged copy is kept first.
  fs::path backupAside;
  if (!backup.Whole()) {
    backupAside = KeepDamagedCopy(backupFile);
    if (backupAside.empty()) {
      Warn("%s does not read whole and could not be kept aside", backupFile.c_str());
      return {};
    }
  }
  const fs::path aside = DamagedCopyName(program);
  // A rename needs no room; where the copy then fails the damaged file comes
  // back, so that a list is always there.
  fs::rename(program, aside, ec);
  if (ec) return {};
  if (!CopyFileAtomically(backupFile, program)) {
    fs::rename(aside, program, ec);
    return {};
  }
  Warn("%s could not be read whole; kept as %s, the backup copy took its place", program.c_str(),
       aside.c_str());
  if (!backupAside.empty())
    Warn("the backup copy does not read whole either; kept as %s", backupAside.c_str());
  return {aside, true, backupAside};
}

}  // namespace

std::string RestoreDeviceXml(const AppFolders& folders, DamagedList* damaged) {
  const fs::path program = folders.deviceXml();
  const fs::path backup = folders.backupDeviceXml();
  const DamagedList found = setAsideDamagedList(folders);
  if (damaged) *damaged = found;
  // What to do with a damaged copy is decided above; the rule below is for
  // a sound one.
  if (!found.keptAs.empty() || backup.empty()) return versionOf(program);
  std::error_code ec;
  if (!fs::exists(program, ec)) {
    if (XmlFileParses(backup) && CopyFileAtomically(backup, program)) return versionOf(program);
    return {};
  }
  // A backup that does not read whole never replaces a list.
  if (!XmlFileParses(program) || !DeviceList::ReadListFile(backup).Whole()) return {};
  const auto programSize = fs::file_size(program, ec);
  const auto backupSize = fs::file_size(backup, ec);
  if (ec || programSize >= backupSize) return {};
  const std::string backupVersion = versionOf(backup);
  const std::string programVersion = versionOf(program);
  if (backupVersion.empty() || programVersion.empty()) return {};
  if (backupVersion == programVersion) {
    if (fs::last_write_time(backup, ec) > fs::last_write_time(program, ec))
      CopyFileAtomically(backup, program);
    return backupVersion;
  }
  // Versions compare as texts: "10" sorts before "9".
  if (backupVersion < programVersion) return programVersion;
  return {};
}

}  // namespace shell
