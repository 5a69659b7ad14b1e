// PTZ texts from the template table, PTZ and key exports, and the device
// configuration requests, against a live engine of the test's own that records
// each request (viewhub_fakes.cpp).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "viewhub/cgi_reply_parser.h"
#include "viewhub/channel_session.h"
#include "viewhub/hub_state.h"
#include "viewhub/ptz_compose.h"
#include "viewhub/viewhub.h"
#include "viewhub_fakes.h"

namespace {

using viewhub::ComposePtzCommand;
using viewhub::ComposePtzPosition;
using viewhub::PtzCommandRequest;

const std::string kBase = "http://127.0.0.1:8080/cgi-bin/";

CQMX_LIVE& engine() {
  static CQMX_LIVE object;
  return object;
}

TEST(PtzCompose, Texts) {
  struct Case {
    const char* name;
    PtzCommandRequest request;  // protocol, command, variant, address, speed, template row
    const char* expected;       // null: refused
  } cases[] = {
      {"camera family, preset 0", {8, 0, 0, 1, 0, 0}, "07 D0 01 55 50 00 00 76 00 23 "},
      {"Pelco D set preset 4", {18, 3, 1, 2, 1, 0}, "07 FF 02 00 03 00 04 09 01 32 "},
      {"Pelco D go to preset 4", {18, 3, 0, 2, 1, 0}, "07 FF 02 00 07 00 04 0d 01 32 "},
      {"Pelco D preset 13, hex digits keep their case",
       {18, 12, 0, 2, 64, 0},
       "07 FF 02 00 07 00 0D 16 40 32 "},
      {"Pelco D zoom", {18, 80, 0, 2, 1, 0}, "07 FF 02 40 00 30 30 a2 01 23 "},
      {"Pelco P exclusive or", {29, 30, 0, 1, 0x20, 0}, "08 A0 01 00 20 00 00 AF 2e 20 23 "},
      {"Pelco P set preset 3 is seven bytes",
       {29, 2, 1, 1, 1, 0},
       "07 A0 01 00 03 00 03 AF 0e 01 32 "},
      {"row 24", {24, 42, 0, 3, 0, 0}, "05 FF C0 03 5A 7F 00 23 "},
      {"row 24 preset 10", {24, 9, 0, 3, 0, 0}, "05 FF C0 03 41 7F 00 23 "},
      {"row 27 preset 6", {27, 5, 0, 3, 0, 0}, "02 3C 00 00 23 "},
      {"row 28 zoom", {28, 81, 0, 1, 0, 0}, "07 D0 01 55 4B BF FF 2F 00 23 "},
      {"template row of Pelco D", {18, 7, 0, 1, 1, 1}, "07 FF 01 00 07 00 8 10 01 32 "},
      {"template row of the camera family", {8, 20, 0, 1, 0, 1}, "07 D0 01 55 50 14 00 8A 00 23 "},
      {"address outside 1-255 counts as 0", {8, 1, 0, 300, 2, 0}, "07 D0 00 55 50 01 00 76 02 23 "},
      {"row 25 command 62 out of family",
       {25, 62, 0, 1, 0, 0},
       "0D %3 07 FF 01 00 20 20 20 67 %4 28 f1 32 00 23 "},
      {"row 26 command 80 out of family",
       {26, 80, 0, 1, 5, 0},
       "07 D0 00 3C 4B FF FD 00 01 23 05 23 "},
      {"a command the protocol lacks", {8, 16, 0, 1, 0, 0}, nullptr},
      {"row 8 has no zoom", {8, 80, 0, 1, 0, 0}, nullptr},
      {"row 11 has no command 47", {11, 47, 0, 1, 0, 0}, nullptr},
      {"row 25 has no command 24", {25, 24, 0, 1, 0, 0}, nullptr},
      {"an empty row", {0, 0, 0, 1, 0, 0}, nullptr},
      {"a row outside the table", {30, 0, 0, 1, 0, 0}, nullptr},
      {"a variant the template lacks", {18, 3, 2, 2, 1, 0}, nullptr},
  };
  for (const Case& c : cases) {
    std::string out = "untouched";
    const int result = ComposePtzCommand(c.request, out);
    if (c.expected) {
      EXPECT_EQ(result, 1) << c.name;
      EXPECT_EQ(out, c.expected) << c.name;
    } else {
      EXPECT_EQ(result, 0) << c.name;
      EXPECT_EQ(out, "untouched") << c.name;
    }
  }
}

TEST(PtzCompose, Position) {
  std::string out;
  ASSERT_EQ(ComposePtzPosition(100, 50, 352, 240, out, 1), 1);
  EXPECT_EQ(out, "07 D0 01 3C 52 24 FF 82 01 32 ");  // column 4, row 2
  ASSERT_EQ(ComposePtzPosition(351, 239, 352, 240, out, 0), 1);
  EXPECT_EQ(out, "07 D0 00 3C 52 BF FF 1C 01 32 ");
  // A picture smaller than the 16 x 12 grid has no cells.
  EXPECT_EQ(ComposePtzPosition(1, 1, 15, 240, out, 1), 0);
  EXPECT_EQ(ComposePtzPosition(1, 1, 352, 11, out, 1), 0);
}

class Commands : public ::testing::Test {
 protected:
  void SetUp() override {
    fakeLive().reset();
    fakeRecorder().reset();
    ASSERT_EQ(LiveDllInitial(nullptr, nullptr, &engine()), 1);
  }
  void TearDown() override { LiveDllClose(); }

  struct Device {
    uint16_t type = 17;
    int independentView = 0;
  };
  // A device with a camera-family MASTER port (protocol 8, address 1) and a
  // Pelco D camera on channel 3 (address 2) and a camera-family one on 2.
  int login(Device device) {
    fakeLive().onLogin = [device](long, LoginBlock& b) {
      b.wWebServer = device.type;
      b.wImageWidth = 352;
      b.wImageHeight = 240;
      b.videoInputs[0] = {8, 1, 0, 9600};
      b.cameras[1] = {8, 5, 0, 9600};
      b.cameras[2] = {18, 2, 0, 2400};
      b.nIndependentView = device.independentView;
      return 1;
    };
    LoginParams p{};
    p.bChannelGroup = 1;
    p.bStreamFormat = 2;
    p.wPort = 8080;
    std::strcpy(p.chHost, "127.0.0.1");
    std::strcpy(p.chUser, "admin");
    std::strcpy(p.chPassword, "secret");
    int audioFirst = 0;
    const int slot = Login(0, nullptr, &p, audioFirst, 0);
    fakeLive().clearCalls();
    return slot;
  }
  static std::vector<std::string> urls() {
    std::vector<std::string> out;
    for (const FakeLive::Request& r : fakeLive().requests) out.push_back(r.url);
    return out;
  }
};

TEST_F(Commands, SetRequests) {
  const int slot = login({});
  viewhub::sessionOf(slot)->session.bImageFlip = 0;
  int32_t one = 100;
  int32_t location[4] = {1, 2, 3, 4};
  PtzPointRecord point{};
  point.nViewWidth = 320;
  point.nViewHeight = 240;
  point.nPointX = 100;
  point.nPointY = 50;
  point.nZoomWidth = 80;
  PtzPointRecord zoomIn = point;
  zoomIn.nDirection = 1;
  PtzPointRecord zoomOut = point;
  zoomOut.nDirection = -3;
  PtzPointRecord serialPoint = point;
  serialPoint.nViewWidth = 352;
  serialPoint.nCamera = 2;
  auto serial = [](int camera, int speed, int command, uint8_t form, uint8_t variant = 0) {
    PtzSerialRecord r{};
    r.nCamera = camera;
    r.nSpeed = speed;
    r.nCommand = command;
    r.bForm = form;
    r.bVariant = variant;
    return r;
  };
  PtzSerialRecord master = serial(0, 9, 0, 2);
  PtzSerialRecord limit12 = serial(3, 5, 12, 3);
  PtzSerialRecord limitZoom = serial(3, 5, 80, 3);
  PtzSerialRecord plainZoom = serial(3, 5, 80, 1);
  PtzSerialRecord tilt = serial(3, 5, 30, 1);
  DvrKeyRecord retrOff{255, 0};
  DvrKeyRecord key4{4, 1};
  int32_t view = 5;
  DeviceTimeRecord withSeconds{1, {2024, 2, 0, 29, 23, 59, 58, 0}};
  DeviceTimeRecord noSeconds{0, {2024, 2, 0, 29, 23, 59, 58, 0}};
  int32_t audio = 2;
  NetworkBkActionRecord playback{1, 0, 0, 0, {2024, 6, 0, 7, 8, 9, 10, 0}};
  NetworkBkActionRecord alarm{2, 3, 1, 0, {2024, 6, 0, 7, 8, 9, 10, 0}};
  NetworkBkActionRecord motion{2, 3, 2, 0, {2024, 6, 0, 7, 8, 9, 10, 0}};
  char config[] = "&Camera.System.Title=Back%20%26%20Door&Camera.System.ID=4";
  struct {
    NetworkFilterRecord head;
    char rules[32];
  } filterLock{{0x02, 3, 5, 0, 0, 0, 0, {}}, {}}, filterAll{{0x3F, 3, 2, 1, 0, 1, 0, {}}, {}};
  std::strcpy(filterAll.head.chRules, "10.0.0.0/8");
  int32_t on = 1, off = 0;

  struct Case {
    const char* name;
    unsigned char cmd;
    void* data;
    std::vector<std::string> paths;  // after the base
    uint8_t flag = 0;
  } cases[] = {
      {"pan",
       CFG_SET_PTZ_PAN_LOCATION,
       &one,
       {"user/PTZ.cgi?action=set&Mode=4&info=location&LocationP=100"}},
      {"location",
       CFG_SET_PTZ_LOCATION,
       location,
       {"user/PTZ.cgi?action=set&Mode=2&info=location&LocationP=1&LocationT=2&LocationZ=3&"
        "LocationF=4"}},
      {"point without zoom",
       CFG_SET_PTZ_COORDINATES,
       &point,
       {"user/PTZ.cgi?action=set&info=coordinates&PointX=100&PointY=50&Resolution=320x240"}},
      {"point and zoom in",
       CFG_SET_PTZ_COORDINATES,
       &zoomIn,
       {"user/PTZ.cgi?action=set&info=coordinates&PointX=100&PointY=50&Resolution=320x240&"
        "ZoomWidth=80&Direction=zoom_in"}},
      {"point and zoom out",
       CFG_SET_PTZ_COORDINATES,
       &zoomOut,
       {"user/PTZ.cgi?action=set&info=coordinates&PointX=100&PointY=50&Resolution=320x240&"
        "ZoomWidth=80&Direction=zoom_out"}},
      {"point of a serial camera",
       CFG_SET_PTZ_COORDINATES,
       &serialPoint,
       {"user/Serial.cgi?action=write&device=SLAVE&channel=2&data=07 D0 05 3C 52 24 FF 86 01 32 "}},
      {"MASTER move at speed 1",
       CFG_SET_PTZ_SERIAL,
       &master,
       {"user/Serial.cgi?action=write&instruct=move&device=MASTER&data=07 D0 01 55 50 00 00 76 01 "
        "23 "}},
      {"limit form moves at 64",
       CFG_SET_PTZ_SERIAL,
       &limit12,
       {"user/Serial.cgi?action=write&instruct=limit&device=SLAVE&channel=3&data=07 FF 02 00 07 00 "
        "0D 16 40 32 "}},
      {"zoom limit at speed 1",
       CFG_SET_PTZ_SERIAL,
       &limitZoom,
       {"user/Serial.cgi?action=write&instruct=limit&device=SLAVE&channel=3&data=07 FF 02 40 00 30 "
        "30 a2 01 23 "}},
      {"zoom at speed 1",
       CFG_SET_PTZ_SERIAL,
       &plainZoom,
       {"user/Serial.cgi?action=write&device=SLAVE&channel=3&data=07 FF 02 40 00 30 30 a2 01 23 "}},
      {"Pelco move is followed by a stop",
       CFG_SET_PTZ_SERIAL,
       &tilt,
       {"user/Serial.cgi?action=write&device=SLAVE&channel=3&data=07 FF 02 00 20 00 00 22 05 23 ",
        "user/Serial.cgi?action=write&device=SLAVE&channel=3&data=07 FF 02 00 00 00 00 02 01 23 "}},
      {"retrieval off",
       CFG_SET_DVR_KEY,
       &retrOff,
       {"supervisor/NetworkBk.cgi?action=retr&command=off"}},
      {"key",
       CFG_SET_DVR_KEY,
       &key4,
       {"user/Serial.cgi?action=write&device=MASTER&data=07 D0 01 55 50 04 00 7A 00 23 "}},
      {"channel view", CFG_SET_CHANNEL_VIEW, &view, {"user/Image.cgi?action=set&channel=5"}},
      {"time with seconds",
       CFG_SET_TIME,
       &withSeconds,
       {"supervisor/Time.cgi?action=set&year=2024&month=2&day=29&hour=23&minute=59&second=58"}},
      {"time without seconds",
       CFG_SET_TIME,
       &noSeconds,
       {"supervisor/Time.cgi?action=set&year=2024&month=2&day=29&hour=23&minute=59"}},
      {"playback keeps its doubled &",
       CFG_SET_NETWORKBK_ACTION,
       &playback,
       {"supervisor/NetworkBk.cgi?action=playback&hdd_num=1&&start_time=2024 6 7 8 9 10"}},
      {"alarm search",
       CFG_SET_NETWORKBK_ACTION,
       &alarm,
       {"supervisor/NetworkBk.cgi?action=event_search&hdd_num=2&event=alarm&channel=3&start_time="
        "2024 6 7 8 9 10"}},
      {"motion search",
       CFG_SET_NETWORKBK_ACTION,
       &motion,
       {"supervisor/NetworkBk.cgi?action=event_search&hdd_num=2&event=motion&channel=3&start_time="
        "2024 6 7 8 9 10"}},
      {"configuration text goes as given",
       CFG_SET_CONFIG,
       config,
       {std::string("user/Config.cgi?action=set") + config}},
      {"filter lock time in seconds",
       CFG_SET_NETWORK_FILTER,
       &filterLock,
       {"user/Config.cgi?action=set&Network.Filter.ErrorLocktime=300"}},
      {"every filter pair",
       CFG_SET_NETWORK_FILTER,
       &filterAll,
       {"user/Config.cgi?action=set&Network.Filter.ErrorCount=3&Network.Filter.ErrorLocktime=120&"
        "Network.Filter.ICMP8=ENABLE&Network.Filter.Enabled=NO&Network.Filter.Input.Policy=ALLOW&"
        "Network.Filter.Input.Rules=10.0.0.0/8"}},
      {"manual record on",
       CFG_SET_MANUAL_RECORD,
       &on,
       {"user/Config.cgi?action=set&Camera.Record.Manual.Enable=ON"}},
      {"manual record off",
       CFG_SET_MANUAL_RECORD,
       &off,
       {"user/Config.cgi?action=set&Camera.Record.Manual.Enable=OFF"}},
  };
  for (const Case& c : cases) {
    fakeLive().clearCalls();
    EXPECT_EQ(SetDeviceConfig(static_cast<unsigned char>(slot), c.cmd, c.data), 1) << c.name;
    std::vector<std::string> expected;
    for (const std::string& path : c.paths) expected.push_back(kBase + path);
    EXPECT_EQ(urls(), expected) << c.name;
    for (const FakeLive::Request& r : fakeLive().requests) {
      EXPECT_EQ(r.channel, slot) << c.name;
      EXPECT_EQ(r.credentials, "admin:secret") << c.name;
      EXPECT_EQ(r.flag, c.flag) << c.name;
    }
  }

  // The audio channel goes through the stream connection and its answer is not examined.
  fakeLive().clearCalls();
  fakeLive().onRequest = [](const FakeLive::Request&, std::string& answer) {
    answer = "RTSP/1.0 200 OK";
    return 1;
  };
  EXPECT_EQ(SetDeviceConfig(static_cast<unsigned char>(slot), CFG_SET_AUDIO_CHANNEL, &audio), 1);
  EXPECT_EQ(urls(),
            std::vector<std::string>{"http://127.0.0.1:8080/OPTION:SET_PARAMETER&audio_ch=2"});
}

TEST_F(Commands, FlippedPointIsMirrored) {
  const int slot = login({});
  ASSERT_EQ(LiveImageFlip(static_cast<unsigned char>(slot), 1), 1);
  PtzPointRecord point{};
  point.nViewWidth = 320;
  point.nViewHeight = 240;
  point.nPointX = 100;
  point.nPointY = 50;
  fakeLive().clearCalls();
  EXPECT_EQ(SetDeviceConfig(static_cast<unsigned char>(slot), CFG_SET_PTZ_COORDINATES, &point), 1);
  EXPECT_EQ(
      urls(),
      std::vector<std::string>{
          kBase +
          "user/PTZ.cgi?action=set&info=coordinates&PointX=220&PointY=190&Resolution=320x240"});
}

TEST_F(Commands, RefusedSetsSendNothing) {
  const int slot = login({});
  const auto ch = static_cast<unsigned char>(slot);
  PtzSerialRecord badForm{};
  badForm.bForm = 4;
  PtzSerialRecord lacking{};
  lacking.bForm = 1;
  lacking.nCommand = 16;  // the MASTER's protocol 8 lacks it
  PtzSerialRecord farCamera{};
  farCamera.bForm = 1;
  farCamera.nCamera = 17;
  NetworkBkActionRecord badKind{1, 1, 3, 0, {}};
  char lineBreak[] = "&Camera.System.Title=A\r\nX-Injected: 1";
  std::string longText = "&Camera.System.Title=" + std::string(300, 'x');
  DirectLoginRecord badCommand{};
  std::strcpy(badCommand.chHost, "127.0.0.2");
  std::strcpy(badCommand.chPort, "81");
  badCommand.nCommand = 6;
  DirectLoginRecord hostBreak = badCommand;
  hostBreak.nCommand = 1;
  std::strcpy(hostBreak.chHost, "127.0.0.2/\nHost: x");
  PtzPointRecord tinyPicture{};
  tinyPicture.nCamera = 2;
  tinyPicture.nViewWidth = 10;
  tinyPicture.nViewHeight = 10;
  int32_t any = 1;
  struct Case {
    const char* name;
    unsigned char ch;
    unsigned char cmd;
    void* data;
  } cases[] = {
      {"serial form outside 1-3", ch, CFG_SET_PTZ_SERIAL, &badForm},
      {"command the protocol lacks", ch, CFG_SET_PTZ_SERIAL, &lacking},
      {"camera above 16", ch, CFG_SET_PTZ_SERIAL, &farCamera},
      {"search kind outside 0-2", ch, CFG_SET_NETWORKBK_ACTION, &badKind},
      {"line break in a configuration text", ch, CFG_SET_CONFIG, lineBreak},
      {"text past the request limit", ch, CFG_SET_CONFIG, longText.data()},
      {"direct command outside 1-5", 0, CFG_SET_DVR_PS01, &badCommand},
      {"line break in a host", 0, CFG_SET_DVR_PS01, &hostBreak},
      {"PTZ series command", ch, CFG_SET_PTZ_SERIES, &any},
      {"command without an entry", ch, 99, &any},
      {"empty slot", 9, CFG_SET_CHANNEL_VIEW, &any},
      {"no record", ch, CFG_SET_CHANNEL_VIEW, nullptr},
  };
  for (const Case& c : cases) {
    fakeLive().clearCalls();
    EXPECT_EQ(SetDeviceConfig(c.ch, c.cmd, c.data), 0) << c.name;
    EXPECT_TRUE(fakeLive().requests.empty()) << c.name;
  }
  // A picture narrower than the grid: the serial point is refused too.
  viewhub::sessionOf(slot)->session.dwImageWidth = 10;
  fakeLive().clearCalls();
  EXPECT_EQ(SetDeviceConfig(ch, CFG_SET_PTZ_COORDINATES, &tinyPicture), 0);
  EXPECT_TRUE(fakeLive().requests.empty());
}

TEST_F(Commands, AnswersDecide) {
  const int slot = login({});
  const auto ch = static_cast<unsigned char>(slot);
  int32_t view = 1;
  struct Case {
    const char* name;
    int engineResult;
    const char* answer;
    int expected;
  } cases[] = {
      {"accepted", 1, "0\nOK\n", 1},
      {"device error", 1, "-3\nERROR: Unknown action.\n", 0},
      {"second line not OK", 1, "0\nNO\n", 0},
      {"no answer from the engine", 0, "", 0},
  };
  for (const Case& c : cases) {
    fakeLive().clearCalls();
    fakeLive().onRequest = [c](const FakeLive::Request&, std::string& answer) {
      answer = c.answer;
      return c.engineResult;
    };
    EXPECT_EQ(SetDeviceConfig(ch, CFG_SET_CHANNEL_VIEW, &view), c.expected) << c.name;
  }
  // A failed Pelco move is not followed by its stop.
  PtzSerialRecord tilt{3, 5, 30, 1, 0, 0, {}};
  fakeLive().clearCalls();
  fakeLive().onRequest = [](const FakeLive::Request&, std::string& answer) {
    answer = "-1\nERROR\n";
    return 1;
  };
  EXPECT_EQ(SetDeviceConfig(ch, CFG_SET_PTZ_SERIAL, &tilt), 0);
  EXPECT_EQ(fakeLive().requests.size(), 1u);
}

// The option bytes go as the JPEG stream's configuration keys; only what the
// device took becomes the slot's options.
TEST_F(Commands, SysCapSendsTheOptionsAndStoresWhatTheDeviceTook) {
  const int slot = login({});
  const auto ch = static_cast<unsigned char>(slot);
  auto holder = viewhub::sessionOf(slot);
  struct Case {
    const char* name;
    uint8_t bytes[2];
    bool refuse;
    const char* sent;  // "": nothing
    int result;
    uint8_t resolution, quality;  // the slot's options afterwards
  };
  const Case cases[] = {
      {"both",
       {1, 2},
       false,
       "user/Config.cgi?action=set&Video.I0.Jpeg.Resolution=VGA&Video.I0.Jpeg.Quality=BASIC",
       1,
       1,
       2},
      {"resolution kept",
       {255, 0},
       false,
       "user/Config.cgi?action=set&Video.I0.Jpeg.Quality=HIGH",
       1,
       1,
       0},
      {"quality kept",
       {0, 255},
       false,
       "user/Config.cgi?action=set&Video.I0.Jpeg.Resolution=QVGA",
       1,
       0,
       0},
      {"refused",
       {1, 1},
       true,
       "user/Config.cgi?action=set&Video.I0.Jpeg.Resolution=VGA&Video.I0.Jpeg.Quality=NORMAL",
       0,
       0,
       0},
      {"no such resolution", {3, 1}, false, "", 0, 0, 0},
      {"no such quality", {255, 3}, false, "", 0, 0, 0},
      {"nothing asked", {255, 255}, false, "", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakeLive().clearCalls();
    if (c.refuse) {
      fakeLive().onRequest = [](const FakeLive::Request&, std::string& answer) {
        answer = "-3\nERROR: Unknown action.\n";
        return 1;
      };
    }
    uint8_t bytes[2] = {c.bytes[0], c.bytes[1]};
    EXPECT_EQ(SetDeviceConfig(ch, CFG_SET_SYSCAP, bytes), c.result);
    std::vector<std::string> urls;
    for (const auto& r : fakeLive().requests) urls.push_back(r.url);
    EXPECT_EQ(urls,
              *c.sent ? std::vector<std::string>{kBase + c.sent} : std::vector<std::string>{});
    EXPECT_EQ(holder->session.bResolution, c.resolution);
    EXPECT_EQ(holder->loginBlock->bResolution, c.resolution);
    EXPECT_EQ(holder->session.bQuality, c.quality);
    EXPECT_EQ(holder->loginBlock->bQuality, c.quality);
  }
}

TEST_F(Commands, DirectCommandNamesItsOwnDevice) {
  DirectLoginRecord record{};
  std::strcpy(record.chUser, "user");
  std::strcpy(record.chPassword, "pass");
  std::strcpy(record.chHost, "127.0.0.2");
  std::strcpy(record.chPort, "81");
  const char* names[] = {"trigger", "status", "start_playback", "stop_playback", "pir_tracking"};
  for (int command = 1; command <= 5; ++command) {
    fakeLive().clearCalls();
    record.nCommand = command;
    EXPECT_EQ(SetDeviceConfig(0, CFG_SET_DVR_PS01, &record), 1);
    ASSERT_EQ(fakeLive().requests.size(), 1u);
    EXPECT_EQ(fakeLive().requests[0].url,
              std::string("http://127.0.0.2:81/cgi-bin/supervisor/DVR.cgi?action=ps01&command=") +
                  names[command - 1]);
    EXPECT_EQ(fakeLive().requests[0].credentials, "user:pass");
    EXPECT_EQ(fakeLive().requests[0].channel, 0);
  }
}

TEST_F(Commands, Queries) {
  const int slot = login({});
  const auto ch = static_cast<unsigned char>(slot);
  NetworkBkQueryRecord query{};
  std::strcpy(query.chUser, "user");
  std::strcpy(query.chPassword, "pass");
  std::strcpy(query.chHost, "127.0.0.2");
  std::strcpy(query.chPort, "81");
  std::strcpy(query.chType, "SYSTEM");
  query.nDisk = 1;
  query.nList = 2;
  query.wChannelMask = 0x000D;
  query.stStart = {2024, 6, 0, 7, 8, 9, 10, 0};
  NetworkBkQueryRecord recorder = query;
  recorder.wDeviceType = 17;
  std::strcpy(recorder.chType, "MOTION");
  NetworkBkQueryRecord oddName = recorder;
  std::strcpy(oddName.chType, "A&B=C D%");
  const std::string other = "http://127.0.0.2:81/cgi-bin/";
  struct Case {
    const char* name;
    unsigned char cmd;
    void* in;
    std::string url;
  } cases[] = {
      {"disk list", CFG_GET_HDD_LIST, &query,
       other + "supervisor/NetworkBk.cgi?action=query&type=hdd"},
      {"search list of type 0 uses power/", CFG_GET_SEARCH_LIST, &query,
       other +
           "power/NetworkBk.cgi?action=query&type=search_list&command=SYSTEM&hdd_num=1&list_num=2&"
           "list_type=ALL"},
      {"search list of a recorder", CFG_GET_SEARCH_LIST, &recorder,
       other + "supervisor/NetworkBk.cgi?action=query&type=search_list&command=MOTION&hdd_num=1&"
               "list_num=2&list_type=ALL"},
      {"a command name is encoded", CFG_GET_SEARCH_LIST, &oddName,
       other + "supervisor/NetworkBk.cgi?action=query&type=search_list&command=A%26B%3DC%20D%25&"
               "hdd_num=1&list_num=2&list_type=ALL"},
      {"recorder query lists its channels", CFG_GET_NETWORKBK_QUERY, &recorder,
       other + "supervisor/NetworkBk.cgi?action=query&type=MOTION&hdd_num=1&channel=1 3 4&"
               "start_time=2024 6 7 8 9 10"},
      {"other query", CFG_GET_NETWORKBK_QUERY, &query,
       other + "power/NetworkBk.cgi?action=query&type=SYSTEM&hdd_num=1&channel=1&start_time=2024 6 "
               "7 8 9 10"},
  };
  for (const Case& c : cases) {
    fakeLive().clearCalls();
    NetworkBkList list{};
    EXPECT_EQ(GetDeviceConfig(1, c.cmd, c.in, &list), 1) << c.name;
    ASSERT_EQ(fakeLive().requests.size(), 1u) << c.name;
    EXPECT_EQ(fakeLive().requests[0].url, c.url) << c.name;
    EXPECT_EQ(fakeLive().requests[0].credentials, "user:pass") << c.name;
  }

  // Video and SNTP settings of the slot's device, parsed.
  fakeLive().clearCalls();
  fakeLive().onRequest = [](const FakeLive::Request& r, std::string& answer) {
    answer =
        r.url.find("SNTP") != std::string::npos
            ? "0\nOK\nNetwork.SNTP.GMT=8\nNetwork.SNTP.GMTOffset=-30\nNetwork.SNTP.Method=MANUAL\n"
            : "0\nOK\nVideo.Number=2\nVideo.I0.System=PAL\nVideo.I0.Framerate=25\n";
    return 1;
  };
  viewhub::SntpConfig sntp{};
  ASSERT_EQ(GetDeviceConfig(ch, CFG_GET_SNTP, nullptr, &sntp), 1);
  EXPECT_EQ(sntp.nGmtOffset, -30);
  VideoConfig video{};
  ASSERT_EQ(GetDeviceConfig(ch, CFG_GET_VIDEO, nullptr, &video), 1);
  EXPECT_EQ(video.nSystem, 1);
  EXPECT_EQ(video.nFrameRate, 25);
  EXPECT_EQ(urls(),
            (std::vector<std::string>{kBase + "user/Config.cgi?action=get&category=Network.SNTP.*",
                                      kBase + "user/Config.cgi?action=get&category=Video.*"}));

  // Queries without an entry, an empty slot and a missing record send nothing.
  fakeLive().clearCalls();
  EXPECT_EQ(GetDeviceConfig(ch, 6, nullptr, &video), 0);
  EXPECT_EQ(GetDeviceConfig(9, CFG_GET_VIDEO, nullptr, &video), 0);
  EXPECT_EQ(GetDeviceConfig(1, CFG_GET_HDD_LIST, nullptr, &video), 0);
  EXPECT_TRUE(fakeLive().requests.empty());
}

TEST_F(Commands, PtzAndKeyExports) {
  struct Remote {
    uint32_t target, action, command, speed;
  };
  float point[2] = {0.5f, 0.25f};
  PtzSerialRecord moveForm{};
  moveForm.bForm = 2;
  struct Case {
    const char* name;
    uint16_t type;
    int camera;
    unsigned char command;
    unsigned char speed;
    void* arg;
    int expected;
    std::string url;      // a serial write, or empty
    bool remote = false;  // a remote-control record instead
    Remote record{};
  } cases[] = {
      {"recorder: MASTER serial at speed 1", 17, 2, 30, 5, nullptr, 1,
       kBase + "user/Serial.cgi?action=write&device=MASTER&data=07 D0 01 55 4B FE FF 6E 01 23 "},
      {"PTZ camera", 24, 0, 0, 0, nullptr, 1,
       kBase + "user/Serial.cgi?action=write&device=MASTER&data=07 D0 01 55 50 00 00 76 01 23 "},
      {"PTZ series answers 0 without traffic", 58, 0, 30, 1, nullptr, 0, ""},
      {"legacy recorder key with speed",
       7,
       2,
       30,
       1,
       nullptr,
       1,
       "",
       true,
       {2u << 16, 0x30000, 30u << 16, 5}},
      {"legacy recorder key with a higher speed",
       7,
       2,
       31,
       3,
       nullptr,
       1,
       "",
       true,
       {2u << 16, 0x30000, 31u << 16, 3}},
      {"legacy recorders take commands up to 70 only", 7, 2, 80, 1, nullptr, 0, ""},
      {"legacy recorder move form",
       7,
       2,
       31,
       0,
       &moveForm,
       1,
       "",
       true,
       {2u << 16, 0x40000, 31u << 16, 0}},
      {"legacy recorder position",
       7,
       2,
       254,
       1,
       point,
       1,
       "",
       true,
       {2u << 16, 0x10001, 176u << 16 | 60u, 5}},
      {"legacy recorder Pelco camera refuses a move", 7, 3, 30, 1, nullptr, 0, ""},
      {"legacy recorder command above 70", 7, 2, 71, 1, nullptr, 0, ""},
      {"camera above 16", 7, 17, 30, 1, nullptr, 0, ""},
      {"legacy server with a PTZ camera",
       1,
       0,
       33,
       0,
       nullptr,
       1,
       "",
       true,
       {0x01000000, 0, 33u << 16, 0}},
  };
  for (const Case& c : cases) {
    const int slot = login({c.type});
    const auto ch = static_cast<unsigned char>(slot);
    EXPECT_EQ(SendPtzCommand(ch, c.camera, c.command, c.speed, c.arg), c.expected) << c.name;
    EXPECT_EQ(urls(), c.url.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.url})
        << c.name;
    if (c.remote) {
      ASSERT_EQ(fakeLive().remoteControls.size(), 1u) << c.name;
      const std::vector<uint32_t>& w = fakeLive().remoteControls[0].second;
      EXPECT_EQ(w, (std::vector<uint32_t>{c.record.target, c.record.action, c.record.command,
                                          c.record.speed}))
          << c.name;
    } else {
      EXPECT_TRUE(fakeLive().remoteControls.empty()) << c.name;
    }
    Logout(ch);
  }

  // A legacy server whose camera protocol takes no PTZ, and an empty slot.
  fakeLive().onLogin = [](long, LoginBlock& b) {
    b.wWebServer = 1;
    return 1;
  };
  LoginParams p{};
  std::strcpy(p.chHost, "127.0.0.1");
  int audioFirst = 0;
  const int plain = Login(0, nullptr, &p, audioFirst, 0);
  fakeLive().clearCalls();
  EXPECT_EQ(SendPtzCommand(static_cast<unsigned char>(plain), 0, 33, 0, nullptr), 0);
  EXPECT_EQ(SendPtzCommand(9, 0, 33, 0, nullptr), 0);
  EXPECT_TRUE(fakeLive().remoteControls.empty());
}

TEST_F(Commands, DvrKeys) {
  int32_t pressed = 1;
  int32_t valued = 7;
  int32_t released = 0;
  const std::string keyPath =
      kBase + "user/Serial.cgi?action=write&device=MASTER&data=07 D0 01 55 50 04 00 7A 00 23 ";
  struct Case {
    const char* name;
    Device device;
    int key;
    int32_t* value;
    int expected;
    std::string url;
    uint8_t flag = 0;
    bool remote = false;
  } cases[] = {
      {"recorder key", {17, 0}, 4, &pressed, 1, keyPath},
      {"key-code recorder key with its value", {66, 0}, 4, &valued, 1, keyPath, 1},
      {"key-code recorder key without a value", {66, 0}, 4, &released, 1, keyPath, 0},
      {"independent view selects the channel",
       {17, 1},
       2,
       &pressed,
       1,
       kBase + "user/Image.cgi?action=set&channel=3"},
      {"independent view, key released",
       {17, 1},
       2,
       &released,
       1,
       kBase + "user/Serial.cgi?action=write&device=MASTER&data=07 D0 01 55 50 02 00 78 00 23 "},
      {"retrieval on",
       {17, 0},
       255,
       &pressed,
       1,
       kBase + "supervisor/NetworkBk.cgi?action=retr&command=on"},
      {"legacy recorder key", {7, 0}, 5, &pressed, 1, "", 0, true},
      {"legacy recorder has no retrieval switch", {7, 0}, 255, &pressed, 0, ""},
  };
  for (const Case& c : cases) {
    const int slot = login(c.device);
    const auto ch = static_cast<unsigned char>(slot);
    EXPECT_EQ(SendDvrCommand(ch, c.key, c.value), c.expected) << c.name;
    EXPECT_EQ(urls(), c.url.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.url})
        << c.name;
    if (!c.url.empty()) {
      EXPECT_EQ(fakeLive().requests[0].flag, c.flag) << c.name;
    }
    if (c.remote) {
      ASSERT_EQ(fakeLive().remoteControls.size(), 1u) << c.name;
      EXPECT_EQ(fakeLive().remoteControls[0].second,
                (std::vector<uint32_t>{0x01000000, 0, static_cast<uint32_t>(c.key) << 16, 0}))
          << c.name;
    }
    Logout(ch);
  }
  EXPECT_EQ(SendDvrCommand(9, 1, &pressed), 0);
}

}  // namespace
