// A recorder that dies mid-recording, and one whose disk fills up: the files
// left behind must read back whole up to the last complete frame.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>

#include "capturehub_test_support.h"
#include "platform/log/log.h"

namespace {

// Time stamps start well above 0 so that a header still holding zeros where
// the first time stamp belongs shows.
constexpr uint32_t kFirstTimeStamp = 7000;

FrameSpec frameNumber(uint32_t i) {
  FrameSpec s;
  s.timeStamp = kFirstTimeStamp + i * 40;
  s.type = i % 25 == 0 ? 4097 : 4098;
  s.length = i % 25 == 0 ? 30000 : 3000 + (i % 7) * 1000;
  s.seed = static_cast<uint8_t>(i);
  return s;
}

// Runs `body` in a child process and returns its exit status (or 128 + the
// signal that ended it).
template <class Body>
int inChild(Body body) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void beginRecording(const fs::path& folder) {
  const std::u16string wide = platform::utf8ToUtf16(folder.string());
  RecDllInitial(nullptr, wide.c_str());
  RecInitial(1, 40, "cam", nullptr, 0);
}

TEST(CapturehubCrash, KilledRecorderLeavesFilesReadableToTheLastWholeFrame) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    beginRecording(dir.path);
    if (StartRecord(1, 0) != 1) ::_exit(2);
    for (uint32_t i = 0; i < 20000; ++i) {
      feed(1, frameNumber(i));
      if (i == 60) (void)!::write(ready[1], "x", 1);
    }
    // A loaded machine may let the recorder feed every frame before the kill
    // comes: it then waits for the kill with its files still open.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ::usleep(5000);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the recorder failed before it was killed";

  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir.path))
    if (e.path().extension() == ".qmx") files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  const auto stream = testreader::readStream(files[0]);
  ASSERT_TRUE(stream.headerOk) << stream.error;
  // A kill can only cut the last frame short.
  EXPECT_TRUE(stream.error.empty() || stream.error == "short payload" ||
              stream.error == "short header" || stream.error == "short mask")
      << stream.error;
  ASSERT_GT(stream.frames.size(), 60u);
  // The header is completed only when the file is closed: after a crash it
  // holds the first time stamp and zeros for the end values.
  EXPECT_EQ(stream.header.firstTimeStamp, kFirstTimeStamp);
  EXPECT_EQ(stream.header.lastTimeStamp, 0u);
  EXPECT_EQ(stream.header.frameCount, 0u);
  EXPECT_EQ(stream.header.duration, 0u);
  for (size_t i = 0; i < stream.frames.size(); ++i) {
    const FrameSpec sent = frameNumber(static_cast<uint32_t>(i));
    ASSERT_EQ(stream.frames[i].payload, payloadOf(sent)) << i;
  }

  fs::path index = files[0];
  index.replace_extension(".idx");
  const auto entries = testreader::readIndex(index);
  // Each frame is written before its index record, so the index never points
  // past the frames; at most the last whole frame lacks its record.
  ASSERT_LE(entries.size(), stream.frames.size());
  EXPECT_GE(entries.size() + 1, stream.frames.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].sequence, i + 1);
    EXPECT_EQ(entries[i].offset, stream.frames[i].offset);
  }
}

// The frame reached the stream file but its index record did not: the frame
// is taken back out, so the pair still agrees, and the recording stops with
// its header complete.
TEST_F(RecorderTest, FailedIndexWriteTakesTheFrameBackOutOfTheStream) {
  ASSERT_EQ(StartRecord(1, 0), 1);
  for (uint32_t i = 0; i < 3; ++i) feed(1, frameNumber(i));
  ASSERT_EQ(streams().size(), 1u);
  const fs::path stream = streams()[0];
  const uintmax_t sizeBefore = fs::file_size(stream);

  const capturehub::SlotRef slot = capturehub::slotOf(1);
  ASSERT_NE(slot, nullptr);
  const int readOnly = ::open(indexOf(stream).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(readOnly, 0);
  ASSERT_EQ(::dup2(readOnly, slot->indexFd), slot->indexFd);
  ::close(readOnly);
  feed(1, frameNumber(3));
  EXPECT_EQ(IsRecording(1), 0);
  feed(1, frameNumber(4));  // after the stop nothing more is written

  EXPECT_EQ(fs::file_size(stream), sizeBefore);
  size_t frames = 0;
  expectPairConsistent(stream, &frames);
  EXPECT_EQ(frames, 3u);
  const auto h = testreader::readStream(stream).header;
  EXPECT_EQ(h.frameCount, 3u);
  EXPECT_EQ(h.firstTimeStamp, kFirstTimeStamp);
  EXPECT_EQ(h.lastTimeStamp, kFirstTimeStamp + 80);
  EXPECT_EQ(h.duration, 80u);
  EXPECT_EQ(EndRecord(1, 0, 1), 1);
  EXPECT_EQ(testreader::readStream(stream).header.frameCount, 3u);
}

// Puts a read-only descriptor of the slot's stream file where the writable one
// was: every later write to it fails as a refused write does.
void refuseStreamWrites(int ch, const fs::path& stream) {
  const capturehub::SlotRef slot = capturehub::slotOf(ch);
  ASSERT_NE(slot, nullptr);
  const int readOnly = ::open(stream.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(readOnly, 0);
  ASSERT_EQ(::dup2(readOnly, slot->streamFd), slot->streamFd);
  ::close(readOnly);
}

// Collects the library's trace lines for one test.
struct TraceLines {
  TraceLines() {
    platform::setTraceSink([this](std::string_view line) {
      std::lock_guard<std::mutex> hold(lock);
      lines.emplace_back(line);
    });
  }
  ~TraceLines() { platform::setTraceSink(nullptr); }
  size_t count(std::string_view text) {
    std::lock_guard<std::mutex> hold(lock);
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const auto& l) {
      return l.find(text) != std::string::npos;
    }));
  }
  std::mutex lock;
  std::vector<std::string> lines;
};

// The header's counts and times are rewritten when a pair closes; a rewrite
// that fails is a failed write of the recording, at the end and at a split.
TEST_F(RecorderTest, HeaderThatCannotBeRewrittenAtTheEndFailsEndRecord) {
  TraceLines trace;
  ASSERT_EQ(StartRecord(1, 0), 1);
  for (uint32_t i = 0; i < 3; ++i) feed(1, frameNumber(i));
  ASSERT_EQ(streams().size(), 1u);
  const fs::path stream = streams()[0];
  refuseStreamWrites(1, stream);
  EXPECT_EQ(EndRecord(1, 0, 1), 0);
  EXPECT_EQ(IsRecording(1), 0);
  EXPECT_EQ(trace.count("not rewritten"), 1u);
  // The frames are still there, found through the index.
  size_t frames = 0;
  expectPairConsistent(stream, &frames);
  EXPECT_EQ(frames, 3u);
  EXPECT_EQ(testreader::readStream(stream).header.frameCount, 0u);
  // A recording whose header was completed ends with success.
  testClock().wSecond++;
  ASSERT_EQ(StartRecord(1, 0), 1);
  feed(1, frameNumber(0));
  EXPECT_EQ(EndRecord(1, 0, 1), 1);
}

TEST_F(RecorderTest, HeaderThatCannotBeRewrittenAtASplitStopsTheRecording) {
  TraceLines trace;
  ASSERT_EQ(StartRecord(1, 0), 1);
  for (uint32_t i = 0; i < 3; ++i) feed(1, frameNumber(i));
  ASSERT_EQ(streams().size(), 1u);
  const fs::path stream = streams()[0];
  refuseStreamWrites(1, stream);
  RecReset(1, 41, "other", 0);  // another device: the next frame splits
  testClock().wSecond++;
  feed(1, frameNumber(3));
  EXPECT_EQ(IsRecording(1), 0);
  EXPECT_EQ(trace.count("not rewritten"), 1u);
  EXPECT_EQ(streams().size(), 1u) << "a new pair was opened after the failed split";
  size_t frames = 0;
  expectPairConsistent(stream, &frames);
  EXPECT_EQ(frames, 3u);
}

// A small file system for the disk-full cases: a tmpfs of `kilobytes` mounted
// on a fresh folder, or (where mounting is not allowed) a file size limit set
// in the recording child.
class DiskFull : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path.empty());
    folder = dir.path / "small";
    fs::create_directories(folder);
    mounted = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=256k") == 0;
  }
  void TearDown() override {
    if (mounted) ::umount2(folder.c_str(), MNT_DETACH);
  }
  // In the recording child: what stands in for the full disk without a mount.
  void limitFileSize(rlim_t bytes) const {
    if (mounted) return;
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{bytes, bytes};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }

  TempDir dir;
  fs::path folder;
  bool mounted = false;
};

TEST_F(DiskFull, RecordingStopsWithThePairWholeAndItsHeaderComplete) {
  const int status = inChild([&] {
    limitFileSize(256 * 1024);
    beginRecording(folder);
    if (StartRecord(1, 0) != 1) return 2;
    for (uint32_t i = 0; i < 1000; ++i) {
      feed(1, frameNumber(i));
      if (!IsRecording(1)) return 0;
    }
    return 3;  // never ran out of space
  });
  ASSERT_EQ(status, 0) << (mounted ? "tmpfs" : "file size limit");

  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().extension() == ".qmx") files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  size_t frames = 0;
  expectPairConsistent(files[0], &frames);
  ASSERT_GT(frames, 5u);
  const auto stream = testreader::readStream(files[0]);
  EXPECT_EQ(stream.wholeBytes, stream.fileBytes);
  EXPECT_EQ(stream.header.frameCount, frames);
  EXPECT_EQ(stream.header.firstTimeStamp, kFirstTimeStamp);
  EXPECT_EQ(stream.header.lastTimeStamp, kFirstTimeStamp + (frames - 1) * 40);
  EXPECT_EQ(stream.header.duration, (frames - 1) * 40);
  for (size_t i = 0; i < frames; ++i)
    ASSERT_EQ(stream.frames[i].payload, payloadOf(frameNumber(static_cast<uint32_t>(i)))) << i;
}

TEST_F(DiskFull, NoRoomForTheHeaderEndsTheRecordingAndLeavesNoFile) {
  const int status = inChild([&] {
    if (mounted) {
      // Take every free block.
      std::ofstream filler(folder / "filler", std::ios::binary);
      const std::vector<char> block(4096, 'f');
      while (filler.write(block.data(), block.size())) {
      }
    } else {
      limitFileSize(40);
    }
    beginRecording(folder);
    if (StartRecord(1, 0) != 1) return 2;
    feed(1, frameNumber(0));
    return IsRecording(1) == 0 ? 0 : 3;
  });
  ASSERT_EQ(status, 0) << (mounted ? "tmpfs" : "file size limit");
  for (const auto& e : fs::directory_iterator(folder))
    EXPECT_EQ(e.path().filename(), "filler") << "left behind: " << e.path();
}

}  // namespace
