// Viewhub over the real live engine, logged in to the device simulator on
// loopback (HTTP and RTSP on one port).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "capturehub/capturehub.h"
#include "platform/msg/msg.h"
#include "platform/text/text.h"
#include "platform/time/time.h"
#include "recfile/recording_reader.h"
#include "streamcore/login_block.h"
#include "streamcore/protocol_devsim.h"
#include "viewhub/channel_session.h"
#include "viewhub/viewhub.h"

namespace {

using protocol_test::DevSim;

// The test hands Viewhub an engine of its own so that it can end the engine's
// threads at the end: Viewhub never does, and threads still waiting on the
// platform's waits when the process exits would keep it from ending.
CQMX_LIVE& engine() {
  static CQMX_LIVE object;
  return object;
}

bool waitUntil(const std::function<bool()>& done, int realMs) {
  for (int i = 0; i < realMs / 5; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

LoginParams paramsFor(uint16_t port, uint32_t connectMode) {
  LoginParams p{};
  p.bChannelGroup = connectMode ? 0 : 1;
  p.bStreamFormat = 2;
  p.bAudioChannel = 1;
  p.wPort = port;
  p.dwConnectMode = connectMode;
  std::strcpy(p.chHost, "127.0.0.1");
  std::strcpy(p.chUser, "admin");
  std::strcpy(p.chPassword, "1234");
  return p;
}

// Ends Viewhub and the engine's threads also when a test stops early.
class ViewhubDevsim : public ::testing::Test {
 protected:
  void TearDown() override {
    LiveDllClose();
    engine().QMX_Exit();
    LiveRegisterMsgHwnd(nullptr);
    platform::setTimeScale(1.0);
  }
};

TEST_F(ViewhubDevsim, RefusedLoginReturnsTheEnginesReason) {
  DevSim sim;
  ASSERT_NE(sim.port(), 0);
  ASSERT_EQ(LiveDllInitial(nullptr, nullptr, &engine()), 1);
  LoginParams p = paramsFor(sim.port(), 0);
  std::strcpy(p.chPassword, "wrong");
  int audioFirst = 0;
  const int result = Login(0, nullptr, &p, audioFirst, 0);
  EXPECT_LT(result, 0);
  EXPECT_EQ(GetLoginParams(1), nullptr);
}

struct Frames {
  std::mutex mutex;
  std::vector<FrameInfoBlock> got;
  static void onFrame(void* user, FrameInfoBlock* frame) {
    auto* self = static_cast<Frames*>(user);
    std::lock_guard lock(self->mutex);
    self->got.push_back(*frame);
  }
  size_t count() {
    std::lock_guard lock(mutex);
    return got.size();
  }
};

TEST_F(ViewhubDevsim, LiveViewRecordingAndLostConnection) {
  // A recorder with one H.264 stream (type 17), pictures of 352 x 240.
  auto sim = std::make_unique<DevSim>(std::vector<std::string>{
      "login.fields.Product-ID-Minor=560",
      R"(capability={"Video.Format":"H264,MPEG4","Video.Format.Default":"H264"})",
      R"(rtsp={"width":352,"height":240})"});
  ASSERT_NE(sim->port(), 0);
  const std::filesystem::path folder = protocol_test::makeTempDir("viewhub_rec");
  const std::u16string wideFolder = platform::utf8ToUtf16(folder.string());
  ASSERT_EQ(RecDllInitial(nullptr, wideFolder.c_str()), 1);
  // The engine's 18-second silence rule runs in a few seconds.
  platform::setTimeScale(4.0);

  ASSERT_EQ(LiveDllInitial(nullptr, nullptr, &engine()), 1);
  platform::MessageQueue queue;
  LiveRegisterMsgHwnd(&queue);

  LoginParams p = paramsFor(sim->port(), 0);
  int audioFirst = 0;
  const int slot = Login(0, nullptr, &p, audioFirst, 0);
  ASSERT_EQ(slot, 1);
  void* answer = nullptr;
  ASSERT_EQ(GetLoginGetParams(slot, &answer), 1);
  const auto* block = static_cast<const LoginBlock*>(answer);
  EXPECT_EQ(block->wWebServer, 17);
  EXPECT_STREQ(block->chDeviceTitle, "Front Gate");
  const auto* session = static_cast<const uint8_t*>(GetLoginParams(slot));
  ASSERT_NE(session, nullptr);
  EXPECT_STREQ(reinterpret_cast<const char*>(session + offsetof(LoginParams, chMac)),
               "00:0f:7c:12:34:56");

  ASSERT_EQ(StartRecord(slot, 0), 1);
  Frames frames;
  CallbackPair pair{reinterpret_cast<void*>(&Frames::onFrame), &frames};
  StartRun(static_cast<unsigned char>(slot), &pair, nullptr);
  ASSERT_TRUE(waitUntil([&] { return frames.count() >= 20; }, 20000));
  {
    std::lock_guard lock(frames.mutex);
    for (const FrameInfoBlock& f : frames.got) {
      EXPECT_EQ(f.wWidth, 352);
      EXPECT_EQ(f.wHeight, 240);
      EXPECT_EQ(f.bChannel, slot);
      EXPECT_NE(f.pImage, nullptr);
      for (const auto& title : f.chTitles) EXPECT_EQ(title[0], '\0');
    }
  }

  // The compressed frames went into the recording.
  char16_t path[260] = {};
  ASSERT_EQ(GetFileName(slot, path), 1);
  ASSERT_EQ(EndRecord(slot, 0, 1), 1);
  const std::filesystem::path streamFile = platform::utf16ToUtf8(path);
  std::filesystem::path indexFile = streamFile;
  indexFile.replace_extension(".idx");
  const testreader::StreamFile recording = testreader::readStream(streamFile);
  ASSERT_TRUE(recording.headerOk);
  EXPECT_EQ(recording.error, "");
  EXPECT_GE(recording.frames.size(), 5u);
  const std::vector<testreader::IndexEntry> index = testreader::readIndex(indexFile);
  ASSERT_EQ(index.size(), recording.frames.size());
  EXPECT_EQ(index.front().type, 4097u);  // the recording starts at a key frame

  // The simulator stops: the program hears of the lost connection.
  sim.reset();
  platform::Message m{};
  bool lost = false;
  while (!lost && queue.take(m, 30000))
    lost = m.msg == WM_LIVE_LOGIN_STATE && m.wParam == 0x10000u + slot;
  EXPECT_TRUE(lost);
  EXPECT_EQ(m.lParam, slot);
  // The message goes out first, then the channel is marked lost.
  auto* lostSession = static_cast<viewhub::ChannelSession*>(GetLoginParams(slot));
  EXPECT_TRUE(waitUntil([&] { return viewhub::flag(lostSession->bLost).load() == 1; }, 5000));

  EXPECT_EQ(Logout(static_cast<unsigned char>(slot)), 1);
  RecDllClose();
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

}  // namespace
