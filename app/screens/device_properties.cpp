/*
 * Lets the user edit one device's settings and ring that device up. Values travel in a loop: the
 * caller's public fields go into the controls at set-up, and controlsToFields brings them back
 * when Apply, Login, Speech or an accepted event asks for them. Apply and Login check the edits
 * and stay open when one is refused, while Speech reads them unchecked and leaves the judging to
 * SpeechCheck. The phone line belongs to the caller and is shared with the keypad, so Speech takes
 * its messages back afterwards, and done() hangs it up however the dialog ends.
 */
#include "app/screens/device_properties.h"

#include <QComboBox>
#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <cstdio>

#include "app/shell/busy_wait.h"
#include "app/shell/device_items.h"
#include "app/shell/message_router.h"
#include "app/shell/strings.h"
#include "platform/time/time.h"

namespace shell {
namespace {

// The pause between an edit taking the focus and its text being selected; eventFilter starts it
// and onSelectTimer acts on it.
constexpr int kSelectAllMs = 100;
constexpr int kSelectAllEdits[] = {CLoginDlg::kAddress,  CLoginDlg::kPort, CLoginDlg::kUser,
                                   CLoginDlg::kPassword, CLoginDlg::kName, CLoginDlg::kPhone};

}  // namespace

// Later tests overwrite earlier ones, so with both the address and the phone number empty the user
// reads about the phone number. A port that could not be read arrives here as 0, because
// controlsToFields stores 0 for it, and is therefore reported as empty.
QString SpeechCheck(const QString& address, int port, const QString& user, const QString& password,
                    const QString& phone) {
  QString message;
  if (address.isEmpty() || address.compare(QStringLiteral("0.0.0.0"), Qt::CaseInsensitive) == 0)
    message = ToQString(text::kAddressEmpty);
  if (port < kMinPort) message = ToQString(text::kPortEmpty);
  if (user.isEmpty()) message = ToQString(text::kUserNameEmpty);
  if (password.isEmpty()) message = ToQString(text::kPasswordEmpty);
  if (phone.isEmpty()) message = ToQString(text::kPhoneNumberEmpty);
  return message;
}

// The line is kept by reference and is still used in done(), so it must outlive the dialog. Either
// function may be empty: without a direct command Speech reports that sending failed, and without
// a keypad the call just stays connected.
CLoginDlg::CLoginDlg(CPhoneLine& line, DirectCommand directCommand, RunKeypad runKeypad,
                     QWidget* parent)
    : ShellDialog(&layouts::kLoginDlg, parent),
      line_(line),
      directCommand_(std::move(directCommand)),
      runKeypad_(std::move(runKeypad)) {
  setWindowTitle(QStringLiteral("Login Configure"));
  auto label = [this](int id, const QString& text) {
    auto* l = new QLabel(text, this);
    BindControl(id, l);
    return l;
  };
  auto edit = [this](int id, size_t chars) {
    auto* e = new QLineEdit(this);
    e->setMaxLength(static_cast<int>(chars));
    // Brings the edit's FocusIn to eventFilter, which starts the select-all timer.
    e->installEventFilter(this);
    BindControl(id, e);
    return e;
  };
  auto combo = [this](int id, const QStringList& items) {
    auto* c = new QComboBox(this);
    c->addItems(items);
    BindControl(id, c);
    return c;
  };
  auto button = [this](int id, const QString& text) {
    auto* b = new QPushButton(text, this);
    // Push buttons in a QDialog are auto-default unless told otherwise, and Enter would then click
    // one of them.
    b->setAutoDefault(false);
    BindControl(id, b);
    return b;
  };
  label(kNameLabel, QStringLiteral("Name:"));
  edit(kName, kTitleChars);
  label(kTransferLabel, QStringLiteral("Transfer Method:"));
  // The position of an item is the value kept in the field, here 0 for TCP and 1 for UDP.
  // Reordering the items of this or another combo would change the meaning of devices already
  // saved.
  transfer_ = combo(kTransfer, {QStringLiteral("TCP"), QStringLiteral("UDP")});
  addressLabel_ = label(kAddressLabel, QStringLiteral("IP Address:"));
  edit(kAddress, kAddressChars);
  label(kPortLabel, QStringLiteral("Port:"));
  // Five characters are enough for 65535 but also let 99999 through, and the validator accepts an
  // empty edit, so the range is tested in controlsToFields.
  QLineEdit* portEdit = edit(kPort, 5);
  // Digits only, as the port edit always took.
  portEdit->setValidator(
      new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), portEdit));
  label(kStreamLabel, QStringLiteral("Stream Format:"));
  stream_ =
      combo(kStream, {QStringLiteral("MPEG4"), QStringLiteral("JPEG"), QStringLiteral("H264")});
  label(kUserLabel, QStringLiteral("User Name:"));
  edit(kUser, kUserChars);
  label(kPasswordLabel, QStringLiteral("Password:"));
  edit(kPassword, kPasswordChars)->setEchoMode(QLineEdit::Password);
  label(kAvLabel, QStringLiteral("Av Option:"));
  av_ = combo(kAv, {QStringLiteral("VIDEO"), QStringLiteral("VIDEO/AUDIO")});
  label(kPhoneLabel, QStringLiteral("Phone Number:"));
  edit(kPhone, kPhoneChars);
  label(kChannelLabel, QStringLiteral("Channel:"));
  QStringList channels;
  for (int i = 1; i <= 16; ++i) channels << QString::number(i);
  // The field holds the index, not the number shown: channel 1 is index 0 and channel 16 is index
  // 15.
  channel_ = combo(kChannel, channels);
  connect(button(kApply, QStringLiteral("Apply")), &QPushButton::clicked, this,
          &CLoginDlg::OnApply);
  connect(button(kLogin, QStringLiteral("Login")), &QPushButton::clicked, this,
          &CLoginDlg::OnLogin);
  connect(button(kSpeech, QStringLiteral("Speech")), &QPushButton::clicked, this,
          &CLoginDlg::OnSpeech);
  connect(button(kCancel, QStringLiteral("Cancel")), &QPushButton::clicked, this,
          &CLoginDlg::OnCancel);
  selectTimer_.setSingleShot(true);
  connect(&selectTimer_, &QTimer::timeout, this, &CLoginDlg::onSelectTimer);
}

CLoginDlg::~CLoginDlg() = default;

// Starting from 0 makes a run closed by other means than Apply, Login or an accepted event read as
// cancelled.
void CLoginDlg::SetUpDialog() {
  result = 0;
  fieldsToControls();
  Edit(kName)->setFocus();
}

// The edits cut a text at their maximum length, so a longer stored value appears shortened and is
// read back that way.
void CLoginDlg::fieldsToControls() {
  Edit(kName)->setText(name);
  Edit(kAddress)->setText(address);
  Edit(kPort)->setText(QString::number(port));
  Edit(kUser)->setText(userName);
  Edit(kPassword)->setText(password);
  Edit(kPhone)->setText(phoneNumber);
  transfer_->setCurrentIndex(transferMethod);
  stream_->setCurrentIndex(streamFormat);
  av_->setCurrentIndex(audioOption);
  channel_->setCurrentIndex(channelIndex);
}

// Works in two passes, first testing and then storing. The texts are tested in table order and the
// port last, so with several bad entries the first of them gets the message and the focus. Without
// a check the first pass is skipped and the answer is true whatever the controls hold.
bool CLoginDlg::controlsToFields(Check check) {
  struct Text {
    int id;
    QString* field;
    size_t chars;
  };
  const Text texts[] = {{kName, &name, kTitleChars},
                        {kAddress, &address, kAddressChars},
                        {kUser, &userName, kUserChars},
                        {kPassword, &password, kPasswordChars},
                        {kPhone, &phoneNumber, kPhoneChars}};
  bool ok = false;
  // Empty text leaves ok false and the value 0; the unchecked reading stores that 0 as the port.
  const int value = Edit(kPort)->text().toInt(&ok);
  // Every check runs before any field changes, so a refused reading leaves
  // the fields as they were.
  if (check != Check::kNone) {
    for (const Text& t : texts) {
      if (static_cast<size_t>(Edit(t.id)->text().size()) <= t.chars) continue;
      if (check == Check::kQuiet) return false;
      ShowMessage(this, QStringLiteral("Please enter no more than %1 characters.").arg(t.chars));
      Edit(t.id)->setFocus();
      return false;
    }
    if (!ok || value < kMinPort || value > kMaxPort) {
      if (check == Check::kQuiet) return false;
      ShowMessage(
          this,
          QStringLiteral("Please enter an integer between %1 and %2.").arg(kMinPort).arg(kMaxPort));
      Edit(kPort)->setFocus();
      return false;
    }
  }
  for (const Text& t : texts) *t.field = Edit(t.id)->text();
  port = ok ? value : 0;
  transferMethod = transfer_->currentIndex();
  streamFormat = stream_->currentIndex();
  audioOption = av_->currentIndex();
  channelIndex = channel_->currentIndex();
  return true;
}

// A refused reading returns before the result is touched, so the dialog stays open for a
// correction. The result is set ahead of accept(), which ends the run.
void CLoginDlg::finish(int answer) {
  if (!controlsToFields(Check::kReport)) return;
  result = answer;
  accept();
}

// The controls are not read back, but an earlier Speech may already have changed the fields, so
// the caller has to go by the result and not by the fields.
void CLoginDlg::OnCancel() {
  line_.HangUp();
  result = 0;
  reject();
}

// Runs check, command, dialling and keypad in that order, each step starting when the one before
// succeeded. A failure leaves its text in one message, which is shown at the end, once the line
// reports to this dialog again.
void CLoginDlg::OnSpeech() {
  controlsToFields(Check::kNone);
  QString message = SpeechCheck(address, port, userName, password, phoneNumber);
  if (message.isEmpty()) {
    DirectLoginRecord record{};
    shell::CopyField(record.chUser, userName.toUtf8().constData());
    shell::CopyField(record.chPassword, password.toUtf8().constData());
    shell::CopyField(record.chHost, address.toUtf8().constData());
    shell::CopyField(record.chPort, std::to_string(port));
    record.nCommand = 1;  // trigger: the recorder expects the call
    // The recorder's command and the call's connection (up to 20 seconds)
    // are waited for off the window's thread.
    const DirectCommand& command = directCommand_;
    // The empty function is tested first because calling it would throw. The lambdas here capture
    // locals by reference, which holds as long as the wait ends after the work it runs.
    if (!command || WaitOffWindow([&] { return command(record); }) == 0) {
      message = ToQString(text::kSendCommandFailed);
    } else {
      const std::string number = phoneNumber.toStdString();
      const int dialled = WaitOffWindow([&] { return line_.MakeCall(number, true); });
      // A result of 1 or more is a connected call and goes on to the keypad. Both 0 and a negative
      // result are reported as a failed dial, but 0 also hangs up the line.
      if (dialled < 1) {
        if (dialled == 0) line_.HangUp();
        message = ToQString(text::kDialPhoneFailed);
      } else if (runKeypad_) {
        runKeypad_(line_, this);
      }
    }
  }
  // The keypad took the line's messages; they are this dialog's again.
  line_.SetMsgWnd(MessageRouter::Poster());
  if (!message.isEmpty()) ShowMessage(this, message);
}

void CLoginDlg::RelayoutExtras(Orientation orientation) {
  LevelWithLabel(kTransferLabel, kTransfer);
  LevelWithLabel(kStreamLabel, kStream);
  LevelWithLabel(kAvLabel, kAv);
  LevelWithLabel(kChannelLabel, kChannel);
  if (orientation == Orientation::Portrait) {
    Control(kPortLabel)->show();
    addressLabel_->setText(QStringLiteral("IP Address:"));
  } else {
    // In landscape the address label speaks for the port as well, so the port's own label is
    // hidden; portrait has to undo both changes.
    Control(kPortLabel)->hide();
    addressLabel_->setText(QStringLiteral("IP Address&Port:"));
  }
}

// A negative answer means the handler did not take the message, so the phone handler sees just
// those the device handler passed over.
bool CLoginDlg::OnMessage(const platform::Message& message) {
  return HandleDeviceEvent(message) >= 0 || HandlePhoneTrigger(message) >= 0;
}

void CLoginDlg::OnEventAccepted() {
  // The accepted-event flag is the result: 1 with a rejected run, which the
  // properties take as Apply. The edits are read as Apply reads them; edits
  // Apply would refuse leave every field as it was.
  controlsToFields(Check::kQuiet);
  result = 1;
  ShellDialog::OnEventAccepted();
}

// QDialog itself would click the default button on Enter and reject on Escape. Accepting the event
// also keeps it from travelling on to a parent widget.
void CLoginDlg::keyPressEvent(QKeyEvent* event) {
  // Enter and Escape never end the dialog; the edits have had them already.
  const int key = event->key();
  if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape) {
    event->accept();
    return;
  }
  ShellDialog::keyPressEvent(event);
}

// Watches without consuming: the event still goes to the base filter and on to the edit.
bool CLoginDlg::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::FocusIn) {
    for (int id : kSelectAllEdits) {
      if (Control(id) != watched) continue;
      focusedEdit_ = id;
      // The selection waits because a mouse click places the cursor after the focus arrives and
      // would clear it. Starting a running timer restarts it, so moving quickly through several
      // edits selects the text of the last one.
      selectTimer_.start(static_cast<int>(platform::realWaitMs(kSelectAllMs)));
    }
  }
  return ShellDialog::eventFilter(watched, event);
}

// Before an edit has had the focus, focusedEdit_ is 0, which matches no id, and nothing happens.
void CLoginDlg::onSelectTimer() {
  for (int id : kSelectAllEdits) {
    if (id != focusedEdit_) continue;
    QLineEdit* e = Edit(id);
    e->selectAll();
    e->setCursorPosition(e->text().size());
    // Moving the cursor drops the selection, so it has to be made again.
    e->selectAll();
  }
}

// Both accept() and reject() pass through here, which makes it the one place that covers every
// ending.
void CLoginDlg::done(int r) {
  // However it ends, no call outlives the dialog.
  line_.HangUp();
  ShellDialog::done(r);
}

}  // namespace shell
