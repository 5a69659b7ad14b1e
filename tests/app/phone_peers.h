// The phone peers of the program's tests: the line simulator (tools/linesim)
// and the phone-hook helper, run as child processes that take control lines
// on standard input and log what they do on standard output.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

extern char** environ;

namespace apptest {

// Devices 2-4 with phones: 2 and 3 share their last seven digits in
// international and national form.
inline const char* kPhoneDeviceXml = R"(<?xml version="1.0"?>
<DeviceList activeid="1" version="1.0">
  <Folder id="1" title="Devices" type="Folder">
    <Device id="2" title="Gate" type="Device" ip="10.0.0.2" phone="+49305551234" port="80"/>
    <Device id="3" title="Yard" type="Device" ip="10.0.0.3" phone="0305551234" port="80"/>
    <Device id="4" title="Hall" type="Device" ip="10.0.0.4" phone="0401112222" port="80"/>
  </Folder>
</DeviceList>
)";

inline std::string sourceDir() {
  const char* dir = std::getenv("ORBIS_SOURCE_DIR");
  return dir ? dir : ".";
}
inline std::string binaryDir() {
  const char* dir = std::getenv("ORBIS_BINARY_DIR");
  return dir ? dir : ".";
}

class PeerProcess {
 public:
  PeerProcess() = default;
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  ~PeerProcess() { stop(); }

  bool start(const std::vector<std::string>& argv) {
    int out[2], in[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    if (pipe2(in, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(in[0]);
    if (rc != 0) {
      close(out[0]);
      close(in[1]);
      pid_ = -1;
      return false;
    }
    out_ = fdopen(out[0], "r");
    in_ = in[1];
    return out_ != nullptr;
  }

  // The next line the peer logs, without its newline ("" at its end).
  std::string readLine() {
    if (!backlog_.empty()) {
      std::string s = backlog_.front();
      backlog_.pop_front();
      return s;
    }
    char line[512];
    if (!out_ || !std::fgets(line, sizeof line, out_)) return {};
    std::string s = line;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  // Reads log lines until one starts with `prefix`; that line ("" when the
  // peer ended first). The lines skipped are kept in `skipped`.
  std::string readUntil(const std::string& prefix, std::vector<std::string>* skipped = nullptr) {
    for (;;) {
      std::string line = readLine();
      if (line.empty() || line.rfind(prefix, 0) == 0) return line;
      if (skipped) skipped->push_back(line);
    }
  }
  // Reads until the line `ack`; the lines before it are read again later.
  bool awaitAck(const std::string& ack) {
    std::vector<std::string> before;
    const std::string line = readUntil(ack, &before);
    backlog_.insert(backlog_.begin(), before.begin(), before.end());
    return line == ack;
  }
  void send(const std::string& control) {
    const std::string line = control + "\n";
    if (in_ >= 0) (void)!write(in_, line.data(), line.size());
  }
  // Waits for the peer to end by itself; its exit status.
  int wait() {
    int status = 0;
    if (pid_ > 0) waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  void stop() {
    if (in_ >= 0) close(in_);
    in_ = -1;
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (out_) std::fclose(out_);
    out_ = nullptr;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
  int in_ = -1;
  std::deque<std::string> backlog_;
};

// A client of a Unix socket that writes and reads whole lines.
class LineClient {
 public:
  explicit LineClient(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~LineClient() {
    if (fd_ >= 0) close(fd_);
  }
  bool connected() const { return fd_ >= 0; }
  void send(const std::string& text) {
    const std::string line = text + "\n";
    (void)!::send(fd_, line.data(), line.size(), MSG_NOSIGNAL);
  }
  std::string readLine() {
    std::string line;
    char c;
    while (::recv(fd_, &c, 1, 0) == 1) {
      if (c == '\n') return line;
      line.push_back(c);
    }
    return line;
  }

 private:
  int fd_ = -1;
};

}  // namespace apptest
