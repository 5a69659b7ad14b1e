#include "app/shell/program_state.h"

#include <QSettings>

namespace shell {

ProgramDatabases& Databases() {
  static ProgramDatabases databases;
  return databases;
}

ProgramValues& Program() {
  static ProgramValues values;
  return values;
}

void PublishStorageFolders() {
  MediaPlaces places = CurrentMediaPlaces();
  places.imageFolder = Program().imageFolder;
  places.videoFolder = Program().videoFolder;
  SetMediaPlaces(places);
}

ProgramSettings ReadProgramSettings(const std::filesystem::path& configFolder) {
  ProgramSettings settings;
  const QSettings file(QString::fromStdString((configFolder / "orbisview.conf").string()),
                       QSettings::IniFormat);
  settings.fontFace = file.value(QStringLiteral("font"), settings.fontFace).toString();
  return settings;
}

}  // namespace shell
