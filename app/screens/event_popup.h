// The event popup (CMonitorDlg): a monitored device reported an event ("Monitor
// Trigger") or a known device called ("Phone Trigger"). It names the device,
// rings when the option says so, keeps itself in front and returns the user's
// answer, or 4 when nobody answered within 30 seconds. It takes no library
// messages: a second event meanwhile is logged silently by its caller.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <filesystem>

#include "app/shell/shell_dialog.h"

namespace screens {

inline constexpr int kAnswerNone = 0;
inline constexpr int kAnswerAccept = 1;
inline constexpr int kAnswerBackup = 2;
inline constexpr int kAnswerCancel = 3;
inline constexpr int kAnswerTimeOut = 4;

class CMonitorDlg : public shell::CBaseDlg {
  Q_OBJECT

 public:
  explicit CMonitorDlg(QWidget* parent = nullptr);
  ~CMonitorDlg() override;

  int phoneFlag = 0;
  int backupAllowed = 0;
  QString messageText;
  // The event sound played when the options ask for it (empty: none).
  std::filesystem::path eventSound;
  int Answer() const { return answer_; }

 protected:
  void SetUpDialog() override;
  void resizeEvent(QResizeEvent* event) override;
  void done(int result) override;

 private:
  void onButton(int id);
  void placePhoneLayout();
  void stopEverything();

  int answer_ = kAnswerNone;
  bool stopped_ = false;
  QPushButton* accept_;
  QPushButton* backup_;
  QPushButton* cancel_;
  QLabel* message_;
  QTimer timeOut_;  // timer 1
  QTimer text_;     // timer 2
  QTimer front_;    // timer 3
};

}  // namespace screens
