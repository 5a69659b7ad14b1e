// The phone keypad (CSpeechDlg): drives a recorder's telephone voice menu
// over the call the device properties dialog placed. The user keys in the
// recorder's phone password (ended by "*"), then chooses Record or Play, then
// a section; each choice goes out as touch tones, at least two seconds after
// the previous password or action tone so the recorder can follow.
//
// The spacing is kept by timers on the platform clock, never by sleeping on
// the GUI thread; keys pressed meanwhile wait their turn. Exit stays visible
// in every step, and leaving the screen hangs the line up.
#pragma once

#include <QPushButton>
#include <QString>
#include <QTimer>
#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "app/shell/phone/phone_line.h"
#include "app/shell/shell_dialog.h"

class QLabel;

namespace shell {

class CSpeechDlg : public ShellDialog {
  Q_OBJECT

 public:
  static constexpr uint32_t kToneSpacingMs = 2000;
  enum Step { kStepPassword = 0, kStepAction = 1, kStepSection = 2 };
  enum ControlId {
    kPasswordLabel = 2802,
    kFirstKey = 2803,  // "0" to "9", then "*" and "#"
    kKeyStar = 2813,
    kKeyHash = 2814,
    kExit = 2815,
    kDel = 2816,
    kActionLabel = 2817,
    kActionBox = 2818,
    kSectionLabel = 2819,
    kSectionBox = 2820,
    kRecord = 2821,
    kPlay = 2822,
    kStatus = 2823,
  };

  explicit CSpeechDlg(CPhoneLine& line, QWidget* parent = nullptr);
  ~CSpeechDlg() override;

  void OnKey(int id);
  void OnAction(int id);
  void OnExit();
  void OnDel();

  Step CurrentStep() const { return step_; }
  const std::string& Password() const { return password_; }
  QString StatusText() const;
  // Every tone string sent, with the platform time it left.
  struct SentTone {
    std::string digits;
    uint64_t atMs;
  };
  const std::vector<SentTone>& SentTones() const { return sent_; }
  QPushButton* Button(int id) const { return qobject_cast<QPushButton*>(Control(id)); }

  void done(int result) override;

 protected:
  void SetUpDialog() override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  // A tone waiting for its turn: the action (1 Record, 3 Play) or a section.
  struct Pending {
    std::string digits;
    bool action;
  };
  void showStep();
  void setStatus(const QString& text);
  bool send(const std::string& digits, const QString& failure);
  void queue(Pending tone);
  void sendDue();
  void fail(const QString& text);

  CPhoneLine& line_;
  std::string password_;
  Step step_ = kStepPassword;
  int chosenAction_ = 0;
  uint64_t stopwatchMs_ = 0;  // when the last password or action tone left
  std::deque<Pending> pending_;
  QTimer toneTimer_;
  std::vector<SentTone> sent_;
  QLabel* passwordLabel_ = nullptr;
  QLabel* sectionLabel_ = nullptr;
  QLabel* status_ = nullptr;
  bool closing_ = false;
};

}  // namespace shell
