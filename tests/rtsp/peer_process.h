// Starts a helper program (a test peer) as a child process and reads the
// "PORT <n>" line it prints once it listens. The child's stdin is a pipe, so it
// ends when the test ends, even when the test crashes; the destructor also stops
// it by its own process id.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace testpeer {

class PeerProcess {
 public:
  // argv[0] is the program; returns false when it did not report a port in time.
  bool start(const std::vector<std::string>& argv, int waitMs = 15000) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
    pid_ = fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    std::string line;
    while (true) {
      pollfd p{stdout_, POLLIN, 0};
      if (poll(&p, 1, waitMs) <= 0) return false;
      char c;
      if (read(stdout_, &c, 1) != 1) return false;
      if (c != '\n') {
        line.push_back(c);
        continue;
      }
      if (line.rfind("PORT ", 0) == 0) {
        port_ = std::atoi(line.c_str() + 5);
        return port_ > 0;
      }
      line.clear();
    }
  }

  int port() const { return port_; }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 50 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(100000);
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    if (stdin_ >= 0) close(stdin_);
    if (stdout_ >= 0) close(stdout_);
    stdin_ = stdout_ = -1;
  }

  ~PeerProcess() { stop(); }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  int port_ = 0;
};

inline std::string sourcePath(const std::string& relative) {
  const char* root = std::getenv("ORBIS_SOURCE_DIR");
  return std::string(root ? root : ".") + "/" + relative;
}

}  // namespace testpeer
