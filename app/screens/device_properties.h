// The device properties dialog (CLoginDlg): one device's name, address,
// port, user name, password, transfer method, stream format, audio option,
// channel and phone number. The main window fills the fields, runs it and
// reads them back with the result: 1 Apply (save), 2 Login (save and open the
// live view), 0 cancelled; a result of 1 with a rejected run means an event
// was accepted meanwhile (the fields then hold the edits as Apply read them).
//
// Speech rings the device up: the recorder is told to expect a call (a
// direct command over the network), its phone number is dialled and the
// phone keypad opens on the connected call.
#pragma once

#include <QLineEdit>
#include <QString>
#include <QTimer>
#include <functional>

#include "app/shell/phone/phone_line.h"
#include "app/shell/shell_dialog.h"
#include "viewhub/viewhub.h"

class QComboBox;
class QLabel;

namespace shell {

inline constexpr int kMinPort = 1;
// The record holds 16 bits; devices found on the LAN use ports above 9999.
inline constexpr int kMaxPort = 65535;

// The checks Speech makes before it rings a device, each failure replacing
// the one before: the last failing check's text, empty when all pass.
QString SpeechCheck(const QString& address, int port, const QString& user, const QString& password,
                    const QString& phone);

class CLoginDlg : public ShellDialog {
  Q_OBJECT

 public:
  // Sends the recorder its direct command (SetDeviceConfig with
  // CFG_SET_DVR_PS01 on slot 0); nonzero on success.
  using DirectCommand = std::function<int(DirectLoginRecord& record)>;
  // Runs the phone keypad on the connected call.
  using RunKeypad = std::function<void(CPhoneLine& line, QWidget* parent)>;

  CLoginDlg(CPhoneLine& line, DirectCommand directCommand, RunKeypad runKeypad,
            QWidget* parent = nullptr);
  ~CLoginDlg() override;

  enum ControlId {
    kTransferLabel = 1002,
    kTransfer = 1003,
    kAddressLabel = 1004,
    kAddress = 1005,
    kPortLabel = 1006,
    kPort = 1007,
    kUserLabel = 1008,
    kUser = 1009,
    kPasswordLabel = 1010,
    kPassword = 1011,
    kStreamLabel = 1012,
    kStream = 1013,
    kAvLabel = 1014,
    kAv = 1015,
    kNameLabel = 1016,
    kName = 1017,
    kPhoneLabel = 1018,
    kPhone = 1019,
    kApply = 1020,
    kLogin = 1021,
    kCancel = 1022,
    kChannelLabel = 1023,
    kChannel = 1024,
    kSpeech = 1025,
  };

  // In and out.
  QString name = QStringLiteral("New Device");
  int transferMethod = 0;
  QString address;
  int port = 80;
  int streamFormat = 0;
  QString userName;
  QString password;
  int audioOption = 0;
  QString phoneNumber;
  int channelIndex = 0;
  // Out.
  int result = 0;

  void OnApply() { finish(1); }
  void OnLogin() { finish(2); }
  void OnCancel();
  void OnSpeech();
  QLineEdit* Edit(int id) const { return qobject_cast<QLineEdit*>(Control(id)); }
  int LastFocusedEdit() const { return focusedEdit_; }

  void done(int r) override;

 protected:
  void SetUpDialog() override;
  void RelayoutExtras(Orientation orientation) override;
  bool OnMessage(const platform::Message& message) override;
  void OnEventAccepted() override;
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void fieldsToControls();
  // Reads the controls into the fields. With a check, a field that fails it
  // leaves every field unchanged and false is returned; kReport also shows
  // its message and gives it the focus.
  enum class Check { kNone, kQuiet, kReport };
  bool controlsToFields(Check check);
  void finish(int answer);
  void onSelectTimer();

  CPhoneLine& line_;
  DirectCommand directCommand_;
  RunKeypad runKeypad_;
  QComboBox* transfer_ = nullptr;
  QComboBox* stream_ = nullptr;
  QComboBox* av_ = nullptr;
  QComboBox* channel_ = nullptr;
  QLabel* addressLabel_ = nullptr;
  QTimer selectTimer_;  // timer 1: select the text of the edit that took the focus
  int focusedEdit_ = 0;
};

}  // namespace shell
