// Requests in the current devices' vocabulary answered for a family-2 recorder,
// against the device simulator's recorder: what is read, what the answer says,
// and the exact blocks and commands the recorder receives.
#include "streamcore/protocol/dvr/dvr_request.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol_devsim.h"
#include "streamcore/protocol/base/byte_util.h"
#include "streamcore/protocol/base/command_table.h"
#include "streamcore/protocol/dvr/dvr_live_reader.h"
#include "streamcore/protocol/dvr/log_query_worker.h"

namespace {

using namespace streamcore;
using protocol_test::DevSim;
using protocol_test::RecordedRequest;

// A test calls start first, then sends requests with request or get, and looks with received at
// what reached the recorder. One LiveContext serves all requests of a test.
class DvrRequestTest : public ::testing::Test {
 protected:
  // A log query may still be running on its own thread with this context, so it is stopped before
  // the fixture's members are destroyed.
  void TearDown() override { StopLogQuery(&context); }

  // A recorder of `product` with `firmware`, and a reader of ours for it.
  void start(const char* firmware, const char* product = "529K",
             std::vector<std::string> more = {}) {
    more.push_back("dvr2.fps=10");
    more.push_back(std::string("login.fields.Firmware-Version=\"") + firmware + "\"");
    more.push_back(std::string("login.fields.Product-ID=\"") + product + "\"");
    sim = std::make_unique<DevSim>(more);
    // start may be called again within a test. The new simulator begins with an empty log, and a
    // mark kept from the old one would point past its end.
    seen_ = 0;
    ASSERT_NE(sim->port(), 0);
    reader = std::make_unique<DvrLiveReader>();
    ASSERT_EQ(reader->Init(), 1);
    MediaDataRec& m = rec();
    protocol_test::pointAt(m, sim->port(), "admin", "1234");
    // No login is made here, so the type, session, product and firmware it would have supplied are
    // written in by hand. Type 7 is a four-channel recorder.
    m.wWebServer = 7;
    m.dwChannel = 2;
    std::snprintf(m.chSessionId, sizeof m.chSessionId, "5A3C9E01");
    std::snprintf(m.chProductId, sizeof m.chProductId, "%s", product);
    std::snprintf(m.chFirmwareVersion, sizeof m.chFirmwareVersion, "%s", firmware);
    // INF bit 0 stands for relay-contact alarm inputs, which is why the alarm values below read
    // back as N.O. and N.C.
    m.dwInfFlags = 1;
  }
  MediaDataRec& rec() { return *reader->pMediaDataHolder->pMediaDataRec; }

  int request(const std::string& cgi, std::string& answer, unsigned long capacity = 65536) {
    std::vector<char> buffer(capacity + 1, '\x7f');
    // length goes in as the room available and comes back as the size of the answer. With result 2
    // the request is not handled and with -1 the room is too small; in both cases nothing was
    // written, so the answer is returned empty instead of showing the filler.
    unsigned long length = capacity;
    const std::string url =
        "http://127.0.0.1:" + std::to_string(sim->port()) + "/cgi-bin/user/" + cgi;
    const int result = TranslateDvrRequest(&context, *reader->holder(), "admin:1234", url.c_str(),
                                           buffer.data(), &length);
    answer.assign(buffer.data(), result == 2 || result == -1 ? 0 : length);
    return result;
  }
  std::string get(const std::string& cgi) {
    std::string answer;
    EXPECT_EQ(request(cgi, answer), 1) << cgi;
    return answer;
  }

  // The requests the recorder received since the last call.
  std::vector<RecordedRequest> received() {
    // The log is copied whole and cut at the mark of the last call, after which the mark moves to
    // its end. Some tests call this and drop the result, so that later checks do not see the
    // requests made so far.
    auto all = sim->requests();
    std::vector<RecordedRequest> fresh(all.begin() + static_cast<long>(seen_), all.end());
    seen_ = all.size();
    return fresh;
  }
  static std::vector<std::string> targets(const std::vector<RecordedRequest>& requests) {
    std::vector<std::string> out;
    for (const auto& r : requests) out.push_back(r.target);
    return out;
  }

  std::unique_ptr<DevSim> sim;
  std::unique_ptr<DvrLiveReader> reader;
  LiveContext context{};

 private:
  size_t seen_ = 0;
};

// The line breaks on both sides make it a whole-line match: "Video.Number=1" is not found in
// "Video.Number=10", and "General.DeviceTitle=" matches just when the title is empty. A last line
// without a line break is not found.
bool hasLine(const std::string& answer, const std::string& line) {
  return ("\n" + answer).find("\n" + line + "\n") != std::string::npos;
}

TEST_F(DvrRequestTest, ConfigurationReadFromTheWholeBlockSet) {
  start("1046");
  const std::string answer = get("Config.cgi?action=get&category=*");
  // One read brings all the blocks on this firmware; the record settings and the date are not part
  // of that set and cost a request each.
  EXPECT_EQ(targets(received()),
            (std::vector<std::string>{"/GetSysCfg.cgi?Option=ALL&Size=25000&Cookie=5A3C9E01",
                                      "/GetRecordSetting.cgi?Cookie=5A3C9E01",
                                      "/GetDvrDate.cgi?Cookie=5A3C9E01"}));
  // rfind from position 0 asks whether the answer starts with this text: the result code, OK, and
  // then the first item.
  ASSERT_EQ(answer.rfind("0\nOK\nNetwork.IPAddress=10.0.0.5\n", 0), 0u) << answer;
  const char* lines[] = {
      "Network.DefaultRouter=10.0.0.1",
      "Network.SubnetMask=255.255.255.0",
      "Network.WebPort=80",
      "Network.BootProto=DHCP",
      "Network.PPPOE.Username=pppuser",
      "Network.PPPOE.Password=ppppass",
      "Network.DNSServer1=10.0.0.53",
      "Network.DNSUpdate.Enabled=YES",
      "Network.DNSUpdate.Username=ddnsuser",
      "Network.DNSUpdate.Domain=example.org",
      "Network.DNSUpdate.DNSName=front",
      // 15 characters in the SMTP block, the rest in the SNTP block.
      "Network.SMTP.Sender=alerts@example.org <alerts@example.org>",
      "Network.SMTP.MailServer=mail.example.org",
      "Network.SMTP.Receivers=ops@example.org <ops@example.org>;",
      "Network.SMTP.Authentication.Enabled=YES",
      "Network.SMTP.Authentication.Password=smtppass",
      "Network.eth0.MACAddress=00:0F:7C:01:02:03",
      "Network.FTP.Port=21",
      "Network.FTP.Directory=/rec",
      "Notification.Trigger.Alarm=ENABLE",
      "Notification.Trigger.Duration=10",
      "Notification.Number=2",
      "Notification.Method=EMAIL",
      "Notification.MediaType=JPEG",
      "Account.Maxuser=5",
      "Account.LocalPassword=1234",
      "Account.User1.Username=admin",
      "Account.User1.Level=SUPERVISOR",
      "Account.User1.Lifetime=INFINITE",
      "Account.User2.Password=0000",
      "Account.User2.Level=GUEST",
      "Account.User2.Lifetime=1 HOUR",
      "General.TurboStep=3",
      "General.DeviceTitle=FrontDVR",
      "Properties.Firmware.Version.Kernel=1046",
      "Properties.Image.Resolution=VGA,QVGA",
      "DVR.Timer.Record.D1.StartTime=0x0",
      "DVR.Timer.Record.D2.StartTime=0x830",
      "DVR.Timer.Record.D2.EndTime=0x1800",
      "DVR.Timer.Record.D1.Date=SUN",
      "DVR.Timer.Record.D7.Date=SAT",
      "DVR.Camera.CH1.Title=CAM1",
      "DVR.Camera.CH2.Brightness=101",
      "DVR.Camera.CH2.Contrast=121",
      "DVR.Camera.CH2.Sue=81",
      "DVR.Camera.CH2.Hue=61",
      "DVR.Camera.CH2.Cov=YES",
      "DVR.Camera.CH4.Record=YES",
      "DVR.Record.SupportImageSize=FRAME, FIELD, CIF",
      "DVR.Record.ImageSize=FIELD",
      "DVR.Record.ManualRecordIPS=30",
      "DVR.Record.EventRecordIPS=15",
      "DVR.Record.TimerRecordIPS=5",
      "DVR.Record.ManualRecord=ON",
      "DVR.Record.EventRecord=OFF",
      "DVR.Record.GroupFix=GROUP",
      "DVR.Record.Quality=HIGH",
      "DVR.Record.Overwrite=YES",
      "DVR.Detection.CH1.Detect=ON",
      "DVR.Detection.CH2.Detect=OFF",
      "DVR.Detection.CH1.LS=10",
      "DVR.Detection.CH1.RE=40",
      // Relay-contact inputs (INF bit 0) are named as contacts.
      "DVR.Detection.CH1.Alarm=N.O.",
      "DVR.Detection.CH2.Alarm=N.C.",
      "DVR.Detection.CH3.Alarm=OFF",
      "DVR.Detection.CH1.MaskArea=0,1,2,3,4,5,6,7,8,9,a,b,c,d,e,f,10,11,12,13,14,15,16,17",
      "DVR.Misc.DaylightSaving.Enable=ON",
      "DVR.Misc.DaylightSaving.DaylightStart=03-01-2 2:0",
      "DVR.Misc.DaylightSaving.DaylightEnd=11-01-1 3:0",
      "DVR.Misc.DaylightSaving.AdjustTime=1:0",
      "DVR.Misc.DateFormat=1",
      "DVR.Device.CH1.DeviceType=PTZ",
      "DVR.Device.CH1.ID=1",
      "DVR.Device.CH1.Protocol=P-D",
      "DVR.Device.CH1.Rate=9600",
      "DVR.Device.CH3.DeviceType=CAMERA",
      "DVR.Device.CH4.Rate=2400",
      "Video.Number=1",
      "Video.I0.System=NTSC",
      "Video.I0.Jpeg.Resolution=QVGA",
  };
  for (const char* line : lines) EXPECT_TRUE(hasLine(answer, line)) << line;
  // Device type 7 has four channels.
  EXPECT_FALSE(hasLine(answer, "DVR.Device.CH5.ID=5"));
  // The last channel is checked beside the missing fifth, so the test would notice a count that is
  // too small as well as one that is too large.
  EXPECT_TRUE(hasLine(answer, "DVR.Device.CH4.ID=4"));
  EXPECT_EQ(answer.back(), '\n');
}

TEST_F(DvrRequestTest, OlderFirmwareReadsBlockByBlock) {
  start("1023");
  std::string answer = get("Config.cgi?action=get&category=Video.I0");
  // Every block of the older plan is read, whatever the request selects.
  EXPECT_EQ(targets(received()), (std::vector<std::string>{
                                     "/GetSysCfg.cgi?Option=IP&Size=24&Cookie=5A3C9E01",
                                     "/GetSysCfg.cgi?Option=SECURE&Size=196&Cookie=5A3C9E01",
                                     "/GetSysCfg.cgi?Option=DNS&Size=12&Cookie=5A3C9E01",
                                     "/GetSysCfg.cgi?Option=SMTP&Size=440&Cookie=5A3C9E01",
                                     "/GetSysCfg.cgi?Option=FTP&Size=104&Cookie=5A3C9E01",
                                     "/GetSysCfg.cgi?Option=PPPOE&Size=68&Cookie=5A3C9E01",
                                     "/GetSysCfg.cgi?Option=RS485&Size=124&Cookie=5A3C9E01",
                                     "/GetSysCfg.cgi?Option=ALARM&Size=24&Cookie=5A3C9E01",
                                     "/GetSysCfg.cgi?Option=DVRLIVE&Size=772&Cookie=5A3C9E01",
                                     "/GetSysCfg.cgi?Option=DVRREC&Size=132&Cookie=5A3C9E01",
                                     "/GetRecordSetting.cgi?Cookie=5A3C9E01",
                                 }));
  // A category narrows the answer and not the reading. The quality has no value here, but its line
  // still appears with nothing after the "=".
  EXPECT_EQ(answer,
            "0\nOK\nVideo.Number=1\nVideo.I0.System=NTSC\nVideo.I0.Jpeg.Resolution=QVGA\n"
            "Video.I0.Jpeg.Quality=\n");

  // Without the whole set there is no MAC, General, Properties or date.
  answer = get("Config.cgi?action=get&category=*");
  EXPECT_EQ(answer.find("MACAddress"), std::string::npos);
  EXPECT_EQ(answer.find("General."), std::string::npos);
  EXPECT_EQ(answer.find("Properties."), std::string::npos);
  EXPECT_EQ(answer.find("DVR.Misc."), std::string::npos);
  // The PPPoE account sits where firmware before "1052" keeps it.
  EXPECT_TRUE(hasLine(answer, "Network.PPPOE.Username=pppuser"));
  // The sender has no continuation without the SNTP block.
  EXPECT_TRUE(hasLine(answer, "Network.SMTP.Sender=alerts@example. <alerts@example.>"));
}

// The result codes seen by the caller are 1 for an answer, -3 for a failure with an error text, 2
// for a request that belongs to someone else, and -1 for a buffer that is too small.
TEST_F(DvrRequestTest, RequestsAnsweredWithoutTheRecorder) {
  start("1046");
  std::string answer;
  // An unknown category is recognised from the request alone, so no block is read before it is
  // turned down.
  EXPECT_EQ(request("Config.cgi?action=get&category=Network.SNTP", answer), -3);
  EXPECT_EQ(answer, "-3\nERROR: Unknown action.\n");
  EXPECT_TRUE(received().empty());

  // Not handled here: passed on, the answer left alone.
  std::vector<char> buffer(64, 'z');
  unsigned long length = buffer.size();
  EXPECT_EQ(TranslateDvrRequest(&context, *reader->holder(), "admin:1234",
                                "http://127.0.0.1/cgi-bin/NetworkBk.cgi?action=query&type=hdd",
                                buffer.data(), &length),
            2);
  // Both the length and the buffer must be untouched, because another handler will use them for
  // its own answer.
  EXPECT_EQ(length, 64u);
  EXPECT_EQ(buffer[0], 'z');
  EXPECT_TRUE(received().empty());

  // A request no group knows.
  EXPECT_EQ(request("Image.cgi?action=get", answer), -3);
  EXPECT_EQ(request("UserInfo.cgi?action=list", answer), -3);
  // "set" without items reads, then fails; "set" without "&" is a plain success.
  EXPECT_EQ(request("Config.cgi?action=set&", answer), -3);
  EXPECT_EQ(request("Config.cgi?action=set", answer), 1);
  EXPECT_EQ(answer, "0\nOK\n");
  // Of the requests above, those that reach the recorder at all may only read: a failed or empty
  // "set" must not store anything.
  for (const auto& r : received()) EXPECT_EQ(r.path.rfind("/Get", 0), 0u) << r.target;
}

TEST_F(DvrRequestTest, AnswerBoundedByTheCallersBuffer) {
  start("1046");
  std::string answer;
  // A configuration read wants room for the whole block set and more.
  EXPECT_EQ(request("Config.cgi?action=get&category=Video.", answer, 2164 + 1023), -1);
  EXPECT_EQ(request("Config.cgi?action=get&category=Video.", answer, 2164 + 1024), 1);
  // The answer itself must fit, or nothing is written.
  std::vector<char> buffer(30, 'z');
  // The full answer takes 27 bytes, 5 for the result lines and 22 for the version line. 12 bytes
  // cannot hold it, so the call fails as a whole instead of cutting the text; with 29 it fits, and
  // length comes back as the true size.
  unsigned long length = 12;
  const std::string url = "http://127.0.0.1:" + std::to_string(sim->port()) +
                          "/cgi-bin/user/Firmware.cgi?action=get&information=version";
  EXPECT_EQ(TranslateDvrRequest(&context, *reader->holder(), "admin:1234", url.c_str(),
                                buffer.data(), &length),
            -1);
  EXPECT_EQ(buffer[0], 'z');
  length = 29;
  EXPECT_EQ(TranslateDvrRequest(&context, *reader->holder(), "admin:1234", url.c_str(),
                                buffer.data(), &length),
            1);
  EXPECT_EQ(std::string(buffer.data(), length), "0\nOK\nFirmware-Version=1046\n");
}

TEST_F(DvrRequestTest, WrongSizeBlockIsRefused) {
  const std::string faults =
      "dvr2.faults=[{\"kind\": \"wrong_size\", \"option\": \"ALL\"}, "
      "{\"kind\": \"wrong_size\", \"option\": \"DVRLIVE\"}, "
      "{\"kind\": \"wrong_size\", \"option\": \"SECURE\"}, "
      "{\"kind\": \"short_answer\", \"option\": \"ONLINE\"}]";
  // The two versions take different paths: 1046 reads the whole set with ALL, 1023 reads block by
  // block and meets the fault at DVRLIVE. The same faults are set for both, so each path runs into
  // one.
  for (const char* firmware : {"1046", "1023"}) {
    SCOPED_TRACE(firmware);
    start(firmware, "529K", {faults});
    std::string answer;
    // A block set that is short, or a block one byte long: nothing is taken,
    // nothing written back.
    EXPECT_EQ(request("Config.cgi?action=set&Network.FTP.Port=2121", answer), -3);
    EXPECT_EQ(answer, "-3\nERROR: Unknown action.\n");
    EXPECT_EQ(request("PwdGrp.cgi?action=update&max_user=3", answer), -3);
    EXPECT_EQ(request("UserInfo.cgi?action=get", answer), -3);
    const auto requests = received();
    // A log that is not empty shows that the requests failed on what the recorder sent and were
    // not turned down beforehand. A change is made by reading a block, altering it and writing it
    // back, so a bad reading must end before the write.
    EXPECT_FALSE(requests.empty());
    for (const auto& r : requests) EXPECT_NE(r.path.rfind("/Set", 0), 0u) << r.target;
  }
}

TEST_F(DvrRequestTest, TimeAccountsUsersAndVersion) {
  start("1046");
  EXPECT_EQ(get("Time.cgi?action=get"), "0\nOK\n2009/03/01 Sun 10:05:00\n");
  // The time needs the date request alone, with no configuration block.
  EXPECT_EQ(targets(received()), std::vector<std::string>{"/GetDvrDate.cgi?Cookie=5A3C9E01"});

  EXPECT_EQ(get("PwdGrp.cgi?action=list"),
            "0\nOK\nadmin.Level=SUPERVISOR\nadmin.Lifetime=INFINITE\nguest.Level=GUEST\n"
            "guest.Lifetime=1 HOUR\n");
  EXPECT_EQ(get("PwdGrp.cgi?action=get&param=max_user"), "0\nOK\nmax_user=5\n");
  // This answer ends without a line break after Online-Number, unlike the others here, and the
  // exact comparison holds it to that.
  EXPECT_EQ(get("UserInfo.cgi?action=get"),
            "0\nOK\nUsername=admin\nIPAddress=127.0.0.1\nLevel=SUPERVISOR\n"
            "Resolution=320*228\nQuality=HIGH\nOnline-Number=1");
  EXPECT_EQ(get("Firmware.cgi?action=get&information=version"), "0\nOK\nFirmware-Version=1046\n");
  std::string answer;
  EXPECT_EQ(request("Firmware.cgi?action=get", answer), -3);
  for (const auto& r : received()) EXPECT_NE(r.path.rfind("/Set", 0), 0u) << r.target;
}

// The SetSysCfg writes among `requests`: option and body.
std::vector<std::pair<std::string, std::string>> blockWrites(
    const std::vector<RecordedRequest>& requests) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& r : requests) {
    if (r.path != "/SetSysCfg.cgi") continue;
    // The option name lies between "Option=" and the next "&". In "Option=FTP&Size=104" the "&" is
    // at 10, so 10 - 0 - 7 = 3 characters are taken from position 7. The log's order is kept,
    // because the tests check the order of the writes.
    const size_t at = r.query.find("Option=");
    out.emplace_back(r.query.substr(at + 7, r.query.find('&', at) - at - 7), r.body);
  }
  return out;
}

std::vector<std::string> options(const std::vector<std::pair<std::string, std::string>>& w) {
  std::vector<std::string> out;
  for (const auto& [option, body] : w) out.push_back(option);
  return out;
}

// An offset past the end gives 0xEE, a value no check here expects, so a body that is too short
// fails the comparison instead of being read out of bounds.
uint8_t byteAt(const std::string& body, size_t offset) {
  return offset < body.size() ? static_cast<uint8_t>(body[offset]) : 0xEE;
}

// The cases run one after another on the same recorder, so each starts from what the ones before
// it stored. Each sends its items, checks the blocks written and their sizes, and then reads the
// configuration anew.
TEST_F(DvrRequestTest, ConfigurationWritesReadBack) {
  start("1046");
  // Of the 40 characters, 15 fill the sender field of the SMTP block and 25 go on in the SNTP
  // block, so this single item has to write two blocks.
  const std::string address(40, 'q');
  struct Case {
    std::string items;
    std::vector<std::string> blocks;  // in the order written
    std::vector<std::string> readBack;
  };
  // What is stored may differ from what was sent. An empty port reads back as 1, the fifth
  // receiver is dropped, "Back Office" comes back as "Back", and LOW is shown as N.O. Three mask
  // numbers replace the first three and leave the rest, from 1b on. The blocks follow an order of
  // their own: IP is named first in its case and written last.
  const Case cases[] = {
      {"Network.FTP.Port=", {"FTP"}, {"Network.FTP.Port=1"}},
      {"Network.FTP.Server=files.example.org&Network.FTP.Port=2121",
       {"FTP"},
       {"Network.FTP.Server=files.example.org", "Network.FTP.Port=2121"}},
      // A long sender: 15 characters in the SMTP block, the rest in the SNTP block.
      {"Network.SMTP.Sender=Desk <" + address + ">",
       {"SMTP", "SNTP"},
       {"Network.SMTP.Sender=" + address.substr(0, 42) + " <" + address.substr(0, 42) + ">"}},
      {"Network.SMTP.Receivers=A <a@x>;B <b@x>;C <c@x>;D <d@x>;E <e@x>",
       {"SMTP"},
       {"Network.SMTP.Receivers=a@x <a@x>;b@x <b@x>;c@x <c@x>;d@x <d@x>;"}},
      {"DVR.Camera.CH3.Record=YES&DVR.Camera.CH1.Title=Gate",
       {"DVRREC", "DVRLIVE"},
       {"DVR.Camera.CH3.Record=YES", "DVR.Camera.CH1.Title=Gate"}},
      {"DVR.Detection.CH2.Alarm=LOW&DVR.Detection.CH2.MaskArea=ff,0,1f",
       {"ALARM", "DVRLIVE"},
       {"DVR.Detection.CH2.Alarm=N.O.",
        "DVR.Detection.CH2.MaskArea=ff,0,1f,1b,1c,1d,1e,1f,20,21,22,23,24,25,26,27,28,29,2a,2b,2c,"
        "2d,2e,2f"}},
      {"DVR.Timer.Record.D2.StartTime=0x0900&DVR.Timer.Record.D2.Date=MON-FRI",
       {"DVRREC"},
       {"DVR.Timer.Record.D2.StartTime=0x900", "DVR.Timer.Record.D2.Date=MON-FRI"}},
      {"Network.IPAddress=10.1.2.3&Network.PPPOE.Username=dialer&Network.DNSServer1=9.9.9.9",
       {"PPPOE", "DNS", "IP"},
       {"Network.IPAddress=10.1.2.3", "Network.PPPOE.Username=dialer",
        "Network.DNSServer1=9.9.9.9"}},
      {"General.DeviceTitle=Back Office", {"SYSTEM"}, {"General.DeviceTitle=Back"}},
      // An item with nothing after its name clears the title.
      {"General.DeviceTitle", {"SYSTEM"}, {"General.DeviceTitle="}},
      {"General.DeviceTitle=", {"SYSTEM"}, {"General.DeviceTitle="}},
      {"Notification.Method=BOTH&Notification.Trigger.Alarm=DISABLE",
       {"ALARM"},
       {"Notification.Method=NONE", "Notification.Trigger.Alarm=DISABLE"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.items);
    std::string answer;
    ASSERT_EQ(request("Config.cgi?action=set&" + c.items, answer), 1);
    EXPECT_EQ(answer, "0\nOK\n");
    const auto writes = blockWrites(received());
    EXPECT_EQ(options(writes), c.blocks);
    // A block is sent back whole even when a single field changed, so its size must equal the one
    // the recorder uses for that option. at() throws for an option missing from the map, which
    // would show up as a failure too.
    for (const auto& [option, body] : writes) {
      static const std::map<std::string, size_t> kSizes = {
          {"FTP", 104},  {"SMTP", 440}, {"SNTP", 36}, {"DVRREC", 132}, {"DVRLIVE", 772},
          {"ALARM", 24}, {"PPPOE", 68}, {"DNS", 12},  {"IP", 24},      {"SYSTEM", 36}};
      EXPECT_EQ(body.size(), kSizes.at(option)) << option;
    }
    // The new read comes from the recorder and not from the bytes just sent, so it shows that the
    // change was really stored.
    const std::string back = get("Config.cgi?action=get&category=*");
    for (const std::string& line : c.readBack) EXPECT_TRUE(hasLine(back, line)) << line;
    // Drops the requests made by reading back, so that the next case sees its own writes alone.
    received();
  }
}

TEST_F(DvrRequestTest, ExactBlocksTheRecorderStores) {
  start("1046");
  std::string answer;
  ASSERT_EQ(
      request("Config.cgi?action=set&DVR.Camera.CH3.Record=YES&DVR.Device.CH2.Rate=19200", answer),
      1);
  const auto writes = blockWrites(received());
  ASSERT_EQ(options(writes), (std::vector<std::string>{"DVRREC", "DVRLIVE", "RS485"}));
  // Only the changed bytes differ from what the recorder held.
  std::string rec = writes[0].second;
  // Channels are counted from 0 inside the blocks, so CH3 is the byte at 20 + 2. The byte at 20 +
  // 4 was not named in the request and has to stay 0.
  EXPECT_EQ(byteAt(rec, 20 + 2), 1);
  EXPECT_EQ(byteAt(rec, 20 + 4), 0);
  EXPECT_EQ(byteAt(rec, 87), 1);
  EXPECT_EQ(byteAt(rec, 97), 0x08);
  const std::string& rs = writes[2].second;
  // The rates are four-byte little-endian numbers from offset 60 on: CH2 lies at 60 + 4 and now
  // holds 19200, while CH1 at 60 still holds 9600. The ids start at offset 12, and CH2 keeps its
  // id of 2.
  EXPECT_EQ(common::getLe32(reinterpret_cast<const uint8_t*>(rs.data()) + 60 + 4), 19200u);
  EXPECT_EQ(common::getLe32(reinterpret_cast<const uint8_t*>(rs.data()) + 60), 9600u);
  EXPECT_EQ(byteAt(rs, 12 + 1), 2);
}

TEST_F(DvrRequestTest, RecordSettingsDateAndVideoCommands) {
  start("1046");
  std::string answer;
  ASSERT_EQ(
      request("Config.cgi?action=set&DVR.Record.Quality=BEST&Video.I0.Jpeg.Resolution=D1&"
              "Video.I0.Jpeg.Quality=normal&DVR.Misc.DaylightSaving.DaylightStart=04-02-3 1:30",
              answer),
      1);
  auto requests = received();
  std::vector<std::string> sets;
  for (const auto& r : requests)
    if (r.path.rfind("/Set", 0) == 0) sets.push_back(r.target);
  // These settings travel as commands and not as blocks. Each value has a CH mark beside it that
  // is 1 where the request changed it: CHQT=1 goes with QUALITY=6 for BEST, and the others carry
  // the values read before. In "04-02-3 1:30" the numbers are month 4, day of week 2 and week 3,
  // then the time. D1 becomes RES=0 and normal becomes QUA=1.
  EXPECT_EQ(sets, (std::vector<std::string>{
                      "/SetRecordSetting.cgi?Cookie=5A3C9E01&CHMANUALREC=0&MANUAL=1&CHEVENTREC=0&"
                      "EVENT=0&CHTIMERREC=0&TIMER=1&CHOV=0&OVERWRITE=1&CHQT=1&QUALITY=6&"
                      "CHRECMODE=0&RECMODE=1&CHMOTIONRATE=0&MOTIONRATETYPE=15&CHMANUALRATE=0&"
                      "MANUALRATETYPE=30&CHTIMERRATE=0&TIMERRATETYPE=5&CHIPSSHARE=0&RECORDFIX=0",
                      "/SetDvrDate.cgi?Cookie=5A3C9E01&YEAR=2009&MONTH=3&DAY=1&DAYOFWEEK=1&"
                      "HOUR=10&MINUTE=5&SECOND=0&FORMAT=1&DAYLIGHTSAVING=1&CHDATE=0&CHFORMAT=0&"
                      "CHDAYLIGHT=1&CHDAYLIGHTTIME=1&STARTWEEKINDEX=3&STARTDAYOFWEEK=2&"
                      "STARTMONTH=4&STARTHOUR=1&STARTMINUTE=30&ENDWEEKINDEX=1&ENDDAYOFWEEK=1&"
                      "ENDMONTH=11&ENDHOUR=3&ENDMINUTE=0&ADJUSTHOUR=1&ADJUSTMINUTE=0",
                      "/Setresolution.cgi?Cookie=5A3C9E01&RES=0",
                      "/Setquality.cgi?Cookie=5A3C9E01&QUA=1",
                  }));
  const std::string back = get("Config.cgi?action=get&category=DVR.");
  EXPECT_TRUE(hasLine(back, "DVR.Record.Quality=BEST"));
  EXPECT_TRUE(hasLine(back, "DVR.Misc.DaylightSaving.DaylightStart=04-02-3 1:30"));

  // The clock.
  ASSERT_EQ(
      request("Time.cgi?action=set&year=2010&month=7&day=4&hour=13&minute=14&second=15", answer),
      1);
  EXPECT_EQ(answer, "0\nOK\n");
  // The request names no weekday; the "Sun" in the answer has to follow from the date, as 4 July
  // 2010 was a Sunday.
  EXPECT_EQ(get("Time.cgi?action=get"), "0\nOK\n2010/07/04 Sun 13:14:15\n");
  received();
  // A day that is not in the calendar is not sent.
  EXPECT_EQ(
      request("Time.cgi?action=set&year=2010&month=2&day=30&hour=1&minute=1&second=1", answer), -3);
  // 30 February is found out before any command is sent, so the clock set above is left as it was.
  for (const auto& r : received()) EXPECT_NE(r.path.rfind("/Set", 0), 0u) << r.target;
}

TEST_F(DvrRequestTest, WritesThatStopHalfway) {
  start("1046", "529K", {"dvr2.faults=[{\"kind\": \"fail_set\", \"option\": \"SMTP\"}]"});
  std::string answer;
  // The PPPoE block goes first and stays written when the SMTP block fails.
  EXPECT_EQ(request("Config.cgi?action=set&Network.SMTP.MailServer=m&Network.PPPOE.Username=newppp",
                    answer),
            -3);
  EXPECT_EQ(answer, "-3\nERROR: Unknown action.\n");
  // The order is that of the blocks and not of the items: the mail server is named first, but
  // PPPOE is written before SMTP. There is no going back, so a caller who gets -3 cannot take the
  // configuration to be unchanged.
  EXPECT_EQ(options(blockWrites(received())), (std::vector<std::string>{"PPPOE", "SMTP"}));
  EXPECT_TRUE(
      hasLine(get("Config.cgi?action=get&category=Network."), "Network.PPPOE.Username=newppp"));
  received();

  // A channel out of range ends the items; what came before is written.
  EXPECT_EQ(request("Config.cgi?action=set&DVR.Device.CH1.ID=9&DVR.Device.CH17.ID=5&"
                    "DVR.Device.CH2.ID=7",
                    answer),
            -3);
  const auto writes = blockWrites(received());
  ASSERT_EQ(options(writes), std::vector<std::string>{"RS485"});
  // CH1's id at offset 12 is the new 9. Offset 13 still holds 2, because CH2.ID=7 stands behind
  // the bad CH17 item and was not applied.
  EXPECT_EQ(byteAt(writes[0].second, 12), 9);
  EXPECT_EQ(byteAt(writes[0].second, 13), 2);
  // Days run from D1 to D7. Here the bad item is the first one, nothing came before it, and so no
  // block is written.
  EXPECT_EQ(request("Config.cgi?action=set&DVR.Timer.Record.D8.Date=SUN", answer), -3);
  EXPECT_TRUE(blockWrites(received()).empty());
}

// Two viewers change one recorder's configuration at once, each through its
// own copy of the channel, and the recorder answers their block reads together:
// each change must still stand, none rewritten from a reading older than it.
TEST_F(DvrRequestTest, OverlappingWritesOnOneRecorderBothStand) {
  start("1046", "529K", {"dvr2.faults=[{\"kind\": \"paired_reads\", \"times\": 2}]"});
  struct Change {
    std::string items;
    std::string readBack;
  };
  // Both items live in the FTP block, and a block is written whole. If both viewers read it first
  // and wrote afterwards, the second write would bring back the old value of the other's field.
  // Reading, changing and writing must therefore be one step per recorder.
  const Change changes[] = {
      {"Network.FTP.Server=files.example.org", "Network.FTP.Server=files.example.org"},
      {"Network.FTP.Port=2121", "Network.FTP.Port=2121"},
  };
  std::vector<std::unique_ptr<DvrLiveReader>> copies;
  for (size_t i = 0; i < std::size(changes); ++i) {
    // Each thread works on a copy of its own, made here before any thread starts. The copies stay
    // in this vector and so outlive the threads that use them.
    copies.push_back(DvrLiveReader::RequestCopy(*reader->pMediaDataHolder));
    ASSERT_NE(copies.back(), nullptr);
  }
  std::vector<int> results(std::size(changes), 0);
  std::vector<std::thread> viewers;
  for (size_t i = 0; i < std::size(changes); ++i) {
    // i is captured by value because the loop goes on changing it while the thread runs. The rest
    // is captured by reference and lives until the join. Each thread writes its own element of
    // results, and the vector is sized beforehand, so no lock is needed.
    viewers.emplace_back([&, i] {
      std::vector<char> buffer(4096);
      unsigned long length = buffer.size();
      const std::string url = "http://127.0.0.1:" + std::to_string(sim->port()) +
                              "/cgi-bin/user/Config.cgi?action=set&" + changes[i].items;
      results[i] = TranslateDvrRequest(&context, *copies[i]->holder(), "admin:1234", url.c_str(),
                                       buffer.data(), &length);
    });
  }
  // Both writers must be finished before the configuration is read back, or the check could see a
  // state with one change still under way.
  for (std::thread& t : viewers) t.join();
  const std::string back = get("Config.cgi?action=get&category=Network.FTP");
  for (size_t i = 0; i < std::size(changes); ++i) {
    SCOPED_TRACE(changes[i].items);
    EXPECT_EQ(results[i], 1);
    EXPECT_TRUE(hasLine(back, changes[i].readBack)) << back;
  }
}

TEST_F(DvrRequestTest, BlocksNeverReadAreNeverWritten) {
  start("1023");
  std::string answer;
  // Older firmware has no INF or SYSTEM block to read: writing one would send
  // zeros for every other field.
  EXPECT_EQ(request("Config.cgi?action=set&Network.eth0.MACAddress=00:11:22:33:44:55", answer), -3);
  EXPECT_EQ(request("Config.cgi?action=set&Network.FTP.Port=21&General.DeviceTitle=X", answer), -3);
  EXPECT_EQ(request("Config.cgi?action=set&DVR.Misc.DateFormat=2", answer), -3);
  // The second request also names an FTP port, which this firmware could store. It is refused as a
  // whole before the first write, so not even that block goes out.
  for (const auto& r : received()) EXPECT_NE(r.path.rfind("/Set", 0), 0u) << r.target;
  // The MAC address of a recorder that has the block.
  start("1046");
  ASSERT_EQ(request("Config.cgi?action=set&Network.eth0.MACAddress=00:11:22:aa:bb:cc", answer), 1);
  const auto writes = blockWrites(received());
  ASSERT_EQ(options(writes), std::vector<std::string>{"INF"});
  // The address takes six bytes from offset 36 of the INF block. The expected text needs its
  // length given, because its first byte is zero and would otherwise end it.
  EXPECT_EQ(writes[0].second.substr(36, 6), std::string("\x00\x11\x22\xaa\xbb\xcc", 6));
  EXPECT_EQ(byteAt(writes[0].second, 20), 1) << "the other fields go back as read";
}

TEST_F(DvrRequestTest, UserTable) {
  start("1046");
  std::string answer;
  ASSERT_EQ(request("PwdGrp.cgi?action=update&max_user=9", answer), 1);
  auto writes = blockWrites(received());
  ASSERT_EQ(options(writes), std::vector<std::string>{"SECURE"});
  // Offset 2 of the SECURE block holds the greatest number of users. The 9 asked for is stored as
  // 5, the number of accounts the table has room for.
  EXPECT_EQ(byteAt(writes[0].second, 2), 5);

  ASSERT_EQ(request("PwdGrp.cgi?action=add&user=bob&pwd=b0b&grp=power user&lifetime=5 MIN", answer),
            1);
  ASSERT_EQ(
      request("PwdGrp.cgi?action=update&user=bob&pwd=new&grp=supervisor&lifetime=1 DAY", answer),
      1);
  // A new user goes behind those already there. The update finds bob by name and changes his
  // password, level and lifetime without moving him.
  EXPECT_EQ(get("PwdGrp.cgi?action=list"),
            "0\nOK\nadmin.Level=SUPERVISOR\nadmin.Lifetime=INFINITE\nguest.Level=GUEST\n"
            "guest.Lifetime=1 HOUR\nbob.Level=SUPERVISOR\nbob.Lifetime=1 DAY\n");
  ASSERT_EQ(request("PwdGrp.cgi?action=del&user=admin", answer), 1);
  const std::string accounts = get("Config.cgi?action=get&category=Account.");
  // Deleting the first user closes the gap: guest moves up to User1 and bob to User2, and no third
  // entry stays behind.
  EXPECT_TRUE(hasLine(accounts, "Account.User1.Username=guest"));
  EXPECT_TRUE(hasLine(accounts, "Account.User2.Username=bob"));
  EXPECT_TRUE(hasLine(accounts, "Account.User2.Password=new"));
  EXPECT_EQ(accounts.find("User3"), std::string::npos);
  received();

  // Unknown users and a full table change nothing and still answer success.
  ASSERT_EQ(request("PwdGrp.cgi?action=update&user=nobody&pwd=x", answer), 1);
  ASSERT_EQ(request("PwdGrp.cgi?action=del&user=nobody", answer), 1);
  EXPECT_TRUE(blockWrites(received()).empty());
  // guest and bob are still there, so c, d and e bring the table to five. The sixth name, f, finds
  // no place: no block is written, yet the answer is the usual success.
  for (const char* name : {"c", "d", "e"})
    ASSERT_EQ(request(std::string("PwdGrp.cgi?action=add&user=") + name + "&pwd=1", answer), 1);
  received();
  ASSERT_EQ(request("PwdGrp.cgi?action=add&user=f&pwd=1", answer), 1);
  EXPECT_EQ(answer, "0\nOK\n");
  EXPECT_TRUE(blockWrites(received()).empty());
}

TEST(DvrSerialKeys, KeysFromSerialBytes) {
  struct Case {
    const char* url;
    uint8_t camera, host;
    uint16_t key;
  };
  // For MASTER the second number names the key: 3A gives 3, 46 gives 15, and an unknown 99 gives
  // 0. Numbers may have a 0x in front and use either case. For SLAVE the numbers after the address
  // decide, so 4b ff bf gives 56 and 4b 5f ff gives 70. The device name heeds case: "master" is
  // taken as a camera.
  const Case cases[] = {
      {"Serial.cgi?action=write&device=MASTER&data=01 3A 00", 0, 1, 3},
      {"Serial.cgi?action=write&device=MASTER&data=0x01 0x46", 0, 1, 15},
      {"Serial.cgi?action=write&device=MASTER&data=01 6e", 0, 1, 45},
      {"Serial.cgi?action=write&device=MASTER&data=01 00", 0, 1, 55},
      {"Serial.cgi?action=write&device=MASTER&data=01 99", 0, 1, 0},
      {"Serial.cgi?action=write&device=SLAVE&data=06 ff c0 01 4b ff bf", 1, 0, 56},
      {"Serial.cgi?action=write&device=SLAVE&data=06 ff c0 01 50 21 00", 1, 0, 33},
      {"Serial.cgi?action=write&device=SLAVE&data=06 ff c0 01 4b 5f ff", 1, 0, 70},
      // A first number of 0 names no key: the camera still gets key 0.
      {"Serial.cgi?action=write&device=SLAVE&data=00 ff c0 01 4b ff bf", 1, 0, 0},
      {"Serial.cgi?action=write&device=master&data=01 3A", 1, 0, 0},
      // Data before any device item has no target.
      {"Serial.cgi?action=write&data=01 3A&x=1", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const RemoteControlRequest r = DvrSerialKeyRequest(c.url);
    EXPECT_EQ(r.bCameraNumber, c.camera);
    EXPECT_EQ(r.bHostNumber, c.host);
    // The action is that of a key press even when no target or key was found, so a caller has to
    // look at the camera and host numbers to know whether there is anything to send.
    EXPECT_EQ(r.wAction, kActionKey);
    EXPECT_EQ(r.wKeyIndex, c.key);
  }
  RemoteControlRequest p = DvrPtzPointRequest(
      "PTZ.cgi?action=set&info=coordinates&PointX=120&PointY=80&Resolution=640x480");
  EXPECT_EQ(p.bCameraNumber, 1);
  EXPECT_EQ(p.wPtzMode, 1);
  EXPECT_EQ(p.wAction, kActionPtzPosition);
  // A point request reuses the key field for X: PointX=120 arrives in wKeyIndex, and PointY=80 in
  // wPtzY.
  EXPECT_EQ(p.wKeyIndex, 120);
  EXPECT_EQ(p.wPtzY, 80);
  EXPECT_EQ(p.wPtzZ, 50);
  p = DvrPtzPointRequest("PTZ.cgi?action=set&info=coordinates&PointX=120&PointY=0");
  // This request, with PointY=0, yields camera 0 and action 0, which means there is nothing to
  // send.
  EXPECT_EQ(p.bCameraNumber, 0);
  EXPECT_EQ(p.wAction, 0);
}

TEST_F(DvrRequestTest, SerialAndPtzWithoutATarget) {
  start("1046");
  std::string answer;
  // No target: nothing reaches the recorder, and the request succeeds.
  EXPECT_EQ(request("PTZ.cgi?action=set&info=coordinates&PointX=120&PointY=0", answer), 1);
  EXPECT_EQ(answer, "0\nOK\n");
  EXPECT_EQ(request("Serial.cgi?action=write&data=01 3A", answer), 1);
  // Without any query there is not even an action to carry out, so this is an error, unlike the
  // two requests above that merely lack a target.
  EXPECT_EQ(request("Serial.cgi", answer), -3);
  EXPECT_TRUE(received().empty());
}

TEST_F(DvrRequestTest, SerialKeysReachTheRecordersBus) {
  start("1046");
  // The commands come from the control file, which must be loaded before the devices are matched.
  // The context then refers to this table, and the request finds its key commands through it.
  DeviceCommandTable table(nullptr);
  ASSERT_EQ(table.LoadCtrlFile(), 1);
  table.MatchDevices();
  context.pDeviceCommandTable = &table;
  // The recorder itself on the bus (the 529K's own command set) and a P-D camera.
  constexpr uint8_t kRecorder529 = 23, kPtzPelco = 18;
  // The login would fill this from the recorder's device information. Here the bus is laid out by
  // hand, with the recorder at address 1 and a camera at address 4.
  DvrFamilyConfig& cfg = *reader->holder()->pFamilyConfig;
  cfg.bMasterCount = 1;
  cfg.aMaster[0] = {kRecorder529, 1, 9600};
  cfg.bSlaveCount = 1;
  cfg.aSlave[0] = {kPtzPelco, 4, 2400};
  // 60 is the code of the highest user level, so no key is held back for want of rights.
  rec().dwLegacyUserLevel = 60;

  struct Case {
    std::string request;
    uint8_t device;
    int key;
    const char* target;
  };
  const Case cases[] = {
      {"Serial.cgi?action=write&device=MASTER&data=01 3A", kRecorder529, 3,
       "/RS485Cmd.cgi?Control=521K&MASTER=1&Cookie=5A3C9E01"},
      {"Serial.cgi?action=write&device=MASTER&data=01 46", kRecorder529, 15,
       "/RS485Cmd.cgi?Control=521K&MASTER=1&Cookie=5A3C9E01"},
      {"Serial.cgi?action=write&device=SLAVE&channel=1&data=06 ff c0 01 4b ff bf", kPtzPelco, 56,
       "/RS485Cmd.cgi?Control=521K&CH=0&MASTER=0&Cookie=5A3C9E01"},
  };
  int sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const DeviceRecord* record = table.RecordOf(c.device);
    ASSERT_NE(record, nullptr);
    // The packet is composed with the addresses held in the table, so they are set to match the
    // bus before the expected bytes are made: host 1, and camera 4 for the P-D camera or 0 for the
    // recorder.
    table.bHostAddress = 1;
    table.bCameraAddress = c.device == kPtzPelco ? 4 : 0;
    SerialPacket expected;
    // The expected packet is made from the same table the request uses. The test therefore checks
    // the choice of key, the address and the sending, and not the command bytes themselves. A
    // result of 0 means the key has no command.
    const int n = ComposeSerialPacket(table, 60, record->aKeys[c.key], 1, expected);
    std::string answer;
    const int result = request(c.request, answer);
    const auto requests = received();
    if (n == 0) {
      // A key without a command sends nothing, and says so.
      EXPECT_EQ(result, -3);
      EXPECT_TRUE(requests.empty());
      continue;
    }
    EXPECT_EQ(result, 1);
    EXPECT_EQ(answer, "0\nOK\n");
    ASSERT_EQ(requests.size(), 1u);
    ++sent;
    EXPECT_EQ(requests[0].target, c.target);
    // The first byte of a packet is a count, and the body is that count plus 3 bytes: a count of 5
    // makes 8 bytes. The length is given because the packet may contain zeros.
    EXPECT_EQ(requests[0].body,
              std::string(reinterpret_cast<const char*>(expected), expected[0] + 3u));
  }
  // Cases without a command skip the comparison, so if all of them did, the test would pass
  // without a packet ever being sent. At least two of the three must go out.
  EXPECT_GE(sent, 2);
}

}  // namespace
