// Viewhub's slots, login blocks and deliveries against a live engine and a
// recorder of the test's own (viewhub_fakes.cpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/msg/msg.h"
#include "platform/time/time.h"
#include "viewhub/channel_session.h"
#include "viewhub/hub_state.h"
#include "viewhub/viewhub.h"
#include "viewhub_fakes.h"

using viewhub::ChannelSession;
using viewhub::flag;

namespace {

CQMX_LIVE& engine() {
  static CQMX_LIVE object;
  return object;
}

LoginParams makeParams(const char* host = "127.0.0.1") {
  LoginParams p{};
  p.bChannelGroup = 1;
  p.bTransport = 0;
  p.bStreamFormat = 2;
  p.bMedia = 0;
  p.bAudioChannel = 1;
  p.wPort = 8080;
  std::strcpy(p.chHost, host);
  std::strcpy(p.chUser, "admin");
  std::strcpy(p.chPassword, "secret");
  return p;
}

LoginParams monitoringParams() {
  LoginParams p = makeParams();
  p.bChannelGroup = 0;
  p.dwConnectMode = 1;
  return p;
}

struct FrameSink {
  std::vector<FrameInfoBlock> frames;
  static void onFrame(void* user, FrameInfoBlock* frame) {
    static_cast<FrameSink*>(user)->frames.push_back(*frame);
  }
};

struct ListSink {
  std::vector<void*> lists;
  static void onList(void* user, void* list) {
    static_cast<ListSink*>(user)->lists.push_back(list);
  }
};

struct EventSink {
  std::vector<int> slots;
  static void onEvent(int slot, void* user, int) {
    static_cast<EventSink*>(user)->slots.push_back(slot);
  }
};

uint8_t g_pixels[64];

RawImageInfoBlock makePicture(uint8_t status = 0x40, int cut = 0, int sub = 0) {
  RawImageInfoBlock p{};
  p.pImage = g_pixels;
  p.nWidth = 352;
  p.nHeight = 240;
  p.ftStreamFrameRate = 29.97f;
  p.ftFrameRate = 15.0f;
  p.bStatusByte = status;
  p.nDevcmdCutMode = cut;
  p.nDevcmdSubChannel = sub;
  p.wVcoverMask = 0x0005;
  p.wVlossMask = 0x0100;
  p.bStreamFlag = 0x33;
  p.stDeviceTime = {2024, 6, 0, 7, 8, 9, 10, 0};
  return p;
}

BitsInfoBlock makeFrame(uint8_t kind, uint32_t typeWord, uint8_t alarm = 0, uint8_t motion = 0) {
  static const uint8_t data[8] = {0, 0, 1, 0xB6};
  BitsInfoBlock f{};
  f.pData = data;
  f.dwLength = sizeof(data);
  f.bCodecClass = kind;
  f.dwFrameType = typeWord;
  f.wWidth = 352;
  f.wHeight = 240;
  f.bAlarmFlag = alarm;
  f.bMotionFlag = motion;
  return f;
}

class LiveHub : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::setTimeScale(500);
    fakeLive().reset();
    fakeRecorder().reset();
    ASSERT_EQ(LiveDllInitial(nullptr, nullptr, &engine()), 1);
    // These tests log slots in again themselves; the reconnect thread has
    // tests of its own (viewhub_reconnect_test.cpp).
    viewhub::stopReconnectThread();
    LiveRegisterMsgHwnd(&queue);
  }
  void TearDown() override {
    LiveDllClose();
    LiveRegisterMsgHwnd(nullptr);
    platform::setTimeScale(1);
    for (const platform::Message& m : drain())
      if (m.msg == WM_DEVICE_EVENT) std::free(reinterpret_cast<void*>(m.lParam));
  }

  int login(LoginParams p, int audioFirst = 0) {
    int first = audioFirst;
    return Login(0, nullptr, &p, first, 0);
  }
  int relogin(int slot) {
    int unused = 0;
    return Login(static_cast<unsigned char>(slot), nullptr, nullptr, unused, 0);
  }
  std::vector<platform::Message> drain() {
    std::vector<platform::Message> out;
    platform::Message m;
    while (queue.take(m, 0)) out.push_back(m);
    return out;
  }
  static ChannelSession& session(int slot) {
    return *static_cast<ChannelSession*>(GetLoginParams(slot));
  }
  static const LoginBlock& lastBlock() { return fakeLive().logins.back(); }

  int deliverPicture(int slot, const RawImageInfoBlock& p) {
    return fakeLive().callbacks.pfnGetRawImage(static_cast<unsigned char>(slot),
                                               reinterpret_cast<long>(&p), 0);
  }
  void deliverBits(int slot, const BitsInfoBlock& f) {
    fakeLive().callbacks.pfnGetBits(static_cast<unsigned char>(slot), reinterpret_cast<long>(&f),
                                    0);
  }
  void callError(int slot, long code, const char* text = nullptr) {
    fakeLive().callbacks.pfnGetCallError(slot, code, reinterpret_cast<long>(text), 0);
  }

  platform::MessageQueue queue;
};

TEST_F(LiveHub, InitialHandsTheEngineViewhubsCallbacks) {
  const QMX_CALLBACKS& cb = fakeLive().callbacks;
  EXPECT_EQ(cb.pfnGetBits, &QMX_GetBits);
  EXPECT_EQ(cb.pfnGetRawAudio, &QMX_GetRawAudio);
  EXPECT_EQ(cb.pfnGetRawImage, &QMX_GetRawImage);
  EXPECT_EQ(cb.pfnGetCallError, &QMX_GetCallError);
  EXPECT_EQ(cb.dwUserData, 0);
}

TEST_F(LiveHub, FirstLoginBlockBytes) {
  struct Case {
    const char* name;
    uint16_t programType;
    uint8_t format;
    uint32_t connectMode;
    uint8_t expectedFormat;
    int32_t expectedConnect;
  } cases[] = {
      {"program type 0 keeps H.264", 0, 2, 0, 2, 0},
      {"automatic passes", 0, 255, 0, 255, 0},
      {"multi-channel stream asks MPEG-4 for H.264", 45, 2, 0, 0, 0},
      {"multi-channel stream keeps MJPEG", 45, 1, 0, 1, 0},
      {"recorder type keeps H.264", 17, 2, 0, 2, 0},
      {"monitoring login", 0, 1, 7, 1, 1},
  };
  for (const Case& c : cases) {
    fakeLive().clearCalls();
    LoginParams p = makeParams("cam.example");
    p.wDeviceType = c.programType;
    p.bStreamFormat = c.format;
    p.dwConnectMode = c.connectMode;
    p.bChannelGroup = c.connectMode ? 0 : 1;
    p.bMedia = 1;
    p.bAudioChannel = 3;
    p.bTransport = 1;
    const int slot = login(p);
    ASSERT_GE(slot, 1) << c.name;

    LoginBlock expected{};
    std::strcpy(expected.chUser, "admin");
    std::strcpy(expected.chPassword, "secret");
    std::strcpy(expected.chHost, "cam.example");
    expected.wPort = 8080;
    expected.bTransport = 1;
    expected.bStreamFormat = c.expectedFormat;
    expected.bMedia = 1;
    expected.bQuality = 1;
    expected.bResolution = 0;
    expected.bPixelFormat = 1;
    expected.bReLogin = 0;
    expected.bAudioChannel = 3;
    expected.nExConnectLevel = c.expectedConnect;
    expected.nChannelGroup = c.connectMode ? 0 : 1;
    ASSERT_EQ(fakeLive().logins.size(), 1u) << c.name;
    EXPECT_EQ(std::memcmp(&fakeLive().logins[0], &expected, sizeof(LoginBlock)), 0) << c.name;
    EXPECT_EQ(fakeLive().loginChannels[0], slot) << c.name;
    ASSERT_EQ(Logout(static_cast<unsigned char>(slot)), 1);
  }
}

TEST_F(LiveHub, ReloginBlockFollowsTheLastMultiView) {
  struct Case {
    uint16_t type;
    int cut;
    int sub;
    int32_t expectedGroup;
  } cases[] = {
      {45, 0, 3, 3}, {45, 1, 0, -1}, {45, 4, 2, -4}, {45, 7, 0, -7}, {17, 4, 2, 1},
  };
  for (const Case& c : cases) {
    fakeLive().clearCalls();
    fakeLive().onLogin = [&](long, LoginBlock& b) {
      b.wWebServer = c.type;
      b.bPixelFormat = 0;  // the engine chose 32-bit pictures
      b.bStreamFormat = 2;
      return 1;
    };
    const int slot = login(makeParams());
    ASSERT_GE(slot, 1);
    CallbackPair none{};
    StartRun(static_cast<unsigned char>(slot), &none, nullptr);
    const RawImageInfoBlock p = makePicture(0x40, c.cut, c.sub);
    deliverPicture(slot, p);
    callError(slot, QMX_CALL_DISCONNECT);
    ASSERT_EQ(relogin(slot), slot);
    ASSERT_EQ(fakeLive().logins.size(), 2u);
    const LoginBlock& b = lastBlock();
    EXPECT_EQ(b.nChannelGroup, c.expectedGroup) << c.type << "/" << c.cut;
    EXPECT_EQ(b.bReLogin, 1);
    EXPECT_EQ(b.bAudioChannel, 0);
    EXPECT_EQ(b.bPixelFormat, 0);
    EXPECT_EQ(b.bStreamFormat, c.type == 45 ? 0 : 2);
    EXPECT_STREQ(b.chHost, "127.0.0.1");
    EXPECT_STREQ(b.chPassword, "secret");
    EXPECT_EQ(b.wPort, 8080);
    EXPECT_EQ(b.bQuality, 0);  // the first login cleared the copy area
    LoginBlock expected{};
    std::strcpy(expected.chUser, "admin");
    std::strcpy(expected.chPassword, "secret");
    std::strcpy(expected.chHost, "127.0.0.1");
    expected.wPort = 8080;
    expected.bStreamFormat = c.type == 45 ? 0 : 2;
    expected.bPixelFormat = 0;
    expected.bReLogin = 1;
    expected.nChannelGroup = c.expectedGroup;
    EXPECT_EQ(std::memcmp(&b, &expected, sizeof(LoginBlock)), 0) << c.type << "/" << c.cut;
    ASSERT_EQ(Logout(static_cast<unsigned char>(slot)), 1);
  }
}

TEST_F(LiveHub, SlotLimits) {
  // Sixteen monitoring logins fill every slot; the seventeenth changes nothing.
  for (int i = 1; i <= kViewhubSlots; ++i) ASSERT_EQ(login(monitoringParams()), i);
  const size_t engineCalls = fakeLive().logins.size();
  EXPECT_EQ(login(monitoringParams()), 0);
  EXPECT_EQ(fakeLive().logins.size(), engineCalls);
  for (int i = 1; i <= kViewhubSlots; ++i) ASSERT_EQ(Logout(static_cast<unsigned char>(i)), 1);

  // Viewing logins get only channels the engine decodes.
  for (int i = 1; i <= 4; ++i) ASSERT_EQ(login(makeParams()), i);
  EXPECT_EQ(login(makeParams()), 0);
  EXPECT_EQ(fakeLive().logins.size(), engineCalls + 4);
  EXPECT_EQ(login(monitoringParams()), 5);
}

TEST_F(LiveHub, FailedFirstLoginEmptiesItsSlot) {
  struct Case {
    int result;
    int expected;
  } cases[] = {{-24, -24}, {-25, -25}, {0, 0}};
  for (const Case& c : cases) {
    fakeLive().onLogin = [&](long, LoginBlock& b) {
      b.nResult = c.result;
      return 0;
    };
    EXPECT_EQ(login(makeParams()), c.expected);
    EXPECT_EQ(GetLoginParams(1), nullptr);
    EXPECT_TRUE(fakeRecorder().inits.empty());
  }
  fakeLive().onLogin = nullptr;
  EXPECT_EQ(login(makeParams()), 1);
}

TEST_F(LiveHub, FailedReloginKeepsTheSession) {
  const int slot = login(makeParams());
  callError(slot, QMX_CALL_DISCONNECT);
  fakeLive().onLogin = [](long, LoginBlock& b) {
    b.nResult = -24;
    return 0;
  };
  EXPECT_EQ(relogin(slot), -24);
  ASSERT_NE(GetLoginParams(slot), nullptr);
  EXPECT_EQ(session(slot).bLost, 1);
  EXPECT_EQ(session(slot).bLoggedIn, 0);
  EXPECT_EQ(relogin(9), 0);  // an empty slot has nothing to log in again
}

TEST_F(LiveHub, AnswerFieldsReachSessionAndParams) {
  fakeLive().onLogin = [](long, LoginBlock& b) {
    b.wWebServer = 17;
    b.bMedia = 1;
    b.bAudioChannel = 2;
    b.nChannelGroup = 1;
    b.wImageWidth = 704;
    b.wImageHeight = 480;
    std::strcpy(b.chCapability, "1,0,3f,24");
    const uint8_t mac[6] = {0x00, 0x1A, 0x2B, 0xC3, 0xD4, 0xE5};
    std::memcpy(b.baMacAddress, mac, 6);
    std::strcpy(b.chDeviceTitle, "Front");
    return 1;
  };
  LoginParams p = makeParams();
  p.bMedia = 1;
  p.bAudioChannel = 0;
  int audioFirst = 1;
  const int slot = Login(0, nullptr, &p, audioFirst, 50);
  ASSERT_EQ(slot, 1);
  EXPECT_EQ(p.bAudioChannel, 2);
  EXPECT_EQ(p.bChannelGroup, 1);
  const ChannelSession& s = session(slot);
  EXPECT_EQ(s.wDeviceType, 17);
  EXPECT_EQ(s.dwCapability, 0x3F24u);
  EXPECT_EQ(s.bIntelligentVideo, 1);
  EXPECT_STREQ(s.chMac, "00:1a:2b:c3:d4:e5");
  EXPECT_EQ(s.dwImageWidth, 704u);
  EXPECT_EQ(s.bAudioChannel, 0);
  EXPECT_EQ(bHasAudio(slot), 1);
  EXPECT_EQ(viewhub::hub().audioChannel.load(), slot);
  void* block = nullptr;
  ASSERT_EQ(GetLoginGetParams(slot, &block), 1);
  EXPECT_STREQ(static_cast<LoginBlock*>(block)->chDeviceTitle, "Front");
  ASSERT_EQ(fakeRecorder().inits.size(), 1u);
  EXPECT_EQ(fakeRecorder().inits[0].ch, 1);
  EXPECT_EQ(fakeRecorder().inits[0].type, 17);
  EXPECT_EQ(fakeRecorder().inits[0].name, "127.0.0.1");

  StartRun(static_cast<unsigned char>(slot), nullptr, nullptr);
  ASSERT_EQ(fakeLive().avControls.size(), 1u);
  EXPECT_EQ(fakeLive().avControls[0].second, 3);  // video and audio

  // Other device types: "IVS" in the options text.
  fakeLive().onLogin = [](long, LoginBlock& b) {
    b.wWebServer = 24;
    std::strcpy(b.chPropertiesOption, "PTZ,IVS");
    return 1;
  };
  const int camera = login(makeParams());
  EXPECT_EQ(session(camera).dwCapability, 1u);
  EXPECT_EQ(session(camera).bIntelligentVideo, 1);
  EXPECT_EQ(bHasAudio(camera), 0);
}

TEST_F(LiveHub, ReloginReachingAnotherDeviceFails) {
  uint8_t macByte = 1;
  fakeLive().onLogin = [&](long, LoginBlock& b) {
    b.wWebServer = 17;
    b.bStreamFormat = 0;
    b.baMacAddress[5] = macByte;
    std::strcpy(b.chDeviceTitle, "Yard");
    return 1;
  };
  const int slot = login(makeParams());
  StartRun(static_cast<unsigned char>(slot), nullptr, nullptr);
  callError(slot, QMX_CALL_DISCONNECT);
  drain();
  ASSERT_EQ(relogin(slot), slot);  // same device
  const auto messages = drain();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].msg, WM_LIVE_LOGIN_STATE);
  EXPECT_EQ(messages[0].wParam, 0x20000u + slot);
  EXPECT_EQ(messages[0].lParam, slot);
  EXPECT_EQ(session(slot).bLoggedIn, 1);
  EXPECT_EQ(session(slot).bLost, 0);
  // The channel ran before it was lost: it runs again with its AV mode.
  EXPECT_EQ(session(slot).bStarted, 1);
  ASSERT_EQ(fakeLive().avControls.size(), 2u);
  EXPECT_EQ(fakeLive().avControls[1], std::make_pair(slot, 2));

  // Another device answers now: the channel is stopped again, the slot stays
  // lost under the first device's MAC, and the program hears it once.
  macByte = 2;
  callError(slot, QMX_CALL_DISCONNECT);
  drain();
  fakeLive().clearCalls();
  fakeLive().onLogin = [&](long, LoginBlock& b) {
    b.wWebServer = 17;
    b.baMacAddress[5] = macByte;
    return 1;
  };
  EXPECT_LE(relogin(slot), 0);
  EXPECT_LE(relogin(slot), 0);
  EXPECT_EQ(fakeLive().stops, (std::vector<int>{slot, slot}));
  const auto refused = drain();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].wParam, 0x10000u + slot);
  EXPECT_EQ(session(slot).bLost, 1);
  EXPECT_EQ(session(slot).bLoggedIn, 0);
  EXPECT_EQ(session(slot).bStarted, 0);
  EXPECT_STREQ(session(slot).chMac, "00:00:00:00:00:01");
  EXPECT_TRUE(fakeRecorder().resets.empty());

  macByte = 1;  // the first device is back
  EXPECT_EQ(relogin(slot), slot);
  EXPECT_EQ(session(slot).bStarted, 1);
}

TEST_F(LiveHub, MonitoringLoginKeepsAnEventRecordAndNoBlock) {
  const int slot = login(monitoringParams());
  ASSERT_EQ(slot, 1);
  void* block = reinterpret_cast<void*>(1);
  EXPECT_EQ(GetLoginGetParams(slot, &block), 0);
  const ChannelSession& s = session(slot);
  ASSERT_NE(s.pEventRecord, nullptr);
  const DeviceEventRecord zero{};
  EXPECT_EQ(std::memcmp(s.pEventRecord, &zero, sizeof(zero)), 0);
  EXPECT_EQ(s.pFrameSemaphore, nullptr);
  EXPECT_NE(s.pLoginSemaphore, nullptr);  // so Logout and the reconnect thread can wait on it
  EXPECT_EQ(lastBlock().nExConnectLevel, 1);
}

TEST_F(LiveHub, RecorderFeedWaitsForAKeyFrame) {
  struct Step {
    uint8_t kind;
    uint32_t typeWord;
    bool passes;
    uint8_t streamKind;  // the stream's kind/format code, as the engine fills it
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"MPEG-4",
       {{6, 0x8001, false, 4},
        {1, 4098, false, 4},
        {1, 4097, true, 4},
        {1, 4098, true, 4},
        {6, 0x8001, true, 4}}},
      {"MJPEG starts at once", {{2, 0, true, 3}, {2, 0, true, 3}}},
      {"H.264", {{3, 0x8000, false, 8}, {8, 4098, false, 8}, {8, 4097, true, 8}, {7, 0, true, 8}}},
      // A channel in audio-only mode sends no video that could end the wait:
      // its audio passes from the first frame.
      {"audio only", {{6, 0x8001, true, 6}, {6, 0x8001, true, 6}}},
      {"audio only of an H.264 stream", {{6, 0x8001, true, 0}, {6, 0x8001, true, 0}}},
  };
  for (const Case& c : cases) {
    fakeRecorder().reset();
    const int slot = login(makeParams());
    deliverBits(slot, makeFrame(1, 4097));  // before StartRun: nothing
    StartRun(static_cast<unsigned char>(slot), nullptr, nullptr);
    size_t expected = 0;
    for (const Step& s : c.steps) {
      BitsInfoBlock frame = makeFrame(s.kind, s.typeWord);
      frame.bKindFormat = s.streamKind;
      deliverBits(slot, frame);
      expected += s.passes;
      EXPECT_EQ(fakeRecorder().frames.size(), expected) << c.name;
    }
    Logout(static_cast<unsigned char>(slot));
  }
}

TEST_F(LiveHub, RecorderFeedGates) {
  const int slot = login(makeParams());
  StartRun(static_cast<unsigned char>(slot), nullptr, nullptr);
  BitsInfoBlock noWidth = makeFrame(1, 4097);
  noWidth.wWidth = 0;
  deliverBits(slot, noWidth);
  BitsInfoBlock noData = makeFrame(1, 4097);
  noData.pData = nullptr;
  deliverBits(slot, noData);
  SetTestMode(1);
  deliverBits(slot, makeFrame(1, 4097));
  SetTestMode(0);
  EXPECT_TRUE(fakeRecorder().frames.empty());

  // Video frames carry their alarm and motion bytes; audio the last video pair.
  deliverBits(slot, makeFrame(1, 4097, 1, 0));
  deliverBits(slot, makeFrame(6, 0x8001, 0, 1));
  deliverBits(slot, makeFrame(1, 4098, 0, 1));
  ASSERT_EQ(fakeRecorder().frames.size(), 3u);
  EXPECT_EQ(fakeRecorder().frames[0].flags[0], 1);
  EXPECT_EQ(fakeRecorder().frames[0].flags[1], 0);
  EXPECT_EQ(fakeRecorder().frames[1].flags[0], 1);
  EXPECT_EQ(fakeRecorder().frames[1].flags[1], 0);
  EXPECT_EQ(fakeRecorder().frames[2].flags[1], 1);
  EXPECT_EQ(fakeRecorder().frames[0].ch, slot);

  callError(slot, QMX_CALL_DISCONNECT);
  deliverBits(slot, makeFrame(1, 4097));
  EXPECT_EQ(fakeRecorder().frames.size(), 3u);  // a lost channel feeds nothing
}

TEST_F(LiveHub, FrameInfoBlockOfALivePicture) {
  fakeLive().onLogin = [](long, LoginBlock& b) {
    b.wWebServer = 24;  // a single camera
    b.nDisplayCovert = 0x101;
    return 1;
  };
  const int slot = login(makeParams());
  FrameSink sink;
  CallbackPair pair{reinterpret_cast<void*>(&FrameSink::onFrame), &sink};
  StartRun(static_cast<unsigned char>(slot), &pair, nullptr);
  const RawImageInfoBlock p = makePicture(0x00, 0, 0);
  deliverPicture(slot, p);
  ASSERT_EQ(sink.frames.size(), 1u);
  const FrameInfoBlock& f = sink.frames[0];
  for (const auto& title : f.chTitles) EXPECT_EQ(title[0], '\0');
  EXPECT_EQ(f.pImage, g_pixels);
  EXPECT_EQ(f.wWidth, 352);
  EXPECT_EQ(f.wHeight, 240);
  EXPECT_EQ(f.wCovertMask, 0x0005);  // neither 0x80 nor 0x40 set
  EXPECT_EQ(f.wSecondMask, 0x0100);
  EXPECT_EQ(f.bDisplayValue, 0x01);
  EXPECT_EQ(f.bStreamStatus, 0x33);
  EXPECT_EQ(f.bChannel, slot);
  EXPECT_EQ(f.bFrameRate, 29);
  EXPECT_EQ(f.bPlayPercent, 0);
  EXPECT_EQ(f.nPlaySeconds, 0);
  EXPECT_EQ(f.stDeviceTime.wYear, 2024);
  EXPECT_EQ(f.stDeviceTime.wMinute, 9);
  EXPECT_EQ(session(slot).dwImageWidth, 352u);

  const RawImageInfoBlock covered = makePicture(0x40, 0, 0);
  deliverPicture(slot, covered);
  EXPECT_EQ(sink.frames.back().wCovertMask, 0);  // a single camera with 0x40: no mask
}

TEST_F(LiveHub, PicturesOutsideDeliveryAreDropped) {
  const int slot = login(makeParams());
  FrameSink sink;
  CallbackPair pair{reinterpret_cast<void*>(&FrameSink::onFrame), &sink};
  const RawImageInfoBlock p = makePicture();
  deliverPicture(slot, p);  // before StartRun
  StartRun(static_cast<unsigned char>(slot), &pair, nullptr);
  LiveSpeedModify(1);
  deliverPicture(slot, p);
  LiveSpeedModify(0);
  RawImageInfoBlock empty = makePicture();
  empty.nHeight = 0;
  deliverPicture(slot, empty);
  deliverPicture(7, p);  // empty slot
  EXPECT_TRUE(sink.frames.empty());
  deliverPicture(slot, p);
  EXPECT_EQ(sink.frames.size(), 1u);
  // Monitoring logins have no block copy: no pictures.
  const int monitor = login(monitoringParams());
  FrameSink other;
  CallbackPair otherPair{reinterpret_cast<void*>(&FrameSink::onFrame), &other};
  StartRun(static_cast<unsigned char>(monitor), &otherPair, nullptr);
  deliverPicture(monitor, p);
  EXPECT_TRUE(other.frames.empty());
}

TEST_F(LiveHub, DisplayStateMessages) {
  struct Step {
    uint8_t status;
    int cut;
    int sub;
    bool refreshFirst;
    std::vector<uintptr_t> posted;  // wParams of 2029
    uint8_t cameraShown;
  };
  struct Case {
    const char* name;
    uint16_t type;
    std::vector<Step> steps;
  } cases[] = {
      {"recorder",
       17,
       {
           {0x00, 0, 0, false, {2}, 0},     // first picture without 0x40
           {0x42, 0, 0, false, {3, 5}, 2},  // camera 2 takes PTZ, flag set
           {0x42, 0, 0, false, {}, 2},      // nothing changed
           {0x44, 0, 0, false, {3}, 4},     // another PTZ camera
           {0x43, 0, 0, false, {3}, 0},     // camera 3 takes no PTZ
           {0xC0, 0, 0, false, {}, 0},      // several cameras
           {0xC0, 0, 0, true, {3}, 0},      // LiveUpdateStatus(slot, 0)
           {0x5F, 0, 0, false, {}, 0},      // camera 31: beyond the table
       }},
      {"multi-channel stream",
       45,
       {
           {0x00, 0, 2, false, {3}, 2},  // no 5 or 2 for these types
           {0x40, 0, 2, false, {}, 2},
           {0x00, 1, 0, false, {3}, 2},  // multi-view: PTZ camera gone
           {0x00, 0, 3, false, {3}, 0},  // one camera again, without PTZ
       }},
      {"legacy recorder", 8, {{0x00, 0, 0, false, {}, 0}, {0x42, 0, 0, false, {}, 0}}},
      {"type 31", 31, {{0x00, 0, 0, false, {}, 0}}},
      {"camera", 24, {{0x00, 0, 0, false, {}, 0}}},
  };
  for (const Case& c : cases) {
    fakeLive().onLogin = [&](long, LoginBlock& b) {
      b.wWebServer = c.type;
      b.nCameraCount = 16;
      b.cameras[1].bProtocol = 8;   // camera 2 takes PTZ
      b.cameras[3].bProtocol = 29;  // camera 4 too
      return 1;
    };
    const int slot = login(makeParams());
    StartRun(static_cast<unsigned char>(slot), nullptr, nullptr);
    drain();
    int n = 0;
    for (const Step& s : c.steps) {
      if (s.refreshFirst) LiveUpdateStatus(static_cast<unsigned char>(slot), 0);
      const RawImageInfoBlock p = makePicture(s.status, s.cut, s.sub);
      deliverPicture(slot, p);
      std::vector<uintptr_t> posted;
      for (const platform::Message& m : drain()) {
        EXPECT_EQ(m.msg, WM_LIVE_CHANNEL_STATE);
        EXPECT_EQ(m.lParam, slot);
        posted.push_back(m.wParam);
      }
      EXPECT_EQ(posted, s.posted) << c.name << " step " << n;
      EXPECT_EQ(session(slot).bCameraShown, s.cameraShown) << c.name << " step " << n;
      ++n;
    }
    Logout(static_cast<unsigned char>(slot));
  }
}

TEST_F(LiveHub, CallErrorCodes) {
  struct Case {
    const char* name;
    long code;
    bool message;
    uintptr_t wParamBase;
    bool lParamIsSlot;
    bool lost;
  } cases[] = {
      {"disconnect", QMX_CALL_DISCONNECT, true, 0x10000, true, true},
      {"adjust connect", QMX_CALL_ADJUST_CONNECT, false, 0, false, true},
      {"timeout", QMX_CALL_TIMEOUT5S, false, 0, false, false},
      {"lifetime end", QMX_CALL_LIFETIME_END, true, 0x80000, false, false},
      {"monitoring disconnect", QMX_CALL_VIRIDARIDUVE_DISCONNECT, false, 0, false, true},
      {"unknown code", -99, false, 0, false, false},
  };
  for (const Case& c : cases) {
    LoginParams p = makeParams();
    p.bTransport = 1;
    fakeLive().onLogin = [](long, LoginBlock& b) {
      b.bTransport = 1;
      return 1;
    };
    const int slot = login(p);
    StartRun(static_cast<unsigned char>(slot), nullptr, nullptr);
    viewhub::hub().wakeEvent->reset();
    drain();
    callError(slot, c.code);
    const auto messages = drain();
    ASSERT_EQ(messages.size(), c.message ? 1u : 0u) << c.name;
    if (c.message) {
      EXPECT_EQ(messages[0].msg, WM_LIVE_LOGIN_STATE) << c.name;
      EXPECT_EQ(messages[0].wParam, c.wParamBase + slot) << c.name;
      EXPECT_EQ(messages[0].lParam, c.lParamIsSlot ? slot : 0) << c.name;
    }
    const ChannelSession& s = session(slot);
    EXPECT_EQ(s.bLost, c.lost) << c.name;
    EXPECT_EQ(s.bLoggedIn, !c.lost) << c.name;
    EXPECT_EQ(s.bStarted, !c.lost) << c.name;
    EXPECT_EQ(viewhub::hub().lostFlags[slot], c.lost) << c.name;
    EXPECT_EQ(viewhub::hub().wakeEvent->isSet(), c.lost) << c.name;
    EXPECT_EQ(s.bTransport, c.code == QMX_CALL_ADJUST_CONNECT ? 0 : 1) << c.name;
    ASSERT_EQ(Logout(static_cast<unsigned char>(slot)), 1);
    EXPECT_EQ(viewhub::hub().lostCount.load(), 0) << c.name;
  }
}

TEST_F(LiveHub, DisconnectOfASingleCameraWaitsForAKeyFrameAgain) {
  fakeLive().onLogin = [](long, LoginBlock& b) {
    b.wWebServer = 24;
    return 1;
  };
  const int slot = login(makeParams());
  StartRun(static_cast<unsigned char>(slot), nullptr, nullptr);
  deliverBits(slot, makeFrame(1, 4097));
  EXPECT_EQ(session(slot).bKeyFrameWait, 0);
  callError(slot, QMX_CALL_DISCONNECT);
  EXPECT_EQ(session(slot).bKeyFrameWait, 1);
}

TEST_F(LiveHub, EventsOfClosingOrEmptySlotsAreIgnored) {
  for (long code : {QMX_CALL_DISCONNECT, QMX_CALL_LIFETIME_END, QMX_CALL_ADJUST_CONNECT})
    callError(3, code);
  EXPECT_TRUE(drain().empty());
  EXPECT_FALSE(viewhub::hub().wakeEvent->isSet());

  const int slot = login(makeParams());
  flag(session(slot).bClosing) = 1;
  callError(slot, QMX_CALL_DISCONNECT);
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(session(slot).bLost, 0);
  flag(session(slot).bClosing) = 0;

  // Without a message window nothing is posted, but the channel is still lost.
  LiveRegisterMsgHwnd(nullptr);
  callError(slot, QMX_CALL_DISCONNECT);
  EXPECT_EQ(session(slot).bLost, 1);
  LiveRegisterMsgHwnd(&queue);
  EXPECT_TRUE(drain().empty());
}

// Holds the engine's login of one channel until the test lets it go, as a
// device that is slow to answer does.
struct HeldLogin {
  std::mutex mutex;
  std::condition_variable changed;
  bool entered = false;
  bool released = false;
  // Holds the first login only; later ones go through.
  void hold() {
    std::unique_lock lock(mutex);
    if (entered) return;
    entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  }
  void waitEntered() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return entered; });
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
};

// A monitor login still waiting on its device has slot 1 while a live login
// of the same device starts. A logout of slot 1 in that time (a number left
// over from an earlier session) ends nothing: the live login gets a slot of
// its own, each login keeps its own slot, and each ends with its own logout.
TEST_F(LiveHub, ALoginStillWaitingOnItsDeviceKeepsItsSlot) {
  HeldLogin held;
  fakeLive().onLogin = [&](long channel, LoginBlock&) {
    if (channel == 1) held.hold();
    return 1;
  };
  int monitor = -1;
  std::thread monitorLogin([&] { monitor = login(monitoringParams()); });
  held.waitEntered();
  EXPECT_EQ(Logout(1), 0);
  EXPECT_EQ(GetLoginParams(1), nullptr) << "no session there yet";
  const int view = login(makeParams());
  held.release();
  monitorLogin.join();
  ASSERT_EQ(monitor, 1);
  ASSERT_EQ(view, 2);
  EXPECT_TRUE(fakeLive().stops.empty());
  EXPECT_EQ(session(monitor).dwConnectMode, 1u);
  EXPECT_EQ(session(view).dwConnectMode, 0u);

  FrameSink sink;
  CallbackPair pair{reinterpret_cast<void*>(&FrameSink::onFrame), &sink};
  StartRun(static_cast<unsigned char>(view), &pair, nullptr);
  deliverPicture(view, makePicture());
  ASSERT_EQ(sink.frames.size(), 1u);
  EXPECT_EQ(Logout(static_cast<unsigned char>(view)), 1);
  deliverPicture(view, makePicture());
  EXPECT_EQ(sink.frames.size(), 1u) << "no picture after the view's logout";
  EXPECT_EQ(Logout(static_cast<unsigned char>(monitor)), 1);
  EXPECT_EQ(fakeLive().stops, (std::vector<int>{view, monitor}));
}

// The library closes while a login waits on its device: the login's engine
// channel goes again once the device answers, and the login gives no slot.
TEST_F(LiveHub, ALoginThatEndsAfterTheCloseStopsItsChannel) {
  HeldLogin held;
  fakeLive().onLogin = [&](long, LoginBlock&) {
    held.hold();
    return 1;
  };
  int slot = -1;
  std::thread viewLogin([&] { slot = login(makeParams()); });
  held.waitEntered();
  LiveDllClose();
  held.release();
  viewLogin.join();
  EXPECT_EQ(slot, 0);
  EXPECT_EQ(fakeLive().stops, std::vector<int>{1});
  EXPECT_EQ(GetLoginParams(1), nullptr);
}

// A registration made while the event callback runs waits for it: once it
// returns, the callback it replaced has ended and is not called again, so its
// owner may go.
TEST_F(LiveHub, AnEventCallbackHasEndedWhenItsReplacementIsRegistered) {
  const int monitor = login(monitoringParams());
  // While the callback runs, another thread registers a replacement: its
  // registration returns only once the callback has ended.
  struct Probe {
    std::mutex mutex;
    std::condition_variable changed;
    int calls = 0;
    bool registering = false;  // mutex
    bool returned = false;     // mutex
    bool callbackRunning = false;
    bool returnedWhileRunning = false;
    std::thread registrar;
    static void onEvent(int, void* user, int) {
      auto* self = static_cast<Probe*>(user);
      ++self->calls;
      std::unique_lock hold(self->mutex);
      self->callbackRunning = true;
      self->registrar = std::thread([self] {
        {
          std::lock_guard lock(self->mutex);
          self->registering = true;
        }
        self->changed.notify_all();
        CallbackPair none{nullptr, nullptr};
        LiveRegCallback(0, &none, nullptr);
        std::lock_guard lock(self->mutex);
        self->returned = true;
        self->returnedWhileRunning = self->callbackRunning;
        self->changed.notify_all();
      });
      self->changed.wait(hold, [self] { return self->registering; });
      // A registration that does not wait for this callback returns at once;
      // one that waits is still waiting when this bound ends.
      self->changed.wait_for(hold, std::chrono::milliseconds(300),
                             [self] { return self->returned; });
      self->callbackRunning = false;
    }
  } probe;
  CallbackPair pair{reinterpret_cast<void*>(&Probe::onEvent), &probe};
  LiveRegCallback(0, &pair, nullptr);
  const char* event = "Status=normal\nTime=2024/01/02 03:04:05\nChannel=0x1\n";
  std::thread engineThread([&] { callError(monitor, QMX_CALL_VIRIDARIDUVE_GOLIVE, event); });
  engineThread.join();
  ASSERT_EQ(probe.calls, 1);
  ASSERT_TRUE(probe.registrar.joinable());
  probe.registrar.join();
  EXPECT_TRUE(probe.returned);
  EXPECT_FALSE(probe.returnedWhileRunning) << "the registration came back during the callback";
  // The replacement (no callback) is the one called now.
  callError(monitor, QMX_CALL_VIRIDARIDUVE_GOLIVE, event);
  EXPECT_EQ(probe.calls, 1);
}

TEST_F(LiveHub, DeviceEventsOfMonitoringLogins) {
  EventSink events;
  CallbackPair pair{reinterpret_cast<void*>(&EventSink::onEvent), &events};
  LiveRegCallback(0, &pair, nullptr);

  const int normal = login(makeParams());
  callError(normal, QMX_CALL_VIRIDARIDUVE_GOLIVE,
            "Status=normal\nTime=2024/01/02 03:04:05\nChannel=0x3\n");
  EXPECT_TRUE(events.slots.empty());
  EXPECT_TRUE(drain().empty());

  const int monitor = login(monitoringParams());
  callError(monitor, QMX_CALL_VIRIDARIDUVE_GOLIVE,
            "Status=normal\nTime=2024/01/02 03:04:05\nChannel=0x3\n");
  ASSERT_EQ(events.slots.size(), 1u);
  EXPECT_EQ(events.slots[0], monitor);
  auto messages = drain();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].msg, WM_DEVICE_EVENT);
  EXPECT_EQ(messages[0].wParam, static_cast<uintptr_t>(monitor));
  auto* first = reinterpret_cast<DeviceEventRecord*>(messages[0].lParam);
  ASSERT_NE(first, nullptr);
  EXPECT_NE(first, session(monitor).pEventRecord);  // the receiver's own copy

  // The next event (with a time that is no date) and a logout leave the copy alone.
  callError(monitor, QMX_CALL_VIRIDARIDUVE_GOLIVE,
            "Status=normal\nTime=2024/13/02 03:04:05\nChannel=0x8\n");
  ASSERT_EQ(Logout(static_cast<unsigned char>(monitor)), 1);
  EXPECT_EQ(first->stTime.wYear, 2024);
  EXPECT_EQ(first->stTime.wSecond, 5);
  EXPECT_EQ(first->wChannelMask, 3);
  EXPECT_EQ(first->bMaskValid, 1);
  messages = drain();
  ASSERT_EQ(messages.size(), 1u);
  auto* second = reinterpret_cast<DeviceEventRecord*>(messages[0].lParam);
  EXPECT_EQ(second->wChannelMask, 8);
  EXPECT_EQ(second->bMaskValid, 0);  // the event time failed the date check
  std::free(first);
  std::free(second);
}

TEST_F(LiveHub, LogAndSearchLists) {
  ListSink sink;
  CallbackPair pair{reinterpret_cast<void*>(&ListSink::onList), &sink};
  auto log = std::make_unique<LogList>();
  *log = LogList{};
  NetworkBkList search{};
  const char* logPage = "Current.Count=1\nPercent=100\n1 2 2024/01/02 03:04:05 0 admin\n";
  const char* searchPage = "Current.Count=1\nPercent=10\nALARM 2 2024/01/02 03:04:05\n";

  const int slot = login(makeParams());
  callError(slot, QMX_CALL_LOG_LIST, logPage);  // nothing registered yet
  LiveRegCallback(2, &pair, log.get());
  LiveRegCallback(1, &pair, &search);
  callError(9, QMX_CALL_LOG_LIST, logPage);  // no such slot
  EXPECT_TRUE(sink.lists.empty());
  callError(slot, QMX_CALL_LOG_LIST, logPage);
  callError(0, QMX_CALL_SEARCH_LIST, searchPage);
  ASSERT_EQ(sink.lists.size(), 2u);
  EXPECT_EQ(sink.lists[0], log.get());
  EXPECT_EQ(sink.lists[1], &search);
  EXPECT_EQ(log->nCount, 1);
  ASSERT_NE(log->apEntries[0], nullptr);
  EXPECT_EQ(log->apEntries[0]->nCode, 2);
  EXPECT_EQ(search.list.nPercent, 10);
  ASSERT_NE(search.list.pHead, nullptr);
  EXPECT_EQ(search.list.pHead->nChannel, 2);
  std::free(log->apEntries[0]);
  std::free(search.list.pHead);

  // A null pair clears the list callback and the buffer is still taken.
  NetworkBkList other{};
  LiveRegCallback(1, nullptr, &other);
  EXPECT_EQ(viewhub::hub().listCallback.pfn, nullptr);
  EXPECT_EQ(viewhub::hub().searchList, &other);
  callError(0, QMX_CALL_SEARCH_LIST, searchPage);
  EXPECT_EQ(sink.lists.size(), 2u);
  EXPECT_EQ(other.list.pHead, nullptr);
}

TEST_F(LiveHub, ListCallbackMayRegisterAgain) {
  struct Once {
    int calls = 0;
    static void onList(void* user, void*) {
      ++static_cast<Once*>(user)->calls;
      LiveRegCallback(1, nullptr, nullptr);  // the dialog is done with the list
    }
  } once;
  CallbackPair pair{reinterpret_cast<void*>(&Once::onList), &once};
  NetworkBkList list{};
  LiveRegCallback(1, &pair, &list);
  const char* page = "Current.Count=1\nALARM 1 2024/01/02 03:04:05\n";
  callError(0, QMX_CALL_SEARCH_LIST, page);
  callError(0, QMX_CALL_SEARCH_LIST, page);
  EXPECT_EQ(once.calls, 1);
  std::free(list.list.pHead);
}

TEST_F(LiveHub, LogoutAndSmallExports) {
  EXPECT_EQ(Logout(1), 0);
  EXPECT_EQ(bHasAudio(1), 0);
  EXPECT_EQ(LiveImageFlip(1, 1), 0);
  void* out = nullptr;
  EXPECT_EQ(GetLoginGetParams(1, &out), 0);
  EXPECT_EQ(GetLoginParams(0), nullptr);
  EXPECT_EQ(GetLoginParams(17), nullptr);

  const int slot = login(makeParams());
  EXPECT_EQ(LiveImageFlip(static_cast<unsigned char>(slot), 1), 1);
  fakeLive().extraResult = 0;
  EXPECT_EQ(LiveImageFlip(static_cast<unsigned char>(slot), 0), 0);
  EXPECT_EQ(session(slot).bImageFlip, 1);  // the refused flip is not stored
  fakeLive().extraResult = 1;
  StartRun(static_cast<unsigned char>(slot), nullptr, nullptr);
  ASSERT_GE(fakeLive().extras.size(), 3u);
  EXPECT_EQ(fakeLive().extras.back().type, 5);
  EXPECT_EQ(fakeLive().extras.back().value, 1);  // the stored flip is sent again

  long count = 0;
  EXPECT_EQ(LiveSearchBroadcast(nullptr, count), 1);
  EXPECT_EQ(count, 2);
  fakeLive().searchResult = 0;
  EXPECT_EQ(LiveSearchBroadcast(nullptr, count), 0);
  uint8_t src[12], dst[12];
  EXPECT_EQ(LiveResizeImage(src, 2, 2, dst, 2, 2), 1);
  EXPECT_EQ(fakeLive().resizeArgs, (std::vector<long>{1, 1, 2, 2, 2, 2}));
  EXPECT_EQ(LiveGetExtraInfo(1), nullptr);
  EXPECT_EQ(SetServerExtraParam(1, 1, nullptr), 0);

  EXPECT_EQ(Logout(static_cast<unsigned char>(slot)), 1);
  EXPECT_EQ(fakeLive().stops, std::vector<int>{slot});
  EXPECT_EQ(GetLoginParams(slot), nullptr);
  EXPECT_EQ(Logout(static_cast<unsigned char>(slot)), 0);

  // A lost channel is no longer in the engine: Logout does not stop it.
  const int lost = login(makeParams());
  callError(lost, QMX_CALL_DISCONNECT);
  EXPECT_EQ(Logout(static_cast<unsigned char>(lost)), 1);
  EXPECT_EQ(fakeLive().stops.size(), 1u);
}

TEST_F(LiveHub, CloseKeepsTheEngineForALaterInitial) {
  const int slot = login(makeParams());
  callError(login(makeParams()), QMX_CALL_DISCONNECT);
  LiveDllClose();
  EXPECT_EQ(fakeLive().stops, std::vector<int>{slot});  // logged-in and lost slots logged out
  EXPECT_EQ(GetLoginParams(slot), nullptr);
  int unused = 0;
  LoginParams p = makeParams();
  EXPECT_EQ(Login(0, nullptr, &p, unused, 0), 0);  // closed: no engine
  ASSERT_EQ(LiveDllInitial(nullptr, nullptr, &engine()), 1);
  EXPECT_EQ(fakeLive().initialCalls, 2);
  EXPECT_EQ(login(makeParams()), 1);
}

TEST_F(LiveHub, LogoutWaitsForAPictureInDelivery) {
  const int slot = login(makeParams());
  struct Slow {
    std::atomic<int> entered{0};
    std::atomic<int> after{0};
    std::atomic<bool> loggedOut{false};
    static void onFrame(void* user, FrameInfoBlock*) {
      auto* self = static_cast<Slow*>(user);
      if (self->loggedOut) ++self->after;
      ++self->entered;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  } slow;
  CallbackPair pair{reinterpret_cast<void*>(&Slow::onFrame), &slow};
  StartRun(static_cast<unsigned char>(slot), &pair, nullptr);
  std::atomic<bool> stop{false};
  std::thread compose([&] {
    const RawImageInfoBlock p = makePicture();
    while (!stop) QMX_GetRawImage(static_cast<unsigned char>(slot), reinterpret_cast<long>(&p), 0);
  });
  while (slow.entered == 0) std::this_thread::yield();
  EXPECT_EQ(Logout(static_cast<unsigned char>(slot)), 1);
  slow.loggedOut = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stop = true;
  compose.join();
  EXPECT_EQ(slow.after.load(), 0);
}

TEST_F(LiveHub, ConcurrentLoginsNeverShareASlot) {
  std::vector<std::thread> threads;
  std::vector<int> slots(12);
  for (int i = 0; i < 12; ++i) {
    threads.emplace_back([&, i] { slots[i] = login(monitoringParams()); });
  }
  for (auto& t : threads) t.join();
  std::sort(slots.begin(), slots.end());
  for (int i = 0; i < 12; ++i) EXPECT_EQ(slots[i], i + 1);
}

}  // namespace
