// The program as a user starts it, on the virtual X display the test runs
// under (xvfb-run), with a home folder of the test's own; the test opens its
// own connection to that display to take screenshots. The program ends with
// this object.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

namespace apptest {

class ProgramOnScreen {
 public:
  // The program starts before this process opens its own display connection.
  ProgramOnScreen(const std::string& program, const std::filesystem::path& home,
                  const char* testName)
      : name_(testName), program_(program), home_(home) {
    start();
    argv_[0] = name_.data();
    app_ = std::make_unique<QGuiApplication>(argc_, argv_);
  }
  // The user starts the program again once it has ended.
  bool startAgain() {
    if (alive()) return false;
    ended_ = false;
    status_ = 0;
    start();
    return started();
  }
  ~ProgramOnScreen() {
    if (alive()) {
      ::kill(child_, SIGTERM);
      ::waitpid(child_, &status_, 0);
    }
  }
  ProgramOnScreen(const ProgramOnScreen&) = delete;
  ProgramOnScreen& operator=(const ProgramOnScreen&) = delete;

  bool started() const { return child_ > 0; }
  QScreen* screen() const { return QGuiApplication::primaryScreen(); }
  // The whole screen now.
  QImage shoot() const {
    return screen()->grabWindow(0).toImage().convertToFormat(QImage::Format_RGB32);
  }
  // False once the program ended; status() then says how.
  bool alive() {
    ended_ = ended_ || !started() || ::waitpid(child_, &status_, WNOHANG) == child_;
    return !ended_;
  }
  int status() const { return status_; }

 private:
  void start() {
    child_ = ::fork();
    if (child_ != 0) return;
    // The user's folders all below the temporary home.
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home_ / "run").c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("ORBISVIEW_DATA_DIR");
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::execl(program_.c_str(), program_.c_str(), static_cast<char*>(nullptr));
    std::perror("exec");
    ::_exit(127);
  }

  std::string name_;
  std::string program_;
  std::filesystem::path home_;
  int argc_ = 1;
  char* argv_[2] = {nullptr, nullptr};
  pid_t child_ = -1;
  int status_ = 0;
  bool ended_ = false;
  std::unique_ptr<QGuiApplication> app_;
};

}  // namespace apptest
