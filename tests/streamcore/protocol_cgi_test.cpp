// The CGI client and command translator against the device simulator.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

#include "protocol_devsim.h"
#include "streamcore/protocol/base/base64.h"
#include "streamcore/protocol/base/device_types.h"
#include "streamcore/protocol/cgi/cgi_live_reader.h"

namespace streamcore {
namespace {

using platform::net::kNoSocket;
using protocol_test::DevSim;
using protocol_test::pointAt;

constexpr uint32_t kBuffer = 40960;

// One client with its record pointed at a simulator port. The send and request helpers write to
// the same answer buffer and length, so each call replaces the previous answer, and text() and
// parse() work on the latest one.
struct Cgi {
  CgiLiveReader reader;
  MediaDataRec* rec = nullptr;
  uint16_t port = 0;
  std::vector<char> answer = std::vector<char>(kBuffer + 1);
  uint32_t len = 0;

  explicit Cgi(uint16_t devicePort, const char* user = "admin", const char* password = "1234")
      : port(devicePort) {
    EXPECT_EQ(reader.Init(), 1);
    // A plain pointer into a record that the holder owns; it must not be used after the reader is
    // gone.
    rec = reader.pMediaDataHolder->pMediaDataRec.get();
    pointAt(*rec, port, user, password);
  }
  MediaDataHolder& holder() { return *reader.pMediaDataHolder; }
  std::string url(const std::string& pathAndQuery) const {
    return "http://127.0.0.1:" + std::to_string(port) + pathAndQuery;
  }
  // Through the translator, as the live engine sends its requests.
  int send(const std::string& pathAndQuery) {
    // The length works both ways here: it goes in as the room in the buffer and comes back as the
    // size of the answer.
    len = kBuffer;
    return reader.pCommandTranslator->SendCgiRequest(holder(), 0, url(pathAndQuery).c_str(),
                                                     answer.data(), &len);
  }
  // Straight through the client.
  int request(const char* pathAndQuery) {
    // Here the room is an argument of its own and the length is output. The result is 1 for
    // success, 0 for a failed or refused request, or the negative code the device answered with.
    len = 0;
    return reader.RequestAndRespondCmd(holder(), pathAndQuery, 0, nullptr, 0, answer.data(),
                                       kBuffer, &len, 15, 15, 0);
  }
  // Built from the length, so a zero byte in the answer would not cut the text short.
  std::string text() const { return std::string(answer.data(), len); }
  // The record is untyped, so the test has to pair the path with the record type that its answer
  // fills.
  int parse(const std::string& pathAndQuery, void* record) {
    return reader.pCommandTranslator->ParseCgiAnswer(url(pathAndQuery).c_str(), answer.data(), len,
                                                     record);
  }
};

// Holds a whole header line with its line end, because the test below compares the request head
// byte for byte.
const char kUserAgent[] =
    "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; SV1; .NET CLR 1.1.4322)\r\n";

TEST(ProtocolCgiClient, ExactPostRequestBytes) {
  struct Case {
    const char* request;
    const char* user;
    const char* password;
    const char* path;
    const char* body;
    const char* auth;
  };
  const Case cases[] = {
      {"/cgi-bin/user/Machine.cgi?action=get_capability", "admin", "1234",
       "/cgi-bin/user/Machine.cgi", "action=get_capability", "YWRtaW46MTIzNA=="},
      // Everything after the first "?" is the body, further "?" included.
      {"/cgi-bin/user/Config.cgi?action=set&a=b?c", "admin", "1234", "/cgi-bin/user/Config.cgi",
       "action=set&a=b?c", "YWRtaW46MTIzNA=="},
      // No query: the Content-Length 0 form, and an empty password sends the
      // authorization of an empty login.
      {"/cgi-bin/user/Serial.cgi", "admin", "", "/cgi-bin/user/Serial.cgi", "", "Og=="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    // The account with an empty name and password is there for the last case, whose login is sent
    // empty.
    DevSim sim({R"(users={"admin":"1234","":""})"});
    Cgi cgi(sim.port(), c.user, c.password);
    // The result is left aside: the test looks at the bytes that arrived at the simulator.
    cgi.request(c.request);
    auto requests = sim.waitForRequests(1);
    ASSERT_EQ(requests.size(), 1u);
    // The port differs from run to run, so the Host line is built from the simulator's port.
    // Header order, spelling and the closing blank line all take part in the comparison.
    std::string expected = std::string("POST ") + c.path +
                           " HTTP/1.1\r\nAccept: */*\r\nAccept-Language: en-us\r\n" + kUserAgent +
                           "Host: 127.0.0.1:" + std::to_string(sim.port()) +
                           "\r\nContent-Length: " + std::to_string(std::strlen(c.body)) +
                           "\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                           "Connection: Keep-Alive\r\nAuthorization: Basic " +
                           c.auth + "\r\n\r\n";
    EXPECT_EQ(requests[0].head, expected);
    EXPECT_EQ(requests[0].body, c.body);
  }
}

// A user name that fills its 32 bytes has no terminator: neither the POST
// authorization nor the translator's login request reads on into the password.
TEST(ProtocolCgiClient, FullWidthUserNameStaysInItsField) {
  DevSim sim;
  Cgi cgi(sim.port(), "", "1234");
  // The length comes from the field itself, so the name still fills it completely if the field
  // changes size.
  const std::string user(sizeof cgi.rec->chUser, 'u');
  std::memcpy(cgi.rec->chUser, user.data(), user.size());
  cgi.request("/cgi-bin/user/Serial.cgi");
  // The second request takes the translator's path and must come second, since the checks below
  // pick the requests by position.
  cgi.send("/cgi-bin/guest/Login.cgi");
  auto requests = sim.waitForRequests(2);
  ASSERT_EQ(requests.size(), 2u);
  std::optional<std::string> auth = Base64Encode(user + ":1234");
  ASSERT_TRUE(auth);
  EXPECT_NE(requests[0].head.find("Authorization: Basic " + *auth + "\r\n"), std::string::npos);
  // Exactly the field's characters stand before "&Password"; reading past the field would lengthen
  // the name.
  EXPECT_EQ(requests[1].target, "/Login.cgi?Username=" + user + "&Password=1234");
}

TEST(ProtocolCgiClient, CapabilityAnswerFillsTheRecord) {
  DevSim sim;
  Cgi cgi(sim.port());
  const std::string path = "/cgi-bin/user/Machine.cgi?action=get_capability";
  ASSERT_EQ(cgi.send(path), 1);
  CapabilityRecord cap{};
  ASSERT_EQ(cgi.parse(path, &cap), 1);
  EXPECT_STREQ(cap.chProductType, "DVR");
  // The record starts zeroed, so the parser itself writes this -1.
  EXPECT_EQ(cap.nUnused, -1);
  EXPECT_EQ(cap.nVideoInputs, 16);
  EXPECT_EQ(cap.nVideoStreams, 2);
  EXPECT_EQ(cap.nVideoOutputs, 1);
  EXPECT_STREQ(cap.chVideoFormats, "H.264,MPEG4,MJPEG");
  EXPECT_STREQ(cap.chVideoFormatDefault, "H.264");
  EXPECT_EQ(cap.nAudioInputs, 4);
  // The device sends the format as the text ULAW, and the parser turns it into a number.
  EXPECT_EQ(cap.nAudioFormat, 1);
  // An ordinary request closes its connection and resets the socket field, in contrast to the
  // stream requests tested further down.
  EXPECT_EQ(cgi.rec->hCmdSocket, kNoSocket);
}

TEST(ProtocolCgiClient, ConfigurationAnswerFillsRowsTitlesAndBlocks) {
  DevSim sim;
  Cgi cgi(sim.port());
  const std::string path = "/cgi-bin/user/Config.cgi?action=get&category=*";
  ASSERT_EQ(cgi.send(path), 1);
  auto config = std::make_unique<DvrConfigRecord>();
  ASSERT_EQ(cgi.parse(path, config.get()), 1);
  EXPECT_EQ(config->nBaudRate, 9600);
  EXPECT_EQ(config->bVideoSystem, 1);
  // Rows count from 0 and channels from 1: row 0 is channel 1, for which no device kind is set.
  EXPECT_EQ(config->devices[0].dwKind, 0u);
  EXPECT_EQ(config->devices[1].dwKind, 1u);  // the PTZ row of channel 2
  EXPECT_EQ(config->devices[1].nId, 2);
  EXPECT_EQ(config->devices[1].bProtocol, 0);
  EXPECT_EQ(config->devices[1].nRate, 2400);
  // Titles are also indexed from 0, so CH1 is entry 0.
  EXPECT_STREQ(config->chCameraTitle[0], "Lobby");
  EXPECT_STREQ(config->chCameraTitle[1], "Yard");
  EXPECT_EQ(config->nFullScrSeqDuration, 5);
  EXPECT_EQ(config->nQuadSeqDuration, 7);
  EXPECT_EQ(config->nDisplayCovert, 0);
  EXPECT_EQ(config->nVideoSystem, 1);
  EXPECT_EQ(config->nFrameRate, 25);
  EXPECT_EQ(config->nH264Resolution, 3);
  EXPECT_EQ(config->nH264Quality, 1);
  EXPECT_EQ(config->nCameraId, 3);
  EXPECT_STREQ(config->chCameraSystemTitle, "Back Door Cam");  // to the end of the line
}

TEST(ProtocolCgiClient, NetworkTimeAnswerGivesTheOffset) {
  DevSim sim;
  Cgi cgi(sim.port());
  const std::string path = "/cgi-bin/user/Config.cgi?action=get&category=Network.SNTP.*";
  ASSERT_EQ(cgi.send(path), 1);
  NetworkTimeRecord sntp{};
  ASSERT_EQ(cgi.parse(path, &sntp), 1);
  EXPECT_EQ(sntp.nGmtZone, 8);
  // The offset keeps its own sign next to the zone: 8 and -30 stay two numbers and are not merged
  // into one.
  EXPECT_EQ(sntp.nGmtOffset, -30);
  EXPECT_EQ(sntp.nMethod, 1);
  EXPECT_STREQ(sntp.chServerName, "pool.example.org");
}

TEST(ProtocolCgiClient, SetThenGetSeesTheNewValue) {
  DevSim sim;
  Cgi cgi(sim.port());
  ASSERT_EQ(cgi.send("/cgi-bin/supervisor/Config.cgi?action=set&DVR.Camera.CH1.Title=Hall"), 1);
  // A set request is answered with the status lines alone, the code and its text.
  EXPECT_EQ(cgi.text(), "0\nOK\n");
  ASSERT_EQ(cgi.send("/cgi-bin/user/Config.cgi?action=get&category=DVR.Camera.*"), 1);
  // The line end is part of the search, so a longer title that merely starts with "Hall" would not
  // pass.
  EXPECT_NE(cgi.text().find("DVR.Camera.CH1.Title=Hall\n"), std::string::npos);
}

TEST(ProtocolCgiClient, OtherRequestsAnswerOk) {
  // In a raw string the \n stays as two characters, so the simulator receives it as a JSON escape
  // and turns it into a line end itself.
  DevSim sim({R"(lists={"search_list":"Count=2\nItem1=a\nItem2=b\n"})"});
  Cgi cgi(sim.port());
  EXPECT_EQ(
      cgi.send(
          "/cgi-bin/supervisor/Time.cgi?action=set&year=2026&month=12&day=16&hour=9&minute=30"),
      1);
  EXPECT_EQ(cgi.send("/cgi-bin/user/Serial.cgi?action=write&data=0102"), 1);
  EXPECT_EQ(cgi.send("/cgi-bin/user/Image.cgi?action=get"), 1);
  // Lists are read to the end of the connection.
  ASSERT_EQ(cgi.send("/cgi-bin/supervisor/NetworkBk.cgi?action=query&type=search_list"), 1);
  // The list follows the two status lines, and text() returns both parts together.
  EXPECT_EQ(cgi.text(), "0\nOK\nCount=2\nItem1=a\nItem2=b\n");
}

TEST(ProtocolCgiClient, DeviceErrorCodesAndRefusals) {
  DevSim sim;
  Cgi cgi(sim.port());
  // The code in the first line of the answer becomes the result, and the answer is still handed
  // over so that the caller can read the reason.
  EXPECT_EQ(cgi.request("/cgi-bin/user/Config.cgi?action=explode"), -3);
  EXPECT_EQ(cgi.text(), "-3\nERROR: Unknown action.\n");
  EXPECT_EQ(cgi.rec->hCmdSocket, kNoSocket);
  // Through the translator the caller learns only that an answer failed.
  EXPECT_EQ(cgi.send("/cgi-bin/user/Config.cgi?action=explode"), -1);
  // The translator reports -1 for the same answer and sets the length to 0, so the device's text
  // is not available to its caller.
  EXPECT_EQ(cgi.len, 0u);

  // A wrong password gives 0, not a device code, and the socket field is reset here too.
  Cgi wrong(sim.port(), "admin", "nope");
  EXPECT_EQ(wrong.request("/cgi-bin/user/Machine.cgi?action=get_capability"), 0);
  EXPECT_EQ(wrong.rec->hCmdSocket, kNoSocket);
}

TEST(ProtocolCgiClient, RequestsRefusedBeforeAnythingIsSent) {
  DevSim sim;
  Cgi cgi(sim.port());
  // The first two are refused for the path and action they name. The third has a line end in its
  // path, which would start a new header line inside the request head.
  EXPECT_EQ(cgi.request("/cgi-bin/supervisor/Firmware.cgi?action=upgrade"), 0);
  EXPECT_EQ(cgi.request("/cgi-bin/supervisor/System.cgi?action=download"), 0);
  EXPECT_EQ(cgi.request("/cgi-bin/user/Config.cgi\r\nX-Evil: 1?action=get"), 0);
  std::string huge = "/cgi-bin/user/Config.cgi?action=set&v=" + std::string(2000, 'a');
  EXPECT_EQ(cgi.request(huge.c_str()), 0);  // the request head must fit 1024 bytes
  // Something the simulator sees after the refusals proves they sent nothing.
  EXPECT_EQ(cgi.request("/cgi-bin/user/Serial.cgi?action=write"), 1);
  // Requests are kept in the order they arrive, so one of the refused ones, had it gone out, would
  // stand ahead of Serial.cgi.
  auto requests = sim.waitForRequests(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/cgi-bin/user/Serial.cgi");
}

TEST(ProtocolCgiClient, AnswerShapes) {
  struct Case {
    const char* kind;
    int result;
  };
  // Slow or piecemeal delivery is accepted as long as the answer arrives whole. An answer without
  // a length, shorter or longer than announced, or not in the expected form gives 0.
  const Case cases[] = {
      {"odd_content_length", 1}, {"drip", 1},       {"slow", 1},    {"no_content_length", 0},
      {"close_mid_body", 0},     {"extra_body", 0}, {"garbage", 0}, {"404", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    // The raw string pieces close around c.kind, which puts the name between the JSON quotes. The
    // fault is bound to Machine.cgi, the path requested below.
    DevSim sim({std::string(R"(faults=[{"path":"Machine.cgi","kind":")") + c.kind +
                R"(","delay":0.001}])"});
    Cgi cgi(sim.port());
    EXPECT_EQ(cgi.request("/cgi-bin/user/Machine.cgi?action=get_capability"), c.result);
    if (c.result == 1) {
      EXPECT_NE(cgi.text().find("Audio.Format=ULAW\n"), std::string::npos);
    }
    // Checked for accepted and failed answers alike: neither may leave a connection in the record.
    EXPECT_EQ(cgi.rec->hCmdSocket, kNoSocket);
  }
}

// The callback is a plain function without captures, so the reports go to a global, which has to
// be cleared before each request that is measured.
std::vector<intptr_t> gProgress;
int recordProgress(intptr_t percent, intptr_t, intptr_t, uintptr_t) {
  gProgress.push_back(percent);
  return 1;
}

TEST(ProtocolCgiClient, ProgressAndCancellation) {
  DevSim sim;
  Cgi cgi(sim.port());
  cgi.reader.SetCallback(&recordProgress, 7);
  // Extra data after the request makes the send take several pieces.
  std::vector<uint8_t> extra(5000, 'z');
  gProgress.clear();
  uint32_t len = 0;
  // The 5000 extra bytes travel behind the request head and count towards the sent share.
  ASSERT_EQ(cgi.reader.RequestAndRespondCmd(cgi.holder(), "/cgi-bin/user/Serial.cgi?action=write",
                                            0, extra.data(), uint32_t(extra.size()),
                                            cgi.answer.data(), kBuffer, &len, 15, 15, 0),
            1);
  // The loop below leaves out the first and the last report, so at least four are needed to
  // compare two or more shares between them.
  ASSERT_GE(gProgress.size(), 4u);
  // Sent shares rise below 100; the last report is the finished request.
  for (size_t i = 1; i + 1 < gProgress.size(); ++i) {
    EXPECT_LT(gProgress[i], 100);
    EXPECT_GT(gProgress[i], gProgress[i - 1]);
  }
  EXPECT_EQ(gProgress.back(), 100);

  // A cancellation seen after the first piece fails the request, reports the
  // remote status and is acknowledged.
  gProgress.clear();
  // The cancellation is set before the request starts. The request still begins, and notices it
  // once the first piece is out.
  cgi.reader.Cancel(1);
  EXPECT_EQ(cgi.reader.RequestAndRespondCmd(cgi.holder(), "/cgi-bin/user/Serial.cgi?action=write",
                                            0, extra.data(), uint32_t(extra.size()),
                                            cgi.answer.data(), kBuffer, &len, 15, 15, 0),
            0);
  // A single report of 0 and no 100: the request never counted as finished.
  EXPECT_EQ(gProgress, (std::vector<intptr_t>{0}));
  EXPECT_EQ(cgi.rec->hCmdSocket, kNoSocket);
  // The event tells whoever cancelled that the reader has acted on it.
  EXPECT_TRUE(cgi.reader.hCancelDoneEvent.isSet());
}

TEST(ProtocolCgiClient, TalkBackConnectionStaysOpenForTheAudio) {
  DevSim sim;
  Cgi cgi(sim.port());
  ASSERT_EQ(cgi.request("/cgi-bin/supervisor/Audio.cgi?action=transmit"), 1);
  // The request leaves the socket open in the record, and from here on the test has to close it.
  ASSERT_NE(cgi.rec->hCmdSocket, kNoSocket);
  // The audio contains a zero byte, so its length is taken with sizeof less the terminator, 10
  // bytes; strlen would stop after three.
  const char audio[] = "\xff\x7f\x00\x80mu-law";
  // MSG_NOSIGNAL makes a connection closed by the peer show up as an error of send instead of a
  // signal that ends the test program.
  ASSERT_EQ(::send(cgi.rec->hCmdSocket, audio, sizeof audio - 1, MSG_NOSIGNAL),
            static_cast<ssize_t>(sizeof audio - 1));
  // Closing marks the end of the audio for the simulator, so it has to come before the wait for
  // the whole of it.
  platform::net::closeSocket(cgi.rec->hCmdSocket);
  // The request, the audio as it came (one record or more), and the whole of it.
  std::string whole;
  // The simulator records the audio in its own time, so the test looks every 10 ms until it
  // appears or kPeerWaitMs has passed.
  for (int i = 0; i < protocol_test::kPeerWaitMs / 10 && whole.empty(); ++i) {
    for (const auto& r : sim.requests()) {
      if (r.method == "STREAM") whole = r.body;
    }
    if (whole.empty()) usleep(10000);
  }
  EXPECT_EQ(whole, std::string(audio, sizeof audio - 1));
}

TEST(ProtocolCgiClient, StatusStreamRequestReturnsHeadAndFirstBytes) {
  DevSim sim({R"(viridariduve={"alive":1,"interval":0.2})"});
  Cgi cgi(sim.port());
  ASSERT_EQ(cgi.request("/cgi-bin/guest/ViridAriduve.cgi"), 1);
  // rfind with position 0 tests whether the text starts with this line. Unlike ordinary answers,
  // this one is delivered with its HTTP head.
  EXPECT_EQ(cgi.text().rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_NE(cgi.rec->hCmdSocket, kNoSocket);  // the stream follows on it
  platform::net::closeSocket(cgi.rec->hCmdSocket);
}

TEST(ProtocolCgiClient, WatchOnlyLoginMovesTheConnectionToTheVideoSocket) {
  DevSim sim({R"(viridariduve={"alive":1,"interval":0.2})"});
  Cgi cgi(sim.port());
  ASSERT_EQ(cgi.reader.Login(cgi.holder()), 1);
  // The login hands the open connection from one socket field to the other, so just one of them
  // refers to it afterwards.
  EXPECT_EQ(cgi.rec->hCmdSocket, kNoSocket);
  ASSERT_NE(cgi.rec->hVideoSocket, kNoSocket);
  const VideoDataRec& video = *cgi.holder().pVideoDataRec;
  // The bytes read with the answer move along into the video receive area, and dwRecvLen counts
  // them; without that, the start of the stream would be lost to the video reader.
  std::string held(reinterpret_cast<const char*>(video.baRecv), video.counters.dwRecvLen);
  EXPECT_EQ(held.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);

  // A refused login must not leave a socket behind that looks like a running stream.
  DevSim refusing({R"(faults=[{"path":"ViridAriduve.cgi","kind":"401"}])"});
  Cgi refused(refusing.port());
  EXPECT_EQ(refused.reader.Login(refused.holder()), 0);
  EXPECT_EQ(refused.rec->hVideoSocket, kNoSocket);
}

TEST(ProtocolCgiTranslator, LoginOfACurrentDeviceGainsTheSourceCounts) {
  // The simulator leaves out both counts, so the lines found below were added by the translator.
  DevSim sim({R"(login={"omit":["Video-NbrOfSources","Audio-NbrOfSources"]})"});
  Cgi cgi(sim.port());
  ASSERT_EQ(cgi.send("/cgi-bin/guest/Login.cgi"), 1);
  std::string text = cgi.text();
  EXPECT_EQ(text.rfind("0\nOK\n", 0), 0u);
  EXPECT_NE(text.find("Video-NbrOfSources=16\nAudio-NbrOfSources=0\n"), std::string::npos);
  EXPECT_EQ(cgi.rec->wWebServer, 39);
  // Sent as the login request of the base client.
  auto requests = sim.waitForRequests(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  // The path changes on the way: the /cgi-bin/guest part is dropped, and name and password go into
  // the query of a GET.
  EXPECT_EQ(requests[0].target, "/Login.cgi?Username=admin&Password=1234");
}

TEST(ProtocolCgiTranslator, LoginOfALegacyDeviceIsRewritten) {
  // The omitted fields reduce the answer to what a legacy device sends; in particular it carries
  // no minor product ID.
  DevSim sim({R"(login={"banner":false,"legacy":true,"fields":{"Product-ID":"847K"},)"
              R"("omit":["Session-ID","Product-ID-Minor","MAC-Address","User-Level",)"
              R"("Video-System","Life-Time","Stream-Format","Video-NbrOfSources",)"
              R"("Audio-NbrOfSources","Capability","Properties-Option","Device-Title",)"
              R"("Firmware-Version"]})"});
  Cgi cgi(sim.port());
  ASSERT_EQ(cgi.send("/Login.cgi"), 1);
  // The missing minor ID is filled with the product ID, and the status lines are put in front, so
  // the caller sees the usual form.
  EXPECT_EQ(cgi.text(), "0\nOK\nProduct-Name=DVR-16\nProduct-ID=847K\nProduct-ID-Minor=847K\n");

  // Without a product ID there is nothing to build the answer from: the result is 0 and the length
  // is cleared.
  DevSim empty({R"(login={"legacy":true,"fields":{"Product-ID":""}})"});
  Cgi none(empty.port());
  EXPECT_EQ(none.send("/Login.cgi"), 0);
  EXPECT_EQ(none.len, 0u);
}

TEST(ProtocolCgiTranslator, AnswerLongerThanTheCallersBufferIsNotDelivered) {
  DevSim sim;
  Cgi cgi(sim.port());
  std::string url = cgi.url("/cgi-bin/user/Machine.cgi?action=get_capability");
  char small[16];
  std::memset(small, 'x', sizeof small);
  // The buffer has 16 bytes, but the translator is told of 8. Byte 8 is therefore the first it may
  // not touch, and it must still hold the "x".
  uint32_t len = 8;
  EXPECT_EQ(
      cgi.reader.pCommandTranslator->SendCgiRequest(cgi.holder(), 0, url.c_str(), small, &len), -1);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(small[8], 'x');
}

}  // namespace
}  // namespace streamcore
