// Window messages from the libraries to the program's screens.
//
// The libraries post to a platform::MsgTarget from their own threads. The
// program gives every library the one poster of the router (Poster()): posting
// never blocks, and the message is delivered later on the GUI thread to the
// screen that is the message target at delivery time, the topmost open dialog.
// A message still pending when a dialog closes therefore reaches the dialog's
// caller, which is the target again.
//
// Screens register as targets while they are open (ShellDialog does it); the
// newest registration is the target, and unregistering hands the target back to
// the one registered before. A message that no screen takes is released by the
// release function of its number (WM_DEVICE_EVENT carries a malloc'd record).
//
// Messages that stay inside the program do not come here: they are queued calls
// to their named receiver (PostToReceiver), dropped when the receiver is gone.
#pragma once

#include <QObject>
#include <QPointer>
#include <deque>
#include <functional>
#include <vector>

#include "platform/msg/msg.h"

namespace shell {

class MessageReceiver {
 public:
  virtual ~MessageReceiver() = default;
  // GUI thread. True when the receiver took the message (and whatever its
  // lParam owns); false leaves it to the release function.
  virtual bool OnRoutedMessage(const platform::Message& message) = 0;
};

class MessageRouter : public QObject {
  Q_OBJECT

 public:
  // One router per program, made on the GUI thread after the QApplication.
  explicit MessageRouter(QObject* parent = nullptr);
  ~MessageRouter() override;

  static MessageRouter* Instance();
  // The poster every library gets; valid for the whole process.
  static platform::MsgTarget Poster();

  using Release = void (*)(const platform::Message& message);
  // How a message of this number is released when nobody takes it.
  static void SetRelease(uint32_t msg, Release release);

  // Called with the poster each time a target registers (the program passes
  // Viewhub's LiveRegisterMsgHwnd here).
  using Registrar = std::function<void(platform::MsgTarget poster)>;
  void AddLibraryRegistrar(Registrar registrar);

  void RegisterTarget(MessageReceiver* receiver);
  void UnregisterTarget(MessageReceiver* receiver);
  MessageReceiver* Target() const;

  // While held, arriving messages wait (in order) and are delivered when the
  // last hold ends (MessageHold).
  void Hold();
  void Unhold();

 protected:
  bool event(QEvent* event) override;

 private:
  std::vector<MessageReceiver*> targets_;  // the last is the target
  std::vector<Registrar> registrars_;
  int holds_ = 0;
  std::deque<platform::Message> held_;
};

// Holds the router's messages for its lifetime (GUI thread; no router: nothing).
class MessageHold {
 public:
  MessageHold() : router_(MessageRouter::Instance()) {
    if (router_) router_->Hold();
  }
  ~MessageHold() {
    if (router_) router_->Unhold();
  }
  MessageHold(const MessageHold&) = delete;
  MessageHold& operator=(const MessageHold&) = delete;

 private:
  QPointer<MessageRouter> router_;
};

// Runs `call` on the receiver's thread later; dropped when the receiver is
// deleted first. Safe from any thread.
template <typename Call>
void PostToReceiver(QObject* receiver, Call&& call) {
  QMetaObject::invokeMethod(receiver, std::forward<Call>(call), Qt::QueuedConnection);
}

}  // namespace shell
