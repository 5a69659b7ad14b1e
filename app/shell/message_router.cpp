#include "app/shell/message_router.h"

#include <QCoreApplication>
#include <QEvent>
#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>

#include "viewhub/viewhub.h"

namespace shell {
namespace {

const QEvent::Type kRoutedEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

struct Releases {
  std::mutex mutex;
  std::map<uint32_t, MessageRouter::Release> byMessage;
};

Releases& releases() {
  static Releases r;
  return r;
}

void release(const platform::Message& m) {
  MessageRouter::Release fn = nullptr;
  {
    std::lock_guard lock(releases().mutex);
    auto it = releases().byMessage.find(m.msg);
    if (it != releases().byMessage.end()) fn = it->second;
  }
  if (fn) fn(m);
}

// A posted message; released when it is destroyed undelivered (the router went
// away, or the application dropped its queue).
class RoutedEvent : public QEvent {
 public:
  explicit RoutedEvent(const platform::Message& m) : QEvent(kRoutedEvent), message(m) {}
  ~RoutedEvent() override {
    if (!taken) release(message);
  }
  platform::Message message;
  bool taken = false;
};

// Outlives every router: library threads may post at any time.
class Poster : public platform::MessageTarget {
 public:
  void post(const platform::Message& m) override {
    std::lock_guard lock(mutex_);
    if (router_)
      QCoreApplication::postEvent(router_, new RoutedEvent(m));
    else
      release(m);
  }
  void attach(MessageRouter* router) {
    std::lock_guard lock(mutex_);
    router_ = router;
  }
  void detach(MessageRouter* router) {
    std::lock_guard lock(mutex_);
    if (router_ == router) router_ = nullptr;
  }
  MessageRouter* router() {
    std::lock_guard lock(mutex_);
    return router_;
  }

 private:
  std::mutex mutex_;
  MessageRouter* router_ = nullptr;  // guarded by mutex_
};

Poster& poster() {
  static Poster* p = new Poster;  // never destroyed: posts may come during exit
  return *p;
}

}  // namespace

MessageRouter::MessageRouter(QObject* parent) : QObject(parent) {
  SetRelease(WM_DEVICE_EVENT,
             [](const platform::Message& m) { std::free(reinterpret_cast<void*>(m.lParam)); });
  poster().attach(this);
}

MessageRouter::~MessageRouter() {
  poster().detach(this);
  for (const platform::Message& m : held_) release(m);
  held_.clear();
  // Pending messages are released now rather than lost.
  QCoreApplication::removePostedEvents(this, kRoutedEvent);
}

MessageRouter* MessageRouter::Instance() {
  return poster().router();
}

platform::MsgTarget MessageRouter::Poster() {
  return &poster();
}

void MessageRouter::SetRelease(uint32_t msg, Release fn) {
  std::lock_guard lock(releases().mutex);
  releases().byMessage[msg] = fn;
}

void MessageRouter::AddLibraryRegistrar(Registrar registrar) {
  registrars_.push_back(std::move(registrar));
}

void MessageRouter::RegisterTarget(MessageReceiver* receiver) {
  if (!receiver) return;
  targets_.erase(std::remove(targets_.begin(), targets_.end(), receiver), targets_.end());
  targets_.push_back(receiver);
  for (const Registrar& r : registrars_) r(Poster());
}

void MessageRouter::UnregisterTarget(MessageReceiver* receiver) {
  targets_.erase(std::remove(targets_.begin(), targets_.end(), receiver), targets_.end());
}

MessageReceiver* MessageRouter::Target() const {
  return targets_.empty() ? nullptr : targets_.back();
}

void MessageRouter::Hold() {
  ++holds_;
}

void MessageRouter::Unhold() {
  if (holds_ == 0 || --holds_ > 0) return;
  // Posted again in their order, behind nothing that came later: everything
  // that came meanwhile is among them.
  while (!held_.empty()) {
    QCoreApplication::postEvent(this, new RoutedEvent(held_.front()));
    held_.pop_front();
  }
}

bool MessageRouter::event(QEvent* e) {
  if (e->type() != kRoutedEvent) return QObject::event(e);
  auto* routed = static_cast<RoutedEvent*>(e);
  if (holds_ > 0) {
    held_.push_back(routed->message);
    routed->taken = true;  // the held copy owns what it carries now
    return true;
  }
  if (MessageReceiver* target = Target()) routed->taken = target->OnRoutedMessage(routed->message);
  return true;
}

}  // namespace shell
