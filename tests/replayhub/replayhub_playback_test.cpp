// Replayhub's playback slots through its exports, as the program calls them:
// open a recording in a slot, play it, pause and step it, seek it, stop it,
// and receive its pictures and its end message.
#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "replaycore/replay_fixtures.h"
#include "replayhub/replayhub.h"

namespace {

using namespace replaytest;

constexpr int kWaitMs = 60000;

// What the program's frame callback saw.
struct Seen {
  std::vector<uint8_t> pixels;
  int width = 0, height = 0;
  uint8_t percent = 0;
  int32_t seconds = 0;
  platform::SystemTime time{};
  std::string titles[16];
};

struct Program {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Seen> seen;
  platform::MessageQueue window;

  static int onFrame(void* user, FrameInfoBlock* frame) {
    auto* self = static_cast<Program*>(user);
    Seen s;
    s.width = frame->wWidth;
    s.height = frame->wHeight;
    s.pixels.assign(frame->pImage, frame->pImage + s.width * s.height * 3);
    s.percent = frame->bPlayPercent;
    s.seconds = frame->nPlaySeconds;
    s.time = frame->stDeviceTime;
    for (int n = 0; n < 16; ++n) s.titles[n] = frame->chTitles[n];
    {
      std::lock_guard hold(self->mutex);
      self->seen.push_back(std::move(s));
    }
    self->changed.notify_all();
    return 0;
  }
  bool waitPictures(size_t n) {
    std::unique_lock hold(mutex);
    return changed.wait_for(hold, std::chrono::milliseconds(kWaitMs),
                            [&] { return seen.size() >= n; });
  }
  size_t pictures() {
    std::lock_guard hold(mutex);
    return seen.size();
  }
  std::vector<Seen> all() {
    std::lock_guard hold(mutex);
    return seen;
  }
  // The next WM_PLAY_ERROR of `slot`; other messages are skipped.
  bool waitPlayError(int slot, int code) {
    platform::Message m{};
    while (window.take(m, kWaitMs)) {
      if (m.msg == WM_PLAY_ERROR && m.wParam == 1 &&
          m.lParam == ((static_cast<intptr_t>(slot) << 16) | code))
        return true;
    }
    return false;
  }
};

class Replayhub : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir("replayhub");
    h264_ = new Stream(makeStream(dir_->path, "h264", Codec::H264, 30));
    WriterSpec spec;
    spec.note = "Camera.CH1.Title=Door\nCamera.CH3.Title=Gate\n";
    titled_ = new fs::path(writeWithStreamcore(dir_->path / "titled", h264_->video, spec));
    plain_ = new fs::path(writeWithStreamcore(dir_->path / "plain", h264_->video, {}));
    oracle_ = new std::map<int64_t, OraclePicture>(oracleDecode(Codec::H264, packetsOf(*h264_)));
  }
  static void TearDownTestSuite() {
    delete h264_;
    delete titled_;
    delete plain_;
    delete oracle_;
    delete dir_;
  }
  void SetUp() override {
    platform::setTimeScale(8);
    ASSERT_EQ(PlaybackDllInitail(nullptr, nullptr), 1);
    RegMsgHwnd(&program.window);
    CallbackPair pair{reinterpret_cast<void*>(&Program::onFrame), &program};
    PlaybackSetCallback(&pair);
  }
  void TearDown() override {
    EXPECT_EQ(PlaybackDllClose(), 1);
    platform::setTimeScale(1);
  }
  // A slot with the file written in, as the program does.
  PlaybackSlot* slotFor(const fs::path& file, int& index) {
    auto* slot = static_cast<PlaybackSlot*>(PlaybackInitial(0, &index, 0, 0, 0));
    if (!slot) return nullptr;
    const std::u16string wide = platform::utf8ToUtf16(file.string());
    std::copy(wide.begin(), wide.end(), slot->wchFilePath);
    return slot;
  }
  int start(int index) {
    int a = 0, b = 0;
    return PlaybackStart(index, nullptr, a, 0, b, 0);
  }
  // Writes the recording pair, plays it in a new slot to its end message and
  // gives the pictures it showed; the slot in `index`.
  std::vector<Seen> playToTheEnd(const fs::path& file, const Bytes& stream, const Bytes& idx,
                                 int& index) {
    writeFile(file, stream);
    writeFile(indexOf(file), idx);
    program.window.clear();
    const size_t before = program.pictures();
    index = 0;
    if (!slotFor(file, index)) ADD_FAILURE() << "no slot";
    EXPECT_EQ(start(index), 1);
    EXPECT_TRUE(program.waitPlayError(index, QMXPB_CALL_PLAY_FORWARD_END));
    const auto all = program.all();
    return std::vector<Seen>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  }
  // Which recorded picture (0-based) a delivered one is.
  static int64_t which(const Seen& s) { return whichPicture(*oracle_, s.pixels, 99); }

  static TempDir* dir_;
  static Stream* h264_;
  static fs::path* titled_;
  static fs::path* plain_;
  static std::map<int64_t, OraclePicture>* oracle_;
  Program program;
};
TempDir* Replayhub::dir_ = nullptr;
Stream* Replayhub::h264_ = nullptr;
fs::path* Replayhub::titled_ = nullptr;
fs::path* Replayhub::plain_ = nullptr;
std::map<int64_t, OraclePicture>* Replayhub::oracle_ = nullptr;

TEST_F(Replayhub, PlaysARecordingToItsEndMessage) {
  int index = 0;
  PlaybackSlot* slot = slotFor(*titled_, index);
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(index, 1);
  ASSERT_EQ(start(index), 1);
  EXPECT_EQ(slot->dwRunning, 1u);
  EXPECT_EQ(slot->bPicturesWanted, 1);
  EXPECT_EQ(slot->pPlayRequest->bPictureFormat, 1);
  EXPECT_EQ(slot->pPlayRequest->bAudioMode, 2);  // video only
  ASSERT_TRUE(program.waitPlayError(index, QMXPB_CALL_PLAY_FORWARD_END));

  const auto seen = program.all();
  ASSERT_EQ(seen.size(), h264_->video.size());
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(seen[i].pixels == oracle_->at(static_cast<int64_t>(i)).bgr);
  }
  // Titles from the recording's note text, the position and the device time.
  EXPECT_EQ(seen[0].titles[0], "Door");
  EXPECT_EQ(seen[0].titles[1], "");
  EXPECT_EQ(seen[0].titles[2], "Gate");
  EXPECT_EQ(std::string(slot->chTitles[2]), "Gate");
  EXPECT_EQ(seen.back().percent, 100);
  EXPECT_EQ(slot->bLastPercent, 100);
  EXPECT_EQ(seen[0].seconds, 1);  // 29 intervals of 40 ms
  EXPECT_EQ(seen[0].time.wYear, kDeviceStart.wYear);

  // The program hands the message back; the slot counts the end as an error.
  EXPECT_EQ(PlaybackHandleError(static_cast<unsigned char>(index), QMXPB_CALL_PLAY_FORWARD_END), 1);
  unsigned char state = 0, previous = 0;
  PlaybackGetStatus(index, &state, &previous, nullptr);
  EXPECT_EQ(state, kSlotError);
  EXPECT_EQ(PlaybackPause(index), 0);
  // Play again: from the start.
  EXPECT_EQ(PlaybackPlay(index), 1);
  ASSERT_TRUE(program.waitPlayError(index, QMXPB_CALL_PLAY_FORWARD_END));
  EXPECT_EQ(program.pictures(), 2 * h264_->video.size());
  PlaybackStop(index, 1, nullptr);
  EXPECT_EQ(PlaybackGetFileName(index), nullptr);
}

TEST_F(Replayhub, PauseStopAndSeek) {
  int index = 0;
  PlaybackSlot* slot = slotFor(*plain_, index);
  ASSERT_NE(slot, nullptr);
  ASSERT_EQ(start(index), 1);
  ASSERT_TRUE(program.waitPictures(1));
  // Pause twice returns the slot to where it was.
  ASSERT_EQ(PlaybackPause(index), 1);
  EXPECT_EQ(slot->bState, kSlotPaused);
  ASSERT_EQ(PlaybackPause(index), 1);
  EXPECT_EQ(slot->bState, kSlotPlaying);
  ASSERT_EQ(PlaybackPause(index), 1);

  // Stop without freeing: paused at the start, one picture of it.
  const size_t before = program.pictures();
  PlaybackStop(index, 0, nullptr);
  EXPECT_EQ(slot->bState, kSlotStopped);
  ASSERT_TRUE(program.waitPictures(before + 1));
  EXPECT_EQ(which(program.all().back()), 0);

  // Seek while stopped: one picture, the key frame before 50 percent.
  PlaybackSetPos(static_cast<unsigned char>(index), 50);
  ASSERT_TRUE(program.waitPictures(before + 2));
  EXPECT_EQ(which(program.all().back()), 10);

  // Play on from there to the end. The first play may have ended already
  // (its message is not the one wanted here).
  program.window.clear();
  EXPECT_EQ(PlaybackPlay(index), 1);
  EXPECT_EQ(slot->bState, kSlotPlaying);
  ASSERT_TRUE(program.waitPlayError(index, QMXPB_CALL_PLAY_FORWARD_END));
  const auto seen = program.all();
  EXPECT_EQ(which(seen.back()), 29);
  EXPECT_EQ(PlayImageFlip(static_cast<unsigned char>(index), 1), 1);
}

TEST_F(Replayhub, SlotsAndRegistrations) {
  std::vector<int> indexes;
  for (int n = 0; n < kReplayhubSlots; ++n) {
    int index = 0;
    ASSERT_NE(PlaybackInitial(0, &index, 0, 0, 0), nullptr);
    indexes.push_back(index);
  }
  EXPECT_EQ(indexes.front(), 1);
  EXPECT_EQ(indexes.back(), 16);
  int index = 0;
  EXPECT_EQ(PlaybackInitial(0, &index, 0, 0, 0), nullptr);  // the 17th
  // A slot whose file cannot be opened stays until it is freed.
  EXPECT_EQ(start(3), 0);
  EXPECT_NE(PlaybackGetFileName(3), nullptr);
  PlaybackStop(3, 1, nullptr);
  EXPECT_EQ(PlaybackGetFileName(3), nullptr);
  ASSERT_NE(PlaybackInitial(0, &index, 0, 0, 0), nullptr);
  EXPECT_EQ(index, 3);

  // Only the first frame callback counts.
  Program other;
  CallbackPair pair{reinterpret_cast<void*>(&Program::onFrame), &other};
  PlaybackSetCallback(&pair);
  PlaybackStop(1, 1, nullptr);
  auto* slot = static_cast<PlaybackSlot*>(PlaybackInitial(0, &index, 0, 0, 0));
  ASSERT_EQ(index, 1);
  const std::u16string wide = platform::utf8ToUtf16(plain_->string());
  std::copy(wide.begin(), wide.end(), slot->wchFilePath);
  ASSERT_EQ(start(1), 1);
  ASSERT_TRUE(program.waitPictures(1));
  EXPECT_EQ(other.pictures(), 0u);
  // Without titles in the recording, the title slots stay empty.
  const std::vector<Seen> seen = program.all();
  for (const std::string& t : seen[0].titles) EXPECT_EQ(t, "");

  // The fixed answers.
  EXPECT_EQ(PlaybackGetCount(), 1);
  EXPECT_EQ(PlaybackbHasAudio(1), 1);
  EXPECT_EQ(PlaybackFast(1), 0);
  EXPECT_EQ(QMXPB_GetRawAudio(1, 0, 0), 0);
}

TEST_F(Replayhub, ACutFileEndsAsAWholeOneAndPlaysOnAfterASeek) {
  const Bytes stream = readFile(*plain_);
  const fs::path cut = dir_->path / "cut.qmx";
  writeFile(cut, stream);
  fs::resize_file(cut, stream.size() - 200);  // inside the last frame
  fs::copy_file(indexOf(*plain_), indexOf(cut), fs::copy_options::overwrite_existing);
  int index = 0;
  ASSERT_NE(slotFor(cut, index), nullptr);
  ASSERT_EQ(start(index), 1);
  ASSERT_TRUE(program.waitPlayError(index, QMXPB_CALL_PLAY_FORWARD_END));
  // Every whole frame came before the message, the last at the end of the
  // slider.
  const size_t whole = h264_->video.size() - 1;
  std::vector<Seen> seen = program.all();
  ASSERT_EQ(seen.size(), whole);
  EXPECT_EQ(seen.back().percent, 100);
  const auto uc = static_cast<unsigned char>(index);
  EXPECT_EQ(PlaybackHandleError(uc, QMXPB_CALL_PLAY_FORWARD_END), 1);
  EXPECT_NE(PlaybackGetFileName(index), nullptr) << "the slot stays";
  EXPECT_EQ(PlaybackPause(index), 0) << "nothing plays at the end";

  // A seek back plays on to the end, and Pause and Play work on the way.
  PlaybackSetPos(uc, 0);
  ASSERT_TRUE(program.waitPictures(whole + 1));
  EXPECT_EQ(PlaybackPause(index), 1);
  unsigned char state = 0, previous = 0;
  PlaybackGetStatus(index, &state, &previous, nullptr);
  EXPECT_EQ(state, kSlotPaused);
  EXPECT_EQ(PlaybackPlay(index), 1);
  ASSERT_TRUE(program.waitPlayError(index, QMXPB_CALL_PLAY_FORWARD_END));
  seen = program.all();
  EXPECT_EQ(seen.back().percent, 100);
  EXPECT_EQ(PlaybackHandleError(uc, QMXPB_CALL_PLAY_FORWARD_END), 1);

  // A broken-file message still ends the play for good.
  EXPECT_EQ(PlaybackHandleError(uc, QMXPB_CALL_BREAK_FILE), 2);
  EXPECT_EQ(PlaybackGetFileName(index), nullptr);
}

TEST_F(Replayhub, DamageThatLeavesWholeFramesPlaysToTheEnd) {
  // The program says "Play file failed!" when a slot does not start, and a
  // broken-file message ends a play for good: neither is for damage that
  // leaves whole frames behind it.
  const Bytes stream = readFile(*plain_);
  const Bytes index = readFile(indexOf(*plain_));
  const uint32_t frame12 = common::getLe32(index.data() + 11 * 36 + 8);
  Bytes overwritten = stream;
  std::fill(overwritten.begin() + frame12, overwritten.begin() + frame12 + 200, 0xEE);
  struct Case {
    const char* name;
    Bytes stream;
    Bytes index;
    std::vector<int64_t> pictures;  // which recorded pictures come, in order
  };
  // Behind the twelfth frame, play goes on at the next key frame (the 21st):
  // the frames between are predicted from the one the damage took.
  std::vector<int64_t> all(h264_->video.size()), fromTheNextKey;
  for (size_t i = 0; i < all.size(); ++i) {
    all[i] = static_cast<int64_t>(i);
    if (i < 11 || i >= 20) fromTheNextKey.push_back(static_cast<int64_t>(i));
  }
  ASSERT_EQ(h264_->video[20].probedType, 1);
  const Case cases[] = {
      {"an empty index", stream, {}, all},
      {"bytes over a frame header", overwritten, index, fromTheNextKey},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir_->path / ("damaged" + std::to_string(n++) + ".qmx");
    int index = 0;
    const auto seen = playToTheEnd(file, c.stream, c.index, index);
    ASSERT_EQ(seen.size(), c.pictures.size());
    for (size_t i = 0; i < c.pictures.size(); ++i) {
      const int64_t want = c.pictures[i];
      EXPECT_TRUE(seen[i].pixels == oracle_->at(want).bgr) << want;
    }
    PlaybackStop(index, 1, nullptr);
    EXPECT_TRUE(readFile(file) == c.stream);
    EXPECT_TRUE(readFile(indexOf(file)) == c.index);
  }
}

// A recording of the local recorder with random bytes over its middle and its
// index as it was. The frames behind the damage are predicted from pictures it
// took, and a decoder fed the damaged picture may never show a picture again:
// the pictures stop at the damage, come back at the first whole key frame
// behind it and go on to the end.
TEST_F(Replayhub, DamageInTheMiddlePlaysOnFromTheNextKeyFrame) {
  // A camera's stream: a key frame every second.
  constexpr size_t kFrames = 150;
  const Stream camera = makeStream(dir_->path, "camera", Codec::H264, kFrames, 352, 240, "-g 25");
  ASSERT_EQ(camera.video.size(), kFrames);
  RecorderSpec spec;
  spec.width = 352;
  spec.height = 240;
  const fs::path recorded = writeWithCapturehub(dir_->path / "recorder", camera.video, spec);
  const Bytes stream = readFile(recorded);
  const Bytes index = readFile(indexOf(recorded));
  ASSERT_EQ(index.size(), kFrames * 36);
  std::vector<size_t> offsets;
  for (size_t at = 0; at < index.size(); at += 36)
    offsets.push_back(common::getLe32(&index[at + 8]));
  const auto oracle = oracleDecode(Codec::H264, packetsOf(camera));
  // From the last bytes of a predicted picture of the middle on: its slice
  // begins whole, its end is lost.
  constexpr size_t kHurt = 35;
  ASSERT_EQ(camera.video[kHurt].probedType, 2);
  const size_t from = offsets[kHurt + 1] - 40;
  ASSERT_GT(from, offsets[kHurt] + 42 + 40);
  struct Case {
    const char* name;
    size_t length;
    bool headersHurt;  // reading steps over the frames up to the key frame
  };
  const Case cases[] = {
      {"40 KB, over the headers of the frames behind it", 40 * 1024, true},
      {"40 bytes, the frames behind it whole", 40, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t to = from + c.length;
    size_t nextKey = kHurt + 1;
    while (nextKey < kFrames && (offsets[nextKey] < to || camera.video[nextKey].probedType != 1))
      ++nextKey;
    ASSERT_LT(nextKey, kFrames - 25) << "the damage leaves no whole group behind it";
    Bytes damaged = stream;
    const Bytes g = garbage(c.length, 0x5EED0033);
    std::copy(g.begin(), g.end(), damaged.begin() + static_cast<std::ptrdiff_t>(from));
    const fs::path file = dir_->path / ("damaged_middle" + std::to_string(n++) + ".qmx");
    int slotIndex = 0;
    const auto seen = playToTheEnd(file, damaged, index, slotIndex);
    // The pictures before the damage, then every one from the key frame on.
    // Stepping over the frames shows none predicted from what the damage took
    // (the damaged picture may come or not).
    const size_t behind = kFrames - nextKey;
    ASSERT_GE(seen.size(), kHurt + behind);
    if (c.headersHurt) {
      ASSERT_LE(seen.size(), kHurt + 1 + behind);
    }
    for (size_t i = 0; i < kHurt; ++i)
      EXPECT_TRUE(seen[i].pixels == oracle.at(static_cast<int64_t>(i)).bgr) << i;
    for (size_t i = 0; i < behind; ++i) {
      const size_t picture = nextKey + i;
      EXPECT_TRUE(seen[seen.size() - behind + i].pixels ==
                  oracle.at(static_cast<int64_t>(picture)).bgr)
          << picture;
    }
    EXPECT_EQ(seen.back().percent, 100);
    PlaybackStop(slotIndex, 1, nullptr);
    EXPECT_TRUE(readFile(file) == damaged);
  }
}

// Every thread of this process on one processor while it lives, threads
// started meanwhile included; the process's own set again after.
class OneProcessor {
 public:
  OneProcessor() {
    sched_getaffinity(0, sizeof all_, &all_);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &all_)) continue;
      CPU_ZERO(&one_);
      CPU_SET(cpu, &one_);
      break;
    }
    applyToAll(one_);
  }
  ~OneProcessor() { applyToAll(all_); }

 private:
  static void applyToAll(const cpu_set_t& set) {
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return;
    while (dirent* e = readdir(tasks)) {
      const int tid = std::atoi(e->d_name);
      if (tid > 0) sched_setaffinity(tid, sizeof set, &set);
    }
    closedir(tasks);
  }
  cpu_set_t all_{};
  cpu_set_t one_{};
};

// A second recording in a pane whose channel has played before: its picture
// thread runs already and delivers the first picture at once, while the
// program's thread may still be inside PlaybackStart. Every picture reaches
// the program, the first with its start position.
TEST_F(Replayhub, ASecondPlaybackInAPaneShowsItsFirstPicture) {
  int index = 0;
  ASSERT_NE(slotFor(*plain_, index), nullptr);
  ASSERT_EQ(start(index), 1);
  ASSERT_TRUE(program.waitPlayError(index, QMXPB_CALL_PLAY_FORWARD_END));
  PlaybackStop(index, 1, nullptr);
  {
    std::lock_guard hold(program.mutex);
    program.seen.clear();
  }

  ASSERT_NE(slotFor(*plain_, index), nullptr);
  int started = 0;
  {
    // The starting thread gets the processor only when Replaycore's threads
    // leave it: the picture thread then always runs before PlaybackStart
    // returns, as it did now and then on a loaded single-core handheld.
    OneProcessor one;
    std::thread starter([&] {
      sched_param lowest{};
      pthread_setschedparam(pthread_self(), SCHED_IDLE, &lowest);
      started = start(index);
    });
    starter.join();
  }
  ASSERT_EQ(started, 1);
  ASSERT_TRUE(program.waitPlayError(index, QMXPB_CALL_PLAY_FORWARD_END));
  const std::vector<Seen> seen = program.all();
  ASSERT_EQ(seen.size(), h264_->video.size());
  EXPECT_EQ(which(seen.front()), 0);
  EXPECT_EQ(seen.front().percent, 0);
  PlaybackStop(index, 1, nullptr);
}

TEST_F(Replayhub, AnObjectHandedInIsDestroyedAtClose) {
  EXPECT_EQ(PlaybackDllClose(), 1);
  // The sanitizer's leak check sees it when it is not.
  ASSERT_EQ(PlaybackDllInitail(nullptr, new CQMX_PB()), 1);
  RegMsgHwnd(&program.window);
  CallbackPair pair{reinterpret_cast<void*>(&Program::onFrame), &program};
  PlaybackSetCallback(&pair);
  int index = 0;
  ASSERT_NE(slotFor(*plain_, index), nullptr);
  ASSERT_EQ(start(index), 1);
  ASSERT_TRUE(program.waitPictures(1));
}

}  // namespace
