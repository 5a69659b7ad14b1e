// Runs the rendezvous server and the recorder peer of tools/rendezvous as child
// processes on loopback, and reads their event lines.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace punchlink_test {

// How long a wait for a peer's line lasts at most.
inline constexpr int kPeerWaitMs = 120000;

class PeerProcess {
 public:
  // With a network namespace name, the peer runs inside that namespace.
  PeerProcess(const std::string& script, std::vector<std::string> args,
              const std::string& netns = "") {
    std::string dir =
        std::string(std::getenv("ORBIS_SOURCE_DIR") ? std::getenv("ORBIS_SOURCE_DIR") : ".") +
        "/tools/rendezvous/";
    std::vector<std::string> argv;
    if (!netns.empty()) argv = {"ip", "netns", "exec", netns};
    argv.insert(argv.end(), {"python3", "-u", dir + script});
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    if (posix_spawnp(&pid_, cargv[0], &fa, nullptr, cargv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    reader_ = std::thread([this, fd = out[0]] {
      std::string partial;
      char buf[4096];
      for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        partial.append(buf, size_t(n));
        size_t nl;
        while ((nl = partial.find('\n')) != std::string::npos) {
          std::lock_guard<std::mutex> lock(m_);
          lines_.push_back(partial.substr(0, nl));
          partial.erase(0, nl + 1);
          cv_.notify_all();
        }
      }
      close(fd);
      std::lock_guard<std::mutex> lock(m_);
      ended_ = true;
      cv_.notify_all();
    });
  }
  ~PeerProcess() {
    if (stdin_ >= 0) close(stdin_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      waitpid(pid_, &status, 0);
    }
    if (reader_.joinable()) reader_.join();
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // The first line (from line `from` on) that starts with `prefix`, or "" when
  // the peer's output ended without it or on time-out. The default bound only
  // guards against a hung peer: a loaded machine may take many seconds to start
  // Python, and a peer that fails ends its output at once.
  std::string waitLine(const std::string& prefix, int timeoutMs = kPeerWaitMs, size_t from = 0) {
    std::unique_lock<std::mutex> lock(m_);
    std::string found;
    cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      for (size_t i = from; i < lines_.size(); ++i)
        if (lines_[i].rfind(prefix, 0) == 0) {
          found = lines_[i];
          return true;
        }
      return ended_;
    });
    return found;
  }
  std::vector<std::string> linesWith(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(m_);
    std::vector<std::string> out;
    for (auto& l : lines_)
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
  // Waits until `count` lines start with `prefix`; returns how many there are then.
  size_t waitCount(const std::string& prefix, size_t count, int timeoutMs = kPeerWaitMs) {
    std::unique_lock<std::mutex> lock(m_);
    size_t n = 0;
    cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      n = 0;
      for (auto& l : lines_)
        if (l.rfind(prefix, 0) == 0) ++n;
      return n >= count || ended_;
    });
    return n;
  }
  size_t lineCount() {
    std::lock_guard<std::mutex> lock(m_);
    return lines_.size();
  }
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::thread reader_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool ended_ = false;  // the peer closed its output
};

// The integer value of `key=` in an event line, or -1.
inline long fieldOf(const std::string& line, const std::string& key) {
  size_t p = line.find(" " + key + "=");
  if (p == std::string::npos) return -1;
  return std::strtol(line.c_str() + p + key.size() + 2, nullptr, 10);
}
inline std::string textOf(const std::string& line, const std::string& key) {
  size_t p = line.find(" " + key + "=");
  if (p == std::string::npos) return {};
  size_t start = p + key.size() + 2;
  size_t end = line.find(' ', start);
  return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace punchlink_test
