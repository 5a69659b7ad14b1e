// One loopback port in front of two test peers: connections whose first line is
// an RTSP request go to the RTSP server, all others to the HTTP device
// simulator. A device answers both on one port; the two peers each do one half.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace viewhubtest {

class FrontDoor {
 public:
  FrontDoor(uint16_t httpPort, uint16_t rtspPort) : httpPort_(httpPort), rtspPort_(rtspPort) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener_, 16) != 0)
      return;
    socklen_t len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~FrontDoor() { stop(); }

  uint16_t port() const { return port_; }

  // Ends every relayed connection, so the peers' clients see them close.
  void stop() {
    if (stopping_.exchange(true)) return;
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> relays;
    {
      std::lock_guard lock(mutex_);
      relays.swap(relays_);
    }
    for (std::thread& t : relays) t.join();
    if (listener_ >= 0) close(listener_);
  }

 private:
  static sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }

  void acceptLoop() {
    while (!stopping_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::lock_guard lock(mutex_);
      relays_.emplace_back([this, client] { relay(client); });
    }
  }

  // The first line decides where the connection goes.
  uint16_t targetFor(int client) {
    char head[512];
    for (int i = 0; i < 200 && !stopping_; ++i) {
      const ssize_t n = recv(client, head, sizeof head - 1, MSG_PEEK);
      if (n <= 0) return 0;
      head[n] = '\0';
      const char* eol = std::strchr(head, '\n');
      if (eol || n == static_cast<ssize_t>(sizeof head - 1)) {
        const std::string line(head,
                               eol ? static_cast<size_t>(eol - head) : static_cast<size_t>(n));
        return line.find("RTSP/") != std::string::npos ? rtspPort_ : httpPort_;
      }
      usleep(5000);
    }
    return 0;
  }

  void relay(int client) {
    const uint16_t target = targetFor(client);
    int upstream = target ? socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
    sockaddr_in a = loopback(target);
    if (upstream >= 0 && connect(upstream, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(upstream);
      upstream = -1;
    }
    char buffer[16384];
    while (upstream >= 0 && !stopping_) {
      pollfd p[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
      if (poll(p, 2, 50) <= 0) continue;
      bool closed = false;
      for (int i = 0; i < 2 && !closed; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = recv(p[i].fd, buffer, sizeof buffer, 0);
        if (n <= 0 || send(p[1 - i].fd, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n)
          closed = true;
      }
      if (closed) break;
    }
    if (upstream >= 0) close(upstream);
    close(client);
  }

  uint16_t httpPort_, rtspPort_;
  uint16_t port_ = 0;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> relays_;
};

}  // namespace viewhubtest
