// Local recording through Capturehub's exports, checked with the independent
// reader of recfile/recording_reader.h.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "capturehub_test_support.h"
#include "platform/log/log.h"

namespace {

using testreader::Bytes;

Bytes range(const Bytes& b, size_t at, size_t n) {
  return Bytes(b.begin() + at, b.begin() + at + n);
}

TEST_F(RecorderTest, OneFrameRecordingHasGoldenBytes) {
  ASSERT_EQ(StartRecord(1, 0), 1);
  FrameSpec s;
  s.timeStamp = 1000;
  s.deviceTime = true;
  feed(1, s, 0x11, 0x22);
  ASSERT_EQ(EndRecord(1, 0, 1), 1);

  ASSERT_EQ(streams().size(), 1u);
  EXPECT_EQ(streams()[0].filename(), "20100414072252_1.qmx");
  const Bytes file = testreader::slurp(streams()[0]);
  ASSERT_EQ(file.size(), 94u + 42u + 100u);
  const Bytes header = {
      0x4D, 0x51, 0x5C, 0x00, '5',  '6',  '0',  0x00,                          // magic, 92, tag
      0xDA, 0x07, 0x04, 0x00, 0x03, 0x00, 0x0E, 0x00, 0x07, 0x00, 0x16, 0x00,  // device start
      0x32, 0x00, 0x00, 0x00,                                                  //
      0xDA, 0x07, 0x04, 0x00, 0x03, 0x00, 0x0E, 0x00, 0x07, 0x00, 0x16, 0x00,  // creation
      0x34, 0x00, 0x00, 0x00,                                                  //
      0xE8, 0x03, 0x00, 0x00, 0xE8, 0x03, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,  // first, last, count
      0x00, 0x00, 0x00, 0x00, 0x26, 0x00, 0x07, 0x01,  // address, 38, kind, 1
      0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
      0,    0,    0,    0,                             // no name
      0x12, 0x00, 0x00, 0x00,                          // extension flags
      0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00,  // wrap point
      0x00, 0x00, 0x00, 0x00,                          // duration
      0xFF, 0xFF};
  EXPECT_EQ(range(file, 0, 94), header);
  const Bytes frameHeader = {0xFF, 0x3D, 0x00, 0xE0,  // mask
                             0x01, 0x00, 0x00, 0x00,  // sequence
                             0x64, 0x00, 0x00, 0x00,  // length
                             0x80, 0x02, 0xE0, 0x01,  // 640 x 480
                             0xE8, 0x03, 0x00, 0x00,  // time stamp
                             0x01, 0x05, 0x08,        // channel, stream byte, kind
                             0xCC, 0xEB, 0x6F, 0xCF,  // local time, seconds since 1900
                             0x00, 0x00, 0x00,        // frame byte, flag bits A and B
                             0xCA, 0xEB, 0x6F, 0xCF,  // device time
                             0x4D, 0x51, 0x28, 0x00,  // magic, header length 40
                             0x8B, 0x0B,              // checksum of bytes 0-37
                             0xFF, 0xFF};
  EXPECT_EQ(range(file, 94, 42), frameHeader);
  EXPECT_EQ(range(file, 136, 100), payloadOf(s));

  const Bytes index = testreader::slurp(indexOf(streams()[0]));
  const Bytes record = {
      0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x5E, 0x00, 0x00, 0x00,  // 0, 1, offset 94
      0x01, 0x10, 0x00, 0x00,                                                  // key frame
      0xDA, 0x07, 0x04, 0x00, 0x03, 0x00, 0x0E, 0x00, 0x07, 0x00, 0x16, 0x00,  // arrival time
      0x34, 0x00, 0x00, 0x00,                                                  //
      0x11, 0x22, 0x01, 0x00};                                                 // flag pair, channel
  EXPECT_EQ(index, record);

  // The same bytes through the reader: the 16-bit sum rule and the header length.
  const auto stream = testreader::readStream(streams()[0]);
  ASSERT_TRUE(stream.headerOk);
  ASSERT_EQ(stream.frames.size(), 1u);
  EXPECT_EQ(stream.frames[0].headerBytes, 42u);
  EXPECT_EQ(stream.frames[0].get(0x40000000), 40u);
}

// Frame times in seconds since 1900 fit 32 bits until early 2036; outside
// that range the field says "no time" with 0 instead of wrapping.
TEST(RecorderTimes, SecondsSince1900AndItsLimits) {
  struct Case {
    platform::SystemTime time;
    uint32_t seconds;
  } cases[] = {
      {{1900, 1, 1, 1, 0, 0, 0, 0}, 0u},
      {{1900, 1, 1, 1, 0, 0, 1, 999}, 1u},
      {{2000, 1, 6, 1, 0, 0, 0, 0}, 3155673600u},
      {{2010, 4, 3, 14, 7, 22, 52, 0}, 0xCF6FEBCCu},
      {{2036, 2, 4, 7, 6, 28, 15, 0}, 0xFFFFFFFFu},
      {{2036, 2, 4, 7, 6, 28, 16, 0}, 0u},
      {{1899, 12, 0, 31, 23, 59, 59, 0}, 0u},
      {{9999, 12, 5, 31, 0, 0, 0, 0}, 0u},
  };
  for (const Case& c : cases)
    EXPECT_EQ(recfile::secondsSince1900(c.time), c.seconds)
        << c.time.wYear << "-" << c.time.wMonth << "-" << c.time.wDay << " " << c.time.wHour << ":"
        << c.time.wMinute << ":" << c.time.wSecond;
}

TEST_F(RecorderTest, ModelTagChoosesTheWrapPoint) {
  struct Case {
    const char* tag;
    uint32_t wrap;
  } cases[] = {{"842", 47721858u}, {"560", 0xFFFFFFFFu}, {"847K", 0xFFFFFFFFu}};
  for (const Case& c : cases) {
    ASSERT_EQ(StartRecord(1, 0), 1);
    FrameSpec s;
    s.tag = c.tag;
    feed(1, s);
    ASSERT_EQ(EndRecord(1, 0, 1), 1);
    testClock().wSecond++;
  }
  const auto files = streams();
  ASSERT_EQ(files.size(), 3u);
  for (size_t i = 0; i < files.size(); ++i) {
    const auto s = testreader::readStream(files[i]);
    EXPECT_EQ(s.header.tag, cases[i].tag);
    EXPECT_EQ(s.header.wrap, cases[i].wrap) << cases[i].tag;
    EXPECT_EQ(s.header.wrapPad, 0u);
    // No device time in these frames: zero start time and a 0 device-time field.
    EXPECT_TRUE(s.header.deviceStart.zero());
    ASSERT_EQ(s.frames.size(), 1u);
    EXPECT_EQ(s.frames[0].get(0x2000), 0u);
  }
}

// Which frames may open a file, by stream kind.
TEST_F(RecorderTest, FileStartsOnlyAtAFrameThatFitsTheStreamKind) {
  struct Case {
    const char* what;
    uint8_t streamKind;
    std::vector<std::pair<uint8_t, uint32_t>> frames;  // frame kind, type word
    size_t firstKept;                                  // index of the first recorded frame
  } cases[] = {
      {"H.264 waits for a key frame", 7, {{8, 4098}, {8, 4098}, {8, 4097}, {8, 4098}}, 2},
      {"MPEG-4 waits for a key frame", 1, {{1, 4098}, {1, 4097}, {1, 4098}}, 1},
      {"H.264 with audio skips audio first", 8, {{6, 0x8001}, {8, 4097}, {6, 0x8001}}, 1},
      {"MJPEG starts at once", 0, {{2, 0}, {2, 0}}, 0},
      {"MJPEG with audio needs a picture first", 3, {{6, 0x8001}, {2, 0}, {6, 0x8001}}, 1},
      {"audio only takes any frame", 6, {{6, 0x8001}, {6, 0x8001}}, 0},
  };
  for (const Case& c : cases) {
    TempDir folder;
    useFolder(folder.path);
    ASSERT_EQ(RecInitial(1, 40, "cam", nullptr, 0), 1);
    ASSERT_EQ(StartRecord(1, 0), 1);
    uint32_t ts = 0;
    for (auto [kind, type] : c.frames) {
      FrameSpec s;
      s.streamKind = c.streamKind;
      s.frameKind = kind;
      s.type = type;
      s.timeStamp = ts += 40;
      feed(1, s);
    }
    ASSERT_EQ(EndRecord(1, 0, 1), 1);
    const auto files = streams(folder.path);
    ASSERT_EQ(files.size(), 1u) << c.what;
    size_t n = 0;
    expectPairConsistent(files[0], &n);
    EXPECT_EQ(n, c.frames.size() - c.firstKept) << c.what;
    const auto s = testreader::readStream(files[0]);
    ASSERT_FALSE(s.frames.empty()) << c.what;
    EXPECT_EQ(s.frames[0].get(0x10), 40u * (c.firstKept + 1)) << c.what;
    EXPECT_EQ(s.header.firstTimeStamp, 40u * (c.firstKept + 1)) << c.what;
    const auto index = testreader::readIndex(indexOf(files[0]));
    for (size_t i = 0; i < index.size(); ++i)
      EXPECT_EQ(index[i].type, c.frames[c.firstKept + i].second) << c.what;
    RecDllClose();
  }
}

TEST_F(RecorderTest, DurationAddsVideoStepsAndCountsJumpsAs33) {
  struct Case {
    const char* what;
    std::vector<std::pair<uint8_t, uint32_t>> frames;  // frame kind, time stamp
    uint32_t duration;
  } cases[] = {
      {"40 ms steps", {{8, 0}, {8, 40}, {8, 80}}, 80},
      {"a jump above 30000 counts 33", {{8, 0}, {8, 40}, {8, 40040}}, 73},
      {"exactly 30000 counts as it is", {{8, 1000}, {8, 31000}}, 30000},
      {"a step backwards counts its size", {{8, 1000}, {8, 960}}, 40},
      {"audio frames do not count", {{8, 0}, {6, 500}, {8, 40}, {6, 900}}, 40},
      {"one frame", {{8, 5000}}, 0},
  };
  for (const Case& c : cases) {
    TempDir folder;
    useFolder(folder.path);
    ASSERT_EQ(RecInitial(1, 40, "cam", nullptr, 0), 1);
    ASSERT_EQ(StartRecord(1, 0), 1);
    for (auto [kind, ts] : c.frames) {
      FrameSpec s;
      s.streamKind = 8;
      s.frameKind = kind;
      s.type = kind == 8 ? 4097 : 0x8001;
      s.timeStamp = ts;
      feed(1, s);
    }
    ASSERT_EQ(EndRecord(1, 0, 1), 1);
    const auto files = streams(folder.path);
    ASSERT_EQ(files.size(), 1u);
    const auto s = testreader::readStream(files[0]);
    EXPECT_EQ(s.header.duration, c.duration) << c.what;
    EXPECT_EQ(s.header.frameCount, c.frames.size()) << c.what;
    EXPECT_EQ(s.header.firstTimeStamp, c.frames.front().second) << c.what;
    EXPECT_EQ(s.header.lastTimeStamp, c.frames.back().second) << c.what;
    RecDllClose();
  }
}

TEST_F(RecorderTest, StreamKindChangeSplitsIntoANewPairWithoutTouchingTheOld) {
  ASSERT_EQ(StartRecord(1, 0), 1);
  FrameSpec s;  // video only
  for (uint32_t ts : {0u, 40u, 80u}) {
    s.timeStamp = ts;
    s.type = ts == 0 ? 4097 : 4098;
    feed(1, s);
  }
  // Audio switched on: the next frame belongs to a stream of another kind.
  s.streamKind = 8;
  s.type = 4098;
  s.timeStamp = 120;
  feed(1, s);  // a P-frame cannot open the new file
  s.type = 4097;
  s.timeStamp = 160;
  feed(1, s);
  ASSERT_EQ(EndRecord(1, 0, 1), 1);

  // Both pairs were opened within the same second: the second has a name of
  // its own instead of writing over the first.
  const auto files = streams();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].filename(), "20100414072252_1.qmx");
  EXPECT_EQ(files[1].filename(), "20100414072252_1_1.qmx");
  const auto first = testreader::readStream(files[0]);
  const auto second = testreader::readStream(files[1]);
  EXPECT_EQ(first.header.kind, 7);
  EXPECT_EQ(first.header.frameCount, 3u);
  EXPECT_EQ(first.header.lastTimeStamp, 80u);
  EXPECT_EQ(first.header.duration, 80u);
  EXPECT_EQ(second.header.kind, 8);
  EXPECT_EQ(second.header.frameCount, 1u);
  EXPECT_EQ(second.header.firstTimeStamp, 160u);
  expectPairConsistent(files[0]);
  expectPairConsistent(files[1]);
}

// The header is written when the first frame arrives, even one that cannot
// open the file; when the stream changes kind before a frame is kept, the
// header must still name the kind of the frames the file holds (playback
// turns audio on by it).
TEST_F(RecorderTest, StreamKindChangeBeforeTheFirstKeptFrameReachesTheHeader) {
  ASSERT_EQ(StartRecord(1, 0), 1);
  FrameSpec s;  // H.264 video only
  s.type = 4098;
  feed(1, s);        // skipped, but the header is written now
  s.streamKind = 8;  // audio switched on
  s.type = 4097;
  s.timeStamp = 40;
  feed(1, s);
  FrameSpec audio = s;
  audio.frameKind = 6;
  audio.type = 0x8001;
  feed(1, audio);
  ASSERT_EQ(EndRecord(1, 0, 1), 1);
  const auto files = streams();
  ASSERT_EQ(files.size(), 1u);
  size_t n = 0;
  expectPairConsistent(files[0], &n);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(testreader::readStream(files[0]).header.kind, 8);
}

TEST_F(RecorderTest, SmallMemorySwitchSplitsAt32MiB) {
  RecSetWinceRam(1);
  ASSERT_EQ(StartRecord(1, 0), 1);
  FrameSpec s;
  s.length = 140000;
  std::vector<uint8_t> payload = payloadOf(s);
  // 94 + n x 140042 first reaches 32 MiB at n = 240.
  for (uint32_t i = 0; i < 250; ++i) {
    s.timeStamp = i * 40;
    s.type = i % 25 == 0 ? 4097 : 4098;
    payload[0] = static_cast<uint8_t>(i);
    feedWith(1, s, payload);
  }
  ASSERT_EQ(EndRecord(1, 0, 1), 1);
  const auto files = streams();
  ASSERT_EQ(files.size(), 2u);
  size_t first = 0, second = 0;
  expectPairConsistent(files[0], &first);
  expectPairConsistent(files[1], &second);
  EXPECT_EQ(first, 240u);
  EXPECT_GE(fs::file_size(files[0]), 32u << 20);
  // Frames 240-249 are P-frames: the second file has its header but waits for
  // a key frame.
  EXPECT_EQ(second, 0u);
  EXPECT_EQ(fs::file_size(files[1]), 94u);
}

TEST_F(RecorderTest, LargeSplitSizeKeepsOnePairUpTo200MiB) {
  RecSetWinceRam(0);
  ASSERT_EQ(StartRecord(1, 0), 1);
  FrameSpec s;
  s.length = 143318;  // 143,360-byte records
  const std::vector<uint8_t> payload = payloadOf(s);
  // 94 + n x 143360 first reaches 200 MiB at n = 1463; every frame is a key
  // frame, so the frames after the split open the next pair at once.
  for (uint32_t i = 0; i < 1465; ++i) {
    s.timeStamp = i * 40;
    feedWith(1, s, payload);
    if (i == 1461) {
      ASSERT_EQ(streams().size(), 1u) << "split before 200 MiB";
    }
  }
  ASSERT_EQ(EndRecord(1, 0, 1), 1);
  const auto files = streams();
  ASSERT_EQ(files.size(), 2u);
  const auto first = testreader::readStream(files[0]);
  EXPECT_EQ(first.error, "");
  EXPECT_EQ(first.frames.size(), 1463u);
  EXPECT_EQ(first.header.frameCount, 1463u);
  EXPECT_GE(first.fileBytes, 200u << 20);
  EXPECT_EQ(testreader::readStream(files[1]).frames.size(), 2u);
}

TEST_F(RecorderTest, EndRecordFlags) {
  struct Case {
    int freeSlot, updateHeader;
  } cases[] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
  for (const Case& c : cases) {
    TempDir folder;
    useFolder(folder.path);
    ASSERT_EQ(RecInitial(1, 40, "cam", nullptr, 0), 1);
    ASSERT_EQ(StartRecord(1, 0), 1);
    FrameSpec s;
    s.timeStamp = 100;
    feed(1, s);
    s.type = 4098;
    s.timeStamp = 140;
    feed(1, s);
    EXPECT_EQ(IsRecording(1), 1);
    ASSERT_EQ(EndRecord(1, c.freeSlot, c.updateHeader), 1);
    EXPECT_EQ(IsRecording(1), 0);
    // Freeing keeps the slot itself (a later login reuses it) but clears its
    // initialised flag.
    ASSERT_NE(capturehub::slotOf(1), nullptr);
    EXPECT_EQ(capturehub::slotOf(1)->initialised, c.freeSlot ? 0 : 1);
    char16_t name[260] = {};
    EXPECT_EQ(GetFileName(1, name), 0);

    const auto files = streams(folder.path);
    ASSERT_EQ(files.size(), 1u);
    const auto h = testreader::readStream(files[0]).header;
    EXPECT_EQ(h.frameCount, 2u);
    EXPECT_EQ(h.lastTimeStamp, c.updateHeader ? 140u : 0u);
    EXPECT_EQ(h.duration, 40u);

    // Frames after the end reach no file, and the slot can record again.
    feed(1, s);
    EXPECT_EQ(fs::file_size(files[0]), 94u + 2 * 142u);
    testClock().wSecond++;
    ASSERT_EQ(StartRecord(1, 0), 1);
    ASSERT_EQ(EndRecord(1, 1, 1), 1);
    testClock().wSecond--;
    RecDllClose();
  }
}

TEST_F(RecorderTest, VideoLossFrameKeepsSixBytesAndItsLength) {
  struct Case {
    uint8_t vloss, alarm, motion;
    uint8_t eventBits;
    uint32_t length;
  } cases[] = {
      {1, 0, 0, 1, 100}, {0, 1, 0, 2, 100}, {0, 0, 1, 4, 100}, {1, 1, 1, 7, 100}, {1, 0, 0, 1, 4}};
  ASSERT_EQ(StartRecord(1, 0), 1);
  std::vector<FrameSpec> sent;
  for (const Case& c : cases) {
    FrameSpec s;
    s.streamKind = 0;  // MJPEG, so every frame may be first
    s.frameKind = 2;
    s.type = 0;
    s.vloss = c.vloss;
    s.alarm = c.alarm;
    s.motion = c.motion;
    s.length = c.length;
    s.compose2Field = 1;
    s.interlaced = 1;
    s.seed = static_cast<uint8_t>(sent.size());
    feed(1, s);
    sent.push_back(s);
  }
  ASSERT_EQ(EndRecord(1, 0, 1), 1);
  const auto files = streams();
  ASSERT_EQ(files.size(), 1u);
  expectPairConsistent(files[0]);
  const auto stream = testreader::readStream(files[0]);
  ASSERT_EQ(stream.frames.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& f = stream.frames[i];
    EXPECT_EQ(f.get(0x800), cases[i].eventBits);
    EXPECT_EQ(f.get(0x1000), 3u);  // fields to weave, interlaced
    ASSERT_EQ(f.length, cases[i].length);
    Bytes expected = payloadOf(sent[i]);
    if (cases[i].vloss)
      std::fill(expected.begin() + std::min<size_t>(6, expected.size()), expected.end(), 0);
    EXPECT_EQ(f.payload, expected) << i;
  }
}

TEST_F(RecorderTest, OversizedPayloadIsRefusedWhole) {
  ASSERT_EQ(StartRecord(1, 0), 1);
  FrameSpec s;
  s.length = capturehub::kMaxPayload;
  s.timeStamp = 0;
  feed(1, s);
  // The frame claims more than the buffer holds while its data is short: it
  // must be refused before any of it is read.
  s.length = capturehub::kMaxPayload + 1;
  s.timeStamp = 40;
  feedWith(1, s, std::vector<uint8_t>(16, 0xEE));
  s.length = 10;
  s.timeStamp = 80;
  feed(1, s);
  ASSERT_EQ(EndRecord(1, 0, 1), 1);
  size_t n = 0;
  expectPairConsistent(streams()[0], &n);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(fs::file_size(streams()[0]), 94u + 42u + capturehub::kMaxPayload + 42u + 10u);
}

// A key frame the recorder cannot write is reported, and the predicted frames
// that refer to it are not written without it: the file goes on at the next
// key frame. Audio frames between them are kept.
TEST_F(RecorderTest, UnwritableKeyFrameIsReportedAndItsPredictedFramesWait) {
  std::vector<std::string> lines;
  std::mutex linesLock;
  platform::setTraceSink([&](std::string_view line) {
    std::lock_guard<std::mutex> hold(linesLock);
    lines.emplace_back(line);
  });
  ASSERT_EQ(StartRecord(1, 0), 1);
  struct Step {
    uint32_t type;
    uint32_t length;
    bool kept;
  };
  const Step steps[] = {
      {4097, 3000, true},
      {4098, 500, true},
      {4097, capturehub::kMaxPayload + 1, false},  // too large
      {4098, 500, false},
      {0x8001, 160, true},  // audio goes on
      {4098, 500, false},
      {4097, 3000, true},
      {4098, 500, true},
  };
  std::vector<uint32_t> keptTimes;
  for (size_t i = 0; i < std::size(steps); ++i) {
    FrameSpec f;
    f.streamKind = 8;  // H.264 with audio
    f.frameKind = steps[i].type == 0x8001 ? 6 : 8;
    f.type = steps[i].type;
    f.length = steps[i].length;
    f.timeStamp = static_cast<uint32_t>(i) * 40;
    f.seed = static_cast<uint8_t>(i);
    if (steps[i].length > capturehub::kMaxPayload)
      feedWith(1, f, std::vector<uint8_t>(16, 0xEE));
    else
      feed(1, f);
    if (steps[i].kept) keptTimes.push_back(f.timeStamp);
  }
  platform::setTraceSink(nullptr);
  ASSERT_EQ(EndRecord(1, 0, 1), 1);

  ASSERT_EQ(streams().size(), 1u);
  size_t n = 0;
  expectPairConsistent(streams()[0], &n);
  const auto stream = testreader::readStream(streams()[0]);
  ASSERT_EQ(stream.frames.size(), keptTimes.size());
  for (size_t i = 0; i < keptTimes.size(); ++i)
    EXPECT_EQ(stream.frames[i].get(0x10), keptTimes[i]) << i;
  const auto index = testreader::readIndex(indexOf(streams()[0]));
  ASSERT_EQ(index.size(), 5u);
  EXPECT_EQ(index[3].type, 4097u);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("not recorded"), std::string::npos) << lines[0];

  // The export that writes a frame says so too.
  ASSERT_EQ(RecInitial(1, 40, "cam", nullptr, 0), 1);
  testClock().wSecond++;
  ASSERT_EQ(StartRecord(1, 0), 1);
  FrameSpec key;
  feed(1, key);
  const capturehub::SlotRef slot = capturehub::slotOf(1);
  ASSERT_NE(slot, nullptr);
  std::vector<uint8_t> big(16, 0xEE);
  {
    std::lock_guard<std::mutex> hold(slot->lock);
    slot->frame.dwTypeWord = 4097;
    slot->frame.dwLength = capturehub::kMaxPayload + 1;
  }
  EXPECT_EQ(RecordUsual(1, big.data()), 0);
  EXPECT_EQ(EndRecord(1, 0, 1), 1);
}

TEST_F(RecorderTest, FileNameQueriesFollowTheRecording) {
  char16_t name[260] = {};
  EXPECT_EQ(GetFileName(1, name), 0);
  ASSERT_EQ(StartRecord(1, 0), 1);
  ASSERT_EQ(GetFileName(1, name), 1);
  const std::string path = platform::utf16ToUtf8(name);
  EXPECT_EQ(path, (dir.path / "20100414072252_1.qmx").string());
  EXPECT_TRUE(fs::exists(path));

  std::u16string upper = name;
  for (char16_t& c : upper)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  struct Case {
    std::u16string path;
    int expected;
  } cases[] = {
      {name, 1},
      {upper, 1},
      {std::u16string(name) + u"x", 0},
      {platform::utf8ToUtf16((dir.path / "20100414072253_1.qmx").string()), 0},
      {u"", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(IsFileRecord(c.path.c_str()), c.expected) << platform::utf16ToUtf8(c.path);

  ASSERT_EQ(EndRecord(1, 0, 1), 1);
  EXPECT_EQ(IsFileRecord(name), 0);
}

TEST_F(RecorderTest, ReopeningInTheSameSecondNeverDestroysARecording) {
  // A stranger's file already holds the first name; a recording of the same
  // second exists too. Neither may be changed, and no new file keeps a tail.
  const Bytes stranger(5000, 0xAB);
  {
    int fd = ::open((dir.path / "20100414072252_1.idx").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, stranger.data(), stranger.size()), 5000);
    ::close(fd);
  }
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(StartRecord(1, 0), 1);
    FrameSpec s;
    s.length = 50 + round;
    feed(1, s);
    ASSERT_EQ(EndRecord(1, 0, 1), 1);
  }
  EXPECT_EQ(testreader::slurp(dir.path / "20100414072252_1.idx"), stranger);
  EXPECT_FALSE(fs::exists(dir.path / "20100414072252_1.qmx"));
  const auto files = streams();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].filename(), "20100414072252_1_1.qmx");
  EXPECT_EQ(files[1].filename(), "20100414072252_1_2.qmx");
  for (size_t i = 0; i < 2; ++i) {
    expectPairConsistent(files[i]);
    EXPECT_EQ(fs::file_size(files[i]), 94u + 42u + 50u + i);
  }
}

TEST_F(RecorderTest, RecordingNeedsAFolderAndAShortPath) {
  useFolder(dir.path / "missing");
  ASSERT_EQ(RecInitial(1, 40, "cam", nullptr, 0), 1);
  EXPECT_EQ(StartRecord(1, 0), 0);
  EXPECT_EQ(IsRecording(1), 0);

  // A stream path of 260 characters or more is refused; the name adds 21
  // ("/20100414072252_1.qmx") to the folder.
  auto folderOfLength = [&](size_t n) {
    fs::path folder = dir.path / std::string(n - dir.path.string().size() - 1, 'd');
    fs::create_directories(folder);
    return folder;
  };
  useFolder(folderOfLength(238));
  ASSERT_EQ(RecInitial(1, 40, "cam", nullptr, 0), 1);
  EXPECT_EQ(StartRecord(1, 0), 1);
  EXPECT_EQ(EndRecord(1, 0, 0), 1);
  const fs::path tooLong = folderOfLength(239);
  useFolder(tooLong);
  ASSERT_EQ(RecInitial(1, 40, "cam", nullptr, 0), 1);
  EXPECT_EQ(StartRecord(1, 0), 0);
  EXPECT_TRUE(fs::is_empty(tooLong));
}

// A second StartRecord, FreeRes during a recording and a repeated
// RecDllInitial each leave the files closed cleanly, never half written or
// still open behind a forgotten slot.
TEST_F(RecorderTest, SlotLifeCallsDuringARecordingKeepItsFilesWhole) {
  FrameSpec s;
  ASSERT_EQ(StartRecord(1, 0), 1);
  feed(1, s);
  testClock().wSecond++;
  EXPECT_EQ(StartRecord(1, 0), 1);  // already recording: the running pair goes on
  s.type = 4098;
  s.timeStamp = 40;
  feed(1, s);
  ASSERT_EQ(streams().size(), 1u);
  const fs::path first = streams()[0];

  FreeRes(1, 1);
  EXPECT_EQ(IsRecording(1), 0);
  char16_t name[260];
  EXPECT_EQ(GetFileName(1, name), 0);
  s.timeStamp = 80;
  feed(1, s);
  size_t n = 0;
  expectPairConsistent(first, &n);
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(testreader::readStream(first).header.frameCount, 2u);

  ASSERT_EQ(RecInitial(1, 40, "cam", nullptr, 0), 1);
  ASSERT_EQ(StartRecord(1, 0), 1);
  s.type = 4097;
  feed(1, s);
  useFolder(dir.path);  // initialising again closes the slot and its files
  EXPECT_EQ(IsRecording(1), 0);
  EXPECT_EQ(capturehub::slotOf(1), nullptr);
  const auto files = streams();
  ASSERT_EQ(files.size(), 2u);
  expectPairConsistent(files[1], &n);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(testreader::readStream(files[1]).header.frameCount, 1u);
}

TEST_F(RecorderTest, ReLoginWithAnotherDeviceSplitsARunningRecording) {
  ASSERT_EQ(StartRecord(1, 0), 1);
  FrameSpec s;
  feed(1, s);
  RecReset(1, 41, "other", 0);
  s.timeStamp = 40;
  feed(1, s);
  ASSERT_EQ(EndRecord(1, 0, 1), 1);
  EXPECT_EQ(streams().size(), 2u);
}

TEST_F(RecorderTest, ChannelsOutsideOneToFourFindNoSlot) {
  for (int ch : {0, 5, -1}) {
    char16_t name[260];
    EXPECT_EQ(RecInitial(ch, 40, "cam", nullptr, 0), 0);
    EXPECT_EQ(StartRecord(ch, 0), 0);
    EXPECT_EQ(EndRecord(ch, 1, 1), 0);
    EXPECT_EQ(IsRecording(ch), 0);
    EXPECT_EQ(GetFileName(ch, name), 0);
    EXPECT_EQ(RecordFirstTime(ch), 0);
    EXPECT_EQ(RecordUsual(ch, nullptr), 0);
    feed(ch, FrameSpec{});
  }
  // Slot 2 was never initialised.
  EXPECT_EQ(StartRecord(2, 0), 0);
  EXPECT_TRUE(fs::is_empty(dir.path));
}

TEST_F(RecorderTest, FourChannelsRecordSideBySide) {
  for (int ch = 2; ch <= 4; ++ch) ASSERT_EQ(RecInitial(ch, 40, "cam", nullptr, 0), 1);
  for (int ch = 1; ch <= 4; ++ch) ASSERT_EQ(StartRecord(ch, 0), 1);
  for (uint32_t i = 0; i < 10; ++i)
    for (int ch = 1; ch <= 4; ++ch) {
      FrameSpec s;
      s.channel = static_cast<uint8_t>(ch);
      s.timeStamp = i * 40;
      s.length = 100 * ch;
      s.type = i == 0 ? 4097 : 4098;
      feed(ch, s);
    }
  for (int ch = 1; ch <= 4; ++ch) ASSERT_EQ(EndRecord(ch, 1, 1), 1);
  const auto files = streams();
  ASSERT_EQ(files.size(), 4u);
  for (int ch = 1; ch <= 4; ++ch) {
    const fs::path path = dir.path / ("20100414072252_" + std::to_string(ch) + ".qmx");
    size_t n = 0;
    expectPairConsistent(path, &n);
    EXPECT_EQ(n, 10u);
    const auto s = testreader::readStream(path);
    EXPECT_EQ(s.frames[3].get(0x20), static_cast<uint32_t>(ch));
    EXPECT_EQ(s.frames[3].length, 100u * ch);
  }
}

// The decoders deliver a 256-line picture as 240 lines, but a recording keeps
// the coded stream: its frames carry the size the stream gave.
TEST_F(RecorderTest, PictureSizeIsTheCodedSize) {
  const std::pair<uint16_t, uint16_t> sizes[] = {{320, 256}, {1280, 256}, {352, 240}, {704, 576}};
  ASSERT_EQ(StartRecord(1, 0), 1);
  uint32_t ts = 0;
  for (auto [w, h] : sizes) {
    FrameSpec s;
    s.width = w;
    s.height = h;
    s.timeStamp = ts += 40;
    feed(1, s);
  }
  ASSERT_EQ(EndRecord(1, 0, 1), 1);
  const auto stream = testreader::readStream(streams()[0]);
  ASSERT_EQ(stream.frames.size(), std::size(sizes));
  for (size_t i = 0; i < std::size(sizes); ++i) {
    EXPECT_EQ(stream.frames[i].get(0x4), sizes[i].first) << i;
    EXPECT_EQ(stream.frames[i].get(0x8), sizes[i].second) << i;
  }
}

TEST_F(RecorderTest, AudioFramesKeepTheirOwnTypeWordInTheIndex) {
  ASSERT_EQ(StartRecord(1, 0), 1);
  FrameSpec video;
  video.streamKind = 8;
  feed(1, video);
  FrameSpec audio = video;
  audio.frameKind = 6;
  audio.type = 0x1234;  // whatever the frame record carried
  audio.width = audio.height = 0;
  feed(1, audio);
  ASSERT_EQ(EndRecord(1, 0, 1), 1);
  const auto index = testreader::readIndex(indexOf(streams()[0]));
  ASSERT_EQ(index.size(), 2u);
  EXPECT_EQ(index[1].type, 0x1234u);
  const auto s = testreader::readStream(streams()[0]);
  EXPECT_EQ(s.frames[1].mask, 0xE0003DFFu);
  EXPECT_EQ(s.frames[1].get(0x80), 6u);
}

}  // namespace

namespace {

TEST_F(RecorderTest, SplitThatCannotOpenANewPairStopsWithTheOldPairComplete) {
  const fs::path folder = dir.path / "rec";
  fs::create_directories(folder);
  useFolder(folder);
  ASSERT_EQ(RecInitial(1, 40, "cam", nullptr, 0), 1);
  ASSERT_EQ(StartRecord(1, 0), 1);
  FrameSpec s;
  for (uint32_t ts : {0u, 40u}) {
    s.timeStamp = ts;
    feed(1, s);
  }
  // The folder goes away under the open files; the split has nowhere to go.
  const fs::path moved = dir.path / "moved";
  fs::rename(folder, moved);
  s.streamKind = 8;
  s.timeStamp = 80;
  feed(1, s);
  EXPECT_EQ(IsRecording(1), 0);
  char16_t name[260];
  EXPECT_EQ(GetFileName(1, name), 0);
  EXPECT_FALSE(fs::exists(folder));

  const auto files = streams(moved);
  ASSERT_EQ(files.size(), 1u);
  size_t n = 0;
  expectPairConsistent(files[0], &n);
  EXPECT_EQ(n, 2u);
  const auto h = testreader::readStream(files[0]).header;
  EXPECT_EQ(h.frameCount, 2u);
  EXPECT_EQ(h.lastTimeStamp, 40u);
  // Ending afterwards changes nothing.
  EXPECT_EQ(EndRecord(1, 0, 1), 1);
  EXPECT_EQ(testreader::readStream(files[0]).header.frameCount, 2u);
}

// Frames arrive on the compose thread while the window thread starts and
// stops recording: every pair left behind must read back whole.
TEST_F(RecorderTest, StartAndEndWhileFramesArrive) {
  std::atomic<bool> done{false};
  std::thread compose([&] {
    FrameSpec s;
    s.length = 2000;
    const std::vector<uint8_t> payload = payloadOf(s);
    for (uint32_t i = 0; !done; ++i) {
      s.timeStamp = i * 40;
      s.type = i % 5 == 0 ? 4097 : 4098;
      feedWith(1, s, payload);
    }
  });
  for (int round = 0; round < 40; ++round) {
    ASSERT_EQ(StartRecord(1, 0), 1);
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    ASSERT_EQ(EndRecord(1, 0, round % 2), 1);
  }
  done = true;
  compose.join();
  const auto files = streams();
  ASSERT_EQ(files.size(), 40u);
  size_t total = 0;
  for (const fs::path& f : files) {
    const auto s = testreader::readStream(f);
    if (s.fileBytes == 0) continue;  // stopped before any frame came
    size_t n = 0;
    expectPairConsistent(f, &n);
    EXPECT_EQ(s.header.frameCount, n) << f;
    if (n > 0) {
      EXPECT_EQ(testreader::readIndex(indexOf(f))[0].type, 4097u) << f;
    }
    total += n;
  }
  EXPECT_GT(total, 0u);
}

}  // namespace

namespace {

// The program closes and opens the library (leaving the live view) while the
// compose thread still hands over frames: a slot must outlive every frame in
// intake, and the pairs left behind read back whole.
TEST_F(RecorderTest, LibraryClosedAndOpenedWhileFramesArrive) {
  std::atomic<bool> done{false};
  std::atomic<uint32_t> delivered{0};
  std::thread compose([&] {
    FrameSpec s;
    s.length = 500;
    const std::vector<uint8_t> payload = payloadOf(s);
    for (uint32_t i = 0; !done; ++i) {
      s.timeStamp = i * 40;
      s.type = i % 5 == 0 ? 4097 : 4098;
      feedWith(1, s, payload);
      delivered.fetch_add(1, std::memory_order_relaxed);
    }
  });
  struct JoinAtExit {
    std::atomic<bool>& done;
    std::thread& thread;
    ~JoinAtExit() {
      done = true;
      thread.join();
    }
  } joinAtExit{done, compose};
  auto letFramesArrive = [&](uint32_t count) {
    const uint32_t seen = delivered.load();
    while (delivered.load() < seen + count) std::this_thread::yield();
  };

  // Many quick rounds without files: each close meets frames in intake.
  for (int round = 0; round < 3000; ++round) {
    ASSERT_EQ(RecInitial(1, 40, "cam", nullptr, 0), 1);
    letFramesArrive(1);
    ASSERT_EQ(RecDllClose(), 1);
  }

  // A few while recording. Each round's pair opens a second later, read
  // without a race by both threads.
  static std::atomic<int> second{0};
  capturehub::library().clock = [] {
    platform::SystemTime t = kClock;
    const int s = second.load();
    t.wMinute = static_cast<uint16_t>(s / 60);
    t.wSecond = static_cast<uint16_t>(s % 60);
    return t;
  };
  for (int round = 0; round < 20; ++round) {
    second = round;
    useFolder(dir.path);
    ASSERT_EQ(RecInitial(1, 40, "cam", nullptr, 0), 1);
    ASSERT_EQ(StartRecord(1, 0), 1);
    letFramesArrive(3);
    ASSERT_EQ(RecDllClose(), 1);
  }
  done = true;
  size_t total = 0;
  for (const fs::path& f : streams()) {
    if (testreader::readStream(f).fileBytes == 0) continue;
    size_t n = 0;
    expectPairConsistent(f, &n);
    total += n;
  }
  EXPECT_GT(total, 0u);
}

}  // namespace
