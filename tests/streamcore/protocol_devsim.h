// Test peers for the protocol clients: the device simulator (tools/devsim) and a
// lighttpd on loopback, each started on an ephemeral port and stopped by its
// process id. Header-only, shared by the protocol_*_test.cpp files and the
// tests of the libraries and screens above the protocol.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "streamcore/protocol/base/live_reader.h"

extern char** environ;

namespace protocol_test {

inline std::string sourceDir() {
  const char* dir = std::getenv("ORBIS_SOURCE_DIR");
  return dir ? dir : ".";
}

inline std::filesystem::path makeTempDir(const char* tag) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(tag) + "XXXXXX"));
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  const char* made = mkdtemp(buf.data());
  return made ? std::filesystem::path(made) : std::filesystem::path();
}

// A child process with its stdout on a pipe. It dies with the test process:
// a test that aborts (a sanitizer report, a crash, a kill on time-out) never
// leaves a simulator behind holding the test runner's output pipe open.
// Start it on the test's own thread: the kernel ties the child to the thread
// that made it.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  bool start(const std::vector<std::string>& argv) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls from here to exec.
      if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
      if (dup2(fds[1], STDOUT_FILENO) < 0) _exit(127);
      execve(args[0], args.data(), environ);
      _exit(127);
    }
    close(fds[1]);
    if (pid_ < 0) {
      close(fds[0]);
      pid_ = -1;
      return false;
    }
    out_ = fdopen(fds[0], "r");
    return out_ != nullptr;
  }

  // The next line the child writes on stdout ("" at its end).
  std::string readLine() {
    char line[256];
    if (!out_ || !std::fgets(line, sizeof line, out_)) return {};
    return line;
  }

  // False once the child has ended (it is reaped here).
  bool running() {
    int status = 0;
    if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) pid_ = -1;
    return pid_ > 0;
  }

  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (out_) {
      std::fclose(out_);
      out_ = nullptr;
    }
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

// Value of a top-level string field of one JSON record line. The simulator
// writes flat records, and a quote inside a string is always escaped, so the
// key pattern cannot occur inside a value.
inline std::string jsonField(const std::string& line, const std::string& key) {
  std::string pattern = "\"" + key + "\": \"";
  size_t at = line.find(pattern);
  if (at == std::string::npos) return {};
  std::string out;
  for (size_t i = at + pattern.size(); i < line.size(); ++i) {
    char c = line[i];
    if (c == '"') break;
    if (c != '\\' || i + 1 >= line.size()) {
      out.push_back(c);
      continue;
    }
    char e = line[++i];
    switch (e) {
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'u': {
        unsigned value = std::stoul(line.substr(i + 1, 4), nullptr, 16);
        out.push_back(static_cast<char>(value));  // the records are latin-1
        i += 4;
        break;
      }
      default:
        out.push_back(e);
        break;
    }
  }
  return out;
}

// How long a test waits on a peer: for the simulator to record what it was
// sent, for a server to listen. Only a hung peer reaches it: the waits end as
// soon as the peer is there, and a loaded machine may take seconds to run it.
inline constexpr int kPeerWaitMs = 60000;

struct RecordedRequest {
  std::string method, target, path, query, head, body;
  // Serial-bus records (method "SERIAL"): the target device, channel and bytes in hex.
  std::string device, channel, bytes;
};

// The simulator's command line: `options` first, then the scenario (a file
// under tools/devsim/scenarios/, or "" for the defaults) and the --set
// assignments in `settings`.
inline std::vector<std::string> devsimCommand(std::vector<std::string> options,
                                              const std::vector<std::string>& settings,
                                              const std::string& scenario) {
  std::vector<std::string> argv = {"/usr/bin/python3", sourceDir() + "/tools/devsim/devsim.py"};
  argv.insert(argv.end(), options.begin(), options.end());
  if (!scenario.empty()) {
    argv.push_back("--scenario");
    argv.push_back(sourceDir() + "/tools/devsim/scenarios/" + scenario);
  }
  for (const std::string& s : settings) {
    argv.push_back("--set");
    argv.push_back(s);
  }
  return argv;
}

// Starts the simulator in `child`; the port it listens on, 0 when it did not start.
inline uint16_t startDevsim(Child& child, const std::vector<std::string>& argv) {
  if (!child.start(argv)) return 0;
  const std::string line = child.readLine();
  if (line.rfind("PORT ", 0) != 0) return 0;
  return static_cast<uint16_t>(std::atoi(line.c_str() + 5));
}

// The device simulator on 127.0.0.1. `settings` are its --set assignments.
class DevSim {
 public:
  // `scenario`: a file under tools/devsim/scenarios/, or "" for the defaults.
  explicit DevSim(const std::vector<std::string>& settings = {}, const std::string& scenario = "") {
    dir_ = makeTempDir("devsim");
    record_ = dir_ / "requests.jsonl";
    port_ = startDevsim(child_, devsimCommand({"--record", record_.string()}, settings, scenario));
  }
  ~DevSim() {
    child_.stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  uint16_t port() const { return port_; }

  // The requests recorded so far, after waiting for at least `count` of them
  // (the simulator records on its own threads).
  std::vector<RecordedRequest> waitForRequests(size_t count) const {
    std::vector<RecordedRequest> got;
    for (int i = 0; i < kPeerWaitMs / 10; ++i) {
      got = requests();
      if (got.size() >= count) break;
      usleep(10000);
    }
    return got;
  }

  std::vector<RecordedRequest> requests() const {
    std::vector<RecordedRequest> out;
    std::ifstream in(record_);
    std::string line;
    while (std::getline(in, line)) {
      out.push_back({jsonField(line, "method"), jsonField(line, "target"), jsonField(line, "path"),
                     jsonField(line, "query"), jsonField(line, "head"), jsonField(line, "body"),
                     jsonField(line, "device"), jsonField(line, "channel"),
                     jsonField(line, "bytes")});
    }
    return out;
  }

 private:
  Child child_;
  std::filesystem::path dir_;
  std::filesystem::path record_;
  uint16_t port_ = 0;
};

// The simulator on a port of the test's choice, so that it can be stopped and
// started again where a channel's device was. Records nothing.
class RestartableSim {
 public:
  explicit RestartableSim(std::vector<std::string> settings = {}, std::string scenario = "")
      : settings_(std::move(settings)), scenario_(std::move(scenario)) {}
  // On `port`, or on a free one for 0; false when the simulator did not come up.
  bool start(uint16_t port = 0) {
    child_ = std::make_unique<Child>();
    port_ =
        startDevsim(*child_, devsimCommand({"--port", std::to_string(port)}, settings_, scenario_));
    return port_ != 0;
  }
  void stop() { child_.reset(); }
  uint16_t port() const { return port_; }

 private:
  std::vector<std::string> settings_;
  std::string scenario_;
  std::unique_ptr<Child> child_;
  uint16_t port_ = 0;
};

// Fills a reader's record for a device on 127.0.0.1.
inline void pointAt(streamcore::MediaDataRec& rec, uint16_t port, const char* user,
                    const char* password) {
  std::snprintf(rec.chHost, sizeof rec.chHost, "127.0.0.1");
  rec.dwPort = port;
  std::snprintf(rec.chUser, sizeof rec.chUser, "%s", user);
  std::snprintf(rec.chPassword, sizeof rec.chPassword, "%s", password);
}

// A port on 127.0.0.1 where nothing listens: bound, never listening, kept
// open so no one else takes it while the test runs.
class DeadPort {
 public:
  DeadPort();
  ~DeadPort() {
    if (fd_ >= 0) close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace protocol_test

#include <arpa/inet.h>
#include <sys/socket.h>

inline protocol_test::DeadPort::DeadPort() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
}
