// orbisview: the program's entry. It wires the shell to the libraries and runs
// the start-up road around the main window, which prepares the user's folders
// once it holds the single-instance lock.
#include <QApplication>
#include <QCoreApplication>
#include <QScreen>
#include <string>
#include <vector>

#include "app/screens/backup_dialogs.h"
#include "app/screens/live/live_entry.h"
#include "app/screens/monitoring.h"
#include "app/screens/phone_keypad.h"
#include "app/screens/tree_editing.h"
#include "app/shell/app_folders.h"
#include "app/shell/main_app.h"
#include "app/shell/main_window/main_window.h"
#include "app/shell/media_database.h"
#include "app/shell/message_router.h"
#include "app/shell/phone/line_backend.h"
#include "app/shell/screen_factors.h"
#include "app/shell/shell_dialog.h"
#include "replayhub/replayhub.h"
#include "viewhub/viewhub.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Orbisview"));
  // The main window hides into the notification without ending the program.
  QApplication::setQuitOnLastWindowClosed(false);
  std::vector<std::string> arguments(argv + 1, argv + argc);

  const shell::AppFolders folders = shell::AppFolders::FromEnvironment();

  const double dpi =
      application.primaryScreen() ? application.primaryScreen()->logicalDotsPerInchX() : 96.0;
  shell::SetCurrentScreen(shell::kDefaultScreenWidth, shell::kDefaultScreenHeight, dpi);
  shell::CMainApp app(shell::kDefaultScreenWidth, shell::kDefaultScreenHeight, dpi);

  shell::MessageRouter router;
  router.AddLibraryRegistrar([](platform::MsgTarget poster) { LiveRegisterMsgHwnd(poster); });
  router.AddLibraryRegistrar([](platform::MsgTarget poster) { RegMsgHwnd(poster); });

  shell::MediaPlaces places;
  places.database = folders.mediaDatabase();
  places.imageFolder = folders.defaultImage();
  places.videoFolder = folders.defaultVideo();
  shell::SetMediaPlaces(places);

  // The program's services: the libraries' exports the shell does not link,
  // and the screens above the shell once they are made.
  shell::ProgramServices services;
  services.showMessage = [](std::string_view text) {
    shell::ShowMessage(nullptr, QString::fromUtf8(text.data(), static_cast<int>(text.size())));
  };
  services.liveInitial = [] { return LiveDllInitial(nullptr, nullptr, nullptr); };
  services.liveClose = [] { LiveDllClose(); };
  services.playbackInitial = [] { return PlaybackDllInitail(nullptr, nullptr); };
  services.playbackClose = [] { PlaybackDllClose(); };
  services.lanSearch = [](void* records, long& count) {
    return LiveSearchBroadcast(records, count);
  };
  services.openLiveView = live::OpenLiveView;
  shell::TreeEditing editing(
      [](DirectLoginRecord& record) { return SetDeviceConfig(0, CFG_SET_DVR_PS01, &record); },
      [](shell::CPhoneLine& line, QWidget* parent) {
        shell::CSpeechDlg keypad(line, parent);
        keypad.exec();
      });
  services.treeEditing = &editing;

  const auto runMainWindow = [&] {
    shell::MainWindowSetup setup;
    setup.folders = folders;
    setup.hiddenStart = app.ShowFlag() == 0;
    // No telephony on Linux: the simulated line when one is named, else none.
    setup.line = shell::MakeProgramLineBackend();
    setup.hookHelper = std::filesystem::path(QCoreApplication::applicationDirPath().toStdString()) /
                       "orbisview-dialguard";
    setup.hookSocket = folders.runtime / "Orbisview_DialGuard";
    // Monitoring needs Viewhub up: it lives while the main window runs.
    screens::Monitoring monitoring(services);
    shell::RunMainWindow(std::move(setup), services);
    // The windows are gone and everything kept is saved: a new start may run
    // now, and the program ends without waiting for a device that never
    // answers a monitor login.
    app.ReleaseInstanceLock();
    monitoring.StopForExit();
  };
  return app.InitInstance(arguments, folders, shell::GeneratedResourceDir(), services,
                          runMainWindow);
}
