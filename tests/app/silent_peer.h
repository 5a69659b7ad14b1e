// A device that never answers: a listener on 127.0.0.1 that accepts every
// connection and never sends a byte; and a watchdog that measures how long
// the GUI thread leaves a timer waiting.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace apptest {

class SilentPeer {
 public:
  SilentPeer() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listen_, 16) != 0)
      return;
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~SilentPeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : open_) ::close(fd);
    if (listen_ >= 0) ::close(listen_);
  }
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;

  uint16_t port() const { return port_; }
  // Connections accepted so far, and how many of them the other side closed.
  int accepted() const { return accepted_; }
  int closedByClient() const { return closed_; }

 private:
  void run() {
    while (!stop_) {
      std::vector<pollfd> fds{{listen_, POLLIN, 0}};
      for (int fd : open_) fds.push_back({fd, POLLIN, 0});
      // The bound only lets the thread see its stop flag.
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          open_.push_back(fd);
          ++accepted_;
        }
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        char buf[512];
        const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) continue;  // requests are read and never answered
        ::close(fds[i].fd);
        open_.erase(std::find(open_.begin(), open_.end(), fds[i].fd));
        ++closed_;
      }
    }
  }

  int listen_ = -1;
  uint16_t port_ = 0;
  std::vector<int> open_;  // the peer thread's own
  std::atomic<int> accepted_{0};
  std::atomic<int> closed_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A timer every 10 ms on the GUI thread; the longest gap between two of its
// ticks is how long the thread was away from its event loop.
class GuiWatchdog {
 public:
  GuiWatchdog() {
    clock_.start();
    timer_.setInterval(10);
    QObject::connect(&timer_, &QTimer::timeout,
                     [this] { longest_ = std::max(longest_, clock_.restart()); });
    timer_.start();
  }
  qint64 longestGapMs() {
    // The gap up to now counts too.
    return std::max(longest_, clock_.elapsed());
  }

 private:
  QTimer timer_;
  QElapsedTimer clock_;
  qint64 longest_ = 0;
};

}  // namespace apptest
