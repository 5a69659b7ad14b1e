/*
 * Runs a helper process and talks to it over a Unix stream socket, one text line per command and
 * per report. Start forks the helper and Attach merely records a socket path; neither connects.
 * The first Send opens the connection, and from then on a socket notifier drives readReports,
 * which passes finished lines to onReport. A failed send or a closed socket drops the connection,
 * and the next Send builds a new one.
 */
#include "app/shell/phone/hook_link.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/sync/sync.h"
#include "platform/time/time.h"

extern char** environ;

namespace shell {
namespace {

constexpr uint32_t kStartWaitMs = 2000;
constexpr uint32_t kRetryMs = 20;

}  // namespace

HookLink::HookLink(QObject* parent) : QObject(parent) {}

HookLink::~HookLink() {
  Stop();
}

bool HookLink::Start(const std::filesystem::path& helper, const std::filesystem::path& socketPath) {
  socketPath_ = socketPath;
  if (helper.empty() || ::access(helper.c_str(), X_OK) != 0) return false;
  // Built before fork: in a program with threads the child may make only async-signal-safe calls
  // until execve, and allocating a string is not one.
  const std::string program = helper.string();
  const std::string socket = socketPath.string();
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(socket.c_str()), nullptr};
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // The helper ends with the program, also when the program is killed.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no death signal would come, so the child checks
    // for a changed parent itself.
    if (::getppid() != parent) ::_exit(0);
    ::execve(argv[0], argv, environ);
    ::_exit(127);
  }
  pid_ = pid;
  started_ = true;
  return true;
}

// pid_ stays -1 here, so connectNow tries just once and Stop signals no process.
void HookLink::Attach(const std::filesystem::path& socketPath) {
  socketPath_ = socketPath;
  started_ = true;
}

bool HookLink::connectNow() {
  if (fd_ >= 0) return true;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socketPath_.string();
  // The terminating zero must fit as well, hence >= and the size() + 1 copied below.
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // A helper that was just started may not listen yet.
  const uint64_t until = platform::tickMs64() + kStartWaitMs;
  // Nothing sets this event; waiting on it is just a pause between attempts.
  platform::Event never(true);
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      ucred cred{};
      socklen_t size = sizeof cred;
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || cred.uid != ::getuid()) {
        ::close(fd);
        return false;  // not our helper
      }
      fd_ = fd;
      break;
    }
    ::close(fd);
    // waitpid returns 0 while the child still runs, so a helper that has exited ends the retries
    // before the two seconds are up.
    const bool helperRunning = pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0;
    if (!helperRunning || platform::tickMs64() >= until) return false;
    never.wait(kRetryMs);
  }
  // Half a report left from an earlier connection must not run into the first one of this
  // connection.
  input_.clear();
  notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { readReports(); });
  return true;
}

void HookLink::disconnect() {
  notifier_.reset();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool HookLink::Send(std::string_view command) {
  if (!connectNow()) return false;
  std::string line(command);
  line.push_back('\n');
  size_t sent = 0;
  while (sent < line.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error result; otherwise SIGPIPE would by default
    // end the program.
    const ssize_t n = ::send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      disconnect();
      return false;
    }
    sent += static_cast<size_t>(n);
  }
  return true;
}

void HookLink::readReports() {
  char chunk[256];
  const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
    disconnect();  // the next command connects again
    return;
  }
  if (n < 0) return;
  // The whole chunk is split before a callback runs, since a callback may call Send and so
  // disconnect. A report may span reads: "i_55" and then "5\n" give "i_555".
  std::vector<std::string> reports;
  for (ssize_t i = 0; i < n; ++i) {
    const char c = chunk[i];
    if (c == '\n') {
      reports.push_back(input_);
      input_.clear();
      continue;
    }
    // Only the first 63 characters of a report count; the rest is skipped.
    if (input_.size() < kHookReportChars) input_.push_back(c);
  }
  for (const std::string& report : reports)
    if (onReport) onReport(report);
}

void HookLink::Stop() {
  if (!started_) return;
  // An attached helper that was never connected to is not contacted just to unregister.
  if (pid_ > 0 || fd_ >= 0) Send("unregister");
  disconnect();
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  started_ = false;
}

}  // namespace shell
