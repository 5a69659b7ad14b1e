/*
 * Asks the user about one event and leaves the choice in answer_, which ends as a button's number
 * or the timeout's. SetUpDialog reads the public fields for the title, the Backup key and the
 * sound, so they have to be filled before it runs. It then starts three timers that give up,
 * refresh the text and keep the window in front. The buttons and the timeout close through done(),
 * which stops the timers and the sound first.
 */
#include "app/screens/event_popup.h"

#include <QGuiApplication>
#include <QResizeEvent>
#include <QScreen>
#include <QVBoxLayout>

#include "app/screens/monitoring.h"
#include "app/shell/controls/art.h"
#include "app/shell/program_state.h"
#include "app/shell/screen_factors.h"
#include "app/shell/wave_file.h"
#include "platform/text/text.h"
#include "platform/time/time.h"

namespace screens {
namespace {

constexpr int kTimeOutMs = 30000;  // timer 1
constexpr int kTextMs = 500;       // timer 2
constexpr int kFrontMs = 3000;     // timer 3

bool soundOption() {
  return shell::Program().options.optionFlags & shell::kOptionPlaySound;
}

}  // namespace

CMonitorDlg::CMonitorDlg(QWidget* parent) : CBaseDlg(parent, false) {
  setWindowTitle(QStringLiteral("Notify"));
  // In front of every window of the program, as long as it runs.
  setWindowFlag(Qt::WindowStaysOnTopHint);
  accept_ = new QPushButton(QStringLiteral("Accept"), this);
  backup_ = new QPushButton(QStringLiteral("Backup"), this);
  cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
  message_ = new QLabel(this);
  message_->setAlignment(Qt::AlignCenter);
  BindControl(2301, accept_);
  BindControl(2302, backup_);
  BindControl(2303, cancel_);
  BindControl(2304, message_);
  // The template's layout: the message above the three buttons.
  auto* column = new QVBoxLayout(this);
  column->addWidget(message_);
  auto* row = new QHBoxLayout;
  row->addWidget(accept_);
  row->addWidget(backup_);
  row->addWidget(cancel_);
  column->addLayout(row);
  connect(accept_, &QPushButton::clicked, this, [this] { onButton(2301); });
  connect(backup_, &QPushButton::clicked, this, [this] { onButton(2302); });
  connect(cancel_, &QPushButton::clicked, this, [this] { onButton(2303); });
  // Only the time-out fires once; the text and front timers repeat until stopEverything.
  timeOut_.setSingleShot(true);
  connect(&timeOut_, &QTimer::timeout, this, [this] {
    timeOut_.stop();
    answer_ = kAnswerTimeOut;
    done(QDialog::Accepted);
  });
  // The text is read again at each tick, so messageText may change while the popup is open. Until
  // the first tick the label is empty.
  connect(&text_, &QTimer::timeout, this, [this] {
    message_->setText(messageText);
    message_->update();
  });
  connect(&front_, &QTimer::timeout, this, [this] {
    raise();
    activateWindow();
  });
}

CMonitorDlg::~CMonitorDlg() {
  stopEverything();
}

void CMonitorDlg::SetUpDialog() {
  const QIcon icon(QPixmap::fromImage(shell::art::DrawBitmap(400, 1.0f)));
  setWindowIcon(icon);
  raise();
  activateWindow();
  // Backup stays disabled for a phone trigger, which lets placePhoneLayout give its place to the
  // message.
  if (phoneFlag || !backupAllowed || !VideoStoreHasRoom()) backup_->setEnabled(false);
  timeOut_.start(static_cast<int>(platform::realWaitMs(kTimeOutMs)));
  if (soundOption() && !eventSound.empty()) {
    const std::u16string path = platform::utf8ToUtf16(eventSound.string());
    common::PlayWaveFile(shell::Program().eventSound, path.c_str());
  }
  answer_ = kAnswerNone;
  text_.start(static_cast<int>(platform::realWaitMs(kTextMs)));
  setWindowTitle(phoneFlag ? QStringLiteral("Phone Trigger") : QStringLiteral("Monitor Trigger"));
  front_.start(static_cast<int>(platform::realWaitMs(kFrontMs)));
}

void CMonitorDlg::onButton(int id) {
  // The ids minus 2300 equal the kAnswer constants. The dialog result is Accepted even for Cancel,
  // so callers have to read Answer().
  answer_ = id - 2300;  // 2301 accept, 2302 backup, 2303 cancel
  done(QDialog::Accepted);
}

void CMonitorDlg::stopEverything() {
  // Runs from done() and again from the destructor; the flag keeps the second run from touching
  // the program-wide event sound once more.
  if (stopped_) return;
  stopped_ = true;
  timeOut_.stop();
  text_.stop();
  front_.stop();
  if (soundOption() && shell::Program().eventSound)
    common::PlayWaveFile(shell::Program().eventSound, nullptr);
}

void CMonitorDlg::done(int result) {
  stopEverything();
  CBaseDlg::done(result);
}

void CMonitorDlg::resizeEvent(QResizeEvent* event) {
  CBaseDlg::resizeEvent(event);
  const QScreen* screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
  if (!phoneFlag || !screen) return;
  // A width within 10 pixels of the screen's counts as full: on a 1080 pixel screen 1072 qualifies
  // and 1060 does not.
  if (std::abs(event->size().width() - screen->size().width()) > 10) return;
  placePhoneLayout();
}

void CMonitorDlg::placePhoneLayout() {
  // A full-width phone popup: Accept and Cancel side by side in the middle of
  // the screen, Backup above them, the message in Backup's place.
  const QSize screenSize = screen()->size();
  const shell::ScreenFactors& f = shell::CurrentScreenFactors();
  const double xp = f.portraitX, yp = f.portraitY;
  const int b = static_cast<int>(110 * xp);
  const int h = accept_->height();
  const int gap = static_cast<int>(10 * xp);
  // Centres the pair: with a width of 1080 and xp 2, b is 220 and gap 20, so x is 310 and Cancel
  // starts at 550.
  const int x = (screenSize.width() - 2 * b - gap) / 2;
  int y = screenSize.height() / 2;
  if (screenSize.width() >= screenSize.height()) y -= static_cast<int>(20 * yp);
  // An active layout would move the widgets back at its next pass.
  if (layout()) layout()->setEnabled(false);
  accept_->setGeometry(x, y, b, h);
  cancel_->setGeometry(x + b + gap, y, b, h);
  const int backupY = y - h - static_cast<int>(30 * yp);
  // Both get the same rectangle; the message was created last and so lies on top.
  backup_->setGeometry((width() - b) / 2, backupY, b, h);
  message_->setGeometry((width() - b) / 2, backupY, b, h);
}

}  // namespace screens
