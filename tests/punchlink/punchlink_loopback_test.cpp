// The library against the rendezvous server and recorder peers of tools/rendezvous,
// all on loopback.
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

using punchlink_test::fieldOf;
using punchlink_test::PeerProcess;

namespace {

uint16_t freeLoopbackPort() {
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

void setBlockingMode(int s) {
  fcntl(s, F_SETFL, fcntl(s, F_GETFL) & ~O_NONBLOCK);
}

bool writeAll(int s, const void* data, size_t size) {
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
size_t readAll(int s, void* data, size_t size) {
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
bool seesEnd(int s, int timeoutMs) {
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

TEST_F(Loopback, BytesFlowBothWaysOverInterleavedConnections) {
  startServer();
  startRecorder();
  initLibrary();
  int socks[3];
  for (int& s : socks) ASSERT_EQ(connectHost(s), NATT_CONNECTED);
  EXPECT_GT(DLL_NATSocket_GetVirtualServerPortForHostName("rec1"), 0);
  // One traversal serves all three connections.
  EXPECT_EQ(server_->linesWith("EVENT request").size(), 1u);
  EXPECT_EQ(recorder_->waitCount("EVENT handshake ", 3), 3u);

  // Chunks of many sizes, including ones larger than a relay frame, interleaved
  // across the connections.
  const size_t sizes[] = {1, 7, 4088, 4089, 10000, 65536, 3};
  for (size_t size : sizes) {
    std::vector<std::vector<uint8_t>> sent(3);
    for (int c = 0; c < 3; ++c) {
      sent[c].resize(size);
      for (size_t i = 0; i < size; ++i) sent[c][i] = uint8_t(i * 31 + c * 7 + size);
      ASSERT_TRUE(writeAll(socks[c], sent[c].data(), size));
    }
    for (int c = 2; c >= 0; --c) {
      std::vector<uint8_t> got(size);
      ASSERT_EQ(readAll(socks[c], got.data(), size), size)
          << "connection " << c << " size " << size;
      EXPECT_EQ(got, sent[c]) << "connection " << c << " size " << size;
    }
  }
}

TEST_F(Loopback, LocalCloseSendsCloseFrameAndRecorderCloseEndsLocalConnection) {
  // The recorder relays to a service of this test, which closes on its own.
  int service = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(service, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  listen(service, 4);
  socklen_t len = sizeof(a);
  getsockname(service, reinterpret_cast<sockaddr*>(&a), &len);
  sockets_.push_back(service);
  uint16_t servicePort = ntohs(a.sin_port);

  startServer();
  startRecorder();
  initLibrary();
  int first, second;
  ASSERT_EQ(connectHost(first, "rec1", servicePort), NATT_CONNECTED);
  int firstPeer = accept(service, nullptr, nullptr);
  ASSERT_GE(firstPeer, 0);
  sockets_.push_back(firstPeer);
  ASSERT_EQ(connectHost(second, "rec1", servicePort), NATT_CONNECTED);
  int secondPeer = accept(service, nullptr, nullptr);
  ASSERT_GE(secondPeer, 0);
  sockets_.push_back(secondPeer);

  // Viewer side closes: the recorder gets {-99999, serial, serial}.
  shutdown(first, SHUT_WR);
  std::string frame = recorder_->waitLine("EVENT close_frame");
  ASSERT_FALSE(frame.empty());
  EXPECT_EQ(fieldOf(frame, "serial"), fieldOf(frame, "payload"));
  EXPECT_TRUE(seesEnd(firstPeer, 5000));

  // Recorder side closes: the local connection ends, the other one still works.
  shutdown(secondPeer, SHUT_RDWR);
  EXPECT_TRUE(seesEnd(second, 5000));
  int third;
  ASSERT_EQ(connectHost(third, "rec1", servicePort), NATT_CONNECTED);
  int thirdPeer = accept(service, nullptr, nullptr);
  ASSERT_GE(thirdPeer, 0);
  sockets_.push_back(thirdPeer);
  ASSERT_TRUE(writeAll(third, "ping", 4));
  char buf[4];
  ASSERT_EQ(readAll(thirdPeer, buf, 4), 4u);
  EXPECT_EQ(std::string(buf, 4), "ping");
}

TEST_F(Loopback, BadArgumentsGive27WithoutTraffic) {
  startServer();
  initLibrary();
  struct Case {
    const char* host;
    uint32_t port;
    uint32_t timeout;
  } cases[] = {{nullptr, 80, 30000},
               {"rec1", 65536, 30000},
               {"rec1", 80, 2999},
               {"a-name-of-sixty-four-characters-is-one-more-than-its-field-holds", 80, 30000}};
  for (const Case& c : cases) {
    int s = newSocket();
    EXPECT_EQ(DLL_NATSocket_HostNameConnect(s, c.host, c.port, c.timeout), NATT_BAD_PARAMETER)
        << (c.host ? c.host : "null") << " " << c.port << " " << c.timeout;
  }
  EXPECT_EQ(server_->waitLine("EVENT", 300), "");
  // 3000 ms is accepted: with nobody registered as "nobody" the server says so.
  int s = newSocket();
  EXPECT_EQ(DLL_NATSocket_HostNameConnect(s, "nobody", 80, 3000), NATT_TARGET_NOT_EXIST);
}

TEST_F(Loopback, SilentServerTimesOutAndSeesTheCancelWhileSecondCallIsBusy) {
  startServer({"--silent"});
  initLibrary();
  int s = newSocket();
  auto first = std::async(std::launch::async,
                          [&] { return DLL_NATSocket_HostNameConnect(s, "rec1", 80, 3000); });
  // While the first call runs, another one is turned away.
  std::string connected = server_->waitLine("EVENT", 0);
  usleep(300000);
  int other = newSocket();
  EXPECT_EQ(DLL_NATSocket_HostNameConnect(other, "rec1", 80, 3000), NATT_BUSY);
  EXPECT_EQ(first.get(), NATT_TIMEOUT);
  std::string cancel = server_->waitLine("EVENT silent_got type=15");
  EXPECT_FALSE(cancel.empty());
  EXPECT_EQ(fieldOf(cancel, "size"), 8);
}

TEST_F(Loopback, RegistrationResultsMapToResults) {
  struct Case {
    int code;
    int expected;
  } cases[] = {{0, NATT_REGISTER_FAIL}, {1, NATT_REGISTER_FAIL}, {3, NATT_REGISTER_FAIL},
               {5, NATT_SERVER_FULL},   {6, NATT_REGISTER_FAIL}, {8, NATT_TARGET_FAIL},
               {42, NATT_TARGET_FAIL}};
  for (const Case& c : cases) {
    startServer({"--register-result", std::to_string(c.code)});
    initLibrary();
    int s;
    EXPECT_EQ(connectHost(s, "rec1", 80, 5000), c.expected) << "register result " << c.code;
    EXPECT_EQ(DLL_NATSocket_DeInit(), NATT_DEINIT_OK);
  }
}

TEST_F(Loopback, WrongPasswordIsRefusedAndNeverLogged) {
  startServer({"--password", "other-secret"});
  initLibrary();
  int s;
  EXPECT_EQ(connectHost(s, "rec1", 80, 5000), NATT_REGISTER_FAIL);
  std::string reg = server_->waitLine("EVENT register");
  EXPECT_EQ(fieldOf(reg, "password_ok"), 0);
  EXPECT_EQ(punchlink_test::textOf(reg, "version"), "v1.1.12.090402");
  EXPECT_EQ(fieldOf(reg, "number"), 10010012);

  // The registration is in the log, the password is not.
  std::ifstream in(dir_ / "orbisview" / "NATT_DBG.dbg", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  std::string text;
  for (int start = 0; start <= 10 && text.rfind("- NATT", 0) != 0; ++start) {
    text = bytes;
    int k = start;
    for (char& ch : text) {
      ch = char(uint8_t(ch) ^ k ^ 0xA7);
      k = k == 10 ? 0 : k + 1;
    }
  }
  ASSERT_EQ(text.rfind("- NATT", 0), 0u);
  EXPECT_NE(text.find("Send register packet"), std::string::npos);
  EXPECT_EQ(text.find("DozivAzizar"), std::string::npos);
}

TEST_F(Loopback, RequestResultsMapToResults) {
  struct Case {
    int code;
    int expected;
  } cases[] = {{0, NATT_RESOLVE_TARGET_FAIL},
               {1, NATT_TARGET_NOT_EXIST},
               {2, NATT_TARGET_REJECT},
               {9, NATT_TARGET_ERROR}};
  for (const Case& c : cases) {
    startServer({"--request-result", std::to_string(c.code)});
    initLibrary();
    int s;
    EXPECT_EQ(connectHost(s, "rec1", 80, 5000), c.expected) << "request result " << c.code;
    std::string req = server_->waitLine("EVENT request");
    // The requester announces its own wait: the connect time-out plus 1000 ms.
    EXPECT_EQ(fieldOf(req, "timeout"), 5000 - 2000 + 1000);
    EXPECT_EQ(DLL_NATSocket_DeInit(), NATT_DEINIT_OK);
  }
}

TEST_F(Loopback, RedirectReconnectsToTheNamedAddress) {
  startServer({"--addr", "127.0.0.1", "--addr", "127.0.0.2", "--redirect-from", "127.0.0.1",
               "--redirect-to", "127.0.0.2"});
  startRecorder({}, "127.0.0.2");
  initLibrary("127.0.0.1");
  int s;
  ASSERT_EQ(connectHost(s), NATT_CONNECTED);
  ASSERT_TRUE(writeAll(s, "hello", 5));
  char buf[5];
  ASSERT_EQ(readAll(s, buf, 5), 5u);
  EXPECT_EQ(std::string(buf, 5), "hello");
}

TEST_F(Loopback, RedirectToANameIsRefused) {
  startServer({"--redirect-from", "127.0.0.1", "--redirect-to", "elsewhere.invalid"});
  initLibrary();
  int s;
  EXPECT_EQ(connectHost(s, "rec1", 80, 5000), NATT_REGISTER_FAIL);
}

TEST_F(Loopback, EndlessRedirectsEndInARegistrationFailure) {
  startServer({"--redirect-from", "127.0.0.1", "--redirect-to", "127.0.0.1"});
  initLibrary();
  int s;
  EXPECT_EQ(connectHost(s, "rec1", 80, 5000), NATT_REGISTER_FAIL);
  // The first registration and three redirected ones.
  EXPECT_EQ(server_->linesWith("EVENT register session=main").size(), 4u);
}

TEST_F(Loopback, UnknownServerCommandEndsTheMainSession) {
  startServer({"--unknown-command"});
  initLibrary();
  int s;
  EXPECT_NE(connectHost(s, "rec1", 80, 10000), NATT_CONNECTED);
  EXPECT_FALSE(server_->waitLine("EVENT main_closed", 5000).empty());
}

TEST_F(Loopback, SilentPeerDoesNotHoldTheAttemptPastTheCallersTimeOut) {
  startServer();
  startRecorder({"--silent-validation"});
  initLibrary();
  auto start = std::chrono::steady_clock::now();
  int s;
  EXPECT_EQ(connectHost(s, "rec1", 0, 4000), NATT_TIMEOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  // Every thread of the attempt, the one validating the silent peer too, has
  // ended soon after: none waits out the 180 s of a validation answer.
  for (int i = 0; i < 100 && punchlink::S().liveThreads > 0; ++i) usleep(10000);
  EXPECT_EQ(punchlink::S().liveThreads.load(), 0);
}

TEST_F(Loopback, WrongValidationAnswerIsRefusedAndTheNextPeerAccepted) {
  startServer();
  startRecorder({"--wrong-answers", "1"});
  initLibrary();
  int s;
  ASSERT_EQ(connectHost(s), NATT_CONNECTED);
  auto verdicts = recorder_->linesWith("EVENT verdict");
  ASSERT_GE(verdicts.size(), 2u);
  EXPECT_EQ(fieldOf(verdicts.front(), "value"), -99995);
  EXPECT_FALSE(recorder_->waitLine("EVENT verdict value=-99996", 100).empty());
  ASSERT_TRUE(writeAll(s, "x", 1));
  char c;
  EXPECT_EQ(readAll(s, &c, 1), 1u);
}

TEST_F(Loopback, SplitAnswerIsAccepted) {
  startServer();
  startRecorder({"--split-answer"});
  initLibrary();
  int s;
  EXPECT_EQ(connectHost(s), NATT_CONNECTED);
}

TEST_F(Loopback, RequesterConnectsWhenTheTargetDoesNotPunch) {
  startServer();
  startRecorder({"--no-punch"});
  initLibrary();
  int s;
  ASSERT_EQ(connectHost(s), NATT_CONNECTED);
  EXPECT_FALSE(server_->waitLine("EVENT connected").empty());
}

TEST_F(Loopback, FailedPassesAskForASwapAndTheViewerConnectsAsTarget) {
  // The server names a port where nobody listens, and the recorder does not punch:
  // both passes find nothing, the viewer asks to swap, the recorder requests the
  // viewer, and the viewer takes the connection as the target side.
  startServer({"--direct-port", std::to_string(freeLoopbackPort())});
  startRecorder({"--no-punch"});
  initLibrary();
  int s;
  ASSERT_EQ(connectHost(s), NATT_CONNECTED);
  std::string swap = server_->waitLine("EVENT swap");
  ASSERT_FALSE(swap.empty());
  EXPECT_EQ(fieldOf(swap, "size"), 148);
  EXPECT_EQ(fieldOf(swap, "zero"), 0);
  EXPECT_EQ(punchlink_test::textOf(swap, "target"), "rec1");
  EXPECT_FALSE(recorder_->waitLine("EVENT request_result result=3").empty());
  EXPECT_FALSE(server_->waitLine("EVENT about_to_make_hole").empty());
  EXPECT_FALSE(server_->waitLine("EVENT listen_ready").empty());
  ASSERT_TRUE(writeAll(s, "swap", 4));
  char buf[4];
  ASSERT_EQ(readAll(s, buf, 4), 4u);
  EXPECT_EQ(std::string(buf, 4), "swap");
}

TEST_F(Loopback, TargetSideThatNoCallerWaitsForCancelsAfterTheServersWait) {
  // The swapped request reaches the viewer while no HostNameConnect waits for it;
  // the recorder then never connects. The server's wait (clamped up to 1000 ms)
  // limits the target side, which cancels at the server.
  startServer({"--direct-port", std::to_string(freeLoopbackPort()), "--wait-override", "200"});
  startRecorder({"--no-punch", "--swap-passive"});
  initLibrary();
  int sock = -1;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(DLL_NATSocket_OpenNATSocket("rec1", &sock, 20000), NATT_TARGET_FAIL);
  EXPECT_EQ(sock, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  std::string cancel = server_->waitLine("EVENT cancel");
  ASSERT_FALSE(cancel.empty());
  EXPECT_EQ(fieldOf(cancel, "size"), 8);
}

TEST_F(Loopback, RelayRefusesConnectionsItDidNotMake) {
  startServer();
  startRecorder();
  initLibrary();
  int s;
  ASSERT_EQ(connectHost(s), NATT_CONNECTED);
  int32_t port = DLL_NATSocket_GetVirtualServerPortForHostName("rec1");
  ASSERT_GT(port, 0);
  int stranger = newSocket();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(uint16_t(port));
  ASSERT_EQ(connect(stranger, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  EXPECT_TRUE(seesEnd(stranger, 5000));
  EXPECT_EQ(recorder_->linesWith("EVENT handshake ").size(), 1u);
}

TEST_F(Loopback, OversizeFrameDropsTheRelay) {
  startServer();
  startRecorder({"--oversize-frame"});
  initLibrary();
  int s;
  ASSERT_EQ(connectHost(s), NATT_CONNECTED);
  EXPECT_TRUE(seesEnd(s, 5000));
  EXPECT_FALSE(recorder_->waitLine("EVENT relay_ended").empty());
  for (int i = 0; i < 50 && DLL_NATSocket_GetVirtualServerPortForHostName("rec1") != -1; ++i)
    usleep(20000);
  EXPECT_EQ(DLL_NATSocket_GetVirtualServerPortForHostName("rec1"), -1);
}

TEST_F(Loopback, CloseForgetsEveryRelay) {
  startServer();
  startRecorder();
  initLibrary();
  int s;
  ASSERT_EQ(connectHost(s), NATT_CONNECTED);
  EXPECT_EQ(DLL_NATSocket_CloseNATSocket(), NATT_CLOSE_OK);
  EXPECT_EQ(DLL_NATSocket_GetVirtualServerPortForHostName("rec1"), -1);
  EXPECT_TRUE(seesEnd(s, 5000));
}

TEST_F(Loopback, KeepAlivesFlowAndASilentRecorderDropsTheRelay) {
  // 150 s and 180 s become 1.5 s and 1.8 s.
  platform::setTimeScale(100);
  startServer();
  startRecorder();
  initLibrary();
  int s;
  ASSERT_EQ(connectHost(s, "rec1", 0, 300000), NATT_CONNECTED);
  usleep(5000000);
  auto keepAlives = recorder_->linesWith("EVENT keepalive_frame");
  EXPECT_GE(keepAlives.size(), 2u);
  EXPECT_LE(keepAlives.size(), 4u);
  for (auto& k : keepAlives) EXPECT_EQ(fieldOf(k, "serial"), -99997);
  // Answered keep-alives keep the idle relay up.
  ASSERT_TRUE(writeAll(s, "k", 1));
  char c;
  EXPECT_EQ(readAll(s, &c, 1), 1u);
}

TEST_F(Loopback, SilentRecorderDropsTheRelay) {
  platform::setTimeScale(100);
  startServer();
  startRecorder({"--no-keepalive-answer"});
  initLibrary();
  int s;
  ASSERT_EQ(connectHost(s, "rec1", 0, 300000), NATT_CONNECTED);
  EXPECT_TRUE(seesEnd(s, 8000));
  for (int i = 0; i < 50 && DLL_NATSocket_GetVirtualServerPortForHostName("rec1") != -1; ++i)
    usleep(20000);
  EXPECT_EQ(DLL_NATSocket_GetVirtualServerPortForHostName("rec1"), -1);
}

}  // namespace
