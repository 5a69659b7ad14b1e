// One QApplication for a Qt test program (offscreen; set by the test runner).
#pragma once

#include <QApplication>
#include <QCoreApplication>
#include <functional>

namespace apptest {

inline QApplication& qtApp() {
  static int argc = 1;
  static char name[] = "orbisview-test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

// Runs the event loop until `done` holds; false when it never does within a
// generous number of rounds (each round waits for events, not for time).
inline bool processUntil(const std::function<bool()>& done, int rounds = 100000) {
  for (int i = 0; i < rounds; ++i) {
    if (done()) return true;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  return done();
}

}  // namespace apptest
