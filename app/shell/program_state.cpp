/*
 * Holds the run-wide databases and values in function-local statics, built on first call, and
 * answers free-space questions through a replaceable probe.
 */
#include "app/shell/program_state.h"

#include <QSettings>
#include <mutex>

#include "platform/files/files.h"

namespace shell {

namespace {
std::mutex gProbeLock;
std::function<uint64_t(const std::filesystem::path&)> gProbe;  // guarded by gProbeLock
}  // namespace

ProgramDatabases& Databases() {
  static ProgramDatabases databases;
  return databases;
}

ProgramValues& Program() {
  static ProgramValues values;
  return values;
}

void PublishStorageFolders() {
  // Copied, changed and set back, so whatever else the places hold survives the two new folders.
  MediaPlaces places = CurrentMediaPlaces();
  places.imageFolder = Program().imageFolder;
  places.videoFolder = Program().videoFolder;
  SetMediaPlaces(places);
}

uint64_t FreeBytes(const std::filesystem::path& folder) {
  {
    // The probe runs with the lock held, so it must not call FreeBytes or SetFreeSpaceProbe
    // itself: the mutex is not recursive.
    std::lock_guard lock(gProbeLock);
    if (gProbe) return gProbe(folder);
  }
  uint64_t bytes = 0;
  return platform::freeDiskBytes(folder, bytes) ? bytes : 0;
}

bool HasRoomForVideo(const std::filesystem::path& folder) {
  // Strictly greater: exactly 10 MiB is too little, and the 0 of an unreadable folder is refused
  // too.
  return FreeBytes(folder) > kLeastFreeBytes;
}

void SetFreeSpaceProbe(std::function<uint64_t(const std::filesystem::path&)> probe) {
  std::lock_guard lock(gProbeLock);
  gProbe = std::move(probe);
}

ProgramSettings ReadProgramSettings(const std::filesystem::path& configFolder) {
  ProgramSettings settings;
  const QSettings file(QString::fromStdString((configFolder / "orbisview.conf").string()),
                       QSettings::IniFormat);
  settings.fontFace = file.value(QStringLiteral("font"), settings.fontFace).toString();
  return settings;
}

}  // namespace shell
