// Requests in the current devices' vocabulary answered for a family-2 recorder,
// against the device simulator's recorder: what is read, what the answer says,
// and the exact blocks and commands the recorder receives.
#include "streamcore/protocol/dvr_request.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "protocol_devsim.h"
#include "streamcore/protocol/byte_util.h"
#include "streamcore/protocol/dvr_live_reader.h"
#include "streamcore/protocol/log_query_worker.h"

namespace {

using namespace streamcore;
using protocol_test::DevSim;
using protocol_test::RecordedRequest;

class DvrRequestTest : public ::testing::Test {
 protected:
  void TearDown() override { StopLogQuery(&context); }

  // A recorder of `product` with `firmware`, and a reader of ours for it.
  void start(const char* firmware, const char* product = "529K",
             std::vector<std::string> more = {}) {
    more.push_back("dvr2.fps=10");
    more.push_back(std::string("login.fields.Firmware-Version=\"") + firmware + "\"");
    more.push_back(std::string("login.fields.Product-ID=\"") + product + "\"");
    sim = std::make_unique<DevSim>(more);
    seen_ = 0;
    ASSERT_NE(sim->port(), 0);
    reader = std::make_unique<DvrLiveReader>();
    ASSERT_EQ(reader->Init(), 1);
    MediaDataRec& m = rec();
    protocol_test::pointAt(m, sim->port(), "admin", "1234");
    m.wWebServer = 7;
    m.dwChannel = 2;
    std::snprintf(m.chSessionId, sizeof m.chSessionId, "5A3C9E01");
    std::snprintf(m.chProductId, sizeof m.chProductId, "%s", product);
    std::snprintf(m.chFirmwareVersion, sizeof m.chFirmwareVersion, "%s", firmware);
    m.dwInfFlags = 1;
  }
  MediaDataRec& rec() { return *reader->pMediaDataHolder->pMediaDataRec; }

  int request(const std::string& cgi, std::string& answer, unsigned long capacity = 65536) {
    std::vector<char> buffer(capacity + 1, '\x7f');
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

bool hasLine(const std::string& answer, const std::string& line) {
  return ("\n" + answer).find("\n" + line + "\n") != std::string::npos;
}

TEST_F(DvrRequestTest, ConfigurationReadFromTheWholeBlockSet) {
  start("1046");
  const std::string answer = get("Config.cgi?action=get&category=*");
  EXPECT_EQ(targets(received()),
            (std::vector<std::string>{"/GetSysCfg.cgi?Option=ALL&Size=25000&Cookie=5A3C9E01",
                                      "/GetRecordSetting.cgi?Cookie=5A3C9E01",
                                      "/GetDvrDate.cgi?Cookie=5A3C9E01"}));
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

TEST_F(DvrRequestTest, RequestsAnsweredWithoutTheRecorder) {
  start("1046");
  std::string answer;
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
    EXPECT_FALSE(requests.empty());
    for (const auto& r : requests) EXPECT_NE(r.path.rfind("/Set", 0), 0u) << r.target;
  }
}

TEST_F(DvrRequestTest, TimeAccountsUsersAndVersion) {
  start("1046");
  EXPECT_EQ(get("Time.cgi?action=get"), "0\nOK\n2009/03/01 Sun 10:05:00\n");
  EXPECT_EQ(targets(received()), std::vector<std::string>{"/GetDvrDate.cgi?Cookie=5A3C9E01"});

  EXPECT_EQ(get("PwdGrp.cgi?action=list"),
            "0\nOK\nadmin.Level=SUPERVISOR\nadmin.Lifetime=INFINITE\nguest.Level=GUEST\n"
            "guest.Lifetime=1 HOUR\n");
  EXPECT_EQ(get("PwdGrp.cgi?action=get&param=max_user"), "0\nOK\nmax_user=5\n");
  EXPECT_EQ(get("UserInfo.cgi?action=get"),
            "0\nOK\nUsername=admin\nIPAddress=127.0.0.1\nLevel=SUPERVISOR\n"
            "Resolution=320*228\nQuality=HIGH\nOnline-Number=1");
  EXPECT_EQ(get("Firmware.cgi?action=get&information=version"), "0\nOK\nFirmware-Version=1046\n");
  std::string answer;
  EXPECT_EQ(request("Firmware.cgi?action=get", answer), -3);
  for (const auto& r : received()) EXPECT_NE(r.path.rfind("/Set", 0), 0u) << r.target;
}

}  // namespace
