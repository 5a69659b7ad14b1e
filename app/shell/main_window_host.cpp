#include "app/shell/main_window_host.h"

#include <QLabel>
#include <QResizeEvent>
#include <QVBoxLayout>

#include "app/shell/screen_factors.h"
#include "app/shell/shell_dialog.h"

namespace shell {
namespace {

PlaybackHooks gPlayback;

// The plain window: the program's caption and its client size as the screen.
class PlainMainWindow : public ShellDialog {
 public:
  PlainMainWindow() : ShellDialog(&layouts::kMainDlg) {
    setWindowTitle(QStringLiteral("Orbisview"));
    setSizeGripEnabled(true);
    auto* box = new QVBoxLayout(this);
    auto* label = new QLabel(QStringLiteral("Orbisview"), this);
    label->setAlignment(Qt::AlignCenter);
    box->addWidget(label);
    resize(kDefaultScreenWidth, kDefaultScreenHeight);
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    // The main window's client area is the screen every other window scales to.
    SetCurrentScreen(event->size().width(), event->size().height(), logicalDpiX());
    ShellDialog::resizeEvent(event);
  }
};

}  // namespace

void SetPlaybackHooks(PlaybackHooks hooks) {
  gPlayback = std::move(hooks);
}

void RunMainWindow(CMainApp&, const AppFolders&) {
  PlainMainWindow window;
  if (gPlayback.initial) gPlayback.initial();
  window.exec();
  if (gPlayback.close) gPlayback.close();
}

}  // namespace shell
