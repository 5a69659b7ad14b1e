/*
 * Walks a phone call through three steps, password, action and section, and turns key presses into
 * tones on the line. The password is collected in the window and sent in one piece when its "*"
 * arrives, while action and section tones go through a queue that sendDue empties in order. A step
 * changes only after the tone that ends it has been sent, so the window never runs ahead of the
 * recorder. A failed send goes to fail, which closes the dialog, and closing ends in done, where
 * the queue and timer are cleared and the line is hung up.
 */
#include "app/screens/phone_keypad.h"

#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>

#include "app/shell/busy_wait.h"
#include "app/shell/message_router.h"
#include "app/shell/strings.h"
#include "platform/time/time.h"

namespace shell {
namespace {

// In control id order, since OnKey indexes it with id - kFirstKey: 2803 gives '0', 2813 gives '*'
// and 2814 gives '#'.
constexpr char kKeys[] = "0123456789*#";
constexpr char kMask = '*';

}  // namespace

CSpeechDlg::CSpeechDlg(CPhoneLine& line, QWidget* parent)
    : ShellDialog(&layouts::kSpeechDlg, parent, false), line_(line) {
  setWindowTitle(QStringLiteral("Speech"));
  passwordLabel_ = new QLabel(QStringLiteral("Password:"), this);
  BindControl(kPasswordLabel, passwordLabel_);
  auto button = [this](int id, const QString& text) {
    auto* b = new QPushButton(text, this);
    // A focused auto-default button clicks itself on Enter, before keyPressEvent of the dialog
    // could swallow the key.
    b->setAutoDefault(false);
    BindControl(id, b);
    return b;
  };
  for (int i = 0; i < 12; ++i) {
    const int id = kFirstKey + i;
    connect(button(id, QString(QChar(kKeys[i]))), &QPushButton::clicked, this,
            [this, id] { OnKey(id); });
  }
  connect(button(kExit, QStringLiteral("Exit")), &QPushButton::clicked, this, &CSpeechDlg::OnExit);
  connect(button(kDel, QStringLiteral("Del")), &QPushButton::clicked, this, &CSpeechDlg::OnDel);
  BindControl(kActionLabel, new QLabel(QStringLiteral("Action:"), this));
  auto* actions = new QComboBox(this);
  actions->addItems({QStringLiteral("Record"), QStringLiteral("Play")});
  BindControl(kActionBox, actions);
  sectionLabel_ = new QLabel(QStringLiteral("Section:"), this);
  BindControl(kSectionLabel, sectionLabel_);
  auto* sections = new QComboBox(this);
  for (int i = 1; i <= 6; ++i) sections->addItem(QString::number(i));
  BindControl(kSectionBox, sections);
  connect(button(kRecord, QStringLiteral("Start")), &QPushButton::clicked, this,
          [this] { OnAction(kRecord); });
  connect(button(kPlay, QStringLiteral("Exit")), &QPushButton::clicked, this,
          [this] { OnAction(kPlay); });
  status_ = new QLabel(this);
  BindControl(kStatus, status_);
  toneTimer_.setSingleShot(true);
  connect(&toneTimer_, &QTimer::timeout, this, &CSpeechDlg::sendDue);
}

CSpeechDlg::~CSpeechDlg() = default;

void CSpeechDlg::SetUpDialog() {
  password_.clear();
  step_ = kStepPassword;
  // Relies on the ids from 2817 to 2822 being consecutive. The two combo boxes are among them and
  // showStep never shows them again, so the choice is made with the buttons alone.
  for (int id = kActionLabel; id <= kPlay; ++id) Control(id)->hide();
  static_cast<QComboBox*>(Control(kActionBox))->setCurrentIndex(0);
  static_cast<QComboBox*>(Control(kSectionBox))->setCurrentIndex(0);
  setStatus(QStringLiteral("Ready"));
  // The keypad takes the phone line's messages without acting on them.
  line_.SetMsgWnd(MessageRouter::Poster());
}

QString CSpeechDlg::StatusText() const {
  return status_->text();
}

void CSpeechDlg::setStatus(const QString& text) {
  status_->setText(text);
}

void CSpeechDlg::fail(const QString& text) {
  line_.HangUp();
  pending_.clear();
  toneTimer_.stop();
  ShowMessage(this, text);
  reject();
}

// Sends one tone string and records it once the line has taken it. On false the dialog has already
// been rejected by fail, so callers must return at once without changing the step. The stopwatch
// is left to the callers, because section tones do not restart the spacing.
bool CSpeechDlg::send(const std::string& digits, const QString& failure) {
  // The line acknowledges the tones within ten seconds; the window keeps
  // painting meanwhile.
  const int result = WaitOffWindow([&] { return line_.SendDigits(digits); });
  if (result < 0) {
    fail(failure);
    return false;
  }
  sent_.push_back({digits, platform::tickMs64()});
  return true;
}

void CSpeechDlg::OnKey(int id) {
  if (id < kFirstKey || id > kKeyHash || closing_) return;
  const char key = kKeys[id - kFirstKey];
  if (step_ == kStepPassword) {
    if (password_.empty()) setStatus(QStringLiteral("Input"));
    password_.push_back(key);
    passwordLabel_->setText(QStringLiteral("Password: %1")
                                .arg(QString(static_cast<int>(password_.size()), QChar(kMask))));
    // The closing "*" is part of what is sent: the keys 1, 2, 3, 4 and * go out as "1234*".
    if (key != '*') return;
    setStatus(QStringLiteral("Wait"));
    if (!send(password_, ToQString(text::kSendPasswordFailed))) return;
    // The spacing counts from the end of the send, not from the key press, so the wait for the
    // line's answer does not shorten the pause.
    stopwatchMs_ = platform::tickMs64();
    step_ = kStepAction;
    Control(kActionLabel)->setProperty("text", QStringLiteral("Action"));
    Button(kRecord)->setText(QStringLiteral("Record"));
    Button(kPlay)->setText(QStringLiteral("Play"));
    showStep();
    setStatus(QStringLiteral("Ready"));
    return;
  }
  if (step_ != kStepSection) return;  // the keys are hidden in the action step
  sectionLabel_->setText(QStringLiteral("Section: %1").arg(QChar(key)));
  queue({std::string(1, key), false});
}

void CSpeechDlg::OnAction(int id) {
  // The step stays at the action until its tone has left, up to two seconds later. chosenAction_
  // therefore blocks a second press during that wait.
  if (step_ != kStepAction || chosenAction_ != 0 || closing_) return;
  chosenAction_ = id;
  queue({id == kRecord ? "1" : "3", true});
}

void CSpeechDlg::queue(Pending tone) {
  pending_.push_back(std::move(tone));
  // A running timer means earlier tones are still waiting. It will send this one after them, which
  // keeps the order.
  if (!toneTimer_.isActive()) sendDue();
}

// Sends what is due and arms the timer for the rest. With an action tone sent at 10000, a section
// key at 10500 is due at 12000 and waits 1500 ms of platform time, while a key at 12500 goes out
// at once. The clock is read again on every pass, so a timer that fires early is simply armed
// again.
void CSpeechDlg::sendDue() {
  while (!pending_.empty() && !closing_) {
    const uint64_t now = platform::tickMs64();
    const uint64_t due = stopwatchMs_ + kToneSpacingMs;
    if (now < due) {
      toneTimer_.start(static_cast<int>(platform::realWaitMs(static_cast<uint32_t>(due - now))));
      return;
    }
    // Copied and removed before sending, because a failing send clears pending_ and would leave a
    // reference dangling.
    const Pending tone = pending_.front();
    pending_.pop_front();
    if (tone.action) {
      if (!send(tone.digits, ToQString(text::kSendActionFailed))) return;
      // Only the action restarts the spacing here. Section keys that have queued up then go out
      // one after another without a further pause.
      stopwatchMs_ = platform::tickMs64();
      step_ = kStepSection;
      sectionLabel_->setText(QStringLiteral("Section:"));
      showStep();
    } else {
      if (!send(tone.digits, ToQString(text::kSendSectionFailed))) return;
      setStatus(chosenAction_ == kRecord ? QStringLiteral("Recording") : QStringLiteral("Playing"));
    }
  }
}

void CSpeechDlg::showStep() {
  const bool action = step_ == kStepAction;
  const bool section = step_ == kStepSection;
  Control(kPasswordLabel)->setVisible(step_ == kStepPassword);
  for (int id = kFirstKey; id <= kKeyHash; ++id) Control(id)->setVisible(!action);
  Control(kDel)->setVisible(!action);
  Control(kExit)->show();  // the way out, in every step
  Control(kActionLabel)->setVisible(action);
  Control(kRecord)->setVisible(action);
  Control(kPlay)->setVisible(action);
  Control(kSectionLabel)->setVisible(section);
}

void CSpeechDlg::OnExit() {
  line_.HangUp();
  reject();
}

void CSpeechDlg::OnDel() {
  // Once "*" has sent the password the step has moved on, so it can no longer be edited.
  if (step_ != kStepPassword || password_.empty()) return;
  password_.pop_back();
  passwordLabel_->setText(QStringLiteral("Password: %1")
                              .arg(QString(static_cast<int>(password_.size()), QChar(kMask))));
}

void CSpeechDlg::keyPressEvent(QKeyEvent* event) {
  // Enter and Escape do not end the call by accident; Exit does.
  const int key = event->key();
  if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape) {
    event->accept();
    return;
  }
  ShellDialog::keyPressEvent(event);
}

// Qt's reject ends here too, so after OnExit or fail the line is told to hang up a second time.
// HangUp has to tolerate that.
void CSpeechDlg::done(int result) {
  // Leaving the screen, however, ends the call.
  closing_ = true;
  toneTimer_.stop();
  pending_.clear();
  line_.HangUp();
  ShellDialog::done(result);
}

}  // namespace shell
