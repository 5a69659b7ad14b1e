// Shared pieces of the Capturehub tests: a temporary folder, a fixed clock and
// frames shaped like the ones Streamcore hands over.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "capturehub/capturehub.h"
#include "capturehub/recorder_slot.h"
#include "platform/text/text.h"
#include "recfile/recording_reader.h"
#include "streamcore/streamcore.h"

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "capturehub-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    if (made) path = made;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

inline platform::SystemTime& testClock() {
  static platform::SystemTime t{};
  return t;
}
inline platform::SystemTime readTestClock() {
  return testClock();
}

// 2010-04-14 (a Wednesday) 07:22:52.
inline constexpr platform::SystemTime kClock{2010, 4, 3, 14, 7, 22, 52, 0};
// The device clock two seconds behind it.
inline constexpr platform::SystemTime kDeviceTime{2010, 4, 3, 14, 7, 22, 50, 0};

struct FrameSpec {
  uint8_t streamKind = 7;  // H.264 video only
  uint8_t frameKind = 8;   // H.264
  uint32_t type = 4097;
  uint32_t timeStamp = 0;
  uint32_t length = 100;
  uint16_t width = 640, height = 480;
  uint8_t channel = 1;
  uint8_t quality = 5;
  uint8_t vloss = 0, alarm = 0, motion = 0, interlaced = 0;
  int32_t compose2Field = 0;
  bool deviceTime = false;
  const char* tag = "560";
  uint8_t seed = 0;  // varies the payload bytes
};

inline std::vector<uint8_t> payloadOf(const FrameSpec& s) {
  std::vector<uint8_t> p(s.length);
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 7 + s.seed + 1);
  return p;
}

inline BitsInfoBlock blockOf(const FrameSpec& s, const std::vector<uint8_t>& payload) {
  BitsInfoBlock b{};
  b.pData = payload.data();
  b.dwLength = s.length;
  std::memcpy(b.chModelTag, s.tag, std::min<size_t>(4, std::strlen(s.tag)));
  b.bQuality = s.quality;
  b.bVlossFlag = s.vloss;
  b.bMotionFlag = s.motion;
  b.bAlarmFlag = s.alarm;
  b.bDeviceTimeValid = s.deviceTime ? 1 : 0;
  if (s.deviceTime) b.stDeviceTime = kDeviceTime;
  b.bCodecClass = s.frameKind;
  b.bKindFormat = s.streamKind;
  b.bInterlaced = s.interlaced;
  b.wWidth = s.width;
  b.wHeight = s.height;
  b.dwTimeStamp = s.timeStamp;
  b.dwFrameType = s.type;
  b.nCompose2Field = s.compose2Field;
  b.nSubChannel = s.channel;
  return b;
}

inline void feedWith(int ch, const FrameSpec& s, const std::vector<uint8_t>& payload,
                     unsigned char markB = 0, unsigned char markA = 0) {
  BitsInfoBlock b = blockOf(s, payload);
  unsigned char flags[2] = {markB, markA};
  Get_BitsImage_Handle(ch, const_cast<uint8_t*>(payload.data()), &b, flags);
}

inline void feed(int ch, const FrameSpec& s, unsigned char markB = 0, unsigned char markA = 0) {
  feedWith(ch, s, payloadOf(s), markB, markA);
}

class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path.empty());
    testClock() = kClock;
    capturehub::library().clock = &readTestClock;
    useFolder(dir.path);
    ASSERT_EQ(RecInitial(1, 40, "192.168.1.10", nullptr, 0), 1);
  }
  void TearDown() override {
    RecDllClose();
    RecSetWinceRam(0);
    capturehub::library().clock = &platform::localTime;
  }
  void useFolder(const fs::path& folder) {
    const std::u16string wide = platform::utf8ToUtf16(folder.string());
    ASSERT_EQ(RecDllInitial(nullptr, wide.c_str()), 1);
  }
  // Stream files of the folder, by name.
  std::vector<fs::path> streams(const fs::path& folder) const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(folder))
      if (e.path().extension() == ".qmx") out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<fs::path> streams() const { return streams(dir.path); }
  static fs::path indexOf(fs::path stream) { return stream.replace_extension(".idx"); }

  TempDir dir;
};

// Every index record points at the frame of the same sequence, and the stream
// holds nothing beyond whole frames.
inline void expectPairConsistent(const fs::path& stream, size_t* frames = nullptr) {
  const testreader::StreamFile s = testreader::readStream(stream);
  ASSERT_TRUE(s.headerOk) << stream << ": " << s.error;
  EXPECT_EQ(s.error, "") << stream;
  fs::path index = stream;
  index.replace_extension(".idx");
  size_t tail = 0;
  const auto entries = testreader::readIndex(index, 0, &tail);
  EXPECT_EQ(tail, 0u);
  ASSERT_EQ(entries.size(), s.frames.size()) << stream;
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].sequence, i + 1);
    EXPECT_EQ(entries[i].offset, s.frames[i].offset);
    EXPECT_EQ(s.frames[i].get(0x1), i + 1);
  }
  if (frames) *frames = s.frames.size();
}
