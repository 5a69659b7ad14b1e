#include "app/shell/busy_wait.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <thread>

#include "app/shell/message_router.h"

namespace shell {

void RunOffWindow(const std::function<void()>& call) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app || QThread::currentThread() != app->thread()) {
    call();
    return;
  }
  const bool cursor = qobject_cast<QApplication*>(app) != nullptr;
  if (cursor) QApplication::setOverrideCursor(Qt::WaitCursor);
  MessageHold hold;
  QEventLoop loop;
  // The call always ends (the libraries bound their waits); the loop is quit
  // by a queued call, so an end before exec() starts is not lost.
  std::thread worker([&] {
    call();
    QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
  });
  loop.exec(QEventLoop::ExcludeUserInputEvents);
  worker.join();
  if (cursor) QApplication::restoreOverrideCursor();
}

}  // namespace shell
