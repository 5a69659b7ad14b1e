// The HTTP and CGI clients against a real web server: lighttpd on loopback with
// small shell CGI scripts playing the device.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "protocol_devsim.h"
#include "streamcore/protocol/cgi/cgi_live_reader.h"

namespace streamcore {
namespace {

namespace fs = std::filesystem;
using protocol_test::pointAt;

// Gives each test that uses the fixture its own server process and temporary directory, then
// checks the readers' result codes, record fields and answer text against what the scripts print.
// The document tree, password file and configuration are written first, then the server is started
// until one attempt listens. A port of 0 means that no attempt did, and the fixture checks this
// before a test body asks for it. The login and echo scripts are stored a second time below
// /secure/, where the server demands basic authorization, so the same request can be compared with
// and without that check.
const char kLighttpd[] = "/usr/sbin/lighttpd";

// Command substitution strips the trailing newline from the text and the last printf puts one
// back, hence the length plus 1: a text of 4 characters is announced as 5. The query string
// returns as the firmware version, so a test can read from the record what was sent.
const char kLoginScript[] =
    "text=$(printf '0\\nOK\\nProduct-ID=560\\nProduct-ID-Minor=436\\nDevice-Title=Web\\n"
    "Firmware-Version=%s\\n' \"$QUERY_STRING\")\n"
    "printf 'Content-Type: text/plain\\r\\nContent-Length: %d\\r\\n\\r\\n%s\\n' "
    "$(( ${#text} + 1 )) \"$text\"\n";

// Reads just as many body bytes as the request announced, and none without a length, so the script
// does not wait for input that will not come.
const char kEchoScript[] =
    "body=$(head -c \"${CONTENT_LENGTH:-0}\")\n"
    "text=$(printf '0\\nOK\\nMethod=%s\\nType=%s\\nBody=%s\\n' \"$REQUEST_METHOD\" "
    "\"$CONTENT_TYPE\" \"$body\")\n"
    "printf 'Content-Type: text/plain\\r\\nContent-Length: %d\\r\\n\\r\\n%s\\n' "
    "$(( ${#text} + 1 )) \"$text\"\n";

// The body comes in two writes far enough apart that the server streams it
// without a Content-Length.
const char kStreamScript[] =
    "printf 'Content-Type: text/plain\\r\\n\\r\\n0\\nOK\\n'\nsleep 0.2\nprintf 'A=1\\n'\n";

class Lighttpd {
 public:
  // Directories come before the files, because a file stream does not create them. The scripts
  // need no execute permission, as the configuration passes them to /bin/sh.
  Lighttpd() {
    dir_ = protocol_test::makeTempDir("lighttpd");
    fs::create_directories(dir_ / "www/secure/cgi-bin/user");
    fs::create_directories(dir_ / "www/cgi-bin/user");
    write("users", "admin:1234\n");
    write("www/Login.cgi", kLoginScript);
    write("www/secure/Login.cgi", kLoginScript);
    write("www/cgi-bin/user/Config.cgi", kEchoScript);
    write("www/secure/cgi-bin/user/Config.cgi", kEchoScript);
    write("www/cgi-bin/user/Stream.cgi", kStreamScript);
    write("www/Stream.cgi", kStreamScript);
    // The port is chosen before the server binds it, so another program can take it in between; a
    // new attempt picks a new port.
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) tryStart();
  }
  // The server is stopped before its directory goes away. The error_code form keeps a failed
  // removal from throwing out of a destructor.
  ~Lighttpd() {
    child_.stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  uint16_t port() const { return port_; }

 private:
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // server starts.
  void write(const char* name, const char* text) { std::ofstream(dir_ / name) << text; }

  // Binding with port 0 lets the kernel choose, and getsockname reads the choice back. Once the
  // socket is closed the number is only likely to be free.
  static uint16_t freePort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
  }

  // A completed connect is the sign of readiness; the probe connection is closed without sending
  // anything.
  static bool accepts(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
  }

  // Makes one attempt and leaves port_ at 0 if the child cannot be started, ends early or does not
  // listen in time.
  void tryStart() {
    uint16_t port = freePort();
    std::ofstream(dir_ / "lighttpd.conf")
        << "server.document-root = \"" << (dir_ / "www").string() << "\"\n"
        << "server.bind = \"127.0.0.1\"\nserver.port = " << port << "\n"
        << "server.errorlog = \"" << (dir_ / "error.log").string() << "\"\n"
        << "server.stream-response-body = 2\n"
        << "server.modules = (\"mod_auth\", \"mod_authn_file\", \"mod_cgi\")\n"
        << "cgi.assign = (\".cgi\" => \"/bin/sh\")\n"
        << "auth.backend = \"plain\"\n"
        << "auth.backend.plain.userfile = \"" << (dir_ / "users").string() << "\"\n"
        << "auth.require = (\"/secure/\" => (\"method\" => \"basic\", \"realm\" => \"device\", "
           "\"require\" => \"valid-user\"))\n";
    // An earlier attempt may have left a child that runs but was not reached in time.
    child_.stop();
    // With -D the server stays in the foreground, so child_ is the server itself and running() and
    // stop() act on it.
    if (!child_.start({kLighttpd, "-D", "-f", (dir_ / "lighttpd.conf").string()})) return;
    // Until it listens, or it ends because another program took the port in
    // the meantime; a loaded machine may take seconds to start it.
    for (int i = 0; i < protocol_test::kPeerWaitMs / 10 && child_.running(); ++i) {
      if (accepts(port)) {
        // Set only after a successful connect, which makes a nonzero port mean a listening server.
        port_ = port;
        return;
      }
      // Ten milliseconds a round, matching the division by 10 in the loop bound.
      usleep(10000);
    }
  }

  protocol_test::Child child_;
  fs::path dir_;
  uint16_t port_ = 0;
};

class ProtocolLighttpd : public ::testing::Test {
 protected:
  // A skip or a fatal failure here keeps the test body from running, so port() is not called on a
  // null server_.
  void SetUp() override {
    if (access(kLighttpd, X_OK) != 0) GTEST_SKIP() << "lighttpd is not installed";
    server_ = std::make_unique<Lighttpd>();
    ASSERT_NE(server_->port(), 0) << "lighttpd did not start";
  }
  uint16_t port() const { return server_->port(); }
  std::unique_ptr<Lighttpd> server_;
};

TEST_F(ProtocolLighttpd, LoginThroughAPlainWebServer) {
  LiveReader reader;
  ASSERT_EQ(reader.Init(), 1);
  MediaDataRec& rec = *reader.pMediaDataHolder->pMediaDataRec;
  pointAt(rec, port(), "admin", "1234");
  ASSERT_EQ(reader.Login(*reader.pMediaDataHolder), 1);
  EXPECT_EQ(rec.bMakerServer, 0);  // the server does not carry the maker banner
  // Same type as the 560/436 row in the login tests' table.
  EXPECT_EQ(rec.wWebServer, 39);
  EXPECT_STREQ(rec.chDeviceTitle, "Web");
  // The script saw the query as sent.
  EXPECT_STREQ(rec.chFirmwareVersion, "Username=admin&Password=1234");
}

TEST_F(ProtocolLighttpd, BasicAuthorizationIsCheckedByTheServer) {
  struct Case {
    const char* password;
    int result;
  };
  // A refused password gives -8 here, while the CGI client reports the same refusal as 0.
  for (const Case& c : {Case{"1234", 1}, Case{"bad", -8}, Case{"", -8}}) {
    LiveReader reader;
    ASSERT_EQ(reader.Init(), 1);
    MediaDataRec& rec = *reader.pMediaDataHolder->pMediaDataRec;
    pointAt(rec, port(), "admin", c.password);
    char answer[2048];
    uint32_t len = 0;
    EXPECT_EQ(reader.RequestAndRespondCmd(*reader.pMediaDataHolder, "/secure/Login.cgi", 0, nullptr,
                                          0, answer, sizeof answer, &len, 15, 15, 0),
              c.result)
        << c.password;
  }
}

// The preset 55 in len shows that the client writes the zero itself.
TEST_F(ProtocolLighttpd, ReplyWithoutContentLength) {
  LiveReader reader;
  ASSERT_EQ(reader.Init(), 1);
  MediaDataRec& rec = *reader.pMediaDataHolder->pMediaDataRec;
  pointAt(rec, port(), "admin", "1234");
  char answer[256];
  uint32_t len = 55;
  // The command client takes such an answer as empty.
  EXPECT_EQ(reader.RequestAndRespondCmd(*reader.pMediaDataHolder, "/Stream.cgi", 0, nullptr, 0,
                                        answer, sizeof answer, &len, 15, 15, 0),
            1);
  EXPECT_EQ(len, 0u);

  // The CGI client needs the length and fails.
  CgiLiveReader cgi;
  ASSERT_EQ(cgi.Init(), 1);
  pointAt(*cgi.pMediaDataHolder->pMediaDataRec, port(), "admin", "1234");
  std::vector<char> buffer(40960);
  EXPECT_EQ(
      cgi.RequestAndRespondCmd(*cgi.pMediaDataHolder, "/cgi-bin/user/Stream.cgi?action=x", 0,
                               nullptr, 0, buffer.data(), uint32_t(buffer.size()), &len, 15, 15, 0),
      0);
  // The failed request must not leave its socket in the record.
  EXPECT_EQ(cgi.pMediaDataHolder->pMediaDataRec->hCmdSocket, platform::net::kNoSocket);
}

// The part after the question mark is moved into the body of a POST. Of the four combinations only
// the /secure/ path with the wrong password is refused; the open path ignores the password.
TEST_F(ProtocolLighttpd, CgiPostCarriesTheQueryAsFormBody) {
  for (const char* path : {"/cgi-bin/user/Config.cgi", "/secure/cgi-bin/user/Config.cgi"}) {
    for (const char* password : {"1234", "bad"}) {
      SCOPED_TRACE(std::string(path) + " " + password);
      CgiLiveReader cgi;
      ASSERT_EQ(cgi.Init(), 1);
      pointAt(*cgi.pMediaDataHolder->pMediaDataRec, port(), "admin", password);
      std::string request = std::string(path) + "?action=get&category=*";
      std::vector<char> buffer(40960);
      uint32_t len = 0;
      int result =
          cgi.RequestAndRespondCmd(*cgi.pMediaDataHolder, request.c_str(), 0, nullptr, 0,
                                   buffer.data(), uint32_t(buffer.size()), &len, 15, 15, 0);
      bool secure = std::string(path).rfind("/secure/", 0) == 0;
      bool refused = secure && std::string(password) != "1234";
      EXPECT_EQ(result, refused ? 0 : 1);
      if (!refused) {
        // Built from len, so the final newline counted by the script is compared too.
        EXPECT_EQ(std::string(buffer.data(), len),
                  "0\nOK\nMethod=POST\nType=application/x-www-form-urlencoded\n"
                  "Body=action=get&category=*\n");
      }
    }
  }
}

}  // namespace
}  // namespace streamcore
