// The main window's phone features: the phone line it opens at start-up, the
// phone-hook helper it starts where installed, the copy of the devices' phone
// numbers both look callers up in, and the road from a call report to the
// phone trigger (WM_PHONE_TRIGGER) of the screen in front.
//
// Every screen that takes messages makes itself the target of both while it
// is open (TakeTarget, from ShellDialog) and gives it up when it closes
// (LeaveTarget); the main window takes it back after each screen. GUI thread.
#pragma once

#include <QObject>
#include <QPointer>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "app/shell/device_list.h"
#include "app/shell/phone/hook_link.h"
#include "app/shell/phone/line_backend.h"
#include "app/shell/phone/phone_book.h"
#include "app/shell/phone/phone_line.h"

namespace shell {

class ShellDialog;

class PhoneLink : public QObject {
  Q_OBJECT

 public:
  PhoneLink(const DeviceList& list, QObject* parent = nullptr);
  ~PhoneLink() override;

  // Start-up: the line opens with the program's message target as its window
  // (a missing line leaves the program without phone triggers from it), and
  // the helper starts when it is installed. Makes this the program's link.
  void Open(std::unique_ptr<LineBackend> backend, const std::filesystem::path& helper,
            const std::filesystem::path& helperSocket);
  // The same with a helper that already runs (tests).
  void OpenAttached(std::unique_ptr<LineBackend> backend,
                    const std::filesystem::path& helperSocket);
  // Exit: the line closes, the helper hears "unregister" and ends.
  void Close();

  CPhoneLine& Line() { return *line_; }
  HookLink& Hook() { return hook_; }
  bool HookStarted() const { return hook_.Started(); }
  // The helper takes "register" from the main window's start-up timer on;
  // before that only the line follows the message target.
  void AllowRegister() { registerAllowed_ = true; }

  // Sends a command to the helper; when it cannot be reached: the plain box
  // "Create DialGuard Failed!".
  void SendHookCommand(QWidget* sender, std::string_view text);
  void TakeTarget(ShellDialog* dialog);
  void LeaveTarget(ShellDialog* dialog);

  // A call report for `receiver`: a known, free device raises its phone
  // trigger there and the helper is told to answer; anything else is ignored.
  void OnHookCopyData(ShellDialog* receiver, std::string report);
  // The device a phone trigger names (null: it is gone).
  DeviceItem* DeviceById(int id) const;
  // Republishes the numbers the line's thread looks callers up in: after the
  // list or a device's state changed.
  void PublishNumbers() { book_.Publish(list_); }

 private:
  const DeviceList& list_;
  PhoneBook book_;
  std::unique_ptr<CPhoneLine> line_;
  HookLink hook_;
  QPointer<ShellDialog> receiver_;  // the screen that registered last
  bool registerAllowed_ = false;
};

// The program's link while the main window has one (null otherwise).
PhoneLink* CurrentPhoneLink();

}  // namespace shell
