// A channel's own recording operations: frames from the media record go into a
// split download (two segments and a group file), read back with the independent
// reader of the recording tests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "recfile/recording_reader.h"
#include "streamcore/protocol/base/live_reader.h"
#include "streamcore/protocol/cgi/cgi_live_reader.h"

namespace {

namespace fs = std::filesystem;
using namespace streamcore;

// mkdtemp writes the final name into the pattern itself, so path is set after it succeeds and
// stays empty on failure; the test checks for that first. The destructor uses the error_code
// overload because an exception leaving a destructor would end the program.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "recops-XXXXXX").string();
    if (::mkdtemp(pattern.data())) path = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Owns one descriptor, -1 if the open failed. A copy would close the same number twice, so objects
// of this type are not to be copied.
struct Fd {
  int fd;
  explicit Fd(const fs::path& p)
      : fd(::open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

TEST(ReaderRecording, SplitDownloadKeepsSegmentsAndGroupCounters) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  CgiLiveReader reader;
  ASSERT_EQ(reader.Init(), 1);
  MediaDataHolder& holder = *reader.pMediaDataHolder;
  MediaDataRec& rec = *holder.pMediaDataRec;
  rec.wWebServer = 39;
  rec.bStreamFormat = kStreamH264;
  rec.bMedia = 0;
  std::strcpy(rec.chHost, "10.1.2.3");
  std::strcpy(rec.chUser, "viewer");
  std::vector<uint8_t> payload(64);

  // Fills the shared payload and describes it in the record, as a receiver would before a write.
  // Byte i is the low byte of ts + i, so the frame at 1040 (0x410) starts with 0x10 and the one at
  // 1000 with 0xE8. The buffer is overwritten by the next call.
  auto frame = [&](uint32_t ts, uint8_t type) {
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(ts + i);
    rec.bPacketKind = 1;
    rec.pCurrVideoRec = payload.data();
    rec.dwImageStrmLen = static_cast<uint32_t>(payload.size());
    rec.wVideoWidth = 640;
    rec.wVideoHeight = 480;
    // The interval is taken before the new time stamp replaces the old one; in the other order it
    // would be 0. For the frames at 1040 and 1080 it is 40.
    rec.nImageTimeStampItva = static_cast<int32_t>(ts - rec.dwImageTimeStamp);
    rec.dwImageTimeStamp = ts;
    rec.bFrameType = type;
  };

  {
    // The group file stays open across both segments, while the stream and index files change
    // after RecordEnd and RecordSwitch. Leaving the block closes them before they are read back.
    Fd stream(dir.path / "a.qmx"), index(dir.path / "a.idx"), group(dir.path / "a.grp");
    frame(1000, 1);
    ASSERT_EQ(reader.RecordWrite(0, stream.fd, index.fd, group.fd, holder), 1);
    frame(1040, 2);
    ASSERT_EQ(reader.RecordWrite(0, stream.fd, index.fd, group.fd, holder), 1);
    ASSERT_EQ(reader.RecordEnd(stream.fd, group.fd, holder), 1);
    ASSERT_EQ(reader.RecordSwitch(group.fd, holder), 1);
    Fd stream2(dir.path / "a_1.qmx"), index2(dir.path / "a_1.idx");
    frame(1080, 1);
    ASSERT_EQ(reader.RecordWrite(0, stream2.fd, index2.fd, group.fd, holder), 1);
    ASSERT_EQ(reader.RecordEnd(stream2.fd, group.fd, holder), 1);
    // Without a stream file nothing is written and nothing changes.
    const uint32_t frames = rec.dwGroupFrames;
    EXPECT_EQ(reader.RecordWrite(0, -1, index2.fd, group.fd, holder), 0);
    EXPECT_EQ(reader.RecordEnd(-1, group.fd, holder), 0);
    EXPECT_EQ(rec.dwGroupFrames, frames);
  }

  const auto first = testreader::readStream(dir.path / "a.qmx");
  ASSERT_TRUE(first.headerOk) << first.error;
  EXPECT_EQ(first.error, "");
  EXPECT_EQ(first.header.frameCount, 2u);
  EXPECT_EQ(first.header.firstTimeStamp, 1000u);
  EXPECT_EQ(first.header.lastTimeStamp, 1040u);
  EXPECT_EQ(first.header.user, "viewer");
  EXPECT_EQ(std::vector<uint8_t>(first.header.address, first.header.address + 4),
            (std::vector<uint8_t>{10, 1, 2, 3}));
  ASSERT_EQ(first.frames.size(), 2u);
  testreader::Bytes expected(payload.size());
  for (size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<uint8_t>(1040 + i);
  // The payload buffer was filled again for the frame at 1080, so finding the bytes of 1040 shows
  // that the data was written during its own RecordWrite call.
  EXPECT_EQ(first.frames[1].payload, expected);

  const auto second = testreader::readStream(dir.path / "a_1.qmx");
  ASSERT_TRUE(second.headerOk) << second.error;
  EXPECT_EQ(second.header.frameCount, 1u);
  EXPECT_EQ(second.header.firstTimeStamp, 1080u);
  const auto index2 = testreader::readIndex(dir.path / "a_1.idx");
  ASSERT_EQ(index2.size(), 1u);
  // Segments count from 0, so the second file is segment 1. Its own sequence starts again at 1,
  // while the group file gives the same frame sequence 3.
  EXPECT_EQ(index2[0].segment, 1u);
  EXPECT_EQ(index2[0].sequence, 1u);

  const auto group = testreader::readGroup(dir.path / "a.grp");
  ASSERT_TRUE(group.ok);
  EXPECT_EQ(group.totalFrames, 3u);
  EXPECT_EQ(group.segments, 2u);
  ASSERT_EQ(group.entries.size(), 3u);
  EXPECT_EQ(group.entries[2].sequence, 3u);  // the group counts over both segments
  EXPECT_EQ(group.entries[2].segment, 1u);
}

}  // namespace
