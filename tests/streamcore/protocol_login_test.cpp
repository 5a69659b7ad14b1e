// The login and the HTTP command client against the device simulator.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/log.h"
#include "protocol_devsim.h"
#include "streamcore/protocol/base/base64.h"
#include "streamcore/protocol/base/device_types.h"
#include "streamcore/protocol/base/http_text.h"
#include "streamcore/protocol/base/live_reader.h"

namespace streamcore {
namespace {

using platform::net::kNoSocket;
using protocol_test::DevSim;
using protocol_test::pointAt;

// Runs a login or a single command against a peer on loopback and compares the result code, the
// filled record and the bytes the peer received. Most tests configure a simulator with short JSON
// settings, point a reader at its port and then send; the last one plays the device on a raw
// socket to control how the reply is cut. Init has to succeed before the record is used, which the
// constructor here takes care of. The login tests check how an answer becomes a device type,
// source counts and credentials, while the client tests call the request method directly to check
// lengths, buffers and the socket left in the record.
struct Reader {
  LiveReader reader;
  // Borrowed from the holder that reader owns, so it is valid only as long as reader is.
  MediaDataRec* rec = nullptr;
  Reader() {
    // The ASSERT macros return from the function, which a constructor does not allow, so a failed
    // Init is only recorded here.
    EXPECT_EQ(reader.Init(), 1);
    rec = reader.pMediaDataHolder->pMediaDataRec.get();
  }
  MediaDataHolder& holder() { return *reader.pMediaDataHolder; }
};

// Builds one simulator setting. Without sources the two count fields are omitted from the answer,
// and the reader must fall back on the defaults of the type. The texts are pasted in unescaped, so
// they must not contain quotes.
std::string loginFields(const std::string& id, const std::string& minor, bool withSources) {
  std::string omit = withSources ? "[]" : R"(["Video-NbrOfSources","Audio-NbrOfSources"])";
  return R"(login={"fields":{"Product-ID":")" + id + R"(","Product-ID-Minor":")" + minor +
         R"("},"omit":)" + omit + "}";
}

struct TypeCase {
  const char* id;
  const char* minor;
  // Expected in wWebServer after the login.
  uint16_t type;
  ProtocolFamily family;
  // Both counts are the type's defaults, since the test leaves them out of the answer.
  int videoSources;
  int audioSources;
};

TEST(ProtocolLogin, DeviceTypeFamilyAndSourcesFromTheAnswer) {
  // The rows show the order of matching. With 560, the code 436 gives type 39, but 436X matches no
  // whole code and ends at type 17, as the unknown product 999 does. With 467, a longer text such
  // as 469-B still finds its row, and 999 falls to type 22.
  const TypeCase cases[] = {
      {"560", "436", 39, FAMILY_CGI_MULTI, 16, 0},
      {"560", "436X", 17, FAMILY_CGI, 16, 4},    // the main table compares whole texts
      {"560", "vk5083", 30, FAMILY_CGI, 16, 4},  // case ignored
      {"560", "542", 45, FAMILY_CGI_MULTI, 4, 4},
      {"467", "469-B", 23, FAMILY_CGI, 1, 1},  // prefix of the row code
      {"467", "999", 22, FAMILY_CGI, 1, 0},
      {"41X", "478", 58, FAMILY_CGI, 1, 0},
      {"842", "", 1, FAMILY_SERVER, 1, 1},
      {"860Z", "", 2, FAMILY_DVR, 1, 2},
      {"863Z", "", 10, FAMILY_BINARY, 1, 0},
      {"6KT PM", "", 16, FAMILY_DVR, 1, 0},
      {"999", "436", 17, FAMILY_CGI, 16, 4},
  };
  for (const TypeCase& c : cases) {
    SCOPED_TRACE(std::string(c.id) + "/" + c.minor);
    DevSim sim({loginFields(c.id, c.minor, false)});
    ASSERT_NE(sim.port(), 0);
    Reader r;
    pointAt(*r.rec, sim.port(), "admin", "1234");
    // Asking for audio as well makes it visible when the login takes it away for a type without
    // audio sources.
    r.rec->bMedia = kMediaVideoAudio;
    ASSERT_EQ(r.reader.Login(r.holder()), 1);
    EXPECT_EQ(r.rec->bMakerServer, 1);
    EXPECT_EQ(r.rec->wWebServer, c.type);
    EXPECT_EQ(GetProtocolFamily(r.rec->wWebServer), c.family);
    EXPECT_EQ(r.rec->nVideoSources, c.videoSources);
    EXPECT_EQ(r.rec->nAudioSources, c.audioSources);
    // Holds for the types in this table; type 34 in the next test keeps audio with a count of 0.
    EXPECT_EQ(r.rec->bMedia, c.audioSources == 0 ? kMediaVideo : kMediaVideoAudio);
  }
}

TEST(ProtocolLogin, AnswerFieldsFillTheRecord) {
  DevSim sim({R"(login={"fields":{"Life-Time":"10 MIN","User-Level":"power user",)"
              R"("Video-System":"PAL","Product-ShortName":"X_V_full_Indep",)"
              R"("Capability":"1,0,8,21 trailing","Audio-NbrOfSources":"0",)"
              R"("Product-ID":"560","Product-ID-Minor":"198"}})"});
  Reader r;
  pointAt(*r.rec, sim.port(), "admin", "1234");
  r.rec->bMedia = kMediaVideoAudio;
  ASSERT_EQ(r.reader.Login(r.holder()), 1);
  // Session, title, firmware version and MAC address are not set by this test; they are the
  // simulator's own defaults.
  EXPECT_STREQ(r.rec->chSessionId, "5A3C9E01");
  EXPECT_STREQ(r.rec->chDeviceTitle, "Front Gate");
  EXPECT_STREQ(r.rec->chFirmwareVersion, "1.2.3");
  EXPECT_STREQ(r.rec->chCapability, "1,0,8,21");  // a word ends at the first blank
  // 10 minutes x 60 seconds x 1000 = 600000 milliseconds.
  EXPECT_EQ(r.rec->dwLifeTime, 600000u);
  EXPECT_EQ(r.rec->bUserLevel, 1);
  EXPECT_EQ(r.rec->bVideoSystem, 1);
  EXPECT_EQ(r.rec->bIndependentView, 1);
  // The address is stored as six raw bytes, not as text, so it is compared with memcmp.
  const uint8_t mac[6] = {0x00, 0x0F, 0x7C, 0x12, 0x34, 0x56};
  EXPECT_EQ(std::memcmp(r.rec->baMacAddress, mac, 6), 0);
  EXPECT_EQ(r.rec->bStreamFormat, kStreamH264);
  // Type 34 carries audio although the device announces no audio source.
  EXPECT_EQ(r.rec->wWebServer, 34);
  EXPECT_EQ(r.rec->nAudioSources, 0);
  EXPECT_EQ(r.rec->bMedia, kMediaVideoAudio);
}

TEST(ProtocolLogin, ExactGetRequestBytes) {
  struct Case {
    const char* user;
    const char* password;
    const char* target;
    // Made from the user name and password as given; percent-encoding applies to the target only.
    const char* auth;
  };
  const Case cases[] = {
      {"admin", "1234", "/Login.cgi?Username=admin&Password=1234", "YWYatD11JWSaTQ=="},
      // A user name with an empty password: only Username is sent, with the
      // authorization of an empty login.
      {"admin", "", "/Login.cgi?Username=admin", "Og=="},
      {"", "", "/Login.cgi", "Og=="},
      // Values that would split the query are percent-encoded.
      {"a&b", "p=q r", "/Login.cgi?Username=a%26b&Password=p%3Dq%20r", "YSZiOnA9cSBy"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // The entry with an empty name and password lets the two cases that log in empty succeed as
    // well.
    DevSim sim({R"(users={"admin":"1234","":"","a&b":"p=q r"})"});
    Reader r;
    pointAt(*r.rec, sim.port(), c.user, c.password);
    int result = r.reader.Login(r.holder());
    auto requests = sim.requests();
    ASSERT_EQ(requests.size(), 1u);
    std::string expected = std::string("GET ") + c.target +
                           " HTTP/1.1\r\n"
                           "Accept: */* \r\n"
                           "Accept-Language: zh-tw\r\n"
                           "Accept-Encoding: gzip, deflate\r\n"
                           "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; SV1; "
                           ".NET CLR 1.1.4322)\r\n"
                           "Host: 127.0.0.1\r\n"
                           "Connection: Keep-Alive\r\n"
                           "Authorization: Basic " +
                           c.auth + "\r\n\r\n";
    EXPECT_EQ(requests[0].head, expected);
    EXPECT_EQ(result, 1);
    // One empty text is enough to clear both: after admin with an empty password, the name is gone
    // from the record too.
    if (c.user[0] == '\0' || c.password[0] == '\0') {
      EXPECT_EQ(r.rec->chUser[0], '\0');
      EXPECT_EQ(r.rec->chPassword[0], '\0');
    }
  }
}

TEST(ProtocolLogin, UserWithoutPasswordLogsInEmptyAndBothTextsAreCleared) {
  // Only the empty login is known to this device, so success shows that the authorization did not
  // carry the name viewer, although the query did.
  DevSim sim({R"(users={"":""})"});
  Reader r;
  pointAt(*r.rec, sim.port(), "viewer", "");
  ASSERT_EQ(r.reader.Login(r.holder()), 1);
  EXPECT_EQ(r.rec->chUser[0], '\0');
  EXPECT_EQ(r.rec->chPassword[0], '\0');
  auto requests = sim.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/Login.cgi?Username=viewer");
}

// A user name that fills its 32 bytes has no terminator; the password that
// follows it in the record must not be read as part of it.
TEST(ProtocolLogin, FullWidthUserNameStaysInItsField) {
  DevSim sim;
  Reader r;
  pointAt(*r.rec, sim.port(), "", "1234");
  // Exactly as long as the field. The copy below therefore leaves no terminator, which passing the
  // name through pointAt might not.
  const std::string user(sizeof r.rec->chUser, 'u');
  std::memcpy(r.rec->chUser, user.data(), user.size());
  // The result is not checked, as only the request bytes matter here.
  r.reader.Login(r.holder());
  auto requests = sim.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/Login.cgi?Username=" + user + "&Password=1234");
  // The authorization must stop at the field's end just as the query does.
  std::optional<std::string> auth = Base64Encode(user + ":1234");
  ASSERT_TRUE(auth);
  EXPECT_NE(requests[0].head.find("Authorization: Basic " + *auth + "\r\n"), std::string::npos);
}

TEST(ProtocolLogin, ScenarioFileDevice) {
  DevSim sim({}, "dvr4_ptz.json");
  Reader r;
  pointAt(*r.rec, sim.port(), "operator", "s3cret");
  ASSERT_EQ(r.reader.Login(r.holder()), 1);
  EXPECT_EQ(r.rec->wWebServer, 45);
  EXPECT_EQ(GetProtocolFamily(r.rec->wWebServer), FAMILY_CGI_MULTI);
  // Type 45 has a default of 4 video sources, as the 560/542 row above shows, so 16 can only come
  // from the answer.
  EXPECT_EQ(r.rec->nVideoSources, 16);  // announced by the device
  EXPECT_EQ(r.rec->nAudioSources, 4);   // not announced: the type's default
  EXPECT_STREQ(r.rec->chDeviceTitle, "Warehouse");
}

TEST(ProtocolLogin, SecretsNeverReachTheTrace) {
  std::vector<std::string> lines;
  std::mutex mutex;
  // The sink is global and refers to local variables, so it has to be removed before this test
  // returns. The mutex allows lines to arrive from more than one thread.
  platform::setTraceSink([&](std::string_view line) {
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  });
  for (const char* fault : {"", "401", "close_mid_body"}) {
    DevSim sim({std::string(R"(faults=[{"path":"Login.cgi","kind":")") + fault + "\"}]"});
    Reader r;
    pointAt(*r.rec, sim.port(), "admin", "1234");
    r.reader.Login(r.holder());
  }
  // Adds the path on which no connection is made, where the trace might name the request that
  // failed.
  protocol_test::DeadPort dead;
  Reader unreachable;
  pointAt(*unreachable.rec, dead.port(), "admin", "1234");
  unreachable.reader.Login(unreachable.holder());
  // Removed before the lines are read, so that nothing more is added during the checks.
  platform::setTraceSink(nullptr);
  // Without this, a client that traced nothing would pass the loop below unnoticed.
  EXPECT_FALSE(lines.empty());  // the client does trace
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("1234"), std::string::npos) << line;
    // The padding is left off, so the encoded credentials are found with or without it.
    EXPECT_EQ(line.find("YWRtaW46MTIzNA"), std::string::npos) << line;
    // The credentials follow the path in the query, so even the path has to stay out.
    EXPECT_EQ(line.find("Login.cgi"), std::string::npos) << line;
  }
}

// The results separate three kinds of failure: a refusal stated by the device has its own code, a
// connection that ends before a whole answer gives -24, and an answer the client itself rejects
// gives 0.
TEST(ProtocolLogin, FailuresMapToTheirCodes) {
  struct Case {
    const char* fault;
    int result;
  };
  const Case cases[] = {
      {"401", -8},
      {"404", -11},
      {"close_mid_body", -24},
      {"garbage", -24},  // no head ever ends: the peer closes
      {"no_answer", -24},
      {"extra_body", 0},
      {"huge_head", 0},  // the head must end within the answer buffer
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    DevSim sim({std::string(R"(faults=[{"path":"Login.cgi","kind":")") + c.fault + "\"}]"});
    Reader r;
    pointAt(*r.rec, sim.port(), "admin", "1234");
    EXPECT_EQ(r.reader.Login(r.holder()), c.result);
  }
}

TEST(ProtocolLogin, CredentialsThatCannotBeEncodedAreNotSent) {
  DevSim sim;
  Reader r;
  // The third letter is outside ASCII and takes two bytes. The login fails with 0, not with a
  // network code, because it stops before any request.
  pointAt(*r.rec, sim.port(), "admin", "p\xC3\xA4ss");
  EXPECT_EQ(r.reader.Login(r.holder()), 0);
  EXPECT_EQ(r.rec->hCmdSocket, kNoSocket);
  // Shows that the refusal happened on this side and not at the device.
  EXPECT_TRUE(sim.requests().empty());
}

// The simulator started without settings accepts admin with 1234, as other tests here rely on, so
// only the password differs.
TEST(ProtocolLogin, WrongPasswordIsRefusedWithMinus8) {
  DevSim sim;
  Reader r;
  pointAt(*r.rec, sim.port(), "admin", "wrong");
  EXPECT_EQ(r.reader.Login(r.holder()), -8);
  EXPECT_EQ(r.rec->hCmdSocket, kNoSocket);
}

TEST(ProtocolLogin, UnreachablePortGivesNetworkFailureQuickly) {
  protocol_test::DeadPort dead;
  Reader r;
  pointAt(*r.rec, dead.port(), "admin", "1234");
  auto start = std::chrono::steady_clock::now();
  // Same code as for a connection lost during the answer; the caller cannot tell the two apart by
  // it.
  EXPECT_EQ(r.reader.Login(r.holder()), -24);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  // The failed attempt must not leave a socket in the record.
  EXPECT_EQ(r.rec->hCmdSocket, kNoSocket);
}

// A single read does not return the whole body here, so the client has to continue until the
// announced length is reached.
TEST(ProtocolLogin, BodyArrivingInPiecesIsReadWhole) {
  for (const char* kind : {"drip", "odd_content_length", "slow"}) {
    SCOPED_TRACE(kind);
    DevSim sim(
        {std::string(R"(faults=[{"path":"Login.cgi","kind":")") + kind + R"(","delay":0.001}])"});
    Reader r;
    pointAt(*r.rec, sim.port(), "admin", "1234");
    ASSERT_EQ(r.reader.Login(r.holder()), 1);
    EXPECT_EQ(r.rec->wWebServer, 39);
    // A version cut off or missing would mean that reading stopped early.
    EXPECT_STREQ(r.rec->chFirmwareVersion, "1.2.3");  // the last line arrived
  }
}

TEST(ProtocolLogin, LegacySemicolonAnswerWithoutBanner) {
  DevSim sim({R"(login={"banner":false,"legacy":true,"fields":{"Product-ID":"842"}})"});
  Reader r;
  pointAt(*r.rec, sim.port(), "admin", "1234");
  ASSERT_EQ(r.reader.Login(r.holder()), 1);
  // The missing banner is noted but does not stop the login: the type is still found from the
  // product code.
  EXPECT_EQ(r.rec->bMakerServer, 0);
  EXPECT_EQ(r.rec->wWebServer, 1);
  EXPECT_STREQ(r.rec->chDeviceTitle, "Front Gate");
}

TEST(ProtocolLogin, BannerDeviceWithoutStatusHeadIsUnreadable) {
  DevSim sim({R"(login={"status_head":false})"});
  Reader r;
  pointAt(*r.rec, sim.port(), "admin", "1234");
  // Differs from the -24 of a lost connection, since here an answer did arrive but could not be
  // understood.
  EXPECT_EQ(r.reader.Login(r.holder()), -27);
}

// The base client used directly: answers without a body and the paths that
// get no answer.
TEST(ProtocolHttpClient, NoContentLengthGivesEmptyAnswer) {
  DevSim sim({R"(faults=[{"path":"Login.cgi","kind":"no_content_length"}])"});
  Reader r;
  pointAt(*r.rec, sim.port(), "admin", "1234");
  char answer[2048];
  // A preset value, so the check for 0 proves that the client wrote the length and did not just
  // leave it.
  uint32_t len = 99;
  // The 10 is the length of the path "/Login.cgi"; other calls here pass 0 for a path that ends
  // with a terminator.
  EXPECT_EQ(r.reader.RequestAndRespondCmd(r.holder(), "/Login.cgi", 10, nullptr, 0, answer,
                                          sizeof answer, &len, 15, 15, 0),
            1);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(r.rec->hCmdSocket, kNoSocket);
}

// A device that restarts may not answer, so success only means that the request was sent.
TEST(ProtocolHttpClient, RebootPathsSendAndCloseWithoutReading) {
  for (const char* path : {"/reboot.cgi?delay=1", "/RebootServer.cgi"}) {
    SCOPED_TRACE(path);
    DevSim sim;
    Reader r;
    pointAt(*r.rec, sim.port(), "admin", "1234");
    uint32_t len = 77;
    char answer[64];
    EXPECT_EQ(r.reader.RequestAndRespondCmd(r.holder(), path, 0, nullptr, 0, answer, sizeof answer,
                                            &len, 15, 15, 0),
              1);
    EXPECT_EQ(len, 77u);  // no answer length is written
    EXPECT_EQ(r.rec->hCmdSocket, kNoSocket);
    // The call returns without waiting for an answer, so the request may still be on its way;
    // other tests have an answer as proof that it arrived.
    auto requests = sim.waitForRequests(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, path);
  }
}

TEST(ProtocolHttpClient, NetworkBackupKeepsTheConnection) {
  DevSim sim;
  Reader r;
  pointAt(*r.rec, sim.port(), "admin", "1234");
  uint32_t len = 0;
  char answer[64];
  EXPECT_EQ(r.reader.RequestAndRespondCmd(r.holder(), "/NetworkBk.cgi?action=x", 0, nullptr, 0,
                                          answer, sizeof answer, &len, 15, 15, 0),
            1);
  // Success normally ends with kNoSocket in the record; for this path the open socket stays there
  // for further use.
  EXPECT_NE(r.rec->hCmdSocket, kNoSocket);
}

// A caller's body (a configuration block, serial key bytes) follows the head with
// its length; the method stays GET, and a call without a body sends no
// Content-Length at all.
TEST(ProtocolHttpClient, BodyFollowsTheHeadWithItsLength) {
  DevSim sim;
  Reader r;
  pointAt(*r.rec, sim.port(), "admin", "1234");
  // Holds a zero byte and a CR LF pair, so the body survives only if it is sent by its length of 9
  // and not treated as text.
  const uint8_t body[] = {0x06, 0xFF, 0xC0, 0x00, 0x0D, 0x0A, 0x7F, 0x01, 0x23};
  char answer[2048];
  uint32_t len = 0;
  ASSERT_EQ(r.reader.RequestAndRespondCmd(r.holder(), "/Login.cgi", 0, body, sizeof body, answer,
                                          sizeof answer, &len, 15, 15, 0),
            1);
  EXPECT_EQ(r.reader.RequestAndRespondCmd(r.holder(), "/Login.cgi", 0, nullptr, 0, answer,
                                          sizeof answer, &len, 15, 15, 0),
            1);
  auto requests = sim.waitForRequests(2);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  // Searched as one piece, which also fixes the place of Content-Length between Connection and
  // Authorization and the blank line that ends the head.
  EXPECT_NE(requests[0].head.find("Connection: Keep-Alive\r\nContent-Length: 9\r\n"
                                  "Authorization: Basic YWYatD11JWSaTQ==\r\n\r\n"),
            std::string::npos);
  // The explicit length keeps the comparison from stopping at the zero byte.
  EXPECT_EQ(requests[0].body, std::string(reinterpret_cast<const char*>(body), sizeof body));
  EXPECT_EQ(requests[1].head.find("Content-Length"), std::string::npos);
  EXPECT_EQ(requests[1].body, "");
}

TEST(ProtocolHttpClient, AnswerLargerThanTheCallersBufferIsRefused) {
  DevSim sim;
  Reader r;
  pointAt(*r.rec, sim.port(), "admin", "1234");
  char answer[32];
  // The array is twice the capacity passed below. Index 16 is the first byte beyond that capacity
  // and must keep its filler.
  std::memset(answer, 'x', sizeof answer);
  uint32_t len = 0;
  EXPECT_EQ(r.reader.RequestAndRespondCmd(r.holder(), "/Login.cgi", 0, nullptr, 0, answer, 16, &len,
                                          15, 15, 0),
            0);
  EXPECT_EQ(answer[16], 'x');  // nothing written past the capacity given
}

TEST(ProtocolHttpClient, LineBreaksInTheRequestAreRefusedBeforeSending) {
  DevSim sim;
  Reader r;
  pointAt(*r.rec, sim.port(), "admin", "1234");
  char answer[64];
  uint32_t len = 0;
  // Sent as it is, the line break would end the request line and turn the rest into a header of
  // its own.
  EXPECT_EQ(r.reader.RequestAndRespondCmd(r.holder(), "/Login.cgi\r\nX-Evil: 1", 0, nullptr, 0,
                                          answer, sizeof answer, &len, 15, 15, 0),
            0);
  // The host is written into the head too, so it falls under the same rule as the path.
  std::snprintf(r.rec->chHost, sizeof r.rec->chHost, "127.0.0.1\r\nX: y");
  EXPECT_EQ(r.reader.RequestAndRespondCmd(r.holder(), "/Login.cgi", 0, nullptr, 0, answer,
                                          sizeof answer, &len, 15, 15, 0),
            0);
  // A host that fills its field with no terminator is not handed to the resolver.
  std::memset(r.rec->chHost, '1', sizeof r.rec->chHost);
  EXPECT_EQ(r.reader.RequestAndRespondCmd(r.holder(), "/Login.cgi", 0, nullptr, 0, answer,
                                          sizeof answer, &len, 15, 15, 0),
            0);
  // Covers the three calls above together: none of them reached the device.
  EXPECT_TRUE(sim.requests().empty());
}

// Family-3 devices: the binary request goes out unchanged, and the reply has a
// 14-byte head. A loopback peer plays the device.
TEST(ProtocolHttpClient, BinaryReplyHeadDecidesTheResult) {
  // Success needs both a status of 0 and the exact seven-character mark; the body length does not
  // matter for the result.
  struct Case {
    int16_t status;
    const char* magic;
    uint8_t bodyLen;
    int result;
  };
  const Case cases[] = {
      {0, "QMX847B", 3, 1},
      {-1, "QMX847B", 3, 0},
      {0, "QMX847X", 3, 0},
      // An empty reply still needs a sound head: a refusal is not a success.
      {0, "QMX847B", 0, 1},
      {-1, "QMX847B", 0, 0},
      {0, "QMX847X", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.status << " " << c.magic << " " << int(c.bodyLen));
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Listening before the reader connects lets the connection wait in the queue even if the
    // device thread has not reached accept yet.
    ASSERT_EQ(listen(listener, 1), 0);
    socklen_t alen = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &alen);
    std::string received;
    std::thread device([&] {
      int s = accept(listener, nullptr, nullptr);
      char buf[64];
      // MSG_WAITALL waits for the five request bytes even if they arrive in parts; a cut
      // connection gives a shorter text and fails the comparison below.
      ssize_t n = recv(s, buf, 5, MSG_WAITALL);
      received.assign(buf, n > 0 ? size_t(n) : 0);
      // Layout of the 14-byte head as built here: the mark in bytes 0 to 6, the status in 8 and 9
      // with the low byte first, the body length in 12, the rest zero. A status of -1 becomes FF
      // FF.
      uint8_t reply[14 + 3] = {};
      std::memcpy(reply, c.magic, 7);
      reply[8] = uint8_t(c.status);
      reply[9] = uint8_t(uint16_t(c.status) >> 8);
      reply[12] = c.bodyLen;
      std::memcpy(reply + 14, "abc", 3);
      // The head in two pieces, then the body.
      send(s, reply, 9, MSG_NOSIGNAL);
      // The pause lets the first piece go out alone. The cut after nine bytes falls between the
      // two status bytes, so a client that judged the head after one read would see half a status.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      // Sends the remaining 5 head bytes and the body: 8 bytes with a body of 3, or 5 with none.
      send(s, reply + 9, 14 + c.bodyLen - 9, MSG_NOSIGNAL);
      close(s);
    });
    Reader r;
    pointAt(*r.rec, ntohs(a.sin_port), "admin", "1234");
    // Type 10 belongs to FAMILY_BINARY in the table above. No login runs here, so the test sets it
    // by hand.
    r.rec->wWebServer = 10;
    char answer[16] = {};
    uint32_t len = 99;
    // The request is raw bytes, so its length of 5 is passed along.
    int result = r.reader.RequestAndRespondCmd(r.holder(), "\x01\x02\x03\x04\x05", 5, nullptr, 0,
                                               answer, sizeof answer, &len, 15, 15, 0);
    // The thread writes received, so it must have ended before that text is read and the listener
    // is closed.
    device.join();
    close(listener);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(received, "\x01\x02\x03\x04\x05");
    EXPECT_EQ(len, c.bodyLen);  // the body is stored even when the head reports failure
    EXPECT_EQ(std::string(answer, c.bodyLen), std::string("abc", c.bodyLen));
  }
}

}  // namespace
}  // namespace streamcore
