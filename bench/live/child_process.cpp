#include "bench/live/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

bool ChildProcess::start(const std::vector<std::string>& argv, bool readOutput) {
  int fds[2] = {-1, -1};
  if (readOutput && pipe2(fds, O_CLOEXEC) != 0) return false;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  reaped_ = false;
  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(readOutput ? fds[1] : null, 1);
    dup2(null, 2);
    execv(args[0], args.data());
    _exit(127);
  }
  if (readOutput) {
    close(fds[1]);
    out_ = fds[0];
  }
  return true;
}

std::string ChildProcess::readLine(int waitMs) {
  while (true) {
    const size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    pollfd p{out_, POLLIN, 0};
    if (out_ < 0 || poll(&p, 1, waitMs) <= 0) return {};
    char buf[256];
    const ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return {};
    pending_.append(buf, static_cast<size_t>(n));
  }
}

double ChildProcess::cpuMs() const {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid_));
  std::FILE* f = std::fopen(path, "r");
  if (!f) return 0;
  char line[1024];
  const bool got = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  if (!got) return 0;
  // The command name may hold spaces or parentheses: fields follow the last ')'.
  const char* p = std::strrchr(line, ')');
  if (!p) return 0;
  unsigned long long utime = 0, stime = 0;
  // State is field 3; utime and stime are fields 14 and 15.
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) !=
      2)
    return 0;
  return (utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

bool ChildProcess::running() const {
  if (pid_ <= 0 || reaped_) return false;
  if (waitpid(pid_, nullptr, WNOHANG) == 0) return true;
  reaped_ = true;
  return false;
}

void ChildProcess::stop() {
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 50 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(100000);
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  pid_ = -1;
  reaped_ = false;
  if (out_ >= 0) close(out_);
  out_ = -1;
}
