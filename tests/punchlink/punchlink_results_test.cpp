// Result codes of the connection exports against a rendezvous server with fault
// switches: arguments, busy, time-out, registration and request results, redirects.
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <thread>

#include "punchlink/natt.h"
#include "punchlink_loopback.h"

using namespace punchlink_test;

namespace {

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
  // While the first call runs, another one is turned away. The library's own
  // mark says when the first has begun: the server's note of its request may
  // come late on a loaded machine, close to the first call's end.
  while (!punchlink::S().busy &&
         first.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    std::this_thread::yield();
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
  EXPECT_FALSE(server_->waitLine("EVENT main_closed").empty());
}

}  // namespace
