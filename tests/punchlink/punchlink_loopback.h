// The fixture of the loopback tests: the library against the rendezvous server and
// recorder peers of tools/rendezvous, all on loopback.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/time/time.h"
#include "punchlink/natt.h"
#include "punchlink/punchlink.h"
#include "punchlink/settings.h"
#include "punchlink_peers.h"

namespace punchlink_test {

inline uint16_t freeLoopbackPort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

inline void setBlockingMode(int s) {
  fcntl(s, F_SETFL, fcntl(s, F_GETFL) & ~O_NONBLOCK);
}

inline bool writeAll(int s, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size) {
    ssize_t n = send(s, p, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    size -= size_t(n);
  }
  return true;
}

// Reads exactly size bytes, or fewer when the peer closes or 10 s pass.
inline size_t readAll(int s, void* data, size_t size) {
  char* p = static_cast<char*>(data);
  size_t got = 0;
  while (got < size) {
    pollfd pfd{s, POLLIN, 0};
    if (poll(&pfd, 1, 10000) <= 0) break;
    ssize_t n = recv(s, p + got, size - got, 0);
    if (n <= 0) break;
    got += size_t(n);
  }
  return got;
}

// True when the peer closed the socket within the time.
inline bool seesEnd(int s, int timeoutMs) {
  pollfd pfd{s, POLLIN, 0};
  if (poll(&pfd, 1, timeoutMs) <= 0) return false;
  char c;
  return recv(s, &c, 1, 0) <= 0;
}

class Loopback : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("punchlink_" + std::to_string(getpid()) + "_" + std::to_string(counter_++));
    std::filesystem::create_directories(dir_);
    setenv("XDG_STATE_HOME", dir_.c_str(), 1);
  }
  void TearDown() override {
    for (int s : sockets_) close(s);
    DLL_NATSocket_DeInit();
    platform::setTimeScale(1);
    recorder_.reset();
    server_.reset();
    if (!std::getenv("PUNCHLINK_KEEP_FILES")) std::filesystem::remove_all(dir_);
  }

  void startServer(std::vector<std::string> extra = {}) {
    server_ = std::make_unique<PeerProcess>("rendezvous_server.py", extra);
    std::string ready = server_->waitLine("READY");
    ASSERT_FALSE(ready.empty()) << "rendezvous server did not start";
    mainPort_ = uint16_t(fieldOf(ready, "main"));
    holePort_ = uint16_t(fieldOf(ready, "hole"));
  }
  void startRecorder(std::vector<std::string> extra = {},
                     const std::string& serverAddr = "127.0.0.1") {
    std::vector<std::string> args{"--server",    serverAddr,
                                  "--main-port", std::to_string(mainPort_),
                                  "--hole-port", std::to_string(holePort_),
                                  "--id",        "rec1"};
    args.insert(args.end(), extra.begin(), extra.end());
    recorder_ = std::make_unique<PeerProcess>("recorder_peer.py", args);
    std::string ready = recorder_->waitLine("READY");
    ASSERT_FALSE(ready.empty()) << "recorder peer did not start";
    echoPort_ = uint16_t(fieldOf(ready, "echo"));
  }
  void initLibrary(const std::string& serverAddr = "127.0.0.1") {
    punchlink::NattSettings s;
    s.serverName = serverAddr;
    s.serverAddress = serverAddr;
    s.serverMainPort = mainPort_;
    s.serverHolePort = holePort_;
    s.firstRelayPort = freeLoopbackPort();
    punchlink::installSettings(s);
    ASSERT_EQ(DLL_NATSocket_Init(1), NATT_INIT_OK);
  }
  int newSocket() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockets_.push_back(s);
    return s;
  }
  // A service of the test's own that the recorder's peer relays to: a socket
  // listening on a free loopback port, which it gives.
  uint16_t listenService(int& service) {
    service = newSocket();
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(service, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(service, 4) != 0)
      return 0;
    socklen_t len = sizeof(a);
    getsockname(service, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  // The rendezvous server, the recorder's peer and the library, with a service
  // of the test's own behind the recorder (listenService); its port, 0 when it
  // cannot listen.
  uint16_t startWithService(int& service) {
    const uint16_t port = listenService(service);
    if (port == 0) return 0;
    startServer();
    startRecorder();
    initLibrary();
    return port;
  }
  // A viewer socket through the relay to the service, and the service's end of
  // it; `receiveBuffer` > 0 makes the viewer's receive buffer that small.
  bool openThrough(int service, uint16_t servicePort, int& viewer, int& peer,
                   int receiveBuffer = 0) {
    viewer = newSocket();
    if (receiveBuffer > 0)
      setsockopt(viewer, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer));
    if (DLL_NATSocket_HostNameConnect(viewer, "rec1", servicePort, 10000) != NATT_CONNECTED)
      return false;
    setBlockingMode(viewer);
    pollfd pfd{service, POLLIN, 0};
    if (poll(&pfd, 1, kPeerWaitMs) != 1) return false;
    peer = accept(service, nullptr, nullptr);
    sockets_.push_back(peer);
    return peer >= 0;
  }
  // A new connection through the relay still carries bytes to the service and
  // back: whatever a test did to other connections, the relay goes on.
  void expectStillServed(int service, uint16_t servicePort) {
    int viewer, peer;
    ASSERT_TRUE(openThrough(service, servicePort, viewer, peer));
    ASSERT_TRUE(writeAll(peer, "ping", 4));
    char buf[4];
    ASSERT_EQ(readAll(viewer, buf, 4), 4u);
    EXPECT_EQ(std::string(buf, 4), "ping");
  }
  int connectHost(int& sock, const char* host = "rec1", uint32_t port = 0,
                  uint32_t timeoutMs = 10000) {
    sock = newSocket();
    int r = DLL_NATSocket_HostNameConnect(sock, host, port ? port : echoPort_, timeoutMs);
    setBlockingMode(sock);
    return r;
  }

  static inline int counter_ = 0;
  std::filesystem::path dir_;
  std::unique_ptr<PeerProcess> server_, recorder_;
  uint16_t mainPort_ = 0, holePort_ = 0, echoPort_ = 0;
  std::vector<int> sockets_;
};

}  // namespace punchlink_test
