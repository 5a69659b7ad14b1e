// The program's side of the phone-hook helper (orbisview-dialguard): starts
// it, sends it the commands "register", "unregister" and
// "answer-then-hang-up", and reads its call reports. GUI thread only.
//
// The helper listens on a Unix socket in the user's runtime folder (0700);
// before talking, the link checks that the process on the other end runs as
// this user (SO_PEERCRED), so no other user's process can pose as the helper
// and feed it reports.
#pragma once

#include <sys/types.h>

#include <QObject>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

class QSocketNotifier;

namespace shell {

inline constexpr size_t kHookReportChars = 63;

class HookLink : public QObject {
  Q_OBJECT

 public:
  explicit HookLink(QObject* parent = nullptr);
  ~HookLink() override;

  // Starts the helper program with the socket path; false when the program
  // is not installed or cannot start.
  bool Start(const std::filesystem::path& helper, const std::filesystem::path& socketPath);
  // Talks to a helper that is already running (tests).
  void Attach(const std::filesystem::path& socketPath);
  bool Started() const { return started_; }
  // Sends one command, connecting first when needed (waiting up to two
  // seconds, platform clock, for a helper that is still starting). False when
  // the helper cannot be reached.
  bool Send(std::string_view command);
  // "unregister", then the helper is ended.
  void Stop();

  // Each report (the first 63 characters of a line) as it arrives.
  std::function<void(const std::string& report)> onReport;

 private:
  bool connectNow();
  void disconnect();
  void readReports();

  std::filesystem::path socketPath_;
  pid_t pid_ = -1;
  bool started_ = false;
  int fd_ = -1;
  std::unique_ptr<QSocketNotifier> notifier_;
  std::string input_;  // the report being read, cut to its 63 characters
};

}  // namespace shell
