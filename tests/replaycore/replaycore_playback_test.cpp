// Playback through CQMX_PB on recordings that Streamcore's segment writer and
// Capturehub make from ffmpeg streams: every picture against libavcodec's
// decoding of the same stream, the fast speeds' key-frame walks, backward
// play, seeks, pause and step, damaged files, and pacing on the platform
// clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <optional>

#include "decoders/jpeg/jpeg_decode.h"
#include "platform/log/log.h"
#include "replaycore/replay_collector.h"
#include "replaycore/replay_fixtures.h"

namespace {

using namespace replaytest;

// Platform time runs this much faster than real time: pacing is checked on
// the platform clock, and the tests stay short.
constexpr double kTimeScale = 8;

class Playback : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir("replaycore");
    h264_ = new Stream(makeStream(dir_->path, "h264", Codec::H264, 30));
    mpeg4_ = new Stream(makeStream(dir_->path, "mpeg4", Codec::Mpeg4, 36));
    mjpeg_ = new Stream(makeStream(dir_->path, "mjpeg", Codec::Mjpeg, 30));
    // Family-1 devices predict every P picture from the group's key picture:
    // groups of two make ffmpeg's P pictures exactly that.
    family1_ =
        new Stream(makeStream(dir_->path, "family1", Codec::Mpeg4, 12, 176, 144, "-bf 0 -g 2"));
    audio_ = new std::vector<CodedFrame>(makeMuLaw(dir_->path, 40));
    // Long enough that 40 KB of damage leaves whole groups of pictures on
    // either side.
    long_ = new Stream(makeStream(dir_->path, "long", Codec::H264, 200, 352, 288));
  }
  static void TearDownTestSuite() {
    delete long_;
    delete h264_;
    delete mpeg4_;
    delete mjpeg_;
    delete family1_;
    delete audio_;
    delete dir_;
  }
  void SetUp() override {
    if (std::getenv("REPLAY_DEBUG"))
      platform::setTraceSink(
          [](std::string_view line) { std::fwrite(line.data(), 1, line.size(), stdout); });
    platform::setTimeScale(kTimeScale);
    ASSERT_EQ(pb.QMXPB_Initial(reinterpret_cast<long>(&cb)), 1);
  }
  void TearDown() override {
    pb.QMXPB_Exit();
    platform::setTimeScale(1);
  }
  int add(long* channel, PlayRequest& r) {
    return pb.QMXPB_Add(reinterpret_cast<long>(channel), reinterpret_cast<long>(&r), 0, 0);
  }
  // Adds the file on channel `ch` with the given initial state, direction, speed.
  void play(long ch, const fs::path& file, uint8_t state = 0, uint8_t direction = 0,
            uint8_t speed = 0) {
    PlayRequest r = requestFor(file.string());
    r.bPlayState = state;
    r.bDirection = direction;
    r.bSpeed = speed;
    long channel = ch;
    ASSERT_EQ(add(&channel, r), 1) << file;
    ASSERT_EQ(channel, ch);
  }
  fs::path recording(const std::string& name, const std::vector<CodedFrame>& frames,
                     WriterSpec spec = {}) {
    return writeWithStreamcore(dir_->path / name, frames, spec);
  }
  static std::vector<uint32_t> keyEntries(const Stream& s) {
    std::vector<uint32_t> keys;
    for (size_t i = 0; i < s.video.size(); ++i)
      if (s.video[i].probedType == 1) keys.push_back(static_cast<uint32_t>(i + 1));
    return keys;
  }
  // Plays `ch` to its end (a forward-end event), then returns the entries.
  std::vector<uint32_t> entriesToEnd(long ch, long code = QMXPB_CALL_PLAY_FORWARD_END) {
    EXPECT_TRUE(collector.waitEvent(ch, code));
    return collector.entries(ch);
  }

  static TempDir* dir_;
  static Stream* h264_;
  static Stream* mpeg4_;
  static Stream* mjpeg_;
  static Stream* family1_;
  static std::vector<CodedFrame>* audio_;
  static Stream* long_;
  Collector collector;
  QMXPB_CALLBACKS cb = collector.callbacks();
  CQMX_PB pb;
};
TempDir* Playback::dir_ = nullptr;
Stream* Playback::h264_ = nullptr;
Stream* Playback::mpeg4_ = nullptr;
Stream* Playback::mjpeg_ = nullptr;
Stream* Playback::family1_ = nullptr;
std::vector<CodedFrame>* Playback::audio_ = nullptr;
Stream* Playback::long_ = nullptr;

std::vector<uint32_t> range(uint32_t from, uint32_t to) {
  std::vector<uint32_t> v;
  if (from <= to)
    for (uint32_t i = from; i <= to; ++i) v.push_back(i);
  else
    for (uint32_t i = from; i >= to && i > 0; --i) v.push_back(i);
  return v;
}

TEST_F(Playback, H264PlaysEveryPictureAsLibavcodecDecodesIt) {
  const fs::path file = recording("plain", h264_->video);
  PlayRequest r = requestFor(file.string());
  long ch = 0;
  ASSERT_EQ(add(&ch, r), 1);
  EXPECT_EQ(ch, 1);  // the first free channel, written back
  EXPECT_EQ(r.dwStartIndex, 1u);
  EXPECT_EQ(r.dwEndIndex, h264_->video.size());
  EXPECT_EQ(r.bAudioMode, 2);  // video only

  EXPECT_EQ(entriesToEnd(1), range(1, static_cast<uint32_t>(h264_->video.size())));
  const auto oracle = oracleDecode(Codec::H264, packetsOf(*h264_));
  const auto got = collector.pictures(1);
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].width, 176);
    EXPECT_EQ(got[i].height, 144);
    ASSERT_TRUE(oracle.count(static_cast<int64_t>(i)));
    EXPECT_TRUE(got[i].pixels == oracle.at(static_cast<int64_t>(i)).bgr);
  }
  EXPECT_EQ(got.back().percent, 100);
  const auto events = collector.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].text, "File.Path=" + file.string() + "\n");
  // The device time runs from the header's start time by the time stamps.
  EXPECT_EQ(got[0].info.bDeviceTimeValid, 1);
  EXPECT_EQ(got[0].info.stDeviceTime.wHour, kDeviceStart.wHour);
  EXPECT_EQ(got[25].info.stDeviceTime.wSecond, kDeviceStart.wSecond + 1);
}

TEST_F(Playback, Mpeg4WithBPicturesMatchesLibavcodec) {
  WriterSpec spec;
  spec.streamFormat = 0;
  play(1, recording("mpeg4", mpeg4_->video, spec));
  EXPECT_EQ(entriesToEnd(1), range(1, static_cast<uint32_t>(mpeg4_->video.size())));
  // Visualdec delivers each packet's picture as it decodes it; libavcodec's
  // pictures carry the packet's decode index.
  const auto oracle = oracleDecode(Codec::Mpeg4, packetsOf(*mpeg4_));
  const auto got = collector.pictures(1);
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(oracle.count(static_cast<int64_t>(i)));
    EXPECT_GE(psnr(got[i].pixels, oracle.at(static_cast<int64_t>(i)).bgr), 45.0);
  }
}

TEST_F(Playback, MjpegWithSoundFromTheLocalRecorderEndsAtItsLastPicture) {
  // The local recorder gives audio records their frame's own type word; for
  // 16-bit PCM that is 0, the word of a JPEG picture. The last records of the
  // index are audio all the same, and the end still comes with the last picture.
  std::vector<CodedFrame> frames = interleave(mjpeg_->video, *audio_);
  RecorderSpec spec;
  spec.streamKind = 3;
  spec.videoKind = 2;
  spec.audioKind = 7;
  spec.audioTypeWord = 0;
  const fs::path file = writeWithCapturehub(dir_->path / "recorder_mjpeg", frames, spec);
  PlayRequest r = requestFor(file.string());
  long ch = 3;
  ASSERT_EQ(add(&ch, r), 1);
  EXPECT_EQ(r.bAudioMode, 1);  // a stream kind with sound
  const auto entries = entriesToEnd(3);
  const auto got = collector.pictures(3);
  ASSERT_EQ(got.size(), mjpeg_->video.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    const Bytes& jpeg = mjpeg_->video[i].data;
    Bytes want(176 * 144 * 3);
    uint16_t w = 0, h = 0;
    ASSERT_EQ(jpegdec::DecodeJpeg(CS_BGR24, jpeg.data(), static_cast<uint32_t>(jpeg.size()),
                                  want.data(), want.size(), &w, &h, 0),
              1);
    EXPECT_TRUE(got[i].pixels == want);
  }
  EXPECT_EQ(got.back().percent, 100);
  EXPECT_EQ(collector.eventsOf(3, QMXPB_CALL_PLAY_FORWARD_END), 1);
  EXPECT_EQ(collector.eventsOf(3, QMXPB_CALL_BREAK_FILE), 0);
}

TEST_F(Playback, FastSpeedsWalkTheIndex) {
  struct Case {
    const char* name;
    const Stream* stream;
    uint8_t format;
    uint8_t speed;
    std::vector<uint32_t> entries;
  };
  const std::vector<uint32_t> keys = keyEntries(*h264_);
  ASSERT_EQ(keys, (std::vector<uint32_t>{1, 11, 21}));
  const Case cases[] = {
      {"H.264 speed 1", h264_, 2, 1, keys},
      {"H.264 speed 2", h264_, 2, 2, keys},
      {"H.264 speed 3", h264_, 2, 3, keys},
      {"H.264 speed 4", h264_, 2, 4, keys},
      // MJPEG skips 5, 10 or 15 entries, never beyond the last picture.
      {"MJPEG speed 1", mjpeg_, 1, 1, {1, 6, 11, 16, 21, 26, 30}},
      {"MJPEG speed 2", mjpeg_, 1, 2, {1, 11, 21, 30}},
      {"MJPEG speed 4", mjpeg_, 1, 4, {1, 16, 30}},
  };
  long ch = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriterSpec spec;
    spec.streamFormat = c.format;
    play(ch, recording(std::string("fast") + std::to_string(ch), c.stream->video, spec), 0, 0,
         c.speed);
    EXPECT_EQ(entriesToEnd(ch), c.entries);
    ++ch;
  }
}

TEST_F(Playback, BackwardPlay) {
  struct Case {
    const char* name;
    const Stream* stream;
    uint8_t format;
    std::vector<uint32_t> entries;
  };
  const Case cases[] = {
      // Key frames only, newest first.
      {"H.264", h264_, 2, {21, 11, 1}},
      // Every picture.
      {"MJPEG", mjpeg_, 1, range(30, 1)},
  };
  long ch = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriterSpec spec;
    spec.streamFormat = c.format;
    play(ch, recording(std::string("back") + std::to_string(ch), c.stream->video, spec), 0, 1);
    EXPECT_EQ(entriesToEnd(ch, QMXPB_CALL_PLAY_REWIND_END), c.entries);
    EXPECT_EQ(collector.eventsOf(ch, QMXPB_CALL_PLAY_FORWARD_END), 0);
    ++ch;
  }
}

TEST_F(Playback, Family1Mpeg4BackwardDecodesEachPictureFromItsKeyFrame) {
  // Streamcore's writer marks the segment's first frame kind 4 and the rest
  // kind 1; the local recorder marks them all 4. Both play the same, forwards
  // and backwards, with every picture as libavcodec decodes it.
  const auto oracle = oracleDecode(Codec::Mpeg4, packetsOf(*family1_));
  WriterSpec spec;
  spec.family = recfile::kFamilyServer;
  spec.streamFormat = 0;
  spec.deviceHeader = true;
  const fs::path byWriter = recording("family1", family1_->video, spec);
  RecorderSpec rec;
  rec.streamKind = 2;
  rec.tag = "842";
  rec.videoKind = 4;
  std::vector<CodedFrame> withHeader = family1_->video;
  for (CodedFrame& f : withHeader) f.data.insert(f.data.begin(), 32, 0);
  const fs::path byRecorder = writeWithCapturehub(dir_->path / "recorder_family1", withHeader, rec);
  const uint32_t n = static_cast<uint32_t>(family1_->video.size());
  long ch = 1;
  for (const fs::path& file : {byWriter, byRecorder}) {
    for (uint8_t direction : {0, 1}) {
      SCOPED_TRACE(testing::Message() << file << " direction " << int(direction));
      play(ch, file, 0, direction);
      const auto entries =
          entriesToEnd(ch, direction ? QMXPB_CALL_PLAY_REWIND_END : QMXPB_CALL_PLAY_FORWARD_END);
      EXPECT_EQ(entries, direction ? range(n, 1) : range(1, n));
      for (const Delivered& d : collector.pictures(ch)) {
        SCOPED_TRACE(d.entry);
        ASSERT_TRUE(oracle.count(d.entry - 1));
        EXPECT_GE(psnr(d.pixels, oracle.at(d.entry - 1).bgr), 45.0);
      }
      ++ch;
    }
  }
}

TEST_F(Playback, PauseStepAndTwoChannelsThatDoNotDisturbEachOther) {
  // Channel 1 starts paused and is stepped; channel 2 plays alongside.
  play(1, recording("paused", h264_->video), kPlayStatePause);
  play(2, recording("alongside", h264_->video));
  EXPECT_EQ(entriesToEnd(2).size(), h264_->video.size());
  EXPECT_EQ(collector.picturesNow(1), 0u);

  for (uint32_t step = 1; step <= 3; ++step) {
    ASSERT_EQ(pb.QMXPB_PlayControl(1, kPlayStateStep, kKeepValue, kKeepValue), 1);
    ASSERT_TRUE(collector.waitPictures(1, step));
  }
  // A full ring on a stepping channel holds nobody up: a third channel plays
  // through while channel 1 waits for its next step.
  play(3, recording("third", h264_->video));
  EXPECT_EQ(entriesToEnd(3).size(), h264_->video.size());
  EXPECT_EQ(collector.entries(1), range(1, 3));

  // Play again: the rest, in order.
  ASSERT_EQ(pb.QMXPB_PlayControl(1, kPlayStatePlay, kKeepValue, kKeepValue), 1);
  EXPECT_EQ(entriesToEnd(1), range(1, static_cast<uint32_t>(h264_->video.size())));
  // Nothing changes with all three values kept.
  EXPECT_EQ(pb.QMXPB_PlayControl(1, kKeepValue, kKeepValue, kKeepValue), 1);
}

TEST_F(Playback, SeekShowsTheKeyFrameAtOrBeforeThePosition) {
  struct Case {
    long percent;
    uint32_t entry;  // the picture shown
  };
  // 30 entries, key frames at 1, 11 and 21.
  const Case cases[] = {{0, 1}, {50, 11}, {70, 21}, {100, 21}, {30, 1}};
  play(1, recording("seek", h264_->video), kPlayStatePause);
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.percent);
    // A paused channel shows exactly one picture of the new position.
    ASSERT_EQ(pb.QMXPB_ExtraControl(1, 0, c.percent, 0, 0), 1);
    ASSERT_TRUE(collector.waitPictures(1, ++seen));
    EXPECT_EQ(collector.entries(1).back(), c.entry);
  }
  // State 3: paused at the start, one picture of it.
  ASSERT_EQ(pb.QMXPB_PlayControl(1, kPlayStateRewind, kKeepValue, kKeepValue), 1);
  ASSERT_TRUE(collector.waitPictures(1, ++seen));
  EXPECT_EQ(collector.entries(1).back(), 1u);
  // Playing from a seek goes on from the key frame.
  ASSERT_EQ(pb.QMXPB_ExtraControl(1, 0, 50, 0, 0), 1);
  ASSERT_TRUE(collector.waitPictures(1, ++seen));
  ASSERT_EQ(pb.QMXPB_PlayControl(1, kPlayStatePlay, kKeepValue, kKeepValue), 1);
  const auto entries = entriesToEnd(1);
  EXPECT_EQ(std::vector<uint32_t>(entries.end() - 20, entries.end()), range(11, 30));
}

TEST_F(Playback, DirectionChangeAndReplayAfterTheEnd) {
  play(1, recording("turn", h264_->video));
  EXPECT_EQ(entriesToEnd(1).size(), 30u);
  // Play again in the same direction: from the start of the range.
  ASSERT_EQ(pb.QMXPB_PlayControl(1, kPlayStatePlay, 0, 0), 1);
  ASSERT_TRUE(collector.waitUntil([&] { return collector.countEvents(1, 1) == 2; }));
  EXPECT_EQ(collector.entries(1), [] {
    auto twice = range(1, 30);
    auto again = range(1, 30);
    twice.insert(twice.end(), again.begin(), again.end());
    return twice;
  }());
  // Backwards from the end: key frames down to the start.
  collector.clear();
  ASSERT_EQ(pb.QMXPB_PlayControl(1, kPlayStatePlay, 1, 0), 1);
  EXPECT_EQ(entriesToEnd(1, QMXPB_CALL_PLAY_REWIND_END), (std::vector<uint32_t>{21, 11, 1}));
}

TEST_F(Playback, AddAndControlEdges) {
  const fs::path file = recording("edges", h264_->video);
  PlayRequest r = requestFor(file.string());
  r.dwStartIndex = 15;  // a P picture: moved back to its key frame
  r.dwEndIndex = 25;
  r.bPlayState = kKeepValue;
  long ch = 4;
  ASSERT_EQ(add(&ch, r), 1);
  EXPECT_EQ(r.dwStartIndex, 11u);
  EXPECT_EQ(r.bPlayState, 0);
  EXPECT_EQ(entriesToEnd(4), range(11, 25));

  PlayRequest again = requestFor(file.string());
  EXPECT_EQ(add(&ch, again), 0);  // busy
  long outside = 17;
  EXPECT_EQ(add(&outside, again), 0);
  EXPECT_EQ(pb.QMXPB_PlayControl(0, 0, 0, 0), 0);
  EXPECT_EQ(pb.QMXPB_PlayControl(17, 0, 0, 0), 0);
  EXPECT_EQ(pb.QMXPB_Stop(9), 0);  // nothing playing there

  // Without the index there is no backward play and no top speed.
  PlayRequest noIndex = requestFor(file.string());
  noIndex.bIndexOff = 1;
  long ch5 = 5;
  ASSERT_EQ(add(&ch5, noIndex), 1);
  EXPECT_EQ(pb.QMXPB_PlayControl(5, kKeepValue, 1, kKeepValue), 0);
  EXPECT_EQ(pb.QMXPB_PlayControl(5, kKeepValue, kKeepValue, 4), 0);

  EXPECT_EQ(pb.QMXPB_Stop(4), 1);
  EXPECT_EQ(pb.QMXPB_Stop(4), 0);
  ch = 4;
  PlayRequest reuse = requestFor(file.string());
  EXPECT_EQ(add(&ch, reuse), 1);  // the channel is free again

  // The no-operation exports.
  EXPECT_EQ(pb.QMXPB_DebugTrace(0), 1);
  EXPECT_EQ(pb.QMXPB_GetFrame(0, 0, 0), 1);
  EXPECT_EQ(pb.QMXPB_PostProcess(0, 0), 1);
  EXPECT_EQ(pb.QMXPB_Repair_Run(0, 0, 0, 0), 1);
  EXPECT_EQ(pb.QMXPB_Repair_Stop(0), 1);
}

TEST_F(Playback, VideoOffAndThirtyTwoBitPictures) {
  const fs::path file = recording("formats", h264_->video);
  PlayRequest r = requestFor(file.string());
  r.bPictureFormat = 0;
  r.bPlayState = kPlayStatePause;
  long ch = 1;
  ASSERT_EQ(add(&ch, r), 1);
  collector.bytesPerPixel = 4;
  ASSERT_EQ(pb.QMXPB_PlayControl(1, kPlayStateStep, kKeepValue, kKeepValue), 1);
  ASSERT_TRUE(collector.waitPictures(1, 1));
  const auto first = collector.pictures(1)[0];
  EXPECT_TRUE(first.hasPicture);
  const auto oracle = oracleDecode(Codec::H264, packetsOf(*h264_), CS_BGR32);
  EXPECT_TRUE(first.pixels == oracle.at(0).bgr);

  EXPECT_EQ(pb.QMXPB_AVControl(1, 1), 0);  // no sound in this stream
  ASSERT_EQ(pb.QMXPB_AVControl(1, 0), 1);  // video off
  ASSERT_EQ(pb.QMXPB_PlayControl(1, kPlayStateStep, kKeepValue, kKeepValue), 1);
  ASSERT_TRUE(collector.waitPictures(1, 2));
  const auto second = collector.pictures(1)[1];
  EXPECT_FALSE(second.hasPicture);
  EXPECT_EQ(second.width, 0);
  EXPECT_EQ(second.height, 0);
}

// Frame offsets of a recording, from its index.
std::vector<uint32_t> frameOffsets(const fs::path& stream) {
  const Bytes index = readFile(indexOf(stream));
  std::vector<uint32_t> offsets;
  for (size_t at = 0; at + 36 <= index.size(); at += 36)
    offsets.push_back(common::getLe32(index.data() + at + 8));
  return offsets;
}

TEST_F(Playback, DamagedFilesPlayToTheirLastWholeFrame) {
  const fs::path whole = recording("whole", h264_->video);
  const Bytes stream = readFile(whole);
  const Bytes index = readFile(indexOf(whole));
  const std::vector<uint32_t> offsets = frameOffsets(whole);
  ASSERT_EQ(offsets.size(), 30u);
  WriterSpec crash;
  crash.complete = false;
  const fs::path unclosed = recording("unclosed", h264_->video, crash);

  struct Case {
    const char* name;
    Bytes stream;
    Bytes index;
    uint8_t indexOff;
    uint32_t lastEntry;  // the last picture shown
  };
  Bytes cut(stream.begin(), stream.begin() + offsets[19] + 40);  // inside frame 20's payload
  Bytes crashed = readFile(unclosed);
  crashed.resize(crashed.size() - 10);  // the last frame, cut by the power going off
  // A stream file cut short ends where its last whole frame does, as a whole
  // recording ends at its last entry: the entries behind it are not trusted.
  const Case cases[] = {
      {"stream cut inside a frame", cut, index, 0, 19},
      {"stream cut, played without the index", cut, index, 1, 19},
      {"header never completed, last frame cut", crashed, readFile(indexOf(unclosed)), 0, 29},
  };
  const auto oracle = oracleDecode(Codec::H264, packetsOf(*h264_));
  long ch = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir_->path / ("damaged" + std::to_string(ch) + ".qmx");
    writeFile(file, c.stream);
    writeFile(indexOf(file), c.index);
    PlayRequest r = requestFor(file.string());
    r.bIndexOff = c.indexOff;
    long channel = ch;
    ASSERT_EQ(add(&channel, r), 1);
    ASSERT_TRUE(collector.waitEvent(ch, QMXPB_CALL_PLAY_FORWARD_END));
    // Every whole frame before the damage was shown, and shown right.
    const auto got = collector.pictures(ch);
    ASSERT_EQ(collector.entries(ch), range(1, c.lastEntry));
    for (const Delivered& d : got) EXPECT_TRUE(d.pixels == oracle.at(d.entry - 1).bgr) << d.entry;
    EXPECT_EQ(got.back().percent, 100);
    EXPECT_EQ(collector.eventsOf(ch, QMXPB_CALL_BREAK_FILE), 0);
    EXPECT_EQ(collector.eventsOf(ch, QMXPB_CALL_END_OF_STREAM), 0);
    ++ch;
  }
}

TEST_F(Playback, AtTheEndOfTheDataSeekPauseAndPlayGoOnAsAtTheLastEntry) {
  const fs::path whole = recording("ends", h264_->video);
  const Bytes stream = readFile(whole);
  const Bytes index = readFile(indexOf(whole));
  const std::vector<uint32_t> offsets = frameOffsets(whole);
  ASSERT_EQ(offsets.size(), 30u);
  ASSERT_EQ(keyEntries(*h264_), (std::vector<uint32_t>{1, 11, 21}));
  // A header damaged behind the last key frame: no picture behind it can be
  // shown, and reading meets the end of what it can play before the last entry.
  Bytes damaged = stream;
  damaged[offsets[22] + 6] ^= 0x5A;  // frame 23's sequence: its checksum fails
  struct Case {
    const char* name;
    Bytes stream;
    uint32_t lastEntry;
  };
  const Case cases[] = {
      {"whole", stream, 30},
      {"cut inside frame 20", Bytes(stream.begin(), stream.begin() + offsets[19] + 40), 19},
      {"frame 23's header damaged", damaged, 22},
  };
  long ch = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir_->path / ("ends" + std::to_string(ch) + ".qmx");
    writeFile(file, c.stream);
    writeFile(indexOf(file), index);
    const auto channel = static_cast<unsigned char>(ch);
    play(ch, file);
    auto endsSeen = [&](int n) {
      return collector.waitUntil(
          [&] { return collector.countEvents(ch, QMXPB_CALL_PLAY_FORWARD_END) >= n; });
    };
    // The end as the last entry's: the same event and its text.
    ASSERT_TRUE(endsSeen(1));
    EXPECT_EQ(collector.entries(ch), range(1, c.lastEntry));
    std::vector<Event> events;
    for (const Event& e : collector.events())
      if (e.channel == ch) events.push_back(e);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].text, "File.Path=" + file.string() + "\n");

    // A seek back plays on from there to the end again.
    size_t before = collector.picturesNow(ch);
    ASSERT_EQ(pb.QMXPB_ExtraControl(channel, 0, 0, 0, 0), 1);
    ASSERT_TRUE(endsSeen(2));
    std::vector<uint32_t> entries = collector.entries(ch);
    EXPECT_EQ(
        std::vector<uint32_t>(entries.begin() + static_cast<std::ptrdiff_t>(before), entries.end()),
        range(1, c.lastEntry));

    // Pause, then Play: the play starts again from the start.
    before = collector.picturesNow(ch);
    ASSERT_EQ(pb.QMXPB_PlayControl(channel, kPlayStatePause, kKeepValue, kKeepValue), 1);
    ASSERT_EQ(pb.QMXPB_PlayControl(channel, kPlayStatePlay, kKeepValue, kKeepValue), 1);
    ASSERT_TRUE(endsSeen(3));
    entries = collector.entries(ch);
    EXPECT_EQ(
        std::vector<uint32_t>(entries.begin() + static_cast<std::ptrdiff_t>(before), entries.end()),
        range(1, c.lastEntry));
    EXPECT_EQ(collector.eventsOf(ch, QMXPB_CALL_BREAK_FILE), 0);
    ASSERT_EQ(pb.QMXPB_Stop(channel), 1);
    ++ch;
  }
}

TEST_F(Playback, FilesThatAreNotRecordingsAreRefused) {
  const fs::path a = recording("pair_a", h264_->video);
  const fs::path text = dir_->path / "text.qmx";
  writeFile(text, Bytes(200, 'x'));
  writeFile(indexOf(text), Bytes(36 * 3, 0));
  // A header that parses, on a file that is not a recording.
  const fs::path foreign = dir_->path / "foreign.qmx";
  Bytes foreignBytes = readFile(a);
  foreignBytes[0] = 'R';
  foreignBytes[1] = 'I';
  writeFile(foreign, foreignBytes);
  fs::copy_file(indexOf(a), indexOf(foreign));
  struct Case {
    const char* name;
    fs::path file;
    int result;
  };
  const Case cases[] = {
      {"not a recording", text, -1},
      {"another format's magic", foreign, -1},
      {"no such file", dir_->path / "missing.qmx", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlayRequest r = requestFor(c.file.string());
    long ch = 0;
    EXPECT_EQ(add(&ch, r), c.result);
    EXPECT_EQ(pb.QMXPB_Stop(1), 0);  // nothing stayed behind
  }
}

TEST_F(Playback, AnIndexThatIsMissingOrDoesNotFitIsRebuiltFromTheStream) {
  const fs::path whole = recording("rebuild", h264_->video);
  const Bytes stream = readFile(whole);
  const Bytes index = readFile(indexOf(whole));
  const std::vector<uint32_t> offsets = frameOffsets(whole);
  std::vector<CodedFrame> shifted = h264_->video;
  shifted[3].data.push_back(0);  // a different layout behind the fourth frame
  const Bytes foreign = readFile(indexOf(recording("rebuild_other", shifted)));
  const Bytes cut(stream.begin(), stream.begin() + offsets[19] + 40);  // inside frame 20

  struct Case {
    const char* name;
    Bytes stream;
    std::optional<Bytes> index;  // none: no index file
    uint32_t frames;             // the whole frames
  };
  const Case cases[] = {
      {"no index", stream, std::nullopt, 30},
      {"an empty index", stream, Bytes{}, 30},
      {"an index cut inside a record", stream, Bytes(index.begin(), index.begin() + 25 * 36 + 20),
       30},
      {"the index of another recording", stream, foreign, 30},
      {"no index, the stream cut inside a frame", cut, std::nullopt, 19},
  };
  const auto oracle = oracleDecode(Codec::H264, packetsOf(*h264_));
  long ch = 1;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir_->path / ("rebuilt" + std::to_string(n++) + ".qmx");
    writeFile(file, c.stream);
    if (c.index) writeFile(indexOf(file), *c.index);
    // Normal play shows every whole frame; the fast speed and backward play
    // walk the rebuilt index by its key frames.
    std::vector<uint32_t> keys;
    for (uint32_t k : keyEntries(*h264_))
      if (k <= c.frames) keys.push_back(k);
    const std::vector<uint32_t> backward(keys.rbegin(), keys.rend());
    const struct {
      uint8_t direction, speed;
      long endCode;
      std::vector<uint32_t> entries;
    } runs[] = {
        {0, 0, QMXPB_CALL_PLAY_FORWARD_END, range(1, c.frames)},
        {0, 1, QMXPB_CALL_PLAY_FORWARD_END, keys},
        {1, 0, QMXPB_CALL_PLAY_REWIND_END, backward},
    };
    for (const auto& run : runs) {
      SCOPED_TRACE(testing::Message()
                   << "direction " << int(run.direction) << " speed " << int(run.speed));
      play(ch, file, 0, run.direction, run.speed);
      EXPECT_EQ(entriesToEnd(ch, run.endCode), run.entries);
      for (const Delivered& d : collector.pictures(ch))
        EXPECT_TRUE(d.pixels == oracle.at(d.entry - 1).bgr) << d.entry;
      EXPECT_EQ(collector.eventsOf(ch, QMXPB_CALL_BREAK_FILE), 0);
      ASSERT_EQ(pb.QMXPB_Stop(static_cast<unsigned char>(ch)), 1);
      ++ch;
    }
    // Playback never writes: the files are as they were, and no index appeared.
    EXPECT_TRUE(readFile(file) == c.stream);
    EXPECT_EQ(fs::exists(indexOf(file)), c.index.has_value());
    if (c.index) {
      EXPECT_TRUE(readFile(indexOf(file)) == *c.index);
    }
  }
}

TEST_F(Playback, DamageInTheStreamIsSteppedOver) {
  constexpr size_t kDamage = 40 * 1024;
  constexpr uint32_t kHeader = 34;  // the writer's video frame header
  WriterSpec spec;
  spec.width = 352;
  spec.height = 288;
  const fs::path whole = recording("damage", long_->video, spec);
  const Bytes stream = readFile(whole);
  const Bytes index = readFile(indexOf(whole));
  const std::vector<uint32_t> offsets = frameOffsets(whole);
  const size_t frames = long_->video.size();
  ASSERT_EQ(offsets.size(), frames);
  const std::vector<uint32_t> keys = keyEntries(*long_);

  struct Case {
    const char* name;
    Bytes stream;
    size_t damageFrom, damageTo;  // where the garbage lies in the original
    bool inserted;                // the garbage was put in, not over the frames
    bool rebuilt;                 // the index no longer fits: entries count the whole frames
    bool backward;                // backward play ends at the first frame
  };
  auto overwritten = [&](size_t from, size_t n) {
    Bytes b = stream;
    const Bytes g = garbage(n, 0x2545F491);
    std::copy(g.begin(), g.end(), b.begin() + static_cast<std::ptrdiff_t>(from));
    return b;
  };
  auto inserted = [&](size_t at, size_t n) {
    Bytes b = stream;
    const Bytes g = garbage(n, 0x2545F491);
    b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), g.begin(), g.end());
    return b;
  };
  const size_t middle = offsets[90] + 100;  // inside frame 91's payload
  const size_t flip = offsets[124] + 6;     // frame 125's sequence: its checksum fails
  Bytes flipped = stream;
  flipped[flip] ^= 0x5A;
  const Case cases[] = {
      {"40 KB over the middle, the index as it was", overwritten(middle, kDamage), middle,
       middle + kDamage, false, false, true},
      {"40 KB put into the middle", inserted(offsets[90], kDamage), offsets[90], offsets[90], true,
       true, true},
      {"40 KB over the start of the frames", overwritten(offsets[0], kDamage), offsets[0],
       offsets[0] + kDamage, false, true, false},
      {"a flipped byte in a frame header", flipped, flip, flip + 1, false, false, true},
      // A decoder that was given the picture whose end the damage took can
      // stay without pictures for good. (Backward play decodes that picture,
      // a key frame, whole in its header; what it shows is the decoder's.)
      {"40 KB from the last bytes of a picture", overwritten(offsets[61] - 40, kDamage),
       offsets[61] - 40, offsets[61] - 40 + kDamage, false, false, false},
  };
  const auto oracle = oracleDecode(Codec::H264, packetsOf(*long_));
  long ch = 1;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir_->path / ("damage" + std::to_string(n++) + ".qmx");
    writeFile(file, c.stream);
    writeFile(indexOf(file), index);

    // The frames (0-based) whose headers the damage left, the entries they
    // play as, and the pictures that must come out exact: those before the
    // damage and those from the first key frame behind it.
    std::vector<size_t> kept;
    size_t firstHurt = frames, nextKey = frames;
    for (size_t i = 0; i < frames; ++i) {
      const size_t end = i + 1 < frames ? offsets[i + 1] : stream.size();
      if (!c.inserted && end > c.damageFrom && offsets[i] < c.damageTo && firstHurt == frames)
        firstHurt = i;
      if (c.inserted && offsets[i] >= c.damageFrom && firstHurt == frames) firstHurt = i;
      if (!c.inserted && offsets[i] < c.damageTo && offsets[i] + kHeader > c.damageFrom) continue;
      if (firstHurt != frames && nextKey == frames && offsets[i] >= c.damageTo &&
          long_->video[i].probedType == 1)
        nextKey = i;
      kept.push_back(i);
    }
    auto entryOf = [&](size_t j) { return c.rebuilt ? j + 1 : kept[j] + 1; };
    // Forward reading that meets the damage goes on at the first whole key
    // frame behind it: the frames between are predicted from pictures the
    // damage took. Damage over the first frames is never met (reading begins
    // at the first whole frame); the frame whose payload the damage begins in
    // has a whole header and is read.
    const size_t skipFrom = c.inserted ? firstHurt : firstHurt + 1;
    const bool met = firstHurt > 0 && firstHurt < frames;
    std::map<uint32_t, size_t> original;  // entry -> frame
    std::vector<uint32_t> forward, keyEntriesKept;
    for (size_t j = 0; j < kept.size(); ++j) {
      const auto e = static_cast<uint32_t>(entryOf(j));
      original[e] = kept[j];
      if (!met || kept[j] < skipFrom || kept[j] >= nextKey) forward.push_back(e);
      if (long_->video[kept[j]].probedType == 1) keyEntriesKept.push_back(e);
    }
    auto exact = [&](uint32_t entry) {
      const size_t f = original.at(entry);
      return f < firstHurt || f >= nextKey;
    };
    auto checkPictures = [&](long channel) {
      for (const Delivered& d : collector.pictures(channel)) {
        ASSERT_TRUE(original.count(d.entry)) << d.entry;
        if (exact(d.entry)) {
          EXPECT_TRUE(d.pixels == oracle.at(static_cast<int64_t>(original.at(d.entry))).bgr)
              << d.entry;
        }
      }
    };

    // Forward play reaches the frames behind the damage and ends at the last.
    play(ch, file);
    EXPECT_EQ(entriesToEnd(ch), forward);
    checkPictures(ch);
    EXPECT_EQ(collector.eventsOf(ch, QMXPB_CALL_BREAK_FILE), 0);
    ++ch;

    // Fast play shows the whole key frames on both sides of the damage.
    play(ch, file, 0, 0, 1);
    EXPECT_EQ(entriesToEnd(ch), keyEntriesKept);
    checkPictures(ch);
    EXPECT_EQ(collector.eventsOf(ch, QMXPB_CALL_BREAK_FILE), 0);
    ++ch;

    // Backward play steps over key frames the damage took.
    if (c.backward) {
      play(ch, file, 0, 1);
      EXPECT_EQ(entriesToEnd(ch, QMXPB_CALL_PLAY_REWIND_END),
                std::vector<uint32_t>(keyEntriesKept.rbegin(), keyEntriesKept.rend()));
      checkPictures(ch);
      ++ch;
    }

    // A seek past the damage shows the key frame there; Play goes on from it.
    play(ch, file, kPlayStatePause);
    ASSERT_EQ(pb.QMXPB_ExtraControl(static_cast<unsigned char>(ch), 0, 85, 0, 0), 1);
    ASSERT_TRUE(collector.waitPictures(ch, 1));
    const uint32_t target = forward.back() * 85 / 100;
    uint32_t key = 0;
    for (uint32_t k : keyEntriesKept)
      if (k <= target) key = k;
    ASSERT_GE(offsets[original.at(key)], c.damageTo);  // behind the damage
    EXPECT_EQ(collector.entries(ch), std::vector<uint32_t>{key});
    ASSERT_EQ(pb.QMXPB_PlayControl(static_cast<unsigned char>(ch), kPlayStatePlay, kKeepValue,
                                   kKeepValue),
              1);
    const auto after = entriesToEnd(ch);
    const auto from = std::find(forward.begin(), forward.end(), key);
    const std::vector<uint32_t> rest(from, forward.end());
    ASSERT_GE(after.size(), rest.size());
    EXPECT_EQ(
        std::vector<uint32_t>(after.end() - static_cast<std::ptrdiff_t>(rest.size()), after.end()),
        rest);
    checkPictures(ch);
    ++ch;

    // Playback never writes to the files it reads.
    EXPECT_TRUE(readFile(file) == c.stream);
    EXPECT_TRUE(readFile(indexOf(file)) == index);
    // Each case plays on the channels from 1 again.
    for (long used = 1; used < ch; ++used)
      EXPECT_EQ(pb.QMXPB_Stop(static_cast<unsigned char>(used)), 1);
    collector.clear();
    ch = 1;
  }
}

TEST_F(Playback, AbsurdPictureSizesAllocateNothing) {
  WriterSpec spec;
  spec.width = 60000;
  spec.height = 60000;
  play(1, recording("absurd", h264_->video, spec));
  EXPECT_EQ(entriesToEnd(1).size(), 30u);
  for (const Delivered& d : collector.pictures(1)) EXPECT_FALSE(d.hasPicture);
}

TEST_F(Playback, KeyFramesBeyondTheOldBufferPlay) {
  // Noise compresses badly: key frames of a few hundred kilobytes, as 1080p
  // cameras send them, beyond the 140 KiB the stream buffer once held.
  const fs::path es = dir_->path / "noise.h264";
  ASSERT_TRUE(
      run("ffmpeg -y -nostdin -f lavfi -i \"nullsrc=s=480x360:r=25,geq=lum='random(1)*255'"
          ":cb=128:cr=128\" -frames:v 3 -c:v libx264 -preset ultrafast -profile:v baseline "
          "-qp 10 -pix_fmt yuv420p -f h264 " +
          es.string()));
  Stream noise;
  noise.codec = Codec::H264;
  noise.encoded = h264AccessUnits(readFile(es));
  for (size_t i = 0; i < noise.encoded.size(); ++i) {
    CodedFrame f;
    f.data = noise.encoded[i];
    f.probedType = h264Type(f.data);
    f.timeStamp = static_cast<uint32_t>(1000 + 40 * i);
    noise.video.push_back(std::move(f));
  }
  ASSERT_EQ(noise.video.size(), 3u);
  ASSERT_GT(noise.video[0].data.size(), 143360u);
  ASSERT_LE(noise.video[0].data.size(), recfile::kMaxVideoFrameSize);
  WriterSpec spec;
  spec.width = 480;
  spec.height = 360;
  play(1, recording("noise", noise.video, spec));
  EXPECT_EQ(entriesToEnd(1), range(1, 3));
  const auto oracle = oracleDecode(Codec::H264, noise.encoded);
  const auto got = collector.pictures(1);
  for (size_t i = 0; i < got.size(); ++i)
    EXPECT_TRUE(got[i].pixels == oracle.at(static_cast<int64_t>(i)).bgr) << i;
}

// Pacing is measured on the platform clock running at real speed: a debug
// build with sanitizers decodes too slowly for a faster clock. The channel
// starts paused and shows one picture first, so the decoder is warm when the
// timeline starts; times count from the first picture played.
class Pacing : public Playback {
 protected:
  void SetUp() override {
    Playback::SetUp();
    platform::setTimeScale(1);
  }
  // Delivery times (ms after the play command) of a channel that plays
  // `file` at `speed` after one warm-up picture. The timeline starts at the
  // first picture taken after the command, so no picture can be due before
  // its place counted from the command: a loaded machine only makes them
  // later, never earlier.
  std::vector<double> paced(long ch, const fs::path& file, uint8_t speed) {
    play(ch, file, kPlayStatePause, 0, speed);
    EXPECT_EQ(pb.QMXPB_PlayControl(static_cast<unsigned char>(ch), kPlayStateStep, kKeepValue,
                                   kKeepValue),
              1);
    EXPECT_TRUE(collector.waitPictures(ch, 1));
    const uint64_t startUs = platform::perfCounter();
    EXPECT_EQ(pb.QMXPB_PlayControl(static_cast<unsigned char>(ch), kPlayStatePlay, kKeepValue,
                                   kKeepValue),
              1);
    entriesToEnd(ch);
    const auto got = collector.pictures(ch);
    std::vector<double> ms;
    for (size_t i = 1; i < got.size(); ++i)
      ms.push_back(static_cast<double>(got[i].atUs - startUs) / 1000);
    return ms;
  }
  void report(const std::string& name, const std::vector<double>& lateMs) {
    std::vector<double> sorted = lateMs;
    std::sort(sorted.begin(), sorted.end());
    RecordProperty(name + "_mean_lateness_ms",
                   std::to_string(std::accumulate(sorted.begin(), sorted.end(), 0.0) /
                                  static_cast<double>(sorted.size())));
    RecordProperty(name + "_p99_lateness_ms", std::to_string(sorted[sorted.size() * 99 / 100]));
  }
};

TEST_F(Pacing, NormalSpeedFollowsTheTimeStamps) {
  // 25 pictures a second, with one gap of 5 s that plays as 200 ms.
  std::vector<CodedFrame> frames = h264_->video;
  for (size_t i = 15; i < frames.size(); ++i) frames[i].timeStamp += 5000;
  const std::vector<double> at = paced(1, recording("paced", frames), 0);
  ASSERT_EQ(at.size(), frames.size() - 1);
  std::vector<double> lateMs;
  double expected = 0;
  for (size_t i = 1; i < at.size(); ++i) {
    uint32_t step = frames[i + 1].timeStamp - frames[i].timeStamp;
    if (step > 2000) step = 200;
    expected += step;
    // Never early; lateness does not pile up (how late each picture was is
    // the machine's business, and is reported).
    EXPECT_GE(at[i], expected) << i;
    lateMs.push_back(at[i] - expected);
  }
  report("normal", lateMs);
}

TEST_F(Pacing, FastSpeedsKeepTheirIntervals) {
  struct Case {
    const char* name;
    const Stream* stream;
    uint8_t format;
    uint8_t speed;
    double intervalMs;
  };
  const Case cases[] = {
      {"h264_speed1", h264_, 2, 1, 400},  {"h264_speed2", h264_, 2, 2, 200},
      {"h264_speed3", h264_, 2, 3, 80},   {"mjpeg_speed1", mjpeg_, 1, 1, 88},
      {"mjpeg_speed4", mjpeg_, 1, 4, 44},
  };
  long ch = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriterSpec spec;
    spec.streamFormat = c.format;
    const std::vector<double> at = paced(
        ch, recording(std::string("pace") + std::to_string(ch), c.stream->video, spec), c.speed);
    ASSERT_GE(at.size(), 2u);
    std::vector<double> lateMs;
    for (size_t i = 1; i < at.size(); ++i) {
      EXPECT_GE(at[i], static_cast<double>(i) * c.intervalMs) << i;
      lateMs.push_back(at[i] - static_cast<double>(i) * c.intervalMs);
    }
    report(c.name, lateMs);
    ++ch;
  }
}

}  // namespace
